#pragma once
// Password-based key derivation and encryption: the disk-token derivation (PKCS#5 v1.5 as the
// token applies it, on the chained SHA form), PBKDF1, PBKDF2, the PKCS#12 appendix B derivation,
// PKCS#5 padding and PKCS#12 password-based encryption with triple DES or 40-bit RC2.

#include "Cipher.h"
#include "MD5.h"
#include "MessageDigest.h"
#include "SHA1.h"
#include "SecretBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class AlgorithmIdentifier;
class DESKey;
class PBEParameter;

namespace nexa {

class PKCS12PBE {
public:
    // PBKDF2's pseudo-random function: writes its hLen bytes of output for key and data.
    using PseudoRandomFunction = void (*)(const unsigned char* key, size_t keyLength,
                                          const unsigned char* data, size_t dataLength,
                                          unsigned char* out);

    // HMAC-SHA-1 (RFC 2104) with a fresh SHA1 and HMAC: the PRF of CKM_PKCS5_PBKD2.
    static void hmacSha1Prf(const unsigned char* key, size_t keyLength, const unsigned char* data,
                            size_t dataLength, unsigned char* out);

    PKCS12PBE() = default;
    PKCS12PBE(const PKCS12PBE&) = delete;
    PKCS12PBE& operator=(const PKCS12PBE&) = delete;

    // Password (null: none), salt and iteration count for the derivations that follow.
    void setPassword(const unsigned char* password, size_t length, const unsigned char* salt,
                     size_t saltLength, int32_t iterationCount);
    // The same with the salt and iteration count of a parameter (none without one).
    void setPassword(const unsigned char* password, int32_t length, const PBEParameter* parameter);
    // The password as a PKCS#12 BMPString: 00 c for each byte, then 00 00. Null clears it.
    void setPasswordText(const char* text);

    // The disk-token derivation: T = password || salt, then iterationCount times T = the chained
    // digest of the first L = password + salt bytes of T, with one reset before the first. Null
    // for two or more iterations when L exceeds the digest length.
    std::optional<SecretBytes> deriveBlock(MessageDigest& digest);
    // A new DESKey (deleted by the caller) of bytes 0-7 of deriveBlock with bytes 8-15 as IV. Null
    // when the block is shorter than 16 bytes or the key is weak.
    DESKey* deriveDesKey(MessageDigest& digest);
    DESKey* setPasswordAndDeriveDesKey(const unsigned char* password, int32_t length,
                                       const PBEParameter* parameter, MessageDigest& digest);
    // The disk-token encryption: the cipher keyed with deriveDesKey in the given mode over the
    // PKCS#5-padded data. A new array (delete[] by the caller) of *length bytes, the padded length;
    // null without a key or when the cipher refuses.
    unsigned char* encryptDes(Cipher& cipher, MessageDigest& digest, unsigned mode,
                              const unsigned char* data, uint64_t* length);
    // Its inverse; null also for bad padding. *length becomes the unpadded length.
    unsigned char* decryptDes(Cipher& cipher, MessageDigest& digest, unsigned mode,
                              const unsigned char* data, uint64_t* length);
    // PBKDF1 (PKCS#5): the first n bytes of H^c(password || salt); a count below 2 gives one
    // digest. Null when n exceeds the digest length.
    std::optional<SecretBytes> pbkdf1(MessageDigest& digest, size_t n);
    // PBKDF2 (PKCS#5 v2.0) with a PRF of hLen output bytes. Null for hLen 0 or dkLen above
    // 2^32 - hLen.
    std::optional<SecretBytes> pbkdf2(PseudoRandomFunction prf, size_t hLen, size_t dkLen);
    // PKCS#12 v1.0 appendix B.2: id 1 key, 2 IV, 3 MAC key; v is the digest's block length.
    SecretBytes pkcs12Derive(size_t n, uint8_t id, MessageDigest& digest);
    // A PKCS#12 MAC key (id 3) with the SHA-1 member; a positive-length salt replaces the one
    // set. Null for any digest identifier but SHA-1's.
    std::optional<SecretBytes> deriveMacKey(size_t n, const unsigned char* salt, int32_t saltLength,
                                            int32_t count, const char* digestOid);

    // PKCS#12 password-based encryption named by scheme identifier, with the salt and iteration
    // count of its parameters and the password set before: pbeWithSHAAnd3-KeyTripleDES-CBC
    // ("1.2.840.113549.1.12.1.3") and pbeWithSHAAnd40BitRC2-CBC ("1.2.840.113549.1.12.1.6").
    // Encryption pads, decryption removes the padding. Null for any other scheme or bad padding.
    std::optional<SecretBytes> pbeEncrypt(const char* oid, const unsigned char* salt,
                                          size_t saltLength, int32_t iterationCount,
                                          const unsigned char* data, size_t length);
    std::optional<SecretBytes> pbeDecrypt(const char* oid, const unsigned char* salt,
                                          size_t saltLength, int32_t iterationCount,
                                          const unsigned char* data, size_t length);

    // The same by algorithm identifier, whose PBEParameter gives salt and count: a new array
    // (delete[] by the caller) of *length bytes, or null also without such a parameter.
    unsigned char* encrypt(const AlgorithmIdentifier* algorithm, const unsigned char* data,
                           uint64_t* length);
    unsigned char* decrypt(const AlgorithmIdentifier* algorithm, const unsigned char* data,
                           uint64_t* length);

    // PKCS#5 padding: 1 to 8 bytes, each holding their count.
    static SecretBytes pad(const unsigned char* data, size_t length);
    // Removes PKCS#5 padding. Null unless the last byte c is 1 to 8, no more than the length,
    // and the last c bytes all equal c.
    static std::optional<SecretBytes> unpad(const unsigned char* data, size_t length);
    static size_t paddedLength(size_t length) { return length - length % 8 + 8; }

    SHA1& getSha1() { return sha1; }
    MD5& getMd5() { return md5; }

private:
    unsigned char* runScheme(bool encrypting, const AlgorithmIdentifier* algorithm,
                             const unsigned char* data, uint64_t* length);
    std::optional<SecretBytes> runScheme(bool encrypting, const char* oid,
                                         const unsigned char* salt, size_t saltLength,
                                         int32_t count, const unsigned char* data, size_t length);

    SHA1 sha1;
    MD5 md5;
    std::optional<SecretBytes> password;
    SecretBytes salt;
    int32_t iterationCount = 0;
};

}  // namespace nexa
