// PKCS#6 ExtendedCertificateInfo ::= SEQUENCE { version INTEGER, certificate Certificate,
// attributes SET OF Attribute }.
#pragma once

#include <cstdint>
#include <memory>

// Declarations are enough for the unique_ptr members below, as long as the constructor and
// destructor stay in the .cpp.
class Attributes;
class Buffer;
class Certificate;

class ExtendedCertificateInfo {
public:
    ExtendedCertificateInfo();
    ExtendedCertificateInfo(const ExtendedCertificateInfo&) = delete;
    ExtendedCertificateInfo& operator=(const ExtendedCertificateInfo&) = delete;
    ~ExtendedCertificateInfo();

    // The new object belongs to the caller.
    ExtendedCertificateInfo* clone() const;
    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Deep copies out (null when absent) and in (null clears).
    Certificate* getCertificate() const;
    void setCertificate(const Certificate* value);
    // The pointer stays owned by this object and is no longer valid after setCertificate, decode
    // or destruction.
    const Certificate* peekCertificate() const { return certificate.get(); }
    Attributes* getAttributes() const;
    void setAttributes(const Attributes* list);
    const Attributes* peekAttributes() const { return attributes.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Gives 1 on success and 0 on failure; after a failure the fields may be partly filled.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    int32_t version = 0;
    std::unique_ptr<Certificate> certificate;
    std::unique_ptr<Attributes> attributes;
};
