/*
 * Stores, encodes and decodes the fields common to both kinds of signer info, with the identifier
 * type as the template parameter. Encoding first sums the field sizes in contentLength and then
 * writes the same fields in the same order. Decoding replaces the fields as it moves through a
 * BerFrame, which is asked before each step whether the structure still has content. The optional
 * attribute lists are recognised by their place and tag.
 */
#include "SignerInfoCore.h"

#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "IssuerAndSerialNumber.h"
#include "SignerIdentifier.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
// Context-specific (0x80) plus constructed (0x20) plus the number: 0 gives 0xA0 and 1 gives 0xA1.
constexpr unsigned char tagSignedAttributes = 0xA0;
constexpr unsigned char tagUnsignedAttributes = 0xA1;
}  // namespace

template <class Identifier>
SignerInfoCore<Identifier>::SignerInfoCore(int32_t initialVersion) : version(initialVersion) {}

// Written out because unique_ptr members cannot be copied by default; a new member must be added
// here too, or clones will lack it.
template <class Identifier>
SignerInfoCore<Identifier>::SignerInfoCore(const SignerInfoCore& other)
    : version(other.version),
      identifier(cloneOf(other.identifier)),
      digestAlgorithm(cloneOf(other.digestAlgorithm)),
      signedAttributes(cloneOf(other.signedAttributes)),
      signatureAlgorithm(cloneOf(other.signatureAlgorithm)),
      signature(other.signature),
      unsignedAttributes(cloneOf(other.unsignedAttributes)) {}

template <class Identifier>
SignerInfoCore<Identifier>::~SignerInfoCore() = default;

// Null text clears the member, as a null object does in the other setters.
template <class Identifier>
void SignerInfoCore<Identifier>::keepAlgorithm(std::unique_ptr<AlgorithmIdentifier>* member,
                                               const char* oidText) {
    member->reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

template <class Identifier>
AlgorithmIdentifier* SignerInfoCore<Identifier>::getDigestAlgorithm() const {
    return cloneOf(digestAlgorithm);
}

template <class Identifier>
void SignerInfoCore<Identifier>::setDigestAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&digestAlgorithm, algorithm);
}

template <class Identifier>
void SignerInfoCore<Identifier>::setDigestAlgorithm(const char* oidText) {
    keepAlgorithm(&digestAlgorithm, oidText);
}

template <class Identifier>
void SignerInfoCore<Identifier>::setDigestAlgorithm(std::nullptr_t) {
    digestAlgorithm.reset();
}

// Must count exactly what encode writes. The version and signature are counted even when nothing
// else is set; version 1, for example, takes three octets, 02 01 01.
template <class Identifier>
uint32_t SignerInfoCore<Identifier>::contentLength(Buffer* b) const {
    uint32_t n = b->integerEncodedLength(version);
    if (identifier)
        n += identifier->encodedLength(b);
    if (digestAlgorithm)
        n += digestAlgorithm->encodedLength(b);
    // The untagged size also holds for the tagged form written by encode, as 0xA0 replaces one tag
    // octet with another.
    if (signedAttributes)
        n += signedAttributes->encodedLength(b);
    if (signatureAlgorithm)
        n += signatureAlgorithm->encodedLength(b);
    n += b->octetStringEncodedLength(signature.get(), signature.size());
    if (unsignedAttributes)
        n += unsignedAttributes->encodedLength(b);
    return n;
}

template <class Identifier>
uint32_t SignerInfoCore<Identifier>::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

template <class Identifier>
void SignerInfoCore<Identifier>::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    if (identifier)
        identifier->encode(b);
    if (digestAlgorithm)
        digestAlgorithm->encode(b);
    if (signedAttributes)
        signedAttributes->encodeTagged(tagSignedAttributes, b);
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    b->writeOctetString(signature.get(), signature.size());
    if (unsignedAttributes)
        unsignedAttributes->encodeTagged(tagUnsignedAttributes, b);
}

// Old optional parts are cleared up front, so a signer info without attributes does not keep those
// of an earlier decode. On failure the fields read so far remain, so the object is meaningful only
// when the result is not 0.
template <class Identifier>
int SignerInfoCore<Identifier>::decode(Buffer* b) {
    identifier.reset(new Identifier());
    digestAlgorithm.reset(new AlgorithmIdentifier());
    signedAttributes.reset();
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    signature.clear();
    unsignedAttributes.reset();
    BerFrame frame;
    // The closing atEnd test refuses a structure that stops after the digest algorithm, because
    // the signature algorithm and signature are mandatory. It also ensures that the peek below
    // looks at a byte of this structure.
    if (!frame.open(b, tagSequence) || !frame.holdsField(b) || !b->readInteger(&version) ||
        !frame.holdsField(b) || !identifier->decode(b) || !frame.holdsField(b) ||
        !digestAlgorithm->decode(b) || frame.atEnd(b))
        return 0;
    // A different tag is no error here: the element is left unread and tried as the signature
    // algorithm.
    if (b->peekByte() == tagSignedAttributes) {
        signedAttributes.reset(new Attributes());
        if (!signedAttributes->decodeTagged(tagSignedAttributes, b))
            return 0;
    }
    if (!frame.holdsField(b) || !signatureAlgorithm->decode(b) || !frame.holdsField(b))
        return 0;
    unsigned char* bytes;
    uint32_t n;
    int read = b->readOctetString(&bytes, &n);
    signature.adopt(bytes, n);
    if (!read)
        return 0;
    // Anything after the signature must be the unsigned attributes.
    if (!frame.atEnd(b)) {
        unsignedAttributes.reset(new Attributes());
        if (!unsignedAttributes->decodeTagged(tagUnsignedAttributes, b))
            return 0;
    }
    // Fields that parsed well are not enough; the frame must also end properly for the decode to
    // succeed.
    return frame.close(b);
}

// The two identifier types supported; another one needs its own instantiation here.
template class SignerInfoCore<SignerIdentifier>;
template class SignerInfoCore<IssuerAndSerialNumber>;
