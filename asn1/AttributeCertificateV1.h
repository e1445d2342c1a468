// AttributeCertificateV1 ::= SEQUENCE { acInfo AttributeCertificateInfoV1, signatureAlgorithm,
// signature BIT STRING }, the v1AttrCert of CMS certificate sets.
#pragma once

#include "AttributeCertificateInfoV1.h"
#include "SignedStructure.h"

class AttributeCertificateV1 : public SignedStructure<AttributeCertificateInfoV1> {
public:
    AttributeCertificateV1();
    ~AttributeCertificateV1();

    // Copies info, algorithm and signature; not what was kept of the received body, so the copy
    // does not verify.
    AttributeCertificateV1* clone() const;
    // Deep copies out (null when absent) and in (null clears); a new info drops what was kept of
    // the received body.
    AttributeCertificateInfoV1* getAcInfo() const { return cloneBody(); }
    void setAcInfo(const AttributeCertificateInfoV1* value) { setBody(value); }
    const AttributeCertificateInfoV1* peekAcInfo() const { return body.get(); }

    // 255 when the signature verifies with the issuer's key over the received body (see
    // SignedStructure); 0 for one that was not decoded.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
};
