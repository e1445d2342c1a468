// The token-daemon interface of libnexapki against its PKCS#11 face on the card model (CA-issued
// certificates) in a private pcscd, rounds alternating, each a process from dlopen to the last
// result:
//  - start: tc-host TC_Initialize + TC_GetItems beside `pkcs11-tool -O` without login;
//  - signing: 200 TC_Sign with the CNS key after one TC_VerifyPin beside 200 C_Sign
//    (CKM_RSA_PKCS over the same DigestInfo) in a logged-in python3-pykcs11 session.
// Wall time of whole processes for the start (and their processor time, which a loaded machine
// inflates less; tc-host's own phases), the signing loops' own clocks for the signatures;
// APDUs counted from the card's log; the signatures of both are compared before any figure.
//   bench_tokend TC-HOST LIBNEXAPKI [SIGNATURES] [ROUNDS]
#include "bench/figure.h"
#include "testing/pcsc/pcsc_lab.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* kPin = "12345678";

// The processor time (user and system) of the waited-for children so far, in milliseconds.
double childrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The output of a program that must succeed (its standard error into *errors when given).
std::string runOk(const std::vector<std::string>& argv, std::string* errors = nullptr) {
    std::vector<std::string> environment = {pcsclab::PcscLab::clientEnvironment()};
    if (errors)
        environment.push_back("TC_HOST_TIMES=1");
    const auto result = peerkit::run(argv, {}, environment, peerkit::StandardError::Apart);
    if (result.status != 0)
        throw std::runtime_error(argv[0] + " failed: " + result.output + result.error);
    if (errors)
        *errors = result.error;
    return result.output;
}

// The milliseconds tc-host spent in each phase of a start: loading the module, TC_Initialize,
// TC_GetItems (from its "time STEP MS" lines, which count from its own start).
void addPhases(const std::string& times, Figure phases[3]) {
    double last = 0;
    int at = 0;
    for (size_t from = 0; from < times.size() && at < 3;) {
        const size_t end = times.find('\n', from);
        const std::string line = times.substr(from, end - from);
        from = end == std::string::npos ? times.size() : end + 1;
        if (line.rfind("time ", 0) != 0)
            continue;
        const double now = std::stod(line.substr(line.rfind(' ') + 1));
        phases[at++].values.push_back(now - last);
        last = now;
    }
}

void print(const char* what, const Figure& ours, const Figure& peer, const char* unit) {
    std::printf("%-34s ours %8.2f %s [%.2f..%.2f]  peer %8.2f %s [%.2f..%.2f]  ratio %.3f\n", what,
                ours.median(), unit, ours.low(), ours.high(), peer.median(), unit, peer.low(),
                peer.high(), ours.median() / peer.median());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_tokend TC-HOST LIBNEXAPKI [SIGNATURES] [ROUNDS]\n");
        return 2;
    }
    const std::string host = argv[1], module = argv[2];
    const int count = argc > 3 ? std::stoi(argv[3]) : 200;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
    try {
        pcsclab::PcscLab lab;
        pcsclab::CardOptions options;
        options.model = NEXA_SOURCE_DIR "/pkcs11/module/tests/issued_card.py";
        options.modelArguments = {"--ds-key", NEXA_SM_KEY, "--pin-per-signature"};
        pcsclab::CardEmulator card(lab, options);
        peerkit::TempDir dir;
        const std::string data = (dir.path() / "digestinfo.bin").string();
        std::string info = peerkit::fromHex<std::string>("3031300d060960864801650304020105000420");
        info += std::string(32, '\x5a');
        peerkit::writeFile(data, info);
        const std::string script = NEXA_SOURCE_DIR "/bench/pkcs11/pykcs11_sign.py";

        Figure startOurs, startPeer, signOurs, signPeer, cpuOurs, cpuPeer, phases[3];
        size_t startApdusOurs = 0, startApdusPeer = 0, signApdusOurs = 0, signApdusPeer = 0;
        for (int round = 0; round < rounds; ++round) {
            // Each start once first, once second: neither always follows the same process.
            std::string items, listed;
            const auto startOursOnce = [&] {
                card.clearLog();
                const auto start = std::chrono::steady_clock::now();
                const double cpu = childrenCpu();
                std::string times;
                // The items only listed, as pkcs11-tool -O does: no files written.
                items = runOk({host, module, "init", "", "items", "-"}, &times);
                startOurs.values.push_back(secondsSince(start) * 1e3);
                cpuOurs.values.push_back(childrenCpu() - cpu);
                addPhases(times, phases);
                startApdusOurs = card.commands().size();
            };
            const auto startPeerOnce = [&] {
                card.clearLog();
                const auto start = std::chrono::steady_clock::now();
                const double cpu = childrenCpu();
                listed = runOk({"pkcs11-tool", "--module", module, "-O"});
                startPeer.values.push_back(secondsSince(start) * 1e3);
                cpuPeer.values.push_back(childrenCpu() - cpu);
                startApdusPeer = card.commands().size();
            };
            if (round % 2 == 0) {
                startOursOnce();
                startPeerOnce();
            } else {
                startPeerOnce();
                startOursOnce();
            }
            if (items.find("items 0x0 4") == std::string::npos ||
                listed.find("Certificate Object") == std::string::npos)
                throw std::runtime_error("the start found no certificates: " + items + listed);

            card.clearLog();
            const std::string ours = (dir.path() / "ours.sig").string();
            const auto signs =
                runOk({host, module, "init", "", "items", dir.path().string(), "verify", "1", kPin,
                       "signs", std::to_string(count), "1", data, "sign", "1", "-", data, ours});
            const size_t at = signs.find("signs 0x0 ");
            if (at == std::string::npos)
                throw std::runtime_error("tc-host did not sign: " + signs);
            signOurs.values.push_back(std::stod(signs.substr(at + 10)) / 1e3 / count);
            signApdusOurs = card.commands().size();

            card.clearLog();
            const auto peer =
                runOk({"/usr/bin/python3", script, module, data, std::to_string(count), kPin});
            signPeer.values.push_back(std::stod(peer) / 1e3 / count);
            signApdusPeer = card.commands().size();
            const std::string peerSignature = peer.substr(peer.find(' ') + 1, 256);
            if (peerkit::hex(readFile(ours)) != peerSignature)
                throw std::runtime_error("the signatures differ");
        }
        std::printf("card model, %d rounds alternating; signatures of both equal\n", rounds);
        print("TC_Initialize+TC_GetItems / -O", startOurs, startPeer, "ms");
        print("  processor time of the start", cpuOurs, cpuPeer, "ms");
        std::printf("%-34s ours %zu  peer %zu\n", "APDUs of the start", startApdusOurs,
                    startApdusPeer);
        std::printf("%-34s dlopen %.2f  TC_Initialize %.2f  TC_GetItems %.2f ms (medians)\n",
                    "  ours inside tc-host", phases[0].median(), phases[1].median(),
                    phases[2].median());
        print("one TC_Sign / C_Sign (mean)", signOurs, signPeer, "ms");
        std::printf(
            "%-34s ours %zu (start, VERIFY, %d+1 signatures)  peer %zu (start, login, %d)\n",
            "APDUs of the signing run", signApdusOurs, count, signApdusPeer, count);
        std::printf("%-34s ours %.2f  peer %.2f\n", "APDUs a signature (run less start)",
                    double(signApdusOurs - startApdusOurs) / (count + 1),
                    double(signApdusPeer - startApdusPeer) / count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tokend: %s\n", e.what());
        return 1;
    }
    return 0;
}
