// CMS EncapsulatedContentInfo ::= SEQUENCE { eContentType OBJECT IDENTIFIER, eContent [0]
// EXPLICIT OCTET STRING OPTIONAL }. An absent eContent is a detached signature.
//
// decodeInPlace leaves a primitive eContent inside the decoded Buffer (borrowed); a constructed
// one is joined into owned storage. Clones own their eContent.
#pragma once

#include "ContentOctets.h"

#include <cstdint>
#include <memory>

class Buffer;
class ObjectIdentifier;

class EncapsulatedContentInfo {
public:
    EncapsulatedContentInfo();
    // eContentType from dotted text.
    explicit EncapsulatedContentInfo(const char* oidText);
    EncapsulatedContentInfo(const EncapsulatedContentInfo&) = delete;
    EncapsulatedContentInfo& operator=(const EncapsulatedContentInfo&) = delete;
    ~EncapsulatedContentInfo();

    EncapsulatedContentInfo* clone() const;
    // Replaces eContentType by the identifier of the dotted text; null clears.
    void setEContentType(const char* oidText);
    // New dotted text (delete[]), null when absent.
    char* getEContentType() const;
    const ObjectIdentifier* peekEContentType() const { return eContentType.get(); }
    // 255 when eContentType is the one named, else 0 (also when absent).
    unsigned char hasEContentType(const char* oidText) const;
    // Keeps an owned copy; null leaves none.
    void setEContent(const unsigned char* bytes, uint32_t n) { eContent.set(bytes, n); }
    // New copy (delete[]), null when absent.
    unsigned char* getEContent() const { return eContent.copy(); }
    // The octets themselves: inside the decoded Buffer when borrowed.
    const unsigned char* peekEContent() const { return eContent.peek(); }
    uint32_t getEContentLength() const { return eContent.size(); }
    bool isEContentBorrowed() const { return eContent.isBorrowed(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // 30 80, the identifier, A0 80 and the OCTET STRING with 00 00 when there is eContent, 00 00.
    uint32_t encodedLengthIndefinite(Buffer* b) const;
    void encodeIndefinite(Buffer* b) const;
    // Both length forms; one end-of-contents for each indefinite header. NULL in place of the
    // OCTET STRING gives no eContent.
    int decode(Buffer* b);
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> eContentType;
    ContentOctets eContent;
};
