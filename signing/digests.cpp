/*
 * Starts OpenSSL for the process and computes digests of files and byte ranges through its EVP
 * interface. The two start functions rest on one-time statics, so repeated or concurrent calls do
 * the work once, and the legacy start runs the ordinary one first. The EVP_MD that digestByName
 * picks goes to digestFile or digestBytes, while sha256Of fixes its own algorithm; hexText turns
 * the resulting bytes into text.
 */
#include "digests.h"

#include "FileReader.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <signal.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct MdContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

}  // namespace

void openSslStart() {
    static std::once_flag once;
    std::call_once(once, [] {
        // With the signal ignored, a write to a connection the peer has closed fails with EPIPE
        // instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
    });
}

void openSslLegacyStart() {
    openSslStart();
    // Kept to the end of the process, and let go there so that nothing is left behind.
    struct Providers {
        // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself,
        // so loading the legacy one alone would lose the ordinary algorithms.
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~Providers() {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (standard)
                OSSL_PROVIDER_unload(standard);
        }
    };
    static Providers providers;
}

const EVP_MD* digestByName(const char* name) {
    if (!name)
        return nullptr;
    if (std::strcmp(name, "SHA1") == 0)
        return EVP_sha1();
    if (std::strcmp(name, "SHA256") == 0)
        return EVP_sha256();
    if (std::strcmp(name, "RIPEMD160") == 0)
        return EVP_ripemd160();
    return nullptr;
}

bool digestFile(const char* path, const EVP_MD* md, unsigned char* out, unsigned int* length,
                uint64_t* size) {
    FileReader file(path);
    MdContext context(EVP_MD_CTX_new());
    // The context is null-checked before use, and a null md, which digestByName gives for an
    // unknown name, fails here at the init.
    if (!file.opened() || !context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
        return false;
    std::vector<unsigned char> piece(fileReadPiece);
    uint64_t total = 0;
    for (;;) {
        ssize_t got = file.read(piece.data(), piece.size());
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), piece.data(), size_t(got)) != 1)
            return false;
        total += uint64_t(got);
    }
    // Reached after a read of 0 bytes, the end of the file; on the failing returns above *size
    // keeps its old value.
    if (size)
        *size = total;
    return EVP_DigestFinal_ex(context.get(), out, length) == 1;
}

bool digestBytes(const unsigned char* bytes, size_t n, const EVP_MD* md, unsigned char* out,
                 unsigned int* length) {
    return EVP_Digest(bytes, n, out, length, md, nullptr) == 1;
}

Sha256 sha256Of(const unsigned char* bytes, size_t n) {
    Sha256 hash{};
    unsigned int length = 0;
    EVP_Digest(bytes, n, hash.data(), &length, EVP_sha256(), nullptr);
    return hash;
}

std::string hexText(const unsigned char* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xA7 gives 'a' (10) and then '7'.
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}
