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
    // Deep copies out (null when absent) and in (null clears).
    AttributeCertificateInfo* getAcinfo() const;
    void setAcinfo(const AttributeCertificateInfo* value);
    const AttributeCertificateInfo* peekAcinfo() const { return info.get(); }
    // Deep copy of the signature, null when none; it is set only by signing or decoding.
    BitString* getSignatureValue() const;

    // Signs the info through the buffer's device when there is no signature yet, then encodes;
    // 255, or 0 when no signature could be made.
    unsigned char signAndEncode(SecureBuffer* b);
    unsigned char signAndEncodeTagged(unsigned char tag, SecureBuffer* b);

private:
    AttributeCertificate(const AttributeCertificate& other);
};
