// RFC 3281 AttributeCertificate ::= SEQUENCE { acinfo AttributeCertificateInfo,
// signatureAlgorithm, signatureValue BIT STRING }, the v2AttrCert of CMS certificate sets.
#pragma once

#include "AttributeCertificateInfo.h"
#include "SignedStructure.h"

class AttributeCertificate : public SignedStructure<AttributeCertificateInfo> {
public:
    AttributeCertificate();
    ~AttributeCertificate();

    // Copies info, algorithm and signature; not what was kept of the received body, so the copy
    // does not verify.
    AttributeCertificate* clone() const;
    // Deep copies out (null when absent) and in (null clears); a new info drops what was kept of
    // the received body.
    AttributeCertificateInfo* getAcinfo() const { return cloneBody(); }
    void setAcinfo(const AttributeCertificateInfo* value) { setBody(value); }
    const AttributeCertificateInfo* peekAcinfo() const { return body.get(); }
    // Deep copy of the signature, null when none; it is set only by signing or decoding.
    BitString* getSignatureValue() const { return getSignature(); }

    // 255 when the signature verifies with the issuer's key over the received body (see
    // SignedStructure); 0 for one that was not decoded.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
};
