/*
 * Holds, writes and reads the identifier of an issuer's key, with the issuer's names and serial
 * number as one optional pair. The presence of authorityCertIssuer stands for the pair in the
 * setter, in contentLength and in encodeTagged, so these have to change together. encode and
 * decode are the tagged forms called with the SEQUENCE tag.
 */
#include "AuthorityKeyIdentifier.h"

#include "Buffer.h"
#include "GeneralNames.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagKeyIdentifier = 0x80;
// Bit 0x20 marks a constructed encoding: the names are elements of their own, while [0] and [2]
// hold plain content bytes and go without it.
constexpr unsigned char tagIssuer = 0xA1;
constexpr unsigned char tagSerial = 0x82;
}  // namespace

AuthorityKeyIdentifier::AuthorityKeyIdentifier() = default;

AuthorityKeyIdentifier::~AuthorityKeyIdentifier() = default;

AuthorityKeyIdentifier* AuthorityKeyIdentifier::clone() const {
    auto* copy = new AuthorityKeyIdentifier();
    copy->keyIdentifier = keyIdentifier;
    copy->setAuthorityCertIssuerAndSerial(authorityCertIssuer.get(), authorityCertSerialNumber);
    return copy;
}

void AuthorityKeyIdentifier::setAuthorityCertIssuerAndSerial(const GeneralNames* issuer,
                                                             const BigInteger& serial) {
    keepCopy(&authorityCertIssuer, issuer);
    // Without an issuer the serial passed in is discarded, so no number is held that encodeTagged
    // would leave out.
    authorityCertSerialNumber = issuer ? serial : BigInteger();
}

void AuthorityKeyIdentifier::setAuthorityCertIssuerAndSerial(const GeneralNames* issuer,
                                                             unsigned long serial) {
    setAuthorityCertIssuerAndSerial(issuer, BigInteger(serial));
}

GeneralNames* AuthorityKeyIdentifier::getAuthorityCertIssuer() const {
    return cloneOf(authorityCertIssuer);
}

uint32_t AuthorityKeyIdentifier::contentLength(Buffer* b) const {
    uint32_t n = 0;
    if (keyIdentifier.present())
        n += b->octetStringTaggedEncodedLength(keyIdentifier.get(), keyIdentifier.size(),
                                               tagKeyIdentifier);
    // These lengths are for the ordinary tags, yet they fit the implicit ones, since 0xA1 and 0x82
    // also take one octet each.
    if (authorityCertIssuer)
        n += authorityCertIssuer->encodedLength(b) + authorityCertSerialNumber.encodedLength(b);
    return n;
}

uint32_t AuthorityKeyIdentifier::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AuthorityKeyIdentifier::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void AuthorityKeyIdentifier::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    if (keyIdentifier.present())
        b->writeOctetStringTagged(keyIdentifier.get(), keyIdentifier.size(), tagKeyIdentifier);
    if (authorityCertIssuer) {
        authorityCertIssuer->encodeTagged(tagIssuer, b);
        authorityCertSerialNumber.encodeTagged(b, tagSerial);
    }
}

int AuthorityKeyIdentifier::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int AuthorityKeyIdentifier::decodeTagged(unsigned char tag, Buffer* b) {
    keyIdentifier.clear();
    authorityCertIssuer.reset();
    authorityCertSerialNumber = BigInteger();
    uint32_t end;
    if (!readElementHeader(b, tag, &end))
        return 0;
    if (b->getPosition() < end && b->peekByte() == tagKeyIdentifier) {
        unsigned char* bytes;
        uint32_t n;
        int read = b->readOctetStringTagged(&bytes, &n, tagKeyIdentifier);
        // Adopted before the check, so that an array read past the SEQUENCE's end still has an
        // owner when the decode fails.
        keyIdentifier.adopt(bytes, n);
        if (!read || b->getPosition() > end)
            return 0;
    }
    if (b->getPosition() < end && b->peekByte() == tagIssuer) {
        authorityCertIssuer.reset(new GeneralNames());
        // The position is compared with end before the peek; otherwise the tag of whatever follows
        // the SEQUENCE could be taken for the serial number's.
        if (!authorityCertIssuer->decodeTagged(tagIssuer, b) || b->getPosition() >= end ||
            b->peekByte() != tagSerial || !authorityCertSerialNumber.decodeTagged(b, tagSerial) ||
            b->getPosition() > end)
            return 0;
    }
    // For 30 03 82 01 05 neither branch is taken: the position goes from 2 to 5, and the serial
    // number stays at its cleared value.
    b->setPosition(end);
    return 1;
}
