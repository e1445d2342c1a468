// Signatures, MACs and verification of the software token.
//
// Verification compares whole blocks: a hashed signature must recover exactly the DER DigestInfo
// of the data's digest (with or without the NULL parameters), a raw one exactly the data padded
// with leading zeros, an ISO 9796 one exactly the block rebuilt from the data.

#include "Buffer.h"
#include "DigestInfo.h"
#include "RC2Key.h"
#include "RSAPublicKey.h"
#include "SoftToken.h"
#include "impl/engine_results.h"
#include "impl/key_material.h"

#include <openssl/crypto.h>

#include <cstring>

namespace nexa {

namespace {

// Runs signing, verification and the two recover operations of a session, over RSA, HMAC and the
// RC2 MAC. An init call checks key and mechanism, prepares the session's algorithm objects and
// records the operation; later calls read the mechanism back from the session and reach the
// prepared digest or MAC through the pointers in operations. Single-part and final calls share
// computeSignature and checkSignature, where the final flag tells whether the data comes with the
// call or came through earlier updates.
bool isHashedMechanism(CK_MECHANISM_TYPE m) {
    return m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS ||
           m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// These and the hashed RSA mechanisms are the ones that take data in parts; streamUpdate and
// signatureKey refuse others. An HMAC added here also needs its digest chosen in signatureInit,
// where the last branch falls to RIPEMD-160.
bool isHmacMechanism(CK_MECHANISM_TYPE m) {
    return m == CKM_MD5_HMAC || m == CKM_SHA_1_HMAC || m == CKM_RIPEMD160_HMAC;
}

// For these mechanisms signatureKey returns CKR_OK only with rsa filled, so its callers
// dereference rsa without a test of their own.
bool usesRsaKey(CK_MECHANISM_TYPE m) {
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_RSA_9796 || isHashedMechanism(m);
}

// The ISO 9796 block of a message of n bytes under a k-byte modulus: 0x41, or 0x40 with zeros
// and 0x01 before the message; the message; its SHA-1; 0xBC. Nothing when it does not fit.
std::optional<SecretBytes> block9796(const unsigned char* m, size_t n, size_t k,
                                     MessageDigest& sha1) {
    // The 22 bytes are the header, the 20 of SHA-1 and the trailer. Testing the sum keeps k - 22
    // from wrapping for a small modulus and the indexes below inside the block.
    if (n + 22 > k)
        return std::nullopt;
    SecretBytes b(k, 0);
    b[0] = n == k - 22 ? 0x41 : 0x40;
    // For k = 128 and n = 64 the 0x01 falls at byte 42, the message fills 43 to 106, the hash 107
    // to 126, and the trailer is byte 127. With n = 106 the message starts at byte 1 and leaves no
    // room for a separator, which the 0x41 header tells.
    if (n < k - 22)
        b[k - 22 - n] = 0x01;
    if (n != 0)
        std::memcpy(&b[k - 21 - n], m, n);
    sha1.digest(m, n, &b[k - 21]);
    b[k - 1] = 0xBC;
    return b;
}

// Sets the flag on info itself, which keeps the last form asked for; checkSignature calls this
// twice on one DigestInfo to get both forms.
SecretBytes encoded(DigestInfo& info, bool withNull) {
    info.setParametersPresent(withNull ? 255 : 0);
    Buffer b(4096);
    info.encode(&b);
    return SecretBytes(b.getData(), b.getData() + b.getLength());
}

// The sizes must agree before CRYPTO_memcmp reads n bytes from both sides; its time does not
// depend on where the bytes differ. Two empty inputs match without touching b, which may then be
// null.
bool sameBytes(const SecretBytes& a, const unsigned char* b, size_t n) {
    return a.size() == n && (n == 0 || CRYPTO_memcmp(a.data(), b, n) == 0);
}

}  // namespace

using impl::missing;
using impl::taken;

// Each refusal returns before startOperation, so a rejected key, mechanism or parameter starts
// nothing. The digest and MAC objects belong to the session's algorithms; operations only borrows
// pointers to them, and later calls rely on the one that fits the mechanism being set here.
CK_RV SoftToken::signatureInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey, OperationKind kind) {
    SoftTokenObjectEntry* entry = nullptr;
    CK_RV rv = checkKey(hSession, pMechanism, hKey,
                        kind == OperationKind::Sign ? CKA_SIGN : CKA_VERIFY, entry);
    if (rv != CKR_OK)
        return rv;
    const PKCS11Object& key = *entry->object;
    SoftTokenAlgorithms& a = *algorithms[hSession];
    SoftTokenOperation& op = operations[hSession];
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    MessageDigest* digest = nullptr;
    switch (m) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
        break;
    // The ISO 9796 block carries a SHA-1 hash, so this mechanism shares the case; op.digest is
    // later handed to block9796.
    case CKM_RSA_9796:
    case CKM_SHA1_RSA_PKCS:
        digest = &a.sha1;
        break;
    case CKM_MD5_RSA_PKCS:
        digest = &a.md5;
        break;
    case CKM_SHA256_RSA_PKCS:
        digest = &a.sha256;
        break;
    case CKM_SHA384_RSA_PKCS:
        digest = &a.sha384;
        break;
    case CKM_SHA512_RSA_PKCS:
        digest = &a.sha512;
        break;
    case CKM_RC2_MAC: {
        if (impl::keyTypeOf(key) != CKK_RC2)
            return CKR_KEY_TYPE_INCONSISTENT;
        if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof(CK_ULONG))
            return CKR_MECHANISM_PARAM_INVALID;
        CK_ULONG bits = 0;
        // Copied because the caller's pointer need not be aligned for a CK_ULONG. The effective
        // bits, 1 to 1024, are a separate limit from the key's own length of 1 to 128 bytes.
        std::memcpy(&bits, pMechanism->pParameter, sizeof bits);
        if (bits < 1 || bits > 1024)
            return CKR_MECHANISM_PARAM_INVALID;
        SecretBytes value = *impl::secretValueOf(key, true);
        if (value.empty() || value.size() > 128)
            return CKR_KEY_SIZE_RANGE;
        RC2Key rc2Key;
        rc2Key.setKey(value.data(), static_cast<unsigned>(value.size()));
        const unsigned char zeroIv[8] = {};
        rc2Key.setIv(zeroIv);
        rc2Key.setEffectiveBits(static_cast<int>(bits));
        a.cipherMac.setCipher(&a.rc2);
        if (a.cipherMac.init(&rc2Key, 4) == 0)
            return CKR_FUNCTION_FAILED;
        op.cipherMac = &a.cipherMac;
        break;
    }
    case CKM_MD5_HMAC:
    case CKM_SHA_1_HMAC:
    case CKM_RIPEMD160_HMAC: {
        if (impl::keyTypeOf(key) != CKK_GENERIC_SECRET)
            return CKR_KEY_TYPE_INCONSISTENT;
        SecretBytes value = *impl::secretValueOf(key, false);
        // HMAC fits its key to the digest's block size, hashing a longer one first, so the digest
        // has to be chosen before setKey.
        a.hmac.setDigest(m == CKM_MD5_HMAC     ? static_cast<MessageDigest*>(&a.md5)
                         : m == CKM_SHA_1_HMAC ? static_cast<MessageDigest*>(&a.sha1)
                                               : &a.ripemd160);
        a.hmac.reset();
        a.hmac.setKey(value.data(), value.size());
        op.hmac = &a.hmac;
        break;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (digest != nullptr) {
        digest->reset();
        op.digest = digest;
    }
    startOperation(hSession, kind, m, hKey);
    // A result left from an earlier signature could otherwise be delivered as the answer to this
    // one. Verification keeps no result to clear.
    if (kind == OperationKind::Sign)
        sessions[hSession].signResult.reset();
    return CKR_OK;
}

CK_RV SoftToken::signInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey) {
    return signatureInit(hSession, pMechanism, hKey, OperationKind::Sign);
}

CK_RV SoftToken::verifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
    return signatureInit(hSession, pMechanism, hKey, OperationKind::Verify);
}

// Serves both recover directions, for the three RSA mechanisms whose block holds the data itself
// and not just a digest. It sets no pointer in operations: signRecover and verifyRecover use the
// session's algorithms directly, and of the digests only block9796's SHA-1 needs a reset.
CK_RV SoftToken::recoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey, OperationKind kind) {
    bool signing = kind == OperationKind::SignRecover;
    SoftTokenObjectEntry* entry = nullptr;
    CK_RV rv = checkKey(hSession, pMechanism, hKey, signing ? CKA_SIGN : CKA_VERIFY, entry);
    if (rv != CKR_OK)
        return rv;
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_RSA_9796)
        return CKR_MECHANISM_INVALID;
    if (m == CKM_RSA_9796)
        algorithms[hSession]->sha1.reset();
    startOperation(hSession, kind, m, hKey);
    (signing ? sessions[hSession].signResult : sessions[hSession].recoverResult).reset();
    return CKR_OK;
}

CK_RV SoftToken::signRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    return recoverInit(hSession, pMechanism, hKey, OperationKind::SignRecover);
}

CK_RV SoftToken::verifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey) {
    return recoverInit(hSession, pMechanism, hKey, OperationKind::VerifyRecover);
}

// The key of the active signature or MAC operation: the RSA material of a public or private key,
// nothing for a secret key.
CK_RV SoftToken::signatureKey(CK_SESSION_HANDLE hSession, bool final,
                              std::optional<impl::RsaKeyMaterial>& rsa) {
    PKCS11Object* key = nullptr;
    CK_RV rv = operationKey(hSession, key);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_CLASS objectClass = key->getObjectClass();
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
        rsa = impl::rsaKeyOf(*key);
        if (!rsa)
            return CKR_FUNCTION_FAILED;
    } else if (objectClass != CKO_SECRET_KEY) {
        return CKR_FUNCTION_FAILED;
    }
    CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
    // A final call needs a mechanism that streamUpdate could feed; raw RSA, ISO 9796 and the RC2
    // MAC take their data in one call.
    if (final && !isHashedMechanism(m) && !isHmacMechanism(m))
        return CKR_MECHANISM_INVALID;
    // A secret key gets here with rsa empty, which suits the MACs but is refused under an RSA
    // mechanism.
    return usesRsaKey(m) && !rsa ? CKR_FUNCTION_FAILED : CKR_OK;
}

// The signature or MAC of data (or, for final, of what the updates gave); out stays empty when
// the engine gives nothing.
CK_RV SoftToken::computeSignature(CK_SESSION_HANDLE hSession, const unsigned char* data,
                                  CK_ULONG length, bool final, std::optional<SecretBytes>& out) {
    std::optional<impl::RsaKeyMaterial> rsa;
    CK_RV rv = signatureKey(hSession, final, rsa);
    if (rv != CKR_OK)
        return rv;
    SoftTokenAlgorithms& a = *algorithms[hSession];
    SoftTokenOperation& op = operations[hSession];
    CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
    unsigned long n = length;
    switch (m) {
    case CKM_RSA_PKCS:
        // PKCS #1 v1.5 padding costs at least 11 bytes, so a 128-byte modulus takes up to 117
        // bytes of data. The conditional keeps the unsigned subtraction from wrapping for a
        // modulus under 11 bytes, where only empty data passes.
        if (length > (rsa->k < 11 ? 0 : rsa->k - 11))
            return CKR_DATA_LEN_RANGE;
        out = taken(a.rsa.encrypt(data, &n, rsa->key.get()), n);
        return CKR_OK;
    case CKM_RSA_X_509:
        if (length > rsa->k)
            return CKR_DATA_LEN_RANGE;
        out = taken(a.rsa.rawEncrypt(data, &n, rsa->key.get()), n);
        return CKR_OK;
    case CKM_RSA_9796: {
        std::optional<SecretBytes> block;
        // Two limits apply: half the modulus, then room for block9796's 22 bytes. With k = 128, 64
        // bytes pass and 65 do not; with k = 40, 20 bytes pass the first test, but 20 + 22 exceeds
        // 40 and no block comes back.
        if (length <= rsa->k / 2)
            block = block9796(data, length, rsa->k, *op.digest);
        if (!block)
            return CKR_DATA_LEN_RANGE;
        n = block->size();
        out = taken(a.rsa.privateOperation(block->data(), &n, rsa->key.get()), n);
        return CKR_OK;
    }
    case CKM_RC2_MAC: {
        const unsigned long macLength = op.cipherMac->getMacLength();
        out = taken(op.cipherMac->mac(data, length), macLength);
        return CKR_OK;
    }
    default:
        break;
    }
    if (isHmacMechanism(m)) {
        // On failure the return code is still CKR_OK and out stays empty, which checkSignature
        // counts as a mismatch.
        SecretBytes mac(op.hmac->getMacLength());
        if (final ? op.hmac->final(mac.data()) : op.hmac->mac(data, length, mac.data()))
            out = std::move(mac);
        return CKR_OK;
    }
    if (!isHashedMechanism(m))
        return CKR_MECHANISM_INVALID;
    // Either call hands over a DigestInfo that is deleted here. Signing uses the form with the
    // NULL parameters, one of the two that checkSignature accepts, and pads the DER as
    // CKM_RSA_PKCS pads its data.
    std::unique_ptr<DigestInfo> info(final ? op.digest->final() : op.digest->digest(data, length));
    SecretBytes der = encoded(*info, true);
    n = der.size();
    out = taken(a.rsa.encrypt(der.data(), &n, rsa->key.get()), n);
    return CKR_OK;
}

CK_RV SoftToken::sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return deliverComputed(
        hSession, missing(pData, ulDataLen) || pulSignatureLen == nullptr, OperationKind::Sign,
        &SoftTokenSession::signResult,
        [&](std::optional<SecretBytes>& kept) {
            return computeSignature(hSession, pData, ulDataLen, false, kept);
        },
        CKR_FUNCTION_FAILED, pSignature, pulSignatureLen);
}

// No data is passed: the final flag makes computeSignature close the digest or HMAC that
// signUpdate has been feeding.
CK_RV SoftToken::signFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                           CK_ULONG_PTR pulSignatureLen) {
    return deliverComputed(
        hSession, pulSignatureLen == nullptr, OperationKind::Sign, &SoftTokenSession::signResult,
        [&](std::optional<SecretBytes>& kept) {
            return computeSignature(hSession, nullptr, 0, true, kept);
        },
        CKR_SIGNATURE_INVALID, pSignature, pulSignatureLen);
}

// Feeds the object signatureInit prepared: the digest for hashed RSA, the HMAC for its MACs.
CK_RV SoftToken::streamUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              OperationKind kind) {
    CK_RV rv = enterOperation(hSession, missing(pPart, ulPartLen), kind);
    if (rv != CKR_OK)
        return rv;
    CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
    SoftTokenOperation& op = operations[hSession];
    if (isHashedMechanism(m))
        op.digest->update(pPart, ulPartLen);
    else if (isHmacMechanism(m))
        op.hmac->update(pPart, ulPartLen);
    else
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

CK_RV SoftToken::signUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return streamUpdate(hSession, pPart, ulPartLen, OperationKind::Sign);
}

CK_RV SoftToken::verifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return streamUpdate(hSession, pPart, ulPartLen, OperationKind::Verify);
}

CK_RV SoftToken::signRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    CK_RV rv = enterOperation(hSession, missing(pData, ulDataLen) || pulSignatureLen == nullptr,
                              OperationKind::SignRecover);
    if (rv != CKR_OK)
        return rv;
    PKCS11Object* key = nullptr;
    rv = operationKey(hSession, key);
    if (rv != CKR_OK)
        return rv;
    std::optional<impl::RsaKeyMaterial> rsa = impl::rsaKeyOf(*key);
    if (!rsa)
        return CKR_FUNCTION_FAILED;
    std::optional<SecretBytes>& kept = sessions[hSession].signResult;
    // A signature kept from an earlier call, such as one that only asked for the length, goes
    // straight to deliver: the RSA operation is not repeated and this call's data is not used.
    if (!kept) {
        SoftTokenAlgorithms& a = *algorithms[hSession];
        unsigned long n = ulDataLen;
        switch (sessions[hSession].mechanism) {
        case CKM_RSA_X_509:
            if (ulDataLen > rsa->k)
                return CKR_DATA_LEN_RANGE;
            kept = taken(a.rsa.rawEncrypt(pData, &n, rsa->key.get()), n);
            break;
        case CKM_RSA_9796: {
            std::optional<SecretBytes> block;
            if (ulDataLen <= rsa->k / 2)
                block = block9796(pData, ulDataLen, rsa->k, a.sha1);
            if (!block)
                return CKR_DATA_LEN_RANGE;
            n = block->size();
            kept = taken(a.rsa.privateOperation(block->data(), &n, rsa->key.get()), n);
            break;
        }
        case CKM_RSA_PKCS:
            if (ulDataLen > (rsa->k < 11 ? 0 : rsa->k - 11))
                return CKR_DATA_LEN_RANGE;
            kept = taken(a.rsa.encrypt(pData, &n, rsa->key.get()), n);
            break;
        default:
            return CKR_MECHANISM_INVALID;
        }
        if (!kept)
            return CKR_SIGNATURE_INVALID;
    }
    return deliver(hSession, kept, pSignature, pulSignatureLen, true);
}

// Checks a signature or MAC; a refusal before the comparison leaves the operation active.
CK_RV SoftToken::checkSignature(CK_SESSION_HANDLE hSession, const unsigned char* data,
                                CK_ULONG length, const unsigned char* signature,
                                CK_ULONG signatureLength, bool final) {
    std::optional<impl::RsaKeyMaterial> rsa;
    CK_RV rv = signatureKey(hSession, final, rsa);
    if (rv != CKR_OK)
        return rv;
    SoftTokenAlgorithms& a = *algorithms[hSession];
    SoftTokenOperation& op = operations[hSession];
    CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
    // Verification works with the public key. The cast to RSAPublicKey further down relies on
    // private material being turned away here.
    if (usesRsaKey(m) && rsa->isPrivate)
        return CKR_FUNCTION_FAILED;

    bool valid = false;
    if (m == CKM_RC2_MAC || isHmacMechanism(m)) {
        unsigned macLength =
            m == CKM_RC2_MAC ? op.cipherMac->getMacLength() : op.hmac->getMacLength();
        // Tested before anything is computed, so a wrong length returns while the streamed HMAC
        // state is still unfinished and the operation active.
        if (signatureLength != macLength)
            return CKR_SIGNATURE_LEN_RANGE;
        std::optional<SecretBytes> mac;
        // The return code can be dropped, since a refusal leaves mac empty and valid then stays
        // false.
        computeSignature(hSession, data, length, final, mac);
        valid = mac && sameBytes(*mac, signature, signatureLength);
    } else if (usesRsaKey(m)) {
        size_t k = rsa->k;
        Key* publicKey = rsa->key.get();
        bool hashed = isHashedMechanism(m);
        if (!hashed && signatureLength != k)
            return CKR_SIGNATURE_LEN_RANGE;
        // Besides the limits known from signing, this keeps k - length from wrapping in the
        // CKM_RSA_X_509 branch, which also needs at least one byte of data.
        if ((m == CKM_RSA_PKCS && length > (k < 11 ? 0 : k - 11)) ||
            (m == CKM_RSA_9796 && length > k / 2) ||
            (m == CKM_RSA_X_509 && (length == 0 || length > k)))
            return CKR_DATA_LEN_RANGE;
        unsigned long n = signatureLength;
        std::optional<SecretBytes> recovered =
            m == CKM_RSA_PKCS || hashed ? taken(a.rsa.decrypt(signature, &n, publicKey), n)
            : m == CKM_RSA_X_509
                ? taken(a.rsa.rawDecrypt(signature, &n, publicKey), n)
                : taken(a.rsa.publicOperation(signature, &n, static_cast<RSAPublicKey*>(publicKey)),
                        n);
        // A signature the key operation refuses (not below the modulus, or not a type-1 block).
        if (!recovered)
            return CKR_SIGNATURE_INVALID;
        if (m == CKM_RSA_PKCS) {
            valid = sameBytes(*recovered, data, length);
        } else if (m == CKM_RSA_X_509) {
            SecretBytes expected(k, 0);
            // Raw RSA treats the data as a big-endian number, so zeros go in front: with k = 128
            // and 20 bytes of data, bytes 0 to 107 are zero and the data sits at 108 to 127.
            std::memcpy(expected.data() + k - length, data, length);
            valid = sameBytes(*recovered, expected.data(), k);
        } else if (m == CKM_RSA_9796) {
            // Comparing with a rebuilt block covers header, padding, message, hash and trailer in
            // one step, without parsing the recovered bytes.
            std::optional<SecretBytes> expected = block9796(data, length, k, *op.digest);
            valid = expected && sameBytes(*recovered, expected->data(), expected->size());
        } else {
            DigestInfo decoded;
            Buffer in;
            in.assign(recovered->data(), static_cast<uint32_t>(recovered->size()));
            // Turns away a block that does not decode before op.digest->final() closes the
            // streamed digest. The decoded value is not used again; the byte comparison below
            // decides.
            if (decoded.decode(&in) != 1)
                return CKR_SIGNATURE_INVALID;
            std::unique_ptr<DigestInfo> info(final ? op.digest->final()
                                                   : op.digest->digest(data, length));
            // Signers differ on the NULL parameters, so both encodings count: for SHA-256, 51
            // bytes with them and 49 without. Whole encodings are compared, so trailing bytes or
            // another algorithm's identifier do not match.
            SecretBytes withNull = encoded(*info, true), withoutNull = encoded(*info, false);
            valid = sameBytes(*recovered, withNull.data(), withNull.size()) ||
                    sameBytes(*recovered, withoutNull.data(), withoutNull.size());
        }
    } else {
        return CKR_MECHANISM_INVALID;
    }
    // Reached on match and mismatch alike: a signature that fails the comparison uses up the
    // operation, and another try needs a new verifyInit.
    endOperation(hSession);
    return valid ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV SoftToken::verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    CK_RV rv =
        enterOperation(hSession, missing(pData, ulDataLen) || missing(pSignature, ulSignatureLen),
                       OperationKind::Verify);
    if (rv != CKR_OK)
        return rv;
    return checkSignature(hSession, pData, ulDataLen, pSignature, ulSignatureLen, false);
}

CK_RV SoftToken::verifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG ulSignatureLen) {
    CK_RV rv = enterOperation(hSession, missing(pSignature, ulSignatureLen), OperationKind::Verify);
    if (rv != CKR_OK)
        return rv;
    return checkSignature(hSession, nullptr, 0, pSignature, ulSignatureLen, true);
}

CK_RV SoftToken::verifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                               CK_ULONG_PTR pulDataLen) {
    CK_RV rv =
        enterOperation(hSession, missing(pSignature, ulSignatureLen) || pulDataLen == nullptr,
                       OperationKind::VerifyRecover);
    if (rv != CKR_OK)
        return rv;
    std::optional<SecretBytes>& kept = sessions[hSession].recoverResult;
    if (!kept) {
        PKCS11Object* key = nullptr;
        rv = operationKey(hSession, key);
        if (rv != CKR_OK)
            return rv;
        std::optional<impl::RsaKeyMaterial> rsa = impl::rsaKeyOf(*key);
        if (!rsa || rsa->isPrivate)
            return CKR_FUNCTION_FAILED;
        CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
        if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_RSA_9796)
            return CKR_MECHANISM_INVALID;
        if (ulSignatureLen != rsa->k)
            return CKR_SIGNATURE_LEN_RANGE;
        SoftTokenAlgorithms& a = *algorithms[hSession];
        unsigned long n = ulSignatureLen;
        Key* publicKey = rsa->key.get();
        if (m == CKM_RSA_X_509) {
            kept = taken(a.rsa.rawDecrypt(pSignature, &n, publicKey), n);
        } else if (m == CKM_RSA_PKCS) {
            kept = taken(a.rsa.decrypt(pSignature, &n, publicKey), n);
        } else {
            std::optional<SecretBytes> b = taken(
                a.rsa.publicOperation(pSignature, &n, static_cast<RSAPublicKey*>(publicKey)), n);
            size_t k = rsa->k;
            // The message starts after 0x41 at byte 0, or after the first 0x01 from byte 1; the
            // block rebuilt from it must be the whole block recovered.
            size_t e = 0;
            // e becomes the index of the separator. It stays 0 for 0x41; otherwise the scan stops
            // at the first 0x01, so further 0x01 bytes inside the message do no harm. If there is
            // none, e ends at k and the next test fails.
            if (b && (*b)[0] != 0x41)
                for (e = 1; e < k && (*b)[e] != 0x01; ++e) {
                }
            // e + 22 <= k comes first so that the unsigned k - 22 - e cannot wrap. For k = 128 and
            // a separator at 42, the message is 128 - 22 - 42 = 64 bytes from byte 43, just within
            // k / 2.
            if (b && e + 22 <= k && k - 22 - e <= k / 2) {
                const unsigned char* message = b->data() + e + 1;
                std::optional<SecretBytes> rebuilt = block9796(message, k - 22 - e, k, a.sha1);
                // The scan itself checks neither the skipped bytes nor the hash. A non-zero byte
                // before the separator, for example, shows up only here as a difference from the
                // rebuilt block; kept then stays empty and the signature is refused.
                if (rebuilt && sameBytes(*b, rebuilt->data(), k))
                    kept.emplace(message, message + (k - 22 - e));
            }
        }
        if (!kept)
            return CKR_SIGNATURE_INVALID;
    }
    return deliver(hSession, kept, pData, pulDataLen, true);
}

}  // namespace nexa
