/*
 * Adds the certificate-specific operations to the generic signed structure: a text form, signature
 * checks and PEM input and output. Signing, encoding and digesting stay in the base class, and
 * questions about the key go to the body. The PEM methods use the caller's buffer as working space
 * and discard what it held.
 */
#include "Certificate.h"

#include "AlgorithmIdentifier.h"
#include "SecureBuffer.h"
#include "pkiText.h"

#include <memory>
#include <string>

namespace {
const char* const pemLabel = "CERTIFICATE";
}

Certificate::Certificate() = default;

Certificate::~Certificate() = default;

Certificate* Certificate::clone() const {
    auto* copy = new Certificate();
    copyInto(copy, Received::copy);
    return copy;
}

// The temporary identifier is freed on return, so setSignatureAlgorithm has to keep a copy of its
// own. Null text passes null on.
void Certificate::setSignatureAlgorithmOid(const char* oidText) {
    std::unique_ptr<AlgorithmIdentifier> algorithm(oidText ? new AlgorithmIdentifier(oidText)
                                                           : nullptr);
    setSignatureAlgorithm(algorithm.get());
}

// Without a body the result is 255 too, so it does not show that a key is present.
unsigned char Certificate::hasCanonicalKeyEncoding() const {
    return body ? body->isKeyValid() : 255;
}

// A missing body or algorithm hands null to takeText, and the rest of the text is still built. The
// result is limited to textCapacity.
char* Certificate::toText() const {
    std::string text = takeText(body ? body->toText() : nullptr);
    text += "Algoritmo di firma utilizzato: \n";
    text += "    " +
            takeText(peekSignatureAlgorithm() ? peekSignatureAlgorithm()->getAlgorithmText()
                                              : nullptr) +
            "\n";
    return newCappedText(text, textCapacity);
}

unsigned char Certificate::verifySignature(CryptoDevice* device,
                                           const SubjectPublicKeyInfo* issuerKey) {
    return verifyOverDigest(device, issuerKey, true);
}

unsigned char Certificate::verifySignatureOverData(CryptoDevice* device,
                                                   const SubjectPublicKeyInfo* issuerKey) const {
    return verifyOverEncoding(device, body.get(), issuerKey);
}

unsigned char Certificate::savePem(int fd, SecureBuffer* b) {
    b->clear();
    // Fills the buffer with the DER that writePemFd then converts, so nothing reaches the
    // descriptor when signing fails.
    if (!signAndEncode(b))
        return 0;
    return b->writePemFd(fd, pemLabel);
}

int Certificate::loadPem(int fd, SecureBuffer* b) {
    b->clear();
    if (!b->readPemFd(fd, nullptr))
        return 0;
    // The decoder's own result is returned unchanged.
    return decodeWithTbsDigest(b);
}
