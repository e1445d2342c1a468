// APDUs through NFCReader and the emulated PN533-class controller (testing/pcsc's card emulator
// as its ISO-DEP card), and the controller traffic of a 10 s status loop at 100 ms.
//   bench_nfc_apdu ours N   prints "nfcreader <per second> <microseconds each> last <hex>"
//   bench_nfc_apdu status   prints "iso diagnose <n> polls <n>" and "mifare exchanges <n>"
// The peer (python3-pyscard through pcscd + vpcd, same card answers) is bench_token_apdu pyscard.
#include "hidreader/bridge/nfc_reader.h"
#include "testing/hid/nfc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kApdus = {"0084000008", "00b00000fa"};

std::unique_ptr<NFCReader> readerOn(const hidlab::NfcChip& chip) {
    chip.publish();
    hid_device_info* all = hid_enumerate(0, 0);
    auto reader = std::make_unique<NFCReader>(nullptr, all, 0, "", "Bench");
    hid_free_enumeration(all);
    return reader;
}

int ours(long n) {
    hidlab::NfcOptions options;
    options.answers = {
        "0084000008=0102030405060708"
        "9000",
        "00b00000fa=" + std::string(500, 'a') + "9000"};
    hidlab::NfcChip chip(options);
    auto reader = readerOn(chip);
    if (!reader->getStatus(nullptr))
        return 1;
    std::string last;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        const auto apdu = peerkit::fromHex(kApdus[size_t(i) % kApdus.size()]);
        unsigned char out[300];
        unsigned short outLen = sizeof out;
        if (reader->transmitCard(SCARD_PROTOCOL_T1, apdu.data(), uint16_t(apdu.size()), out,
                                 &outLen, 0) != SCARD_S_SUCCESS)
            return 1;
        if (i == n - 1)
            last = peerkit::hex(out, outLen);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("nfcreader %.1f %.2f last %s\n", double(n) / seconds, seconds * 1e6 / double(n),
           last.c_str());
    return 0;
}

size_t countOf(const std::vector<std::string>& all, const std::string& prefix) {
    return size_t(std::count_if(all.begin(), all.end(),
                                [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// 100 status passes 100 ms apart; the controller's commands in the meantime.
std::vector<std::string> statusLoop(NFCReader& reader, hidlab::NfcChip& chip) {
    reader.getStatus(nullptr);
    chip.clearLogs();
    SCARD_READERSTATE rs{};
    for (int i = 0; i < 100; ++i) {
        rs.dwCurrentState = rs.dwEventState;
        reader.getStatus(&rs);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return chip.commands();
}

int status() {
    {
        hidlab::NfcChip chip;
        auto reader = readerOn(chip);
        const auto commands = statusLoop(*reader, chip);
        printf("iso diagnose %zu polls %zu\n", countOf(commands, "d40006"),
               countOf(commands, "d460"));
    }
    hidlab::NfcOptions options;
    options.iso = false;
    hidlab::NfcChip chip(options);
    chip.control("mifare add a1b2c3d4");
    auto reader = readerOn(chip);
    printf("mifare exchanges %zu\n", statusLoop(*reader, chip).size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("NEXA_TRACE_DIR", "/nonexistent", 1);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "ours" && argc == 3)
        return ours(atol(argv[2]));
    if (what == "status")
        return status();
    return 2;
}
