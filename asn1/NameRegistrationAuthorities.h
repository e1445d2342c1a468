// RFC 3739 NameRegistrationAuthorities ::= SEQUENCE OF GeneralName. Definite lengths only.
#pragma once

#include "GeneralName.h"
#include "PkiList.h"

class NameRegistrationAuthorities : public PkiList<NameRegistrationAuthorities, GeneralName, 0x30> {
public:
    NameRegistrationAuthorities();
    explicit NameRegistrationAuthorities(const GeneralName* element);
    ~NameRegistrationAuthorities();

    int decode(Buffer* b);
};
