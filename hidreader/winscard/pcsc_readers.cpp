// The built-in PC/SC layer's first half: start and stop, the reader table and its locks, reader
// names and listing, the detection thread, the status-change wait and its cancel, the calls the
// layer does not offer and the translation of the driver's codes.
#include "hidreader/winscard/pcsc_layer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>

namespace {

// The slot table, null while the layer is stopped. It is written only under an exclusive gLife, so
// a call reads it through LayerUse. The detection thread reads it without gLife, which holds
// because the thread is joined before the table is deleted.
READER* gReaders = nullptr;
// Calls hold it shared for their length; start and stop hold it exclusively.
std::shared_mutex gLife;
// Establishes not yet released; the layer stops at the last release.
std::mutex gCountMutex;
// Under gCountMutex. Each successful establish returns the same handle, 1, so this count is the
// only record of how many releases are still due.
int gEstablished = 0;
// Set under gLife and kept over a stop, so that a layer started again does not register the exit
// handler twice.
bool gCleanupRegistered = false;

std::thread* ghThread = nullptr;
std::mutex ghStatusChangeEventMutex;
std::condition_variable ghStatusChangeEvent;
// Under ghStatusChangeEventMutex: the slot of the last wake-up (-1 after a cancel), a count of
// wake-ups that a waiter compares before and after its wait, and the thread's stop request.
int gStatusChangeEventIndex = -1;
uint64_t gChangeCount = 0;
bool gThreadTerminated = false;

constexpr auto kPollPeriod = std::chrono::seconds(1);
constexpr const char kNamePrefix[] = "Nexafil Rindo ";

// The count is shared by the slots, so one wake-up ends every wait in progress: a waiter that saw
// 4 wakes at 5, whichever slot moved.
void wakeWaiters(int index) {
    std::lock_guard<std::mutex> g(ghStatusChangeEventMutex);
    gStatusChangeEventIndex = index;
    ++gChangeCount;
    ghStatusChangeEvent.notify_all();
}

// Polls only slots that a call has already opened, because it never opens one itself. For each
// slot it takes the transaction first and the slot's lock second, and gives them back in the
// reverse order.
void AC_DetectCardThreadFunc() {
    for (;;) {
        for (int slot = 0; slot < kSlotCount; ++slot) {
            READER& r = gReaders[slot];
            // A poll may power a new card on: never under another process's transaction. That
            // slot waits for the next pass.
            if (!r.transaction.tryBegin())
                continue;
            {
                SlotGuard guard(slot);
                // The poll runs first because it sets eventState, which is then compared whole
                // with what the waiter last knew: empty against present wakes it. Clearing the
                // mark afterwards gives one wake-up per mark.
                if (r.device.hHID && pollSlot(r) && r.waitingOnStatusChange &&
                    r.currentState != r.eventState) {
                    wakeWaiters(slot);
                    r.waitingOnStatusChange = false;
                }
            }
            r.transaction.end();
        }
        std::unique_lock<std::mutex> lock(ghStatusChangeEventMutex);
        // The predicate looks only at the stop request, so wake-ups meant for callers do not
        // shorten the pause. A stop requested during the pass is seen here without sleeping.
        if (ghStatusChangeEvent.wait_for(lock, kPollPeriod, [] { return gThreadTerminated; }))
            return;
    }
}

// The first of TMPDIR and TMP that is set and not empty, otherwise /tmp. Processes exclude each
// other only if they arrive at the same folder, since flock works on the file itself.
std::string lockFolder() {
    for (const char* name : {"TMPDIR", "TMP"}) {
        const char* dir = getenv(name);
        if (dir && *dir)
            return dir;
    }
    return "/tmp";
}

// An existing lock file is opened without following a link; a missing one is made with 0644.
int openLockFile(const std::string& path) {
    // Read-only access is enough for flock, so a file made by another user serves too. On any
    // failure the result is -1, and the lock classes then skip their flock calls.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL shows whether this process made the file. If another process made it since the
        // first open, EEXIST leads to a plain open of that file. The fchmod undoes the umask: with
        // 077 the file would be 0600 and other users could not open it.
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            fchmod(fd, 0644);
        else if (errno == EEXIST)
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat st;
    // Only a regular file is accepted; a directory or device of that name counts as no lock file.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The mutex is given up before the join because the thread needs it to see the stop request. The
// index of -1 makes status-change waits return as cancelled.
void stopThread() {
    {
        std::lock_guard<std::mutex> g(ghStatusChangeEventMutex);
        gThreadTerminated = true;
        gStatusChangeEventIndex = -1;
        ++gChangeCount;
        ghStatusChangeEvent.notify_all();
    }
    ghThread->join();
    delete ghThread;
    ghThread = nullptr;
}

// Gives atexit the signature it wants. After a last release has stopped the layer, AC_Cleanup
// finds no table and returns at once.
void cleanupAtExit() {
    AC_Cleanup();
}

// The number of chips attached, at most the slots: 0 or a PC/SC code.
LONG chipCount(uint32_t& count) {
    // Null for the paths asks for the count alone, so there is no list to free. With 20 chips the
    // caller gets 16.
    const LONG rv = AC_TranslateError(ACR100D_Enumerate(kAcrVendor, kAcrProduct, nullptr, &count));
    if (count > kSlotCount)
        count = kSlotCount;
    return rv;
}

// Builds a multi-string: each name with its terminator, then one more. Two readers take 16 + 16 +
// 1 = 33 characters. The length is reported in characters, not bytes, and also when the buffer is
// null or too small, so a caller can ask first and allocate afterwards.
template <typename CharT>
LONG listReaders(SCARDCONTEXT hContext, CharT* mszReaders, LPDWORD pcchReaders) {
    if (!pcchReaders || hContext != 1)
        return SCARD_E_INVALID_PARAMETER;
    uint32_t count = 0;
    const LONG rv = chipCount(count);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    if (count == 0)
        return SCARD_E_NO_READERS_AVAILABLE;
    std::basic_string<CharT> all;
    for (uint32_t slot = 0; slot < count; ++slot) {
        all += readerNameAs<CharT>(int(slot));
        all += CharT(0);
    }
    all += CharT(0);
    LONG result = SCARD_S_SUCCESS;
    // Here mszReaders is really the address of a pointer. This test must come before the size
    // tests: SCARD_AUTOALLOCATE is the largest DWORD, so it would pass as ample room and the names
    // would be copied over the caller's pointer. The block is released through SCardFreeMemory.
    if (mszReaders && *pcchReaders == SCARD_AUTOALLOCATE) {
        CharT* copy = static_cast<CharT*>(malloc(all.size() * sizeof(CharT)));
        if (!copy)
            return SCARD_E_NO_MEMORY;
        memcpy(copy, all.data(), all.size() * sizeof(CharT));
        *reinterpret_cast<CharT**>(mszReaders) = copy;
    } else if (mszReaders && *pcchReaders < all.size()) {
        result = SCARD_E_INSUFFICIENT_BUFFER;
    } else if (mszReaders) {
        memcpy(mszReaders, all.data(), all.size() * sizeof(CharT));
    }
    *pcchReaders = all.size();
    return result;
}

// Step 2 of a status-change call for one record: the slot open, then a poll or a waiter's mark.
template <typename Record>
LONG prepareRecord(READER* slots, const Record& record, DWORD dwTimeout) {
    const int slot = readerSlot(record.szReader);
    if (slot < 0)
        return SCARD_E_READER_UNAVAILABLE;
    READER& r = slots[slot];
    // A poll may power a new card on: it waits for another process's transaction to end.
    TransactionScope transaction(r.transaction, dwTimeout == 0);
    // Declared after the transaction scope, so it is destroyed first and the slot's lock is
    // released before the transaction ends.
    SlotGuard guard(slot);
    const LONG rv = openSlot(r, slot);
    // A poll of a reader whose chip went away shows it empty (its last state) rather than failing,
    // so that its users see the card go.
    if (rv != SCARD_S_SUCCESS)
        return dwTimeout == 0 && r.vanished ? SCARD_S_SUCCESS : rv;
    // With a timeout the slot is only marked, and the detection thread makes the poll. The
    // comparison there is exact: a caller that passes 0 is woken by the first poll that finds the
    // reader empty.
    if (dwTimeout != 0) {
        r.currentState = uint32_t(record.dwCurrentState);
        r.waitingOnStatusChange = true;
    } else {
        pollSlot(r);
    }
    return SCARD_S_SUCCESS;
}

// Step 3: the wait for a wake-up after `seen`, a cancel or the deadline.
LONG awaitChange(uint64_t seen, DWORD dwTimeout) {
    std::unique_lock<std::mutex> lock(ghStatusChangeEventMutex);
    // Comparing counts rather than waiting for the bare signal keeps a wake-up that came between
    // the marking of the records and this wait, and ignores spurious ones.
    const auto woken = [seen] { return gChangeCount != seen || gThreadTerminated; };
    if (dwTimeout == INFINITE)
        ghStatusChangeEvent.wait(lock, woken);
    else if (!ghStatusChangeEvent.wait_for(lock, std::chrono::milliseconds(dwTimeout), woken))
        return SCARD_E_TIMEOUT;
    return gStatusChangeEventIndex < 0 || gThreadTerminated ? SCARD_E_CANCELLED : SCARD_S_SUCCESS;
}

// Gives the state of the last poll, without polling again. An ATR that is missing or over 33 bytes
// is reported with length 0, and rgbAtr is then left as it was.
template <typename Record>
LONG reportRecord(READER* slots, Record& record) {
    const int slot = readerSlot(record.szReader);
    if (slot < 0)
        return SCARD_E_READER_UNAVAILABLE;
    SlotGuard guard(slot);
    const READER& r = slots[slot];
    record.dwEventState = r.eventState;
    record.cbAtr = atrUsable(r) ? r.atrLen : 0;
    memcpy(record.rgbAtr, r.atr, record.cbAtr);
    return SCARD_S_SUCCESS;
}

// Runs in three steps: note the wake-up count, prepare each record, then wait and report. LayerUse
// is held throughout, the wait included, which is why a stop must end the waits before it can take
// gLife.
template <typename Record>
LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, Record* records, DWORD cReaders) {
    if (hContext != 1 || !records || cReaders > kSlotCount)
        return SCARD_E_INVALID_PARAMETER;
    LayerUse use;
    if (!use.slots())
        return SCARD_E_NO_SERVICE;
    uint64_t seen;
    {
        std::lock_guard<std::mutex> g(ghStatusChangeEventMutex);
        // Read before any slot is marked. If it were read later, a change found between the mark
        // and the reading would already be counted, and the wait would miss it.
        seen = gChangeCount;
    }
    LONG rv;
    for (DWORD i = 0; i < cReaders; ++i)
        if ((rv = prepareRecord(use.slots(), records[i], dwTimeout)) != SCARD_S_SUCCESS)
            return rv;
    const LONG waited = dwTimeout != 0 ? awaitChange(seen, dwTimeout) : SCARD_S_SUCCESS;
    for (DWORD i = 0; i < cReaders; ++i)
        if ((rv = reportRecord(use.slots(), records[i])) != SCARD_S_SUCCESS)
            return rv;
    // The records are filled in before this result is returned, so a timeout or a cancel still
    // carries the current states.
    return waited;
}

}  // namespace

void SlotLock::open(int slot) {
    fd_ = openLockFile(lockFolder() + "/acwinscard_reader" + std::to_string(slot));
}

void TransactionLock::open(int slot) {
    fd_ = openLockFile(lockFolder() + "/acwinscard_transaction" + std::to_string(slot));
}

void TransactionLock::close() {
    // Closing the descriptor gives up its flock as well, so a transaction still open ends here.
    std::lock_guard<std::mutex> g(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    depth_ = 0;
}

// Only the step from depth 0 to 1 takes the file lock; further begins just count, and each needs
// its own end. The transaction belongs to the process, so a second thread here is not held off by
// it.
void TransactionLock::begin() {
    std::lock_guard<std::mutex> g(mutex_);
    if (depth_++ == 0)
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

void SharedAtr::open(int slot) {
    const std::string path = lockFolder() + "/acwinscard_atr" + std::to_string(slot);
    // Opened without O_EXCL or O_TRUNC because an ATR that another process left in the file must
    // survive the opening. Mode 0600 and the owner test below keep it to one user.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        ::close(fd_);
        fd_ = -1;
    }
}

void SharedAtr::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void SharedAtr::store(const unsigned char* atr, uint32_t length) {
    if (fd_ < 0)
        return;
    // A failed write leaves no ATR: the file is emptied first.
    if (ftruncate(fd_, 0) == 0 && length > 0 && pwrite(fd_, atr, length, 0) != ssize_t(length))
        ftruncate(fd_, 0);
}

bool SharedAtr::load(unsigned char* atr, uint32_t& length) const {
    // One byte more than the longest ATR, so that a file that is too long reads as 34 bytes and is
    // refused instead of being cut to 33. On false, the caller's buffer and length are unchanged.
    unsigned char kept[MAX_ATR_SIZE + 1];
    const ssize_t n = fd_ >= 0 ? pread(fd_, kept, sizeof kept, 0) : -1;
    if (n < 1 || n > MAX_ATR_SIZE)
        return false;
    memcpy(atr, kept, size_t(n));
    length = uint32_t(n);
    return true;
}

void SlotUsers::open(int slot) {
    fd_ = openLockFile(lockFolder() + "/acwinscard_users" + std::to_string(slot));
}

void SlotUsers::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// The lock is shared, so any number of processes can hold it. It waits only while a leaving
// process holds the exclusive lock from leaveLast.
void SlotUsers::join() {
    while (fd_ >= 0 && flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
}

void SlotUsers::leave() {
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
}

// Without a users file the answer is false, and the card stays powered. After true, the exclusive
// lock makes a newcomer's join wait until leave. A failed conversion may already have dropped the
// shared lock, so the caller calls leave in both cases.
bool SlotUsers::leaveLast() {
    // Converting the shared lock without waiting: it fails while another holder remains.
    return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

bool TransactionLock::tryBegin() {
    std::lock_guard<std::mutex> g(mutex_);
    // A transaction this process already holds is simply nested. On false the depth has not
    // changed, so no end is due.
    if (depth_ == 0 && fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0)
        return false;
    ++depth_;
    return true;
}

void TransactionLock::end() {
    std::lock_guard<std::mutex> g(mutex_);
    // At depth 2 an end only counts down; at 1 it also releases the file. A surplus end at 0 does
    // nothing.
    if (depth_ > 0 && --depth_ == 0 && fd_ >= 0)
        flock(fd_, LOCK_UN);
}

// Drops every level at once. Ends still due from those levels then find depth 0 and do nothing, as
// long as no new begin comes between.
void TransactionLock::endAll() {
    std::lock_guard<std::mutex> g(mutex_);
    if (depth_ > 0 && fd_ >= 0)
        flock(fd_, LOCK_UN);
    depth_ = 0;
}

void SlotLock::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// The mutex is needed besides flock because the threads share one descriptor, and flock on it
// would succeed for all of them. It is not recursive: a thread that holds a slot must not lock it
// again.
void SlotLock::lock() {
    mutex_.lock();
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void SlotLock::unlock() {
    // Released before the mutex. In the other order a second thread could take both locks, and
    // this call would then drop the flock that thread relies on.
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
    mutex_.unlock();
}

// The lock comes before the read, so the table cannot be deleted while this object lives. The lock
// is held even when the table is null, and the destructor releases it in both cases.
LayerUse::LayerUse() {
    gLife.lock_shared();
    slots_ = gReaders;
}

LayerUse::~LayerUse() {
    gLife.unlock_shared();
}

std::string readerName(int slot) {
    return kNamePrefix + std::to_string(slot);
}

int readerSlot(const char* name) {
    if (!name)
        return -1;
    // Comparing with the generated names accepts one spelling per slot: "Nexafil Rindo 3" gives 3,
    // while "Nexafil Rindo 03" and "Nexafil Rindo 16" give -1.
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (readerName(slot) == name)
            return slot;
    return -1;
}

int readerSlot(const wchar_t* name) {
    if (!name)
        return -1;
    std::string narrow;
    for (; *name; ++name) {
        // Checked before the narrowing, which could turn a foreign character into a digit: 0x130
        // cut to 8 bits is 0x30, the character 0, and would name slot 0.
        if (*name <= 0 || *name > 0x7E)
            return -1;
        narrow += char(*name);
    }
    return readerSlot(narrow.c_str());
}

// A driver timeout becomes a communication error, which keeps it apart from SCARD_E_TIMEOUT, the
// result of a status-change wait that reached its deadline.
LONG AC_TranslateError(uint32_t err) {
    switch (err) {
    case ACR_OK:
        return SCARD_S_SUCCESS;
    case ACR_COMM:
    case ACR_TIMEOUT:
        return SCARD_F_COMM_ERROR;
    case ACR_INVALID:
        return SCARD_E_INVALID_PARAMETER;
    case ACR_NOMEM:
        return SCARD_E_NO_MEMORY;
    case ACR_SMALL:
        return SCARD_E_INSUFFICIENT_BUFFER;
    case ACR_SHORT:
        return SCARD_F_INTERNAL_ERROR;
    default:
        return SCARD_F_UNKNOWN_ERROR;
    }
}

// Returns 1 when the layer runs, including when it already did, and 0 when it could not start. The
// exclusive lock keeps calls out until the table and the thread are both in place.
int AC_Startup() {
    std::unique_lock<std::shared_mutex> life(gLife);
    if (gReaders)
        return 1;
    if (!gCleanupRegistered && atexit(cleanupAtExit) != 0)
        return 0;
    gCleanupRegistered = true;
    READER* slots = new (std::nothrow) READER[kSlotCount];
    if (!slots)
        return 0;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        slots[slot].hMutexLock.open(slot);
        slots[slot].transaction.open(slot);
        slots[slot].users.open(slot);
        slots[slot].sharedAtr.open(slot);
    }
    {
        std::lock_guard<std::mutex> g(ghStatusChangeEventMutex);
        gStatusChangeEventIndex = -1;
        // Cleared before the thread starts: after an earlier stop the flag is still true, and the
        // new thread would end after its first pass.
        gThreadTerminated = false;
    }
    // Set before the thread is made, since the thread reads the table at once. If the thread
    // cannot start, this is undone; no chip is open yet, so closing the files is enough.
    gReaders = slots;
    try {
        ghThread = new std::thread(AC_DetectCardThreadFunc);
    } catch (...) {
        for (int slot = 0; slot < kSlotCount; ++slot) {
            slots[slot].hMutexLock.close();
            slots[slot].transaction.close();
            slots[slot].users.close();
            slots[slot].sharedAtr.close();
        }
        delete[] slots;
        gReaders = nullptr;
        return 0;
    }
    return 1;
}

int AC_Cleanup() {
    {
        // This shared lock must be gone before the exclusive one is taken below, or the thread
        // would wait for itself.
        std::shared_lock<std::shared_mutex> peek(gLife);
        if (!gReaders)
            return 0;
    }
    // Ends every status-change wait first: the stop waits for the calls in progress.
    stopThread();
    std::unique_lock<std::shared_mutex> life(gLife);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        READER& r = gReaders[slot];
        // The guard's scope ends before the slot's files are closed and the table is deleted,
        // because its unlock still needs both.
        if (r.device.hHID) {
            // The card stays powered for the other processes that use it.
            SlotGuard guard(slot);
            if (r.users.leaveLast())
                powerOffCard(r);
            r.users.leave();
            ACR100D_Close(&r.device);
        }
        free(r.device.devicePath);
        r.hMutexLock.close();
        r.transaction.close();
        r.users.close();
        r.sharedAtr.close();
    }
    delete[] gReaders;
    gReaders = nullptr;
    return 1;
}

// The index must be 0-15 and the layer must be running: neither is checked. Callers hold a
// LayerUse, or are the detection thread or the stop itself.
void AC_LockReader(int deviceIndex) {
    gReaders[deviceIndex].hMutexLock.lock();
}

void AC_UnlockReader(int deviceIndex) {
    gReaders[deviceIndex].hMutexLock.unlock();
}

LONG openSlot(READER& reader, int slot) {
    if (reader.device.hHID)
        return SCARD_S_SUCCESS;
    char** paths = nullptr;
    uint32_t count = 0;
    LONG rv = AC_TranslateError(ACR100D_Enumerate(kAcrVendor, kAcrProduct, &paths, &count));
    if (rv != SCARD_S_SUCCESS)
        return rv;
    // A slot is a position in the present enumeration: with two chips attached, slots 0 and 1 can
    // open and slot 2 is unavailable.
    if (uint32_t(slot) >= count)
        rv = SCARD_E_READER_UNAVAILABLE;
    else
        rv = AC_TranslateError(ACR100D_Open(&reader.device, paths[slot]));
    if (paths)
        ACR100D_FreeDevicePath(paths, count);
    if (rv == SCARD_S_SUCCESS) {
        reader.prevStatus = ACR100D_STATUS{};
        // Length 0 makes the next poll that finds a card fetch its ATR again, from the shared file
        // or by a power-on.
        reader.atrLen = 0;
        reader.vanished = false;
        // Joined only after a successful open. The matching leave comes when a poll finds the chip
        // gone or when the layer stops.
        reader.users.join();
    }
    return rv;
}

// atrLen goes in as the room, 50 bytes, and comes back as the length. An ATR of 34-50 bytes stays
// in the slot but is stored as none, so that other processes do not take over an older one.
uint32_t powerOnCard(READER& r) {
    r.atrLen = kSlotAtrSize;
    const uint32_t rv = ACR100D_ResetCard(&r.device, 0, r.atr, &r.atrLen);
    if (rv != ACR_OK)
        r.atrLen = 0;
    r.sharedAtr.store(r.atr, atrUsable(r) ? r.atrLen : 0);
    return rv;
}

uint32_t powerOffCard(READER& r) {
    // Emptied whatever the power-off returns, so that no process takes a card by an ATR from
    // before it.
    r.sharedAtr.store(r.atr, 0);
    return ACR100D_PowerOffCard(&r.device);
}

bool atrUsable(const READER& reader) {
    return reader.atrLen > 0 && reader.atrLen <= MAX_ATR_SIZE;
}

bool pollSlot(READER& r) {
    const uint32_t err = ACR100D_GetStatus(&r.device, &r.status);
    // A failure with the device still there changes nothing: the last state stands and the next
    // pass tries again.
    if (err != ACR_OK && !r.device.lost)
        return false;
    if (err != ACR_OK) {
        // The device is gone: the slot closes, the reader shows empty, and the next call that
        // names it opens it again by enumeration.
        ACR100D_Close(&r.device);
        r.users.leave();
        r.atrLen = 0;
        r.eventState = SCARD_STATE_EMPTY;
        r.prevStatus = ACR100D_STATUS{};
        r.vanished = true;
        // True although the status failed, because the slot now has a valid state, empty, and the
        // detection thread must go on to wake its waiters.
        return true;
    }
    uint32_t state = kStateUnknownCard;
    if (r.status.c_stat == 1 || r.status.c_stat == 3) {
        // The ATR is read by a power-on only for a card not seen before: a card powered by a
        // connect keeps its state (and its verified PIN). So does a card that another process
        // powered, with the ATR that process kept.
        const bool newCard = r.prevStatus.c_stat != 1 && r.prevStatus.c_stat != 3;
        // Example: c_stat goes from 0 to 3 and the shared file holds an ATR, so the ATR is loaded
        // and the card is not reset. With c_stat 1 the file is not consulted. A card whose
        // power-on failed keeps length 0 and is tried again at each poll.
        if ((newCard || r.atrLen == 0) &&
            !(r.status.c_stat == 3 && r.sharedAtr.load(r.atr, r.atrLen)))
            powerOnCard(r);
        state = atrUsable(r) ? SCARD_STATE_PRESENT : SCARD_STATE_PRESENT | SCARD_STATE_MUTE;
    } else if (r.status.c_stat == 0) {
        r.atrLen = 0;
        // Without this the next card inserted could be taken for the removed one, with its ATR.
        r.sharedAtr.store(r.atr, 0);
        state = SCARD_STATE_EMPTY;
    }
    r.eventState = state;
    // Kept last, because the test for a new card needs the status of the poll before.
    r.prevStatus = r.status;
    return true;
}

extern "C" {

// The macros SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW take the addresses of these three
// objects, so programs built against pcsc-lite's header link to them by name.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    if (!phContext || (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM))
        return SCARD_E_INVALID_PARAMETER;
    // Held over both the start and the count, so that a last release on another thread cannot stop
    // the layer between them.
    std::lock_guard<std::mutex> g(gCountMutex);
    if (!AC_Startup()) {
        *phContext = 0;
        return SCARD_E_NO_SERVICE;
    }
    ++gEstablished;
    *phContext = 1;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    if (hContext != 1)
        return SCARD_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(gCountMutex);
    // The handle is the same for everyone, so only the count can show a surplus release. After two
    // establishes the first release leaves 1 and the layer runs on; the second stops it.
    if (gEstablished == 0)
        return SCARD_E_SERVICE_STOPPED;
    if (--gEstablished == 0)
        AC_Cleanup();
    return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    // Judges the number alone, not whether the layer is running.
    return hContext == 1 ? SCARD_S_SUCCESS : 6;  // ERROR_INVALID_HANDLE
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    return listReaders(hContext, mszReaders, pcchReaders);
}
LONG SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD)
    __attribute__((alias("SCardListReaders")));

LONG SCardListReadersW(SCARDCONTEXT hContext, const wchar_t*, wchar_t* mszReaders,
                       LPDWORD pcchReaders) {
    return listReaders(hContext, mszReaders, pcchReaders);
}

LONG SCardListCardsA(SCARDCONTEXT hContext, ...) {
    return hContext == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
}
LONG SCardListCardsW(SCARDCONTEXT hContext, ...) __attribute__((alias("SCardListCardsA")));

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
    if (hContext != 1 || !pvMem)
        return SCARD_E_INVALID_PARAMETER;
    // Matches the malloc in listReaders, so the pointer must be one handed out there.
    free(const_cast<void*>(pvMem));
    return SCARD_S_SUCCESS;
}

void* SCardAccessStartedEvent() {
    return nullptr;
}

void SCardReleaseStartedEvent() {}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}
LONG SCardGetStatusChangeA(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)
    __attribute__((alias("SCardGetStatusChange")));

LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                           SCARD_READERSTATEW* rgReaderStates, DWORD cReaders) {
    return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG SCardCancel(SCARDCONTEXT) {
    // Ends the waits in progress on every slot. It leaves nothing behind for later ones: a call
    // that starts afterwards reads the raised count as its starting point.
    wakeWaiters(-1);
    return SCARD_S_SUCCESS;
}

// Calls of the WinSCard interface this layer does not offer: they check nothing. Their
// arguments are never read, so one variadic form serves every one of them.
LONG SCardListReaderGroups(SCARDCONTEXT, LPSTR, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
LONG SCardUnsupported(...) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
// An alias needs its target defined in the same source file, so these names must stay beside
// SCardUnsupported.
#define NEXA_UNSUPPORTED(name) LONG name(...) __attribute__((alias("SCardUnsupported")));
NEXA_UNSUPPORTED(SCardListReaderGroupsA)
NEXA_UNSUPPORTED(SCardListReaderGroupsW)
NEXA_UNSUPPORTED(SCardListInterfacesA)
NEXA_UNSUPPORTED(SCardListInterfacesW)
NEXA_UNSUPPORTED(SCardGetProviderIdA)
NEXA_UNSUPPORTED(SCardGetProviderIdW)
NEXA_UNSUPPORTED(SCardGetCardTypeProviderNameA)
NEXA_UNSUPPORTED(SCardGetCardTypeProviderNameW)
NEXA_UNSUPPORTED(SCardIntroduceReaderGroupA)
NEXA_UNSUPPORTED(SCardIntroduceReaderGroupW)
NEXA_UNSUPPORTED(SCardForgetReaderGroupA)
NEXA_UNSUPPORTED(SCardForgetReaderGroupW)
NEXA_UNSUPPORTED(SCardIntroduceReaderA)
NEXA_UNSUPPORTED(SCardIntroduceReaderW)
NEXA_UNSUPPORTED(SCardForgetReaderA)
NEXA_UNSUPPORTED(SCardForgetReaderW)
NEXA_UNSUPPORTED(SCardAddReaderToGroupA)
NEXA_UNSUPPORTED(SCardAddReaderToGroupW)
NEXA_UNSUPPORTED(SCardRemoveReaderFromGroupA)
NEXA_UNSUPPORTED(SCardRemoveReaderFromGroupW)
NEXA_UNSUPPORTED(SCardIntroduceCardTypeA)
NEXA_UNSUPPORTED(SCardIntroduceCardTypeW)
NEXA_UNSUPPORTED(SCardSetCardTypeProviderNameA)
NEXA_UNSUPPORTED(SCardSetCardTypeProviderNameW)
NEXA_UNSUPPORTED(SCardForgetCardTypeA)
NEXA_UNSUPPORTED(SCardForgetCardTypeW)
NEXA_UNSUPPORTED(SCardLocateCardsA)
NEXA_UNSUPPORTED(SCardLocateCardsW)
NEXA_UNSUPPORTED(SCardLocateCardsByATRA)
NEXA_UNSUPPORTED(SCardLocateCardsByATRW)
NEXA_UNSUPPORTED(SCardCancelTransaction)
NEXA_UNSUPPORTED(SCardState)
#undef NEXA_UNSUPPORTED

LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}

// This call, SCardGetAttrib and SCardListReaderGroups keep their full parameters because
// pcsc-lite's header declares them; a variadic form would conflict with that declaration.
LONG SCardSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}

}  // extern "C"
