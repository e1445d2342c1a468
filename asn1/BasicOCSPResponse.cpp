/*
 * Decodes, verifies, signs and writes an OCSP responder's signed answer. decodeParts keeps the
 * body's octets and, given a digesting buffer, their digest too. Verification then works from the
 * kept digest, else the received octets, else a fresh encoding of tbsResponseData. Setters must
 * keep this order true by dropping whatever their change makes stale. signAndEncode signs a fresh
 * encoding when no signature is held, stores the result and then writes the whole response through
 * encode.
 */
#include "BasicOCSPResponse.h"

#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "Certificates.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "ResponseData.h"
#include "SecureBuffer.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagCerts = 0xA0;

}  // namespace

BasicOCSPResponse::BasicOCSPResponse() = default;

BasicOCSPResponse::~BasicOCSPResponse() = default;

BasicOCSPResponse* BasicOCSPResponse::clone() const {
    auto* copy = new BasicOCSPResponse();
    copy->tbsResponseData.reset(cloneOf(tbsResponseData));
    copy->signatureAlgorithm.reset(cloneOf(signatureAlgorithm));
    copy->signature = signature;
    copy->certs.reset(cloneOf(certs));
    copy->tbsDigest.reset(cloneOf(tbsDigest));
    copy->receivedBody.set(receivedBody.peek(), receivedBody.size());
    return copy;
}

// Both describe the body as it was received. Left in place after the body is replaced, they would
// take precedence over the new one in verifySignature.
void BasicOCSPResponse::dropReceived() {
    tbsDigest.reset();
    receivedBody.clear();
}

void BasicOCSPResponse::setTbsResponseData(const ResponseData* value) {
    keepCopy(&tbsResponseData, value);
    dropReceived();
}

ResponseData* BasicOCSPResponse::getTbsResponseData() const {
    return cloneOf(tbsResponseData);
}

void BasicOCSPResponse::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
    // Only the digest depends on the algorithm. The received octets stay, so the next
    // verifySignature digests the same bytes again under the new algorithm.
    tbsDigest.reset();
}

void BasicOCSPResponse::setSignatureAlgorithm(const char* oidText) {
    signatureAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
    tbsDigest.reset();
}

AlgorithmIdentifier* BasicOCSPResponse::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

void BasicOCSPResponse::setSignature(const unsigned char* bytes, uint32_t n) {
    // A null pointer forces the length to 0, whatever n says.
    signature.set(bytes, bytes ? n : 0);
}

void BasicOCSPResponse::setCerts(const Certificates* value) {
    keepCopy(&certs, value);
}

Certificates* BasicOCSPResponse::getCerts() const {
    return cloneOf(certs);
}

// ---- Codec --------------------------------------------------------------------------------------

uint32_t BasicOCSPResponse::contentLength(Buffer* b) const {
    // This total goes into the header before the members are written, so each term must agree with
    // what encode writes; an absent signature is counted as a NULL, not as nothing.
    return (tbsResponseData ? tbsResponseData->encodedLength(b) : 0) +
           (signatureAlgorithm ? signatureAlgorithm->encodedLength(b) : 0) +
           (signature.present() ? b->bitStringEncodedLength(signature.size())
                                : b->nullEncodedLength()) +
           (certs ? explicitEncodedLength(b, tagCerts, *certs) : 0);
}

uint32_t BasicOCSPResponse::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void BasicOCSPResponse::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (tbsResponseData)
        tbsResponseData->encode(b);
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    b->writeBitString(signature.get(), signature.size(), 0);
    if (certs)
        writeExplicit(b, tagCerts, *certs);
}

int BasicOCSPResponse::decode(Buffer* b) {
    return decodeParts(b, nullptr);
}

int BasicOCSPResponse::decodeWithTbsDigest(SecureBuffer* b) {
    return decodeParts(b, b);
}

int BasicOCSPResponse::decodeParts(Buffer* b, SecureBuffer* digesting) {
    dropReceived();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    const uint32_t bodyStart = b->getPosition();
    tbsResponseData.reset(new ResponseData());
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    if (!tbsResponseData->decode(b) || b->getPosition() > end)
        return 0;
    const uint32_t bodyEnd = b->getPosition();
    // The octets include the body's own tag and length but not the outer header. With a 4-byte
    // outer header at position 0 and a 200-byte body, bodyStart is 4, bodyEnd is 204 and 200
    // octets are kept.
    receivedBody.set(b->getData() + bodyStart, bodyEnd - bodyStart);
    unsigned char* bits;
    uint32_t n;
    unsigned char unused;
    if (!signatureAlgorithm->decode(b) || b->getPosition() > end ||
        !b->readBitString(&bits, &n, &unused))
        return 0;
    signature.adopt(bits, n);
    if (b->getPosition() < end && !readExplicit(b, tagCerts, end, &certs))
        return 0;
    if (b->getPosition() != end)
        return 0;
    // The algorithm comes after the body in the encoding, so the digest can be chosen only now,
    // and digestRange goes back over the body. If the device cannot select the algorithm, the
    // decode still succeeds with no digest kept.
    if (digesting && digesting->selectSignatureAlgorithm(signatureAlgorithm.get()))
        tbsDigest.reset(digesting->digestRange(bodyStart, bodyEnd));
    return 1;
}

// ---- Signatures ---------------------------------------------------------------------------------

unsigned char BasicOCSPResponse::verifySignature(CryptoDevice* device,
                                                 const SubjectPublicKeyInfo* signer) {
    // The algorithm is selected before any digest is made, because the buffers below digest
    // through this same device.
    if (!device || !device->selectSignatureAlgorithm(signatureAlgorithm.get()))
        return 0;
    // Received octets come before a re-encoding, which may differ from what the responder signed.
    // Either way the digest is kept, and a later call skips this step.
    if (!tbsDigest && receivedBody.present()) {
        SecureBuffer received(device);
        received.attach(receivedBody.peek(), receivedBody.size());
        tbsDigest.reset(received.digest());
    } else if (!tbsDigest && tbsResponseData) {
        SecureBuffer encoded(device, 10);
        encoded.reserve(tbsResponseData->encodedLength(&encoded));
        tbsResponseData->encode(&encoded);
        tbsDigest.reset(encoded.digest());
    }
    if (!tbsDigest)
        return 0;
    BitString value(signature.get(), signature.size());
    return device->verifyWithPublicKeyInfo(&value, tbsDigest.get(), signer) ? 255 : 0;
}

unsigned char BasicOCSPResponse::verifyDataSignature(CryptoDevice* device,
                                                     const SubjectPublicKeyInfo* signer) const {
    if (!device || !device->selectSignatureAlgorithm(signatureAlgorithm.get()))
        return 0;
    // The kept digest is of no use here: the device takes the data itself, so the octets are
    // supplied again in the same order of preference, received before encoded.
    Buffer encoded(10);
    if (receivedBody.present()) {
        encoded.attach(receivedBody.peek(), receivedBody.size());
    } else if (tbsResponseData) {
        encoded.reserve(tbsResponseData->encodedLength(&encoded));
        tbsResponseData->encode(&encoded);
    } else {
        return 0;
    }
    BitString value(signature.get(), signature.size());
    return device->verifyDataWithPublicKeyInfo(&value, encoded.getData(), encoded.getLength(),
                                               signer)
               ? 255
               : 0;
}

unsigned char BasicOCSPResponse::signAndEncode(SecureBuffer* b) {
    if (!tbsResponseData)
        return 0;
    // A signature made below is stored, so a second call skips this block and writes the same
    // signature again.
    if (!signature.present()) {
        if (!signatureAlgorithm)
            return 0;
        // The body is first written behind the existing content just to be signed. With 20 bytes
        // in the buffer and a 100-byte body, it fills offsets 20 to 119, is signed from 20 on and
        // is then cut off again.
        const uint32_t start = b->getLength();
        b->reserve(start + tbsResponseData->encodedLength(b));
        tbsResponseData->encode(b);
        std::unique_ptr<BitString> made(
            b->selectSignatureAlgorithm(signatureAlgorithm.get()) ? b->signFrom(start) : nullptr);
        // Cutting back comes before the check, so a failed signing also leaves the buffer at its
        // former length, and the complete response starts where the trial body did.
        b->setLength(start);
        if (!made || !made->getLength())
            return 0;
        signature.set(made->peekBytes(), made->getLength());
    }
    // The length is taken after the signature is stored, because it counts the signature's bytes.
    b->reserve(b->getLength() + encodedLength(b));
    encode(b);
    return 255;
}
