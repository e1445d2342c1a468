// The report protocol of the token's reader chip: messages, both framings, both collections.
#include "hidreader/hid_protocol.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

using hidproto::Bytes;

namespace {

// The pattern runs 1, 8, 15 and so on modulo 256 and repeats only after 256 bytes. Chunks 64 bytes
// apart therefore differ (byte 0 is 1, byte 64 is 193), so a report that is lost, doubled or
// swapped shows up in a comparison.
Bytes apduOf(size_t length) {
    Bytes apdu(length);
    for (size_t i = 0; i < length; ++i)
        apdu[i] = static_cast<unsigned char>(i * 7 + 1);
    return apdu;
}

std::vector<size_t> sizes(const std::vector<Bytes>& writes) {
    std::vector<size_t> out;
    for (const auto& w : writes)
        out.push_back(w.size());
    return out;
}

}  // namespace

TEST(HidProtocol, CommandsOfTheChip) {
    struct Case {
        unsigned char ins;
        Bytes data;
        // Null where the message is too long to spell out; such a case is checked by its lengths
        // alone.
        const char* hex;
    };
    // Each message is 01, the instruction, a two-byte big-endian data length, then the data. The
    // last PPS byte is the XOR of those before it: ff ^ 11 ^ 96 = 78. The 300-byte APDU needs both
    // length bytes.
    const Case cases[] = {
        {hidproto::kGetStatus, {}, "01010000"},
        {hidproto::kPowerOn, {0}, "0180000100"},
        {hidproto::kPowerOff, {}, "01810000"},
        {hidproto::kToPcscMode, {}, "01b00000"},
        {hidproto::kCardPps, hidproto::ppsRequest(1, 0x96), "010a0004ff119678"},
        {hidproto::kReaderPps, hidproto::ppsRequest(0, 0x11), "010b0004ff1011fe"},
        {hidproto::kApduT1, apduOf(300), nullptr},
    };
    for (const auto& c : cases) {
        const Bytes m = hidproto::command(c.ins, c.data);
        if (c.hex) {
            EXPECT_EQ(peerkit::hex(m), c.hex);
        }
        ASSERT_EQ(m.size(), c.data.size() + 4);
        EXPECT_EQ(hidproto::announcedLength(m.data(), m.size()), c.data.size());
    }
}

TEST(HidProtocol, BridgeAndModuleFramings) {
    struct Case {
        size_t message;
        // Size of each write, counting the leading report id.
        std::vector<size_t> bridge;
        size_t moduleReports;
    };
    // A bridge write carries up to 64 message bytes after the id, and a message that fills its
    // last write is followed by one holding the id alone: 128 gives 65, 65, 1. Module reports
    // carry no id and round up, so 128 gives 2 and 300 gives 5.
    const Case cases[] = {
        {4, {5}, 1},
        {5, {6}, 1},
        {63, {64}, 1},
        {64, {65, 1}, 1},
        {65, {65, 2}, 2},
        {128, {65, 65, 1}, 2},
        {300, {65, 65, 65, 65, 45}, 5},
    };
    for (const auto& c : cases) {
        const Bytes message = apduOf(c.message);
        const auto writes = hidproto::bridgeWrites(message.data(), message.size());
        EXPECT_EQ(sizes(writes), c.bridge) << c.message;
        Bytes joined;
        for (const auto& w : writes) {
            EXPECT_EQ(w[0], 0) << "report id";
            joined.insert(joined.end(), w.begin() + 1, w.end());
        }
        EXPECT_EQ(joined, message);
        const auto reports = hidproto::moduleReports(message.data(), message.size());
        // Fatal on a mismatch, because the three-iterator std::equal below reads as many bytes
        // from padded as the message has.
        ASSERT_EQ(reports.size(), c.moduleReports) << c.message;
        Bytes padded;
        for (const auto& r : reports) {
            EXPECT_EQ(r.size(), 64u);
            padded.insert(padded.end(), r.begin(), r.end());
        }
        EXPECT_TRUE(std::equal(message.begin(), message.end(), padded.begin()));
        // Whatever follows the message in its last report must be zero: 300 bytes in five reports
        // leave 20.
        EXPECT_TRUE(std::all_of(padded.begin() + long(message.size()), padded.end(),
                                [](unsigned char b) { return b == 0; }));
    }
}

namespace {

// The reports of an answer with `length` data bytes (status given), 64 bytes each.
std::vector<Bytes> answerReports(size_t length, unsigned char status = 0) {
    // The header takes 4 bytes of the first report, so 300 data bytes start with 01 00 01 2c and
    // make a 304-byte message.
    Bytes message{0x01, status, static_cast<unsigned char>(length >> 8),
                  static_cast<unsigned char>(length)};
    const Bytes data = apduOf(length);
    message.insert(message.end(), data.begin(), data.end());
    return hidproto::moduleReports(message.data(), message.size());
}

}  // namespace

TEST(HidProtocol, BridgeCollectsAnswersAcrossReports) {
    struct Case {
        size_t length;
        size_t reports;
    };
    // The lengths sit on both sides of a report boundary: 60 + 4 fills one report exactly, 61 + 4
    // spills a single byte into a second, and 124 + 4 fills two.
    for (const Case c : {Case{0, 1}, Case{60, 1}, Case{61, 2}, Case{124, 2}, Case{300, 5}}) {
        hidproto::BridgeCollector collector;
        const auto reports = answerReports(c.length);
        size_t used = 0;
        for (const auto& r : reports) {
            ++used;
            if (collector.add(r.data(), long(r.size())) == hidproto::BridgeCollector::Step::Done)
                break;
        }
        // A lower count means the collector reported Done before the announced length had arrived.
        EXPECT_EQ(used, c.reports) << c.length;
        // The buffer keeps whole reports, header and padding included; the announced length is
        // what cuts the data out of it.
        EXPECT_EQ(collector.buffer().size(), 64 * c.reports);
        const auto a = hidproto::readAnswer(collector.buffer().data(), collector.received());
        // Fatal, since the data pointer is dereferenced below.
        ASSERT_NE(a.data, nullptr) << c.length;
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(Bytes(a.data, a.data + a.length), apduOf(c.length)) << "data from offset 4";
    }
}

TEST(HidProtocol, BridgeCollectionFailuresAndEarlyEnds) {
    const auto reports = answerReports(300);
    {
        hidproto::BridgeCollector c;  // first read fails
        EXPECT_EQ(c.add(reports[0].data(), -1), hidproto::BridgeCollector::Step::Failed);
    }
    {
        hidproto::BridgeCollector c;  // a later read fails
        EXPECT_EQ(c.add(reports[0].data(), 64), hidproto::BridgeCollector::Step::More);
        EXPECT_EQ(c.add(reports[1].data(), -2), hidproto::BridgeCollector::Step::Failed);
    }
    {
        hidproto::BridgeCollector c;  // a later read of 0 bytes: what arrived, and no more
        c.add(reports[0].data(), 64);
        c.add(reports[1].data(), 64);
        EXPECT_EQ(c.add(reports[2].data(), 0), hidproto::BridgeCollector::Step::Done);
        EXPECT_TRUE(c.endedEarly());
        EXPECT_EQ(c.buffer().size(), 128u);
        const auto a = hidproto::readAnswer(c.buffer().data(), c.received());
        // The length is still the announced one, although only 128 of the 304 bytes arrived, so a
        // caller has to test the data pointer before using the length.
        EXPECT_EQ(a.length, 300u);
        EXPECT_EQ(a.data, nullptr) << "data beyond what arrived is never offered";
    }
    {
        hidproto::BridgeCollector c;  // the first report opens the answer whatever byte 0 holds
        Bytes odd = reports[0];
        odd[0] = 0x7F;
        c.add(odd.data(), 64);
        EXPECT_EQ(c.reports(), 1u);
    }
    // A non-zero status does not stop collection: the answer completes as usual and readAnswer
    // hands the status on.
    const auto failed = answerReports(2, 0x6A);
    hidproto::BridgeCollector c;
    EXPECT_EQ(c.add(failed[0].data(), 64), hidproto::BridgeCollector::Step::Done);
    EXPECT_EQ(hidproto::readAnswer(c.buffer().data(), c.received()).status, 0x6A);
}

TEST(HidProtocol, ModuleCollectionSkipsToTheMarkerAndBoundsTheBuffer) {
    auto reports = answerReports(61);
    // Its first byte is not the 01 that opens an answer, so the collector has to pass over it; the
    // bridge's collector would take it as the start.
    reports.insert(reports.begin(), Bytes(64, 0x55));  // a stray report before the answer
    hidproto::ModuleCollector fits(300);
    hidproto::ModuleCollector small(30);
    for (const auto& r : reports) {
        fits.add(r.data(), r.size());
        small.add(r.data(), r.size());
    }
    // 4 header bytes and 61 data bytes, with the padding of the second report cut off.
    EXPECT_EQ(fits.answer().size(), 65u);
    EXPECT_EQ(Bytes(fits.answer().begin() + 4, fits.answer().end()), apduOf(61));
    hidproto::ModuleCollector again(30);
    hidproto::ModuleCollector::Step last{};
    for (const auto& r : reports)
        last = again.add(r.data(), r.size());
    EXPECT_EQ(last, hidproto::ModuleCollector::Step::TooBig);
}

TEST(HidProtocol, StatusRecordBits) {
    struct Case {
        unsigned char state;
        uint16_t type;
        bool present, powered;
    };
    // Bit 0 of the state means present and bit 1 powered, each read on its own: state 2 is powered
    // without being present.
    for (const Case c : {Case{0, 12, false, false}, Case{1, 12, true, false},
                         Case{3, 13, true, true}, Case{2, 13, false, true}}) {
        Bytes m(20, 0);
        m[0] = 1;
        // Announces 16 data bytes, which with the 4-byte header make up the 20-byte record.
        m[3] = 16;
        // The card type is big-endian at offsets 16 and 17.
        m[16] = uint8_t(c.type >> 8);
        m[17] = uint8_t(c.type);
        m[19] = c.state;
        hidproto::StatusRecord r;
        ASSERT_TRUE(hidproto::parseStatus(m.data(), m.size(), r));
        EXPECT_EQ(r.cardType, c.type);
        EXPECT_EQ(r.present(), c.present);
        EXPECT_EQ(r.powered(), c.powered);
        // The state is the last byte, at offset 19, so a record one byte short lacks it and is
        // refused.
        EXPECT_FALSE(hidproto::parseStatus(m.data(), 19, r));
    }
}
