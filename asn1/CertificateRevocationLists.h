// PKCS#7 CertificateRevocationLists ::= SET OF CertificateList; signed data carries it under [1] IMPLICIT.
#pragma once

#include "CmsList.h"
#include "CertificateList.h"

class CertificateRevocationLists : public CmsList<CertificateRevocationLists, CertificateList, 0x31> {
public:
    CertificateRevocationLists();
    explicit CertificateRevocationLists(const CertificateList* element);
    ~CertificateRevocationLists();
};
