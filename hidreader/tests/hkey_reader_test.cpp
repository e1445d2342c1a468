// HKeyReader over the emulated reader chip of testing/hid (hidapi's C API served by the drop-in
// library) with testing/pcsc's card emulator as its card, and over a scripted transport for the
// faults of a device.
#include "hidreader/tests/pyscard_peer.h"
#include "hidreader/tests/reader_fixture.h"

#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using readertest::DeviceInfo;
using readertest::Script;

namespace {

// These tests drive an HKeyReader through its public calls and compare what it returns with what
// the emulated chip, its card or a script logged. SetUp gives the lock files a fresh folder and
// installs a clock that moves only when a test adds to g_now, so cache expiry is exact. Most tests
// build a chip, let readerOn publish it and open a reader on it, clear the logs after start-up and
// then check the messages of one step. Clock, transport and environment are shared by the whole
// process, so TearDown puts them back. The last test replaces the chip with a scripted transport.
class HKeyReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TMPDIR", locks_.path().c_str(), 1);
        CSCardReader::setClock(readertest::testClock);
        CSCardReader::setTransport(nullptr);
    }
    // The clock and transport are static settings of CSCardReader and would carry over into the
    // next test. The time-out variable is set by one test only; unsetting it when it is absent
    // does nothing.
    void TearDown() override {
        CSCardReader::setClock(nullptr);
        CSCardReader::setTransport(nullptr);
        unsetenv("NEXA_BRIDGE_ANSWER_TIMEOUT_MS");
    }

    // The chip is published before DeviceInfo looks for its path. The record ends with this
    // function while the reader lives on, so the reader has to work without it once constructed.
    // The null check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function
    // that returns a value.
    std::unique_ptr<HKeyReader> readerOn(const hidlab::HidChip& chip, const char* prefix = "",
                                         const char* display = "Nexafil Rindo") {
        chip.publish();
        DeviceInfo info("/dev/hidraw-emu0");
        EXPECT_NE(info.get(), nullptr);
        return std::make_unique<HKeyReader>(nullptr, info.get(), 0, prefix, display);
    }

    static size_t count(const std::vector<std::string>& messages, const std::string& m) {
        return size_t(std::count(messages.begin(), messages.end(), m));
    }

    // A member, so the folder is there before SetUp runs and goes only after the readers local to
    // a test body have ended.
    peerkit::TempDir locks_;
};

std::vector<unsigned char> transmit(HKeyReader& reader, unsigned long protocol,
                                    const std::string& apduHex, LONG& result) {
    const auto apdu = peerkit::fromHex<std::vector<unsigned char>>(apduHex);
    std::vector<unsigned char> out(300);
    // Carries the room in the buffer into the call and the length of the response out of it.
    unsigned short outLen = static_cast<unsigned short>(out.size());
    result = reader.transmitCard(protocol, apdu.data(), static_cast<unsigned short>(apdu.size()),
                                 out.data(), &outLen, 0);
    // On failure the buffer is emptied, so its 300 initial zeros cannot be taken for a response;
    // callers tell an empty response from a failure by result.
    out.resize(result == SCARD_S_SUCCESS ? outLen : 0);
    return out;
}

}  // namespace

// Start-up, status, APDUs of both profiles; the card got exactly the APDUs sent, and answers as
// it answers python3-pyscard through pcscd and vsmartcard-vpcd.
TEST_F(HKeyReaderTest, ProfilesAnswerAsThroughPcscd) {
    struct Profile {
        bool t0;
        const char* atr;
        unsigned long protocol;
    };
    const std::vector<std::string> answers = {
        "0084000008=0102030405060708"
        "9000",
        "00b0000000*=" + std::string(500, 'a') + "9000"};
    // The last APDU has no entry in answers, which leaves it to the fallback 6d00.
    const std::vector<std::string> apdus = {"0084000008", "00b00000fa", "00a4040000"};
    for (const Profile p : {Profile{false, hidlab::kT1Atr, SCARD_PROTOCOL_T1},
                            Profile{true, hidlab::kT0Atr, SCARD_PROTOCOL_T0}}) {
        hidlab::ChipOptions options;
        options.t0 = p.t0;
        options.atr = p.atr;
        options.answers = answers;
        options.fallback = "6d00";
        hidlab::HidChip chip(options);
        auto reader = readerOn(chip);
        EXPECT_EQ(reader->TranslateName(), "Nexafil Rindo 00");

        // Zeroed, so the caller's known state is 0 and the card found counts as a change. The low
        // word of dwEventState holds the flags, the high word the count of card events.
        SCARD_READERSTATE rs{};
        EXPECT_TRUE(reader->getStatus(&rs));
        EXPECT_EQ(rs.dwEventState & 0xFFFF,
                  unsigned(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED));
        EXPECT_EQ(rs.dwEventState >> 16, 1u) << "one insertion counted";
        EXPECT_EQ(peerkit::hex(rs.rgbAtr, rs.cbAtr),
                  peerkit::hex(peerkit::fromHex<std::vector<unsigned char>>(p.atr)));
        const auto m = chip.messages();
        // Fatal on purpose: the next check forms m.begin() + 5, which would run past the end of a
        // shorter list.
        ASSERT_GE(m.size(), 5u);
        EXPECT_EQ(
            std::vector<std::string>(m.begin() + 1, m.begin() + 5),
            (std::vector<std::string>{"0181000000", "0102000100", "0107000100", "0180000100"}))
            << "power off, select type 0, option 0, power on";

        chip.clearLogs();
        std::vector<std::string> ours;
        for (const auto& apdu : apdus) {
            LONG result = 0;
            // The response is stored even when the command failed, so ours stays in step with
            // apdus for the comparison by position below.
            ours.push_back(peerkit::hex(transmit(*reader, p.protocol, apdu, result)));
            EXPECT_EQ(result, SCARD_S_SUCCESS) << apdu;
        }
        EXPECT_EQ(chip.apdus(), apdus);
        const std::string ins = p.t0 ? "a0" : "a1";
        // A message is 01, the instruction, a two-byte length with the high byte first, then the
        // data. The 5-byte APDU 0084000008 over T=0 thus becomes 01 a0 0005 0084000008; T=1
        // differs in the instruction a1 alone.
        EXPECT_EQ(chip.messages()[0], "01" + ins + "0005" + apdus[0]);

        EXPECT_EQ(readertest::pyscardResponses(
                      {.atr = p.atr, .answers = answers, .fallback = "6d00"}, apdus),
                  readertest::asLogged(ours));
    }
}

TEST_F(HKeyReaderTest, StatusCacheOnTheTestClock) {
    hidlab::HidChip chip;
    auto reader = readerOn(chip);
    ASSERT_TRUE(reader->getStatus(nullptr));
    chip.clearLogs();
    unsigned state = 0;
    // The argument true asks the chip although a status was read just before. This is the one
    // status message counted below.
    ASSERT_TRUE(reader->getCurrentStatus(state, true));
    EXPECT_EQ(state, unsigned(SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
    readertest::g_now += 500;
    ASSERT_TRUE(reader->getCurrentStatus(state, false));
    EXPECT_EQ(count(chip.messages(), "0101000000"), 1u)
        << "the second call answered from the cache";

    // A failing status command still starts the cache: the state held before is given.
    readertest::g_now += 1001;
    // The forced query is now 1501 ms old, past the cache's life of a second, so the next call has
    // to ask the chip and meets this error.
    chip.control("status 6a");
    EXPECT_FALSE(reader->getCurrentStatus(state, false));
    readertest::g_now += 999;
    // Cleared so that the check below proves the call wrote the state and did not just leave the
    // earlier value standing.
    state = 0;
    EXPECT_TRUE(reader->getCurrentStatus(state, false));
    EXPECT_EQ(state, unsigned(SCARD_STATE_PRESENT | SCARD_STATE_INUSE));
    EXPECT_EQ(count(chip.messages(), "0101000000"), 2u);
    // 999 + 2 = 1001 ms after the failed query the cache has run out, and the third status message
    // goes out.
    readertest::g_now += 2;
    EXPECT_TRUE(reader->getCurrentStatus(state, false));
    EXPECT_EQ(count(chip.messages(), "0101000000"), 3u);
}

TEST_F(HKeyReaderTest, CardRemovedAndBack) {
    hidlab::HidChip chip;
    auto reader = readerOn(chip);
    SCARD_READERSTATE rs{};
    ASSERT_TRUE(reader->getStatus(&rs));
    // Hands the last reported state back as the known one, as callers of SCardGetStatusChange do.
    // The event count goes on from 1, so the removal is reported as 2.
    rs.dwCurrentState = rs.dwEventState;
    chip.pull();
    // Well past the one-second status cache; within it the reader could still answer that the card
    // is present.
    readertest::g_now += 2000;
    EXPECT_TRUE(reader->getStatus(&rs));
    EXPECT_EQ(reader->getCard(), nullptr);
    EXPECT_EQ(rs.dwEventState, unsigned(SCARD_STATE_EMPTY | SCARD_STATE_UNPOWERED |
                                        SCARD_STATE_CHANGED | (2u << 16)));
    EXPECT_FALSE(reader->verifyTagPresent());
    chip.insert();
    readertest::g_now += 2000;
    // No getStatus call comes between the insertion and this one, so verifyTagPresent has to
    // create the card object and power the card by itself.
    EXPECT_TRUE(reader->verifyTagPresent());
    ASSERT_NE(reader->getCard(), nullptr);
    EXPECT_TRUE(reader->getCard()->m_bPowered);
}

TEST_F(HKeyReaderTest, PowerResetPpsAndControlCodes) {
    hidlab::ChipOptions options;
    options.atr = "3b119600";  // TA1 = 0x96
    hidlab::HidChip chip(options);
    auto reader = readerOn(chip);
    ASSERT_TRUE(reader->getStatus(nullptr));
    CSCardCard* card = reader->getCard();
    ASSERT_NE(card, nullptr);
    // The ATR has no TD1 and so offers no protocol beyond the default T=0; the test chooses T=1,
    // which shows as the low digit of PPS0 below.
    card->m_dwProtocol = SCARD_PROTOCOL_T1;
    chip.clearLogs();
    EXPECT_TRUE(reader->negotiateCard());
    EXPECT_TRUE(card->m_bNegotiated);
    // Both messages carry the same PPS request: ff, then 11 for "PPS1 follows, T=1", then TA1 96,
    // then the check byte ff ^ 11 ^ 96 = 78.
    EXPECT_EQ(chip.messages(), (std::vector<std::string>{"010a0004ff119678", "010b0004ff119678"}));
    chip.clearLogs();
    // A power cycle returns the card to its default parameters, so the negotiated flag must fall
    // with it. The test goes on using card, so the reset has to keep the same object.
    EXPECT_TRUE(reader->resetCard());
    EXPECT_FALSE(card->m_bNegotiated);
    EXPECT_EQ(chip.messages(), (std::vector<std::string>{"0181000000", "0180000100"}));
    EXPECT_EQ(chip.cardLog(), (std::vector<std::string>{"power-off", "power-on", "atr"}));
    chip.control("status 6a");
    EXPECT_FALSE(reader->negotiateCard()) << "a card PPS with an error status";
    EXPECT_FALSE(card->m_bNegotiated);

    // A response larger than the buffer: its size, the buffer untouched.
    chip.card("answer 00c0000004=0a0b9000");
    const unsigned char apdu[] = {0x00, 0xC0, 0x00, 0x00, 0x04};
    // The filler 0xEE does not occur in the response 0a0b9000, so a partial copy into the buffer
    // would show.
    unsigned char out[2] = {0xEE, 0xEE};
    unsigned short outLen = 2;
    EXPECT_EQ(reader->transmitCard(SCARD_PROTOCOL_T1, apdu, 5, out, &outLen, 0),
              SCARD_E_INSUFFICIENT_BUFFER);
    // The length went in as 2 and comes back as 4, which tells the caller how much room a second
    // attempt needs.
    EXPECT_EQ(outLen, 4);
    EXPECT_EQ(out[0], 0xEE);

    EXPECT_EQ(reader->scardControl(0x312004, nullptr, 0, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(reader->scardControl(0x312008, nullptr, 0, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(reader->scardControl(0x312010, nullptr, 0, nullptr, nullptr),
              SCARD_E_INVALID_PARAMETER);
    chip.clearLogs();
    EXPECT_EQ(reader->scardControl(0x312000, nullptr, 0, nullptr, nullptr), SCARD_S_SUCCESS);
    // Waits until the chip has logged the message instead of reading the log at once.
    EXPECT_EQ(chip.awaitMessages(1), std::vector<std::string>{"01b0000000"});
    // The device left HID mode: the next command reaches nothing and says so.
    EXPECT_EQ(reader->scardControl(0x312000, nullptr, 0, nullptr, nullptr),
              LONG(SCARD_F_COMM_ERROR));
    EXPECT_FALSE(reader->isValidHandle());
}

TEST_F(HKeyReaderTest, DeviceFaultsFailCleanly) {
    // Set before the reader exists, so that the mute case below ends after 300 ms.
    setenv("NEXA_BRIDGE_ANSWER_TIMEOUT_MS", "300", 1);
    hidlab::HidChip chip;
    auto reader = readerOn(chip);
    ASSERT_TRUE(reader->getStatus(nullptr));
    LONG result = 0;

    // Each control line spoils just the next command, so the cases follow one another on the same
    // reader without a reset between them.
    chip.control("status 6a");
    transmit(*reader, SCARD_PROTOCOL_T1, "0084000008", result);
    EXPECT_EQ(result, SCARD_E_UNEXPECTED) << "error status";

    chip.control("announce 100");
    transmit(*reader, SCARD_PROTOCOL_T1, "0084000008", result);
    EXPECT_EQ(result, SCARD_E_UNEXPECTED) << "an answer announcing more than arrived";

    chip.control("mute");
    transmit(*reader, SCARD_PROTOCOL_T1, "0084000008", result);
    EXPECT_EQ(result, SCARD_E_UNEXPECTED) << "no answer within the time-out";

    // Locks released and device closed on each path: the next command goes through.
    transmit(*reader, SCARD_PROTOCOL_T1, "0084000008", result);
    EXPECT_EQ(result, SCARD_S_SUCCESS);

    chip.control("gone");
    unsigned char* answer = nullptr;
    unsigned answerLen = 7;
    const unsigned char status[] = {1, 1, 0, 0};
    EXPECT_FALSE(reader->sendRawCommand(status, 4, &answer, &answerLen, true));
    // A failed command hands over no buffer, so the caller has nothing to free.
    EXPECT_EQ(answer, nullptr);
}

TEST_F(HKeyReaderTest, OverlongAtrsCountAsMute) {
    // ISO/IEC 7816-3 limits an ATR to 33 bytes, TS and 32 more. The first string is 2 + 66 = 68
    // digits, 34 bytes, just one too many; the second is 36 bytes.
    for (const std::string& atr : {std::string("3b") + std::string(66, '1'),     // 34 bytes
                                   std::string("3b") + std::string(70, '2')}) {  // 36 bytes
        hidlab::ChipOptions options;
        options.atr = atr;
        hidlab::HidChip chip(options);
        auto reader = readerOn(chip);
        SCARD_READERSTATE rs{};
        reader->getStatus(&rs);
        EXPECT_EQ(rs.cbAtr, 0u) << atr;
        EXPECT_EQ(rs.dwEventState & SCARD_STATE_MUTE, unsigned(SCARD_STATE_MUTE)) << atr;
    }
}

TEST_F(HKeyReaderTest, NamesOfReaders) {
    hidlab::HidChip chip;
    chip.publish();
    DeviceInfo info("/dev/hidraw-emu0");
    ASSERT_NE(info.get(), nullptr);
    struct Case {
        const char* prefix;
        const char* display;
        int index;
        const char* name;
    };
    // The prefix brings its own trailing space. The index is padded to two characters, so 3 gives
    // 03 while -1 already fills them. An empty display name and a null one lead to the same
    // fallback name.
    const Case cases[] = {
        {"Nexa ", "Rindo", 3, "Nexa Rindo 03"},
        {"Nexa ", "", 3, "Nexa ACS ACR100 HID 03"},
        {"", nullptr, -1, "ACS ACR100 HID -1"},
    };
    for (const auto& c : cases) {
        HKeyReader reader(nullptr, info.get(), c.index, c.prefix, c.display);
        EXPECT_EQ(reader.TranslateName(), c.name);
        EXPECT_EQ(reader.UnTranslateName(), "/dev/hidraw-emu0");
    }
    // A shallow copy: its other pointers still belong to info, so only info frees them. The path
    // is a literal and must not be written through.
    hid_device_info missing = *info.get();
    missing.path = const_cast<char*>("/dev/hidraw-none");
    // A constructor cannot return an error, so a device that cannot be opened is reported by
    // throwing an int.
    EXPECT_THROW(HKeyReader(nullptr, &missing, 0, "", nullptr), int);
}

// Faults of the HID layer itself, over a scripted transport.
TEST_F(HKeyReaderTest, TransportFaultsOverAScript) {
    // Shared with the transport, so the test can change the script between commands. Declared
    // before reader, so the reader ends first and can still close its handle on it.
    Script s;
    CSCardReader::setTransport(std::make_unique<readertest::ScriptedTransport>(s));
    hid_device_info info{};
    info.path = const_cast<char*>("/dev/scripted");
    HKeyReader reader(nullptr, &info, 0, "", "Scripted");

    struct Case {
        const char* what;
        // Index of the write that is cut short: 0 is the first one, -1 none. Each pair in reads is
        // a return value and the bytes delivered, with -1 for a failed read and 0 for an early
        // end.
        int shortWriteAt;
        std::vector<std::pair<int, std::vector<unsigned char>>> reads;
        bool ok;
    };
    // Four header bytes and 100 of data are 104 bytes, more than one 64-byte report holds, so the
    // answer is split into two.
    const auto two = readertest::answer(std::vector<unsigned char>(100, 0x5A));
    const Case cases[] = {
        {"complete two-report answer", -1, {{64, two[0]}, {64, two[1]}}, true},
        {"short write", 0, {}, false},
        {"first read fails", -1, {{-1, {}}}, false},
        {"later read fails", -1, {{64, two[0]}, {-1, {}}}, false},
        {"early end", -1, {{64, two[0]}, {0, {}}}, false},
        {"error status", -1, {{64, readertest::answer({0x90, 0x00}, 0x6A)[0]}}, false},
    };
    for (const auto& c : cases) {
        // The script is set afresh because a failed case may leave reads unused. The open and
        // close counts run on: the first case leaves one handle open, the short write then uses
        // and closes it.
        s.writes.clear();
        s.reads.assign(c.reads.begin(), c.reads.end());
        s.shortWriteAt = c.shortWriteAt;
        LONG result = 0;
        const auto response = transmit(reader, SCARD_PROTOCOL_T1, std::string(120, 'c'), result);
        EXPECT_EQ(result == SCARD_S_SUCCESS, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(response, std::vector<unsigned char>(100, 0x5A));
        }
        // A failed command leaves no handle open; a good one keeps its handle for the next.
        EXPECT_EQ(s.opens - s.closes, c.ok ? 1 : 0) << c.what;
    }
    // The transport itself: 2 reports give 128 bytes, the data from offset 4 across the boundary;
    // an answer that is not read leaves *answer alone.
    s.writes.clear();
    s.shortWriteAt = -1;
    s.reads.assign({{64, two[0]}, {64, two[1]}});
    unsigned char* raw = nullptr;
    unsigned rawLen = 0;
    const unsigned char status[] = {1, 1, 0, 0};
    ASSERT_TRUE(reader.sendRawCommand(status, 4, &raw, &rawLen, true));
    // The caller owns the buffer and must free it with delete[], hence the array form.
    std::unique_ptr<unsigned char[]> owned(raw);
    ASSERT_EQ(rawLen, 128u);
    // The first report holds 60 data bytes after the header and the second the other 40; the rest
    // of the 128 bytes is padding.
    EXPECT_EQ(std::vector<unsigned char>(raw + 4, raw + 104),
              std::vector<unsigned char>(100, 0x5A));
    // An address that is merely compared, never read through: either a null or a new buffer stored
    // there would show.
    unsigned char* untouched = reinterpret_cast<unsigned char*>(&s);
    EXPECT_TRUE(reader.sendRawCommand(status, 4, &untouched, &rawLen, false));
    EXPECT_EQ(untouched, reinterpret_cast<unsigned char*>(&s));

    // 60 APDU bytes make a 64-byte message: a 65-byte write and the report id alone.
    s.writes.clear();
    s.shortWriteAt = -1;
    s.reads.assign({{64, readertest::answer({0x90, 0x00})[0]}});
    LONG result = 0;
    transmit(reader, SCARD_PROTOCOL_T1, std::string(120, 'd'), result);
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[0].size(), 65u);
    EXPECT_EQ(s.writes[1], std::vector<unsigned char>{0});
    // Rows with length 0 go out as all five bytes.
    s.writes.clear();
    s.reads.assign({{64, readertest::answer({})[0]}});
    EXPECT_TRUE(reader.unpowerCard());
    ASSERT_EQ(s.writes.size(), 1u);
    // The first 00 is the report id. The length field is 0000, yet the fifth byte of the row still
    // follows it.
    EXPECT_EQ(peerkit::hex(s.writes[0]), "000181000000");
    // A device gone: its kept handle is closed, then 11 attempts to open it again.
    ASSERT_EQ(s.opens - s.closes, 1);
    s.openFails = true;
    // Restarted so that the 11 counts only the attempts of the next command: one and ten more.
    s.opens = 0;
    EXPECT_FALSE(reader.unpowerCard());
    EXPECT_EQ(s.opens, 11);
    EXPECT_EQ(reader.scardControl(0x312000, nullptr, 0, nullptr, nullptr),
              LONG(SCARD_F_COMM_ERROR));
}
