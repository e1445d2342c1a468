// RFC 3281 AttributeCertificate ::= SEQUENCE { acinfo AttributeCertificateInfo,
// signatureAlgorithm, signatureValue BIT STRING }, the v2AttrCert of CMS certificate sets.
#pragma once

#include "AttributeCertificateInfo.h"
#include "SignedStructure.h"

class AttributeCertificate : public SignedStructure<AttributeCertificateInfo> {
public:
    AttributeCertificate();
    ~AttributeCertificate();

    // Copies info, algorithm and signature; not the kept digest.
    AttributeCertificate* clone() const;
    // Deep copies out (null when absent) and in (null clears); a new info drops the kept digest.
    AttributeCertificateInfo* getAcinfo() const { return cloneBody(); }
    void setAcinfo(const AttributeCertificateInfo* value) { setBody(value); }
    const AttributeCertificateInfo* peekAcinfo() const { return body.get(); }
    // Deep copy of the signature, null when none; it is set only by signing or decoding.
    BitString* getSignatureValue() const { return getSignature(); }

    // 255 when the signature verifies with the issuer's key over the digest kept by
    // decodeWithTbsDigest; 0 without one.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
};
