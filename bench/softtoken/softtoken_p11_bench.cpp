// The token through its PKCS#11 function list beside another module (softhsm2), loaded the same
// way, with the same key:
//   digest: C_DigestInit, C_DigestUpdate in 0x80000-byte parts, C_DigestFinal over 256 MiB, SHA-256
//           and SHA-1, in MB/s (10^6 bytes a second);
//   verify: the verification engine's cycle (C_CreateObject of a 2048-bit public key with the
//           engine's nine attributes, C_VerifyInit CKM_RSA_PKCS, C_Verify of a SHA-256 DigestInfo,
//           C_DestroyObject) per second, and the resident memory after 10^3 and after 10^5 cycles;
//   sign:   C_SignInit and C_Sign with CKM_SHA256_RSA_PKCS per second;
//   pairs:  C_GenerateKeyPair of RSA-2048 session keys (exponent 65537), the median and range of 31
//           generations in ms; the first pair must have a 2048-bit modulus and sign a SHA-256
//           DigestInfo that OpenSSL verifies with the public half read back;
//   store:  C_CreateObject of a 1.5 KB token certificate and C_DestroyObject per second;
//   login:  (the built-in token) C_OpenSession, C_Login, a search for every object, C_Logout and
//           C_CloseSession on a disk token of 19 private 2048-bit keys, 19 certificates and a
//           data object, per second, with the resident memory after 10^3 and after 10^4 cycles;
//           beside OpenSSL's EVP DES-CFB8 (legacy provider) running the three passes that open
//           those 19 private images, per second.
// Every rate is the best of three rounds.
//   softtoken_p11_bench MODULE [PIN]     (a PIN: log in as user on the first slot with a token,
//                                        where the store cycle runs)
// With PKCS11SLOT set to a fresh prefix, the built-in token's disk slots 1 and 2 are initialised
// (SO PIN 12345678, user PIN 11111) for the store and login cycles.

#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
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

// Cycles per second (the best of three rounds), and the resident memory after the first cycles
// and after all of them.
template <class Cycles>
void cycleFigures(const char* name, Cycles cycles, int first, int round, int total) {
    cycles(first);
    long early = residentKiB();
    double rate = bestRate([&] { cycles(round); }, round);
    cycles(total - first - 3 * round);
    long late = residentKiB();
    std::printf("%s %8.0f /s   resident %ld KiB after %d, %ld KiB after %d cycles\n", name, rate,
                early, first, late, total);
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
    cycleFigures("verify cycle  ", cycles, 1000, 5000, 100000);
}

// The key as a private-key object that signs: a session object, or a private token object.
CK_OBJECT_HANDLE createPrivateKey(CK_SESSION_HANDLE h, const Key& k, bool onToken) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, stored = onToken ? CK_TRUE : CK_FALSE;
    const Bytes* parts[8] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_TOKEN, &stored, 1},
                                   {CKA_PRIVATE, &stored, 1},
                                   {CKA_SIGN, &yes, 1}};
    for (int i = 0; i < 8; ++i)
        t.push_back({types[i], const_cast<unsigned char*>(parts[i]->data()), parts[i]->size()});
    CK_OBJECT_HANDLE key = 0;
    must(p11->C_CreateObject(h, t.data(), t.size(), &key), "C_CreateObject (private key)");
    return key;
}

void signatures(CK_SESSION_HANDLE h, const Key& k) {
    CK_OBJECT_HANDLE key = createPrivateKey(h, k, false);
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

// A new pair's public half as OpenSSL's key; null unless both integers read back.
EVP_PKEY* publicKeyOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    unsigned char n[512], e[16];
    CK_ATTRIBUTE parts[] = {{CKA_MODULUS, n, sizeof n}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    if (p11->C_GetAttributeValue(h, key, parts, 2) != CKR_OK)
        return nullptr;
    BIGNUM* modulus = BN_bin2bn(n, int(parts[0].ulValueLen), nullptr);
    BIGNUM* exponent = BN_bin2bn(e, int(parts[1].ulValueLen), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, "n", modulus);
    OSSL_PARAM_BLD_push_BN(build, "e", exponent);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(modulus);
    BN_free(exponent);
    return pkey;
}

// The first pair signs a DigestInfo and OpenSSL checks it with the public half read back.
void checkPair(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
               const Key& k) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    unsigned char signature[512];
    CK_ULONG n = sizeof signature;
    must(p11->C_SignInit(h, &m, privateKey), "C_SignInit");
    must(p11->C_Sign(h, const_cast<unsigned char*>(k.digestInfo.data()), k.digestInfo.size(),
                     signature, &n),
         "C_Sign");
    EVP_PKEY* pkey = publicKeyOf(h, publicKey);
    EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    const bool ok =
        ctx && EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_verify(ctx, signature, n, k.digestInfo.data(), k.digestInfo.size()) == 1;
    const int bits = pkey ? EVP_PKEY_get_bits(pkey) : 0;
    std::printf("pair: modulus %d bits, signature %s by OpenSSL\n", bits,
                ok ? "verified" : "NOT verified");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok || bits != 2048)
        std::exit(1);
}

void keyPairs(CK_SESSION_HANDLE h, const Key& k) {
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    unsigned char f4[] = {0x01, 0x00, 0x01};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, f4, sizeof f4},
                          {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    std::vector<double> times;
    for (int i = 0; i < 31; ++i) {
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        auto start = Clock::now();
        must(p11->C_GenerateKeyPair(h, &m, pub, 4, priv, 3, &publicKey, &privateKey),
             "C_GenerateKeyPair");
        times.push_back(seconds(start) * 1000.0);
        if (i == 0)
            checkPair(h, publicKey, privateKey, k);
        p11->C_DestroyObject(h, publicKey);
        p11->C_DestroyObject(h, privateKey);
    }
    std::sort(times.begin(), times.end());
    std::printf("keypair RSA-2048 median %.1f ms (range %.1f-%.1f, 31 runs)\n", times[15],
                times.front(), times.back());
}

CK_UTF8CHAR_PTR text(const char* s) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

// A certificate object of 1.5 KB: the token does not parse the value.
std::vector<CK_ATTRIBUTE> certificateTemplate(const Bytes& value, CK_OBJECT_CLASS& cls,
                                              CK_CERTIFICATE_TYPE& x509, CK_BBOOL& yes) {
    static const char subject[] = "\x30\x0d\x31\x0b\x30\x09\x06\x03\x55\x04\x03\x0c\x02\x62\x6e";
    return {{CKA_CLASS, &cls, sizeof cls},
            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
            {CKA_TOKEN, &yes, 1},
            {CKA_SUBJECT, const_cast<char*>(subject), sizeof subject - 1},
            {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
}

void stores(CK_SESSION_HANDLE h) {
    Bytes value(1536);
    RAND_bytes(value.data(), static_cast<int>(value.size()));
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = certificateTemplate(value, cls, x509, yes);
    double rate = bestRate(
        [&] {
            for (int i = 0; i < 300; ++i) {
                CK_OBJECT_HANDLE o = 0;
                must(p11->C_CreateObject(h, t.data(), t.size(), &o), "C_CreateObject (store)");
                must(p11->C_DestroyObject(h, o), "C_DestroyObject (store)");
            }
        },
        300);
    std::printf("store cycle    %8.0f /s\n", rate);
}

// A disk token of the built-in token, initialised with SO PIN 12345678 and user PIN 11111; the
// user's read/write session on it.
CK_SESSION_HANDLE diskToken(CK_SLOT_ID slot) {
    must(p11->C_InitToken(slot, text("12345678"), 8, text("bench")), "C_InitToken");
    CK_SESSION_HANDLE h = 0;
    must(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
         "C_OpenSession (disk)");
    must(p11->C_Login(h, CKU_SO, text("12345678"), 8), "C_Login (SO)");
    must(p11->C_InitPIN(h, text("11111"), 5), "C_InitPIN");
    must(p11->C_Logout(h), "C_Logout (SO)");
    must(p11->C_Login(h, CKU_USER, text("11111"), 5), "C_Login (user)");
    return h;
}

// The private blocks of a disk-token file, each as long as its directory entry says.
std::vector<Bytes> privateImages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> images;
    for (size_t i = 1; i < 40; ++i) {
        const unsigned char* entry = file.data() + 188 + 40 * i;
        size_t length = size_t{entry[32]} << 8 | entry[33];
        if (length != 0 && entry[17] == 1)
            images.emplace_back(file.begin() + 4096 * i, file.begin() + 4096 * i + length);
    }
    return images;
}

// OpenSSL opening the same images: three CFB-8 passes each (decrypt, encrypt, decrypt).
double opensslOpenings(const std::vector<Bytes>& images) {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cfb8 = EVP_CIPHER_fetch(nullptr, "DES-CFB8", nullptr);
    if (cfb8 == nullptr) {
        std::fprintf(stderr, "no DES-CFB8 in OpenSSL\n");
        std::exit(1);
    }
    unsigned char keys[3][8], iv[8];
    RAND_bytes(&keys[0][0], sizeof keys);
    RAND_bytes(iv, sizeof iv);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes a(4096), b(4096);
    auto pass = [&](const unsigned char* key, int encrypting, const Bytes& in, Bytes& out,
                    size_t n) {
        int length = 0;
        EVP_CipherInit_ex2(ctx, cfb8, key, iv, encrypting, nullptr);
        EVP_CipherUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(n));
        EVP_CipherFinal_ex(ctx, out.data() + length, &length);
    };
    double rate = bestRate(
        [&] {
            for (int r = 0; r < 20; ++r)
                for (const Bytes& image : images) {
                    pass(keys[2], 0, image, a, image.size());
                    pass(keys[1], 1, a, b, image.size());
                    pass(keys[0], 0, b, a, image.size());
                }
        },
        20);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cfb8);
    return rate;
}

void logins(CK_SLOT_ID slot, const std::string& path) {
    CK_SESSION_HANDLE h = diskToken(slot);
    Bytes value(1536);
    RAND_bytes(value.data(), static_cast<int>(value.size()));
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE, dataClass = CKO_DATA;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> certificate = certificateTemplate(value, cls, x509, yes);
    for (int i = 0; i < 19; ++i) {
        createPrivateKey(h, makeKey(), true);
        CK_OBJECT_HANDLE o = 0;
        must(p11->C_CreateObject(h, certificate.data(), certificate.size(), &o),
             "C_CreateObject (certificate)");
    }
    CK_ATTRIBUTE data[2] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE o = 0;
    must(p11->C_CreateObject(h, data, 2, &o), "C_CreateObject (data)");
    must(p11->C_CloseSession(h), "C_CloseSession");

    auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            must(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
                 "C_OpenSession (login)");
            must(p11->C_Login(h, CKU_USER, text("11111"), 5), "C_Login (cycle)");
            CK_OBJECT_HANDLE found[40];
            CK_ULONG n = 0;
            must(p11->C_FindObjectsInit(h, nullptr, 0), "C_FindObjectsInit");
            must(p11->C_FindObjects(h, found, 40, &n), "C_FindObjects");
            must(p11->C_FindObjectsFinal(h), "C_FindObjectsFinal");
            if (n != 39) {
                std::fprintf(stderr, "found %lu objects\n", n);
                std::exit(1);
            }
            must(p11->C_Logout(h), "C_Logout");
            must(p11->C_CloseSession(h), "C_CloseSession (login)");
        }
    };
    cycleFigures("login cycle   ", cycles, 1000, 300, 10000);
    std::vector<Bytes> images = privateImages(path);
    std::printf("openssl DES-CFB8 x3 over the %zu private images %8.0f /s\n", images.size(),
                opensslOpenings(images));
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
    keyPairs(h, key);
    const char* disks = std::getenv("PKCS11SLOT");
    if (disks != nullptr) {
        CK_SESSION_HANDLE disk = diskToken(2);
        stores(disk);
        p11->C_CloseSession(disk);
        logins(1, std::string(disks) + "01");
    } else if (argc > 2) {
        stores(h);
    }
    p11->C_CloseSession(h);
    p11->C_Finalize(nullptr);
    return 0;
}
