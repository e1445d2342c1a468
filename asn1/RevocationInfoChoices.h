// CMS RevocationInfoChoices ::= SET OF RevocationInfoChoice; signed data carries it under [1]
// IMPLICIT.
#pragma once

#include "CmsList.h"
#include "RevocationInfoChoice.h"

class RevocationInfoChoices : public CmsList<RevocationInfoChoices, RevocationInfoChoice, 0x31> {
public:
    RevocationInfoChoices();
    explicit RevocationInfoChoices(const RevocationInfoChoice* element);
    ~RevocationInfoChoices();
};
