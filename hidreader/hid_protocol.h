// The report protocol of the token's HID reader chip: command and answer messages, their framing
// into 64-byte HID reports (the bridge's unpadded writes and the module driver's padded reports),
// the collection of an answer from input reports, the status record and the PPS request.
//
// Everything here works on bytes only: the transports that move the reports use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hidproto {

using Bytes = std::vector<unsigned char>;

inline constexpr size_t kReportSize = 64;
inline constexpr size_t kHeaderSize = 4;
inline constexpr unsigned char kMarker = 0x01;

// Command codes of the reader chip.
enum Ins : unsigned char {
    kGetStatus = 0x01,
    kSelectCardType = 0x02,
    kSetOption = 0x07,
    kCardPps = 0x0A,
    kReaderPps = 0x0B,
    kPowerOn = 0x80,
    kPowerOff = 0x81,
    kApduT0 = 0xA0,
    kApduT1 = 0xA1,
    kToPcscMode = 0xB0,
    kControl04 = 0xFE,
    kControl08 = 0xFF,
};

// 01, INS, the data length big-endian, the data.
Bytes command(unsigned char ins, const unsigned char* data, size_t length);
inline Bytes command(unsigned char ins, const Bytes& data = {}) {
    return command(ins, data.data(), data.size());
}

// The bridge's writes: each begins with report id 0; 65 bytes while at least 64 message bytes
// remain, then always one write of (rest % 64) + 1 bytes (the id alone at multiples of 64).
std::vector<Bytes> bridgeWrites(const unsigned char* message, size_t length);
// The module driver's reports: 64 bytes each, the last padded with zeros.
std::vector<Bytes> moduleReports(const unsigned char* message, size_t length);

// The answer length announced by a message's bytes 2-3 (0 when fewer than 4 bytes are given).
size_t announcedLength(const unsigned char* message, size_t size);

// The bridge's collection of an answer: the first read opens it whatever byte 0 holds; further
// reads while bytes remain expected; a later read of 0 bytes ends it early.
class BridgeCollector {
public:
    enum class Step { More, Done, Failed };
    // The bytes one read returned (count < 0: the read failed).
    Step add(const unsigned char* report, long count);
    bool first() const { return reports_ == 0; }
    bool endedEarly() const { return endedEarly_; }
    // The reports so far, 64 bytes each (what a read did not fill stays zero).
    const Bytes& buffer() const { return buffer_; }
    // The bytes that really arrived, header included.
    size_t received() const { return received_; }
    size_t reports() const { return reports_; }

private:
    Bytes buffer_;
    size_t reports_ = 0;
    size_t received_ = 0;
    long remaining_ = 0;
    bool endedEarly_ = false;
};

// The module driver's collection: reports before one with byte 0 = 0x01 are skipped; the answer
// is copied while it fits `capacity`.
class ModuleCollector {
public:
    enum class Step { More, Done, TooBig };
    explicit ModuleCollector(size_t capacity) : capacity_(capacity) {}
    Step add(const unsigned char* report, size_t count);
    const Bytes& answer() const { return answer_; }

private:
    size_t capacity_;
    bool opened_ = false;
    size_t total_ = 0;
    size_t seen_ = 0;
    bool overflow_ = false;
    Bytes answer_;
};

// An answer message as a host reads it: status at offset 1, data from offset 4, its length from
// bytes 2-3; `data` is null when the announced length runs past the bytes that arrived.
struct Answer {
    unsigned char status = 0xFF;
    size_t length = 0;
    const unsigned char* data = nullptr;
};
Answer readAnswer(const unsigned char* message, size_t received);

// The status record (answer to 01): card type at 16-17, card state at 19.
struct StatusRecord {
    unsigned char maxC = 0, maxR = 0, cardSelect = 0, cardState = 0;
    uint16_t cardType = 0;
    bool present() const { return (cardState & 0x01) != 0; }
    bool powered() const { return (cardState & 0x02) != 0; }
};
// False when the message holds fewer than 20 bytes.
bool parseStatus(const unsigned char* message, size_t received, StatusRecord& out);

// FF, 0x10 | protocol (0 or 1), TA1, the XOR of the three.
Bytes ppsRequest(int protocol, unsigned char ta1);

}  // namespace hidproto
