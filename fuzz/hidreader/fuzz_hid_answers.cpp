// Input: reports a device answers with, each a 1-byte read result (0x80 and up: a failed read;
// otherwise the count, at most 64) and the report's bytes. They feed the bridge's and the module's
// answer collections and then the token reader's start-up, status and APDU exchange.
#include "hidreader/bridge/reader.h"
#include "hidreader/hid_protocol.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct Read {
    int result;
    std::vector<unsigned char> bytes;
};

std::deque<Read> g_reads;

class FedTransport final : public HidTransport {
public:
    void* open(const std::string&) override { return this; }
    void close(void*) override {}
    int write(void*, const unsigned char*, size_t length) override { return int(length); }
    // Fed answers arrive after a write: a look without waiting finds nothing queued.
    int read(void*, unsigned char* data, size_t length, int timeoutMs) override {
        if (timeoutMs == 0 || g_reads.empty())
            return 0;
        Read r = g_reads.front();
        g_reads.pop_front();
        std::copy_n(r.bytes.begin(), std::min(r.bytes.size(), length), data);
        return r.result;
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return {}; }
};

std::deque<Read> split(const uint8_t* data, size_t size) {
    std::deque<Read> reads;
    while (size > 0) {
        const int result = data[0] >= 0x80 ? -1 : std::min<int>(data[0], 64);
        ++data;
        --size;
        const size_t n = std::min<size_t>(size, 64);
        reads.push_back({result, std::vector<unsigned char>(data, data + n)});
        reads.back().bytes.resize(64, 0);
        data += n;
        size -= n;
    }
    return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        setenv("TMPDIR", "/tmp", 1);
        CSCardReader::setTransport(std::make_unique<FedTransport>());
        return true;
    }();
    (void)once;
    const std::deque<Read> reads = split(data, size);

    hidproto::BridgeCollector bridge;
    hidproto::ModuleCollector module(300);
    for (const Read& r : reads) {
        module.add(r.bytes.data(), r.result < 0 ? 0 : size_t(r.result));
        if (bridge.add(r.bytes.data(), r.result) != hidproto::BridgeCollector::Step::More)
            break;
    }
    const auto answer = hidproto::readAnswer(bridge.buffer().data(), bridge.received());
    if (answer.data)
        (void)std::count(answer.data, answer.data + answer.length, 0);
    hidproto::StatusRecord record;
    hidproto::parseStatus(bridge.buffer().data(), bridge.received(), record);

    hid_device_info info{};
    info.path = const_cast<char*>("fuzz");
    HKeyReader reader(nullptr, &info, 0, "", "Fuzz");
    for (int round = 0; round < 2; ++round) {
        g_reads = reads;
        SCARD_READERSTATE rs{};
        reader.getStatus(&rs);
        g_reads = reads;
        reader.powerCard();
        g_reads = reads;
        const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        unsigned char out[300];
        unsigned short outLen = sizeof out;
        reader.transmitCard(SCARD_PROTOCOL_T1, apdu, sizeof apdu, out, &outLen, 0);
    }
    g_reads.clear();
    return 0;
}
