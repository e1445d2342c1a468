/*
 * Builds, signs, writes and reads a request made of a body and an optional signature. Both
 * decoders run through decodeParts, which notes where the body's octets begin and end so that they
 * can be digested as received. signAndEncode uses the end of the output buffer as scratch space
 * for the body to be signed, then writes the whole request in its place. Members are owned, and
 * the setters and getters copy.
 */
#include "OCSPRequest.h"

#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "Certificates.h"
#include "DigestInfo.h"
#include "SecureBuffer.h"
#include "Signature.h"
#include "TBSRequest.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagSignature = 0xA0;

}  // namespace

OCSPRequest::OCSPRequest() = default;

OCSPRequest::~OCSPRequest() = default;

OCSPRequest* OCSPRequest::clone() const {
    auto* copy = new OCSPRequest();
    copy->setTbsRequest(tbsRequest.get());
    copy->setOptionalSignature(optionalSignature.get());
    // The digest has no setter, so it is copied directly; a clone keeps what decodeWithTbsDigest
    // found.
    copy->tbsDigest.reset(cloneOf(tbsDigest));
    return copy;
}

void OCSPRequest::setTbsRequest(const TBSRequest* value) {
    keepCopy(&tbsRequest, value);
}

TBSRequest* OCSPRequest::getTbsRequest() const {
    return cloneOf(tbsRequest);
}

void OCSPRequest::setOptionalSignature(const Signature* value) {
    keepCopy(&optionalSignature, value);
}

Signature* OCSPRequest::getOptionalSignature() const {
    return cloneOf(optionalSignature);
}

Signature* OCSPRequest::signatureToFill() {
    if (!optionalSignature)
        optionalSignature.reset(new Signature());
    return optionalSignature.get();
}

void OCSPRequest::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    signatureToFill()->setSignatureAlgorithm(algorithm);
}

void OCSPRequest::setCerts(const Certificates* certs) {
    signatureToFill()->setCerts(certs);
}

uint32_t OCSPRequest::contentLength(Buffer* b) const {
    return (tbsRequest ? tbsRequest->encodedLength(b) : 0) +
           (optionalSignature ? explicitEncodedLength(b, tagSignature, *optionalSignature) : 0);
}

uint32_t OCSPRequest::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void OCSPRequest::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (tbsRequest)
        tbsRequest->encode(b);
    if (optionalSignature)
        writeExplicit(b, tagSignature, *optionalSignature);
}

int OCSPRequest::decode(Buffer* b) {
    return decodeParts(b, nullptr);
}

int OCSPRequest::decodeWithTbsDigest(SecureBuffer* b) {
    // The same buffer is passed twice: once to read from, once as the device that makes the
    // digest.
    return decodeParts(b, b);
}

int OCSPRequest::decodeParts(Buffer* b, SecureBuffer* digesting) {
    tbsDigest.reset();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // Taken after the outer header, so the range up to bodyEnd covers the body's own tag, length
    // and contents and nothing else.
    const uint32_t bodyStart = b->getPosition();
    tbsRequest.reset(new TBSRequest());
    if (!tbsRequest->decode(b) || b->getPosition() > end)
        return 0;
    const uint32_t bodyEnd = b->getPosition();
    // The signature is optional: a body that fills the SEQUENCE is a full request, and no digest
    // is kept.
    if (bodyEnd == end)
        return 1;
    if (!readExplicit(b, tagSignature, end, &optionalSignature) || b->getPosition() != end)
        return 0;
    // The algorithm must be selected before the digest is made. If the device does not take it,
    // decoding still succeeds, so callers have to check peekTbsDigest for null.
    if (digesting &&
        digesting->selectSignatureAlgorithm(optionalSignature->peekSignatureAlgorithm()))
        tbsDigest.reset(digesting->digestRange(bodyStart, bodyEnd));
    return 1;
}

unsigned char OCSPRequest::signAndEncode(SecureBuffer* b) {
    if (!tbsRequest || !optionalSignature)
        return 0;
    // Signs only when there are no bytes yet. The new bytes stay in the object, so a second call
    // writes them again without signing.
    if (!optionalSignature->getLength() && optionalSignature->peekSignatureAlgorithm()) {
        // With 10 bytes in the buffer and a body of 50, the body goes to offsets 10 to 59, is
        // signed from 10 on, and the length returns to 10.
        const uint32_t start = b->getLength();
        b->reserve(start + tbsRequest->encodedLength(b));
        tbsRequest->encode(b);
        std::unique_ptr<BitString> made(
            b->selectSignatureAlgorithm(optionalSignature->peekSignatureAlgorithm())
                ? b->signFrom(start)
                : nullptr);
        // Drops the scratch body before the result is checked, so a failure too leaves the buffer
        // at its old length.
        b->setLength(start);
        if (!made)
            return 0;
        optionalSignature->setBytes(made->peekBytes(), made->getLength());
    }
    // Measured only now, since the signature's bytes add to the encoded length.
    b->reserve(b->getLength() + encodedLength(b));
    encode(b);
    return 255;
}
