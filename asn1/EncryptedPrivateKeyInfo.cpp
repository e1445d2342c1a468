/*
 * Holds a password-encrypted private key and moves it between its DER or PEM form and a usable
 * PrivateKeyInfo. Encrypting encodes the key into a SecureBuffer, which encrypts it under the
 * stored algorithm, and the result becomes encryptedData; decrypting runs the same path backwards.
 * The algorithm must therefore be set before encryptPrivateKeyInfo is called, and both directions
 * overwrite the work buffer.
 */
#include "EncryptedPrivateKeyInfo.h"

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Buffer.h"
#include "PrivateKeyInfo.h"
#include "SecureBuffer.h"
#include "UTF8.h"
#include "Unicode.h"
#include "derElement.h"
#include "ownedCopy.h"

#include <openssl/crypto.h>

namespace {

constexpr unsigned char tagSequence = 0x30;
const char* const pemLabel = "ENCRYPTED PRIVATE KEY";

}  // namespace

EncryptedPrivateKeyInfo::EncryptedPrivateKeyInfo() = default;

EncryptedPrivateKeyInfo::~EncryptedPrivateKeyInfo() = default;

EncryptedPrivateKeyInfo* EncryptedPrivateKeyInfo::clone() const {
    auto* copy = new EncryptedPrivateKeyInfo();
    copy->algorithm.reset(cloneOf(algorithm));
    copy->encryptedData = encryptedData;
    return copy;
}

void EncryptedPrivateKeyInfo::setEncryptionAlgorithm(const AlgorithmIdentifier* value) {
    keepCopy(&algorithm, value);
}

AlgorithmIdentifier* EncryptedPrivateKeyInfo::getEncryptionAlgorithm() const {
    return cloneOf(algorithm);
}

void EncryptedPrivateKeyInfo::setEncryptionAlgorithmText(const char* oidText) {
    algorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

char* EncryptedPrivateKeyInfo::getEncryptionAlgorithmText() const {
    return algorithm ? algorithm->getAlgorithmText() : nullptr;
}

void EncryptedPrivateKeyInfo::setEncryptionAlgorithmParameters(
    const AlgorithmParameter* parameters) {
    // Parameters need an algorithm to hang on, so one without an identifier is made first, even
    // when parameters is null.
    if (!algorithm)
        algorithm.reset(new AlgorithmIdentifier());
    algorithm->setParameters(parameters);
}

AlgorithmParameter* EncryptedPrivateKeyInfo::getEncryptionAlgorithmParameters() const {
    return algorithm ? algorithm->getParameters() : nullptr;
}

void EncryptedPrivateKeyInfo::setEncryptedData(const unsigned char* bytes, unsigned n) {
    // A null pointer forces the length to 0, whatever n says.
    encryptedData.set(bytes, bytes ? n : 0);
}

unsigned char* EncryptedPrivateKeyInfo::getEncryptedData() const {
    return encryptedData.size() ? encryptedData.copy() : nullptr;
}

unsigned EncryptedPrivateKeyInfo::contentLength(Buffer* b) const {
    return (algorithm ? algorithm->encodedLength(b) : 0) +
           b->octetStringEncodedLength(encryptedData.get(), encryptedData.size());
}

unsigned EncryptedPrivateKeyInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void EncryptedPrivateKeyInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (algorithm)
        algorithm->encode(b);
    b->writeOctetString(encryptedData.get(), encryptedData.size());
}

int EncryptedPrivateKeyInfo::decode(Buffer* b) {
    // End is the position just past the sequence. For 30 20 at position 0 it is 2 + 32 = 34; an
    // algorithm ending at 14 leaves room for 04 12 and its 18 bytes, which finish exactly at 34.
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    algorithm.reset(new AlgorithmIdentifier());
    if (!algorithm->decode(b) || b->getPosition() > end)
        return 0;
    const uint32_t dataStart = b->getPosition();
    if (readOctetStringWithin(b, end, &encryptedData) && b->getPosition() == end)
        return 1;
    // The failed attempt may have moved the position, so the BIT STRING is tried from the same
    // start. It too has to finish exactly at end.
    b->setPosition(dataStart);
    unsigned char* bits;
    uint32_t n;
    unsigned char unused;
    const int read = b->readBitString(&bits, &n, &unused);
    encryptedData.adopt(bits, n);
    return read && b->getPosition() == end ? 1 : 0;
}

bool EncryptedPrivateKeyInfo::writePem(int fd, Buffer* work) const {
    // The work buffer is scratch space: its former contents are lost, and it is left holding the
    // DER.
    work->clear();
    encode(work);
    return work->writePemFd(fd, pemLabel) != 0;
}

int EncryptedPrivateKeyInfo::readPem(int fd, Buffer* work) {
    work->clear();
    return work->readPemFd(fd, nullptr) ? decode(work) : 0;
}

void EncryptedPrivateKeyInfo::encryptPrivateKeyInfo(SecureBuffer* work, const PrivateKeyInfo* key,
                                                    const unsigned char* password,
                                                    unsigned passwordLength) {
    // Cleared first, so every early return and failure below leaves no data from an earlier key.
    encryptedData.clear();
    if (!work || !key)
        return;
    work->wipe();
    // Room for the whole encoding is reserved before any plaintext is written.
    work->reserve(key->encodedLength(work));
    key->encode(work);
    work->selectCipher(algorithm.get());
    CK_ULONG n = 0;
    unsigned char* encrypted = work->encryptWithPassword(password, passwordLength, &n);
    // The plaintext key is wiped as soon as the cipher has run, whether or not it succeeded.
    work->wipe();
    // CK_ULONG can be wider than the 32-bit length kept here, so a larger result is freed instead
    // of being stored with a truncated length.
    if (encrypted && n <= UINT32_MAX)
        encryptedData.adopt(encrypted, uint32_t(n));
    else
        delete[] encrypted;
}

PrivateKeyInfo* EncryptedPrivateKeyInfo::decryptWithPassword(SecureBuffer* work,
                                                             const unsigned char* password,
                                                             unsigned passwordLength) const {
    if (!work || !encryptedData.present())
        return nullptr;
    work->selectCipher(algorithm.get());
    if (!work->decryptWithPassword(password, passwordLength, encryptedData.get(),
                                   encryptedData.size()))
        return nullptr;
    // The decrypted DER is now in work and is parsed from its first byte.
    work->setPosition(0);
    std::unique_ptr<PrivateKeyInfo> key(new PrivateKeyInfo());
    const int decoded = key->decode(work);
    // Wiped whether or not the parse succeeded. The key is returned after this, so it must not
    // point into work.
    work->wipe();
    return decoded ? key.release() : nullptr;
}

PrivateKeyInfo* EncryptedPrivateKeyInfo::decryptWithPasswordText(SecureBuffer* work,
                                                                 const UTF8* password) const {
    if (!password || !password->peekText())
        return nullptr;
    const Unicode text(password->peekText());
    std::unique_ptr<uint16_t[]> units(text.getUcs2());
    if (!units)
        return nullptr;
    // Two bytes for each character plus the terminating zero: "abc" gives (3 + 1) * 2 = 8 bytes,
    // and an empty password still gives 2.
    const unsigned n = (text.getLength() + 1) * 2;
    PrivateKeyInfo* key =
        decryptWithPassword(work, reinterpret_cast<const unsigned char*>(units.get()), n);
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
    // away.
    OPENSSL_cleanse(units.get(), n);
    return key;
}
