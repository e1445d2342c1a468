// AUTH-key signatures after one PIN through NEXATOKEND (libnexapki.so as its tc.so) and the kit's
// client, one request each, beside python3-pykcs11's C_Sign loop over the same libnexapki.so in
// one logged-in session. Both on the card model (CA-issued certificates) in a private pcscd,
// rounds alternating; the signatures of both are compared before any figure is printed. Then the
// daemon's resident set after 10 and after 1,000 signatures.
//   bench_nexatokend LIBNEXAPKI [SIGNATURES] [ROUNDS]
#include "bench/figure.h"
#include "testing/pcsc/pcsc_lab.h"
#include "tokend/kit/Client.h"
#include "tokend/kit/Protocol.h"
#include "tokend/kit/SocketFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace nexa::tokend;

namespace {

using Bytes = std::vector<unsigned char>;
// Used in two forms: as a C string for the Python script and as exactly eight bytes for the
// daemon's requests, so a PIN of another length also needs the kPin + 8 below changed.
const char* kPin = "12345678";

// Throws on a refusal, so callers can use the returned words directly. The error names only the
// command, as in "verify-pin refused", and leaves out the PIN that follows it.
std::vector<std::string> ok(Client& client, const std::string& line) {
    Answer a = client.request(line);
    if (!a.ok)
        throw std::runtime_error(line.substr(0, line.find(' ')) + " refused: " + a.errorClass());
    return a.words;
}

// Reads the VmRSS line of Linux's /proc status file. Six characters are cut off for the label;
// stol then skips the blanks and stops at the unit, so "VmRSS:    5120 kB" gives 5120.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    throw std::runtime_error("no VmRSS");
}

// Retries while the daemon is still opening its socket: 500 attempts with 20 ms between them,
// about ten seconds, before giving up. Only UnixError is retried.
std::unique_ptr<Client> connect(const std::string& socket) {
    for (int i = 0; i < 500; ++i) {
        try {
            return std::make_unique<Client>(socket);
        } catch (const Security::UnixError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    throw std::runtime_error("NEXATOKEND did not start");
}

}  // namespace

int run(int argc, char** argv) {
    // Status 2 marks wrong usage, apart from the 1 that main returns for a failed run.
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_nexatokend LIBNEXAPKI [SIGNATURES] [ROUNDS]\n");
        return 2;
    }
    const std::string module = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    peerkit::TempDir runtime, resources;
    // These variables must be in place before the daemon starts and before socketFolder is called
    // below.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("NEXA_TOKEND_RESOURCES", resources.path().c_str(), 1);
    setenv("NEXA_TRACE_DIR", "/nonexistent/nexa-trace", 1);
    std::filesystem::create_directory(resources / "NEXATOKEND");
    const auto tc = resources / "NEXATOKEND" / "tc.so";
    // The daemon gets its own copy under the name tc.so, while the PyKCS11 side loads the module
    // from the path given, so both run the same code.
    std::filesystem::copy_file(module, tc);
    // copy_file carries over the source's permission bits, so the mode is set explicitly to
    // owner-writable and readable by others, whatever the build left on the module.
    chmod(tc.c_str(), 0644);

    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.model = NEXA_SOURCE_DIR "/pkcs11/module/tests/issued_card.py";
    options.modelArguments = {"--ds-key", NEXA_SM_KEY, "--pin-per-signature"};
    pcsclab::CardEmulator card(lab, options);

    // A SHA-256 DigestInfo: 19 header bytes, the last of them 0x20 for the 32 digest bytes
    // appended next, 51 in all. The digest is a fixed pattern, since only equal input on both
    // sides matters.
    Bytes info = hexDecode("3031300d060960864801650304020105000420");
    info.insert(info.end(), 32, 0x5A);
    // The script reads its input from a file, so the same bytes that go into the sign request as
    // hex are written here in binary.
    const std::string data = runtime.file("digestinfo.bin");
    peerkit::writeFile(data, std::string(info.begin(), info.end()));
    const std::string script = NEXA_SOURCE_DIR "/bench/pkcs11/pykcs11_sign.py";

    peerkit::ChildProcess daemon(
        {NEXA_BINARY_DIR "/tokend/nexatokend/NEXATOKEND", "--reader", pcsclab::kReader},
        peerkit::ChildProcess::Output::ToStandardError);
    const std::string socket =
        socketFolder(true) + "/" + socketName("NEXATOKEND", pcsclab::kReader);
    auto client = connect(socket);
    // The score is compared as text and checked before establish, so a card or module that isn't
    // recognised as expected stops the run before any timing.
    if (ok(*client, "probe").at(0) != "300")
        throw std::runtime_error("the probe did not score 300");
    ok(*client, "establish");
    // Spaces in the key name are written as %20, because a plain space would end the word.
    const std::string request = "sign Private%20Key%200%20-%20AUTH 0 " + hexEncode(info);
    const std::string pin = hexEncode(Bytes(kPin, kPin + 8));

    Figure ours, peer;
    // Holds the latest signature as hex; the peer's signature of the same round is checked against
    // it.
    std::string last;
    for (int round = 0; round < rounds; ++round) {
        // Sent before the clock starts, so the PIN check isn't counted in the time per signature.
        ok(*client, "verify-pin 1 " + pin);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            last = ok(*client, request).at(0);
        ours.values.push_back(secondsSince(start) * 1e3 / count);
        // Ends the PIN state before the peer's session, which is why every round verifies again.
        ok(*client, "unverify -1");

        // Runs to completion before the next round, so the two sides never sign at the same time.
        // Standard error is kept apart because the output is parsed below.
        const auto result = peerkit::run(
            {"/usr/bin/python3", script, module, data, std::to_string(count), kPin}, {},
            {pcsclab::PcscLab::clientEnvironment()}, peerkit::StandardError::Apart);
        if (result.status != 0)
            throw std::runtime_error("PyKCS11 failed: " + result.error);
        // The script's first field is its total time; dividing by 1e3 and the count gives
        // milliseconds each, so 2400000 for 200 signatures becomes 12 ms.
        peer.values.push_back(std::stod(result.output) / 1e3 / count);
        // The second field is the signature, 256 hex digits for 128 bytes; the fixed length also
        // leaves out a trailing newline. Comparing decoded bytes makes the case of the digits
        // irrelevant.
        const std::string theirs = result.output.substr(result.output.find(' ') + 1, 256);
        if (hexDecode(theirs) != hexDecode(last))
            throw std::runtime_error("the signatures differ");
    }
    std::printf("%d AUTH-key signatures a round, %d rounds alternating, signatures equal\n", count,
                rounds);
    std::printf("NEXATOKEND + kit client   median %6.2f ms a signature [%.2f..%.2f]\n",
                ours.median(), ours.low(), ours.high());
    std::printf("PyKCS11 C_Sign loop       median %6.2f ms a signature [%.2f..%.2f]\n",
                peer.median(), peer.low(), peer.high());
    // Rates are the inverse of times, so the peer's time is on top: 9 ms against our 10 ms gives
    // 0.900.
    std::printf("rate ours / peer (medians): %.3f (goal >= 0.9)\n", peer.median() / ours.median());

    // The last round ended with unverify, so the PIN is needed again before the memory
    // measurement.
    ok(*client, "verify-pin 1 " + pin);
    for (int i = 0; i < 10; ++i)
        ok(*client, request);
    const long after10 = residentKiB(daemon.pid());
    // Starts at 10 to bring this phase to 1000 signatures in total. The rounds above were served
    // by the same daemon and aren't included in that number.
    for (int i = 10; i < 1000; ++i)
        ok(*client, request);
    const long after1000 = residentKiB(daemon.pid());
    std::printf(
        "NEXATOKEND RSS after 10 signatures %ld KiB, after 1000 %ld KiB: %+ld KiB "
        "(goal within 1024)\n",
        after10, after1000, after1000 - after10);
    // The stop request makes the daemon exit, which the wait after it depends on.
    ok(*client, "stop");
    daemon.wait();
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Security::CommonError& e) {
        std::fprintf(stderr, "%s error %lld\n", e.errorClass(), static_cast<long long>(e.code()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
