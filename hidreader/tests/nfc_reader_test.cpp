// The NFC reader over the emulated PN533-class controller (testing/hid/pn533_chip.py) with the
// card emulator as its ISO/IEC 14443-4 card and MIFARE Classic tags in the field: start-up,
// polls, APDUs and raw controller commands byte for byte, presence checks, hostile controller
// answers and the MIFARE Classic pseudo-commands.
#include "hidreader/bridge/nfc_reader.h"
#include "hidreader/tests/pyscard_peer.h"
#include "hidreader/tests/reader_fixture.h"
#include "testing/hid/nfc_lab.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using peerkit::Bytes;

// The type A entry the controller gives for the card emulator with automatic RATS on.
constexpr const char* kIsoTarget =
    "0100042004"
    "08a1b2c3"
    "0578807002";
// Identifiers as hex, of 4 and 7 bytes. They are used both to put tags into the field and to build
// the expected listings.
constexpr const char* kUid4 = "a1b2c3d4";
constexpr const char* kUid7 = "04112233445566";

// A normal PN533 frame around payload (hex from TFI).
std::string pnFrame(const std::string& payloadHex) {
    const Bytes p = peerkit::fromHex<Bytes>(payloadHex);
    // LEN and LCS add up to 0 modulo 256, and so do the payload and DCS. For d54101 the frame has
    // LEN 03 and LCS fd; the sum is 0x117, so DCS is 0x100 - 0x17 = e9, giving
    // 0000ff03fdd54101e900. LEN is one byte, so the payload may be at most 255 bytes.
    unsigned sum = 0;
    for (unsigned char b : p)
        sum += b;
    Bytes f = {0x00, 0x00, 0xFF, static_cast<unsigned char>(p.size()),
               static_cast<unsigned char>(0x100 - p.size())};
    f.insert(f.end(), p.begin(), p.end());
    // The outer mask matters when the sum is a multiple of 256: 0x100 - 0 then has to become 00.
    f.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
    f.push_back(0x00);
    return peerkit::hex(f);
}

// rfind with position 0 can match only at the start, so this counts commands by prefix: "d460"
// finds d4600e0120 but not a command that merely contains those digits.
size_t count(const std::vector<std::string>& all, const std::string& prefix) {
    return size_t(std::count_if(all.begin(), all.end(),
                                [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// Fixture for one NFCReader on one emulated controller. A test calls start, then poll to let the
// reader find its card, and only then sends APDUs; it judges the result by the return value and by
// the controller commands the chip logged. The real clock runs unless a test installs its own.
// Members are destroyed in reverse order, so the reader goes before the chip and the lock folder
// goes last.
class NfcReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TMPDIR", locks_.path().c_str(), 1);
        CSCardReader::setTransport(nullptr);
        CSCardReader::setClock(nullptr);
    }
    // The reader is closed while its chip still serves and before the clock it was running on is
    // replaced.
    void TearDown() override {
        reader_.reset();
        CSCardReader::setClock(nullptr);
    }
    // The chip is published before its path is looked up. A failed ASSERT leaves only this helper,
    // not the test that called it, and reader_ then stays null.
    void start(hidlab::NfcOptions options = {}) {
        chip_ = std::make_unique<hidlab::NfcChip>(std::move(options));
        chip_->publish();
        readertest::DeviceInfo info("/dev/hidraw-nfc0");
        ASSERT_NE(info.get(), nullptr);
        reader_ = std::make_unique<NFCReader>(nullptr, info.get(), 0, "", "NFC Rindo");
    }
    // Starts from an empty structure each time, so a card that is present is always reported as
    // changed and the event count begins again at 1. Tests that follow a series of events fill
    // dwCurrentState themselves.
    SCARD_READERSTATE poll(bool* changed = nullptr) {
        SCARD_READERSTATE rs{};
        const bool c = reader_->getStatus(&rs);
        if (changed)
            *changed = c;
        return rs;
    }
    std::string atrOf(const SCARD_READERSTATE& rs) { return peerkit::hex(rs.rgbAtr, rs.cbAtr); }
    // An APDU or pseudo-command, the response as hex and the result.
    LONG transmit(const std::string& commandHex, std::string* response = nullptr,
                  unsigned short room = 1024) {
        const Bytes command = peerkit::fromHex<Bytes>(commandHex);
        // At least one byte is allocated, so data() is a valid pointer even for room 0; the reader
        // is still told the real room.
        Bytes out(std::max<size_t>(room, 1));
        unsigned short len = room;
        const LONG rv = reader_->transmitCard(SCARD_PROTOCOL_T1, command.data(),
                                              static_cast<unsigned short>(command.size()),
                                              out.data(), &len, room);
        // A failed call gives an empty string, so a response from an earlier call cannot linger in
        // the caller's variable.
        if (response)
            *response = rv == SCARD_S_SUCCESS ? peerkit::hex(out.data(), len) : "";
        return rv;
    }
    // Here expected is the result of the call itself. A refusal by the tag, such as 6300 or 6a80,
    // still arrives with SCARD_S_SUCCESS and stands in the returned status word.
    std::string mifare(const std::string& commandHex, LONG expected = SCARD_S_SUCCESS) {
        std::string response;
        EXPECT_EQ(transmit(commandHex, &response), expected) << commandHex;
        return response;
    }

    peerkit::TempDir locks_;
    std::unique_ptr<hidlab::NfcChip> chip_;
    std::unique_ptr<NFCReader> reader_;
};

// Builds the expected ATR with the card class's own updateAts. The comparisons therefore show
// which target entry the reader chose, not whether the ATR bytes made from it are right.
std::string nfcAtr(const std::string& targetHex) {
    const Bytes data = peerkit::fromHex<Bytes>(targetHex);
    CSCardNfcCard card(nullptr, nullptr, 0);
    card.updateAts(data.data(), unsigned(data.size()));
    return peerkit::hex(card.getAtr(), card.getAtrLen());
}

TEST_F(NfcReaderTest, StartupChecksTheSamAndAPollMakesTheCard) {
    start();
    const auto messages = chip_->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], peerkit::hex(NFCReader::Commands[0], NFCReader::kRow));
    // In controller frames d4 opens a command and d5 its answer. The constructor has sent just
    // this one command and has not polled yet.
    EXPECT_EQ(chip_->commands(), std::vector<std::string>{"d41401ff"});
    chip_->clearLogs();

    bool changed = false;
    const SCARD_READERSTATE rs = poll(&changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(rs.dwEventState & 0xFFFF, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(rs.dwEventState >> 16, 1u);
    EXPECT_EQ(atrOf(rs), nfcAtr(kIsoTarget));
    EXPECT_EQ(chip_->commands(), (std::vector<std::string>{"d41401ff", "d41234", "d4600e0120"}));
    const uint32_t id = reader_->getCard()->getId();
    // The same target again: same ATR, same object, no new event.
    SCARD_READERSTATE again{};
    // Passing the reported state back is what makes an unchanged card visible as such: no change
    // is returned and the count stays at 1.
    again.dwCurrentState = rs.dwEventState;
    EXPECT_FALSE(reader_->getStatus(&again));
    EXPECT_EQ(reader_->getCard()->getId(), id);
    EXPECT_EQ(again.dwEventState >> 16, 1u);
    unsigned int state = 0;
    reader_->getCurrentStatus(state, true);
    EXPECT_EQ(state & SCARD_STATE_PRESENT, unsigned(SCARD_STATE_PRESENT));
    EXPECT_EQ(reader_->scardControl(0x42000001, nullptr, 0, nullptr, nullptr),
              SCARD_E_INVALID_PARAMETER);
}

TEST_F(NfcReaderTest, ApdusGoOutByteForByteAndLongAnswersComeBack) {
    const std::string data250(500, 'a');
    start({.answers = {"00b0000000=" + std::string(500, 'a') + "9000",
                       "0084000008=0102030405060708"
                       "9000"}});
    poll();
    chip_->clearLogs();
    std::string response;
    EXPECT_EQ(transmit("00a4040000", &response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, "9000");
    // After 01 01 the length 001f covers 31 bytes: a 10-byte header whose own length is 15 (21,
    // low byte first), the bytes ffffa0 and an 18-byte frame. The frame is in extended form even
    // for a short APDU: 0000ff ffff, LEN 0008, LCS f8, then d44001 and the five APDU bytes. These
    // add up to 0x1bd, so DCS is 43, and 00 ends it.
    EXPECT_EQ(chip_->messages().at(0),
              "0101001f6f150000000101000000ffffa0"
              "0000ffffff0008f8d440010"
              "0a404000043"
              "00");
    EXPECT_EQ(chip_->apdus(), std::vector<std::string>{"00a4040000"});

    // 262 bytes: LEN 265 (01 09), LCS F6; the APDU arrives whole.
    Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x01};
    apdu.resize(262, 0x5A);
    chip_->clearLogs();
    EXPECT_EQ(transmit(peerkit::hex(apdu), &response), SCARD_S_SUCCESS);
    const Bytes sent = peerkit::fromHex<Bytes>(chip_->messages().at(0));
    // 265 is d44001 plus the 262 APDU bytes. The other 27 are 4 of message header, 10 and 3 before
    // the frame, 8 up to LCS and 2 after the payload, which also puts LEN at offset 22.
    ASSERT_EQ(sent.size(), 265u + 27u);
    EXPECT_EQ(peerkit::hex(sent.data() + 22, 3), "0109f6");
    EXPECT_EQ(peerkit::hex(sent.data() + 2, 2), "0120");  // 265 + 23
    EXPECT_EQ(chip_->apdus(), std::vector<std::string>{peerkit::hex(apdu)});

    // 252 bytes of response: the controller answers with an extended frame.
    EXPECT_EQ(transmit("00b0000000", &response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, std::string(500, 'a') + "9000");
    EXPECT_EQ(transmit("0084000008", &response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, "01020304050607089000");
    // Too small a buffer: the needed length comes back.
    Bytes out(4);
    unsigned short len = 4;
    const Bytes challenge = peerkit::fromHex<Bytes>("0084000008");
    EXPECT_EQ(reader_->transmitCard(0, challenge.data(), 5, out.data(), &len, 4),
              SCARD_E_INSUFFICIENT_BUFFER);
    // Eight data bytes and the two of the status word.
    EXPECT_EQ(len, 10);
}

// The same card emulator answers the same APDUs through the NFC reader as through pcscd and
// vsmartcard-vpcd to pyscard.
TEST_F(NfcReaderTest, ResponsesEqualPyscardsThroughPcscd) {
    const std::vector<std::string> answers = {
        "00a4040007a0000000030000=6f10840700112233445566"
        "9000",
        "0084000008=1122334455667788"
        "9000",
        "00b0000000=" + std::string(500, 'c') + "9000", "00ca010000=6a88"};
    // The last APDU has no entry in answers and so takes the fallback 6d00 on both routes.
    const std::vector<std::string> apdus = {"00a4040007a0000000030000", "0084000008", "00b0000000",
                                            "00ca010000", "80ee000000"};
    start({.answers = answers, .fallback = "6d00"});
    poll();
    std::vector<std::string> ours;
    for (const auto& apdu : apdus) {
        std::string response;
        EXPECT_EQ(transmit(apdu, &response), SCARD_S_SUCCESS) << apdu;
        ours.push_back(response);
    }
    EXPECT_EQ(chip_->apdus(), apdus);

    EXPECT_EQ(readertest::pyscardResponses({.answers = answers, .fallback = "6d00"}, apdus),
              readertest::asLogged(ours));
}

TEST_F(NfcReaderTest, RawControllerCommandsAnswerFromD5) {
    start();
    poll();
    std::string response;
    // The byte before d402 is the length of the controller command, 02. The answer comes back
    // without a status word, and its second byte is the command's plus one: 02 gives 03, 54 gives
    // 55, 44 gives 45.
    EXPECT_EQ(transmit("ffff000002d402", &response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, "d50333013007");
    EXPECT_EQ(chip_->commands().back(), "d402");
    EXPECT_EQ(transmit("ffff000003d45401", &response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, "d55500");
    EXPECT_EQ(transmit("ffff000003d44400", &response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, "d54500");
}

TEST_F(NfcReaderTest, PresenceIsCheckedAtMostTwiceASecond) {
    readertest::g_now = 10000;
    // Installed before start, so the reader works on the test clock from its first command.
    CSCardReader::setClock(readertest::testClock);
    start();
    SCARD_READERSTATE rs = poll();
    chip_->clearLogs();
    for (int step = 0; step < 100; ++step) {  // 10 s at 100 ms
        SCARD_READERSTATE next{};
        // Each status goes on from the one before, as a program waiting for changes would do.
        next.dwCurrentState = rs.dwEventState;
        reader_->getStatus(&next);
        EXPECT_EQ(next.dwEventState & SCARD_STATE_PRESENT, DWORD(SCARD_STATE_PRESENT));
        rs = next;
        readertest::g_now += 100;
    }
    const auto commands = chip_->commands();
    // One check per 500 ms over 10 s makes 20, and one more at the start makes 21. The lower bound
    // shows that checks do take place, and the absence of d460 below that none of them grew into a
    // full poll.
    EXPECT_LE(count(commands, "d40006"), 21u);
    EXPECT_GE(count(commands, "d40006"), 15u);
    EXPECT_EQ(count(commands, "d460"), 0u);

    // 0x13: present, not active (no MIFARE mode); the next status polls afresh.
    chip_->control("diag 13");
    // Moves past the half second between checks, so the next status really asks and gets the 13.
    readertest::g_now += 1000;
    rs = poll();
    EXPECT_EQ(rs.dwEventState & SCARD_STATE_PRESENT, DWORD(SCARD_STATE_PRESENT));
    EXPECT_FALSE(reader_->getCard()->m_bPowered);
    chip_->control("diag auto");
    chip_->clearLogs();
    // The card was left unpowered, so this status polls in full instead of only checking presence.
    poll();
    EXPECT_EQ(count(chip_->commands(), "d460"), 1u);

    // The card leaves: the presence check finds it gone and clears its flags itself; the status
    // turns empty and the counter counts the departure; the next status runs a full poll that
    // finds nothing.
    EXPECT_EQ(chip_->card("pull"), "pulled");
    // Advances a second each round so that a new check is due, and stops at the first status
    // without a card. The bound of 100 keeps a reader that never notices from hanging the test.
    for (int attempt = 0; attempt < 100 && (rs.dwEventState & SCARD_STATE_PRESENT); ++attempt) {
        readertest::g_now += 1000;
        SCARD_READERSTATE next{};
        next.dwCurrentState = rs.dwEventState;
        reader_->getStatus(&next);
        rs = next;
    }
    EXPECT_EQ(rs.dwEventState & 0xFFFF, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    // Insertion and departure, since rs was handed on from one status to the next.
    EXPECT_EQ(rs.dwEventState >> 16, 2u);
    chip_->clearLogs();
    rs = poll();
    EXPECT_EQ(rs.dwEventState & 0xFFFF, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    EXPECT_EQ(count(chip_->commands(), "d4600e0120"), 1u);
}

TEST_F(NfcReaderTest, ControllerErrorOnAnApduRemovesTheCard) {
    start();
    poll();
    // Queues an answer to command 40 whose third byte, the controller's status, is 01 instead of
    // 00: a well-formed frame that reports an error.
    chip_->control("script 40 " + pnFrame("d54101"));
    std::string response;
    EXPECT_EQ(transmit("0084000008", &response), SCARD_W_REMOVED_CARD);
    // The card object stays, with only its flag cleared. That flag sends the next status into a
    // full poll, which finds the card again because it never left the field.
    EXPECT_FALSE(reader_->getCard()->m_bPresent);
    chip_->clearLogs();
    const SCARD_READERSTATE rs = poll();
    EXPECT_EQ(count(chip_->commands(), "d4600e0120"), 1u);
    EXPECT_EQ(rs.dwEventState & SCARD_STATE_PRESENT, DWORD(SCARD_STATE_PRESENT));
}

// Controller answers whose lengths reach past what arrived: a poll changes nothing, an APDU
// fails as a transport failure.
TEST_F(NfcReaderTest, HostileAnswersAreFailedExchanges) {
    start();
    const std::string good = pnFrame(
        "d5610120"
        "0e"
        "0100042004a1b2c3d4057880");
    struct Case {
        const char* name;
        std::string answer;
    } polls[] = {
        {"LEN past the end", "0000ff30d0d56101"},
        {"NbTg past the entries", pnFrame("d561020e"
                                          "0e0100042004a1b2c3d4057880")},
        {"target length past the end", pnFrame("d56101"
                                               "2020"
                                               "0100042004a1b2c3d4")},
        {"cut short", good.substr(0, 20)},
        {"no frame", "0102"},
        {"extended LEN past the end", "0000ffffff0100ffd561"},
    };
    for (const auto& c : polls) {
        chip_->control("script 60 " + c.answer);
        SCARD_READERSTATE rs{};
        // Marker values: the poll must leave dwCurrentState alone, while the 0xFF further down
        // must be overwritten with 0.
        rs.dwCurrentState = 0x1234;
        EXPECT_FALSE(reader_->getStatus(&rs)) << c.name;
        EXPECT_EQ(rs.dwEventState, 0u) << c.name;
        EXPECT_EQ(rs.dwCurrentState, 0x1234u) << c.name;
        EXPECT_EQ(reader_->getCard(), nullptr) << c.name;
        unsigned int state = 0xFF;
        // Queued a second time because the status call above has used up the first answer.
        chip_->control("script 60 " + c.answer);
        reader_->getCurrentStatus(state, false);
        EXPECT_EQ(state, 0u) << c.name;
    }
    // An ordinary poll, so that there is a card for the APDUs below to go to.
    poll();
    // A LEN of 16 with 2 bytes behind it, a valid frame that lacks the status byte, and a start
    // code with nothing after it. None of them tells anything about the card, so the result is not
    // SCARD_W_REMOVED_CARD as it is for a reported error.
    for (const std::string& answer :
         {std::string("0000ff10f0d541"), pnFrame("d541"), std::string("0000ff")}) {
        chip_->control("script 40 " + answer);
        EXPECT_EQ(transmit("0084000008"), SCARD_E_UNEXPECTED) << answer;
    }
    chip_->control("status 6b");
    EXPECT_EQ(transmit("0084000008"), SCARD_E_UNEXPECTED);
}

TEST_F(NfcReaderTest, PollTakesTheTypeATargetAfterAMifareOneAndTypeB) {
    start();
    const std::string mifareEntry = "0100040804a1b2c3d4";
    const std::string isoEntry = "0200042004112233440578807002";
    // After the count 02 each entry is a type, a length and that many bytes: 10 with 9 bytes for
    // the MIFARE tag, 20 with 14 for the ISO/IEC 14443-4 card. The second is taken although it
    // comes later.
    chip_->control("script 60 " + pnFrame("d56102"
                                          "1009" +
                                          mifareEntry + "200e" + isoEntry));
    SCARD_READERSTATE rs = poll();
    EXPECT_EQ(atrOf(rs), nfcAtr(isoEntry));
    // A MIFARE target alone, then a type B one: the entry's data make the ATR.
    chip_->control("script 60 " + pnFrame("d56101"
                                          "2309"
                                          "015000112233440000"));
    // With the flag still set the reader would only check presence and the scripted poll answer
    // would not be asked for.
    reader_->getCard()->m_bPresent = false;
    rs = poll();
    EXPECT_EQ(atrOf(rs), nfcAtr("015000112233440000"));
    EXPECT_EQ(rs.dwEventState >> 16, 1u);
    // An unknown type is skipped by its length.
    chip_->control("script 60 " + pnFrame("d56102"
                                          "4203"
                                          "aabbcc"
                                          "1009" +
                                          mifareEntry));
    reader_->getCard()->m_bPresent = false;
    rs = poll();
    // Type 42 has length 03, so the reader steps over aabbcc and finds the MIFARE entry at the
    // right place.
    EXPECT_EQ(atrOf(rs), nfcAtr(mifareEntry));
    // A MIFARE target is reported present without asking the controller.
    chip_->clearLogs();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(poll().dwEventState & SCARD_STATE_PRESENT, DWORD(SCARD_STATE_PRESENT));
    EXPECT_EQ(chip_->commands(), std::vector<std::string>{});
}

// Runs the fixture without the ISO card, so the field holds just the tags a test adds. They are
// added after start, which means the reader is always built over an empty field and learns of them
// through the listing command ffff100000.
class MifareTest : public NfcReaderTest {
protected:
    void startWithTags(const std::vector<std::string>& tags) {
        hidlab::NfcOptions options;
        options.iso = false;
        start(options);
        for (const auto& t : tags)
            chip_->control("mifare add " + t);
    }
};

TEST_F(MifareTest, ListingAndModes) {
    startWithTags({});
    // The listing begins with the number of entries, here 00, and ends with the status word; an
    // empty field is a success, not an error.
    EXPECT_EQ(mifare("ffff100000"), "009000");
    chip_->control("iso on");
    EXPECT_EQ(mifare("ffff100000"), "009000");  // a type A card that is no MIFARE tag
    chip_->control("iso off");
    chip_->control(std::string("mifare add ") + kUid4);
    // One entry, target number 1, then its identifier.
    EXPECT_EQ(mifare("ffff100000"), std::string("0101") + kUid4 + "9000");
    // In MIFARE mode presence comes from the flags: no traffic.
    chip_->clearLogs();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(poll().dwEventState & SCARD_STATE_PRESENT, DWORD(SCARD_STATE_PRESENT));
    EXPECT_EQ(chip_->commands(), std::vector<std::string>{});
    // Ends MIFARE mode. The full poll counted below shows that the reader is looking for ordinary
    // cards again.
    EXPECT_EQ(mifare("ffff100100"), "9000");
    EXPECT_GE(count(chip_->commands(), "d4600e0120"), 1u);
}

TEST_F(MifareTest, SevenByteIdentifierDoesNotShiftTheNextEntry) {
    // The order matters: the longer identifier comes first, so stepping over it by a fixed 4 bytes
    // would misread the entry behind it.
    startWithTags({kUid7, kUid4});
    // The 7-byte tag is no answer entry, the 4-byte one behind it is found whole.
    EXPECT_EQ(mifare("ffff100000"), std::string("0102") + kUid4 + "9000");
    // Room for the answer is checked with the number of targets listed.
    std::string response;
    // The single entry returned would need only 1 + 5 + 2 = 8 bytes, but the check reckons with
    // both targets listed: 1 + 2 * 5 + 2 = 13, one more than the 12 given.
    EXPECT_EQ(transmit("ffff100000", &response, 12), SCARD_E_INSUFFICIENT_BUFFER);
}

TEST_F(MifareTest, BlocksKeysAndValues) {
    // The second word is the key that operation 61 accepts below; operation 60 accepts
    // ffffffffffff.
    startWithTags({std::string(kUid4) + " 112233445566"});
    // The listing has to come first: it starts MIFARE mode and gives the tag the target number 01
    // that the commands below carry.
    ASSERT_EQ(mifare("ffff100000"), std::string("0101") + kUid4 + "9000");
    EXPECT_EQ(mifare("ffff10020001"), "9000");
    EXPECT_EQ(mifare("ffff100200"
                     "09"),
              "6a80");  // no such target, still in the field
    const std::string uid = kUid4;
    // After the target come the block, a 6-byte key and the 4-byte identifier. A wrong key gives
    // 6300, and the next attempt with the right one goes through without a new listing.
    EXPECT_EQ(mifare("ffff10600001"
                     "04"
                     "000000000000" +
                     uid),
              "6300");
    EXPECT_EQ(mifare("ffff10600001"
                     "04"
                     "ffffffffffff" +
                     uid),
              "9000");
    EXPECT_EQ(mifare("ffff10300001"
                     "04"),
              std::string(32, '0') + "9000");
    const std::string block = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(mifare("ffff10a00001"
                     "05" +
                     block),
              "9000");
    EXPECT_EQ(mifare("ffff10300001"
                     "05"),
              block + "9000");
    // Block 08 lies in another sector than 04 and 05, so the authentication above does not cover
    // it and a new one is needed.
    EXPECT_EQ(mifare("ffff10610001"
                     "08"
                     "ffffffffffff" +
                     uid),
              "6300");
    EXPECT_EQ(mifare("ffff10610001"
                     "08"
                     "112233445566" +
                     uid),
              "9000");
    // A value block of 100: +25, transfer, -5, transfer.
    EXPECT_EQ(mifare("ffff10a00001"
                     "09"
                     "64000000"
                     "9bffffff"
                     "64000000"
                     "09f609f6"),
              "9000");
    // The amount is four bytes with the low byte first, 19 being 25. The sum is held inside the
    // tag until operation b0 writes it to a block, so both commands are needed.
    EXPECT_EQ(mifare("ffff10c10001"
                     "09"
                     "19000000"),
              "9000");
    EXPECT_EQ(mifare("ffff10b00001"
                     "09"),
              "9000");
    // 100 + 25 = 125 is 7d, stored as value, inverse (82 and ff) and value again; the address
    // bytes 09f609f6 are carried along unchanged.
    EXPECT_EQ(mifare("ffff10300001"
                     "09"),
              "7d000000"
              "82ffffff"
              "7d000000"
              "09f609f6"
              "9000");
    EXPECT_EQ(mifare("ffff10c00001"
                     "09"
                     "05000000"),
              "9000");
    EXPECT_EQ(mifare("ffff10b00001"
                     "09"),
              "9000");
    // 125 - 5 = 120 is 78, and its inverse begins with 87.
    EXPECT_EQ(mifare("ffff10300001"
                     "09"),
              "78000000"
              "87ffffff"
              "78000000"
              "09f609f6"
              "9000");
    // The key went to the controller but never to the trace: the operation byte only.
    EXPECT_EQ(count(chip_->commands(), "d440016008112233445566"), 0u);
    // Matched by prefix, because the identifier follows the key. The key was sent once, with
    // operation 61, and not at all with 60.
    EXPECT_EQ(count(chip_->commands(), "d440016108112233445566"), 1u);
}

// Commands shorter than what their operation reads, too small answer buffers and unknown
// operations are refused with nothing sent.
TEST_F(MifareTest, RefusalsSendNothing) {
    startWithTags({kUid4});
    ASSERT_EQ(mifare("ffff100000"), std::string("0101") + kUid4 + "9000");
    // The listing above did cause traffic; from here on a logged message could only come from a
    // refused command.
    chip_->clearLogs();
    // An authentication takes 7 + 6 + 4 = 17 bytes, and the third case stops at 13, before the
    // identifier. A write needs 7 + 16 = 23 and a value operation 7 + 4 = 11. For the answers, a
    // read needs room for 16 + 2 = 18 bytes, one more than the 17 given, and the status word alone
    // needs 2.
    struct Case {
        const char* command;
        unsigned short room;
        LONG result;
    } cases[] = {
        {"ffff106000", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff10600001", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff1060000104ffffffffffff", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff10a0000104001122", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff10c000010900", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff103000", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff100200", 64, SCARD_E_INVALID_PARAMETER},
        {"ffff1030000104", 17, SCARD_E_INSUFFICIENT_BUFFER},
        {"ffff1002000100", 1, SCARD_E_INSUFFICIENT_BUFFER},
        {"ffff1031000104", 64, SCARD_E_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        std::string response;
        EXPECT_EQ(transmit(c.command, &response, c.room), c.result) << c.command;
    }
    EXPECT_EQ(chip_->messages(), std::vector<std::string>{});
}

TEST_F(MifareTest, ShortAndFailingControllerAnswers) {
    startWithTags({kUid4});
    ASSERT_EQ(mifare("ffff100000"), std::string("0101") + kUid4 + "9000");
    EXPECT_EQ(mifare("ffff10600001"
                     "04"
                     "ffffffffffff" +
                     std::string(kUid4)),
              "9000");
    // Answers that are short, carry another response code (43 for 41) or start with d6 instead of
    // d5 all become 6fff. The last one is well formed and reports error 27 from the tag, which
    // becomes 6a80.
    struct Case {
        std::string answer;
        const char* command;
        std::string response;
    } cases[] = {
        {pnFrame("d54100"
                 "0011223344556677"),
         "ffff1030000104", "6fff"},  // 8 of 16 bytes
        {pnFrame("d541"), "ffff1030000104", "6fff"},
        {pnFrame("d54300"), "ffff10b0000104", "6fff"},
        {pnFrame("d64100"), "ffff10b0000104", "6fff"},
        {"0000ff09f7d541", "ffff10b0000104", "6fff"},
        {pnFrame("d54127"), "ffff10b0000104", "6a80"},
    };
    for (const auto& c : cases) {
        chip_->control("script 40 " + c.answer);
        EXPECT_EQ(mifare(c.command), c.response) << c.answer;
    }
    // A time-out: the tag still there, then gone.
    chip_->control("script 40 " + pnFrame("d54101"));
    // The same controller error has two results: the tag is still in the field here, so it counts
    // as unresponsive; after the clear below it counts as removed.
    mifare("ffff10b0000104", SCARD_W_UNRESPONSIVE_CARD);
    chip_->control("mifare clear");
    chip_->control("script 40 " + pnFrame("d54101"));
    mifare("ffff10b0000104", SCARD_W_REMOVED_CARD);
    chip_->control("script 40 " + pnFrame("d54127"));
    // Error 27 gave 6a80 in the table above while the tag was there. With the field empty, removal
    // takes precedence over the status word.
    mifare("ffff10b0000104", SCARD_W_REMOVED_CARD);
}

TEST_F(MifareTest, ListingAnswersPastTheirBytes) {
    startWithTags({kUid4});
    // Two targets are announced, but the second entry ends before its identifier length. The whole
    // listing then fails; the complete first entry is not returned on its own.
    chip_->control("script 4a " + pnFrame("d54b02"
                                          "0100040804a1b2c3d4"
                                          "02000408"));
    EXPECT_EQ(mifare("ffff100000"), "6fff");
    // Here the identifier length says 7 while only 4 bytes follow.
    chip_->control("script 4a " + pnFrame("d54b01"
                                          "0100040807a1b2c3d4"));
    EXPECT_EQ(mifare("ffff100000"), "6fff");
}

}  // namespace
