/*
 * Frames messages for the HID reader and reassembles its answers, doing no I/O itself. A message
 * is a header of marker, instruction and big-endian length, then the data, cut into pieces of
 * kReportSize. The collectors take one incoming report at a time, fix the expected total from the
 * opening report's header and ask for more until it is reached.
 */
#include "hidreader/hid_protocol.h"

#include <algorithm>

namespace hidproto {

Bytes command(unsigned char ins, const unsigned char* data, size_t length) {
    Bytes m{kMarker, ins, static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length & 0xFF)};
    if (length > 0)
        m.insert(m.end(), data, data + length);
    return m;
}

// Every write starts with a zero byte, the report ID hidapi expects for unnumbered reports. The
// last write is made even with nothing left: 64 bytes give writes of 65 and 1.
std::vector<Bytes> bridgeWrites(const unsigned char* message, size_t length) {
    std::vector<Bytes> writes;
    size_t at = 0;
    while (length - at >= kReportSize) {
        Bytes w{0};
        w.insert(w.end(), message + at, message + at + kReportSize);
        writes.push_back(std::move(w));
        at += kReportSize;
    }
    Bytes last{0};
    last.insert(last.end(), message + at, message + length);
    writes.push_back(std::move(last));
    return writes;
}

std::vector<Bytes> moduleReports(const unsigned char* message, size_t length) {
    std::vector<Bytes> reports;
    for (size_t at = 0; at < length; at += kReportSize) {
        const size_t n = std::min(kReportSize, length - at);
        Bytes r(message + at, message + at + n);
        r.resize(kReportSize, 0);
        reports.push_back(std::move(r));
    }
    return reports;
}

size_t announcedLength(const unsigned char* message, size_t size) {
    if (size < kHeaderSize)
        return 0;
    return (size_t(message[2]) << 8) | message[3];
}

BridgeCollector::Step BridgeCollector::add(const unsigned char* report, long count) {
    if (count < 0)
        return Step::Failed;
    // Silence after the first report ends the answer as Done; only endedEarly_ marks it as cut.
    if (count == 0 && reports_ > 0) {
        endedEarly_ = true;
        return Step::Done;
    }
    const size_t n = std::min(size_t(count), kReportSize);
    const size_t at = buffer_.size();
    buffer_.resize(at + kReportSize, 0);
    std::copy(report, report + n, buffer_.begin() + long(at));
    // Signed, since padding may overshoot: length 100 expects 104, leaving 40, then -24 after two
    // full reports.
    if (reports_ == 0)
        remaining_ = long(announcedLength(report, n) + kHeaderSize);
    ++reports_;
    received_ += n;
    remaining_ -= long(n);
    return remaining_ > 0 ? Step::More : Step::Done;
}

ModuleCollector::Step ModuleCollector::add(const unsigned char* report, size_t count) {
    count = std::min(count, kReportSize);
    if (!opened_) {
        // Reports before the one opening with the marker are skipped.
        if (count < kHeaderSize || report[0] != kMarker)
            return Step::More;
        opened_ = true;
        total_ = announcedLength(report, count) + kHeaderSize;
    }
    const size_t take = std::min(total_ - seen_, count);
    // After an overflow nothing more is stored, but counting goes on, so the whole message is
    // consumed before TooBig.
    if (seen_ + take <= capacity_ && !overflow_)
        answer_.insert(answer_.end(), report, report + take);
    else
        overflow_ = true;
    seen_ += take;
    if (seen_ < total_)
        return Step::More;
    return overflow_ ? Step::TooBig : Step::Done;
}

Answer readAnswer(const unsigned char* message, size_t received) {
    Answer a;
    if (received < kHeaderSize)
        return a;
    a.status = message[1];
    a.length = announcedLength(message, received);
    // Data is set only when all announced bytes arrived; status and length are filled regardless.
    if (a.length <= received - kHeaderSize)
        a.data = message + kHeaderSize;
    return a;
}

bool parseStatus(const unsigned char* message, size_t received, StatusRecord& out) {
    if (received < 20)
        return false;
    out.maxC = message[14];
    out.maxR = message[15];
    out.cardType = uint16_t((message[16] << 8) | message[17]);
    out.cardSelect = message[18];
    out.cardState = message[19];
    return true;
}

// The last byte makes the XOR of all four zero: protocol 1 with ta1 0x18 gives FF 11 18 F6.
Bytes ppsRequest(int protocol, unsigned char ta1) {
    const unsigned char pps0 = static_cast<unsigned char>(0x10 | (protocol & 1));
    return {0xFF, pps0, ta1, static_cast<unsigned char>(0xFF ^ pps0 ^ ta1)};
}

}  // namespace hidproto
