// SEQUENCE { info, signatureAlgorithm AlgorithmIdentifier, signature BIT STRING }, the signature
// made over the DER of info: the shape of attribute certificates and PKCS#6 extended certificates,
// which sign their info as a certificate signs its body.
//
// The digest of the info octets exactly as received (tbsDigest) is kept by the decoders that read
// from a SecureBuffer, and checked against the issuer's key in the token; it is never encoded and
// never copied by clones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BitString;
class Buffer;
class CryptoDevice;
class DigestInfo;
class SecureBuffer;
class SubjectPublicKeyInfo;

template <class Info>
class SignedStructure {
public:
    SignedStructure& operator=(const SignedStructure&) = delete;

    // Deep copy out (null when absent); in from a copy or from dotted text with NULL parameters;
    // null clears.
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    void setSignatureAlgorithm(const char* oidText);
    void setSignatureAlgorithm(std::nullptr_t);
    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    const BitString* peekSignature() const { return signature.get(); }
    // The digest kept by the last decode from a SecureBuffer; null when none.
    const DigestInfo* peekTbsDigest() const { return tbsDigest.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    int decode(Buffer* b);
    int decodeTagged(unsigned char tag, Buffer* b);
    // As decode, keeping the digest of the received info octets, made by the buffer's device with
    // the digest of signatureAlgorithm.
    int decodeWithTbsDigest(SecureBuffer* b);
    int decodeTaggedWithTbsDigest(unsigned char tag, SecureBuffer* b);
    // 255 when the signature checks out over the kept digest with the issuer's key; 0 otherwise,
    // also without a kept digest.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuer) const;

protected:
    SignedStructure();
    SignedStructure(const SignedStructure& other);
    ~SignedStructure();

    // Without a signature, signs the info's DER through the buffer's device first (written at the
    // buffer's end and taken back afterwards); then writes the whole under the tag. 255, or 0 when
    // no signature could be made.
    unsigned char signAndEncodeUnder(unsigned char tag, SecureBuffer* b);

    std::unique_ptr<Info> info;
    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    std::unique_ptr<BitString> signature;
    std::unique_ptr<DigestInfo> tbsDigest;

private:
    uint32_t contentLength(Buffer* b) const;
    // digesting: the buffer itself when the digest is to be kept, else null.
    int decodeUnder(unsigned char tag, Buffer* b, SecureBuffer* digesting);
};
