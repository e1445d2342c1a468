#include "Certificate.h"

#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "TBSCertificate.h"
#include "derElement.h"
#include "ownedCopy.h"
#include "pkiText.h"

#include <string>

namespace {
constexpr unsigned char tagSequence = 0x30;
}

Certificate::Certificate() = default;

Certificate::~Certificate() = default;

Certificate* Certificate::clone() const {
    auto* copy = new Certificate();
    copy->setTbsCertificate(tbsCertificate.get());
    copy->setSignatureAlgorithm(signatureAlgorithm.get());
    copy->setSignature(signature.get());
    return copy;
}

TBSCertificate* Certificate::getTbsCertificate() const {
    return cloneOf(tbsCertificate);
}

void Certificate::setTbsCertificate(const TBSCertificate* body) {
    keepCopy(&tbsCertificate, body);
}

AlgorithmIdentifier* Certificate::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

void Certificate::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
}

void Certificate::setSignatureAlgorithmOid(const char* oidText) {
    signatureAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

BitString* Certificate::getSignature() const {
    return cloneOf(signature);
}

void Certificate::setSignature(const BitString* value) {
    keepCopy(&signature, value);
}

unsigned char Certificate::hasCanonicalKeyEncoding() const {
    return tbsCertificate ? tbsCertificate->isKeyValid() : 255;
}

char* Certificate::toText() const {
    std::string text = takeText(tbsCertificate ? tbsCertificate->toText() : nullptr);
    text += "Algoritmo di firma utilizzato: \n";
    text += "    " +
            takeText(signatureAlgorithm ? signatureAlgorithm->getAlgorithmText() : nullptr) +
            "\n";
    return newCappedText(text, textCapacity);
}

uint32_t Certificate::contentLength(Buffer* b) const {
    return (tbsCertificate ? tbsCertificate->encodedLength(b) : 0) +
           (signatureAlgorithm ? signatureAlgorithm->encodedLength(b) : 0) +
           (signature ? signature->encodedLength(b) : 0);
}

uint32_t Certificate::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Certificate::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (tbsCertificate)
        tbsCertificate->encode(b);
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    if (signature)
        signature->encode(b);
}

int Certificate::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    tbsCertificate.reset(new TBSCertificate());
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    signature.reset(new BitString());
    return tbsCertificate->decode(b) && signatureAlgorithm->decode(b) && signature->decode(b) &&
                   b->getPosition() == end
               ? 1
               : 0;
}
