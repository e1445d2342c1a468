// The module's built-in PC/SC layer over the token readers' HID chips: pcsc-lite's names and ABI
// (8-byte DWORD and LONG, SCARD_READERSTATE with a 33-byte ATR) plus A and W forms, served by up
// to 16 reader slots. The context handle is 1; a card handle is its slot + 1.
//
// This header is the layer's inside, shared by its two halves (readers and detection; card
// connection and exchange) and its tests.
#pragma once

#include "hidreader/winscard/acr100d.h"

#include <PCSC/winscard.h>

#include <mutex>
#include <string>

inline constexpr int kSlotCount = 16;
inline constexpr size_t kSlotAtrSize = 50;
inline constexpr uint32_t kStateUnknownCard = 0;  // a card state byte the layer does not know

// W forms: reader names as wide strings.
struct SCARD_READERSTATEW {
    const wchar_t* szReader;
    void* pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    unsigned char rgbAtr[MAX_ATR_SIZE];
};

// The W forms and the calls pcsc-lite does not declare.
extern "C" {
LONG SCardListReadersW(SCARDCONTEXT hContext, const wchar_t* mszGroups, wchar_t* mszReaders,
                       LPDWORD pcchReaders);
LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                           SCARD_READERSTATEW* rgReaderStates, DWORD cReaders);
LONG SCardConnectW(SCARDCONTEXT hContext, const wchar_t* szReader, DWORD dwShareMode,
                   DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardStatusW(SCARDHANDLE hCard, wchar_t* szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
}

// Serialises every device access of a slot: the threads of this process by a mutex, the
// processes by flock(2) on the slot's lock file, which the kernel releases with its holder.
class SlotLock {
public:
    void open(int slot);
    void close();
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    int fd_ = -1;
};

// A card transaction of this process on a slot: held across calls, from the first begin to the
// matching end (or a disconnect), and excluding the other processes' transactions and power-ups
// of the card (flock(2) on the slot's transaction file). Taken before the slot's lock, never
// inside it.
class TransactionLock {
public:
    void open(int slot);
    void close();
    void begin();
    // A begin that does not wait: false while another process holds a transaction.
    bool tryBegin();
    void end();
    void endAll();

private:
    std::mutex mutex_;
    int fd_ = -1;
    int depth_ = 0;
};

// The processes that have a slot's chip open each hold a shared flock(2) on the slot's users
// file: a process that stops powers the card off only when it is the last one.
class SlotUsers {
public:
    void open(int slot);
    void close();
    void join();
    void leave();
    // Leaves and tells whether no other process has the chip open (held until `leave`).
    bool leaveLast();

private:
    int fd_ = -1;
};

// The ATR of a slot's card as its last power-up gave it, kept in the slot's ATR file for the
// other processes on the token: one that starts while the card is powered takes the card as it
// is (as pcsc-lite's service knows it) instead of resetting it under the process using it. A
// file not owned by this user, or not holding 1-33 bytes, holds no ATR.
class SharedAtr {
public:
    void open(int slot);
    void close();
    // Under the slot's lock: the ATR of a power-up (none: length 0).
    void store(const unsigned char* atr, uint32_t length);
    bool load(unsigned char* atr, uint32_t& length) const;

private:
    int fd_ = -1;
};

// A transaction for a scope, when wanted.
class TransactionScope {
public:
    TransactionScope(TransactionLock& lock, bool wanted) : lock_(wanted ? &lock : nullptr) {
        if (lock_)
            lock_->begin();
    }
    ~TransactionScope() {
        if (lock_)
            lock_->end();
    }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

private:
    TransactionLock* lock_;
};

struct READER {
    ACR100D_DEVICE device;
    ACR100D_STATUS status;
    ACR100D_STATUS prevStatus;
    unsigned char atr[kSlotAtrSize] = {0};
    uint32_t atrLen = 0;
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    bool waitingOnStatusChange = false;
    // The slot's chip went away while open: a poll shows an empty reader until it is found again.
    bool vanished = false;
    SlotLock hMutexLock;
    TransactionLock transaction;
    SlotUsers users;
    SharedAtr sharedAtr;
};

LONG AC_TranslateError(uint32_t err);
int AC_Startup();
int AC_Cleanup();
void AC_LockReader(int deviceIndex);
void AC_UnlockReader(int deviceIndex);

// "Nexafil Rindo N" for slots 0-15, as 8-bit or wide text.
std::string readerName(int slot);
template <typename CharT>
std::basic_string<CharT> readerNameAs(int slot) {
    const std::string narrow = readerName(slot);
    return std::basic_string<CharT>(narrow.begin(), narrow.end());
}
// The slot a name stands for: exactly "Nexafil Rindo " and 0-15 in decimal; -1 otherwise.
int readerSlot(const char* name);
int readerSlot(const wchar_t* name);

// The running layer's slots, held for the length of one call: a stop waits for the calls in
// progress. `slots()` is null when the layer does not run.
class LayerUse {
public:
    LayerUse();
    ~LayerUse();
    LayerUse(const LayerUse&) = delete;
    LayerUse& operator=(const LayerUse&) = delete;
    READER* slots() const { return slots_; }

private:
    READER* slots_;
};

// Holds a slot's lock for a scope.
class SlotGuard {
public:
    explicit SlotGuard(int slot) : slot_(slot) { AC_LockReader(slot); }
    ~SlotGuard() { AC_UnlockReader(slot_); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

private:
    int slot_;
};

// Opens a slot's chip when it is not open (under the slot's lock): 0 or a PC/SC code.
LONG openSlot(READER& reader, int slot);
// One poll of an open slot as the detection thread makes it; false when the status failed.
bool pollSlot(READER& reader);
// Powers the slot's card on (a reset when powered) and keeps its ATR, also for the other
// processes; and powers it off. ACR_* codes.
uint32_t powerOnCard(READER& reader);
uint32_t powerOffCard(READER& reader);
// The state a status-change caller sees for the slot's ATR: none over 33 bytes.
bool atrUsable(const READER& reader);
