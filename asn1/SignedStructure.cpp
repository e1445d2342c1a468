/*
 * Encodes, decodes, signs and verifies a body together with its signature algorithm and signature.
 * The public decode variants all go through decodeParts, which leaves a record of the body as
 * received, either its digest or its octets; verification prefers that record to a fresh encoding.
 * Signing uses the end of the output buffer as scratch space for the body, then writes the
 * finished structure from the same place. Replacing the body or the algorithm drops the record but
 * leaves the signature, so a caller who wants a new one must clear the old one first.
 */
#include "SignedStructure.h"

#include "AlgorithmIdentifier.h"
#include "AttributeCertificateInfo.h"
#include "AttributeCertificateInfoV1.h"
#include "BerFrame.h"
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "ExtendedCertificateInfo.h"
#include "SecureBuffer.h"
#include "TBSCertList.h"
#include "TBSCertificate.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;

// Appends the value's DER, in storage grown once; returns where it starts.
template <class Value>
uint32_t appendEncoding(Buffer* b, const Value& value) {
    const uint32_t start = b->getLength();
    b->reserve(start + value.encodedLength(b));
    value.encode(b);
    return start;
}

}  // namespace

template <class Body>
SignedStructure<Body>::SignedStructure() = default;

// Defaulted here rather than in the header, where the member types are only declared: unique_ptr
// needs the complete type to delete it.
template <class Body>
SignedStructure<Body>::~SignedStructure() = default;

template <class Body>
Body* SignedStructure<Body>::cloneBody() const {
    return cloneOf(body);
}

// The kept digest or octets describe the previous body, so they must go with it. The signature is
// left alone.
template <class Body>
void SignedStructure<Body>::setBody(const Body* value) {
    keepCopy(&body, value);
    dropReceived();
}

template <class Body>
void SignedStructure<Body>::dropReceived() {
    tbsDigest.reset();
    receivedBody.clear();
}

// Whatever the target kept earlier is dropped in both cases, so its record can't describe a body
// it no longer holds.
template <class Body>
void SignedStructure<Body>::copyInto(SignedStructure* copy, Received received) const {
    copy->body.reset(cloneOf(body));
    copy->signatureAlgorithm.reset(cloneOf(signatureAlgorithm));
    copy->signature.reset(cloneOf(signature));
    copy->dropReceived();
    if (received == Received::drop)
        return;
    copy->tbsDigest.reset(cloneOf(tbsDigest));
    // Uses set, not borrow, so that a copy of a structure decoded in place does not depend on the
    // decoded buffer.
    copy->receivedBody.set(receivedBody.peek(), receivedBody.size());
}

template <class Body>
AlgorithmIdentifier* SignedStructure<Body>::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

// The kept digest was made with the old algorithm's digest function, so it cannot serve the new
// one.
template <class Body>
void SignedStructure<Body>::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
    dropReceived();
}

template <class Body>
BitString* SignedStructure<Body>::getSignature() const {
    return cloneOf(signature);
}

// What was kept covers the body alone, so a new signature does not invalidate it.
template <class Body>
void SignedStructure<Body>::setSignature(const BitString* value) {
    keepCopy(&signature, value);
}

// ---- Codec --------------------------------------------------------------------------------------

template <class Body>
uint32_t SignedStructure<Body>::contentLength(Buffer* b) const {
    // Absent parts count as nothing, under the same conditions as in encodeTagged; if the two
    // differed, the header would announce a wrong length. Parts of 100, 15 and 131 octets give
    // 246, which DER precedes with the three-octet header 30 81 F6.
    return (body ? body->encodedLength(b) : 0) +
           (signatureAlgorithm ? signatureAlgorithm->encodedLength(b) : 0) +
           (signature ? signature->encodedLength(b) : 0);
}

template <class Body>
uint32_t SignedStructure<Body>::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

template <class Body>
void SignedStructure<Body>::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

template <class Body>
void SignedStructure<Body>::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    if (body)
        body->encode(b);
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    if (signature)
        signature->encode(b);
}

template <class Body>
int SignedStructure<Body>::decode(Buffer* b) {
    return decodeParts(tagSequence, b, nullptr, Keep::copy);
}

template <class Body>
int SignedStructure<Body>::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeParts(tag, b, nullptr, Keep::copy);
}

template <class Body>
int SignedStructure<Body>::decodeInPlace(Buffer* b) {
    return decodeParts(tagSequence, b, nullptr, Keep::inPlace);
}

template <class Body>
int SignedStructure<Body>::decodeTaggedInPlace(unsigned char tag, Buffer* b) {
    return decodeParts(tag, b, nullptr, Keep::inPlace);
}

template <class Body>
int SignedStructure<Body>::decodeWithTbsDigest(SecureBuffer* b) {
    return decodeParts(tagSequence, b, b, Keep::copy);
}

template <class Body>
int SignedStructure<Body>::decodeTaggedWithTbsDigest(unsigned char tag, SecureBuffer* b) {
    return decodeParts(tag, b, b, Keep::copy);
}

// digesting is the same buffer as b when a digest is wanted, else null; keep matters only when no
// digest results. Returns 1 or 0. A failure after the frame is opened leaves the new, perhaps
// partly filled, parts in place, so callers must go by the result.
template <class Body>
int SignedStructure<Body>::decodeParts(unsigned char tag, Buffer* b, SecureBuffer* digesting,
                                       Keep keep) {
    // Done before anything can fail, so that an early return leaves no record from a previous
    // decode.
    dropReceived();
    BerFrame frame;
    if (!frame.open(b, tag) || !frame.holdsField(b))
        return 0;
    const uint32_t bodyStart = b->getPosition();
    body.reset(new Body());
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    signature.reset(new BitString());
    if (!body->decode(b))
        return 0;
    // The algorithm that names the digest comes after the body, so the body's range is remembered
    // and digested later. A body read from offset 4 up to 204 gives the range 4 to 204, or 200
    // octets.
    const uint32_t bodyEnd = b->getPosition();
    if (frame.isPast(b) || !frame.holdsField(b) || !signatureAlgorithm->decode(b))
        return 0;
    if (digesting && digesting->selectSignatureAlgorithm(signatureAlgorithm.get()))
        tbsDigest.reset(digesting->digestRange(bodyStart, bodyEnd));
    // Reached without a digest when none was asked for, the device refused the algorithm, or
    // digesting gave nothing.
    if (!tbsDigest) {
        const unsigned char* octets = b->getData() + bodyStart;
        if (keep == Keep::inPlace)
            receivedBody.borrow(octets, bodyEnd - bodyStart);
        else
            receivedBody.set(octets, bodyEnd - bodyStart);
    }
    if (frame.holdsField(b) && signature->decode(b) && frame.close(b))
        return 1;
    // The record was made before the signature was read, so a failure from there on has to remove
    // it again.
    dropReceived();
    return 0;
}

// ---- Signing ------------------------------------------------------------------------------------

template <class Body>
unsigned char SignedStructure<Body>::signAndEncode(SecureBuffer* b) {
    return signAndEncodeTagged(tagSequence, b);
}

// A signature already present is written as it is, without using the device. Otherwise the body is
// signed first, because the structure's length cannot be known until the signature exists.
template <class Body>
unsigned char SignedStructure<Body>::signAndEncodeTagged(unsigned char tag, SecureBuffer* b) {
    if (!signature) {
        if (!body)
            return 0;
        const uint32_t start = appendEncoding(b, *body);
        if (b->selectSignatureAlgorithm(signatureAlgorithm.get()))
            signature.reset(b->signFrom(start));
        // Removes the scratch body whether or not signing worked. With 50 octets already written
        // and a 200-octet body, the length goes from 50 to 250 and back to 50, and the structure
        // then starts at 50.
        b->setLength(start);
        if (!signature)
            return 0;
    }
    // encodedLength also fits another tag, since the tag is one octet either way. appendEncoding
    // is not used here because it would write 0x30.
    b->reserve(b->getLength() + encodedLength(b));
    encodeTagged(tag, b);
    return 255;
}

template <class Body>
unsigned char SignedStructure<Body>::signAndEncodeWithDevices(Buffer* b, CryptoDevice* signer,
                                                              CryptoDevice* digester) {
    if (!signature) {
        if (!body || !signer || !digester)
            return 0;
        const uint32_t start = appendEncoding(b, *body);
        // The digest is held apart from the buffer, because the body's scratch space is given up
        // before the DigestInfo is encoded into the same place.
        std::unique_ptr<DigestInfo> digest(
            digester->selectSignatureAlgorithm(signatureAlgorithm.get())
                ? digester->digest(b->getData() + start, b->getLength() - start)
                : nullptr);
        b->setLength(start);
        if (!digest)
            return 0;
        appendEncoding(b, *digest);
        if (signer->selectSignatureAlgorithm(signatureAlgorithm.get()))
            signature.reset(signer->signPrepared(b->getData() + start, b->getLength() - start));
        b->setLength(start);
        if (!signature)
            return 0;
    }
    appendEncoding(b, *this);
    return 255;
}

// ---- Verification -------------------------------------------------------------------------------

template <class Body>
unsigned char SignedStructure<Body>::verifyOverDigest(CryptoDevice* device,
                                                      const SubjectPublicKeyInfo* issuerKey,
                                                      bool digestEncodingWhenNone) {
    // Selecting first also sets the digest used below, so the order matters.
    if (!device || !device->selectSignatureAlgorithm(signatureAlgorithm.get()))
        return 0;
    // A digest already kept is used as it is; next come the received octets, and the body's own
    // encoding only if the caller allows it. The result is stored, so later calls skip this step
    // until the record is dropped.
    if (!tbsDigest && receivedBody.present()) {
        SecureBuffer received(device);
        received.attach(receivedBody.peek(), receivedBody.size());
        tbsDigest.reset(received.digest());
    } else if (!tbsDigest && digestEncodingWhenNone && body) {
        SecureBuffer encoded(device, 10);
        appendEncoding(&encoded, *body);
        tbsDigest.reset(encoded.digest());
    }
    return device->verifyWithPublicKeyInfo(signature.get(), tbsDigest.get(), issuerKey) ? 255 : 0;
}

template <class Body>
unsigned char SignedStructure<Body>::verifyOverEncoding(
    CryptoDevice* device, const Body* signedBody, const SubjectPublicKeyInfo* issuerKey) const {
    if (!device || !signedBody || !device->selectSignatureAlgorithm(signatureAlgorithm.get()))
        return 0;
    unsigned char verified;
    // Bodies are compared by address, not content: a clone of this structure's body is checked
    // over its DER, even if equal. Being const, this method stores no digest.
    if (signedBody == body.get() && receivedBody.present()) {
        verified = device->verifyDataWithPublicKeyInfo(signature.get(), receivedBody.peek(),
                                                       receivedBody.size(), issuerKey);
    } else if (signedBody == body.get() && tbsDigest) {
        verified = device->verifyWithPublicKeyInfo(signature.get(), tbsDigest.get(), issuerKey);
    } else {
        Buffer encoded(10);
        appendEncoding(&encoded, *signedBody);
        verified = device->verifyDataWithPublicKeyInfo(signature.get(), encoded.getData(),
                                                       encoded.getLength(), issuerKey);
    }
    return verified ? 255 : 0;
}

// The member definitions are visible only in this source file, so another body type needs its own
// line here to link.
template class SignedStructure<TBSCertificate>;
template class SignedStructure<TBSCertList>;
template class SignedStructure<AttributeCertificateInfo>;
template class SignedStructure<AttributeCertificateInfoV1>;
template class SignedStructure<ExtendedCertificateInfo>;
