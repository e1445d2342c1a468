// The body of an X.509 certificate (RFC 5280 TBSCertificate):
//   SEQUENCE { version [0] EXPLICIT INTEGER (written when above 0, or when the received body held
//   it), serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo,
//   issuerUniqueID [1] IMPLICIT, subjectUniqueID [2] IMPLICIT, extensions [3] EXPLICIT }.
// A v1 body (version 0) ends with the public key. Like every structure of known fields, a body is
// read exactly up to its end: an element that is none of its fields fails it, so that a damaged
// length never lets one field take the bytes of the next.
#pragma once

#include "BigInteger.h"
#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BerFrame;
class Buffer;
class Extensions;
class Name;
class SubjectPublicKeyInfo;
class Validity;

class TBSCertificate {
public:
    static constexpr size_t textCapacity = 4096;

    TBSCertificate();
    TBSCertificate(const TBSCertificate&) = delete;
    TBSCertificate& operator=(const TBSCertificate&) = delete;
    ~TBSCertificate();

    TBSCertificate* clone() const;

    // 0 = v1, 1 = v2, 2 = v3 (the default of a new body).
    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    BigInteger getSerialNumber() const { return serialNumber; }
    void setSerialNumber(const BigInteger& value);
    void setSerialNumberWord(uint64_t value);
    // New text in radix 16 (upper-case, whole bytes) or 10; null for other radixes.
    char* getSerialNumberText(int radix) const;

    // Deep copies out (null when absent) and in (null clears).
    AlgorithmIdentifier* getSignature() const;
    void setSignature(const AlgorithmIdentifier* algorithm);
    // A new identifier of the dotted text, with NULL parameters.
    void setSignatureOid(const char* oidText);
    Name* getIssuer() const;
    void setIssuer(const Name* name);
    Validity* getValidity() const;
    void setValidity(const Validity* value);
    Name* getSubject() const;
    void setSubject(const Name* name);
    SubjectPublicKeyInfo* getSubjectPublicKeyInfo() const;
    void setSubjectPublicKeyInfo(const SubjectPublicKeyInfo* info);
    Extensions* getExtensions() const;
    void setExtensions(const Extensions* list);

    const AlgorithmIdentifier* peekSignature() const { return signature.get(); }
    const Name* peekIssuer() const { return issuer.get(); }
    const Validity* peekValidity() const { return validity.get(); }
    const Name* peekSubject() const { return subject.get(); }
    const SubjectPublicKeyInfo* peekSubjectPublicKeyInfo() const {
        return subjectPublicKeyInfo.get();
    }
    const Extensions* peekExtensions() const { return extensions.get(); }

    // The public key's own validity test; 255 without a key.
    unsigned char isKeyValid() const;
    // New 4096-byte Italian text: version, serial number, subject, issuer, validity in local time,
    // the signature algorithm and, for an RSA key, its length.
    char* toText() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    // The optional fields after the public key, up to the body's end.
    int decodeOptionalFields(Buffer* b, const BerFrame& frame);

    int32_t version = 2;
    unsigned char versionPresent = 0;
    BigInteger serialNumber;
    std::unique_ptr<AlgorithmIdentifier> signature;
    std::unique_ptr<Name> issuer;
    std::unique_ptr<Validity> validity;
    std::unique_ptr<Name> subject;
    std::unique_ptr<SubjectPublicKeyInfo> subjectPublicKeyInfo;
    OwnedBytes issuerUniqueID;
    OwnedBytes subjectUniqueID;
    std::unique_ptr<Extensions> extensions;
};
