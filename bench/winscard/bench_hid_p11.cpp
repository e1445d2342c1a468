// pkcs11-tool runs through libnexahipki and the emulated token reader chip beside the same runs
// through libnexapki and pcscd + vsmartcard-vpcd, testing/pcsc's CNS card model behind both.
//   bench_hid_p11 ours|peer N sign|login
// sign: --login --sign -m SHA256-RSA-PKCS with the DS key 0 (each signature checked by openssl
// against the card's certificate); login: --login -O.
// Prints "<what> <ms per run, median> <APDUs per run> <microseconds per APDU> last <check>".
#include "hidreader/winscard/tests/model_reader.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

// The card's DS PIN is its user PIN: pkcs11-tool gives the one PIN it has for both logins.
const std::vector<std::string> kModelArguments = {"--pin2", "12345678"};

struct Side {
    std::string what, module;
    std::vector<std::string> environment;
    std::function<size_t()> apdus;  // APDUs the card has received so far
    std::string certificate;        // the card's DS certificate file
};

std::vector<std::string> operation(const std::string& op, const peerkit::TempDir& dir) {
    if (op == "login")
        return {"--login", "--pin", "12345678", "-O"};
    return {"--login", "--pin",  "12345678", "--sign",         "-m", "SHA256-RSA-PKCS",
            "--id",    "445330", "-i",       dir.file("data"), "-o", dir.file("sig")};
}

// True when the last signature verifies against the card's certificate.
bool verified(const peerkit::TempDir& dir, const std::string& certificate) {
    const auto key = peerkit::run({"openssl", "x509", "-inform", "DER", "-in", certificate,
                                   "-pubkey", "-noout", "-out", dir.file("pub.pem")});
    const auto check = peerkit::run({"openssl", "dgst", "-sha256", "-verify", dir.file("pub.pem"),
                                     "-signature", dir.file("sig"), dir.file("data")});
    return key.status == 0 && check.status == 0;
}

int measure(const Side& side, long n, const std::string& op) {
    peerkit::TempDir dir;
    peerkit::writeFile(dir.file("data"), std::string("document to sign"));
    std::vector<std::string> argv = {"pkcs11-tool", "--module", side.module};
    const auto args = operation(op, dir);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<double> ms;
    const size_t before = side.apdus();
    std::string last = "ok";
    for (long i = 0; i < n; ++i) {
        const auto start = Clock::now();
        const auto run = peerkit::run(argv, {}, side.environment);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (run.status != 0) {
            fprintf(stderr, "%s%s\n", run.output.c_str(), run.error.c_str());
            return 1;
        }
        if (op == "sign" && !verified(dir, side.certificate))
            last = "unverified";
    }
    const double apdus = double(side.apdus() - before) / double(n);
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    printf("%s %.1f %.0f %.1f last %s\n", side.what.c_str(), median, apdus, median * 1000.0 / apdus,
           last.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const std::string who = argv[1], op = argv[3];
    const long n = atol(argv[2]);
    peerkit::TempDir dir;
    setenv("NEXA_TRACE_DIR", "/nonexistent", 1);
    if (who == "ours") {
        winscardtest::ModelReader reader("/dev/hidraw-emu0", dir, NEXA_SM_KEY, kModelArguments);
        Side side{"nexahipki",
                  NEXA_HID_MODULE,
                  {"NEXA_HID_DEVICES=" + reader.entry(), "TMPDIR=" + dir.path().string()},
                  [&] { return reader.cardLines("apdu ").size(); },
                  reader.dump("ds0.der")};
        return measure(side, n, op);
    }
    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.model = std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/cns_card.py";
    options.modelArguments = {"--ds-key", NEXA_SM_KEY, "--dump", dir.file("dump")};
    options.modelArguments.insert(options.modelArguments.end(), kModelArguments.begin(),
                                  kModelArguments.end());
    std::filesystem::create_directories(dir.file("dump"));
    pcsclab::CardEmulator card(lab, options);
    Side side{"nexapki",
              NEXA_PCSC_MODULE,
              {pcsclab::PcscLab::clientEnvironment()},
              [&] { return card.commands().size(); },
              dir.file("dump") + "/ds0.der"};
    return measure(side, n, op);
}
