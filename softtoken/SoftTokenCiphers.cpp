// Digests, ciphers and random numbers of the software token, and the operation and kept-result
// conventions that the signature functions share.

#include "PKCS12PBE.h"
#include "SoftToken.h"
#include "impl/engine_results.h"
#include "impl/key_material.h"

#include <algorithm>
#include <cstring>

namespace nexa {

namespace {

// Both take their input in one call and get no preparation at Init. The key is read from its
// object when the data arrives.
bool isRsaMechanism(CK_MECHANISM_TYPE m) {
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509;
}

// With these, encryption accepts input of any length and decryption needs at least one block. They
// are not multi-part mechanisms, so the Update and Final functions refuse them.
bool isPadMechanism(CK_MECHANISM_TYPE m) {
    return m == CKM_RC2_CBC_PAD || m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD;
}

// Chooses between the session's two block ciphers: rc2 when true, des for every other mechanism
// that is not RSA.
bool isRc2Mechanism(CK_MECHANISM_TYPE m) {
    return m == CKM_RC2_ECB || m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD;
}

// The mechanisms that take their input in parts.
bool isMultiPartMechanism(CK_MECHANISM_TYPE m) {
    // Unpadded DES only: each part is then whole blocks in and the same number out, with nothing
    // held back for the Final call. RC2 and the padding mechanisms work only through encrypt and
    // decrypt.
    return m == CKM_DES_ECB || m == CKM_DES_CBC || m == CKM_DES3_ECB || m == CKM_DES3_CBC;
}

// The CBC modes as initCipher numbers them: 2 for DES, 6 for two-key and 9 for three-key triple
// DES. Their ECB partners are 1, 5 and 8. A chained mode needs an IV at Init and a new one after
// each part.
bool isChainedMode(uint8_t mode) {
    return mode == 2 || mode == 6 || mode == 9;
}

}  // namespace

using impl::missing;

// ---- Operations and kept results ---------------------------------------------------------------

void SoftToken::startOperation(CK_SESSION_HANDLE hSession, OperationKind kind,
                               CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey) {
    // digestInit and cipherInit call this only after their checks have passed, so a refused Init
    // leaves the session's kind, mechanism and key as they were.
    SoftTokenSession& s = sessions[hSession];
    s.kind = kind;
    s.mechanism = mechanism;
    s.keyHandle = hKey;
    // A digest has no key and digestInit passes a handle far outside the object table, so the
    // table must not be indexed for it. For a key, the serial is what operationKey later compares.
    s.keySerial = kind == OperationKind::Digest ? 0 : objects[hKey].serial;
}

// Kept results are not touched here; the next digestInit or cipherInit clears the one it will use.
void SoftToken::endOperation(CK_SESSION_HANDLE hSession) {
    SoftTokenSession& s = sessions[hSession];
    s.kind = OperationKind::None;
    s.keyHandle = 0;
}

CK_RV SoftToken::activeOperation(CK_SESSION_HANDLE hSession, OperationKind kind) const {
    const SoftTokenSession& s = sessions[hSession];
    if (s.kind == OperationKind::None)
        return CKR_OPERATION_NOT_INITIALIZED;
    return s.kind == kind ? CKR_OK : CKR_MECHANISM_INVALID;
}

// The session check has to come first because activeOperation indexes the session table without
// checking the handle. Callers work out argumentsBad before that check, so they may only test
// their pointers there, not read through them.
CK_RV SoftToken::enterOperation(CK_SESSION_HANDLE hSession, bool argumentsBad,
                                OperationKind kind) const {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (argumentsBad)
        return CKR_ARGUMENTS_BAD;
    return activeOperation(hSession, kind);
}

// Not for a digest operation, whose stored handle is no index into the object table. The pointer
// handed out is borrowed from the table and holds only until that entry is cleared or replaced.
CK_RV SoftToken::operationKey(CK_SESSION_HANDLE hSession, PKCS11Object*& key) {
    const SoftTokenSession& s = sessions[hSession];
    const SoftTokenObjectEntry& entry = objects[s.keyHandle];
    // A handle can be reused, so the handle alone proves nothing. If the key at Init was handle 7
    // with serial 12, and handle 7 now holds an object with serial 13, the operation is refused
    // instead of running on the wrong key.
    if (!entry.object || entry.serial != s.keySerial)
        return CKR_KEY_HANDLE_INVALID;
    // Asked again although checkKey asked at Init: the login may have ended in between, and a
    // private token object is empty from then on.
    if (entry.isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    key = entry.object.get();
    return CKR_OK;
}

// The caller must make sure that `kept` holds a value. With a 20-byte result, a null pOut reports
// 20, a 16-byte buffer gets CKR_BUFFER_TOO_SMALL and 20, and a 20-byte buffer gets the bytes. Only
// the last of these drops the result, so the first two can be followed by another try.
CK_RV SoftToken::deliver(CK_SESSION_HANDLE hSession, std::optional<SecretBytes>& kept,
                         CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen, bool ends) {
    CK_ULONG length = kept->size();
    if (pOut == nullptr) {
        *pulOutLen = length;
        return CKR_OK;
    }
    // On entry *pulOutLen is the size of the caller's buffer; on return it is the length of the
    // result.
    if (*pulOutLen < length) {
        *pulOutLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    // An empty result may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (length != 0)
        std::memcpy(pOut, kept->data(), length);
    *pulOutLen = length;
    // For a multi-part cipher this is what lets the next call take a new part, since cipherUpdate
    // computes only when nothing is kept.
    kept.reset();
    if (ends)
        endOperation(hSession);
    return CKR_OK;
}

CK_RV SoftToken::deliverComputed(CK_SESSION_HANDLE hSession, bool argumentsBad, OperationKind kind,
                                 std::optional<SecretBytes> SoftTokenSession::*result,
                                 const std::function<CK_RV(std::optional<SecretBytes>&)>& compute,
                                 CK_RV noResult, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
    CK_RV rv = enterOperation(hSession, argumentsBad, kind);
    if (rv != CKR_OK)
        return rv;
    // A reference to the session's own field, so whatever compute stores survives this call and is
    // found by the next one.
    std::optional<SecretBytes>& kept = sessions[hSession].*result;
    // After a length query or a short buffer the work is already done. Computing again would
    // finish a digest twice, so the second call only delivers, and its input data is not read.
    if (!kept) {
        rv = compute(kept);
        if (rv != CKR_OK)
            return rv;
        // compute may answer CKR_OK and still leave nothing, which is how computeEncrypt and
        // computeDecrypt report a cipher that failed. The caller's noResult code stands for that
        // case.
        if (!kept)
            return noResult;
    }
    return deliver(hSession, kept, pOut, pulOutLen, true);
}

CK_RV SoftToken::checkKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE permission,
                          SoftTokenObjectEntry*& entry) {
    // `entry` is already set when the login or permission check refuses, so callers may use it
    // only after CKR_OK.
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    const SoftTokenSession& s = sessions[hSession];
    entry = entryOf(s, hKey);
    if (entry == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    // Must come before the permission check: a private token object is empty while the user is
    // logged out, so its permission flag could not be read properly.
    if (entry->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    return entry->object->isTrue(permission) ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// ---- Digests -----------------------------------------------------------------------------------

CK_RV SoftToken::digestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Each session has its own algorithm objects, so two sessions can run the same digest side by
    // side without mixing their input.
    SoftTokenAlgorithms& a = *algorithms[hSession];
    MessageDigest* selected = nullptr;
    switch (pMechanism->mechanism) {
    case CKM_MD5:
        selected = &a.md5;
        break;
    case CKM_SHA_1:
        selected = &a.sha1;
        break;
    case CKM_RIPEMD160:
        selected = &a.ripemd160;
        break;
    case CKM_SHA256:
        selected = &a.sha256;
        break;
    case CKM_SHA384:
        selected = &a.sha384;
        break;
    case CKM_SHA512:
        selected = &a.sha512;
        break;
    default:
        // Nothing has been changed at this point, so a digest already running in the session goes
        // on undisturbed.
        return CKR_MECHANISM_INVALID;
    }
    // The object is reused for every digest of this session, and an abandoned one may have left
    // input in it.
    selected->reset();
    operations[hSession].digest = selected;
    // The last argument is no valid handle, those being 1 to 39; startOperation knows the digest
    // kind and does not look it up.
    startOperation(hSession, OperationKind::Digest, pMechanism->mechanism, 0xFFFFFFFF);
    // A result kept from a length query of an earlier digest would otherwise be delivered as the
    // answer to this one.
    sessions[hSession].digestResult.reset();
    return CKR_OK;
}

CK_RV SoftToken::digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    // A length query already hashes the data and keeps the result; the call that follows with a
    // buffer only copies it out.
    return deliverComputed(
        hSession, missing(pData, ulDataLen) || pulDigestLen == nullptr, OperationKind::Digest,
        &SoftTokenSession::digestResult,
        [&](std::optional<SecretBytes>& kept) {
            MessageDigest& d = *operations[hSession].digest;
            // The buffer is sized before the digest writes into it, for example 32 bytes for
            // SHA-256 or 64 for SHA-512.
            kept.emplace(d.getLength());
            d.digest(pData, ulDataLen, kept->data());
            return CKR_OK;
        },
        CKR_FUNCTION_FAILED, pDigest, pulDigestLen);
}

CK_RV SoftToken::digestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    CK_RV rv = enterOperation(hSession, missing(pPart, ulPartLen), OperationKind::Digest);
    if (rv != CKR_OK)
        return rv;
    operations[hSession].digest->update(pPart, ulPartLen);
    return CKR_OK;
}

CK_RV SoftToken::digestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    // enterOperation is not used here because the key is judged before the operation: a bad handle
    // gives CKR_KEY_HANDLE_INVALID even when no digest is running.
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* entry = entryOf(s, hKey);
    // entryOf gives null for a free entry or another slot's object, so the null test must stay in
    // front of the class test.
    if (entry == nullptr || entry->object->getObjectClass() != CKO_SECRET_KEY)
        return CKR_KEY_HANDLE_INVALID;
    if (entry->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    rv = activeOperation(hSession, OperationKind::Digest);
    if (rv != CKR_OK)
        return rv;
    // Read only after the login check, since a private token object has no value to give while the
    // user is logged out.
    std::optional<SecretBytes> value = impl::secretValueOf(*entry->object, false);
    if (!value)
        return CKR_KEY_HANDLE_INVALID;
    // The key's bytes join the digest at this point just as a part given to digestUpdate would, so
    // the order of the calls decides the result.
    operations[hSession].digest->update(value->data(), value->size());
    return CKR_OK;
}

CK_RV SoftToken::digestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                             CK_ULONG_PTR pulDigestLen) {
    // Finishing changes the digest's state, so it must happen once only. The kept result makes a
    // length query followed by the real call finish it a single time.
    return deliverComputed(
        hSession, pulDigestLen == nullptr, OperationKind::Digest, &SoftTokenSession::digestResult,
        [&](std::optional<SecretBytes>& kept) {
            MessageDigest& d = *operations[hSession].digest;
            kept.emplace(d.getLength());
            d.final(kept->data());
            return CKR_OK;
        },
        CKR_FUNCTION_FAILED, pDigest, pulDigestLen);
}

// ---- Encryption and decryption ------------------------------------------------------------------

// Both directions prepare the same key schedule.
CK_RV SoftToken::initCipher(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            const PKCS11Object& key) {
    // Expects checkKey to have passed, so the mechanism pointer is not null and the key is
    // readable. The direction is not needed here; it is chosen later by calling encrypt or decrypt
    // on the prepared cipher.
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    CK_KEY_TYPE keyType = impl::keyTypeOf(key);
    SoftTokenAlgorithms& a = *algorithms[hSession];
    SoftTokenOperation& op = operations[hSession];
    // The length must match exactly; a longer parameter is refused as well as a shorter one.
    auto parameter = [&](CK_ULONG length) {
        return pMechanism->pParameter != nullptr && pMechanism->ulParameterLen == length;
    };

    // No cipher object is set up for RSA, and a parameter given with the mechanism is ignored.
    if (isRsaMechanism(m))
        return keyType == CKK_RSA ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;

    if (isRc2Mechanism(m)) {
        if (keyType != CKK_RC2)
            return CKR_KEY_TYPE_INCONSISTENT;
        bool ecb = m == CKM_RC2_ECB;
        // The parameter is the effective key bits as a CK_ULONG, followed in the CBC modes by an
        // 8-byte IV. Where CK_ULONG has 8 bytes that makes 8 bytes for ECB and 16 for CBC.
        if (!parameter(ecb ? sizeof(CK_ULONG) : sizeof(CK_ULONG) + 8))
            return CKR_MECHANISM_PARAM_INVALID;
        CK_ULONG bits = 0;
        // Copied out rather than read through a cast pointer, because the caller's parameter need
        // not be aligned for a CK_ULONG.
        std::memcpy(&bits, pMechanism->pParameter, sizeof bits);
        if (bits < 1 || bits > 1024)
            return CKR_MECHANISM_PARAM_INVALID;
        SecretBytes value = *impl::secretValueOf(key, true);
        // RC2 keys run from 1 to 128 bytes, and 128 bytes are the 1024 bits allowed above as the
        // effective size.
        if (value.empty() || value.size() > 128)
            return CKR_KEY_SIZE_RANGE;
        const auto* iv =
            static_cast<const unsigned char*>(pMechanism->pParameter) + sizeof(CK_ULONG);
        // Mode 1 is ECB and 2 is CBC. For ECB the IV pointer stands just past the parameter, so
        // null is passed in its place. cipherMode is not set, as only cipherUpdate reads it and it
        // turns RC2 away first.
        return a.rc2.init(ecb ? 1 : 2, value.data(), value.size(), static_cast<unsigned>(bits),
                          ecb ? nullptr : iv)
                   ? CKR_OK
                   : CKR_FUNCTION_FAILED;
    }

    uint8_t mode = 0;
    const unsigned char* iv = nullptr;
    switch (m) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
        if (keyType != CKK_DES)
            return CKR_KEY_TYPE_INCONSISTENT;
        // The key type is judged before the IV here, so a wrong key with a missing IV gives
        // CKR_KEY_TYPE_INCONSISTENT.
        mode = m == CKM_DES_ECB ? 1 : 2;
        break;
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: {
        bool ecb = m == CKM_DES3_ECB;
        // Here the parameter is looked at before the key type.
        if (!ecb && !parameter(8))
            return CKR_MECHANISM_PARAM_INVALID;
        if (keyType != CKK_DES3 && keyType != CKK_DES2)
            return CKR_KEY_TYPE_INCONSISTENT;
        // The triple DES mechanisms take two-key and three-key keys alike, and the key type picks
        // the mode. CKM_DES3_CBC with a CKK_DES2 key gives 6, with a CKK_DES3 key 9.
        mode = keyType == CKK_DES3 ? (ecb ? 8 : 9) : (ecb ? 5 : 6);
        break;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
    // For single DES this is the only look at the IV. In the ECB modes iv stays null and any
    // parameter is ignored.
    if (isChainedMode(mode)) {
        if (!parameter(8))
            return CKR_MECHANISM_PARAM_INVALID;
        iv = static_cast<const unsigned char*>(pMechanism->pParameter);
    }
    SecretBytes value = *impl::secretValueOf(key, false);
    if (!a.des.init(mode, value.data(), value.size(), iv))
        return CKR_FUNCTION_FAILED;
    // cipherUpdate reads this to decide whether an IV must be carried on to the next part.
    op.cipherMode = mode;
    return CKR_OK;
}

CK_RV SoftToken::cipherInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey, bool encrypting) {
    SoftTokenObjectEntry* entry = nullptr;
    CK_RV rv = checkKey(hSession, pMechanism, hKey, encrypting ? CKA_ENCRYPT : CKA_DECRYPT, entry);
    if (rv != CKR_OK)
        return rv;
    rv = initCipher(hSession, pMechanism, *entry->object);
    if (rv != CKR_OK)
        return rv;
    // Reached only with the cipher ready. Any result kept from an earlier operation in the same
    // direction is dropped with the start, so it cannot be delivered for the new data.
    startOperation(hSession, encrypting ? OperationKind::Encrypt : OperationKind::Decrypt,
                   pMechanism->mechanism, hKey);
    (encrypting ? sessions[hSession].encryptResult : sessions[hSession].decryptResult).reset();
    return CKR_OK;
}

CK_RV SoftToken::encryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    return cipherInit(hSession, pMechanism, hKey, true);
}

CK_RV SoftToken::decryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    return cipherInit(hSession, pMechanism, hKey, false);
}

CK_RV SoftToken::computeEncrypt(CK_SESSION_HANDLE hSession, const unsigned char* data,
                                CK_ULONG length, std::optional<SecretBytes>& out) {
    PKCS11Object* key = nullptr;
    // Asked for every mechanism, though only RSA uses the key below. DES and RC2 work from the
    // schedule made at Init, and this check stops them once the key is destroyed or the user has
    // logged out.
    CK_RV rv = operationKey(hSession, key);
    if (rv != CKR_OK)
        return rv;
    SoftTokenAlgorithms& a = *algorithms[hSession];
    CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
    if (isRsaMechanism(m)) {
        std::optional<impl::RsaKeyMaterial> rsa = impl::rsaKeyOf(*key);
        if (!rsa)
            return CKR_FUNCTION_FAILED;
        bool pkcs = m == CKM_RSA_PKCS;
        // PKCS #1 padding takes at least 11 bytes: with a 1024-bit modulus k is 128 and at most
        // 117 bytes fit, while the raw mechanism takes up to 128. The test for k below 11 keeps
        // the unsigned subtraction from wrapping to a huge limit.
        if (length > (pkcs ? (rsa->k < 11 ? 0 : rsa->k - 11) : rsa->k))
            return CKR_DATA_LEN_RANGE;
        unsigned long n = length;
        out = impl::taken(pkcs ? a.rsa.encrypt(data, &n, rsa->key.get())
                               : a.rsa.rawEncrypt(data, &n, rsa->key.get()),
                          n);
        return CKR_OK;
    }
    const Cipher& cipher = isRc2Mechanism(m) ? static_cast<const Cipher&>(a.rc2) : a.des;
    SecretBytes input;
    if (isPadMechanism(m)) {
        // Padding adds 1 to 8 bytes, so 13 bytes become 16, and 16 become 24: whole blocks get a
        // full block more.
        input = PKCS12PBE::pad(data, length);
    } else {
        if (length % 8 != 0)
            return CKR_DATA_LEN_RANGE;
        input.assign(data, data + length);
    }
    // Encrypts in place in the private copy. On failure `out` stays empty, which deliverComputed
    // turns into CKR_FUNCTION_FAILED.
    if (cipher.encrypt(input.data(), input.size(), input.data()))
        out = std::move(input);
    return CKR_OK;
}

CK_RV SoftToken::computeDecrypt(CK_SESSION_HANDLE hSession, const unsigned char* data,
                                CK_ULONG length, std::optional<SecretBytes>& out) {
    PKCS11Object* key = nullptr;
    CK_RV rv = operationKey(hSession, key);
    if (rv != CKR_OK)
        return rv;
    SoftTokenAlgorithms& a = *algorithms[hSession];
    CK_MECHANISM_TYPE m = sessions[hSession].mechanism;
    if (isRsaMechanism(m)) {
        std::optional<impl::RsaKeyMaterial> rsa = impl::rsaKeyOf(*key);
        if (!rsa)
            return CKR_FUNCTION_FAILED;
        // An RSA ciphertext is exactly as long as the modulus, 256 bytes for a 2048-bit key, so
        // shorter input is refused here although encryption accepts it.
        if (length != rsa->k)
            return CKR_DATA_LEN_RANGE;
        unsigned long n = length;
        Key* k = rsa->key.get();
        out = impl::taken(
            m == CKM_RSA_PKCS ? a.rsa.decrypt(data, &n, k) : a.rsa.rawDecrypt(data, &n, k), n);
        return CKR_OK;
    }
    const Cipher& cipher = isRc2Mechanism(m) ? static_cast<const Cipher&>(a.rc2) : a.des;
    bool padded = isPadMechanism(m);
    // Padded ciphertext holds at least one block, since even empty data is padded to 8 bytes.
    // Without padding, empty input is allowed and gives an empty result.
    if (length % 8 != 0 || (padded && length == 0))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // Works on a copy, so the caller's ciphertext is left as it was.
    SecretBytes plain(data, data + length);
    if (!cipher.decrypt(plain.data(), plain.size(), plain.data()))
        return CKR_OK;
    if (!padded) {
        out = std::move(plain);
        return CKR_OK;
    }
    // Every padding byte must hold the padding length, 1 to 8.
    std::optional<SecretBytes> unpadded = PKCS12PBE::unpad(plain.data(), plain.size());
    // Bad padding gives the same answer as a cipher failure, which leaves `out` empty above and
    // reaches the caller as CKR_FUNCTION_FAILED too.
    if (!unpadded)
        return CKR_FUNCTION_FAILED;
    // The kept result is already without its padding, so a length query reports the true length:
    // 24 bytes of ciphertext with 3 bytes of padding give 21.
    out = std::move(unpadded);
    return CKR_OK;
}

CK_RV SoftToken::encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    // The whole encryption runs on the first call, even when that call only asks for the length.
    return deliverComputed(
        hSession, missing(pData, ulDataLen) || pulEncryptedDataLen == nullptr,
        OperationKind::Encrypt, &SoftTokenSession::encryptResult,
        [&](std::optional<SecretBytes>& kept) {
            return computeEncrypt(hSession, pData, ulDataLen, kept);
        },
        CKR_FUNCTION_FAILED, pEncryptedData, pulEncryptedDataLen);
}

CK_RV SoftToken::decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                         CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return deliverComputed(
        hSession, missing(pEncryptedData, ulEncryptedDataLen) || pulDataLen == nullptr,
        OperationKind::Decrypt, &SoftTokenSession::decryptResult,
        [&](std::optional<SecretBytes>& kept) {
            return computeDecrypt(hSession, pEncryptedData, ulEncryptedDataLen, kept);
        },
        CKR_FUNCTION_FAILED, pData, pulDataLen);
}

// One part of a multi-part DES operation. The chained modes carry the last ciphertext block into
// the next part, so the parts together give what one call over all of them gives.
CK_RV SoftToken::cipherUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                              CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen, bool encrypting) {
    CK_RV rv = enterOperation(hSession, missing(pIn, ulInLen) || pulOutLen == nullptr,
                              encrypting ? OperationKind::Encrypt : OperationKind::Decrypt);
    if (rv != CKR_OK)
        return rv;
    SoftTokenSession& s = sessions[hSession];
    std::optional<SecretBytes>& kept = encrypting ? s.encryptResult : s.decryptResult;
    // A kept result means this part was processed by a call that asked for the length or had too
    // small a buffer. It must not run again: in a chained mode the IV has already moved on to the
    // next part.
    if (!kept) {
        if (!isMultiPartMechanism(s.mechanism))
            return CKR_MECHANISM_INVALID;
        // No partial block is stored between calls, so each part must be whole blocks by itself.
        if (ulInLen % 8 != 0)
            return encrypting ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
        PKCS11Object* key = nullptr;
        rv = operationKey(hSession, key);
        if (rv != CKR_OK)
            return rv;
        SoftTokenOperation& op = operations[hSession];
        DES& des = algorithms[hSession]->des;
        SecretBytes part(pIn, pIn + ulInLen);
        // Decryption reads from pIn and writes to the copy, because the ciphertext is still needed
        // below for the next IV. The caller's output buffer is written only in deliver, so it may
        // be the input buffer.
        bool done = encrypting ? des.encrypt(part.data(), part.size(), part.data())
                               : des.decrypt(pIn, ulInLen, part.data());
        if (!done)
            return CKR_FUNCTION_FAILED;
        // The next IV is the last ciphertext block, found in the output when encrypting and in the
        // input when decrypting. For a 24-byte part it starts at byte 16. An empty part has no
        // such block, and the offset would point before the buffer, so the old IV stays.
        if (isChainedMode(op.cipherMode) && ulInLen != 0)
            des.setIv((encrypting ? part.data() : pIn) + ulInLen - 8);
        kept = std::move(part);
    }
    // The operation stays active for further parts; encryptFinal or decryptFinal ends it.
    return deliver(hSession, kept, pOut, pulOutLen, false);
}

CK_RV SoftToken::cipherFinal(CK_SESSION_HANDLE hSession, CK_ULONG_PTR pulOutLen, bool encrypting) {
    CK_RV rv = enterOperation(hSession, pulOutLen == nullptr,
                              encrypting ? OperationKind::Encrypt : OperationKind::Decrypt);
    if (rv != CKR_OK)
        return rv;
    // The padding, RC2 and RSA mechanisms are finished by encrypt or decrypt instead, and their
    // operation stays active after this refusal.
    if (!isMultiPartMechanism(sessions[hSession].mechanism))
        return CKR_MECHANISM_INVALID;
    *pulOutLen = 0;
    endOperation(hSession);
    return CKR_OK;
}

CK_RV SoftToken::encryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                               CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return cipherUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, true);
}

CK_RV SoftToken::decryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                               CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                               CK_ULONG_PTR pulPartLen) {
    return cipherUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, false);
}

CK_RV SoftToken::encryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                              CK_ULONG_PTR pulLastEncryptedPartLen) {
    // The buffer parameter has no name because nothing is ever written to it: every part was whole
    // blocks and has been handed out already, so the last part is always empty.
    return cipherFinal(hSession, pulLastEncryptedPartLen, true);
}

CK_RV SoftToken::decryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                              CK_ULONG_PTR pulLastPartLen) {
    return cipherFinal(hSession, pulLastPartLen, false);
}

// ---- Random numbers -----------------------------------------------------------------------------

CK_RV SoftToken::seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    // Seeding is refused whatever the seed holds, as the numbers come from the system generator.
    // The session and pointer checks still come first, so bad calls get their own errors.
    return pSeed == nullptr ? CKR_ARGUMENTS_BAD : CKR_RANDOM_SEED_NOT_SUPPORTED;
}

CK_RV SoftToken::generateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                CK_ULONG ulRandomLen) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    // A null buffer is refused even when zero bytes are asked for.
    if (pRandomData == nullptr)
        return CKR_ARGUMENTS_BAD;
    // fill takes a 32-bit length while CK_ULONG may have 64 bits, so a large request is served in
    // pieces of 1 GiB that fit the cast. A request of 2.5 GiB becomes two full pieces and one of
    // half a GiB; a request of zero never enters the loop.
    constexpr CK_ULONG chunk = 1u << 30;
    for (CK_ULONG done = 0; done < ulRandomLen; done += chunk)
        random.fill(pRandomData + done, static_cast<uint32_t>(std::min(chunk, ulRandomLen - done)));
    return CKR_OK;
}

}  // namespace nexa
