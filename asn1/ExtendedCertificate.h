// PKCS#6 ExtendedCertificate ::= SEQUENCE { extendedCertificateInfo, signatureAlgorithm,
// signature BIT STRING }: a certificate and attributes signed together by the certificate's
// issuer.
#pragma once

#include "ExtendedCertificateInfo.h"
#include "SignedStructure.h"

class ExtendedCertificate : public SignedStructure<ExtendedCertificateInfo> {
public:
    ExtendedCertificate();
    ~ExtendedCertificate();

    // Copies info, algorithm and signature; not the kept digest.
    ExtendedCertificate* clone() const;
    // Deep copies out (null when absent) and in (null clears).
    ExtendedCertificateInfo* getExtendedCertificateInfo() const;
    void setExtendedCertificateInfo(const ExtendedCertificateInfo* value);
    const ExtendedCertificateInfo* peekExtendedCertificateInfo() const { return info.get(); }
    // Deep copy of the signature, null when none; it is set only by signing or decoding.
    BitString* getSignature() const;

    // Signs the info through the buffer's device when there is no signature yet, then encodes;
    // 255, or 0 when no signature could be made.
    unsigned char encodeWithSignature(SecureBuffer* b);
    unsigned char encodeWithSignatureTagged(unsigned char tag, SecureBuffer* b);

private:
    ExtendedCertificate(const ExtendedCertificate& other);
};
