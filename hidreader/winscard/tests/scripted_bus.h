// A bus of one scripted chip for the driver's and the layer's tests: every write is recorded and
// every read plays the next scripted result (an answer's reports, silence, a failure).
#pragma once

#include "hidreader/bridge/hid_transport.h"
#include "hidreader/winscard/acr100d.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace winscardtest {

using Bytes = std::vector<unsigned char>;

// A read result: the bytes of one report, or a result without bytes (0 silence, -1 failure).
struct Read {
    int result;
    Bytes report;
};

class ScriptedBus final : public ChipBus, public HidTransport {
public:
    std::vector<Bytes> writes;
    std::deque<Read> reads;
    std::deque<Bytes> queued;  // reports already waiting when a command is about to be sent
    size_t devices = 1;
    int opens = 0;

    std::vector<std::string> enumerate(uint16_t vid, uint16_t pid) override {
        std::vector<std::string> paths;
        for (size_t i = 0; vid == kAcrVendor && pid == kAcrProduct && i < devices; ++i)
            paths.push_back("/dev/hidraw-script" + std::to_string(i));
        return paths;
    }
    HidTransport& transport() override { return *this; }

    void* open(const std::string&) override { return ++opens, this; }
    void close(void*) override {}
    int write(void*, const unsigned char* data, size_t length) override {
        writes.emplace_back(data, data + length);
        return int(length);
    }
    // A look without waiting (time-out 0) finds only what was queued before.
    int read(void*, unsigned char* data, size_t length, int timeoutMs) override {
        if (timeoutMs == 0 && !queued.empty()) {
            const size_t n = std::min(queued.front().size(), length);
            std::copy_n(queued.front().begin(), n, data);
            queued.pop_front();
            return int(n);
        }
        if (timeoutMs == 0 || reads.empty())
            return 0;
        Read r = reads.front();
        reads.pop_front();
        if (r.report.empty())
            return r.result;
        std::copy_n(r.report.begin(), std::min(r.report.size(), length), data);
        return int(std::min(r.report.size(), length));
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return "scripted"; }

    // Queues the 64-byte reports of an answer: 01, status, announced length, data.
    void answer(const Bytes& data, unsigned char status = 0, long extra = 0) {
        const size_t length = size_t(long(data.size()) + extra);
        Bytes m{1, status, static_cast<unsigned char>(length >> 8),
                static_cast<unsigned char>(length)};
        m.insert(m.end(), data.begin(), data.end());
        for (size_t at = 0; at < m.size(); at += 64) {
            Bytes r(m.begin() + long(at), m.begin() + long(std::min(m.size(), at + 64)));
            r.resize(64, 0);
            reads.push_back({64, r});
        }
    }
};

// Installs a bus for a test's length.
class BusInstalled {
public:
    explicit BusInstalled(ChipBus& bus) { acr100dUseBus(&bus); }
    ~BusInstalled() { acr100dUseBus(nullptr); }
    BusInstalled(const BusInstalled&) = delete;
    BusInstalled& operator=(const BusInstalled&) = delete;
};

inline Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace winscardtest
