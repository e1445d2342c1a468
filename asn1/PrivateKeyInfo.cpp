/*
 * Carries a private key with its algorithm and attributes, and reads and writes it in two forms:
 * PKCS#8 DER through encode and decode, and PKCS#1 PEM through writePem and readPem. In DER the
 * algorithm chooses the key class; in PEM the label does. Every use of the key goes through
 * privateKey, while ownedKey is either null, for an attached key, or the same pointer, for one
 * this object must delete. attachPrivateKey, adoptKey and releasePrivateKey keep that pairing.
 */
#include "PrivateKeyInfo.h"

#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "Buffer.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "RSAPrivateKey.h"
#include "derElement.h"
#include "ownedCopy.h"

#include <cstring>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagAttributes = 0xA0;
const char* const rsaEncryption = "1.2.840.113549.1.1.1";
const char* const pemLabel = "RSA PRIVATE KEY";

// The key object for the algorithm; null for one not read here.
Key* keyFor(const AlgorithmIdentifier& algorithm) {
    // Both identifiers yield the same class; the algorithm object keeps the one that was read, so
    // encode writes it back.
    if (algorithm.hasAlgorithm(rsaEncryption) || algorithm.hasAlgorithm("2.5.8.1.1"))
        return new RSAPrivateKey();
    if (algorithm.hasAlgorithm("1.3.14.3.2.7"))
        return new DESKey();
    if (algorithm.hasAlgorithm("1.2.840.113549.3.7"))
        return new DES3Key();
    return nullptr;
}

}  // namespace

PrivateKeyInfo::PrivateKeyInfo() = default;

PrivateKeyInfo::~PrivateKeyInfo() = default;

PrivateKeyInfo* PrivateKeyInfo::clone() const {
    auto* copy = new PrivateKeyInfo();
    copy->version = version;
    copy->algorithm.reset(cloneOf(algorithm));
    copy->attributes.reset(cloneOf(attributes));
    // Tests privateKey rather than ownedKey so that an attached key is cloned too; the copy then
    // does not depend on the caller's key.
    if (privateKey)
        copy->adoptKey(privateKey->clone());
    return copy;
}

void PrivateKeyInfo::setPrivateKeyAlgorithm(const char* oidText) {
    algorithm.reset(oidText ? new AlgorithmIdentifier(oidText, 1) : nullptr);
}

char* PrivateKeyInfo::getPrivateKeyAlgorithmText() const {
    return algorithm ? algorithm->getAlgorithmText() : nullptr;
}

void PrivateKeyInfo::attachPrivateKey(Key* key) {
    // A key owned here is deleted before the new one is stored, so the argument must be a
    // different object.
    ownedKey.reset();
    privateKey = key;
}

void PrivateKeyInfo::adoptKey(Key* key) {
    ownedKey.reset(key);
    privateKey = key;
}

Key* PrivateKeyInfo::releasePrivateKey() {
    // An attached key stays in use after this call; only an owned one is given up.
    if (!ownedKey)
        return nullptr;
    privateKey = nullptr;
    return ownedKey.release();
}

void PrivateKeyInfo::setAttributes(const Attributes* value) {
    keepCopy(&attributes, value);
}

Attributes* PrivateKeyInfo::getAttributes() const {
    return cloneOf(attributes);
}

unsigned PrivateKeyInfo::contentLength(Buffer* b) const {
    // The key's length is needed twice, for the OCTET STRING header and for its content: a
    // 300-byte key adds 304 bytes, 04 82 01 2C and the key.
    const unsigned keyLength = privateKey ? privateKey->encodedLength(b) : 0;
    unsigned n =
        b->integerEncodedLength(version) + b->headerLength(tagOctetString, keyLength) + keyLength;
    if (algorithm)
        n += algorithm->encodedLength(b);
    // Counted without naming a tag although encode writes the list under 0xA0; the totals agree as
    // long as both tags take one octet.
    if (attributes)
        n += attributes->encodedLength(b);
    return n;
}

unsigned PrivateKeyInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PrivateKeyInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    if (algorithm)
        algorithm->encode(b);
    // Without a key an empty OCTET STRING (04 00) is still written, as contentLength counts it.
    b->writeHeader(tagOctetString, privateKey ? privateKey->encodedLength(b) : 0);
    if (privateKey)
        privateKey->encode(b);
    if (attributes)
        attributes->encodeTagged(tagAttributes, b);
}

int PrivateKeyInfo::decode(Buffer* b) {
    uint32_t end, keyEnd;
    if (!readElementHeader(b, tagSequence, &end) || !b->readInteger(&version))
        return 0;
    algorithm.reset(new AlgorithmIdentifier());
    if (!algorithm->decode(b) || b->getPosition() > end)
        return 0;
    // The algorithm has to be read by now, since it alone decides which class parses the octets.
    Key* key = keyFor(*algorithm);
    if (!key)
        return 0;
    // Adopted before it is decoded, so a failure below cannot leak it; the partly read key then
    // stays attached to this object.
    adoptKey(key);
    // The OCTET STRING must lie within the SEQUENCE, and the key must use it up exactly.
    if (!readElementHeader(b, tagOctetString, &keyEnd) || keyEnd > end || !key->decode(b) ||
        b->getPosition() != keyEnd)
        return 0;
    // A trailing element other than the attributes is not this structure's to judge.
    if (b->getPosition() == end || b->peekByte() != tagAttributes)
        return 1;
    attributes.reset(new Attributes());
    return attributes->decodeTagged(tagAttributes, b) && b->getPosition() <= end ? 1 : 0;
}

bool PrivateKeyInfo::writePem(int fd, Buffer* work) const {
    if (!privateKey)
        return false;
    // work is scratch space: whatever it held is lost, and afterwards it holds the plain DER of
    // the key.
    work->clear();
    // PKCS#1 puts the version and the key's fields in one SEQUENCE, hence contentsLength, without
    // the key's own header. Version 0 and 600 bytes of contents give 603, so the header is 30 82
    // 02 5B. Algorithm and attributes are not written.
    work->writeSequenceHeader(work->integerEncodedLength(version) +
                              privateKey->contentsLength(work));
    work->writeInteger(version);
    privateKey->encodeContents(work);
    return work->writePemFd(fd, pemLabel) != 0;
}

bool PrivateKeyInfo::readPem(int fd, Buffer* work) {
    work->clear();
    char label[64] = {};
    uint32_t end;
    if (!work->readPemFd(fd, label) || !readElementHeader(work, tagSequence, &end) ||
        !work->readInteger(&version))
        return false;
    // Replaces the current key, deleting it if owned. With another label the algorithm and key
    // stay as they were, so a key must already be present or the return below gives false.
    if (std::strstr(label, "RSA")) {
        setPrivateKeyAlgorithm(rsaEncryption);
        adoptKey(new RSAPrivateKey());
    }
    // The key's fields must end exactly where the SEQUENCE does.
    return privateKey && privateKey->decodeContents(work) && work->getPosition() == end;
}
