/*
 * Holds a signer's identification as one of two alternatives and reads or writes whichever is
 * chosen. The setters clear the opposite member, and decode clears both before picking one by the
 * tag it peeks, so at most one is set. Encoding tests the members in the same order as the length
 * calculation, keeping size and output in step.
 */
#include "SignerIdentifier.h"

#include "Buffer.h"
#include "IssuerAndSerialNumber.h"
#include "ownedCopy.h"

namespace {
// Context-specific class (0x80), primitive form, number 0. A constructed [0], 0xA0, does not match
// and is tried as an issuer and serial number.
constexpr unsigned char tagKeyIdentifier = 0x80;
}

SignerIdentifier::SignerIdentifier() = default;

SignerIdentifier::~SignerIdentifier() = default;

SignerIdentifier* SignerIdentifier::clone() const {
    auto* copy = new SignerIdentifier();
    copy->issuerAndSerialNumber.reset(cloneOf(issuerAndSerialNumber));
    copy->subjectKeyIdentifier = subjectKeyIdentifier;
    return copy;
}

IssuerAndSerialNumber* SignerIdentifier::getIssuerAndSerialNumber() const {
    return cloneOf(issuerAndSerialNumber);
}

// Passing null leaves neither alternative, since the key identifier is cleared first in any case.
void SignerIdentifier::setIssuerAndSerialNumber(const IssuerAndSerialNumber* value) {
    subjectKeyIdentifier.clear();
    keepCopy(&issuerAndSerialNumber, value);
}

void SignerIdentifier::setSubjectKeyIdentifier(const unsigned char* bytes, uint32_t n) {
    issuerAndSerialNumber.reset();
    subjectKeyIdentifier.set(bytes, n);
}

uint32_t SignerIdentifier::encodedLength(Buffer* b) const {
    if (issuerAndSerialNumber)
        return issuerAndSerialNumber->encodedLength(b);
    if (subjectKeyIdentifier.present())
        return b->octetStringTaggedEncodedLength(subjectKeyIdentifier.get(),
                                                 subjectKeyIdentifier.size(), tagKeyIdentifier);
    return 0;
}

void SignerIdentifier::encode(Buffer* b) const {
    if (issuerAndSerialNumber)
        issuerAndSerialNumber->encode(b);
    else if (subjectKeyIdentifier.present())
        b->writeOctetStringTagged(subjectKeyIdentifier.get(), subjectKeyIdentifier.size(),
                                  tagKeyIdentifier);
}

int SignerIdentifier::decode(Buffer* b) {
    issuerAndSerialNumber.reset();
    subjectKeyIdentifier.clear();
    unsigned char tag;
    uint32_t length;
    // Peeking leaves the header unread, so the chosen branch can read the whole element itself.
    if (!b->peekHeader(&tag, &length))
        return 0;
    if (tag == tagKeyIdentifier) {
        unsigned char* bytes;
        uint32_t n;
        int result = b->readOctetStringTagged(&bytes, &n, tagKeyIdentifier);
        subjectKeyIdentifier.adopt(bytes, n);
        return result;
    }
    issuerAndSerialNumber.reset(new IssuerAndSerialNumber());
    return issuerAndSerialNumber->decode(b);
}
