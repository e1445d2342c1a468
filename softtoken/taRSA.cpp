#include "taRSA.h"

#include "BigInteger.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "RandomGenerator.h"
#include "SecretBytes.h"
#include "impl/pkcs1.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace nexa {

namespace {

constexpr uint8_t rsaAlgorithm = 1;
// Overhead of a PKCS#1 v1.5 block: 00, the type, 8 padding bytes at least, 00.
constexpr size_t blockOverhead = 11;
// A real generator gives a zero byte this often in a row with probability 2^-512.
constexpr int zeroRedraws = 64;

// OpenSSL's bounds on public keys, in bytes: keys from outside cost no more than a private-key
// operation. The modulus has at most 16384 bits, the exponent is below it and, above 3072-bit
// moduli, has at most 64 bits.
constexpr uint32_t largestModulus = 2048;
constexpr uint32_t smallModulus = 384;
constexpr uint32_t largestExponent = 8;

// The key as the engine sees it: private for keyType 1, public otherwise; neither for a key of
// another class, nor for a public key whose exponent is below 3 or outside OpenSSL's bounds.
struct RsaKey {
    const RSAPrivateKey* privateKey = nullptr;
    const RSAPublicKey* publicKey = nullptr;
    // The private key hands out copies only.
    BigInteger privateModulus;
    const BigInteger* modulus = &privateModulus;
    size_t k = 0;

    RsaKey() = default;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    explicit operator bool() const { return k != 0; }
};

void resolve(Key* key, RsaKey& r) {
    if (key == nullptr)
        return;
    if (key->getKeyType() == Key::rsaPrivateKeyType) {
        r.privateKey = dynamic_cast<const RSAPrivateKey*>(key);
        if (r.privateKey != nullptr)
            r.privateModulus = r.privateKey->getModulus();
    } else {
        r.publicKey = dynamic_cast<const RSAPublicKey*>(key);
        if (r.publicKey == nullptr)
            return;
        const BigInteger& n = r.publicKey->peekModulus();
        const BigInteger& e = r.publicKey->peekPublicExponent();
        // No RSA key has an exponent below 3; under 1 every block is its own signature.
        if (e.compare(BigInteger(3UL)) < 0 || e.compare(n) >= 0 ||
            n.byteLength() > largestModulus ||
            (n.byteLength() > smallModulus && e.byteLength() > largestExponent))
            return;
        r.modulus = &n;
    }
    r.k = r.modulus->byteLength();
}

// x^d (blinded CRT) or x^e mod n for an input of at most k bytes below the modulus, written as
// exactly k big-endian bytes.
bool keyOperation(const RsaKey& key, const unsigned char* input, size_t length, SecretBytes& out) {
    if (!key || (input == nullptr && length != 0) || length > key.k)
        return false;
    BigInteger x;
    x.setBytes(input, static_cast<uint32_t>(length));
    if (x.compare(*key.modulus) >= 0)
        return false;
    BigInteger y;
    if (key.privateKey != nullptr) {
        y = key.privateKey->crtExponentiate(x);
        // Zero is the result for zero alone; otherwise it means the operation failed.
        if (y.isZero() && !x.isZero())
            return false;
    } else if (!y.modExp(x, key.publicKey->peekPublicExponent(), *key.modulus)) {
        return false;
    }
    unsigned char* words = nullptr;
    uint32_t n = 0;
    y.getPaddedBytes(&words, &n);
    std::unique_ptr<unsigned char[]> owned(words);
    out.assign(key.k, 0);
    // Below the modulus, the value has at most k significant bytes; the rest are leading zeros.
    size_t take = std::min<size_t>(n, key.k);
    if (take != 0)
        std::memcpy(out.data() + key.k - take, words + n - take, take);
    if (words != nullptr)
        wipe(words, n);
    return true;
}

unsigned char* newArray(const unsigned char* bytes, size_t n) {
    auto* out = new unsigned char[n];
    if (n != 0)
        std::memcpy(out, bytes, n);
    return out;
}

}  // namespace

taRSA::taRSA() : Crypto(rsaAlgorithm, std::make_unique<RandomGenerator>()) {}

taRSA::taRSA(RandomGenerator* random) : Crypto(rsaAlgorithm, random) {}

int taRSA::blockLength(Key* key) {
    RsaKey rsa;
    resolve(key, rsa);
    return static_cast<int>(rsa.k);
}

unsigned char* taRSA::encrypt(const unsigned char* data, unsigned long* length, Key* key) {
    RsaKey rsa;
    resolve(key, rsa);
    if (!rsa || length == nullptr || (data == nullptr && *length != 0))
        return nullptr;
    size_t k = rsa.k;
    if (k < blockOverhead + 1 || *length > k - blockOverhead)
        return nullptr;
    SecretBytes block(k, 0);
    size_t padding = k - 3 - *length;
    unsigned char* ps = block.data() + 2;
    if (rsa.privateKey != nullptr) {
        block[1] = 1;
        std::memset(ps, 0xff, padding);
    } else {
        block[1] = 2;
        if (random == nullptr)
            return nullptr;
        random->fill(ps, static_cast<uint32_t>(padding));
        for (size_t i = 0; i < padding; ++i)
            for (int tries = 0; ps[i] == 0; ++tries) {
                // A generator that yields nothing (the base class) leaves the byte at zero.
                if (tries == zeroRedraws)
                    return nullptr;
                random->fill(ps + i, 1);
            }
    }
    if (*length != 0)
        std::memcpy(block.data() + 3 + padding, data, *length);
    SecretBytes out;
    if (!keyOperation(rsa, block.data(), k, out))
        return nullptr;
    *length = k;
    return newArray(out.data(), k);
}

unsigned char* taRSA::decrypt(const unsigned char* data, unsigned long* length, Key* key) {
    RsaKey rsa;
    resolve(key, rsa);
    if (!rsa || length == nullptr || rsa.k < blockOverhead + 1)
        return nullptr;
    SecretBytes block;
    if (!keyOperation(rsa, data, *length, block))
        return nullptr;
    std::optional<size_t> offset =
        impl::pkcs1DataOffset(block.data(), block.size(), rsa.privateKey != nullptr ? 2 : 1);
    if (!offset)
        return nullptr;
    *length = block.size() - *offset;
    return newArray(block.data() + *offset, *length);
}

unsigned char* taRSA::rawEncrypt(const unsigned char* data, unsigned long* length, Key* key) {
    RsaKey rsa;
    resolve(key, rsa);
    SecretBytes out;
    if (length == nullptr || !keyOperation(rsa, data, *length, out))
        return nullptr;
    *length = out.size();
    return newArray(out.data(), out.size());
}

unsigned char* taRSA::rawDecrypt(const unsigned char* data, unsigned long* length, Key* key) {
    return rawEncrypt(data, length, key);
}

unsigned char* taRSA::privateOperation(const unsigned char* block, unsigned long* length,
                                       Key* key) {
    if (key == nullptr || key->getKeyType() != Key::rsaPrivateKeyType)
        return nullptr;
    return rawEncrypt(block, length, key);
}

unsigned char* taRSA::publicOperation(const unsigned char* block, unsigned long* length,
                                      RSAPublicKey* key) {
    return rawEncrypt(block, length, key);
}

}  // namespace nexa
