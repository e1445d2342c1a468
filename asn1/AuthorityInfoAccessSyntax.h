// RFC 5280 AuthorityInfoAccessSyntax ::= SEQUENCE OF AccessDescription, the value of extension
// 1.3.6.1.5.5.7.1.1 (OCSP responders and issuer certificates). Definite lengths only.
#pragma once

#include "AccessDescription.h"
#include "PkiList.h"

class AuthorityInfoAccessSyntax
    : public PkiList<AuthorityInfoAccessSyntax, AccessDescription, 0x30> {
public:
    AuthorityInfoAccessSyntax();
    explicit AuthorityInfoAccessSyntax(const AccessDescription* element);
    ~AuthorityInfoAccessSyntax();

    // 255 when element i's access method is the one named; 0 otherwise or out of range.
    unsigned char hasAccessMethodAt(int i, const char* oidText) const;

    int decode(Buffer* b);
};
