// CMS CertificateSet ::= SET OF CertificateChoices; signed data carries it under [0] IMPLICIT.
#pragma once

#include "CertificateChoices.h"
#include "CmsList.h"

class CertificateSet : public CmsList<CertificateSet, CertificateChoices, 0x31> {
public:
    CertificateSet();
    explicit CertificateSet(const CertificateChoices* element);
    ~CertificateSet();
};
