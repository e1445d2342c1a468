// EDIPartyName ::= SEQUENCE { nameAssigner [0] OPTIONAL, partyName [1] }, both texts held under
// the primitive context tags 0x80 and 0x81.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;

class EDIPartyName {
public:
    EDIPartyName();
    EDIPartyName(const EDIPartyName&) = delete;
    EDIPartyName& operator=(const EDIPartyName&) = delete;
    ~EDIPartyName();

    EDIPartyName* clone() const;
    // Copies out (null when absent) and in (null clears).
    char* getNameAssigner() const;
    void setNameAssigner(const char* text);
    char* getPartyName() const;
    void setPartyName(const char* text);

    void encode(Buffer* b) const;
    void encodeTagged(unsigned char tag, Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    // The SEQUENCE under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<char[]> nameAssigner;
    std::unique_ptr<char[]> partyName;
};
