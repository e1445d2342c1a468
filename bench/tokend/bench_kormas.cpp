// CNS0 signatures after one PIN: through KORMAS and the kit's client (one request each), beside a
// pcsc-lite replayer that sends the same five APDUs (SELECT 3F00, MSE RESTORE, the two MSE SETs,
// PSO DECIPHER) itself. Both run on the card model in a private pcscd, rounds alternating; the
// signatures of both are compared before any figure is printed.
#include "bench/pcsc_replayer.h"
#include "testing/pcsc/pcsc_lab.h"
#include "tokend/kit/Client.h"
#include "tokend/kit/Protocol.h"
#include "tokend/kit/SocketFolder.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

using namespace nexa::tokend;

namespace {

using Bytes = std::vector<unsigned char>;
// Twenty bytes, because the DigestInfo header in psoDecipher ends in 0x14 (20) and its padding is
// computed from this size. Both sides sign this same value, which is what makes their signatures
// comparable.
const Bytes digest(20, 0x5A);

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's round order alone. The vector must
// not be empty; three rounds give index 1, the middle one, and an even count would give the upper
// of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds one short APDU around a 128-byte PKCS#1 type 1 block: 00 01, FF padding, 00, then the
// SHA-1 DigestInfo. The length byte 0x81 (129) covers the block and the 00 byte in front of it, so
// a change to any part must keep that sum.
Bytes psoDecipher() {
    static const unsigned char sha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    Bytes apdu = {0x00, 0x2A, 0x80, 0x86, 0x81, 0x00, 0x00, 0x01};
    // Three bytes of the block are fixed (00, 01 and the closing 00), so the padding is 128 - 3 -
    // 15 - 20 = 90 bytes of FF.
    apdu.insert(apdu.end(), 128 - 3 - sizeof sha1Info - digest.size(), 0xFF);
    apdu.push_back(0x00);
    apdu.insert(apdu.end(), sha1Info, sha1Info + sizeof sha1Info);
    apdu.insert(apdu.end(), digest.begin(), digest.end());
    apdu.push_back(0x82);
    return apdu;
}

// The five commands KORMAS sends for one CNS0 signature.
std::vector<Bytes> signingApdus() {
    return {{0x00, 0xA4, 0x08, 0x0C, 0x02, 0x3F, 0x00},
            {0x00, 0x22, 0xF3, 0x03, 0x00},
            {0x00, 0x22, 0xF1, 0xB8, 0x03, 0x83, 0x01, 0x01},
            {0x00, 0x22, 0xF1, 0xB6, 0x03, 0x83, 0x01, 0x01},
            psoDecipher()};
}

// Turns a refusal into an exception, so a failed request can't be timed as a signature. The
// message quotes just the first word of the line, which keeps the cred= argument with the PIN out
// of the error output.
std::vector<std::string> ok(Client& client, const std::string& line) {
    Answer a = client.request(line);
    if (!a.ok)
        throw std::runtime_error(line.substr(0, line.find(' ')) + " refused: " + a.errorClass());
    return a.words;
}

// Takes seconds per signature and prints milliseconds.
void report(const char* name, const std::vector<double>& perSignature) {
    std::printf("%-34s median %6.2f ms (range %.2f-%.2f)\n", name, 1000 * median(perSignature),
                1000 * *std::min_element(perSignature.begin(), perSignature.end()),
                1000 * *std::max_element(perSignature.begin(), perSignature.end()));
}

}  // namespace

int run(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    peerkit::TempDir runtime;
    // Has to be set before the daemon is started and before socketFolder is called, so that both
    // work from the temporary directory.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.model = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
    pcsclab::CardEmulator card(lab, options);
    // Declared after the lab and the card, so it is destroyed before them, also when an exception
    // unwinds this function.
    peerkit::ChildProcess daemon(
        {NEXA_BINARY_DIR "/tokend/kormas/KORMAS", "--reader", pcsclab::kReader},
        peerkit::ChildProcess::Output::ToStandardError);
    const std::string socket = socketFolder(true) + "/" + socketName("KORMAS", pcsclab::kReader);
    std::unique_ptr<Client> setup;
    // The daemon needs time to open its socket, so a UnixError means try again in 20 ms; any other
    // exception ends the run.
    while (!setup) {
        try {
            setup = std::make_unique<Client>(socket);
        } catch (const Security::UnixError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ok(*setup, "probe");
    ok(*setup, "establish");
    setup.reset();
    const std::string pin = hexEncode(Bytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    // The key name holds a space, written as %20 because spaces separate the words of a request.
    const std::string request = "sign PrivateKey%20CNS0 8 " + hexEncode(digest);

    std::vector<double> kormas, replayer;
    // Each signature overwrites the one before, so after the rounds these hold the last signature
    // of each side.
    Bytes ours, theirs;
    for (int round = 0; round < 3; ++round) {
        // A connection a round: the daemon drops clients that stay silent.
        Client client(socket);
        // The PIN is given before the clock starts, so the loop times signatures alone.
        ok(client, "authenticate 0 tag=PIN1 cred=79:" + pin);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            ours = hexDecode(ok(client, request).at(0));
        kormas.push_back(seconds(start) / count);
        // Drops the PIN state before the replayer's turn, which presents the PIN itself.
        ok(client, "unverify -1");

        PcscReplayer replay;
        // The last header byte, 0x08, is the length of the eight PIN characters appended next.
        // Like the daemon's authentication, this is sent before the clock is restarted.
        Bytes verify = {0x00, 0x20, 0x00, 0x90, 0x08};
        verify.insert(verify.end(), {'1', '2', '3', '4', '5', '6', '7', '8'});
        replay.send(verify);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            theirs = replay.sendAll(signingApdus(), false);
        replayer.push_back(seconds(start) / count);
    }
    // DS0 under secure messaging, its PIN given with each signature (no peer to compare with).
    const int dsCount = std::max(1, count / 10);
    Client ds(socket);
    const std::string dsPin = hexEncode(Bytes{'8', '7', '6', '5', '4', '3', '2', '1'});
    auto start = std::chrono::steady_clock::now();
    // Each request carries its own PIN, so no authenticate comes first and the time per signature
    // includes the PIN check.
    for (int i = 0; i < dsCount; ++i)
        ok(ds, "sign Private%20Key%20DS0 8 " + hexEncode(digest) + " tag=PIN2 cred=84:" + dsPin);
    const double dsEach = seconds(start) / dsCount;
    // The daemon must be told to stop before wait, which would otherwise have no exit to wait for.
    ok(ds, "stop");
    daemon.wait();
    // Checked ahead of the reports, so a mismatch yields exit status 1 and no figures.
    if (ours != theirs) {
        std::fprintf(stderr, "the signatures differ\n");
        return 1;
    }
    std::printf("%d CNS0 signatures a round, 3 rounds, signatures equal\n", count);
    report("KORMAS through the kit's client:", kormas);
    report("pcsc-lite replayer, five APDUs:", replayer);
    // A ratio of times, so above 1 means KORMAS is slower: 12 ms against 10 ms prints 1.20x.
    std::printf("KORMAS / replayer (medians): %.2fx\n", median(kormas) / median(replayer));
    std::printf("DS0 under secure messaging, PIN each time: %.2f ms a signature (%d)\n",
                1000 * dsEach, dsCount);
    return 0;
}

// Errors of the Security classes are reported with their class and code, others by their text;
// both paths fall through to exit status 1.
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
