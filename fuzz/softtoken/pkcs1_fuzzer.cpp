// The PKCS#1 v1.5 parser of recovered blocks over arbitrary bytes, alone and behind RSA decryption
// with a small fixed key pair (arbitrary ciphertext, of any length and value, against both keys).
// The first byte picks the path; whatever the parser accepts must be a well-formed block.

#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "SystemRandomGenerator.h"
#include "impl/pkcs1.h"
#include "taRSA.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace nexa;

namespace {

void checkBlock(const uint8_t* block, size_t k, uint8_t type, std::optional<size_t> offset) {
    if (!offset)
        return;
    size_t separator = *offset - 1;
    if (*offset > k || block[0] != 0 || block[1] != type || separator < 10 || block[separator] != 0)
        std::abort();
    for (size_t i = 2; i < separator; ++i)
        if (type == 1 ? block[i] != 0xff : block[i] == 0)
            std::abort();
}

struct Keys {
    RSAPrivateKey privateKey;
    std::unique_ptr<RSAPublicKey> publicKey;

    Keys() {
        SystemRandomGenerator random;
        if (!privateKey.generate(64, &random))
            std::abort();
        publicKey.reset(privateKey.getPublicKey());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    uint8_t path = data[0];
    ++data;
    --size;
    if (path < 128) {
        uint8_t type = path % 2 + 1;
        checkBlock(data, size, type, impl::pkcs1DataOffset(data, size, type));
        return 0;
    }
    static Keys keys;
    static taRSA rsa;
    Key* key = path % 2 == 0 ? static_cast<Key*>(&keys.privateKey) : keys.publicKey.get();
    unsigned long length = size;
    std::unique_ptr<unsigned char[]> plain(rsa.decrypt(data, &length, key));
    if (plain && (size > 64 || length > 64 - 11))
        std::abort();
    return 0;
}
