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

    // Copies info, algorithm and signature; not what was kept of the received body, so the copy
    // does not verify.
    ExtendedCertificate* clone() const;
    // Deep copies out (null when absent) and in (null clears); a new info drops what was kept of
    // the received body.
    ExtendedCertificateInfo* getExtendedCertificateInfo() const { return cloneBody(); }
    void setExtendedCertificateInfo(const ExtendedCertificateInfo* value) { setBody(value); }
    const ExtendedCertificateInfo* peekExtendedCertificateInfo() const { return body.get(); }

    // Signs the info through the buffer's device when there is no signature yet, then encodes;
    // 255, or 0 when no signature could be made.
    unsigned char encodeWithSignature(SecureBuffer* b) { return signAndEncode(b); }
    unsigned char encodeWithSignatureTagged(unsigned char tag, SecureBuffer* b) {
        return signAndEncodeTagged(tag, b);
    }

    // 255 when the signature verifies with the issuer's key over the received body (see
    // SignedStructure); 0 for one that was not decoded.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
};
