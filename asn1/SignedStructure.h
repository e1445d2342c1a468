// What certificates, CRLs, attribute certificates and PKCS#6 extended certificates share:
// SEQUENCE { body, signatureAlgorithm, signature BIT STRING } (or the same content under an
// implicit tag), what decoding kept of the received body, and signing and verification through a
// CryptoDevice.
//
// A decoded structure keeps the body's octets exactly as received, header included: the digest of
// them (decodeWithTbsDigest), or else the octets themselves, as a range of the decoded buffer's
// storage when decoded in place and as a copy otherwise. Verification only ever checks those
// octets, so neither a BER form nor a value the decoded body cannot hold (which a re-encoding would
// change) lets anything but what the issuer signed verify. The body's encoding is checked only for
// a structure built here, or whose body or signature algorithm the caller replaced, which drops
// what was kept. Nothing kept is ever encoded; each class's clone decides whether to copy it, and a
// clone owns its copy.
//
// Verification and signing select the signature algorithm on the device first; an algorithm the
// device does not know neither digests nor verifies, so that no mechanism left over from an earlier
// selection decides the result.
#pragma once

#include "ContentOctets.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BitString;
class Buffer;
class CryptoDevice;
class DigestInfo;
class SecureBuffer;
class SubjectPublicKeyInfo;

template <class Body>
class SignedStructure {
public:
    SignedStructure(const SignedStructure&) = delete;
    SignedStructure& operator=(const SignedStructure&) = delete;

    // Deep copies out (null when absent) and in (null clears); a new algorithm drops what was kept
    // of the received body.
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    BitString* getSignature() const;
    void setSignature(const BitString* value);

    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    const BitString* peekSignature() const { return signature.get(); }
    // The digest kept by decodeWithTbsDigest or by a verification; null when none.
    const DigestInfo* peekTbsDigest() const { return tbsDigest.get(); }
    // The body's received octets kept by a decode without digest; null when none.
    const unsigned char* peekReceivedBody() const { return receivedBody.peek(); }
    uint32_t getReceivedBodyLength() const { return receivedBody.size(); }

    void encode(Buffer* b) const;
    // The same content with the tag octet in place of 0x30; the size is that of encode.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Either length form; refuses a structure whose definite outer length runs past the written
    // data before reading any field. Keeps a copy of the body's received octets.
    int decode(Buffer* b);
    // The same under an implicit tag, whose octet must match.
    int decodeTagged(unsigned char tag, Buffer* b);
    // As decode, keeping the body's octets as a range of the buffer's storage, which must outlive
    // this object (not its clones).
    int decodeInPlace(Buffer* b);
    int decodeTaggedInPlace(unsigned char tag, Buffer* b);
    // As decode, keeping the digest of the body's received octets, made through the buffer's device
    // with the digest of the outer signature algorithm before the signature is read. A decode whose
    // digest could not be made keeps a copy of the octets instead.
    int decodeWithTbsDigest(SecureBuffer* b);
    int decodeTaggedWithTbsDigest(unsigned char tag, SecureBuffer* b);

    // When there is no signature yet: the body's DER is appended to the buffer, signed by the
    // buffer's device from there to the end, and the written length set back. Then the whole
    // structure is appended. 255, or 0 (nothing appended, no signature kept) when no body or no
    // signature.
    unsigned char signAndEncode(SecureBuffer* b);
    // The same, the whole written under an implicit tag.
    unsigned char signAndEncodeTagged(unsigned char tag, SecureBuffer* b);
    // The same with the digest made by one device and the DigestInfo signed by another
    // (signPrepared); both are given the signature algorithm first.
    unsigned char signAndEncodeWithDevices(Buffer* b, CryptoDevice* signer, CryptoDevice* digester);

protected:
    SignedStructure();
    ~SignedStructure();

    Body* cloneBody() const;
    void setBody(const Body* value);
    // Body, algorithm and signature; what was kept of the received body only when asked to.
    enum class Received { copy, drop };
    void copyInto(SignedStructure* copy, Received received) const;
    // The device's check of the signature over the digest of the received body, made from its
    // octets and kept when there is none yet. A structure that kept nothing gives 0, unless asked
    // to digest the body's DER (a structure built here), keeping that digest.
    unsigned char verifyOverDigest(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey,
                                   bool digestEncodingWhenNone);
    // The device's check of the signature over the given body: over what was kept of the received
    // body when it is this structure's own, else over its DER.
    unsigned char verifyOverEncoding(CryptoDevice* device, const Body* signedBody,
                                     const SubjectPublicKeyInfo* issuerKey) const;

    std::unique_ptr<Body> body;

private:
    enum class Keep { copy, inPlace };
    uint32_t contentLength(Buffer* b) const;
    int decodeParts(unsigned char tag, Buffer* b, SecureBuffer* digesting, Keep keep);
    void dropReceived();

    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    std::unique_ptr<BitString> signature;
    std::unique_ptr<DigestInfo> tbsDigest;
    ContentOctets receivedBody;
};
