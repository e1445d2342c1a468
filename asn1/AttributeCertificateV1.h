// AttributeCertificateV1 ::= SEQUENCE { acInfo AttributeCertificateInfoV1, signatureAlgorithm,
// signature BIT STRING }, the v1AttrCert of CMS certificate sets.
#pragma once

#include "AttributeCertificateInfoV1.h"
#include "SignedStructure.h"

class AttributeCertificateV1 : public SignedStructure<AttributeCertificateInfoV1> {
public:
    AttributeCertificateV1();
    ~AttributeCertificateV1();

    // Copies info, algorithm and signature; not the kept digest.
    AttributeCertificateV1* clone() const;
    // Deep copies out (null when absent) and in (null clears); a new info drops the kept digest.
    AttributeCertificateInfoV1* getAcInfo() const { return cloneBody(); }
    void setAcInfo(const AttributeCertificateInfoV1* value) { setBody(value); }
    const AttributeCertificateInfoV1* peekAcInfo() const { return body.get(); }

    // 255 when the signature verifies with the issuer's key over the digest kept by
    // decodeWithTbsDigest; 0 without one.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
};
