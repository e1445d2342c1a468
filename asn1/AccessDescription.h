// RFC 5280 AccessDescription ::= SEQUENCE { accessMethod OBJECT IDENTIFIER, accessLocation
// GeneralName }: one element of the authority (and subject) information access extensions. Each
// member is written when present.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class GeneralName;
class ObjectIdentifier;

class AccessDescription {
public:
    AccessDescription();
    AccessDescription(const AccessDescription&) = delete;
    AccessDescription& operator=(const AccessDescription&) = delete;
    ~AccessDescription();

    AccessDescription* clone() const;
    // From dotted text (null clears); new dotted text (delete[]) or null.
    void setAccessMethod(const char* oidText);
    char* getAccessMethod() const;
    // 255 when the method is the one named; 0 otherwise or when unset.
    unsigned char hasAccessMethod(const char* oidText) const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setAccessLocation(const GeneralName* name);
    GeneralName* getAccessLocation() const;
    const GeneralName* peekAccessLocation() const { return accessLocation.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> accessMethod;
    std::unique_ptr<GeneralName> accessLocation;
};
