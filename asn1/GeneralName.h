// RFC 5280 GeneralName CHOICE. The tag octet names the alternative:
//   0xA0 otherName (IMPLICIT), 0x81 rfc822Name, 0x82 dNSName, 0xA3 x400Address (held as text),
//   0xA4 directoryName (EXPLICIT around the Name), 0xA5 ediPartyName (IMPLICIT),
//   0x86 uniformResourceIdentifier, 0x87 iPAddress, 0x88 registeredID.
// The four text alternatives share one text member. A setter replaces only its own member; the
// tag decides which member is written.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class EDIPartyName;
class Name;
class ObjectIdentifier;
class OtherName;

class GeneralName {
public:
    static constexpr unsigned char tagOtherName = 0xA0;
    static constexpr unsigned char tagRfc822Name = 0x81;
    static constexpr unsigned char tagDnsName = 0x82;
    static constexpr unsigned char tagX400Address = 0xA3;
    static constexpr unsigned char tagDirectoryName = 0xA4;
    static constexpr unsigned char tagEdiPartyName = 0xA5;
    static constexpr unsigned char tagUri = 0x86;
    static constexpr unsigned char tagIpAddress = 0x87;
    static constexpr unsigned char tagRegisteredId = 0x88;

    GeneralName();
    GeneralName(const GeneralName&) = delete;
    GeneralName& operator=(const GeneralName&) = delete;
    ~GeneralName();

    GeneralName* clone() const;
    // The tag octet of the alternative; 0 when none is set.
    unsigned char getChoiceTag() const { return tag; }

    void setRfc822Name(const char* text);
    void setDnsName(const char* text);
    void setX400Address(const char* text);
    // Keeps the text with every byte other than ASCII letters, digits and ! $ & ' ( ) * + , - . /
    // : ; ? _ @ written as "%" and two uppercase hexadecimal digits ("%" itself included).
    void setURI(const char* text);
    // Each gives a copy of the shared text, whatever the alternative; null when none.
    char* getRfc822Name() const;
    char* getDnsName() const;
    char* getX400Address() const;
    char* getURI() const;

    // Copies in and out; null when absent.
    void setDirectoryName(const Name* name);
    Name* getDirectoryName() const;
    void setEdiPartyName(const EDIPartyName* name);
    EDIPartyName* getEdiPartyName() const;
    void setOtherName(const OtherName* name);
    OtherName* getOtherName() const;
    void setIpAddress(const unsigned char* bytes, uint32_t n);
    unsigned char* getIpAddress() const;
    uint32_t getIpAddressLength() const { return ipAddress.size(); }
    // From / to dotted text.
    void setRegisteredId(const char* oidText);
    char* getRegisteredId() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Any other tag octet, 0x84 (a primitive directoryName) included, fails.
    int decode(Buffer* b);

private:
    void setText(unsigned char newTag, const char* value);

    unsigned char tag = 0;
    std::unique_ptr<ObjectIdentifier> registeredId;
    std::unique_ptr<char[]> text;
    std::unique_ptr<Name> directoryName;
    std::unique_ptr<EDIPartyName> ediPartyName;
    std::unique_ptr<OtherName> otherName;
    OwnedBytes ipAddress;
};
