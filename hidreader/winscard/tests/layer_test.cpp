// The built-in PC/SC layer through its C functions, over testing/hid's emulated reader chips (the
// drop-in hidapi, with testing/pcsc's card emulator as the card): the messages the chips got are
// checked against what each call must send.
#include "hidreader/winscard/pcsc_layer.h"
#include "testing/hid/hid_lab.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The third byte, 0x18, is the ATR's TA1. ConnectNegotiatesPpsFromTheAtr expects it back as the
// PPS1 byte of the PPS request, so changing this ATR changes the messages that test must list.
constexpr const char* kTa1Atr = "3B9F188001804F0CA000000306030001000000000062";

// A chip's logged messages cut to their announced length (the rest is the report padding), and
// whether every one came in whole 64-byte reports.
std::vector<std::string> trimmed(const std::vector<std::string>& messages, bool* padded = nullptr) {
    // Messages are hex text, two digits a byte, with a four-byte header whose last two bytes hold
    // the payload length, high byte first. "010a0004..." has length 4 + 4 = 8 bytes, so 16 digits
    // are kept. A log entry too short to hold a length makes substr or stoul throw, which fails
    // the test.
    std::vector<std::string> out;
    for (const std::string& m : messages) {
        const size_t length = 4 + std::stoul(m.substr(4, 4), nullptr, 16);
        // 64 bytes are 128 hex digits. The flag is only ever cleared here, so the caller has to
        // set it to true first. The second condition catches a message that announces more bytes
        // than it carries.
        if (padded && (m.size() % 128 != 0 || m.size() < length * 2))
            *padded = false;
        out.push_back(m.substr(0, length * 2));
    }
    return out;
}

// Fixture for the tests: start() publishes emulated chips and opens a context, the test calls the
// PC/SC functions, and sent() then shows what reached a chip. The layer's detection thread runs
// meanwhile and talks to the same chips, so message checks have to allow for its status commands
// at any point.
class Layer : public ::testing::Test {
protected:
    // The layer puts its lock files under TMPDIR, where tests open them through locks_.file(). It
    // must be set before start(), or the files would land in the machine's shared directory and
    // mix with those of other users of the layer.
    void SetUp() override { setenv("TMPDIR", locks_.path().c_str(), 1); }
    void TearDown() override {
        // A test that has released its context itself sets context_ to 0 to skip this. The release
        // comes before unsetenv and before the chips are destroyed, because the layer may use both
        // until it stops.
        if (context_)
            SCardReleaseContext(context_);
        unsetenv("TMPDIR");
    }
    // Chips get their path by position, and tests rely on chip i being "Nexafil Rindo i".
    // Publishing comes before the context is opened, so the layer finds the devices from its first
    // look. A failed ASSERT here leaves only start(), not the test that called it.
    void start(std::vector<hidlab::ChipOptions> options) {
        std::vector<std::string> entries;
        for (size_t i = 0; i < options.size(); ++i) {
            options[i].path = "/dev/hidraw-emu" + std::to_string(i);
            chips_.push_back(std::make_unique<hidlab::HidChip>(options[i]));
            entries.push_back(chips_.back()->entry());
        }
        hidlab::HidChip::publish(entries);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), 0);
        // Every user of the layer gets the same context value, 1, which is why many tests pass a
        // literal 1 instead of context_.
        ASSERT_EQ(context_, 1);
    }
    hidlab::HidChip& chip(size_t i = 0) { return *chips_.at(i); }
    std::vector<std::string> sent(size_t i = 0) { return trimmed(chip(i).messages()); }
    // The same without the status commands, which the detection thread sends at any time.
    std::vector<std::string> sentBesidesPolls(size_t i = 0) {
        std::vector<std::string> out = sent(i);
        // A status command is 01 01 with a zero length, so it trims to exactly these eight digits.
        // What is left keeps its order and can be compared with an exact list.
        out.erase(std::remove(out.begin(), out.end(), "01010000"), out.end());
        return out;
    }
    // A connection to reader 0 with the given preferred protocols.
    LONG connect(DWORD protocols, SCARDHANDLE& card, DWORD& active, DWORD share = 2) {
        return SCardConnect(context_, "Nexafil Rindo 0", share, protocols, &card, &active);
    }
    // The record is wiped on each call, so nothing of an earlier answer can satisfy a later check.
    // With the defaults, current state 0 (unaware) and no time-out, the call reports the present
    // state at once; with a known state and a time-out it waits for a change. The record keeps the
    // name pointer.
    LONG poll(const char* name, SCARD_READERSTATE& record, DWORD timeout = 0, DWORD current = 0) {
        record = SCARD_READERSTATE{};
        record.szReader = name;
        record.dwCurrentState = current;
        return SCardGetStatusChange(context_, timeout, &record, 1);
    }
    // Declared before chips_ so that it is destroyed after them: the directory with the lock files
    // outlives the emulated devices.
    peerkit::TempDir locks_;
    std::vector<std::unique_ptr<hidlab::HidChip>> chips_;
    SCARDCONTEXT context_ = 0;
};

TEST_F(Layer, ListsOneNamePerChip) {
    start({{}, {}});
    char* names = nullptr;
    // SCARD_AUTOALLOCATE makes the layer allocate the list and treat the buffer argument as the
    // address of a pointer, hence the cast below. On return length holds the real count.
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReaders(1, nullptr, reinterpret_cast<char*>(&names), &length), 0);
    // Each name is 15 characters and a null, 2 * 16 = 32, and one more null ends the list: 33.
    ASSERT_EQ(length, 33u);
    // The explicit 33 is needed because the literal has nulls inside; without it the string would
    // end after the first name.
    EXPECT_EQ(std::string(names, length), std::string("Nexafil Rindo 0\0Nexafil Rindo 1\0\0", 33));
    EXPECT_EQ(SCardFreeMemory(1, names), 0);

    char small[10];
    length = sizeof small;
    // A buffer that is too small still gets the needed length back, so a caller can allocate and
    // try again.
    EXPECT_EQ(SCardListReaders(1, nullptr, small, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 33u);
    length = 0;
    EXPECT_EQ(SCardListReaders(1, nullptr, nullptr, &length), 0);
    EXPECT_EQ(length, 33u);

    wchar_t wide[40];
    // Lengths of the W functions count characters, not bytes: 40 is the number of elements, and
    // the answer is 33 as in the narrow form.
    length = 40;
    ASSERT_EQ(SCardListReadersW(1, nullptr, wide, &length), 0);
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(std::wstring(wide, length),
              std::wstring(L"Nexafil Rindo 0\0Nexafil Rindo 1\0\0", 33));
    wchar_t* allocated = nullptr;
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(1, nullptr, reinterpret_cast<wchar_t*>(&allocated), &length), 0);
    ASSERT_EQ(length, 33u);
    EXPECT_EQ(std::wstring(allocated, length),
              std::wstring(L"Nexafil Rindo 0\0Nexafil Rindo 1\0\0", 33));
    EXPECT_EQ(SCardFreeMemory(1, allocated), 0);
    // One short of 33: even the closing null alone must have room.
    length = 32;
    EXPECT_EQ(SCardListReadersW(1, nullptr, wide, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 33u);

    EXPECT_EQ(SCardListReaders(2, nullptr, nullptr, &length), SCARD_E_INVALID_PARAMETER);
    // The context stays open while the devices go, so this checks that the list is taken afresh on
    // each call and not kept from start-up.
    hidlab::HidChip::publish(std::vector<std::string>{});
    EXPECT_EQ(SCardListReaders(1, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(Layer, ContextsAreCountedAndCodesTranslated) {
    start({{}});
    SCARDCONTEXT second = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &second), 0);
    // A refused scope must not count as a user. start() and the call above make two users, and the
    // third release below fails only if this call added none.
    EXPECT_EQ(SCardEstablishContext(1, nullptr, nullptr, &second), SCARD_E_INVALID_PARAMETER);
    // One release leaves the layer running for the other user.
    EXPECT_EQ(SCardReleaseContext(1), 0);
    SCARD_READERSTATE record;
    EXPECT_EQ(poll("Nexafil Rindo 0", record), 0);
    EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
    EXPECT_EQ(SCardReleaseContext(1), 0);
    EXPECT_EQ(SCardReleaseContext(1), SCARD_E_SERVICE_STOPPED);
    EXPECT_EQ(poll("Nexafil Rindo 0", record), SCARD_E_NO_SERVICE);
    // Both users are released already; without this TearDown would release once more.
    context_ = 0;
    // The value 1 is accepted even after the last release, so this call judges the handle's value
    // and not whether the layer is running.
    EXPECT_EQ(SCardIsValidContext(1), 0);
    EXPECT_EQ(SCardIsValidContext(2), 6);

    // Both communication failures and time-outs become SCARD_F_COMM_ERROR, so a PC/SC caller can't
    // tell them apart. The last row stands for a code outside the named ones, which must give the
    // unknown error instead of passing through.
    const std::pair<uint32_t, LONG> codes[] = {
        {ACR_OK, 0},
        {ACR_COMM, SCARD_F_COMM_ERROR},
        {ACR_TIMEOUT, SCARD_F_COMM_ERROR},
        {ACR_INVALID, SCARD_E_INVALID_PARAMETER},
        {ACR_NOMEM, SCARD_E_NO_MEMORY},
        {ACR_SMALL, SCARD_E_INSUFFICIENT_BUFFER},
        {ACR_SHORT, SCARD_F_INTERNAL_ERROR},
        {0x80000007, SCARD_F_UNKNOWN_ERROR},
    };
    for (const auto& [driver, pcsc] : codes)
        EXPECT_EQ(AC_TranslateError(driver), pcsc) << std::hex << driver;
    // pcsc-lite's protocol records: {protocol, record size}, the raw protocol 4.
    EXPECT_EQ(g_rgSCardT0Pci.dwProtocol, 1u);
    EXPECT_EQ(g_rgSCardT1Pci.dwProtocol, 2u);
    EXPECT_EQ(g_rgSCardRawPci.dwProtocol, 4u);
    // Two unsigned longs of 8 bytes each make 16, so this number holds for 64-bit Linux.
    EXPECT_EQ(g_rgSCardRawPci.cbPciLength, 16u);
    EXPECT_EQ(SCardListReaderGroups(1, nullptr, nullptr), SCARD_E_UNSUPPORTED_FEATURE);
    EXPECT_EQ(SCardGetAttrib(1, 0, nullptr, nullptr), SCARD_E_UNSUPPORTED_FEATURE);
}

TEST_F(Layer, ReaderNamesMustBeExact) {
    start({{}, {}});
    // The number must be plain decimal and name an existing reader: no sign, leading zero,
    // trailing letter or empty number. "Nexafil Rindo 2" is well formed but there are only readers
    // 0 and 1, and the last entry shows that case matters.
    const char* refused[] = {"Nexafil Rindo 16",  "Nexafil Rindo -1", "Nexafil Rindo 1x",
                             "Nexafil Rindo 01",  "Nexafil Rindo ",   "Nexafil Rindo 2",
                             "Virtual PCD 00 00", "nexafil rindo 0"};
    SCARD_READERSTATE record;
    for (const char* name : refused) {
        EXPECT_EQ(poll(name, record), SCARD_E_READER_UNAVAILABLE) << name;
        SCARDHANDLE card;
        DWORD active;
        EXPECT_EQ(SCardConnect(1, name, 2, 3, &card, &active), SCARD_E_READER_UNAVAILABLE) << name;
    }
    // The same names as wide strings.
    for (const char* name : refused) {
        // Widening character by character is enough because the names in this list are plain
        // ASCII.
        const std::wstring wide(name, name + strlen(name));
        SCARD_READERSTATEW state{};
        state.szReader = wide.c_str();
        EXPECT_EQ(SCardGetStatusChangeW(1, 0, &state, 1), SCARD_E_READER_UNAVAILABLE) << name;
        SCARDHANDLE card;
        DWORD active;
        EXPECT_EQ(SCardConnectW(1, wide.c_str(), 2, 3, &card, &active), SCARD_E_READER_UNAVAILABLE)
            << name;
    }
    // The accepted name shows that the refusals above came from the names and not from readers
    // that were not working.
    EXPECT_EQ(poll("Nexafil Rindo 1", record), 0);
    SCARD_READERSTATEW wide{};
    wide.szReader = L"Nexafil Rindo 1";
    EXPECT_EQ(SCardGetStatusChangeW(1, 0, &wide, 1), 0);
    EXPECT_EQ(wide.dwEventState, SCARD_STATE_PRESENT);
}

TEST_F(Layer, StatesOfCardsAndTheirAtrs) {
    hidlab::ChipOptions overlong;
    overlong.atr = "3B" + std::string(33 * 2, 'A');  // 34 bytes: more than a PC/SC record holds
    // Reader 0 has a normal card, reader 1 loses its card below, and reader 2 has a card whose ATR
    // can't be reported.
    start({{}, {}, overlong});
    chip(1).pull();
    SCARD_READERSTATE record;
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
    ASSERT_EQ(record.cbAtr, 20u);
    // Going through fromHex and back gives both sides the same spelling of the hex digits.
    EXPECT_EQ(peerkit::hex(record.rgbAtr, 20), peerkit::hex(peerkit::fromHex(hidlab::kT1Atr)));
    ASSERT_EQ(poll("Nexafil Rindo 1", record), 0);
    EXPECT_EQ(record.dwEventState, SCARD_STATE_EMPTY);
    EXPECT_EQ(record.cbAtr, 0u);
    ASSERT_EQ(poll("Nexafil Rindo 2", record), 0);
    // The overlong ATR is dropped as a whole, not cut to 33 bytes: the card counts as present but
    // mute, the length is 0, and a connect below gets no handle.
    EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT | SCARD_STATE_MUTE);
    EXPECT_EQ(record.cbAtr, 0u);
    SCARDHANDLE card = 0;
    DWORD active;
    EXPECT_EQ(SCardConnect(1, "Nexafil Rindo 2", 2, 3, &card, &active), SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(card, 0);
}

TEST_F(Layer, StatusChangeWaitsCancelsAndSeesInsertion) {
    start({{}});
    SCARD_READERSTATE record;
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    auto begin = Clock::now();
    // The caller's state equals the real one, so nothing ends the wait but the time-out. The check
    // below allows 10 ms less than the 1000 asked for, to absorb clock rounding.
    EXPECT_EQ(poll("Nexafil Rindo 0", record, 1000, SCARD_STATE_PRESENT), SCARD_E_TIMEOUT);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(990));

    // The delay lets the main thread get into its wait first. That wait has no time limit, so if
    // the cancel had no effect the test would hang and not fail.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SCardCancel(1);
    });
    EXPECT_EQ(poll("Nexafil Rindo 0", record, INFINITE, SCARD_STATE_PRESENT), SCARD_E_CANCELLED);
    canceller.join();

    chip().pull();
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    ASSERT_EQ(record.dwEventState, SCARD_STATE_EMPTY);
    std::thread inserter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        chip().insert();
    });
    // The card goes in after about 200 ms. The 2500 ms limit lies well below the 5000 ms time-out,
    // so the wait must end because the insertion was noticed, not because time ran out.
    begin = Clock::now();
    EXPECT_EQ(poll("Nexafil Rindo 0", record, 5000, SCARD_STATE_EMPTY), 0);
    inserter.join();
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
    EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
    EXPECT_EQ(record.cbAtr, 20u);
}

TEST_F(Layer, ConnectNegotiatesPpsFromTheAtr) {
    hidlab::ChipOptions t1;
    t1.atr = kTa1Atr;
    start({t1});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, active), 0);
    EXPECT_EQ(card, 1);
    EXPECT_EQ(active, DWORD(SCARD_PROTOCOL_T1));
    bool padded = true;
    // The first three messages end in the power-on, 0180. Then 010a carries the PPS request FF 11
    // 18 F6: PPS0 0x11 asks for T=1 with PPS1 present, PPS1 is the ATR's 0x18, and the check byte
    // is FF xor 11 xor 18 = F6. 010b carries the same four bytes, and a status command ends the
    // connect.
    const std::vector<std::string> expected = {"0107000100",       "0102000100",       "0180000100",
                                               "010a0004ff1118f6", "010b0004ff1118f6", "01010000"};
    const std::vector<std::string> got = trimmed(chip().messages(), &padded);
    // The detection thread may already have added status commands at the end, so at least six
    // messages are required and only the first six are compared.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), expected);
    EXPECT_TRUE(padded);

    // Connected again, the powered card is taken as it is: only its status is read.
    chip().clearLogs();
    ASSERT_EQ(connect(SCARD_PROTOCOL_T1, card, active), 0);
    EXPECT_EQ(trimmed(chip().messages())[0], "01010000");
    for (const std::string& m : sent())
        EXPECT_EQ(m, "01010000");

    // Only T=0 wanted, on an unpowered card: PPS0 0x10, and the card's T=1 is a mismatch that
    // still gives a handle.
    ASSERT_EQ(SCardDisconnect(card, SCARD_UNPOWER_CARD), 0);
    chip().clearLogs();
    // Cleared so that the 1 below can only come from the failing connect itself.
    card = 0;
    EXPECT_EQ(connect(SCARD_PROTOCOL_T0, card, active), SCARD_E_PROTO_MISMATCH);
    EXPECT_EQ(card, 1);
    const std::vector<std::string> t0 = sent();
    // With T=0 the PPS0 byte is 0x10, and the check byte becomes FF xor 10 xor 18 = F7. The rest
    // of the log is left open because the detection thread adds to it.
    EXPECT_NE(std::find(t0.begin(), t0.end(), "010a0004ff1018f7"), t0.end());

    // A direct connection touches nothing; the control code then leaves HID mode.
    chip().clearLogs();
    ASSERT_EQ(connect(0, card, active, SCARD_SHARE_DIRECT), 0);
    EXPECT_EQ(active, 0u);
    EXPECT_TRUE(sentBesidesPolls().empty());
    // Any value but 0 will do: it shows that the call writes the count even when there is no
    // output.
    DWORD returned = 9;
    EXPECT_EQ(SCardControl(card, 0x312000, nullptr, 0, nullptr, 0, &returned), 0);
    EXPECT_EQ(returned, 0u);
    // No answer is read: the chip logs the command on its own time.
    for (int i = 0; i < 250 && sentBesidesPolls().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sentBesidesPolls(), std::vector<std::string>{"01b00000"});
}

TEST_F(Layer, ConnectWithoutCardGivesNoHandle) {
    start({{}});
    chip().pull();
    SCARDHANDLE card = 0;
    DWORD active = 0;
    // The arguments are valid here and only the card is missing, which gives a communication error
    // and leaves the handle at 0.
    EXPECT_EQ(connect(3, card, active), SCARD_F_COMM_ERROR);
    EXPECT_EQ(card, 0);
    // Share mode 4 and the null handle pointer are refused as parameters although the reader still
    // has no card, so the arguments are checked before the card is tried.
    EXPECT_EQ(SCardConnect(1, "Nexafil Rindo 0", 4, 3, &card, &active), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardConnect(1, "Nexafil Rindo 0", 2, 3, nullptr, &active),
              SCARD_E_INVALID_PARAMETER);
}

TEST_F(Layer, TransmitStatusAndDispositions) {
    hidlab::ChipOptions t1;
    // A scripted answer is written as command=response. Here it is four data bytes and the status
    // 9000, six bytes in all, so the room of 3 given further down is too small.
    t1.answers = {"00b0000004=010203049000"};
    start({t1});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(3, card, active), 0);
    unsigned char rsp[300];
    DWORD rspLen = sizeof rsp;
    SCARD_IO_REQUEST recv = {0, 0};
    const unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
    ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, read, 5, &recv, rsp, &rspLen), 0);
    EXPECT_EQ(peerkit::hex(rsp, rspLen), "010203049000");
    EXPECT_EQ(recv.dwProtocol, DWORD(SCARD_PROTOCOL_T1));
    // The caller passed a zeroed record, so both of its fields are filled in by the call.
    EXPECT_EQ(recv.cbPciLength, sizeof(SCARD_IO_REQUEST));
    EXPECT_EQ(chip().apdus().back(), "00b0000004");
    rspLen = 3;
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, read, 5, nullptr, rsp, &rspLen),
              SCARD_E_INSUFFICIENT_BUFFER);
    rspLen = sizeof rsp;
    // The raw protocol record exists, but a transmit takes only the T=0 and T=1 ones.
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_RAW, read, 5, nullptr, rsp, &rspLen),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardTransmit(17, SCARD_PCI_T1, read, 5, nullptr, rsp, &rspLen),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardTransmit(2, SCARD_PCI_T1, read, 5, nullptr, rsp, &rspLen),
              SCARD_E_INVALID_HANDLE);

    char name[40];
    DWORD nameLen = sizeof name, state = 0, protocol = 0;
    unsigned char atr[40];
    DWORD atrLen = sizeof atr;
    ASSERT_EQ(SCardStatus(card, name, &nameLen, &state, &protocol, atr, &atrLen), 0);
    EXPECT_STREQ(name, "Nexafil Rindo 0");
    // The length counts the closing null: 15 characters and one more. The 15 tried below is
    // therefore too small and brings back 16.
    EXPECT_EQ(nameLen, 16u);
    EXPECT_EQ(state, DWORD(SCARD_SPECIFIC));
    EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T1));
    EXPECT_EQ(peerkit::hex(atr, atrLen), peerkit::hex(peerkit::fromHex(hidlab::kT1Atr)));
    char* allocated = nullptr;
    unsigned char* allocatedAtr = nullptr;
    nameLen = SCARD_AUTOALLOCATE;
    atrLen = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardStatus(card, reinterpret_cast<char*>(&allocated), &nameLen, &state, &protocol,
                          reinterpret_cast<unsigned char*>(&allocatedAtr), &atrLen),
              0);
    EXPECT_STREQ(allocated, "Nexafil Rindo 0");
    EXPECT_EQ(atrLen, 20u);
    SCardFreeMemory(1, allocated);
    SCardFreeMemory(1, allocatedAtr);
    nameLen = 15;
    EXPECT_EQ(SCardStatus(card, name, &nameLen, &state, &protocol, atr, &atrLen),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameLen, 16u);

    // The W forms: the same reader under its wide name.
    SCARDHANDLE wideCard = 0;
    ASSERT_EQ(SCardConnectW(1, L"Nexafil Rindo 0", 2, 3, &wideCard, &active), 0);
    // Connecting again gives the same handle, so it belongs to the reader and not to one
    // connection. Code that holds it twice shares one card state.
    EXPECT_EQ(wideCard, card);
    wchar_t wideName[20];
    nameLen = 20;
    atrLen = sizeof atr;
    ASSERT_EQ(SCardStatusW(card, wideName, &nameLen, &state, &protocol, atr, &atrLen), 0);
    EXPECT_EQ(std::wstring(wideName), L"Nexafil Rindo 0");
    EXPECT_EQ(nameLen, 16u);
    wchar_t* wideAllocated = nullptr;
    nameLen = SCARD_AUTOALLOCATE;
    atrLen = sizeof atr;
    ASSERT_EQ(SCardStatusW(card, reinterpret_cast<wchar_t*>(&wideAllocated), &nameLen, &state,
                           &protocol, atr, &atrLen),
              0);
    EXPECT_EQ(std::wstring(wideAllocated), L"Nexafil Rindo 0");
    SCardFreeMemory(1, wideAllocated);
    nameLen = 15;
    EXPECT_EQ(SCardStatusW(card, wideName, &nameLen, &state, &protocol, atr, &atrLen),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameLen, 16u);
    SCARD_READERSTATEW wide{};
    wide.szReader = L"Nexafil Rindo 0";
    ASSERT_EQ(SCardGetStatusChangeW(1, 0, &wide, 1), 0);
    EXPECT_EQ(wide.dwEventState, SCARD_STATE_PRESENT);
    EXPECT_EQ(wide.cbAtr, 20u);
    // A character outside ASCII must end as an unknown reader, not as a conversion failure or a
    // match on the part before it.
    wide.szReader = L"Nexafil Rindo \u00e9";
    EXPECT_EQ(SCardGetStatusChangeW(1, 0, &wide, 1), SCARD_E_READER_UNAVAILABLE);

    // Leaving and ejecting send nothing to the chip, a reset sends the power-on command again, and
    // unpowering sends 0181. An unknown disposition is refused before anything is sent.
    const struct {
        DWORD disposition;
        LONG result;
        std::vector<std::string> messages;
    } dispositions[] = {
        {SCARD_LEAVE_CARD, 0, {}},
        {SCARD_EJECT_CARD, 0, {}},
        {SCARD_RESET_CARD, 0, {"0180000100"}},
        {SCARD_UNPOWER_CARD, 0, {"01810000"}},
        {7, SCARD_E_INVALID_PARAMETER, {}},
    };
    // The same handle goes through all rows and into the transaction below: a disconnect applies
    // its disposition but does not make the handle invalid.
    for (const auto& d : dispositions) {
        chip().clearLogs();
        EXPECT_EQ(SCardDisconnect(card, d.disposition), d.result) << d.disposition;
        EXPECT_EQ(sentBesidesPolls(), d.messages) << d.disposition;
    }
    EXPECT_EQ(SCardBeginTransaction(card), 0);
    EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), 0);
    EXPECT_EQ(SCardBeginTransaction(5), SCARD_E_INVALID_HANDLE);
}

TEST_F(Layer, TZeroShapesAndControlCodes) {
    hidlab::ChipOptions t0;
    t0.t0 = true;
    t0.atr = hidlab::kT0Atr;
    start({t0});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(SCARD_PROTOCOL_T0, card, active), 0);
    ASSERT_EQ(active, DWORD(SCARD_PROTOCOL_T0));
    // On T=0 the answer room is checked against the command: a bare header needs 2 bytes for the
    // status, and Le 4 needs 4 + 2 = 6. One byte less is an invalid parameter here, while the T=1
    // transmit above gave an insufficient buffer. Le 00 passes with only 2, and a command shorter
    // than the 4-byte header is refused.
    const struct {
        const char* apdu;
        DWORD room;
        LONG result;
    } shapes[] = {
        {"00a40000", 2, 0},
        {"00a40000", 1, SCARD_E_INVALID_PARAMETER},
        {"00b0000004", 6, 0},
        {"00b0000004", 5, SCARD_E_INVALID_PARAMETER},
        {"00b0000000", 2, 0},
        {"00a4040002a000", 2, 0},
        {"00a4040001a000", 2, SCARD_E_INVALID_PARAMETER},  // Lc 1 and an Le: case 4
        {"00a404", 2, SCARD_E_INVALID_PARAMETER},
    };
    for (const auto& s : shapes) {
        const std::vector<unsigned char> apdu = peerkit::fromHex(s.apdu);
        unsigned char rsp[300];
        // Only the announced room varies; the real array is large enough for each row.
        DWORD rspLen = s.room;
        EXPECT_EQ(
            SCardTransmit(card, SCARD_PCI_T0, apdu.data(), apdu.size(), nullptr, rsp, &rspLen),
            s.result)
            << s.apdu;
    }
    const std::vector<unsigned char> case4 = peerkit::fromHex("00a4040001a000");
    unsigned char rsp[300];
    DWORD rspLen = sizeof rsp;
    // The case 4 command refused above goes through when the caller passes the T=1 record, on the
    // same T=0 card. The shape rules follow the record given, not the protocol that is active.
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, case4.data(), case4.size(), nullptr, rsp, &rspLen),
              0);

    uint32_t value = 0;
    DWORD returned = 0;
    // 0x312004 reads back what 0x312008 sets, and 0x31200C what 0x312010 sets. The first value
    // starts out as all ones, and each is a 4-byte number.
    EXPECT_EQ(SCardControl(card, 0x312004, nullptr, 0, &value, 4, &returned), 0);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(returned, 4u);
    value = 2000;
    EXPECT_EQ(SCardControl(card, 0x312008, &value, 4, nullptr, 0, &returned), 0);
    EXPECT_EQ(returned, 0u);
    value = 0;
    EXPECT_EQ(SCardControl(card, 0x312004, nullptr, 0, &value, 4, &returned), 0);
    EXPECT_EQ(value, 2000u);
    value = 1500;
    // The pointer for the returned length may be null. The second value is separate from the
    // first: it takes 1500 after the other was set to 2000.
    EXPECT_EQ(SCardControl(card, 0x312010, &value, 4, nullptr, 0, nullptr), 0);
    EXPECT_EQ(SCardControl(card, 0x31200C, nullptr, 0, &value, 4, nullptr), 0);
    EXPECT_EQ(value, 1500u);
    uint64_t wide = 0;
    // The output size must be exactly 4, so a larger buffer is refused too. The calls below refuse
    // a null input that claims 4 bytes, and a control code that is not known.
    EXPECT_EQ(SCardControl(card, 0x312004, nullptr, 0, &wide, 8, &returned),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardControl(card, 0x312008, nullptr, 4, nullptr, 0, &returned),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardControl(card, 0x312014, &value, 4, &value, 4, &returned),
              SCARD_E_INVALID_PARAMETER);

    // A silent chip under a 2000 ms read time-out fails the command, after about that long.
    value = 2000;
    ASSERT_EQ(SCardControl(card, 0x312008, &value, 4, nullptr, 0, nullptr), 0);
    const std::vector<unsigned char> header = peerkit::fromHex("00a40000");
    LONG muted = 0;
    // The detection thread's poll may meet the silence first: then try again.
    for (int attempt = 0; attempt < 5 && muted == 0; ++attempt) {
        chip().control("mute");
        const auto begin = Clock::now();
        // Reset on every attempt, because a successful transmit replaces it with the length of its
        // answer.
        rspLen = sizeof rsp;
        muted = SCardTransmit(card, SCARD_PCI_T0, header.data(), 4, nullptr, rsp, &rspLen);
        // Only the attempt that failed is timed, since one that got its answer returns at once.
        // The limit is 100 ms under the time-out to allow for rounding.
        if (muted != 0)
            EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1900));
    }
    EXPECT_EQ(muted, SCARD_F_COMM_ERROR);
}

TEST_F(Layer, HostileChipAnswers) {
    hidlab::ChipOptions options;
    // 296 data bytes and the status make 298, which would fit the 300-byte buffer used below. The
    // error expected for it therefore comes from the message limit and not from the caller's room.
    options.answers = {"00b0000000=" + std::string(296 * 2, '5') + "9000"};
    start({options});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(3, card, active), 0);
    // A shorter read time-out, in milliseconds, keeps the case with missing reports down to about
    // a second.
    uint32_t timeout = 1000;
    ASSERT_EQ(SCardControl(card, 0x312008, &timeout, 4, nullptr, 0, nullptr), 0);
    const struct {
        const char* control;
        const char* apdu;
        LONG result;
    } cases[] = {
        {"status 6F", "00b0000004", SCARD_F_COMM_ERROR},
        {"announce 100", "00b0000004", SCARD_F_COMM_ERROR},  // reports missing: read time-out
        {"", "00b0000000", SCARD_E_INSUFFICIENT_BUFFER},     // 298 bytes: over the 300 of a message
    };
    // The cases share one connection, so the last one also shows that the layer reaches the chip
    // again after the two failures before it.
    for (const auto& c : cases) {
        const std::vector<unsigned char> apdu = peerkit::fromHex(c.apdu);
        LONG rv = 0;
        // The detection thread's poll may take a scripted answer first: then try again.
        for (int attempt = 0; attempt < 5 && rv == 0; ++attempt) {
            // An empty control string means the chip answers normally and only the scripted
            // response matters.
            if (*c.control)
                chip().control(c.control);
            unsigned char rsp[300];
            DWORD rspLen = sizeof rsp;
            rv = SCardTransmit(card, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, rsp, &rspLen);
        }
        EXPECT_EQ(rv, c.result) << c.control << " " << c.apdu;
    }
}

// A transaction holds the slot's transaction file until its end or a disconnect, and waits for
// another process's (here: another open file of the same name) to end; so does a connect.
TEST_F(Layer, TransactionsExcludeOtherProcesses) {
    start({{}});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(3, card, active), 0);
    const std::string file = locks_.file("acwinscard_transaction0");
    // flock locks belong to the open file, not to the process, so a second open of the same name
    // conflicts with the layer's lock just as another process would. There is no O_CREAT: the
    // connect above must have made the file.
    const int other = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // The detection thread holds the file for the length of a poll: a few tries.
    const auto othersMayLock = [other] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (flock(other, LOCK_EX | LOCK_NB) == 0) {
                flock(other, LOCK_UN);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_EQ(SCardBeginTransaction(card), 0);
    ASSERT_EQ(SCardBeginTransaction(card), 0);  // nested
    EXPECT_FALSE(othersMayLock());
    // Transactions are counted: after two begins the first end leaves the file locked, and only
    // the second lets others in.
    ASSERT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), 0);
    EXPECT_FALSE(othersMayLock());
    ASSERT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), 0);
    EXPECT_TRUE(othersMayLock());
    ASSERT_EQ(SCardBeginTransaction(card), 0);
    // The disconnect ends the open transaction without an SCardEndTransaction, so a program that
    // leaves this way does not keep other processes out.
    ASSERT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), 0);
    EXPECT_TRUE(othersMayLock());

    // Another process in a transaction: a begin, a connect and a reset wait for its end.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    std::atomic<int> done{0};
    std::thread begin([&] {
        EXPECT_EQ(SCardBeginTransaction(card), 0);
        ++done;
        // Ends its transaction at once, because the connect and the reset running beside it need
        // the file as well.
        EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), 0);
    });
    std::thread reconnect([&] {
        SCARDHANDLE again = 0;
        DWORD protocol = 0;
        EXPECT_EQ(connect(3, again, protocol), 0);
        ++done;
    });
    std::thread reset([&] {
        EXPECT_EQ(SCardDisconnect(card, SCARD_RESET_CARD), 0);
        ++done;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Each thread counts only after its call has returned, so 0 after 400 ms means that all three
    // are still waiting. The joins after the unlock then show that each gets through.
    EXPECT_EQ(done.load(), 0);
    flock(other, LOCK_UN);
    begin.join();
    reconnect.join();
    reset.join();
    EXPECT_EQ(done.load(), 3);
    ::close(other);
}

// Every device access of a slot holds the slot's lock file, which another process (here: another
// open file of the same name) holding it makes wait; nothing resets it at start-up.
TEST_F(Layer, SlotLockFileExcludesOtherProcesses) {
    // Created and locked before start(), so the layer's very first access to the device already
    // meets the lock. O_CREAT is needed because no layer has run in this directory yet.
    const int other = ::open(locks_.file("acwinscard_reader0").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    // Opening the context does not wait for the lock; only the poll in the thread below does.
    start({{}});
    std::atomic<bool> done{false};
    std::thread poller([&] {
        SCARD_READERSTATE record;
        EXPECT_EQ(poll("Nexafil Rindo 0", record), 0);
        EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done.load());
    // The lock has to be taken before the first message, not merely before the answer is used, so
    // the chip's log must still be empty.
    EXPECT_TRUE(chip().messages().empty());
    flock(other, LOCK_UN);
    poller.join();
    EXPECT_TRUE(done.load());
    ::close(other);
}

// The detection thread powers a newly inserted card on only when no other process is inside a
// transaction on that reader: it would reset the card under that process.
TEST_F(Layer, NewCardsWaitForOtherProcessesTransactions) {
    start({{}});
    SCARD_READERSTATE record;
    // This first poll gets the layer going on the slot, so its transaction file exists when it is
    // opened below. The card is then pulled so that a later insertion counts as new.
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    chip().pull();
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    ASSERT_EQ(record.dwEventState, SCARD_STATE_EMPTY);
    const int other = ::open(locks_.file("acwinscard_transaction0").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    chip().clearLogs();
    chip().insert();
    // Long enough for the detection thread to have noticed the card if it were free to look. Not
    // even a status command may reach the chip while the other side holds the transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(sent().empty());
    flock(other, LOCK_UN);
    ::close(other);
    EXPECT_EQ(poll("Nexafil Rindo 0", record, 3000, SCARD_STATE_EMPTY), 0);
    EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
    const std::vector<std::string> after = sent();
    // With the transaction over, the waiting card is powered on, which 0180 in the log proves.
    EXPECT_NE(std::find(after.begin(), after.end(), "0180000100"), after.end());
}

// A card powered by a connect (without a poll before it) is not powered on again by the
// detection thread: its state (a verified PIN) survives the polls.
TEST_F(Layer, PollsLeaveAConnectedCardAlone) {
    start({{}});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(3, card, active), 0);
    chip().clearLogs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (const std::string& m : sent())
        EXPECT_EQ(m, "01010000");
    // Without this the loop above would also pass if no poll had happened at all.
    EXPECT_FALSE(sent().empty());
}

// A process that starts while another one has the card powered (and its PIN verified) sees the
// card present with the ATR the other one's power-up gave, and does not reset it; while the other
// is inside a transaction, its first look waits for the end rather than showing no card. Without
// the kept ATR (the file emptied) the card is powered on as before.
TEST_F(Layer, StartingProcessesLeaveAnotherProcesssCardAlone) {
    start({{}});
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(connect(3, card, active), 0);
    unsigned char atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr, state = 0, protocol = 0, nameLength = SCARD_AUTOALLOCATE;
    char* name = nullptr;
    ASSERT_EQ(SCardStatus(card, reinterpret_cast<char*>(&name), &nameLength, &state, &protocol, atr,
                          &atrLength),
              0);
    free(name);
    // The other process: still a user of the chip, so this one's stop leaves the card powered.
    const int other = ::open(locks_.file("acwinscard_users0").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    ASSERT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), 0);
    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "ATR kept" : "no ATR kept");
        // The layer is stopped before its kept ATR is touched and started again afterwards, so
        // each round is a fresh start against a card that is still powered.
        ASSERT_EQ(SCardReleaseContext(context_), 0);
        if (!kept)
            ASSERT_EQ(truncate(locks_.file("acwinscard_atr0").c_str(), 0), 0);
        // Cleared between stop and start: what the log holds at the end of the round was sent by
        // the new start alone.
        chip().clearLogs();
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), 0);
        const int transaction = ::open(locks_.file("acwinscard_transaction0").c_str(), O_RDONLY);
        ASSERT_GE(transaction, 0);
        ASSERT_EQ(flock(transaction, LOCK_EX), 0);
        SCARD_READERSTATE record;
        std::atomic<bool> seen{false};
        std::thread starting([&] {
            EXPECT_EQ(poll("Nexafil Rindo 0", record), 0);
            seen = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The first look must wait for the other side's transaction, even with a time-out of 0,
        // because answering early would report no card.
        EXPECT_FALSE(seen.load());
        flock(transaction, LOCK_UN);
        ::close(transaction);
        starting.join();
        EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
        // Both rounds must give the ATR from the first connect: in the first it comes from the
        // kept file, in the second from powering the card on again.
        EXPECT_EQ(std::string(record.rgbAtr, record.rgbAtr + record.cbAtr),
                  std::string(atr, atr + atrLength));
        // The power-on command must be missing when the ATR was kept and present when it was not.
        // A reset in the first round would lose the other process's verified PIN.
        const std::vector<std::string> messages = sent();
        EXPECT_EQ(std::find(messages.begin(), messages.end(), "0180000100") != messages.end(),
                  !kept);
    }
    flock(other, LOCK_UN);
    ::close(other);
}

// A device that goes away shows an empty reader to a waiter and to polls; back again, it is opened
// anew and its card seen.
TEST_F(Layer, AVanishedDeviceIsFoundAgain) {
    start({{}});
    SCARD_READERSTATE record;
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    ASSERT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        chip().control("gone");
    });
    const auto begin = Clock::now();
    // The caller says a card is present, so the wait ends only when the reader turns empty. The
    // device goes after about 300 ms, and the 2500 ms limit shows the change was noticed long
    // before the 5000 ms time-out.
    EXPECT_EQ(poll("Nexafil Rindo 0", record, 5000, SCARD_STATE_PRESENT), 0);
    unplug.join();
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
    EXPECT_EQ(record.dwEventState, SCARD_STATE_EMPTY);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    // A missing device gives the same error as a missing card, so callers need no separate case
    // for it.
    EXPECT_EQ(connect(3, card, active), SCARD_F_COMM_ERROR);
    // Polls show the reader empty while its chip is away.
    for (int i = 0; i < 2; ++i) {
        // The call itself must succeed: a vanished chip is reported as a reader without a card and
        // not as an unknown reader.
        ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
        EXPECT_EQ(record.dwEventState, SCARD_STATE_EMPTY);
        EXPECT_EQ(record.cbAtr, 0u);
    }
    chip().control("back");
    // No time-out is given, so this one poll has to open the device again and see its card. The
    // connect after it shows that the reader is fully usable.
    ASSERT_EQ(poll("Nexafil Rindo 0", record), 0);
    EXPECT_EQ(record.dwEventState, SCARD_STATE_PRESENT);
    EXPECT_EQ(connect(3, card, active), 0);
}

}  // namespace
