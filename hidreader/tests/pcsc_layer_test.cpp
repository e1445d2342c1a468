// The bridge's PC/SC layer in-process over the emulated token reader chip and the emulated NFC
// controller of testing/hid (drop-in hidapi), with testing/pcsc's card emulator as their cards.
#include "hidreader/bridge/pcsc_layer.h"
#include "hidreader/bridge/context.h"
#include "hidreader/bridge/reader.h"
#include "hidreader/hid_protocol.h"
#include "testing/hid/hid_lab.h"
#include "testing/hid/nfc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

// The two digits are the number a reader gets when it is enumerated. The token reader is 00 and
// the NFC reader 01 only when both chips are published, token first. An NFC reader enumerated
// alone is 00, so tests of that case spell the name out instead of using kNfc.
constexpr const char* kToken = "Nexafil Rindo 00";
constexpr const char* kNfc = "Nexafil NFC Rindo 01";

// Walks a multi-string: each name ends in a NUL and an empty string closes the list. "A\0BC\0\0"
// gives A and BC: p steps 2 bytes, then 3, and stops on the closing NUL. An empty list gives no
// names; list must not be null.
std::vector<std::string> splitMulti(const char* list) {
    std::vector<std::string> names;
    for (const char* p = list; *p; p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

// The fixture of the tests that call the layer. It remembers every context made through
// establish(), so that a test may stop at any ASSERT and still leave no context open for the next
// one.
class LayerTest : public ::testing::Test {
protected:
    // Both setters are static and so act on every reader of the process; clearing them here keeps
    // what was set elsewhere from reaching this test.
    void SetUp() override {
        // Set before a context exists, and with the overwrite flag 1, since the previous test's
        // directory is still in the variable: TearDown does not restore it.
        setenv("TMPDIR", locks_.path().c_str(), 1);
        CSCardReader::setClock(nullptr);
        CSCardReader::setTransport(nullptr);
    }
    void TearDown() override {
        // Releases what the test left open. The last release also deletes the shared readers, so
        // the next test numbers from 00 again. The emulated chips are locals of the test body and
        // already destroyed at this point.
        for (SCARDCONTEXT c : contexts_)
            SCardReleaseContext(c);
        // The environment belongs to the whole process, so a device list left in it would still be
        // there for the next test.
        unsetenv("NEXA_HID_DEVICES");
    }
    // Makes a context and records it for TearDown. A failure is only an EXPECT, so the caller then
    // goes on with context 0.
    SCARDCONTEXT establish() {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        contexts_.push_back(context);
        return context;
    }
    void release(SCARDCONTEXT context) {
        EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
        // Taken out of the record, or TearDown would release the same context a second time.
        contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
    }
    // A shared T=1 connection to the token reader (0 when refused, a failure of the test).
    static SCARDHANDLE connectTokenT1(SCARDCONTEXT context) {
        // An ASSERT cannot be used in a function that returns a value, so a refusal leaves card at
        // 0 and the callers stop on their own ASSERT_NE.
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(
            SCardConnect(context, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);
        return card;
    }
    // The usual two calls: the first, without a buffer, asks for the length, and the second fills
    // a buffer of that size. If either fails, the names are empty and the code goes to result,
    // when the caller gave one.
    static std::vector<std::string> list(SCARDCONTEXT context, LONG* result = nullptr) {
        DWORD length = 0;
        LONG r = SCardListReaders(context, nullptr, nullptr, &length);
        // At least one zeroed char, so that data() can be read as an empty list even if the length
        // is 0.
        std::vector<char> buffer(length > 0 ? length : 1);
        if (r == SCARD_S_SUCCESS)
            r = SCardListReaders(context, nullptr, buffer.data(), &length);
        if (result)
            *result = r;
        return r == SCARD_S_SUCCESS ? splitMulti(buffer.data()) : std::vector<std::string>{};
    }
    // Sends a command given as hex and returns the answer with its status word, cut to the length
    // the layer reports, or nothing when the call fails. It passes SCARD_PCI_T1 even for handles
    // connected with T=0, and the tests expect success there too.
    static std::vector<unsigned char> transmit(SCARDHANDLE card, const std::string& hex,
                                               LONG& result) {
        const auto apdu = peerkit::fromHex<std::vector<unsigned char>>(hex);
        std::vector<unsigned char> out(300);
        DWORD length = DWORD(out.size());
        result = SCardTransmit(card, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr,
                               out.data(), &length);
        out.resize(result == SCARD_S_SUCCESS ? length : 0);
        return out;
    }

    // As a member it exists before SetUp reads its path and lasts until after TearDown has
    // released the contexts.
    peerkit::TempDir locks_;
    // Contexts still to be released by TearDown; release() removes its own.
    std::vector<SCARDCONTEXT> contexts_;
};

// Compared whole, length and bytes. It must stay different from every other command sent in
// HandleFailures, or the replaced reader would refuse those as well.
constexpr unsigned char kRefusedCommand[] = {0x80, 0xEE, 0x00, 0x00, 0x00};

// The token reader with one difference: its transmit answers 0xFFFFFFFF to kRefusedCommand, as a
// reader does for a card handle it can no longer serve.
class RefusingTokenReader final : public HKeyReader {
public:
    using HKeyReader::HKeyReader;
    LONG transmitCard(unsigned long protocol, const unsigned char* in, unsigned short inLen,
                      unsigned char* out, unsigned short* outLen, unsigned short most) override {
        // The null and length tests come first, so memcmp reads exactly five bytes that exist.
        // Where LONG has 64 bits the value returned is 4294967295, not -1, which matters to code
        // that compares it.
        if (in && inLen == sizeof kRefusedCommand && std::memcmp(in, kRefusedCommand, inLen) == 0)
            return LONG(0xFFFFFFFF);
        // All other commands take the normal path, so the reader still serves its other handles.
        return HKeyReader::transmitCard(protocol, in, inLen, out, outLen, most);
    }
};

// Puts a RefusingTokenReader on the chip's device in place of the token reader the context
// enumerated, with its name and number (enumeration keeps readers by device path).
void makeTheTokenReaderRefuse(SCARDCONTEXT handle, const std::string& path) {
    // The handle is resolved to the context object because the reader's constructor needs it. Call
    // this before connecting: the old reader object is deleted below, as HandleFailures does ahead
    // of its first connection.
    CSCardContext* context = nullptr;
    ASSERT_EQ(layerContextCheck(handle, &context), SCARD_S_SUCCESS);
    // Vendor 0 and product 0 match every device. The entry found points into this list, so the
    // list has to live until the new reader is built.
    hid_device_info* devices = hid_enumerate(0, 0);
    const hid_device_info* device = devices;
    while (device && path != device->path)
        device = device->next;
    // s_readers is shared by all contexts, so the lock is held from the search to the end of the
    // function, across the swap.
    RegistryLock registry;
    // UnTranslateName gives the device path here, which is what identifies a reader; TranslateName
    // gives the display name.
    const auto old = std::find_if(s_readers.begin(), s_readers.end(),
                                  [&](CSCardReader* r) { return r->UnTranslateName() == path; });
    if (device && old != s_readers.end()) {
        // Cuts the number off: "Nexafil Rindo 00" has 16 characters, and without the last 3 it is
        // "Nexafil Rindo". The index is passed on its own, so the new reader answers to the same
        // full name.
        const std::string name = (*old)->TranslateName();  // display name, " ", two digits
        auto* refusing = new RefusingTokenReader(context, device, (*old)->getIndex(), "",
                                                 name.substr(0, name.size() - 3).c_str());
        // Deleted only after its name and index have been read. The new pointer goes into the same
        // slot, so the list keeps its order.
        delete *old;
        *old = refusing;
    }
    // Freed before the checks, because a failing ASSERT returns from the function at once. The
    // check of device after this only compares the pointer and does not read through it.
    hid_free_enumeration(devices);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(old, s_readers.end()) << "no reader on " << path;
}

}  // namespace

// Both emulated readers are listed, sorted, with their numbers; the buffer rules of the list.
TEST_F(LayerTest, ListsBothReadersWithBufferRules) {
    hidlab::HidChip token;
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT context = establish();
    // The token chip is published first and has number 00, yet it comes second: the list is sorted
    // by name, and "NFC" precedes "Rindo".
    EXPECT_EQ(list(context), (std::vector<std::string>{kNfc, kToken}));

    // 16 and 20 characters, one NUL after each name and one to close the list: 39 bytes.
    const DWORD total = DWORD(std::strlen(kToken) + std::strlen(kNfc) + 3);
    DWORD length = 0;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, total);
    // One byte short, 38 instead of 39. The filling of 'x' shows whether the layer wrote part of
    // the list before refusing.
    std::vector<char> small(total - 1, 'x');
    length = DWORD(small.size());
    EXPECT_EQ(SCardListReaders(context, nullptr, small.data(), &length),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, total);
    EXPECT_EQ(small[0], 'x') << "nothing written into a short buffer";

    char* block = nullptr;
    // SCARD_AUTOALLOCATE as the length makes the layer allocate the block: the buffer argument is
    // then the address of a pointer, hence the cast, and length comes back as the real size. The
    // caller gives the block back with SCardFreeMemory.
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReaders(context, nullptr, reinterpret_cast<char*>(&block), &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(length, total);
    EXPECT_EQ(splitMulti(block), (std::vector<std::string>{kNfc, kToken}));
    EXPECT_EQ(SCardFreeMemory(context, block), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardFreeMemory(context, block), SCARD_S_SUCCESS) << "a second free finds nothing";

    // The same context must notice that the devices went, which shows that listing enumerates
    // again instead of repeating an old answer.
    hidlab::HidChip::publish({});
    LONG result = 0;
    // A value no list here would have, to show that the length is left alone when there are no
    // readers.
    length = 77;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(length, 77u);
    EXPECT_TRUE(list(context, &result).empty());
    EXPECT_EQ(result, SCARD_E_NO_READERS_AVAILABLE);
}

// The card emulator hosted inside the chip's process answers through the layer as it does behind
// the chip's TCP port, and logs the same APDUs.
TEST_F(LayerTest, CardInsideTheChipAnswersAsBehindItsPort) {
    // Indexed by the bool of the loop: 0 holds the run behind the port, 1 the run with the card
    // inside the chip.
    std::vector<std::vector<unsigned char>> answers[2];
    std::vector<std::string> apdus[2];
    for (const bool inside : {false, true}) {
        hidlab::HidChip token(
            {.answers = {"00A4040000=6F058403001122339000", "00B0000002=0102 9000"},
             .cardInside = inside});
        token.publish();
        const SCARDCONTEXT context = establish();
        const SCARDHANDLE card = connectTokenT1(context);
        ASSERT_NE(card, 0);
        // The third command has no scripted answer. What the emulator says to it is not fixed
        // here; it only has to be the same in both runs.
        for (const char* apdu : {"00A4040000", "00B0000002", "00CA000000"}) {
            LONG result = 0;
            answers[inside].push_back(transmit(card, apdu, result));
            EXPECT_EQ(result, SCARD_S_SUCCESS) << apdu;
        }
        apdus[inside] = token.apdus();
        // Released inside the loop: this is the only context, so its release deletes the readers
        // and the second run enumerates the new chip instead of keeping a reader on the destroyed
        // one.
        release(context);
    }
    EXPECT_EQ(answers[1], answers[0]);
    // Two equal but wrong runs would pass the comparison alone, so one answer and the APDU log are
    // also held against literals. The log is in lower-case hex.
    EXPECT_EQ(answers[1].front(),
              peerkit::fromHex<std::vector<unsigned char>>("6F058403001122339000"));
    EXPECT_EQ(apdus[1], apdus[0]);
    EXPECT_EQ(apdus[1], (std::vector<std::string>{"00a4040000", "00b0000002", "00ca000000"}));
}

// Connect, status (given buffers and allocated ones), transmit and disconnect on both readers;
// the card emulators got exactly the APDUs sent.
TEST_F(LayerTest, ConnectStatusTransmitOnBothReaders) {
    hidlab::HidChip token({.answers = {"00A4040000=6F058403001122339000"}});
    hidlab::NfcChip nfc({.answers = {"00A4040000=6F0384010A9000"}});
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT context = establish();
    // The two chips are of different classes, so each row carries a function that fetches the log
    // of its own chip. The functions capture the chips by reference and must not outlive them.
    struct Case {
        const char* reader;
        const char* answer;
        std::function<std::vector<std::string>()> apdus;
    };
    const Case cases[] = {
        {kToken, "6f058403001122339000", [&] { return token.apdus(); }},
        {kNfc, "6f0384010a9000", [&] { return nfc.apdus(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(context, c.reader, SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_GT(card, 0);
        EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T0)) << "T=0 offered and preferred";

        char name[64] = {};
        // The lengths go in as room and come back as size: 64 bytes for the name and 33 for the
        // ATR, the longest an ATR can be.
        DWORD nameLength = sizeof name, state = 0, active = 0, atrLength = 33;
        unsigned char atr[33] = {};
        ASSERT_EQ(SCardStatus(card, name, &nameLength, &state, &active, atr, &atrLength),
                  SCARD_S_SUCCESS);
        EXPECT_STREQ(name, c.reader);
        // The reported length counts the closing NUL.
        EXPECT_EQ(nameLength, std::strlen(c.reader) + 1);
        EXPECT_EQ(state, DWORD(SCARD_POWERED | SCARD_PRESENT));
        EXPECT_EQ(active, protocol);
        EXPECT_GT(atrLength, 0u);

        char* nameBlock = nullptr;
        unsigned char* atrBlock = nullptr;
        // Name and ATR can be allocated in the same call; each is a block of its own and is freed
        // separately.
        DWORD nameAuto = SCARD_AUTOALLOCATE, atrAuto = SCARD_AUTOALLOCATE;
        ASSERT_EQ(SCardStatus(card, reinterpret_cast<char*>(&nameBlock), &nameAuto, nullptr,
                              nullptr, reinterpret_cast<unsigned char*>(&atrBlock), &atrAuto),
                  SCARD_S_SUCCESS);
        EXPECT_STREQ(nameBlock, c.reader);
        EXPECT_EQ(nameAuto, nameLength);
        EXPECT_EQ(atrAuto, atrLength);
        EXPECT_EQ(std::memcmp(atrBlock, atr, atrLength), 0);
        EXPECT_EQ(SCardFreeMemory(context, nameBlock), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardFreeMemory(0, atrBlock), SCARD_S_SUCCESS) << "context 0 searches all";

        // Three bytes cannot hold the name, so the call fails but still reports the length needed.
        // The arguments passed as null are simply not answered.
        DWORD small = 3;
        EXPECT_EQ(SCardStatus(card, name, &small, nullptr, nullptr, nullptr, nullptr),
                  SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(small, nameLength);

        LONG result = 0;
        EXPECT_EQ(transmit(card, "00A4040000", result),
                  peerkit::fromHex<std::vector<unsigned char>>(c.answer));
        EXPECT_EQ(result, SCARD_S_SUCCESS);
        // Exactly one entry: connecting and the status calls sent the card no APDU of their own.
        EXPECT_EQ(c.apdus(), (std::vector<std::string>{"00a4040000"}));
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        // A handle ends with its disconnect; the layer must no longer find it.
        EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  SCARD_E_INVALID_HANDLE);
    }
}

// The status-change call's argument checks and answers, as a table; the token reader's state and
// unknown names (the PnP notification name among them) as pcsc-lite answers them.
TEST_F(LayerTest, StatusChangeCases) {
    hidlab::HidChip token;
    token.publish();
    const SCARDCONTEXT context = establish();
    struct Case {
        const char* what;
        SCARDCONTEXT context;
        const char* reader;  // null: a record without name; "": no array
        DWORD current;
        DWORD count;
        LONG result;
        // Only the bits in eventMask are compared; a mask of 0 leaves the event state out of the
        // check, for rows where the call is refused.
        DWORD eventMask, event;
    };
    // Bits 16-31 hold the event counter, so the rows compare the low half alone.
    const DWORD low = 0xFFFF;
    // The first row shows that a count of 0 succeeds before the context is looked at. The
    // "unaware" row expects INUSE although this test opens no handle. In the last row the state
    // told equals the state found, so nothing has changed and the call times out.
    const Case cases[] = {
        {"no record, any context", 0x7777, "", 0, 0, SCARD_S_SUCCESS, 0, 0},
        {"no array", context, "", 0, 1, SCARD_E_INVALID_PARAMETER, 0, 0},
        {"bad context", 0x7777, kToken, 0, 1, SCARD_E_INVALID_HANDLE, 0, 0},
        {"record without name", context, nullptr, 0, 1, SCARD_E_INVALID_PARAMETER, 0, 0},
        {"unaware", context, kToken, SCARD_STATE_UNAWARE, 1, SCARD_S_SUCCESS, low,
         SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | SCARD_STATE_INUSE},
        {"unknown reader", context, "Lettore 99", 0, 1, SCARD_S_SUCCESS, low,
         SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED},
        {"PnP name, unknown already", context, "\\\\?PnP?\\Notification", SCARD_STATE_UNKNOWN, 1,
         SCARD_E_TIMEOUT, low, SCARD_STATE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCARD_READERSTATE record{};
        record.szReader = c.reader;
        record.dwCurrentState = c.current;
        // An empty name stands for a null array. The pointer is tested first, because the row
        // without a name must not be dereferenced.
        const bool array = !(c.reader && *c.reader == '\0');
        EXPECT_EQ(SCardGetStatusChange(c.context, 0, array ? &record : nullptr, c.count), c.result);
        EXPECT_EQ(record.dwEventState & c.eventMask, c.event);
    }
    // Told the state it has, the reader reports no change: a timeout after one pass.
    SCARD_READERSTATE record{};
    record.szReader = kToken;
    ASSERT_EQ(SCardGetStatusChange(context, 0, &record, 1), SCARD_S_SUCCESS);
    // SCARD_STATE_CHANGED belongs to the answer and is not part of the reader's state, so it is
    // removed before the state is handed back as the known one.
    record.dwCurrentState = record.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SCardGetStatusChange(context, 0, &record, 1), SCARD_E_TIMEOUT);
    // Even with a timeout of 0 the call makes one pass, and that pass takes at least 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// Removal and insertion on both readers: EMPTY / PRESENT with the event counter in bits 16-31
// raised; the handles on a reader seen empty are gone.
TEST_F(LayerTest, InsertionAndRemovalOnBothReaders) {
    hidlab::HidChip token;
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT context = establish();
    // The token chip has methods for pulling and inserting, while the NFC chip takes text commands
    // and replies; wrapping both lets one loop drive either reader.
    struct Reader {
        const char* name;
        std::function<void()> pull, insert;
    };
    const Reader readers[] = {
        {kToken, [&] { token.pull(); }, [&] { token.insert(); }},
        {kNfc, [&] { EXPECT_EQ(nfc.card("pull"), "pulled"); },
         [&] { EXPECT_EQ(nfc.card("insert"), "inserted"); }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(
            SCardConnect(context, r.name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);
        // A zeroed record means that the caller knows nothing, so the first call answers at once
        // with the present state.
        SCARD_READERSTATE record{};
        record.szReader = r.name;
        ASSERT_EQ(SCardGetStatusChange(context, 0, &record, 1), SCARD_S_SUCCESS);
        ASSERT_TRUE(record.dwEventState & SCARD_STATE_PRESENT);
        // The counter sits above the state bits: 0x00030012 would be counter 3 with EMPTY and
        // CHANGED. Later values are compared with "greater than", as one event may raise it by
        // more than one.
        const DWORD counter = record.dwEventState >> 16;

        // The card goes before the wait begins, so the wait has to find a change that already
        // happened, by comparing with the state it was given.
        r.pull();
        record.dwCurrentState = record.dwEventState;
        ASSERT_EQ(SCardGetStatusChange(context, 5000, &record, 1), SCARD_S_SUCCESS);
        EXPECT_TRUE(record.dwEventState & SCARD_STATE_EMPTY);
        const DWORD removed = record.dwEventState >> 16;
        EXPECT_GT(removed, counter);
        // No call on this handle took place since the pull. The status-change call alone, on
        // seeing the reader empty, must have dropped it.
        EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  SCARD_E_INVALID_HANDLE);

        // The counter has to rise once more, so a caller that missed the empty moment can still
        // tell that the card was changed.
        r.insert();
        record.dwCurrentState = record.dwEventState;
        ASSERT_EQ(SCardGetStatusChange(context, 5000, &record, 1), SCARD_S_SUCCESS);
        EXPECT_TRUE(record.dwEventState & SCARD_STATE_PRESENT);
        EXPECT_GT(record.dwEventState >> 16, removed);
    }
}

// A pending cancel ends the next wait after its first pass and is then cleared; an INFINITE wait
// lets another thread's transmit through and ends at a cancel from a third.
TEST_F(LayerTest, CancelAndOtherThreadsDuringAWait) {
    hidlab::HidChip token({.answers = {"00B0000002=12349000"}});
    token.publish();
    const SCARDCONTEXT context = establish();
    SCARD_READERSTATE record{};
    record.szReader = kToken;
    ASSERT_EQ(SCardGetStatusChange(context, 0, &record, 1), SCARD_S_SUCCESS);
    record.dwCurrentState = record.dwEventState & ~DWORD(SCARD_STATE_CHANGED);

    // No wait is running yet, so the cancel has to be kept for the next one. If it were lost, the
    // INFINITE wait that follows would not return.
    EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardGetStatusChange(context, INFINITE, &record, 1), SCARD_E_CANCELLED);
    // A timeout instead of a second SCARD_E_CANCELLED shows that one cancel ends one wait only.
    EXPECT_EQ(SCardGetStatusChange(context, 0, &record, 1), SCARD_E_TIMEOUT) << "flag cleared";

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // The record was taken before this connection. The wait started later with it must still see
    // no change, so opening a handle does not count as one.
    ASSERT_EQ(
        SCardConnect(context, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
        SCARD_S_SUCCESS);
    // 1 marks a wait that has not returned: success is 0, and SCARD_E_CANCELLED is a different
    // value.
    std::atomic<LONG> waited{1};
    // Up to the two joins the main thread uses EXPECT only. An ASSERT would leave the function
    // with a joinable std::thread, whose destructor ends the process.
    std::thread waiter([&] {
        // A private copy, because the call writes the event state into the record it is given.
        SCARD_READERSTATE mine = record;
        waited = SCardGetStatusChange(context, INFINITE, &mine, 1);
    });
    // Nothing signals that the waiter is inside the call; the pause gives it time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LONG result = 0;
    EXPECT_EQ(transmit(card, "00B0000002", result),
              (std::vector<unsigned char>{0x12, 0x34, 0x90, 0}));
    EXPECT_EQ(result, SCARD_S_SUCCESS) << "a transmit runs during the wait";
    // Has to be read before the cancel, since afterwards it could no longer show that the transmit
    // left the wait running.
    EXPECT_EQ(waited.load(), 1) << "still waiting";
    std::thread canceller([&] { EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS); });
    canceller.join();
    waiter.join();
    EXPECT_EQ(waited.load(), SCARD_E_CANCELLED);
}

// The card-handle failures, one table.
TEST_F(LayerTest, HandleFailures) {
    // A card that offers T=0 only, so that asking for T=1 alone has no protocol in common.
    hidlab::HidChip token({.atr = hidlab::kT0Atr, .t0 = true});
    token.publish();
    const SCARDCONTEXT context = establish();
    makeTheTokenReaderRefuse(context, "/dev/hidraw-emu0");
    // The closures of the table capture these by reference: the connect rows fill them and later
    // rows use them.
    SCARDHANDLE card = 0, refused = 0;
    DWORD protocol = 0;
    const auto send = [](SCARDHANDLE handle, const unsigned char* command, DWORD length) {
        unsigned char out[300];
        DWORD n = sizeof out;
        return SCardTransmit(handle, SCARD_PCI_T0, command, length, nullptr, out, &n);
    };
    static const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    struct Case {
        const char* what;
        std::function<LONG()> call;
        LONG result;
    };
    // The rows depend on their order. "connect T=0" fills card and the next row fills refused;
    // then the refused command must end that one handle, while card on the same reader still
    // transmits. In the calls, 2 is SCARD_SHARE_SHARED and 3 is T=0 with T=1; 0x7777 is an id that
    // was not handed out.
    const Case cases[] = {
        {"connect, bad context",
         [&] { return SCardConnect(0x7777, kToken, 2, 3, &card, &protocol); },
         SCARD_E_INVALID_HANDLE},
        {"connect, no name", [&] { return SCardConnect(context, nullptr, 2, 3, &card, &protocol); },
         SCARD_E_INVALID_PARAMETER},
        {"connect, unknown reader",
         [&] { return SCardConnect(context, "Lettore 99", 2, 3, &card, &protocol); },
         SCARD_E_UNKNOWN_READER},
        {"connect, no common protocol",
         [&] { return SCardConnect(context, kToken, 2, SCARD_PROTOCOL_T1, &card, &protocol); },
         SCARD_E_PROTO_MISMATCH},
        {"status, unknown handle",
         [&] { return SCardStatus(0x7777, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         SCARD_E_INVALID_HANDLE},
        {"transmit, unknown handle",
         [&] {
             unsigned char out[8];
             DWORD n = sizeof out;
             return SCardTransmit(0x7777, nullptr, out, 4, nullptr, out, &n);
         },
         SCARD_E_INVALID_HANDLE},
        {"disconnect, unknown handle", [&] { return SCardDisconnect(0x7777, 0); },
         SCARD_E_INVALID_HANDLE},
        {"begin, unknown handle", [&] { return SCardBeginTransaction(0x7777); },
         SCARD_E_INVALID_HANDLE},
        {"end, unknown handle", [&] { return SCardEndTransaction(0x7777, 0); },
         SCARD_E_INVALID_HANDLE},
        {"reconnect, unknown handle", [&] { return SCardReconnect(0x7777, 2, 3, 0, &protocol); },
         SCARD_E_INVALID_HANDLE},
        {"control, unknown handle",
         [&] { return SCardControl(0x7777, 0x312004, nullptr, 0, nullptr, 0, nullptr); },
         SCARD_E_INVALID_HANDLE},
        {"release, unknown context", [&] { return SCardReleaseContext(0x7777); },
         SCARD_E_INVALID_HANDLE},
        {"is valid, unknown context", [&] { return SCardIsValidContext(0x7777); },
         SCARD_E_INVALID_HANDLE},
        {"is valid", [&] { return SCardIsValidContext(context); }, SCARD_S_SUCCESS},
        {"reader groups", [&] { return SCardListReaderGroups(context, nullptr, nullptr); },
         0x8010001F},
        {"attributes", [&] { return SCardGetAttrib(0x7777, 0, nullptr, nullptr); }, 0x8010001F},
        {"connect T=0", [&] { return SCardConnect(context, kToken, 2, 3, &card, &protocol); },
         SCARD_S_SUCCESS},
        {"connect a second handle",
         [&] { return SCardConnect(context, kToken, 2, 3, &refused, &protocol); }, SCARD_S_SUCCESS},
        {"transmit, the reader answers 0xFFFFFFFF",
         [&] { return send(refused, kRefusedCommand, sizeof kRefusedCommand); },
         SCARD_E_INVALID_HANDLE},
        {"transmit on the handle the reader refused",
         [&] { return send(refused, kSelect, sizeof kSelect); }, SCARD_E_INVALID_HANDLE},
        {"status of the handle the reader refused",
         [&] { return SCardStatus(refused, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         SCARD_E_INVALID_HANDLE},
        {"disconnect of the handle the reader refused",
         [&] { return SCardDisconnect(refused, SCARD_LEAVE_CARD); }, SCARD_E_INVALID_HANDLE},
        {"transmit on the other handle of that reader",
         [&] { return send(card, kSelect, sizeof kSelect); }, SCARD_S_SUCCESS},
        {"transmit, no answer buffer",
         [&] {
             // The handle and the command are valid and a length of 300 is claimed, so the missing
             // answer buffer is the only thing left to refuse.
             unsigned char in[5] = {};
             DWORD n = 300;
             return SCardTransmit(card, SCARD_PCI_T0, in, 5, nullptr, nullptr, &n);
         },
         SCARD_E_INVALID_PARAMETER},
        {"control, no command buffer",
         [&] { return SCardControl(card, 0x312004, nullptr, 4, nullptr, 0, nullptr); },
         SCARD_E_INVALID_PARAMETER},
    };
    // Each call runs here, one row after another, and not while the table is being built.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T0));

    token.pull();
    SCARD_READERSTATE record{};
    record.szReader = kToken;
    // The first pass tells the layer nothing and gets the current state at once, perhaps still
    // with the card present; the following ones wait for a change. Five passes of up to 3 seconds
    // bound the loop. The call's result is not needed, as the loop looks at the event state.
    for (int pass = 0; pass < 5 && !(record.dwEventState & SCARD_STATE_EMPTY); ++pass) {
        record.dwCurrentState = record.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
        SCardGetStatusChange(context, 3000, &record, 1);
    }
    EXPECT_TRUE(record.dwEventState & SCARD_STATE_EMPTY);
    SCARDHANDLE direct = 0;
    EXPECT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &direct, &protocol),
              SCARD_E_NO_SMARTCARD);
    // 77 is no protocol, so the 0 found afterwards was written by the call: a direct connection
    // has no active protocol.
    protocol = 77;
    ASSERT_EQ(SCardConnect(context, kToken, SCARD_SHARE_DIRECT, 0, &direct, &protocol),
              SCARD_S_SUCCESS)
        << "a direct connection needs no card";
    EXPECT_EQ(protocol, 0u);
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              SCARD_E_INVALID_HANDLE)
        << "the card's handle went with the card";
    DWORD atrLength = 33;
    unsigned char atr[33];
    // No command with length 0 is accepted, unlike the null command with length 4 in the table.
    EXPECT_EQ(SCardControl(direct, 0x312004, nullptr, 0, nullptr, 0, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(direct, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardState(direct, nullptr, nullptr, atr, &atrLength), SCARD_E_INVALID_HANDLE);
}

// Over-long commands are refused with nothing sent; a receive buffer over 65,535 bytes counts as
// 65,535.
TEST_F(LayerTest, LengthsBeyondSixteenBits) {
    hidlab::HidChip token({.answers = {"00B0000002=12349000"}});
    token.publish();
    const SCARDCONTEXT context = establish();
    const SCARDHANDLE card = connectTokenT1(context);
    ASSERT_NE(card, 0);
    struct Case {
        DWORD send, receive;
        LONG result;
        // The number of APDUs the chip must have logged: 0 shows that a refused command was not
        // sent in part either.
        size_t sent;
    };
    // The lengths are chosen for what 16 bits would make of them. 65541 would become 5, exactly
    // the read command that the card answers, and 65536 would become 0. A receive length of 65536
    // would likewise leave no room for an answer, yet it must succeed.
    const Case cases[] = {
        {65541, 258, SCARD_E_INSUFFICIENT_BUFFER, 0},
        {65536, 258, SCARD_E_INSUFFICIENT_BUFFER, 0},
        {5, 65536, SCARD_S_SUCCESS, 1},
        {5, 0xFFFFFFFF, SCARD_S_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        // Cleared for every row, so the count belongs to this row alone.
        token.clearLogs();
        std::vector<unsigned char> command(c.send, 0);
        const unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        // Every command begins with the same valid read and is filled up with zeros, so a length
        // cut to 5 would reach the card and show up in its log.
        std::copy(std::begin(read), std::end(read), command.begin());
        // 65,552 bytes really exist, more than the 65,535 the layer counts at most, even in the
        // row that claims 0xFFFFFFFF.
        std::vector<unsigned char> out(65536 + 16);
        DWORD length = c.receive;
        EXPECT_EQ(
            SCardTransmit(card, SCARD_PCI_T1, command.data(), c.send, nullptr, out.data(), &length),
            c.result)
            << c.send << " " << c.receive;
        EXPECT_EQ(token.apdus().size(), c.sent) << c.send;
        if (c.result == SCARD_S_SUCCESS)
            EXPECT_EQ(length, 4u);
    }
}

// With a card offering T=0 and T=1, a caller preferring T=1 alone gets T=1 at connection and
// at reconnection, and its handle reports what it sends.
TEST_F(LayerTest, ReconnectKeepsThePreferredProtocol) {
    hidlab::HidChip token;
    token.publish();
    const SCARDCONTEXT context = establish();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(
        SCardConnect(context, kToken, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
        SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T1));
    // 7 is no PC/SC disposition. Reconnecting must treat it like the reset and the unpowering
    // before it: succeed and report T=1.
    for (DWORD init : {DWORD(SCARD_RESET_CARD), DWORD(SCARD_UNPOWER_CARD), DWORD(7)}) {
        // Set to 0 so that the T=1 of the round before cannot pass for an answer.
        protocol = 0;
        ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, init, &protocol),
                  SCARD_S_SUCCESS)
            << init;
        EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T1)) << init;
        DWORD active = 0;
        // Asks the handle itself, since the value reconnect returned does not prove that the
        // handle recorded it.
        EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, &active, nullptr, nullptr),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(active, DWORD(SCARD_PROTOCOL_T1));
    }
    protocol = 0;
    // With SCARD_LEAVE_CARD the call succeeds without writing the protocol, so the 0 set before is
    // still there.
    EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, 3, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, 0u) << "leave: untouched";
    // The first handle stays open with T=1, and a second shared one still gets T=0: the choice
    // follows the preference of each connection.
    SCARDHANDLE both = 0;
    EXPECT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &both, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T0)) << "T=0 when offered and preferred";
}

// Releasing a context takes its handles with it (their transactions end); the other context and
// its handles go on.
TEST_F(LayerTest, ReleasedContextTakesItsHandles) {
    hidlab::HidChip token;
    token.publish();
    const SCARDCONTEXT keep = establish();
    const SCARDCONTEXT gone = establish();
    EXPECT_GT(gone, keep) << "ids grow";
    SCARDHANDLE kept = 0, lost = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(keep, kToken, SCARD_SHARE_SHARED, 3, &kept, &protocol), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardConnect(gone, kToken, SCARD_SHARE_SHARED, 3, &lost, &protocol), SCARD_S_SUCCESS);
    // Left open on purpose: the release has to end it, or the count would stay at 1 and the
    // transaction further down could not begin.
    EXPECT_EQ(SCardBeginTransaction(lost), SCARD_S_SUCCESS);
    EXPECT_EQ(GlobalActiveTransactionCount(), 1);
    release(gone);
    EXPECT_EQ(GlobalActiveTransactionCount(), 0);
    char* name = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    // The failing call must leave name and length as they are, since the next call uses them
    // again: length still has to say SCARD_AUTOALLOCATE.
    EXPECT_EQ(SCardStatus(lost, reinterpret_cast<char*>(&name), &length, nullptr, nullptr, nullptr,
                          nullptr),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardStatus(kept, reinterpret_cast<char*>(&name), &length, nullptr, nullptr, nullptr,
                          nullptr),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(name, kToken);
    EXPECT_EQ(SCardFreeMemory(keep, name), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardBeginTransaction(kept), SCARD_S_SUCCESS) << "the transaction lock is free";
    EXPECT_EQ(SCardEndTransaction(kept, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // release() has already taken this context from the fixture's record, so TearDown does not try
    // it again.
    EXPECT_EQ(SCardReleaseContext(gone), SCARD_E_INVALID_HANDLE);
    // Succeeds with no transaction open, as the one begun before has ended.
    EXPECT_EQ(SCardCancelTransaction(kept), SCARD_S_SUCCESS);
}

// The peer proof: the eight bytes become their MAC3 under the proof key (as openssl computes
// it), no context is made, the handle variable is untouched.
TEST_F(LayerTest, PeerProofAnswersWithTheMac) {
    // The key is used as hex text, three parts of 16 digits, each the key of one DES step.
    const std::string key = NEXA_BRIDGE_PROOF_KEY;
    for (const std::string challenge : {"0011223344556677", "a5a5a5a5deadbeef"}) {
        // Both input and output: the layer writes the answer over the eight bytes it was given.
        auto block = peerkit::fromHex<std::vector<unsigned char>>(challenge);
        SCARDCONTEXT untouched = 0x5555;
        // The second argument, otherwise null, selects the proof when it is kPeerProofRequest, and
        // the third then points to the block instead of being unused.
        ASSERT_EQ(
            SCardEstablishContext(SCARD_SCOPE_USER, reinterpret_cast<LPCVOID>(kPeerProofRequest),
                                  block.data(), &untouched),
            SCARD_S_SUCCESS);
        EXPECT_EQ(untouched, 0x5555);
        const peerkit::Bytes data(block.begin(), block.end());
        // The expected value is built apart from the layer: encrypt with the first part, decrypt
        // with the second, encrypt with the third. Eight bytes are one DES block, so -nopad is
        // needed to keep openssl from adding another.
        auto cbc = peerkit::opensslEnc(
            {"-des-cbc", "-K", key.substr(0, 16), "-iv", "0000000000000000", "-nopad"},
            peerkit::fromHex<peerkit::Bytes>(challenge));
        cbc = peerkit::opensslEnc({"-d", "-des-ecb", "-nopad", "-K", key.substr(16, 16)}, cbc);
        cbc = peerkit::opensslEnc({"-des-ecb", "-nopad", "-K", key.substr(32, 16)}, cbc);
        EXPECT_EQ(peerkit::hex(data), peerkit::hex(cbc)) << challenge;
        // The number left in the variable must not have become a context either.
        EXPECT_EQ(SCardIsValidContext(0x5555), SCARD_E_INVALID_HANDLE);
    }
}

// The stubs answer their values without looking at their arguments.
TEST_F(LayerTest, StubsAnswerTheirValues) {
    const LONG unexpected = 0x8010001F;
    // The calls run while the table is being built, in the order written; the loop afterwards only
    // compares the results.
    const std::pair<LONG, LONG> cases[] = {
        {SCardWriteCache(0, nullptr, 0, nullptr, nullptr, 0), 0},
        {SCardReadCache(0, nullptr, 0, nullptr, nullptr, nullptr), 0x80100070},
        {SCardDlgExtendedError(), unexpected},
        {GetOpenCardNameA(nullptr), unexpected},
        {SCardUIDlgSelectCard(nullptr), unexpected},
        {SCardGetTransmitCount(0, nullptr), unexpected},
        {SCardLocateCardsByATR(0, nullptr, 0, nullptr, 0), unexpected},
        {SCardLocateCards(0, nullptr, nullptr, 0), unexpected},
        {SCardForgetCardType(0, nullptr), 0},
        {SCardSetCardTypeProviderName(0, nullptr, 0, nullptr), 0},
        {SCardIntroduceCardType(0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0), 0},
        {SCardRemoveReaderFromGroup(0, nullptr, nullptr), 0},
        {SCardAddReaderToGroup(0, nullptr, nullptr), 0},
        {SCardForgetReader(0, nullptr), 0},
        {SCardIntroduceReader(0, nullptr, nullptr), 0},
        {SCardForgetReaderGroup(0, nullptr), 0},
        {SCardIntroduceReaderGroup(0, nullptr), 0},
        {SCardGetCardTypeProviderName(0, nullptr, 0, nullptr, nullptr), unexpected},
        {SCardGetProviderId(0, nullptr, nullptr), unexpected},
        {SCardListInterfaces(0, nullptr, nullptr, nullptr), unexpected},
        {SCardListCards(0, nullptr, nullptr, 0, nullptr, nullptr), unexpected},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].first, cases[i].second) << i;
    EXPECT_EQ(SCardAccessStartedEvent(), nullptr);
    // Returns nothing, so all that is shown is that it can be called.
    SCardReleaseStartedEvent();
    // A known code has its own text, and a code without one must still give a string that is not
    // empty.
    EXPECT_STREQ(pcsc_stringify_error(SCARD_E_NO_SMARTCARD), "No smart card inserted.");
    EXPECT_STRNE(pcsc_stringify_error(0x80100099), "");
}

namespace {

// The names of the shared reader list, in list order, and the reader objects.
std::vector<std::string> readerNames(CSCardContext& context,
                                     std::vector<CSCardReader*>* objects = nullptr) {
    // getFirstReader restarts the walk and getNextReader takes no position, so two walks on one
    // context cannot be nested. Objects are appended, which is why callers clear a vector before
    // using it again.
    std::vector<std::string> names;
    for (CSCardReader* r = context.getFirstReader(); r; r = context.getNextReader()) {
        names.push_back(r->TranslateName());
        if (objects)
            objects->push_back(r);
    }
    return names;
}

// Gives the chip's entry another device path: everything from the first '|' on is kept. An entry
// without '|' would make substr throw.
std::string entryAt(const hidlab::HidChip& chip, const std::string& path) {
    const std::string entry = chip.entry();
    return path + entry.substr(entry.find('|'));
}

}  // namespace

// Display names by the entry's 18th character; a device in two entries gets two readers; a
// malformed entry matches nothing.
TEST_F(LayerTest, EnumerationEntries) {
    hidlab::HidChip token;
    token.publish();
    struct Case {
        std::string list;
        std::vector<std::string> names;
    };
    // "vid_072f&pid_100d" has 17 characters, so the 18th is where '=' may stand. With '=' and a
    // text after it, that text is the name; with nothing after it, or another character in that
    // place, the device still matches under the default name. Upper-case digits match nothing. Two
    // entries for one device give two readers, 00 and 01.
    const Case cases[] = {
        {"vid_072f&pid_100d", {"ACS ACR100 HID 00"}},
        {"vid_072f&pid_100d=", {"ACS ACR100 HID 00"}},
        {"vid_072f&pid_100d=Banco", {"Banco 00"}},
        {"vid_072f&pid_100dX=Banco", {"ACS ACR100 HID 00"}},
        {"vid_072F&PID_100D=Banco", {}},
        {"vid_zzzz", {}},
        {"", {}},
        {"vid_072f&pid_100d=Uno,vid_072f&pid_100d=Due", {"Uno 00", "Due 01"}},
    };
    for (const Case& c : cases) {
        CSCardContext context;
        // The number returned is that of the readers in the shared list, which is empty at the
        // start of each round.
        EXPECT_EQ(context.updateListReaders({{"tokndriver", c.list}, {"nfctokndriver", ""}}),
                  int(c.names.size()))
            << c.list;
        EXPECT_EQ(readerNames(context), c.names) << c.list;
        // The readers live in the shared list and not in this local context, so they are deleted
        // by hand, under the lock, or the next row would find them and go on with their numbers.
        RegistryLock registry;
        CSCardContext::flushReaders(s_readers, s_cards);
    }
}

// Readers whose device stays keep object, index and handles; a new device takes the lowest free
// index; 65 devices leave the last without one; a device that cannot be opened is skipped.
TEST_F(LayerTest, EnumerationKeepsNumbersAndSkips) {
    hidlab::HidChip token;
    // One chip serves all three entries; only the paths differ, and a reader is kept by its path.
    const std::string a = entryAt(token, "/dev/hidraw-a"), b = entryAt(token, "/dev/hidraw-b"),
                      c = entryAt(token, "/dev/hidraw-c");
    const DriverConfiguration cfg = {{"tokndriver", "vid_072f&pid_100d=Rindo"},
                                     {"nfctokndriver", ""}};
    CSCardContext context;
    hidlab::HidChip::publish({a, b});
    context.updateListReaders(cfg);
    std::vector<CSCardReader*> before, after;
    EXPECT_EQ(readerNames(context, &before), (std::vector<std::string>{"Rindo 00", "Rindo 01"}));
    // With an empty configuration the one given before stays in use: the name "Rindo" is kept, and
    // devices that appear later get it too.
    context.updateListReaders({});
    EXPECT_EQ(readerNames(context, &after), (std::vector<std::string>{"Rindo 00", "Rindo 01"}));
    EXPECT_EQ(before, after) << "the same objects";

    // The device a is gone, so its index 00 is free. c takes it, and b stays on 01 although it is
    // now second among the devices.
    hidlab::HidChip::publish({c, b});
    context.updateListReaders({});
    after.clear();
    EXPECT_EQ(readerNames(context, &after), (std::vector<std::string>{"Rindo 00", "Rindo 01"}));
    // Only b's old pointer is compared; a's reader was dropped with its device, so before[0] must
    // not be used any more.
    EXPECT_EQ(after[1], before[1]) << "b kept its reader and index 01";
    EXPECT_EQ(after[0]->UnTranslateName(), "/dev/hidraw-c") << "c took the free index 00";

    // None of the earlier paths is among these 65, so numbering starts from nothing: 00 to 63 are
    // given out, and the last reader stays in the list with index -1 and is counted in the result.
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i)
        many.push_back(entryAt(token, "/dev/hidraw-m" + std::to_string(i)));
    hidlab::HidChip::publish(many);
    EXPECT_EQ(context.updateListReaders({}), 65);
    const auto names = readerNames(context);
    EXPECT_EQ(names.front(), "Rindo 00");
    EXPECT_EQ(names[63], "Rindo 63");
    EXPECT_EQ(names.back(), "Rindo -1");

    hidlab::HidChip other({.path = "/dev/hidraw-emu1"});
    hidlab::HidChip::publish({token.entry(), other.entry()});
    // The first chip is still published but can no longer be opened. It gets no reader and uses up
    // no number, so the second one becomes 00.
    token.control("gone");
    EXPECT_EQ(context.updateListReaders({}), 1);
    after.clear();
    EXPECT_EQ(readerNames(context, &after), (std::vector<std::string>{"Rindo 00"}));
    EXPECT_EQ(after[0]->UnTranslateName(), "/dev/hidraw-emu1");
    // This context was not made through the layer, so no release deletes the readers; they are
    // flushed here for the next test.
    RegistryLock registry;
    CSCardContext::flushReaders(s_readers, s_cards);
}

// A device gone from the list takes its reader and the handles on it; releasing the last context
// deletes every reader: the next context numbers them afresh.
TEST_F(LayerTest, LastReleaseDeletesTheReaders) {
    hidlab::HidChip token;
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT first = establish();
    // Establishing a context already enumerates, before any list call.
    EXPECT_EQ(s_readers.size(), 2u);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(first, kToken, SCARD_SHARE_SHARED, 3, &card, &protocol),
              SCARD_S_SUCCESS);
    // Listing drops the token's reader and with it the handle. The NFC reader keeps 01 although 00
    // is free now, as numbers do not move while a reader lives.
    hidlab::HidChip::publish({nfc.entry()});
    EXPECT_EQ(list(first), std::vector<std::string>{"Nexafil NFC Rindo 01"});
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              SCARD_E_INVALID_HANDLE)
        << "the handle went with its device's reader";
    release(first);
    EXPECT_TRUE(s_readers.empty());
    const SCARDCONTEXT second = establish();
    EXPECT_EQ(list(second), std::vector<std::string>{"Nexafil NFC Rindo 00"});
}

// MIFARE Classic pseudo-commands through the layer on the NFC reader.
TEST_F(LayerTest, MifareThroughTheLayer) {
    // Without the ISO card, the MIFARE card added through the control command is the only one the
    // reader can find. It has to be there before the connection.
    hidlab::NfcChip nfc({.iso = false});
    nfc.publish();
    const std::string uid = "a1b2c3d4";
    nfc.control("mifare add " + uid);
    const SCARDCONTEXT context = establish();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(
        SCardConnect(context, "Nexafil NFC Rindo 00", SCARD_SHARE_SHARED, 3, &card, &protocol),
        SCARD_S_SUCCESS);
    // The rows build on each other. Authentication with the wrong key gives 6300, with the right
    // key 9000, and only then is block 04 read: 32 hex zeros, the 16 bytes of a block. A refusal
    // by the card is an ordinary answer, so the transmit itself succeeds each time.
    const std::pair<std::string, std::string> cases[] = {
        {"ffff100000", "0101" + uid + "9000"},
        {"ffff10020001", "9000"},
        {"ffff1060000104000000000000" + uid, "6300"},
        {"ffff1060000104ffffffffffff" + uid, "9000"},
        {"ffff1030000104", std::string(32, '0') + "9000"},
    };
    for (const auto& [command, answer] : cases) {
        LONG result = 0;
        EXPECT_EQ(peerkit::hex(transmit(card, command, result)), answer) << command;
        EXPECT_EQ(result, SCARD_S_SUCCESS) << command;
    }
}

// The trace of a run with PINs, MIFARE keys and card data holds none of them, in any form.
TEST_F(LayerTest, TraceHoldsNoSecrets) {
    peerkit::TempDir traces;
    // Set before the context is made, so the whole run is traced into this directory.
    setenv("NEXA_TRACE_DIR", traces.path().c_str(), 1);
    // The PIN is the hex of the text 12345678, so a search can look for both spellings.
    const std::string pin = "3132333435363738", data = "cafebabe5a5a";
    hidlab::HidChip token(
        {.answers = {"0020008108" + pin + "=9000",
                     "802400811031323334353637383132333435363739=9000",
                     "002C000108" + pin + "=9000", "00B0000006=" + data + "9000"}});
    token.publish();
    const SCARDCONTEXT context = establish();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &card, &protocol),
              SCARD_S_SUCCESS);
    // Three commands carry the PIN in their data: verify, change and reset of the retry counter.
    // The read carries its sensitive bytes in the answer, the other direction a trace could show.
    for (const std::string command :
         {"0020008108" + pin, std::string("802400811031323334353637383132333435363739"),
          "002C000108" + pin, std::string("00B0000006")}) {
        LONG result = 0;
        transmit(card, command, result);
        EXPECT_EQ(result, SCARD_S_SUCCESS) << command;
    }
    // All four commands reached the card with their data, so the masking touched the trace and not
    // what was sent.
    EXPECT_EQ(token.apdus().size(), 4u);
    // Released before the files are read, so that the trace covers the whole life of the context.
    release(context);
    unsetenv("NEXA_TRACE_DIR");

    // Every file in the directory is deciphered and joined, so the search does not depend on how
    // the trace is divided.
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(traces.path()))
        text += peerkit::decipherTraceLog(file.path(), NEXA_LOG_KEY, NEXA_LOG_IV);
    // The lines that must be there come first: an empty or unreadable trace would pass every check
    // for absence.
    EXPECT_NE(text.find("CMD APDU: 0020008108 (data masked)"), std::string::npos)
        << text.substr(0, 2000);
    EXPECT_NE(text.find("CMD APDU: 00B0000006"), std::string::npos);
    // Six data bytes and two of the status word make 8; the trace gives the size and the status,
    // not the data.
    EXPECT_NE(text.find("RESP APDU: 8 bytes, SW 9000"), std::string::npos);
    // Short pieces of the PIN and of the data, as hex in both cases, as \x escapes and as plain
    // text, so that a secret traced only in part is found too.
    for (const std::string secret :
         {std::string("31323334"), std::string("\\x31\\x32\\x33\\x34"), std::string("12345678"),
          std::string("cafebabe"), std::string("CAFEBABE"), std::string("\\xca\\xfe"),
          std::string("5a5a"), std::string("5A5A")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// What the trace shows of a command: header and Lc always, data unless it is a secret.
TEST(LayerTrace, CommandsAsTraced) {
    // Masking leaves the first five bytes, normally the header and Lc. It follows the instruction
    // whatever the class byte: 20, 24 and 2C are masked under 00, 80 and A4. For the MIFARE key
    // commands 60 and 61 the same five bytes end before the block number. A command of two bytes
    // has nothing to mask and stays whole.
    const std::pair<std::string, std::string> cases[] = {
        {"00A4040002DF01", "00A4040002DF01"},
        {"0020008104"
         "31323334",
         "0020008104 (data masked)"},
        {"8024000108"
         "3132333435363738",
         "8024000108 (data masked)"},
        {"A42C000104"
         "31323334",
         "A42C000104 (data masked)"},
        {"FFFF1060000104"
         "A1B2C3D4E5F6"
         "01020304",
         "FFFF106000 (data masked)"},
        {"FFFF1061000104"
         "A1B2C3D4E5F6"
         "01020304",
         "FFFF106100 (data masked)"},
        {"FFFF1030000104", "FFFF1030000104"},
        {"0020", "0020"},
        {"", ""},
    };
    for (const auto& [command, traced] : cases) {
        // For the empty row the pointer may be null and the length is 0, which the function has to
        // accept.
        const auto bytes = peerkit::fromHex<std::vector<unsigned char>>(command);
        EXPECT_EQ(traceableCommand(bytes.data(), bytes.size()), traced) << command;
    }
}

// A transaction on one reader does not lock the same thread out of the other reader: the
// readers of a process share one mutex per lock name.
TEST_F(LayerTest, TransactionOnOneReaderLeavesTheOtherOpen) {
    hidlab::HidChip token;
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const SCARDCONTEXT context = establish();
    SCARDHANDLE first = 0, second = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &first, &protocol),
              SCARD_S_SUCCESS);
    // Begun before the second reader is connected, so that the connection, and not only the second
    // transaction, has to get past the lock.
    ASSERT_EQ(SCardBeginTransaction(first), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardConnect(context, kNfc, SCARD_SHARE_SHARED, 3, &second, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardBeginTransaction(second), SCARD_S_SUCCESS);
    // Both are open at once in one thread, each on its own reader.
    EXPECT_EQ(GlobalActiveTransactionCount(), 2);
    EXPECT_EQ(SCardEndTransaction(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(GlobalActiveTransactionCount(), 0);
}

// A connection negotiates with the ATR's TA1: the card's PPS, then the reader's, for the protocol
// chosen, as the emulated chip logs them.
TEST_F(LayerTest, ConnectionSendsThePpsPairOfTheAtrsTa1) {
    // After 3b, the 95 announces TA1, TD1 and five historical bytes. TA1 is 96, TD1 (80) names T=0
    // and announces TD2, and TD2 (01) names T=1, so both protocols are offered. The bytes 41 to 45
    // follow, and c3 is the XOR of everything after 3b.
    hidlab::HidChip token({.atr = "3b959680014142434445c3"});
    token.publish();
    const SCARDCONTEXT context = establish();
    for (const DWORD preferred : {DWORD(SCARD_PROTOCOL_T1), DWORD(SCARD_PROTOCOL_T0)}) {
        // Cleared for each protocol, so the search further down cannot find the pair of the round
        // before.
        token.clearLogs();
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardReconnect(0, 0, 0, 0, &protocol), SCARD_E_INVALID_HANDLE);
        ASSERT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, preferred, &card, &protocol),
                  SCARD_S_SUCCESS);
        // A reset on reconnecting must come back to the same preferred protocol.
        ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, preferred, SCARD_RESET_CARD, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, preferred);
        const int t = preferred == SCARD_PROTOCOL_T1 ? 1 : 0;
        // 0x96 is the TA1 of the ATR above; changing the ATR means changing it here too.
        const auto pps = hidproto::ppsRequest(t, 0x96);
        const std::string cardPps = peerkit::hex(hidproto::command(hidproto::kCardPps, pps));
        const std::string readerPps = peerkit::hex(hidproto::command(hidproto::kReaderPps, pps));
        const auto messages = token.messages();
        const auto at = std::find(messages.begin(), messages.end(), cardPps);
        ASSERT_NE(at, messages.end()) << cardPps;
        // Checked before it is read, since the card's PPS could be the last message. The reader's
        // must come directly after it: the card has to agree to the new parameters before the
        // reader changes over.
        ASSERT_NE(at + 1, messages.end());
        EXPECT_EQ(*(at + 1), readerPps);
    }
}

// A reader whose device was unplugged (its kept handle fails, the enumeration misses it) is
// dropped at the next lookup: the connection finds no such reader, the old handles go with it.
TEST_F(LayerTest, LookupDropsAReaderWhoseDeviceWent) {
    hidlab::HidChip token;
    token.publish();
    const SCARDCONTEXT context = establish();
    SCARDHANDLE card = 0, again = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &card, &protocol),
              SCARD_S_SUCCESS);
    ASSERT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &again, &protocol),
              SCARD_S_SUCCESS)
        << "a live device passes the lookup";
    // Both steps are needed to imitate an unplugged device: one makes the open device fail, the
    // other removes it from the enumeration.
    token.control("gone");
    hidlab::HidChip::publish({});
    // No list call comes in between: the connection's own lookup has to notice the loss, drop the
    // reader and answer that the name is unknown.
    EXPECT_EQ(SCardConnect(context, kToken, SCARD_SHARE_SHARED, 3, &again, &protocol),
              SCARD_E_UNKNOWN_READER);
    EXPECT_TRUE(s_readers.empty());
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              SCARD_E_INVALID_HANDLE);
}
