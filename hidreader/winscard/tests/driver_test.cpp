// The chip driver against a scripted transport: the reports each command writes, and what each
// answer shape gives.
#include "hidreader/winscard/acr100d.h"
#include "hidreader/winscard/tests/scripted_bus.h"

#include <gtest/gtest.h>

#include <functional>

using namespace winscardtest;

namespace {

// Drives each chip command against a fake bus and checks both directions: the exact bytes written
// and the result code or record returned. The fixture opens the device in SetUp and closes it in
// TearDown, so the bus must be installed before the one and outlive the other. Nothing runs in
// parallel, so a test scripts the answer with bus.answer first, makes the call, and then reads
// bus.writes through sent(). Expected messages have a four-byte header (1, command, two length
// bytes, high first) followed by the data, zero-filled to whole 64-byte reports.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ACR100D_Open(&dev, "/acr100d/0"), ACR_OK); }
    void TearDown() override { ACR100D_Close(&dev); }
    // The command message the writes carried: report id 0 and 64 bytes each, joined.
    Bytes sent() const {
        Bytes all;
        for (const Bytes& w : bus.writes) {
            EXPECT_EQ(w.size(), 65u);
            EXPECT_EQ(w[0], 0);
            all.insert(all.end(), w.begin() + 1, w.end());
        }
        return all;
    }
    // Resizing also cuts, so a message longer than 64 * reports bytes needs the larger reports
    // argument.
    static Bytes padded(const std::string& message, size_t reports = 1) {
        Bytes m = hex(message);
        m.resize(64 * reports, 0);
        return m;
    }
    ScriptedBus bus;
    // Declared after bus because it takes a reference to it; being destroyed first, it never
    // refers to a dead bus.
    BusInstalled installed{bus};
    ACR100D_DEVICE dev;
};

// A status record message: ten bytes, max_c, max_r, card type, selection, card state.
Bytes statusData(unsigned char type, unsigned char state) {
    Bytes d(10, 0);
    d.insert(d.end(), {0x20, 0x21, 0, type, 0x05, state});
    return d;
}

// The three ResetCard modes differ in their data: mode 0 sends one byte 00, mode 1 sends no data
// and a zero length, and mode 3 sends 03 and accepts null for the ATR and its length.
TEST_F(DriverTest, CommandsWritePaddedReports) {
    unsigned char atr[50];
    uint32_t atrLen = sizeof atr;
    const unsigned char pps[4] = {0xFF, 0x11, 0x18, 0xF6};
    struct Case {
        std::function<uint32_t()> call;
        std::string message;
    } cases[] = {
        {[&] {
             ACR100D_STATUS s;
             return ACR100D_GetStatus(&dev, &s);
         },
         "01010000"},
        {[&] { return ACR100D_SelectCardType(&dev, 0); }, "0102000100"},
        {[&] { return ACR100D_SetOption(&dev, 0); }, "0107000100"},
        {[&] { return ACR100D_SetReaderPPS(&dev, pps, 4); }, "010B0004FF1118F6"},
        {[&] { return ACR100D_ResetCard(&dev, 0, atr, &atrLen); }, "0180000100"},
        {[&] { return ACR100D_ResetCard(&dev, 1, atr, &atrLen); }, "01800000"},
        {[&] { return ACR100D_ResetCard(&dev, 3, nullptr, nullptr); }, "0180000103"},
        {[&] { return ACR100D_PowerOffCard(&dev); }, "01810000"},
    };
    for (const Case& c : cases) {
        bus.writes.clear();
        // GetStatus needs a full record to succeed, while the other commands here accept an answer
        // without data.
        bus.answer(c.message == "01010000" ? statusData(13, 3) : Bytes{});
        EXPECT_EQ(c.call(), ACR_OK) << c.message;
        EXPECT_EQ(sent(), padded(c.message)) << c.message;
    }
    // No answer is scripted for the mode change, so it has to succeed without one, where GetStatus
    // would report a timeout.
    bus.writes.clear();
    EXPECT_EQ(ACR100D_ChangeToPCSCMode(&dev), ACR_OK);
    EXPECT_EQ(sent(), padded("01B00000"));
}

TEST_F(DriverTest, ApduLengthsAndReports) {
    // The lengths sit on report boundaries: 60 plus the four header bytes fills one report
    // exactly, 61 spills into a second, 124 fills two, and 296 is the longest APDU taken.
    for (size_t length : {1u, 60u, 61u, 124u, 296u}) {
        bus.writes.clear();
        Bytes apdu(length, 0xA5);
        bus.answer({0x90, 0x00});
        unsigned char rsp[300];
        uint32_t rspLen = sizeof rsp;
        ASSERT_EQ(ACR100D_ExchangeAPDU_T1(&dev, apdu.data(), uint32_t(length), rsp, &rspLen),
                  ACR_OK);
        EXPECT_EQ(rspLen, 2u);
        Bytes message{1, 0xA1, static_cast<unsigned char>(length >> 8),
                      static_cast<unsigned char>(length)};
        message.insert(message.end(), apdu.begin(), apdu.end());
        // Rounds up: 61 gives 65 bytes and (65 + 63) / 64 = 2 reports, while 60 gives 64 bytes and
        // 127 / 64 = 1.
        const size_t reports = (message.size() + 63) / 64;
        EXPECT_EQ(bus.writes.size(), reports) << length;
        message.resize(reports * 64, 0);
        EXPECT_EQ(sent(), message) << length;
    }
    // One byte over the limit and a response buffer of size zero are both refused before anything
    // reaches the bus, which the empty write list confirms.
    Bytes big(297, 0);
    unsigned char rsp[300];
    uint32_t rspLen = sizeof rsp;
    bus.writes.clear();
    EXPECT_EQ(ACR100D_ExchangeAPDU_T0(&dev, big.data(), 297, rsp, &rspLen), ACR_INVALID);
    rspLen = 0;
    EXPECT_EQ(ACR100D_ExchangeAPDU_T0(&dev, big.data(), 5, rsp, &rspLen), ACR_INVALID);
    EXPECT_TRUE(bus.writes.empty());
}

TEST_F(DriverTest, AnswerShapes) {
    const Bytes atr47(47, 0x3B);
    struct Case {
        const char* what;
        std::function<void()> script;
        uint32_t expected;
    } cases[] = {
        {"status record", [&] { bus.answer(statusData(13, 3)); }, ACR_OK},
        {"19-byte status", [&] { bus.answer(Bytes(15, 0)); }, ACR_SHORT},
        {"non-zero status byte", [&] { bus.answer(statusData(13, 3), 0xFE); }, ACR_COMM},
        {"reports before the answer skipped",
         [&] {
             bus.reads.push_back({64, Bytes(64, 0x02)});
             bus.reads.push_back({64, Bytes(64, 0x00)});
             bus.answer(statusData(12, 1));
         },
         ACR_OK},
        {"answer beyond the buffer", [&] { bus.answer(Bytes(30, 0)); }, ACR_SMALL},
        {"announced beyond what arrives, then silence",
         [&] { bus.answer(statusData(13, 3), 0, 60); }, ACR_TIMEOUT},
        {"silence", [] {}, ACR_TIMEOUT},
        {"failed read",
         [&] {
             bus.reads.push_back({-1, {}});
         },
         ACR_COMM},
    };
    for (const Case& c : cases) {
        // Drops what an earlier case left unread, as a refused answer might otherwise be taken for
        // the next case's.
        bus.reads.clear();
        c.script();
        ACR100D_STATUS s;
        EXPECT_EQ(ACR100D_GetStatus(&dev, &s), c.expected) << c.what;
    }
    bus.reads.clear();
    bus.answer(statusData(13, 3));
    ACR100D_STATUS s;
    ASSERT_EQ(ACR100D_GetStatus(&dev, &s), ACR_OK);
    EXPECT_EQ(s.c_type, 13);
    EXPECT_EQ(s.c_stat, 3);
    EXPECT_EQ(s.max_c, 0x20);
    EXPECT_EQ(s.max_r, 0x21);
    EXPECT_EQ(s.c_sel, 5);

    // An ATR of 47 bytes does not fit the 50-byte answer buffer; one of 46 does.
    unsigned char atr[50];
    uint32_t atrLen = sizeof atr;
    bus.answer(atr47);
    EXPECT_EQ(ACR100D_ResetCard(&dev, 0, atr, &atrLen), ACR_SMALL);
    bus.answer(Bytes(46, 0x3B));
    EXPECT_EQ(ACR100D_ResetCard(&dev, 0, atr, &atrLen), ACR_OK);
    EXPECT_EQ(atrLen, 46u);
    // Here the answer fits the driver's buffer but not the caller's: 11 bytes against a capacity
    // of 10.
    atrLen = 10;
    bus.answer(Bytes(11, 0x3B));
    EXPECT_EQ(ACR100D_ResetCard(&dev, 0, atr, &atrLen), ACR_SMALL);
}

TEST_F(DriverTest, CardPpsNeedsItsEcho) {
    // The last byte is the XOR of the others: FF ^ 10 ^ 96 = 79.
    const unsigned char pps[4] = {0xFF, 0x10, 0x96, 0x79};
    bus.answer(Bytes(pps, pps + 4));
    EXPECT_EQ(ACR100D_SetCardPPS(&dev, pps, 4), ACR_OK);
    // This reply is well formed too (FF ^ 10 ^ 11 = FE), so it is refused for differing from the
    // request and not for a bad check byte.
    bus.answer({0xFF, 0x10, 0x11, 0xFE});
    EXPECT_EQ(ACR100D_SetCardPPS(&dev, pps, 4), ACR_COMM);
    bus.answer({0xFF, 0x10});
    EXPECT_EQ(ACR100D_SetCardPPS(&dev, pps, 4), ACR_SHORT);
    EXPECT_EQ(ACR100D_SetCardPPS(&dev, pps, 3), ACR_INVALID);
}

TEST_F(DriverTest, ReportsQueuedBeforeACommandAreNotItsAnswer) {
    // A late answer and another handle's answer wait in the queue; the driver reads them away
    // before it writes, so the record it returns is the one answering its own command.
    bus.answer(statusData(13, 3));
    // Moves the finished reports from the scripted reads to the queue, so they are already waiting
    // when the command starts.
    for (Read& r : bus.reads)
        bus.queued.push_back(r.report);
    bus.reads.clear();
    // It begins with 1 as an answer does, so skipping reports by their first byte would not get
    // rid of it.
    bus.queued.push_back(Bytes(64, 0x01));
    bus.answer(statusData(12, 1));
    ACR100D_STATUS s;
    ASSERT_EQ(ACR100D_GetStatus(&dev, &s), ACR_OK);
    // Type 12 and state 1 come from the second answer; 13 and 3 would mean the stale record was
    // returned.
    EXPECT_EQ(s.c_type, 12);
    EXPECT_EQ(s.c_stat, 1);
    EXPECT_TRUE(bus.queued.empty());
}

TEST(DriverPaths, EnumerateOpenAndClose) {
    ScriptedBus bus;
    BusInstalled installed(bus);
    bus.devices = 2;
    char** paths = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ACR100D_Enumerate(kAcrVendor, kAcrProduct, &paths, &count), ACR_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(paths[0], "/acr100d/0");
    EXPECT_STREQ(paths[1], "/acr100d/1");
    EXPECT_EQ(ACR100D_FreeDevicePath(paths, count), ACR_OK);
    // An unknown vendor is a successful search with zero results, not an error.
    EXPECT_EQ(ACR100D_Enumerate(0x1234, kAcrProduct, &paths, &count), ACR_OK);
    EXPECT_EQ(count, 0u);

    ACR100D_DEVICE dev;
    struct Case {
        const char* path;
        // A well-formed path whose index has no device gives ACR_COMM, as index 2 does with two
        // devices; a path that does not parse, or null, gives ACR_INVALID.
        uint32_t expected;
    } cases[] = {{"/acr100d/1", ACR_OK},       {"/acr100d/2", ACR_COMM},
                 {"/acr100d/-1", ACR_INVALID}, {"/acr100d/1x", ACR_INVALID},
                 {"/acr100d/", ACR_INVALID},   {"/acr100e/0", ACR_INVALID},
                 {nullptr, ACR_INVALID}};
    for (const Case& c : cases) {
        EXPECT_EQ(ACR100D_Open(&dev, c.path), c.expected) << (c.path ? c.path : "null");
        if (c.expected == ACR_OK) {
            EXPECT_STREQ(dev.devicePath, c.path);
            EXPECT_EQ(dev.readTimeout, kAcrNoLimit);
            EXPECT_EQ(ACR100D_Close(&dev), ACR_OK);
        }
    }
    // Each successful open above was closed again, so this close meets a device that is not open.
    EXPECT_EQ(ACR100D_Close(&dev), ACR_COMM);  // not open
    EXPECT_EQ(ACR100D_Close(nullptr), ACR_INVALID);
}

}  // namespace
