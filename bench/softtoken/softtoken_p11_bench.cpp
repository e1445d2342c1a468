// The token through its PKCS#11 function list beside another module (softhsm2), loaded the same
// way, with the same key:
//   digest: C_DigestInit, C_DigestUpdate in 0x80000-byte parts, C_DigestFinal over 256 MiB, SHA-256
//           and SHA-1, in MB/s (10^6 bytes a second);
//   verify: the verification engine's cycle (C_CreateObject of a 2048-bit public key with the
//           engine's nine attributes, C_VerifyInit CKM_RSA_PKCS, C_Verify of a SHA-256 DigestInfo,
//           C_DestroyObject) per second, and the resident memory after 10^3 and after 10^5 cycles;
//   sign:   C_SignInit and C_Sign with CKM_SHA256_RSA_PKCS per second.
// Every rate is the best of three rounds.
//   softtoken_p11_bench MODULE [PIN]     (a PIN: log in as user on the first slot with a token)

#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

CK_FUNCTION_LIST_PTR p11 = nullptr;

void must(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        std::fprintf(stderr, "%s: 0x%lx\n", what, rv);
        std::exit(1);
    }
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

Bytes bytesOf(const BIGNUM* n) {
    Bytes b(BN_num_bytes(n));
    BN_bn2bin(n, b.data());
    return b;
}

// A 2048-bit key from OpenSSL: its integers and a signature of a SHA-256 DigestInfo.
struct Key {
    Bytes n, e, d, p, q, dp, dq, qinv;
    Bytes digestInfo, signature;
};

Key makeKey() {
    Key k;
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIGNUM* parts[8] = {};
    const char* names[8] = {"n",
                            "e",
                            "d",
                            "rsa-factor1",
                            "rsa-factor2",
                            "rsa-exponent1",
                            "rsa-exponent2",
                            "rsa-coefficient1"};
    Bytes* out[8] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    for (int i = 0; i < 8; ++i) {
        EVP_PKEY_get_bn_param(pkey, names[i], &parts[i]);
        *out[i] = bytesOf(parts[i]);
        BN_free(parts[i]);
    }
    unsigned char hash[32];
    EVP_Digest("bench", 5, hash, nullptr, EVP_sha256(), nullptr);
    k.digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    k.digestInfo.insert(k.digestInfo.end(), hash, hash + 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t length = 0;
    EVP_PKEY_sign(ctx, nullptr, &length, k.digestInfo.data(), k.digestInfo.size());
    k.signature.resize(length);
    EVP_PKEY_sign(ctx, k.signature.data(), &length, k.digestInfo.data(), k.digestInfo.size());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return k;
}

// The modulus as the engine gives it: zero-padded to whole 64-bit words.
Bytes padded(const Bytes& b) {
    Bytes out((8 - b.size() % 8) % 8, 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

template <class F>
double bestRate(F round, double units) {
    double best = 0;
    for (int r = 0; r < 3; ++r) {
        auto start = Clock::now();
        round();
        best = std::max(best, units / seconds(start));
    }
    return best;
}

void digests(CK_SESSION_HANDLE h) {
    constexpr size_t part = 0x80000, total = size_t{256} << 20;
    Bytes data(part);
    for (size_t i = 0; i < part; ++i)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (auto [mechanism, name] :
         {std::pair{CKM_SHA256, "SHA-256"}, std::pair{CKM_SHA_1, "SHA-1"}}) {
        CK_MECHANISM m{mechanism, nullptr, 0};
        double rate = bestRate(
            [&] {
                must(p11->C_DigestInit(h, &m), "C_DigestInit");
                for (size_t done = 0; done < total; done += part)
                    must(p11->C_DigestUpdate(h, data.data(), part), "C_DigestUpdate");
                unsigned char out[64];
                CK_ULONG n = sizeof out;
                must(p11->C_DigestFinal(h, out, &n), "C_DigestFinal");
            },
            total / 1e6);
        std::printf("digest %-8s %8.1f MB/s\n", name, rate);
    }
}

void verifications(CK_SESSION_HANDLE h, const Key& k) {
    Bytes modulus = padded(k.n), exponent = padded(k.e);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[9] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                         {CKA_TOKEN, &no, 1},
                         {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                         {CKA_MODULUS, modulus.data(), modulus.size()},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_ENCRYPT, &no, 1},
                         {CKA_VERIFY, &yes, 1},
                         {CKA_MODIFIABLE, &yes, 1}};
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes info = k.digestInfo, signature = k.signature;
    auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            CK_OBJECT_HANDLE key = 0;
            must(p11->C_CreateObject(h, t, 9, &key), "C_CreateObject");
            must(p11->C_VerifyInit(h, &pkcs, key), "C_VerifyInit");
            must(p11->C_Verify(h, info.data(), info.size(), signature.data(), signature.size()),
                 "C_Verify");
            must(p11->C_DestroyObject(h, key), "C_DestroyObject");
        }
    };
    cycles(1000);
    long after1000 = residentKiB();
    double rate = bestRate([&] { cycles(5000); }, 5000);
    cycles(100000 - 16000);
    long after100000 = residentKiB();
    std::printf(
        "verify cycle   %8.0f /s   resident %ld KiB after 10^3, %ld KiB after 10^5 cycles\n", rate,
        after1000, after100000);
}

void signatures(CK_SESSION_HANDLE h, const Key& k) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const Bytes* parts[8] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_TOKEN, &no, 1},
                                   {CKA_SIGN, &yes, 1}};
    for (int i = 0; i < 8; ++i)
        t.push_back({types[i], const_cast<unsigned char*>(parts[i]->data()), parts[i]->size()});
    CK_OBJECT_HANDLE key = 0;
    must(p11->C_CreateObject(h, t.data(), t.size(), &key), "C_CreateObject (private key)");
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char data[100] = {}, out[256];
    double rate = bestRate(
        [&] {
            for (int i = 0; i < 500; ++i) {
                CK_ULONG n = sizeof out;
                must(p11->C_SignInit(h, &m, key), "C_SignInit");
                must(p11->C_Sign(h, data, sizeof data, out, &n), "C_Sign");
            }
        },
        500);
    std::printf("sign SHA256-RSA %7.0f /s\n", rate);
    p11->C_DestroyObject(h, key);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODULE [PIN]\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    must(getList(&p11), "C_GetFunctionList");
    must(p11->C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    must(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
    CK_SESSION_HANDLE h = 0;
    must(p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
         "C_OpenSession");
    if (argc > 2)
        must(p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(argv[2]),
                          std::strlen(argv[2])),
             "C_Login");
    std::printf("%s\n", argv[1]);
    Key key = makeKey();
    digests(h);
    verifications(h, key);
    signatures(h, key);
    p11->C_CloseSession(h);
    p11->C_Finalize(nullptr);
    return 0;
}
