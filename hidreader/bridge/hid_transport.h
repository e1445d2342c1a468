// The HID device access of the bridge's readers: a small interface, hidapi's in production.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class HidTransport {
public:
    virtual ~HidTransport() = default;
    // An opaque open device, or null.
    virtual void* open(const std::string& path) = 0;
    virtual void close(void* device) = 0;
    // hidapi's results: bytes written / read, -1 on failure, 0 for a read that timed out.
    virtual int write(void* device, const unsigned char* data, size_t length) = 0;
    virtual int read(void* device, unsigned char* data, size_t length, int timeoutMs) = 0;
    virtual bool productString(void* device) = 0;
    // The last error of the device, narrowed to UTF-8.
    virtual std::string error(void* device) = 0;
};

// hidapi (libhidapi-hidraw.so.0).
std::unique_ptr<HidTransport> makeHidapiTransport();

// Wide hidapi text in UTF-8.
std::string narrow(const wchar_t* text);
