// The built-in PC/SC layer's own cost per SCardTransmit: the layer and the chip driver over a
// device in this process that answers every command at once (T=1 card, APDUs answered 9000).
// The peer figure is pcscd's round trip with an instant vpcd card (bench_token_apdu pcscd).
//   bench_hid_overhead N
// Prints "layer-overhead <per second> <microseconds each> last <hex of the last response>".
#include "hidreader/bridge/hid_transport.h"
#include "hidreader/hid_protocol.h"
#include "hidreader/winscard/pcsc_layer.h"
#include "testing/peerkit/peerkit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

class InstantChip final : public ChipBus, public HidTransport {
public:
    std::vector<std::string> enumerate(uint16_t vid, uint16_t pid) override {
        if (vid == kAcrVendor && pid == kAcrProduct)
            return {"instant"};
        return {};
    }
    HidTransport& transport() override { return *this; }
    void* open(const std::string&) override { return this; }
    void close(void*) override {}
    // data: report id 0, marker, INS, ...
    int write(void*, const unsigned char* data, size_t length) override {
        if (length > 2 && data[2] == 0x01)
            answer(hidproto::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x20, 0, 13, 0, 3});
        else if (length > 2 && data[2] == 0x80)
            answer(peerkit::fromHex("3B8F8001804F0CA000000306030001000000006A"));
        else if (length > 2 && (data[2] == 0xA0 || data[2] == 0xA1))
            answer({0x90, 0x00});
        else
            answer({});
        return int(length);
    }
    int read(void*, unsigned char* data, size_t length, int) override {
        if (reports_.empty())
            return 0;
        const size_t n = std::min(length, reports_.front().size());
        std::copy_n(reports_.front().begin(), n, data);
        reports_.pop_front();
        return int(n);
    }
    bool productString(void*) override { return true; }
    std::string error(void*) override { return {}; }

private:
    void answer(const hidproto::Bytes& data) {
        hidproto::Bytes m{1, 0, 0, static_cast<unsigned char>(data.size())};
        m.insert(m.end(), data.begin(), data.end());
        for (hidproto::Bytes& r : hidproto::moduleReports(m.data(), m.size()))
            reports_.push_back(std::move(r));
    }
    std::deque<hidproto::Bytes> reports_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const long n = atol(argv[1]);
    peerkit::TempDir locks;
    setenv("TMPDIR", locks.path().c_str(), 1);
    // Never destroyed: the layer's exit handler still reaches it.
    InstantChip* chip = new InstantChip;
    acr100dUseBus(chip);
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != 0 ||
        SCardConnect(context, "Nexafil Rindo 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                     &active) != 0)
        return 1;
    const unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char out[16];
    DWORD outLen = 0;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        outLen = sizeof out;
        if (SCardTransmit(card, SCARD_PCI_T1, apdu, 5, nullptr, out, &outLen) != 0)
            return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("layer-overhead %.1f %.2f last %s\n", double(n) / seconds, seconds * 1e6 / double(n),
           peerkit::hex(out, outLen).c_str());
    SCardReleaseContext(context);
    return 0;
}
