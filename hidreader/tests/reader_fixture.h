// What the bridge's reader tests share: a reader over the emulated chip (through the drop-in
// hidapi the test program loads), a clock the test moves, and a scripted transport for the faults
// a chip over a socket cannot show.
#pragma once

#include "hidreader/bridge/reader.h"
#include "testing/hid/hid_lab.h"

#include <hidapi/hidapi.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace readertest {

// The test's clock: starts at 10 s and moves only when told.
inline uint64_t g_now = 10000;
inline uint64_t testClock() {
    return g_now;
}

// The enumeration entry of the device at path.
class DeviceInfo {
public:
    explicit DeviceInfo(const std::string& path) : all_(hid_enumerate(0, 0)) {
        for (hid_device_info* d = all_; d; d = d->next)
            if (path == d->path)
                info_ = d;
    }
    ~DeviceInfo() { hid_free_enumeration(all_); }
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;
    const hid_device_info* get() const { return info_; }

private:
    hid_device_info* all_;
    const hid_device_info* info_ = nullptr;
};

// A transport that records every write and plays scripted read results.
struct Script {
    std::vector<std::vector<unsigned char>> writes;
    std::deque<std::pair<int, std::vector<unsigned char>>> reads;  // result, bytes
    int shortWriteAt = -1;   // index of a write that writes one byte less
    bool openFails = false;  // a device gone: opens fail, a kept handle reads -1
    int opens = 0, closes = 0;
};

class ScriptedTransport final : public HidTransport {
public:
    explicit ScriptedTransport(Script& script) : s_(script) {}
    void* open(const std::string&) override {
        ++s_.opens;
        return s_.openFails ? nullptr : &s_;
    }
    void close(void*) override { ++s_.closes; }
    int write(void*, const unsigned char* data, size_t length) override {
        const bool cut = int(s_.writes.size()) == s_.shortWriteAt;
        s_.writes.emplace_back(data, data + length);
        return int(length) - (cut ? 1 : 0);
    }
    // Scripted reads are answers: they arrive after a write, never to a look without waiting.
    int read(void*, unsigned char* data, size_t length, int timeoutMs) override {
        if (s_.openFails)
            return -1;
        if (timeoutMs == 0 || s_.reads.empty())
            return 0;
        auto [result, bytes] = s_.reads.front();
        s_.reads.pop_front();
        std::copy_n(bytes.begin(), std::min(bytes.size(), length), data);
        return result;
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return "scripted failure"; }

private:
    Script& s_;
};

// 64-byte reports of an answer message (status, data; announced length = data + extra).
inline std::vector<std::vector<unsigned char>> answer(const std::vector<unsigned char>& data,
                                                      unsigned char status = 0, size_t extra = 0) {
    const size_t length = data.size() + extra;
    std::vector<unsigned char> m{1, status, static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length)};
    m.insert(m.end(), data.begin(), data.end());
    std::vector<std::vector<unsigned char>> reports;
    for (size_t at = 0; at < m.size(); at += 64) {
        std::vector<unsigned char> r(m.begin() + long(at),
                                     m.begin() + long(std::min(m.size(), at + 64)));
        r.resize(64, 0);
        reports.push_back(std::move(r));
    }
    return reports;
}

}  // namespace readertest
