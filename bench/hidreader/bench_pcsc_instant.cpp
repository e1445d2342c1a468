// The PC/SC layer's own cost per SCardTransmit: the layer (handle check, locks, framing,
// collection) over an instant token reader device that answers in this process at once.
//   bench_pcsc_instant N
// Prints "layer-instant <per second> <microseconds each> last <hex of the last answer>"; the
// peer's figure is bench_token_apdu's pcscd round trip with an instant vpcd card.
#include "hidreader/bridge/pcsc_layer.h"
#include "hidreader/bridge/reader.h"

#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Status: card present and powered; power-on: a T=1 ATR; anything else: 90 00.
class InstantReader final : public HidTransport {
public:
    void* open(const std::string&) override { return this; }
    void close(void*) override {}
    // A write of at least three bytes that starts 00 01 sets ins_ to its third byte. Any other
    // write leaves ins_ alone, so read() then answers as it did for the last such command. Each
    // write makes one answer ready.
    int write(void*, const unsigned char* data, size_t length) override {
        if (length >= 3 && data[0] == 0 && data[1] == 0x01)
            ins_ = data[2];
        pending_ = true;
        return int(length);
    }
    // One answer per write: with none waiting it returns 0 at once, whatever the timeout, so a
    // look for leftover reports costs no wait.
    int read(void*, unsigned char* data, size_t length, int) override {
        if (!pending_)
            return 0;
        pending_ = false;
        std::vector<unsigned char> answer = {0x01, 0x00, 0x00, 0x00};
        if (ins_ == 0x01) {
            std::vector<unsigned char> record(16, 0);
            record[15] = 0x03;
            answer.insert(answer.end(), record.begin(), record.end());
        } else if (ins_ == 0x80) {
            const unsigned char atr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C,
                                         0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00,
                                         0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
            answer.insert(answer.end(), std::begin(atr), std::end(atr));
        } else {
            answer.insert(answer.end(), {0x90, 0x00});
        }
        // The fourth byte counts what follows the four-byte head: 16 for the record, 20 for the
        // ATR, 2 for 90 00. It is set last because the body's length is known only by then.
        answer[3] = static_cast<unsigned char>(answer.size() - 4);
        memset(data, 0, length);
        memcpy(data, answer.data(), std::min(length, answer.size()));
        return 64;
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return {}; }

private:
    bool pending_ = false;
    unsigned char ins_ = 0;
};

hid_device_info g_device;

}  // namespace

// Defined under hidapi's own name, so callers in this program get one in-memory device instead of
// a scan for real ones. Every call resets and returns the same static node, its next pointer null,
// so the list has a single entry.
extern "C" hid_device_info* hid_enumerate(unsigned short, unsigned short) {
    static wchar_t maker[] = L"Instant", product[] = L"Reader";
    g_device = {};
    g_device.path = const_cast<char*>("instant");
    g_device.vendor_id = 0x072F;
    g_device.product_id = 0x100D;
    g_device.manufacturer_string = maker;
    g_device.product_string = product;
    return &g_device;
}

// Nothing to free: hid_enumerate above hands out static storage.
extern "C" void hid_free_enumeration(hid_device_info*) {}

int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 20000;
    setenv("NEXA_TRACE_DIR", "/nonexistent/nexa-trace", 1);
    // The transport goes in before the context is made, so InstantReader is in place before the
    // first PC/SC call.
    CSCardReader::setTransport(std::make_unique<InstantReader>());
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) ||
        SCardConnect(context, "Nexafil Rindo 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                     &protocol))
        return 1;
    const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char answer[300];
    DWORD length = 0;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        // SCardTransmit takes the buffer's size from length and writes the answer's size back, so
        // without this reset the second round would offer only as much room as the first answer
        // took.
        length = sizeof answer;
        if (SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, nullptr, answer, &length))
            return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 20000 calls in 0.5 s would print 40000.0 and 25.00.
    printf("layer-instant %.1f %.2f last %02x%02x\n", double(n) / seconds,
           seconds * 1e6 / double(n), answer[0], answer[1]);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}
