// PKCS#7 SignerInfo (RFC 2315): version (0 by default), issuerAndSerialNumber, digestAlgorithm,
// authenticatedAttributes [0], digestEncryptionAlgorithm, encryptedDigest,
// unauthenticatedAttributes [1].
#pragma once

#include "SignerInfoCore.h"

class IssuerAndSerialNumber;

class PKCS7SignerInfo : public SignerInfoCore<IssuerAndSerialNumber> {
public:
    PKCS7SignerInfo();
    ~PKCS7SignerInfo();

    PKCS7SignerInfo* clone() const;

    // Deep copies out (null when absent) and in (null clears).
    IssuerAndSerialNumber* getIssuerAndSerialNumber() const;
    void setIssuerAndSerialNumber(const IssuerAndSerialNumber* value);
    const IssuerAndSerialNumber* peekIssuerAndSerialNumber() const { return identifier.get(); }
    Attributes* getAuthenticatedAttributes() const;
    void setAuthenticatedAttributes(const Attributes* list);
    const Attributes* peekAuthenticatedAttributes() const { return signedAttributes.get(); }
    AlgorithmIdentifier* getDigestEncryptionAlgorithm() const;
    void setDigestEncryptionAlgorithm(const AlgorithmIdentifier* algorithm);
    void setDigestEncryptionAlgorithm(const char* oidText);
    void setDigestEncryptionAlgorithm(std::nullptr_t);
    const AlgorithmIdentifier* peekDigestEncryptionAlgorithm() const {
        return signatureAlgorithm.get();
    }
    // The signature's octets: new copy (delete[]) or null; a copy kept, null leaves none.
    unsigned char* getEncryptedDigest() const { return signature.copy(); }
    uint32_t getEncryptedDigestLength() const { return signature.size(); }
    const unsigned char* peekEncryptedDigest() const { return signature.get(); }
    void setEncryptedDigest(const unsigned char* bytes, uint32_t n) { signature.set(bytes, n); }
    Attributes* getUnauthenticatedAttributes() const;
    void setUnauthenticatedAttributes(const Attributes* list);
    const Attributes* peekUnauthenticatedAttributes() const { return unsignedAttributes.get(); }

private:
    PKCS7SignerInfo(const PKCS7SignerInfo& other);
};
