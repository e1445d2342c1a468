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
    // Deep copies out (null when absent) and in (null clears).
    AttributeCertificateInfoV1* getAcInfo() const;
    void setAcInfo(const AttributeCertificateInfoV1* value);
    const AttributeCertificateInfoV1* peekAcInfo() const { return info.get(); }
    // Deep copy of the signature, null when none; it is set only by signing or decoding.
    BitString* getSignature() const;

    // Signs the info through the buffer's device when there is no signature yet, then encodes;
    // 255, or 0 when no signature could be made.
    unsigned char signAndEncode(SecureBuffer* b);
    unsigned char signAndEncodeTagged(unsigned char tag, SecureBuffer* b);

private:
    AttributeCertificateV1(const AttributeCertificateV1& other);
};
