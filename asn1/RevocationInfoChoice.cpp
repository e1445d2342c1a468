/*
 * Holds one of two alternatives and sends encoding and decoding to the one held. The setters are
 * independent and don't clear each other, so both members can be set; length and encoding then
 * take the CRL. Decoding looks at the tag without consuming it, and the chosen alternative reads
 * its own header.
 */
#include "RevocationInfoChoice.h"

#include "Buffer.h"
#include "CertificateList.h"
#include "OtherRevocationInfoFormat.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagOther = 0xA1;
}

RevocationInfoChoice::RevocationInfoChoice() = default;

RevocationInfoChoice::~RevocationInfoChoice() = default;

RevocationInfoChoice* RevocationInfoChoice::clone() const {
    auto* copy = new RevocationInfoChoice();
    copy->setCrl(crl.get());
    copy->setOther(other.get());
    return copy;
}

CertificateList* RevocationInfoChoice::getCrl() const {
    return cloneOf(crl);
}

void RevocationInfoChoice::setCrl(const CertificateList* value) {
    keepCopy(&crl, value);
}

OtherRevocationInfoFormat* RevocationInfoChoice::getOther() const {
    return cloneOf(other);
}

void RevocationInfoChoice::setOther(const OtherRevocationInfoFormat* value) {
    keepCopy(&other, value);
}

// Must pick in the same order as encode, CRL first, or enclosing lengths would not match the bytes
// written. With neither held the length is 0 and encode writes nothing.
uint32_t RevocationInfoChoice::encodedLength(Buffer* b) const {
    if (crl)
        return crl->encodedLength(b);
    return other ? other->encodedLength(b) : 0;
}

void RevocationInfoChoice::encode(Buffer* b) const {
    if (crl)
        crl->encode(b);
    else if (other)
        other->encodeTagged(tagOther, b);
}

int RevocationInfoChoice::decode(Buffer* b) {
    return decodeWith(b, false);
}

int RevocationInfoChoice::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int RevocationInfoChoice::decodeWith(Buffer* b, bool inPlace) {
    // Both are dropped first, so a decode never leaves an alternative from earlier use beside the
    // new one.
    crl.reset();
    other.reset();
    unsigned char tag;
    uint32_t length;
    if (!b->peekHeader(&tag, &length))
        return 0;
    if (tag == tagOther) {
        other.reset(new OtherRevocationInfoFormat());
        return other->decodeTagged(tagOther, b);
    }
    crl.reset(new CertificateList());
    return inPlace ? crl->decodeInPlace(b) : crl->decode(b);
}
