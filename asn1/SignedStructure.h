// What certificates, CRLs, attribute certificates and PKCS#6 extended certificates share:
// SEQUENCE { body, signatureAlgorithm, signature BIT STRING } (or the same content under an
// implicit tag), the digest of the body kept from decoding, and signing and verification through a
// CryptoDevice.
//
// The kept digest is that of the body's octets exactly as received, header included, so that a
// body sent in a BER form a re-encoding would change still verifies. It is never encoded; each
// class's clone decides whether to copy it, and replacing the body or the signature algorithm
// drops it.
//
// Verification and signing select the signature algorithm on the device first; an algorithm the
// device does not know neither digests nor verifies, so that no mechanism left over from an earlier
// selection decides the result.
#pragma once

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

    // Deep copies out (null when absent) and in (null clears); a new algorithm drops the kept
    // digest.
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    BitString* getSignature() const;
    void setSignature(const BitString* value);

    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    const BitString* peekSignature() const { return signature.get(); }
    // The digest kept by decodeWithTbsDigest or by a verification; null when none.
    const DigestInfo* peekTbsDigest() const { return tbsDigest.get(); }

    void encode(Buffer* b) const;
    // The same content with the tag octet in place of 0x30; the size is that of encode.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Refuses a structure whose outer length runs past the written data before reading any field.
    int decode(Buffer* b);
    // The same under an implicit tag, whose octet must match.
    int decodeTagged(unsigned char tag, Buffer* b);
    // As decode, keeping the digest of the body's received octets, made through the buffer's device
    // with the digest of the outer signature algorithm before the signature is read. A decode whose
    // digest could not be made succeeds without one.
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
    // Body, algorithm and signature; the kept digest only when asked to.
    enum class KeptDigest { copy, drop };
    void copyInto(SignedStructure* copy, KeptDigest digest) const;
    // The device's check of the signature over the kept digest; without one, a digest of the
    // body's DER is made and kept first when asked to, else the result is 0.
    unsigned char verifyOverDigest(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey,
                                   bool digestEncodingWhenNone);
    // The device's check of the signature over the DER of the given body.
    unsigned char verifyOverEncoding(CryptoDevice* device, const Body* signedBody,
                                     const SubjectPublicKeyInfo* issuerKey) const;

    std::unique_ptr<Body> body;

private:
    uint32_t contentLength(Buffer* b) const;
    int decodeParts(unsigned char tag, Buffer* b, SecureBuffer* digesting);

    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    std::unique_ptr<BitString> signature;
    std::unique_ptr<DigestInfo> tbsDigest;
};
