/*
 * Holds the fields that identify a certificate in OCSP and converts them to and from DER. Encoding
 * counts the content, writes the SEQUENCE header, then the algorithm, both hashes and the serial
 * number in that order; decoding reads them in the same order within the SEQUENCE's end. The
 * length of the hash set last is kept beside the hashes, so whatever changes a hash must update it
 * too.
 */
#include "CertID.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;

void writeHash(Buffer* b, const OwnedBytes& hash) {
    b->writeOctetString(hash.get(), hash.size());
}

// Takes the same pointer and size as writeHash, so the count also fits an absent hash, which is
// written as a two-byte NULL.
uint32_t hashEncodedLength(Buffer* b, const OwnedBytes& hash) {
    return b->octetStringEncodedLength(hash.get(), hash.size());
}

}  // namespace

CertID::CertID() = default;

CertID::~CertID() = default;

CertID* CertID::clone() const {
    auto* copy = new CertID();
    copy->setHashAlgorithm(hashAlgorithm.get());
    copy->issuerNameHash = issuerNameHash;
    copy->issuerKeyHash = issuerKeyHash;
    copy->serialNumber = serialNumber;
    // Copied on its own because the hashes are assigned directly. With a 32-byte key hash and then
    // a 20-byte name hash set, it is 20; calling the setters in the order above would leave 32.
    copy->hashLength = hashLength;
    return copy;
}

void CertID::setHashAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&hashAlgorithm, algorithm);
}

void CertID::setHashAlgorithmByOid(const char* oidText) {
    hashAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

AlgorithmIdentifier* CertID::getHashAlgorithm() const {
    return cloneOf(hashAlgorithm);
}

void CertID::setIssuerNameHash(const unsigned char* bytes, uint32_t n) {
    // A null pointer forces the length to 0, whatever n says.
    issuerNameHash.set(bytes, bytes ? n : 0);
    hashLength = issuerNameHash.size();
}

void CertID::setIssuerKeyHash(const unsigned char* bytes, uint32_t n) {
    issuerKeyHash.set(bytes, bytes ? n : 0);
    hashLength = issuerKeyHash.size();
}

char* CertID::getSerialNumberText(int radix) const {
    return radix == 16 || radix == 10 ? serialNumber.getText(radix) : nullptr;
}

// For example, an 11-byte algorithm, two 20-byte hashes (22 each with their headers) and a 3-byte
// serial number give 11 + 22 + 22 + 3 = 58, and 60 with the SEQUENCE header.
uint32_t CertID::contentLength(Buffer* b) const {
    return (hashAlgorithm ? hashAlgorithm->encodedLength(b) : 0) +
           hashEncodedLength(b, issuerNameHash) + hashEncodedLength(b, issuerKeyHash) +
           serialNumber.encodedLength(b);
}

uint32_t CertID::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void CertID::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (hashAlgorithm)
        hashAlgorithm->encode(b);
    writeHash(b, issuerNameHash);
    writeHash(b, issuerKeyHash);
    serialNumber.encode(b);
}

int CertID::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    hashAlgorithm.reset(new AlgorithmIdentifier());
    // The algorithm's decoder is not given the end, so the position is checked afterwards to catch
    // one that runs past the SEQUENCE.
    if (!hashAlgorithm->decode(b) || b->getPosition() > end)
        return 0;
    if (!readOctetStringWithin(b, end, &issuerNameHash) ||
        !readOctetStringWithin(b, end, &issuerKeyHash))
        return 0;
    hashLength = issuerKeyHash.size();
    if (issuerNameHash.size() != issuerKeyHash.size())
        return 0;
    // The serial number must finish exactly at the end: bytes left over inside the SEQUENCE fail
    // the decode, as does an overrun.
    return serialNumber.decode(b) && b->getPosition() == end ? 1 : 0;
}
