// 2048-bit RSA operations a second of the software token's engine against openssl speed rsa2048
// in the same run: public-key decrypt (signature recovery, e = 65537) against openssl's verify/s,
// and the blinded CRT private-key operation, alone and as a PKCS#1 signature, against its sign/s.
// Every figure is the best of five rounds, to damp the noise of a shared machine.

#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "SystemRandomGenerator.h"
#include "taRSA.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nexa;

namespace {

constexpr int rounds = 5;

// Operations a second of work repeated for about a second.
double perSecond(const std::function<bool()>& operation) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    long count = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i)
            if (!operation())
                throw std::runtime_error("operation failed");
        count += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 1.0);
    return count / elapsed;
}

struct OpensslFigures {
    double sign = 0, verify = 0;
};

// The last line of openssl speed: "rsa 2048 bits <s> <s> <sign/s> <verify/s>".
OpensslFigures opensslSpeed() {
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    std::unique_ptr<FILE, Closer> pipe(popen("openssl speed -seconds 1 rsa2048 2>/dev/null", "r"));
    if (!pipe)
        throw std::runtime_error("cannot run openssl speed");
    char line[512];
    std::string last;
    while (fgets(line, sizeof line, pipe.get()) != nullptr)
        last = line;
    std::istringstream fields(last);
    std::string rsa, size, bits, signTime, verifyTime;
    OpensslFigures f;
    if (!(fields >> rsa >> size >> bits >> signTime >> verifyTime >> f.sign >> f.verify) ||
        rsa != "rsa")
        throw std::runtime_error("unexpected openssl output: " + last);
    return f;
}

}  // namespace

int main() {
    SystemRandomGenerator random;
    RSAPrivateKey privateKey;
    if (!privateKey.generate(256, &random))
        throw std::runtime_error("key generation failed");
    std::unique_ptr<RSAPublicKey> publicKey(privateKey.getPublicKey());
    taRSA rsa(&random);

    // A SHA-256 DigestInfo, signed once for the recovery benchmark.
    std::vector<unsigned char> digestInfo(51, 0x5a);
    unsigned long length = digestInfo.size();
    std::unique_ptr<unsigned char[]> signature(
        rsa.encrypt(digestInfo.data(), &length, &privateKey));
    const unsigned long k = length;
    std::vector<unsigned char> block(signature.get(), signature.get() + k);
    block[0] = 0;

    auto recover = [&] {
        unsigned long n = k;
        std::unique_ptr<unsigned char[]> out(rsa.decrypt(signature.get(), &n, publicKey.get()));
        return out != nullptr && n == digestInfo.size();
    };
    auto privateOperation = [&] {
        unsigned long n = k;
        std::unique_ptr<unsigned char[]> out(rsa.privateOperation(block.data(), &n, &privateKey));
        return out != nullptr;
    };
    auto sign = [&] {
        unsigned long n = digestInfo.size();
        std::unique_ptr<unsigned char[]> out(rsa.encrypt(digestInfo.data(), &n, &privateKey));
        return out != nullptr;
    };

    double ourRecover = 0, ourPrivate = 0, ourSign = 0;
    OpensslFigures peer;
    for (int r = 0; r < rounds; ++r) {
        ourRecover = std::max(ourRecover, perSecond(recover));
        ourPrivate = std::max(ourPrivate, perSecond(privateOperation));
        ourSign = std::max(ourSign, perSecond(sign));
        OpensslFigures f = opensslSpeed();
        peer.sign = std::max(peer.sign, f.sign);
        peer.verify = std::max(peer.verify, f.verify);
    }
    std::printf("%-34s %10s %10s %8s\n", "RSA-2048", "ours/s", "openssl/s", "ratio");
    std::printf("%-34s %10.0f %10.0f %7.2fx  (goal 0.5x of verify)\n", "public decrypt (recovery)",
                ourRecover, peer.verify, ourRecover / peer.verify);
    std::printf("%-34s %10.0f %10.0f %7.2fx  (goal 0.5x of sign)\n", "CRT private operation",
                ourPrivate, peer.sign, ourPrivate / peer.sign);
    std::printf("%-34s %10.0f %10.0f %7.2fx\n", "PKCS#1 signature (encrypt)", ourSign, peer.sign,
                ourSign / peer.sign);
    return 0;
}
