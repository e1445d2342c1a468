/*
 * Implements HidTransport on hidapi, casting the opaque device pointer back to hid_device and
 * passing hidapi's results through. Error text goes through narrow(), which encodes wide
 * characters as UTF-8.
 */
#include "hidreader/bridge/hid_transport.h"

#include <hidapi/hidapi.h>

namespace {

class HidapiTransport final : public HidTransport {
public:
    HidapiTransport() { hid_init(); }
    void* open(const std::string& path) override { return hid_open_path(path.c_str()); }
    void close(void* device) override { hid_close(static_cast<hid_device*>(device)); }
    int write(void* device, const unsigned char* data, size_t length) override {
        return hid_write(static_cast<hid_device*>(device), data, length);
    }
    int read(void* device, unsigned char* data, size_t length, int timeoutMs) override {
        return hid_read_timeout(static_cast<hid_device*>(device), data, length, timeoutMs);
    }
    // Tells only whether the device answers the request; the text is discarded. The 1024 counts
    // wide characters, not bytes.
    bool productString(void* device) override {
        wchar_t text[1024];
        return hid_get_product_string(static_cast<hid_device*>(device), text, 1024) == 0;
    }
    std::string error(void* device) override {
        return narrow(hid_error(static_cast<hid_device*>(device)));
    }
};

}  // namespace

std::unique_ptr<HidTransport> makeHidapiTransport() {
    return std::make_unique<HidapiTransport>();
}

std::string narrow(const wchar_t* text) {
    std::string out;
    // A null text, which hidapi may return for an error, becomes an empty string.
    if (!text)
        return out;
    for (; *text; ++text) {
        const unsigned long c = static_cast<unsigned long>(*text);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two bytes: U+00E9 becomes C3 A9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
            // Three bytes, surrogates excluded: U+20AC becomes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c >= 0x10000 && c <= 0x10FFFF) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            // Surrogates and values above 0x10FFFF become U+FFFD. A negative wchar_t ends up here
            // too, since the cast makes it huge.
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}
