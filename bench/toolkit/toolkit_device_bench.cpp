// The crypto device on softhsm2 (SOFTHSM2_CONF names a token whose user PIN is 1234):
//   toolkit_device_bench digest <file>  SecureBuffer::digest (SHA-256) of the file's content: the
//                                       load and digest times, the digest's throughput, and the
//                                       peak memory beyond the content;
//   toolkit_device_bench file-digest <file>
//                                       the same job on the built-in token as a whole process,
//                                       printing only "<hex> *<file>" as openssl dgst -r does;
//   toolkit_device_bench verify <count> verifyWithPublicKeyInfo of a 2048-bit RSA signature against
//                                       C_CreateObject, C_VerifyInit, C_Verify and C_DestroyObject
//                                       called directly on softhsm2's function list with the same
//                                       attributes and DigestInfo, in rounds that alternate
//                                       which side goes first, after both agree on verdicts;
//   toolkit_device_bench verify-builtin <count>
//                                       the same with verifyWithPublicKeyInfo on the built-in
//                                       token (the verification engine's), softhsm2 direct beside.
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <sys/resource.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// OpenDevice loads this path and verify() looks up the same path again among the loaded libraries,
// so both must use this one constant.
const char* const softhsm = "/usr/lib/softhsm/libsofthsm2.so";
const CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// std::exit runs no destructors of the callers' locals, so after a failure open sessions and keys
// are left to the end of the process.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// Counts processor time of the calling thread only; work handed to another thread would not show
// up here.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that doesn't fall when memory is released,
// so callers can only measure growth beyond an earlier reading.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Initializes the library and then opens a session with the PIN, ending the process if either
// fails, so a constructed OpenDevice is ready for use. The order of the members matters: device is
// given a pointer to library, so library is constructed first and destroyed last.
struct OpenDevice {
    OpenDevice() : library(softhsm) {
        if (library.initialize() != CKR_OK)
            fail("C_Initialize failed");
        device = std::make_unique<CryptoDevice>(&library);
        if (!device->openSession(0, pin, sizeof pin))
            fail("no session");
    }
    CryptokiLibrary library;
    std::unique_ptr<CryptoDevice> device;
};

int digest(const char* path) {
    OpenDevice open;
    // Read once the token is open, so that the memory taken by softhsm2 and the session is not
    // charged to the digest.
    const long baseline = peakKiB();
    SecureBuffer content(open.device.get());
    auto start = Clock::now();
    if (!content.loadFile(path))
        fail("cannot read the file");
    const double loaded = since(start);
    // Here 0 means success, unlike the 255 of verifyWithPublicKeyInfo and the 1 of
    // SubjectPublicKeyInfo::decode. The selection stands between the two timed spans and counts in
    // neither.
    if (open.device->selectDigestByOid("2.16.840.1.101.3.4.2.1") != 0)
        fail("no SHA-256");
    start = Clock::now();
    std::unique_ptr<DigestInfo> result(content.digest());
    const double digested = since(start);
    if (!result)
        fail("digest failed");
    const double mib = content.getLength() / 1048576.0;
    std::printf("content %.0f MiB: load %.3f s, digest %.3f s (%.0f MiB/s), together %.3f s\n", mib,
                loaded, digested, mib / digested, loaded + digested);
    // Growth of the peak since the baseline, less the content itself. For 64 MiB of content and a
    // peak risen by 66,048 KiB, this is 64.5 - 64 = 0.50 MiB.
    std::printf("peak memory beyond the content: %.2f MiB\n",
                (peakKiB() - baseline) / 1024.0 - mib);
    for (uint32_t i = 0; i < result->getDigestLength(); ++i)
        std::printf("%02x", result->peekDigest()[i]);
    std::printf("  (SHA-256)\n");
    return 0;
}

// The whole job as one process does it: the file into a SecureBuffer, its SHA-256 on the built-in
// token, the digest in hex as openssl dgst -r prints it.
int fileDigest(const char* path) {
    // Made without a path, the library stands for the built-in token, which is opened with a null
    // PIN and without the initialize() call that OpenDevice makes.
    CryptokiLibrary library;
    CryptoDevice device(&library);
    if (!device.openSession(0, nullptr, 0))
        fail("no session on the built-in token");
    // Declared after device, whose address it is given, so that it is destroyed first.
    SecureBuffer content(&device);
    if (!content.loadFile(path))
        fail("cannot read the file");
    if (device.selectDigestByOid("2.16.840.1.101.3.4.2.1") != 0)
        fail("no SHA-256");
    std::unique_ptr<DigestInfo> result(content.digest());
    if (!result)
        fail("digest failed");
    for (uint32_t i = 0; i < result->getDigestLength(); ++i)
        std::printf("%02x", result->peekDigest()[i]);
    std::printf(" *%s\n", path);
    return 0;
}

// A 2048-bit key, a signature of a SHA-256 DigestInfo and the key's public-key info.
struct Signed {
    // Makes a fresh key on each run and prepares the same signature material in two forms:
    // digestInfo and info as objects for the device, digestInfoDer and modulus as raw bytes for
    // the direct PKCS#11 calls.
    Signed() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
            EVP_PKEY_keygen(ctx.get(), &key) <= 0)
            fail("key generation failed");
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
        const unsigned char data[] = "verified many times";
        unsigned char digest[32];
        unsigned int digestLength = 0;
        // sizeof data counts the terminating zero too. The signing calls below use the same
        // length, so this digest equals the one inside the signature.
        EVP_Digest(data, sizeof data, digest, &digestLength, EVP_sha256(), nullptr);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        size_t n = 0;
        // With a null output, EVP_DigestSign only reports the room needed: 256 bytes for a
        // 2048-bit key. The second call does the signing.
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) <= 0 ||
            EVP_DigestSign(md.get(), nullptr, &n, data, sizeof data) <= 0)
            fail("signing failed");
        signature.resize(n);
        if (EVP_DigestSign(md.get(), signature.data(), &n, data, sizeof data) <= 0)
            fail("signing failed");
        digestInfo.setAlgorithm("2.16.840.1.101.3.4.2.1");
        digestInfo.setDigest(digest, digestLength);
        Buffer encoded;
        // CKM_RSA_PKCS neither hashes nor adds a DigestInfo, so the direct side needs the complete
        // DER encoding as its data.
        digestInfo.encode(&encoded);
        digestInfoDer.assign(encoded.getData(), encoded.getData() + encoded.getLength());
        unsigned char* der = nullptr;
        // With der null, i2d_PUBKEY allocates the output itself, and it has to be released with
        // OPENSSL_free.
        const int derLength = i2d_PUBKEY(key, &der);
        Buffer spki;
        spki.assign(der, uint32_t(derLength));
        OPENSSL_free(der);
        if (info.decode(&spki) != 1)
            fail("public-key info not decoded");
        BIGNUM* modulusValue = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &modulusValue);
        modulus.resize(256);
        // Writes the modulus big-endian at a fixed width of 2048 / 8 = 256 bytes, as the
        // CKA_MODULUS attribute expects it. Another key size would need a different width here and
        // in the resize above.
        BN_bn2binpad(modulusValue, modulus.data(), 256);
        BN_free(modulusValue);
    }
    std::vector<unsigned char> signature, digestInfoDer, modulus;
    DigestInfo digestInfo;
    SubjectPublicKeyInfo info;
};

// Compares the chosen device with direct softhsm2 calls: it sets up both sides, checks their
// verdicts, times alternating rounds and prints the medians. builtIn changes only the device's
// side; the direct side stays on softhsm2 in both modes.
int verify(int count, bool builtIn) {
    OpenDevice open;  // also the direct side's token, logged in
    CryptokiLibrary builtInLibrary;
    CryptoDevice builtInDevice(&builtInLibrary);
    if (builtIn && !builtInDevice.openSession(0, nullptr, 0))
        fail("no session on the built-in token");
    CryptoDevice& device = builtIn ? builtInDevice : *open.device;
    Signed s;
    device.selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    BitString signature(s.signature.data(), unsigned(s.signature.size()));

    // softhsm2's own list and a session of its own (the login is the application's).
    void* module = dlopen(softhsm, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the library is already in the process, which OpenDevice
    // has seen to. The functions found are therefore those of the instance already initialized and
    // logged in, and C_Initialize isn't called again.
    auto getFunctionList =
        module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
               : nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (!getFunctionList || getFunctionList(&p11) != CKR_OK)
        fail("no function list");
    CK_SLOT_ID slots[8];
    // Holds the array's capacity going in and the number of slots coming out. More than eight
    // slots makes C_GetSlotList fail, which ends the run.
    CK_ULONG slotCount = 8;
    CK_SESSION_HANDLE session = 0;
    if (p11->C_GetSlotList(CK_TRUE, slots, &slotCount) != CKR_OK ||
        p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &session) != CKR_OK)
        fail("no session of our own");
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // The exponent 65537, big-endian and padded in front to eight bytes: 1 * 65536 + 0 * 256 + 1.
    // It is OpenSSL's default for generated RSA keys, so it matches the key in Signed.
    unsigned char exponent[8] = {0, 0, 0, 0, 0, 1, 0, 1};
    // CKA_TOKEN is false, so the key is a session object and is not stored on the token.
    // CKA_PRIVATE is true, so creating it requires the user's login. The entries point at the
    // locals above and into s, which must outlive the calls.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_TOKEN, &no, 1},
                                 {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                 {CKA_MODULUS, s.modulus.data(), s.modulus.size()},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_ENCRYPT, &no, 1},
                                 {CKA_VERIFY, &yes, 1},
                                 {CKA_MODIFIABLE, &yes, 1}};
    CK_MECHANISM pkcs1{CKM_RSA_PKCS, nullptr, 0};

    // Both sides must agree before anything is timed: the signature holds, a flipped one not.
    auto oursVerdict = [&](const BitString& bits) {
        return device.verifyWithPublicKeyInfo(&bits, &s.digestInfo, &s.info) == 255;
    };
    // Runs the key's whole life on each call, from creation to destruction, so that the import is
    // part of the cost measured. A rejected signature is an ordinary false; only failures before
    // C_Verify end the process.
    auto directVerdict = [&](const std::vector<unsigned char>& bytes) {
        CK_OBJECT_HANDLE key = 0;
        // 9 is the number of entries in attributes and must change with them.
        if (p11->C_CreateObject(session, attributes, 9, &key) != CKR_OK ||
            p11->C_VerifyInit(session, &pkcs1, key) != CKR_OK)
            fail("direct sequence failed");
        // C_Verify takes a non-const pointer although the signature is only input. The call ends
        // the verification even when the signature is bad, so the next C_VerifyInit can start
        // afresh.
        const CK_RV rv = p11->C_Verify(session, s.digestInfoDer.data(), s.digestInfoDer.size(),
                                       const_cast<unsigned char*>(bytes.data()), bytes.size());
        // Without this, each iteration would leave another key in the session until it closes.
        p11->C_DestroyObject(session, key);
        return rv == CKR_OK;
    };
    std::vector<unsigned char> flipped = s.signature;
    // One changed bit in a copy is enough to make the signature invalid, while s.signature stays
    // intact for the timed rounds.
    flipped[100] ^= 1;
    const BitString flippedBits(flipped.data(), unsigned(flipped.size()));
    if (!oursVerdict(signature) || !directVerdict(s.signature) || oursVerdict(flippedBits) ||
        directVerdict(flipped))
        fail("the two sides disagree on a verdict");

    // The verdict is checked inside the timed loop, so a verification that fails early can't pass
    // for a fast one.
    auto ours = [&] {
        for (int i = 0; i < count; ++i) {
            if (!oursVerdict(signature))
                fail("device verification failed");
        }
    };
    auto direct = [&] {
        for (int i = 0; i < count; ++i) {
            if (!directVerdict(s.signature))
                fail("direct verification failed");
        }
    };
    // Rounds alternate which side goes first.
    // Wall-clock and processor-time rates: on a loaded machine the latter shows the work itself.
    constexpr int rounds = 7;
    std::vector<double> rates[2][2];  // [ours, direct][wall, processor]
    for (int round = 0; round < rounds; ++round) {
        for (int leg = 0; leg < 2; ++leg) {
            // In round 0 leg 0 is ours and leg 1 direct; in round 1 the two swap. Drift or warm
            // caches then don't favour one side throughout.
            const bool oursNow = (leg == 0) == (round % 2 == 0);
            const auto start = Clock::now();
            const double cpuStart = threadSeconds();
            if (oursNow)
                ours();
            else
                direct();
            rates[oursNow ? 0 : 1][0].push_back(count / since(start));
            rates[oursNow ? 0 : 1][1].push_back(count / (threadSeconds() - cpuStart));
        }
    }
    std::printf("verdicts agree (good signature holds, flipped one fails on both sides)\n");
    std::printf("%d alternating rounds of %d, ours on %s, median (range):\n", rounds, count,
                builtIn ? "the built-in token" : "softhsm2");
    const char* const kinds[2] = {"wall clock", "processor time"};
    for (int kind = 0; kind < 2; ++kind) {
        // Sorting in place gives up the order of the rounds, which isn't needed any more.
        // Afterwards front() is the slowest rate, back() the fastest and index 7 / 2 = 3 the
        // median.
        for (auto& side : rates)
            std::sort(side[kind].begin(), side[kind].end());
        const auto& o = rates[0][kind];
        const auto& d = rates[1][kind];
        // These are rates, not times, so ours is divided by direct: 5500/s against 5000/s prints
        // 1.100.
        std::printf(
            "  %-14s verifyWithPublicKeyInfo %.0f/s (%.0f-%.0f), direct %.0f/s "
            "(%.0f-%.0f), ratio %.3f (goal at least 1.0)\n",
            kinds[kind], o[rounds / 2], o.front(), o.back(), d[rounds / 2], d.front(), d.back(),
            o[rounds / 2] / d[rounds / 2]);
    }
    p11->C_CloseSession(session);
    return 0;
}

}  // namespace

// Each mode needs exactly one operand. A wrong command line returns 2, while a failure during a
// run exits with 1 through fail().
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "digest") == 0)
        return digest(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "file-digest") == 0)
        return fileDigest(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "verify") == 0)
        return verify(std::atoi(argv[2]), false);
    if (argc == 3 && std::strcmp(argv[1], "verify-builtin") == 0)
        return verify(std::atoi(argv[2]), true);
    std::fprintf(stderr,
                 "usage: %s digest <file> | file-digest <file> | verify <count> | "
                 "verify-builtin <count>\n",
                 argv[0]);
    return 2;
}
