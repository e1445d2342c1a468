// RFC 3739 SemanticsInformation ::= SEQUENCE { semanticsIdentifier OBJECT IDENTIFIER OPTIONAL,
// nameRegistrationAuthorities NameRegistrationAuthorities OPTIONAL }, the statement information
// of id-qcs-pkixQCSyntax-v1. Each member is written when present.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class NameRegistrationAuthorities;
class ObjectIdentifier;

class SemanticsInformation {
public:
    SemanticsInformation();
    SemanticsInformation(const SemanticsInformation&) = delete;
    SemanticsInformation& operator=(const SemanticsInformation&) = delete;
    ~SemanticsInformation();

    SemanticsInformation* clone() const;
    // From dotted text (null clears); new dotted text (delete[]) or null.
    void setSemanticsIdentifier(const char* oidText);
    char* getSemanticsIdentifier() const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setNameRegistrationAuthorities(const NameRegistrationAuthorities* list);
    NameRegistrationAuthorities* getNameRegistrationAuthorities() const;
    const NameRegistrationAuthorities* peekNameRegistrationAuthorities() const {
        return nameRegistrationAuthorities.get();
    }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> semanticsIdentifier;
    std::unique_ptr<NameRegistrationAuthorities> nameRegistrationAuthorities;
};
