// CMS SignerInfo (RFC 5652): version (1 by default, 3 with a subject key identifier), sid,
// digestAlgorithm, signedAttrs [0], signatureAlgorithm, signature, unsignedAttrs [1].
#pragma once

#include "SignerInfoCore.h"

class SignerIdentifier;

class SignerInfo : public SignerInfoCore<SignerIdentifier> {
public:
    SignerInfo();
    explicit SignerInfo(int32_t version);
    ~SignerInfo();

    SignerInfo* clone() const;

    // Deep copies out (null when absent) and in (null clears).
    SignerIdentifier* getSid() const;
    void setSid(const SignerIdentifier* value);
    const SignerIdentifier* peekSid() const { return identifier.get(); }
    Attributes* getSignedAttrs() const;
    void setSignedAttrs(const Attributes* list);
    const Attributes* peekSignedAttrs() const { return signedAttributes.get(); }
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    void setSignatureAlgorithm(const char* oidText);
    void setSignatureAlgorithm(std::nullptr_t);
    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    // The signature's octets: new copy (delete[]) or null; a copy kept, null leaves none.
    unsigned char* getSignature() const { return signature.copy(); }
    uint32_t getSignatureLength() const { return signature.size(); }
    const unsigned char* peekSignature() const { return signature.get(); }
    void setSignature(const unsigned char* bytes, uint32_t n) { signature.set(bytes, n); }
    Attributes* getUnsignedAttrs() const;
    void setUnsignedAttrs(const Attributes* list);
    const Attributes* peekUnsignedAttrs() const { return unsignedAttributes.get(); }

private:
    SignerInfo(const SignerInfo& other);
};
