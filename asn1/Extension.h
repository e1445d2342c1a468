// RFC 5280 Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE,
// extnValue OCTET STRING }. The value is kept as the raw octets of the OCTET STRING. The critical
// byte is kept as read (a TRUE written as 01 stays 01; an explicit FALSE is dropped); the setter
// stores FF. An extension without value octets writes NULL (05 00) in place of the OCTET STRING.
//
// The extnID is kept as the content octets it was read as (a large CRL holds an extension or two
// in each of hundreds of thousands of entries); it becomes an ObjectIdentifier only when asked.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>
#include <string>

class Buffer;
class ObjectIdentifier;

class Extension {
public:
    Extension();
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;
    ~Extension();

    Extension* clone() const;
    // New dotted text of extnID, null when none.
    char* getExtnId() const;
    // From dotted text / a copy of the identifier; null clears.
    void setExtnId(const char* oidText);
    void setExtnIdOid(const ObjectIdentifier* oid);
    unsigned char hasExtnId(const char* oidText) const;
    unsigned char hasExtnIdOid(const ObjectIdentifier* oid) const;
    unsigned char sameExtnId(const Extension* other) const;
    // Keeps a copy of n octets; null leaves no value.
    void setExtnValue(const unsigned char* bytes, uint32_t n);
    // New copy of the octets (delete[] by the caller), null when none.
    unsigned char* getExtnValue() const { return extnValue.copy(); }
    const unsigned char* peekExtnValue() const { return extnValue.get(); }
    uint32_t getExtnValueLength() const { return extnValue.size(); }
    void setCritical() { critical = 0xFF; }
    void clearCritical() { critical = 0; }
    // The critical byte: 0 when not critical.
    unsigned char isCritical() const { return critical; }
    // A new text naming the extension ("subjectAltName", "authorityInfoAccess", ...), or the
    // dotted extnID when it has no name; null without extnID.
    char* getExtnShortName() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // A primitive or constructed OCTET STRING (joined), or NULL for no value.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    // The extnID as an identifier; null without one.
    std::unique_ptr<ObjectIdentifier> extnIdOid() const;

    bool hasId = false;
    std::string extnId;
    unsigned char critical = 0;
    OwnedBytes extnValue;
};
