// Reports a device answers with, fed to the bridge's readers through a stand-in transport.
// Input form: each report a 1-byte read result (0x80 and up: a failed read; otherwise the
// count, at most 64) and up to 64 bytes of the report.
#pragma once

#include "hidreader/bridge/reader.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace fedhid {

struct Read {
    int result;
    std::vector<unsigned char> bytes;
};

// What the transport answers the next reads with.
inline std::deque<Read> reads;

class FedTransport final : public HidTransport {
public:
    void* open(const std::string&) override { return this; }
    void close(void*) override {}
    int write(void*, const unsigned char*, size_t length) override { return int(length); }
    // Fed answers arrive after a write: a look without waiting finds nothing queued.
    int read(void*, unsigned char* data, size_t length, int timeoutMs) override {
        if (timeoutMs == 0 || reads.empty())
            return 0;
        Read r = reads.front();
        reads.pop_front();
        std::copy_n(r.bytes.begin(), std::min(r.bytes.size(), length), data);
        return r.result;
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return {}; }
};

inline std::deque<Read> split(const uint8_t* data, size_t size) {
    std::deque<Read> out;
    while (size > 0) {
        const int result = data[0] >= 0x80 ? -1 : std::min<int>(data[0], 64);
        ++data;
        --size;
        const size_t n = std::min<size_t>(size, 64);
        out.push_back({result, std::vector<unsigned char>(data, data + n)});
        out.back().bytes.resize(64, 0);
        data += n;
        size -= n;
    }
    return out;
}

}  // namespace fedhid
