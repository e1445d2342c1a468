// Random numbers, digests, and the choice of mechanisms by algorithm OID.
#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "PBEParameter.h"

#include <cstring>
#include <memory>

namespace {

// Turns algorithm OIDs into PKCS#11 mechanisms, computes digests with them, and draws random bytes
// from the token. The select methods look an OID up in a constant table and leave the result in
// the device's mechanism members, so a selection lasts from one call to the next. A digest
// therefore has to be selected before digest or digestInit, and a multi-part digest runs
// digestInit, digestUpdate, digestFinal. The table that chose the mechanism is read again, by
// mechanism, to label the finished digest with its OID.
struct DigestRow {
    CK_MECHANISM_TYPE mechanism;
    const char* oid;
    int length;
};

// In the order the OIDs are compared.
constexpr DigestRow digestRows[] = {
    {CKM_MD5, "1.2.840.113549.2.5", 16},        {CKM_RIPEMD160, "1.3.36.3.2.1", 20},
    {CKM_SHA_1, "1.3.14.3.2.26", 20},           {CKM_SHA256, "2.16.840.1.101.3.4.2.1", 32},
    {CKM_SHA384, "2.16.840.1.101.3.4.2.2", 48}, {CKM_SHA512, "2.16.840.1.101.3.4.2.3", 64},
};

// Sizes the stack buffers below and equals the SHA-512 row. A longer digest added to digestRows
// needs this raised too, or its results are refused.
constexpr int largestDigest = 64;
// All bits set, so it differs from every mechanism named in these tables and from the 0 used for
// clearing.
constexpr CK_MECHANISM_TYPE unchanged = ~CK_MECHANISM_TYPE(0);

struct SignatureRow {
    const char* oid;
    CK_MECHANISM_TYPE signature;
    CK_MECHANISM_TYPE digest;  // unchanged: the selected digest stays
    CK_MECHANISM_TYPE key;
};

constexpr const char* hmacSha1Oid = "1.3.6.1.5.5.8.1.2";

// Several OIDs may lead to one mechanism: 1.2.840.113549.1.1.5 and 1.3.14.3.2.29 both select
// CKM_SHA1_RSA_PKCS, with CKM_SHA_1 as digest and CKM_RSA_PKCS as key mechanism.
constexpr SignatureRow signatureRows[] = {
    {"2.5.8.1.1", CKM_RSA_X_509, unchanged, CKM_RSA_X_509},
    {"1.2.840.113549.1.1.5", CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS},
    {"1.3.14.3.2.29", CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS},
    {"1.2.840.113549.1.1.11", CKM_SHA256_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS},
    {"1.2.840.113549.1.1.12", CKM_SHA384_RSA_PKCS, CKM_SHA384, CKM_RSA_PKCS},
    {"1.2.840.113549.1.1.13", CKM_SHA512_RSA_PKCS, CKM_SHA512, CKM_RSA_PKCS},
    {"1.2.840.113549.1.1.4", CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS},
    {"1.3.14.3.2.3", CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS},
    {"1.3.36.3.3.1.2", CKM_RIPEMD160_RSA_PKCS, CKM_RIPEMD160, CKM_RSA_PKCS},
    {"1.3.36.3.4.1", CKM_RSA_9796, unchanged, unchanged},
    {hmacSha1Oid, CKM_SHA_1_HMAC, unchanged, unchanged},
};

struct KeyRow {
    const char* oid;
    CK_MECHANISM_TYPE key;
};

constexpr KeyRow keyRows[] = {
    {"1.2.840.113549.1.1.1", CKM_RSA_PKCS},
    {"2.5.8.1.1", CKM_RSA_X_509},
};

// Finds the row by mechanism rather than OID. A cleared digestMechanism (0) matches no row, which
// is how the digest methods notice that nothing is selected.
const DigestRow* digestRow(CK_MECHANISM_TYPE mechanism) {
    for (const DigestRow& row : digestRows) {
        if (row.mechanism == mechanism)
            return &row;
    }
    return nullptr;
}

// The dotted text of the algorithm's OID, owned.
std::unique_ptr<char[]> oidTextOf(const AlgorithmIdentifier* algorithm) {
    return std::unique_ptr<char[]>(algorithm ? algorithm->getAlgorithmText() : nullptr);
}

// The caller owns the result. The narrowing cast loses nothing, since both callers have already
// limited length to largestDigest.
DigestInfo* newDigestInfo(const DigestRow& row, const unsigned char* digest, CK_ULONG length) {
    auto* info = new DigestInfo;
    info->setAlgorithm(row.oid);
    info->setDigest(digest, uint32_t(length));
    return info;
}

}  // namespace

// ---- Random numbers ---------------------------------------------------------------------------

namespace {

// The token is seeded with the time before every draw; a token that cannot be seeded (the
// built-in one answers CKR_RANDOM_SEED_NOT_SUPPORTED) still draws.
void seedWithTime(CryptokiLibrary* library, CK_SESSION_HANDLE session) {
    int64_t now = time(nullptr);
    if (library)
        library->seedRandom(session, reinterpret_cast<CK_BYTE_PTR>(&now), sizeof now);
}

}  // namespace

// Returns 8 random bytes that the caller frees with delete[], or null when the draw fails.
unsigned char* CryptoDevice::randomBlock() {
    seedWithTime(library, session);
    std::unique_ptr<unsigned char[]> block(new unsigned char[8]);
    if (onSession(&CryptokiLibrary::generateRandom, block.get(), CK_ULONG(8)) != CKR_OK)
        return nullptr;
    return block.release();
}

// Lets the token fill the four bytes of the integer directly. A failed draw gives 0, a value a
// successful draw can also give; lastRv is not set here.
uint32_t CryptoDevice::randomNumber() {
    seedWithTime(library, session);
    uint32_t value = 0;
    if (onSession(&CryptokiLibrary::generateRandom, reinterpret_cast<CK_BYTE_PTR>(&value),
                  CK_ULONG(sizeof value)) != CKR_OK)
        return 0;
    return value;
}

// Answers 255 for success and 0 for failure, as the select methods do. On failure the buffer is
// zeroed, so no partly written bytes are left in it.
unsigned char CryptoDevice::randomFill(unsigned char* buffer, CK_ULONG length) {
    seedWithTime(library, session);
    if (onSession(&CryptokiLibrary::generateRandom, buffer, length) == CKR_OK)
        return 255;
    if (buffer)
        std::memset(buffer, 0, length);
    return 0;
}

// ---- Digests ----------------------------------------------------------------------------------

unsigned char CryptoDevice::selectDigest(const AlgorithmIdentifier* algorithm) {
    // The temporary text lives until the end of the full expression, so the pointer stays valid
    // throughout the lookup.
    return selectDigestByOid(oidTextOf(algorithm).get()) == 0 ? 255 : 0;
}

int CryptoDevice::selectDigestByOid(const char* oidText) {
    // Clearing first means an unknown OID leaves no digest selected, instead of silently keeping
    // the previous one.
    setMechanism(digestMechanism, 0);
    // Not initialised here, so rowByOid has to set it on a miss as well as on a hit; it is
    // returned either way, with 0 meaning a match.
    int comparison;
    if (const DigestRow* row = rowByOid(digestRows, oidText, &comparison))
        setMechanism(digestMechanism, row->mechanism);
    return comparison;
}

DigestInfo* CryptoDevice::digest(const unsigned char* data, CK_ULONG length) {
    // Checked before the token is called, so an unselected digest fails without starting an
    // operation on the session.
    const DigestRow* row = digestRow(digestMechanism.mechanism);
    if (!row) {
        lastRv = CKR_MECHANISM_INVALID;
        return nullptr;
    }
    if (onSession(&CryptokiLibrary::digestInit, &digestMechanism) != CKR_OK)
        return nullptr;
    unsigned char digest[largestDigest];
    // Goes in as the room in the buffer and comes back as the digest's length, for example 64 in
    // and 32 out for SHA-256.
    CK_ULONG n = sizeof digest;
    if (onSessionQuietly(&CryptokiLibrary::digest, inBytes(data), length, digest, &n) != CKR_OK ||
        n > sizeof digest)
        return nullptr;
    return newDigestInfo(*row, digest, n);
}

// Starts a multi-part digest with whatever digestMechanism holds; the selection is not checked
// here but only in digestFinal.
CK_RV CryptoDevice::digestInit() {
    return onSessionQuietly(&CryptokiLibrary::digestInit, &digestMechanism);
}

CK_RV CryptoDevice::digestUpdate(const unsigned char* part, CK_ULONG length) {
    return onSessionQuietly(&CryptokiLibrary::digestUpdate, inBytes(part), length);
}

DigestInfo* CryptoDevice::digestFinal() {
    unsigned char digest[largestDigest];
    CK_ULONG n = sizeof digest;
    if (onSessionQuietly(&CryptokiLibrary::digestFinal, digest, &n) != CKR_OK || n > sizeof digest)
        return nullptr;
    // The OID comes from the mechanism selected now, not from the one digestInit used, so the
    // selection must not change between the two calls. The lookup follows the token call, so the
    // session's operation is ended even when no row matches.
    const DigestRow* row = digestRow(digestMechanism.mechanism);
    if (!row) {
        lastRv = CKR_MECHANISM_INVALID;
        return nullptr;
    }
    return newDigestInfo(*row, digest, n);
}

int CryptoDevice::digestLength() {
    if (const DigestRow* row = digestRow(digestMechanism.mechanism))
        return row->length;
    lastRv = CKR_MECHANISM_INVALID;
    return 0;
}

// ---- Algorithm selection ----------------------------------------------------------------------

unsigned char CryptoDevice::selectKeyAlgorithm(const AlgorithmIdentifier* algorithm) {
    return selectKeyAlgorithmByOid(oidTextOf(algorithm).get()) == 0 ? 255 : 0;
}

int CryptoDevice::selectKeyAlgorithmByOid(const char* oidText) {
    // Both mechanisms are cleared, so a miss keeps nothing from an earlier selection.
    // CKM_RSA_PKCS_KEY_PAIR_GEN is itself 0 in PKCS#11, so keyGenMechanism alone cannot tell a hit
    // from a miss; the return value can.
    setMechanism(keyMechanism, 0);
    setMechanism(keyGenMechanism, 0);
    int comparison;
    if (const KeyRow* row = rowByOid(keyRows, oidText, &comparison)) {
        setMechanism(keyMechanism, row->key);
        setMechanism(keyGenMechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    }
    return comparison;
}

unsigned char CryptoDevice::selectSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    if (selectSignatureAlgorithmByOid(oidTextOf(algorithm).get()) != 0)
        return 0;
    // Only the HMAC row leaves this value, because the call above clears keyGenMechanism first.
    // Parameters of another type are passed over, and the selection still counts as successful.
    if (keyGenMechanism.mechanism == CKM_PBA_SHA1_WITH_SHA1_HMAC) {
        std::unique_ptr<AlgorithmParameter> parameters(algorithm->getParameters());
        if (auto* pbe = dynamic_cast<const PBEParameter*>(parameters.get()))
            setPasswordParameters(pbe);
    }
    return 255;
}

int CryptoDevice::selectSignatureAlgorithmByOid(const char* oidText) {
    // Only these two are cleared. After an unknown OID the digest and key mechanisms keep their
    // earlier values, as they do for rows marked unchanged.
    setMechanism(signatureMechanism, 0);
    setMechanism(keyGenMechanism, 0);
    int comparison;
    const SignatureRow* row = rowByOid(signatureRows, oidText, &comparison);
    if (!row)
        return comparison;
    setMechanism(signatureMechanism, row->signature);
    if (row->digest != unchanged)
        setMechanism(digestMechanism, row->digest);
    if (row->key != unchanged)
        setMechanism(keyMechanism, row->key);
    // For HMAC the key is derived from a password, so key generation is switched to the matching
    // PBA mechanism; selectSignatureAlgorithm then looks for its parameters.
    if (std::strcmp(row->oid, hmacSha1Oid) == 0)
        setMechanism(keyGenMechanism, CKM_PBA_SHA1_WITH_SHA1_HMAC);
    return 0;
}
