/*
 * Turns a password, salt and iteration count into keys, and encrypts or decrypts data with them
 * under DES, triple DES or RC2. The three inputs are state of the object: a setPassword call
 * stores them, and the derivations read them. The PKCS#12 schemes and deriveMacKey bring their own
 * count and usually their own salt, overwriting the stored ones while keeping the password, so
 * calls on one object affect later ones. Scheme calls funnel into one runScheme, which derives key
 * and IV, pads or unpads, and runs the cipher. Failure is reported as an empty optional or a null
 * pointer.
 */
#include "PKCS12PBE.h"

#include "AlgorithmIdentifier.h"
#include "DES.h"
#include "DESKey.h"
#include "HMAC.h"
#include "PBEParameter.h"
#include "RC2.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace nexa {

namespace {

constexpr const char* sha1Oid = "1.3.14.3.2.26";
constexpr const char* pbeTripleDes = "1.2.840.113549.1.12.1.3";
constexpr const char* pbeRc2With40Bits = "1.2.840.113549.1.12.1.6";

// `source` repeated to the next multiple of v bytes; nothing when it is empty.
void appendRepeated(SecretBytes& out, const unsigned char* source, size_t length, size_t v) {
    if (length == 0)
        return;
    // Rounds up to whole blocks: with v = 64, 8 bytes fill 64 and 65 bytes fill 128. The last copy
    // of the source may be cut short.
    size_t total = (length + v - 1) / v * v;
    for (size_t i = 0; i < total; ++i)
        out.push_back(source[i % length]);
}

// A new[] copy for the callers that take plain arrays.
unsigned char* newArray(const SecretBytes& bytes) {
    // The caller owns the array and releases it with delete[]. Even for zero bytes the pointer is
    // not null, so an empty plaintext stays distinct from a failure.
    auto* out = new unsigned char[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), out);
    return out;
}

}  // namespace

void PKCS12PBE::setPassword(const unsigned char* newPassword, int32_t length,
                            const PBEParameter* parameter) {
    // Takes ownership of the array getSalt returns and frees it on return, after the other
    // overload has copied it. Without a parameter the salt is empty and the count 0; a negative
    // password length counts as 0.
    std::unique_ptr<unsigned char[]> newSalt(parameter != nullptr ? parameter->getSalt() : nullptr);
    setPassword(newPassword, length > 0 ? size_t(length) : 0, newSalt.get(),
                parameter != nullptr ? parameter->getSaltLength() : 0,
                parameter != nullptr ? parameter->getIterationCount() : 0);
}

void PKCS12PBE::setPassword(const unsigned char* newPassword, size_t length,
                            const unsigned char* newSalt, size_t saltLength, int32_t count) {
    if (newPassword == nullptr)
        password.reset();
    else
        password.emplace(newPassword, newPassword + length);
    // A null salt clears the stored one whatever saltLength says.
    salt.assign(newSalt, newSalt + (newSalt != nullptr ? saltLength : 0));
    iterationCount = count;
}

void PKCS12PBE::setPasswordText(const char* text) {
    if (text == nullptr) {
        password.reset();
        return;
    }
    size_t n = std::strlen(text);
    // Builds the two-byte big-endian form PKCS#12 uses, with a two-byte zero terminator: "ab"
    // becomes 00 61 00 62 00 00. Each input byte becomes one character. Empty text still yields 00
    // 00, unlike null, which removes the password.
    SecretBytes bmp(2 * n + 2, 0);
    for (size_t i = 0; i < n; ++i)
        bmp[2 * i + 1] = static_cast<unsigned char>(text[i]);
    password = std::move(bmp);
}

std::optional<SecretBytes> PKCS12PBE::deriveBlock(MessageDigest& digest) {
    SecretBytes t;
    if (password)
        t = *password;
    t.insert(t.end(), salt.begin(), salt.end());
    // l stays the length of password plus salt for every round, while t shrinks or grows to the
    // digest length after the first. From two rounds on, l must therefore fit in a digest, or the
    // second round would read past t. With a 20-byte digest, 21 bytes of input pass for one round
    // but not for two.
    size_t l = t.size();
    if (iterationCount >= 2 && l > digest.getLength())
        return std::nullopt;
    digest.reset();
    for (int32_t i = 0; i < iterationCount; ++i) {
        SecretBytes next(digest.getLength());
        digest.digestContinued(t.data(), l, next.data());
        t = std::move(next);
    }
    return t;
}

DESKey* PKCS12PBE::deriveDesKey(MessageDigest& digest) {
    std::optional<SecretBytes> block = deriveBlock(digest);
    // DESKey is built from two 8-byte parts, so 16 bytes are needed; of a 20-byte digest the last
    // 4 go unused.
    if (!block || block->size() < 16)
        return nullptr;
    auto key = std::make_unique<DESKey>(block->data(), block->data() + 8);
    if (key->isWeak())
        return nullptr;
    return key.release();
}

DESKey* PKCS12PBE::setPasswordAndDeriveDesKey(const unsigned char* newPassword, int32_t length,
                                              const PBEParameter* parameter,
                                              MessageDigest& digest) {
    // The inputs must be stored first, since deriveDesKey reads them from the object.
    setPassword(newPassword, length, parameter);
    return deriveDesKey(digest);
}

unsigned char* PKCS12PBE::encryptDes(Cipher& cipher, MessageDigest& digest, unsigned mode,
                                     const unsigned char* data, uint64_t* length) {
    // length carries the input size in and the result size out; it is written only on success.
    // Null data is accepted for zero bytes.
    if (length == nullptr || (data == nullptr && *length != 0))
        return nullptr;
    std::unique_ptr<DESKey> key(deriveDesKey(digest));
    if (!key || !cipher.initEncrypt(key.get(), static_cast<uint8_t>(mode)))
        return nullptr;
    // Padding makes the text a whole number of blocks and gives a private buffer that the cipher
    // can overwrite in place.
    SecretBytes text = pad(data, *length);
    if (!cipher.encrypt(text.data(), text.size(), text.data()))
        return nullptr;
    *length = text.size();
    return newArray(text);
}

unsigned char* PKCS12PBE::decryptDes(Cipher& cipher, MessageDigest& digest, unsigned mode,
                                     const unsigned char* data, uint64_t* length) {
    if (length == nullptr || (data == nullptr && *length != 0))
        return nullptr;
    std::unique_ptr<DESKey> key(deriveDesKey(digest));
    if (!key || !cipher.initDecrypt(key.get(), static_cast<uint8_t>(mode)))
        return nullptr;
    SecretBytes text(data, data + *length);
    if (!cipher.decrypt(text.data(), text.size(), text.data()))
        return nullptr;
    // Malformed padding, a common outcome of a wrong password, ends in null with *length
    // untouched.
    std::optional<SecretBytes> plain = unpad(text.data(), text.size());
    if (!plain)
        return nullptr;
    *length = plain->size();
    return newArray(*plain);
}

std::optional<SecretBytes> PKCS12PBE::pbkdf1(MessageDigest& digest, size_t n) {
    // The result is a prefix of a single digest, so it cannot be longer than one.
    if (n > digest.getLength())
        return std::nullopt;
    SecretBytes t(digest.getLength());
    digest.reset();
    if (password)
        digest.update(password->data(), password->size());
    digest.update(salt.data(), salt.size());
    digest.final(t.data());
    // The digest over password and salt above was the first iteration, hence the start at 1.
    for (int32_t i = 1; i < iterationCount; ++i)
        digest.digest(t.data(), t.size(), t.data());
    t.resize(n);
    return t;
}

void PKCS12PBE::hmacSha1Prf(const unsigned char* key, size_t keyLength, const unsigned char* data,
                            size_t dataLength, unsigned char* out) {
    // Stands in for an absent key, so that HMAC gets a valid pointer along with the zero length.
    static const unsigned char none = 0;
    // Declared before hmac, which is given its address, so it is destroyed after it.
    SHA1 digest;
    HMAC hmac;
    hmac.setDigest(&digest);
    hmac.setKey(key != nullptr ? key : &none, keyLength);
    hmac.mac(data, dataLength, out);
}

std::optional<SecretBytes> PKCS12PBE::pbkdf2(PseudoRandomFunction prf, size_t hLen, size_t dkLen) {
    // A zero hLen would never fill the output, and the bound on dkLen keeps the 32-bit block
    // number from repeating within one key.
    if (prf == nullptr || hLen == 0 || dkLen > (uint64_t{1} << 32) - hLen)
        return std::nullopt;
    const unsigned char* key = password ? password->data() : nullptr;
    size_t keyLength = password ? password->size() : 0;
    SecretBytes out;
    out.reserve(dkLen);
    SecretBytes block(salt.size() + 4), u(hLen), next(hLen), t(hLen);
    std::copy(salt.begin(), salt.end(), block.begin());
    for (uint32_t i = 1; out.size() < dkLen; ++i) {
        // The block number follows the salt as four big-endian bytes, starting with 00 00 00 01,
        // and makes each block's first PRF input different.
        for (int k = 0; k < 4; ++k)
            block[salt.size() + k] = static_cast<unsigned char>(i >> (24 - 8 * k));
        prf(key, keyLength, block.data(), block.size(), u.data());
        // t gathers the XOR of every round's output. The swap makes the newest output the next
        // input without the PRF reading and writing the same buffer.
        t = u;
        for (int32_t c = 1; c < iterationCount; ++c) {
            prf(key, keyLength, u.data(), hLen, next.data());
            u.swap(next);
            for (size_t k = 0; k < hLen; ++k)
                t[k] ^= u[k];
        }
        // The last block is cut to fit: 50 bytes with hLen 20 are taken as 20, 20 and 10.
        out.insert(out.end(), t.begin(), t.begin() + std::min(hLen, dkLen - out.size()));
    }
    return out;
}

SecretBytes PKCS12PBE::pkcs12Derive(size_t n, uint8_t id, MessageDigest& digest) {
    const size_t u = digest.getLength(), v = digest.getBlockLength();
    // d is one digest block filled with id, which separates outputs for different uses of the same
    // password: the callers here pass 1 for a key, 2 for an IV and 3 for a MAC key. Salt comes
    // before password in i, each stretched to whole blocks, so the additions below can walk i in
    // steps of v without overrunning it.
    SecretBytes d(v, id), i;
    appendRepeated(i, salt.data(), salt.size(), v);
    if (password)
        appendRepeated(i, password->data(), password->size(), v);
    SecretBytes out, a(u), b(v);
    while (true) {
        digest.reset();
        digest.update(d.data(), d.size());
        digest.update(i.data(), i.size());
        digest.final(a.data());
        for (int32_t c = 1; c < iterationCount; ++c)
            digest.digest(a.data(), u, a.data());
        // A 24-byte key from a 20-byte digest takes two passes, the second giving 4 bytes.
        out.insert(out.end(), a.begin(), a.begin() + std::min(u, n - out.size()));
        if (out.size() >= n)
            break;
        // With u = 20 and v = 64, b holds the digest three times and then its first 4 bytes.
        for (size_t k = 0; k < v; ++k)
            b[k] = a[k % u];
        // I_j = (I_j + B + 1) mod 2^(8v), big-endian, for every v-byte piece of I.
        for (size_t j = 0; j < i.size(); j += v) {
            // Starting the carry at 1 supplies the + 1. Going from the last byte to the first, FF
            // + 00 + 1 gives 100 hex: 00 is stored and 1 carried on. A carry out of the first byte
            // is dropped, which is the modulus.
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += i[j + k] + b[k];
                i[j + k] = static_cast<unsigned char>(carry);
                carry >>= 8;
            }
        }
    }
    return out;
}

std::optional<SecretBytes> PKCS12PBE::deriveMacKey(size_t n, const unsigned char* newSalt,
                                                   int32_t saltLength, int32_t count,
                                                   const char* digestOid) {
    // A null or empty salt keeps the stored one, unlike in runScheme. Salt and count are replaced
    // even when the digest is then refused.
    if (newSalt != nullptr && saltLength > 0)
        salt.assign(newSalt, newSalt + saltLength);
    iterationCount = count;
    if (digestOid == nullptr || std::strcmp(digestOid, sha1Oid) != 0)
        return std::nullopt;
    return pkcs12Derive(n, 3, sha1);
}

std::optional<SecretBytes> PKCS12PBE::runScheme(bool encrypting, const char* oid,
                                                const unsigned char* newSalt, size_t saltLength,
                                                int32_t count, const unsigned char* data,
                                                size_t length) {
    if (oid == nullptr || (data == nullptr && length != 0))
        return std::nullopt;
    bool tripleDes = std::strcmp(oid, pbeTripleDes) == 0;
    if (!tripleDes && std::strcmp(oid, pbeRc2With40Bits) != 0)
        return std::nullopt;
    // Must precede the derivations, which read both from the object. Unsupported schemes have
    // returned by now and leave them unchanged.
    salt.assign(newSalt, newSalt + (newSalt != nullptr ? saltLength : 0));
    iterationCount = count;
    // Triple DES takes 24 key bytes, the RC2 scheme 5, which is 40 bits. Key and IV come from the
    // same inputs and differ through the id.
    SecretBytes key = pkcs12Derive(tripleDes ? 24 : 5, 1, sha1);
    SecretBytes iv = pkcs12Derive(8, 2, sha1);
    SecretBytes text = encrypting ? pad(data, length) : SecretBytes(data, data + length);
    bool done;
    if (tripleDes) {
        DES des;
        done = des.init(9, key.data(), key.size(), iv.data()) &&
               (encrypting ? des.encrypt(text.data(), text.size(), text.data())
                           : des.decrypt(text.data(), text.size(), text.data()));
    } else {
        RC2 rc2;
        done = rc2.init(2, key.data(), key.size(), 40, iv.data()) &&
               (encrypting ? rc2.encrypt(text.data(), text.size(), text.data())
                           : rc2.decrypt(text.data(), text.size(), text.data()));
    }
    if (!done)
        return std::nullopt;
    if (encrypting)
        return text;
    // Decryption may succeed as a cipher run and still fail here on bad padding.
    return unpad(text.data(), text.size());
}

std::optional<SecretBytes> PKCS12PBE::pbeEncrypt(const char* oid, const unsigned char* salt,
                                                 size_t saltLength, int32_t count,
                                                 const unsigned char* data, size_t length) {
    return runScheme(true, oid, salt, saltLength, count, data, length);
}

std::optional<SecretBytes> PKCS12PBE::pbeDecrypt(const char* oid, const unsigned char* salt,
                                                 size_t saltLength, int32_t count,
                                                 const unsigned char* data, size_t length) {
    return runScheme(false, oid, salt, saltLength, count, data, length);
}

unsigned char* PKCS12PBE::runScheme(bool encrypting, const AlgorithmIdentifier* algorithm,
                                    const unsigned char* data, uint64_t* length) {
    if (algorithm == nullptr || length == nullptr)
        return nullptr;
    // Parameters that are absent or of another type give null and are refused below. They stay
    // owned by the algorithm, while the OID text and the salt are arrays freed here.
    auto* parameter = dynamic_cast<const PBEParameter*>(algorithm->peekParameters());
    std::unique_ptr<char[]> oid(algorithm->getAlgorithmText());
    if (parameter == nullptr || !oid)
        return nullptr;
    std::unique_ptr<unsigned char[]> newSalt(parameter->getSalt());
    std::optional<SecretBytes> out =
        runScheme(encrypting, oid.get(), newSalt.get(), parameter->getSaltLength(),
                  parameter->getIterationCount(), data, *length);
    if (!out)
        return nullptr;
    *length = out->size();
    return newArray(*out);
}

unsigned char* PKCS12PBE::encrypt(const AlgorithmIdentifier* algorithm, const unsigned char* data,
                                  uint64_t* length) {
    return runScheme(true, algorithm, data, length);
}

unsigned char* PKCS12PBE::decrypt(const AlgorithmIdentifier* algorithm, const unsigned char* data,
                                  uint64_t* length) {
    return runScheme(false, algorithm, data, length);
}

SecretBytes PKCS12PBE::pad(const unsigned char* data, size_t length) {
    // n runs from 1 to 8, never 0: 5 bytes gain three 03 bytes, and 8 bytes gain a whole block of
    // 08. Since padding is always present, unpad can rely on the last byte.
    size_t n = 8 - length % 8;
    SecretBytes out(data, data + length);
    out.insert(out.end(), n, static_cast<unsigned char>(n));
    return out;
}

std::optional<SecretBytes> PKCS12PBE::unpad(const unsigned char* data, size_t length) {
    if (data == nullptr || length == 0)
        return std::nullopt;
    // The last byte says how many to drop. Checking it against length keeps length - c from going
    // below zero, and each dropped byte must equal c: an ending of 03 03 03 loses three bytes, 02
    // 03 03 is refused.
    size_t c = data[length - 1];
    if (c < 1 || c > 8 || c > length)
        return std::nullopt;
    for (size_t k = length - c; k < length; ++k)
        if (data[k] != c)
            return std::nullopt;
    return SecretBytes(data, data + length - c);
}

}  // namespace nexa
