// The card objects: protocols read from ATRs (checked against pyscard's ATR parser), TA1,
// handle copies and their ids, validity, the transaction lock across processes, and the
// contactless ATRs (checked with pyscard and pcsc-tools' ATR_analysis).
#include "hidreader/bridge/reader.h"
#include "hidreader/tests/reader_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

using peerkit::Bytes;

// A reader whose status the test sets; it counts the device queries a status costs.
class StatusReader final : public CSCardReader {
public:
    explicit StatusReader(const hid_device_info* info)
        : CSCardReader(nullptr, info, 0, "", "Status") {}
    bool startup() override { return true; }
    bool shutdown() override { return true; }
    // Stands in for a device query: it always succeeds, hands back whatever the test put in state,
    // and leaves a trace in queries and forced, so that a test can tell an answer that asked the
    // reader from one that did not.
    bool getCurrentStatus(unsigned int& out, bool force) override {
        ++queries;
        forced = force;
        out = state;
        return true;
    }
    bool getStatus(SCARD_READERSTATE*) override { return false; }
    bool powerCard() override { return true; }
    bool unpowerCard() override { return true; }
    bool resetCard() override { return true; }
    bool negotiateCard() override { return true; }
    LONG transmitCard(unsigned long, const unsigned char*, unsigned short, unsigned char*,
                      unsigned short*, unsigned short) override {
        return SCARD_E_UNEXPECTED;
    }
    LONG scardControl(unsigned long, const unsigned char*, unsigned short, unsigned char*,
                      unsigned short*) override {
        return SCARD_E_UNEXPECTED;
    }
    bool verifyTagPresent() override { return false; }
    // SCARD_STATE_* bits, given out unchanged by getCurrentStatus.
    unsigned state = 0;
    int queries = 0;
    // The force flag of the latest query only; it means nothing until queries has gone up.
    bool forced = false;
};

// Gives each test a reader of its own with a settable status. The cards get a raw pointer to it;
// as locals of the test body they are gone before TearDown destroys the reader.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the reader is built, and inherited by a forked child, so both processes see
        // the same temporary directory, while no two tests share one.
        setenv("TMPDIR", locks_.path().c_str(), 1);
        CSCardReader::setTransport(std::make_unique<readertest::ScriptedTransport>(script_));
        // hidapi declares path as a plain char*, hence the cast; the literal must never be written
        // through it.
        info_.path = const_cast<char*>("/dev/hidraw-status");
        reader_ = std::make_unique<StatusReader>(&info_);
    }
    void TearDown() override {
        // The reader goes first, so that it never outlives the transport installed for it.
        reader_.reset();
        CSCardReader::setTransport(nullptr);
    }
    peerkit::TempDir locks_;
    readertest::Script script_;
    hid_device_info info_{};
    // Declared after info_, whose address it is given, so it would also be destroyed before it.
    std::unique_ptr<StatusReader> reader_;
};

// One line per ATR, in order: the Python script reads its input line by line.
std::string hexList(const std::vector<Bytes>& atrs) {
    std::string all;
    for (const auto& a : atrs)
        all += peerkit::toHex(a) + "\n";
    return all;
}

// pyscard's view of each ATR: "T0 T1" as 0/1, or "x" where its parser gives up.
std::vector<std::string> pyscardProtocols(const std::vector<Bytes>& atrs) {
    // Prints exactly one line per input line, also when the parser throws, so that line i of the
    // output belongs to ATR i. An "x" can never equal the test's own "0 1" form, so an ATR that
    // pyscard refuses shows up as a mismatch.
    const std::string script =
        "import sys\n"
        "from smartcard.ATR import ATR\n"
        "for line in sys.stdin:\n"
        "    b = list(bytes.fromhex(line.strip()))\n"
        "    try:\n"
        "        a = ATR(b)\n"
        "        print(int(a.isT0Supported()), int(a.isT1Supported()))\n"
        "    except Exception:\n"
        "        print('x')\n";
    std::istringstream out(peerkit::runOk({"/usr/bin/python3", "-c", script}, hexList(atrs)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

// A random ATR: T0 and a chain of TDs with random TA/TB/TC bits, historical bytes and TCK.
Bytes randomAtr(std::mt19937_64& rng) {
    // TS (direct convention), which the checksum at the end leaves out.
    Bytes atr = {0x3B};
    // The number of TD bytes in the chain, 0 to 3.
    const unsigned groups = unsigned(rng() % 4);
    const unsigned historical = unsigned(rng() % 16);
    // The high half of T0 announces what follows: 0x10 TA, 0x20 TB, 0x40 TC, 0x80 TD. The low half
    // counts the historical bytes. With y = 0x90 and historical = 5, T0 is 0x95: TA1, TD1 and five
    // historical bytes.
    unsigned char y = static_cast<unsigned char>((rng() & 0x70) | (groups > 0 ? 0x80 : 0));
    atr.push_back(static_cast<unsigned char>(y | historical));
    // Each pass writes the bytes announced by the previous T0 or TD, then the next TD. With groups
    // = 2, pass 0 writes TD1 with 0x80 set, pass 1 writes TD2 without it, and pass 2 writes only
    // the TA, TB and TC that TD2 announced and stops.
    for (unsigned g = 0; g <= groups; ++g) {
        for (unsigned bit : {0x10u, 0x20u, 0x40u})
            if (y & bit)
                atr.push_back(static_cast<unsigned char>(rng()));
        if (!(y & 0x80))
            break;
        // Two times in three T=0 or T=1, otherwise any value from 0 to 15, so that protocols a
        // card object does not report also turn up in the chain.
        const unsigned char protocol =
            static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 16 : rng() % 2);
        y = static_cast<unsigned char>((rng() & 0x70) | (g + 1 < groups ? 0x80 : 0));
        atr.push_back(static_cast<unsigned char>(y | protocol));
    }
    for (unsigned i = 0; i < historical; ++i)
        atr.push_back(static_cast<unsigned char>(rng()));
    // TCK makes the XOR of everything from T0 to the end zero. It is added to every ATR, also to
    // those that name only T=0.
    unsigned char tck = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

TEST_F(CardTest, ProtocolsAgreeWithPyscard) {
    std::vector<Bytes> atrs = {
        peerkit::fromHex<Bytes>("3B021450"),
        peerkit::fromHex<Bytes>("3B8E800180"
                                "0000000000000000000000000000"),
        peerkit::fromHex<Bytes>("3B8F8001804F0CA000000306030001000000006A"),
        peerkit::fromHex<Bytes>("3B959640F0"),
        peerkit::fromHex<Bytes>("3BF81300008131FE15"),
    };
    auto rng = peerkit::seededGenerator();
    for (int i = 0; i < 200; ++i)
        atrs.push_back(randomAtr(rng));
    const auto expected = pyscardProtocols(atrs);
    // Must stop the test on a mismatch: the loop below indexes expected by the ATR's position.
    ASSERT_EQ(expected.size(), atrs.size());
    for (size_t i = 0; i < atrs.size(); ++i) {
        // The bytes sit at the end of a heap block of their own size: ASan sees any over-read.
        auto copy = std::make_unique<unsigned char[]>(atrs[i].size());
        std::memcpy(copy.get(), atrs[i].data(), atrs[i].size());
        CSCardCard card(reader_.get(), copy.get(), unsigned(atrs[i].size()));
        const unsigned long p = card.getSupportedProtocols();
        // Bit 1 is T=0 and bit 2 is T=1, written in the order in which the script prints them.
        const std::string ours =
            std::to_string(int((p & 1) != 0)) + " " + std::to_string(int((p & 2) != 0));
        EXPECT_EQ(ours, expected[i]) << peerkit::toHex(atrs[i]);
    }
}

TEST_F(CardTest, AtrCutBeforeAnnouncedTdOffersNothing) {
    // Each prefix of ATRs whose TD chain runs on: never read past the ATR.
    for (const char* hex : {"3B8E800180", "3BF81300008131FE15", "3BD0"}) {
        const Bytes atr = peerkit::fromHex<Bytes>(hex);
        for (size_t n = 2; n <= atr.size(); ++n) {
            auto copy = std::make_unique<unsigned char[]>(n);
            std::memcpy(copy.get(), atr.data(), n);
            CSCardCard card(reader_.get(), copy.get(), unsigned(n));
            // 8E, F8 and D0 all have 0x80 set, so a two-byte prefix announces a TD1 that it does
            // not hold. The answer must then be no protocol at all, not the T=0 that an ATR
            // without any TD stands for.
            if (std::string(hex) == "3BD0" || (n < 3 && atr[1] & 0x80))
                EXPECT_EQ(card.getSupportedProtocols(), 0u) << hex << " " << n;
        }
    }
    CSCardCard cut(reader_.get(), peerkit::fromHex<Bytes>("3B80").data(), 2);
    EXPECT_EQ(cut.getSupportedProtocols(), 0u);
}

TEST_F(CardTest, Ta1OnlyWhenAnnouncedAndHeld) {
    // T0 = 95 has bit 0x10, so the next byte, 96, is TA1. T0 = 02 lacks it, so 14 is a historical
    // byte and the result is 0. 3B10 announces TA1 but ends before it, which also gives 0.
    struct Case {
        const char* atr;
        unsigned char ta1;
    } cases[] = {{"3B959640F0", 0x96}, {"3B021450", 0x00}, {"3B10", 0x00}, {"3B1096", 0x96}};
    for (const auto& c : cases) {
        const Bytes atr = peerkit::fromHex<Bytes>(c.atr);
        CSCardCard card(reader_.get(), atr.data(), unsigned(atr.size()));
        EXPECT_EQ(card.getAtrTA1(), c.ta1) << c.atr;
    }
}

TEST_F(CardTest, CopiesUseTwoIdsAndCarryTheReadersView) {
    CSCardNfcCard card(reader_.get(), nullptr, 0);
    const unsigned char target[] = {0x01, 0x04, 0x00};
    card.updateAts(target, sizeof target);
    card.m_bPowered = true;
    card.m_bPresent = true;
    card.m_dwProtocol = SCARD_PROTOCOL_T1;
    card.m_bNegotiated = true;
    const uint32_t n = card.getId();
    std::unique_ptr<CSCardCard> a(card.dupCard());
    std::unique_ptr<CSCardCard> b(card.dupCard());
    // Each copy's id lies two above the previous one: n + 2, then n + 4.
    EXPECT_EQ(a->getId(), n + 2);
    EXPECT_EQ(b->getId(), n + 4);
    // The copy is a plain card, although it carries the ATR that the NFC card built from its
    // target data.
    EXPECT_EQ(dynamic_cast<CSCardNfcCard*>(a.get()), nullptr);
    // 83 stands for three historical bytes, 80 and 01 offer T=0 and T=1, then come the target
    // bytes. TCK is 83^80^01^01^04^00 = 07.
    EXPECT_EQ(peerkit::hex(a->getAtr(), a->getAtrLen()), "3b83800101040007");
    EXPECT_TRUE(a->m_bPowered && a->m_bPresent);
    EXPECT_EQ(a->m_dwProtocol, SCARD_PROTOCOL_T1);
    // Power, presence and protocol carry over to a copy; the negotiated flag, set above on the
    // original, does not, and neither does a hold on the reader.
    EXPECT_FALSE(a->m_bNegotiated);
    EXPECT_FALSE(a->isReaderAcquired());
    EXPECT_EQ(a->getSupportedProtocols(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    // The copy has an ATR, so it is checked against the reader; the NFC card itself never is.
    reader_->state = SCARD_STATE_EMPTY;
    EXPECT_FALSE(a->isValid(nullptr, false));
    EXPECT_TRUE(card.isValid(nullptr, true));
    // The single query is the copy's. The NFC card was constructed without an ATR and stays valid
    // unasked, even when forced and with the reader empty.
    EXPECT_EQ(reader_->queries, 1);
}

TEST_F(CardTest, ValidityTable) {
    // A card already invalid is asked about again only when forced, and can then become valid once
    // more. An unpowered card counts as invalid unless it is also in use.
    struct Case {
        const char* name;
        bool noAtr;
        bool validBefore;
        unsigned state;
        bool force;
        bool valid;
        bool reset;  // as left by the call (starts true to see "untouched")
        int queries;
    } cases[] = {
        {"no ATR", true, true, SCARD_STATE_EMPTY, true, true, true, 0},
        {"present", false, true, SCARD_STATE_PRESENT, false, true, false, 1},
        {"unpowered", false, true, SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED, false, false, true,
         1},
        {"in use", false, true, SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED | SCARD_STATE_INUSE,
         false, true, false, 1},
        {"gone", false, true, SCARD_STATE_EMPTY, false, false, false, 1},
        {"invalid, no force", false, false, SCARD_STATE_PRESENT, false, false, true, 0},
        {"invalid, forced", false, false, SCARD_STATE_PRESENT, true, true, false, 1},
        {"invalid, forced, gone", false, false, SCARD_STATE_EMPTY, true, false, false, 1},
    };
    const Bytes atr = peerkit::fromHex<Bytes>("3B021450");
    for (const auto& c : cases) {
        CSCardCard card(reader_.get(), c.noAtr ? nullptr : atr.data(),
                        c.noAtr ? 0 : unsigned(atr.size()));
        if (!c.validBefore)
            card.invalidate();
        reader_->state = c.state;
        // One reader serves all the cases, so the count starts afresh for each.
        reader_->queries = 0;
        bool reset = true;
        EXPECT_EQ(card.isValid(&reset, c.force), c.valid) << c.name;
        EXPECT_EQ(reset, c.reset) << c.name;
        EXPECT_EQ(reader_->queries, c.queries) << c.name;
        // Without a query, forced still holds the value of an earlier case.
        if (c.queries)
            EXPECT_EQ(reader_->forced, c.force) << c.name;
    }
}

TEST_F(CardTest, UpdateAtrKeepsTheNoAtrFlag) {
    // Whether a card counts as having no ATR is settled at construction. The ATR given later does
    // supply the protocols, but validity still never asks the reader, which here reports an empty
    // slot.
    CSCardCard card(reader_.get(), nullptr, 0);
    const Bytes atr = peerkit::fromHex<Bytes>("3B021450");
    EXPECT_TRUE(card.updateAtr(atr.data(), unsigned(atr.size())));
    EXPECT_EQ(card.getSupportedProtocols(), SCARD_PROTOCOL_T0);
    reader_->state = SCARD_STATE_EMPTY;
    EXPECT_TRUE(card.isValid(nullptr, true));
    EXPECT_EQ(reader_->queries, 0);
}

// The transaction lock: another process's beginTransaction waits while a card holds it.
TEST_F(CardTest, HeldLockMakesAnotherProcessWait) {
    // The lock must be let go both by releaseReader and by destroying the card that holds it.
    for (bool byDelete : {false, true}) {
        auto card = std::make_unique<CSCardCard>(reader_.get(), nullptr, 0);
        // Starts true, so the first acquisition has to write false. The second, by the same card,
        // must return at once and report the hold.
        bool already = true;
        ASSERT_TRUE(card->acquireReader(&already));
        EXPECT_FALSE(already);
        card->acquireReader(&already);
        EXPECT_TRUE(already);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A reader of the child's own, built from the same info_, so that it competes for the
            // same lock.
            StatusReader other(&info_);
            other.beginTransaction();
            other.endTransaction();
            // Leaves without running destructors or exit handlers, which would otherwise act on
            // the child's copies of the parent's card, temporary directory and test framework.
            _exit(0);
        }
        // Time for the child to reach beginTransaction. A child still starting up looks just like
        // one that waits, so a much shorter pause would weaken the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = 0;
        // With WNOHANG, 0 means that the child is still running; its pid would mean that it got
        // through the held lock.
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the other process did not wait";
        if (byDelete)
            card.reset();
        else
            EXPECT_TRUE(card->releaseReader());
        // Waits without a limit: if the lock were not let go, the test would hang here.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (card) {
            EXPECT_FALSE(card->isReaderAcquired());
            // Releasing a reader that is no longer held succeeds too.
            EXPECT_TRUE(card->releaseReader());
        }
    }
}

TEST_F(CardTest, ContactlessAtrs) {
    struct Case {
        const char* target;
        const char* atr;
    } cases[] = {
        {"", "3b80800101"},
        {"010400", "3b83800101040007"},
        {"0100040804a1b2c3d4", ""},
        {"0102030405060708090a0b0c0d0e0f1011121314", ""},
    };
    std::vector<Bytes> atrs;
    for (const auto& c : cases) {
        const Bytes data = peerkit::fromHex<Bytes>(c.target);
        CSCardNfcCard a(reader_.get(), nullptr, 0), b(reader_.get(), nullptr, 0);
        // ATS and ATQB data enter by different methods but must give the same ATR.
        a.updateAts(data.data(), unsigned(data.size()));
        b.updateAtqb(data.data(), unsigned(data.size()));
        const std::string atr = peerkit::hex(a.getAtr(), a.getAtrLen());
        EXPECT_EQ(atr, peerkit::hex(b.getAtr(), b.getAtrLen()));
        if (*c.atr)
            EXPECT_EQ(atr, c.atr);
        // Five bytes surround the data: TS, T0, TD1, TD2 and TCK. The count in T0 has four bits,
        // so at most 15 data bytes fit: the 20-byte target is cut to 15 and gives 20 bytes in all,
        // with T0 = 8F.
        EXPECT_EQ(a.getAtrLen(), std::min<size_t>(data.size(), 15) + 5);
        EXPECT_EQ(a.getAtr()[1], 0x80 | std::min<size_t>(data.size(), 15));
        EXPECT_EQ(a.getSupportedProtocols(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
        // Copied out, because both cards end with this pass and the tools run after the loop.
        atrs.emplace_back(a.getAtr(), a.getAtr() + a.getAtrLen());
    }
    for (const auto& p : pyscardProtocols(atrs))
        EXPECT_EQ(p, "1 1");
    // ATR_analysis reads its card list from HOME; a fresh empty one keeps it off the network.
    peerkit::TempDir home;
    std::filesystem::create_directories(home.path() / ".cache");
    peerkit::writeFile(home.path() / ".cache" / "smartcard_list.txt", std::string());
    for (const auto& atr : atrs) {
        // env changes HOME for the tool alone, not for this process. The verdict is read from the
        // tool's text.
        const auto r = peerkit::run({"/usr/bin/env", "HOME=" + home.path().string(),
                                     "/usr/bin/ATR_analysis", peerkit::toHex(atr)});
        EXPECT_NE(r.output.find("(correct checksum)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Protocol T = 0"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Protocol T = 1"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Updating"), std::string::npos) << r.output;
    }
}

}  // namespace
