// X.509 CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signature BIT STRING }.
#pragma once

#include "SignedStructure.h"
#include "TBSCertList.h"

class CertificateList : public SignedStructure<TBSCertList> {
public:
    CertificateList();
    ~CertificateList();

    // Copies what was kept of the received body too.
    CertificateList* clone() const;

    // Deep copies out (null when absent) and in (null clears); a new body drops what was kept of
    // the received body.
    TBSCertList* getTbsCertList() const { return cloneBody(); }
    void setTbsCertList(const TBSCertList* value) { setBody(value); }
    // The body itself (delete by the caller); the CRL is left without one.
    TBSCertList* releaseTbsCertList() { return body.release(); }

    const TBSCertList* peekTbsCertList() const { return body.get(); }

    // 255 when the signature verifies with the issuer's key over the received body (see
    // SignedStructure); 0 for one that was not decoded.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
    // The device's check of this CRL's signature over the given body: over what was kept of the
    // received body when it is this CRL's own, else over its DER.
    unsigned char verifySignatureOverData(CryptoDevice* device, const TBSCertList* signedBody,
                                          const SubjectPublicKeyInfo* issuerKey) const;
};
