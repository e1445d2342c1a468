// X.509 Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature BIT STRING }.
#pragma once

#include "SignedStructure.h"
#include "TBSCertificate.h"

#include <cstdint>

class Certificate : public SignedStructure<TBSCertificate> {
public:
    static constexpr size_t textCapacity = 8192;

    Certificate();
    ~Certificate();

    // Copies what was kept of the received body too.
    Certificate* clone() const;

    // Deep copies out (null when absent) and in (null clears); a new body drops what was kept of
    // the received body.
    TBSCertificate* getTbsCertificate() const { return cloneBody(); }
    void setTbsCertificate(const TBSCertificate* value) { setBody(value); }
    // A new identifier of the dotted text with NULL parameters, as the body's signature field.
    void setSignatureAlgorithmOid(const char* oidText);

    const TBSCertificate* peekTbsCertificate() const { return body.get(); }

    // The public key's own validity test; 255 without a body or a key.
    unsigned char hasCanonicalKeyEncoding() const;
    // New 8192-byte text: the body's text, then the signature algorithm.
    char* toText() const;

    // 255 when the signature verifies with the issuer's key over the received body (see
    // SignedStructure); a certificate built here digests its body's DER. The digest is kept.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
    // The device's check of the signature over the received body's octets as data (over the
    // kept digest when only that was kept); for a certificate built here, over the body's DER.
    unsigned char verifySignatureOverData(CryptoDevice* device,
                                          const SubjectPublicKeyInfo* issuerKey) const;

    // Clears the buffer, signs when unsigned (signAndEncode) and writes the DER as PEM labelled
    // "CERTIFICATE" to the descriptor; 255, or 0 when signing or writing failed.
    unsigned char savePem(int fd, SecureBuffer* b);
    // Clears the buffer, reads PEM or bare Base64 from the descriptor and decodes with the digest
    // kept; 0 when nothing could be read.
    int loadPem(int fd, SecureBuffer* b);
};
