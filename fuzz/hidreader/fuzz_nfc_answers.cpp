// Input: the NFC controller's answers in order, each a 1-byte length and that many bytes of a
// PN533 frame (what the device puts after its 14-byte header). They feed the NFC reader's
// start-up, status poll, presence check, APDU and raw exchanges and the MIFARE tag listing,
// select and read.
#include "hidreader/bridge/nfc_reader.h"
#include "hidreader/hid_protocol.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

std::deque<std::vector<unsigned char>> g_reports;

class FedTransport final : public HidTransport {
public:
    void* open(const std::string&) override { return this; }
    void close(void*) override {}
    int write(void*, const unsigned char*, size_t length) override { return int(length); }
    // Fed answers arrive after a write: a look without waiting finds nothing queued.
    int read(void*, unsigned char* data, size_t length, int timeoutMs) override {
        if (timeoutMs == 0 || g_reports.empty())
            return 0;
        const std::vector<unsigned char> r = g_reports.front();
        g_reports.pop_front();
        std::copy_n(r.begin(), std::min(r.size(), length), data);
        return int(std::min(r.size(), length));
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return {}; }
};

// Each answer as the device sends it: 01, status 0, length, a 10-byte block, the frame.
std::deque<std::vector<unsigned char>> reports(const uint8_t* data, size_t size) {
    std::deque<std::vector<unsigned char>> out;
    while (size > 0) {
        const size_t n = std::min<size_t>(data[0], size - 1);
        std::vector<unsigned char> m = {0x01, 0x00,
                                        0x00, static_cast<unsigned char>(n + 10),
                                        0x80, static_cast<unsigned char>(n)};
        m.resize(14, 0);
        m.insert(m.end(), data + 1, data + 1 + n);
        for (size_t at = 0; at < m.size(); at += 64) {
            std::vector<unsigned char> r(m.begin() + long(at),
                                         m.begin() + long(std::min(m.size(), at + 64)));
            r.resize(64, 0);
            out.push_back(std::move(r));
        }
        data += 1 + n;
        size -= 1 + n;
    }
    return out;
}

LONG transmit(NFCReader& reader, std::initializer_list<unsigned char> command, size_t room) {
    std::vector<unsigned char> in(command);
    std::vector<unsigned char> out(room);
    unsigned short len = static_cast<unsigned short>(room);
    return reader.transmitCard(SCARD_PROTOCOL_T1, in.data(), static_cast<unsigned short>(in.size()),
                               out.data(), &len, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        setenv("TMPDIR", "/tmp", 1);
        CSCardReader::setTransport(std::make_unique<FedTransport>());
        NFCReader::setPollPause(0);
        return true;
    }();
    (void)once;
    g_reports = reports(data, size);
    hid_device_info info{};
    info.path = const_cast<char*>("fuzz");
    {
        NFCReader reader(nullptr, &info, 0, "", "Fuzz");
        SCARD_READERSTATE rs{};
        reader.getStatus(&rs);
        reader.getStatus(&rs);
        transmit(reader, {0x00, 0x84, 0x00, 0x00, 0x08}, 300);
        transmit(reader, {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xD4, 0x02}, 300);
        transmit(reader, {0xFF, 0xFF, 0x10, 0x00, 0x00}, 300);
        transmit(reader, {0xFF, 0xFF, 0x10, 0x02, 0x00, 0x01}, 300);
        transmit(reader, {0xFF, 0xFF, 0x10, 0x30, 0x00, 0x01, 0x04}, 18);
        reader.forceVerifyTagPresent();
    }
    g_reports.clear();
    return 0;
}
