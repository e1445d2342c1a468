// PKCS#7 CertificateRevocationLists ::= SET OF CertificateList; signed data carries it under [1]
// IMPLICIT.
#pragma once

#include "CertificateList.h"
#include "CmsList.h"

class SecureBuffer;

class CertificateRevocationLists
    : public CmsList<CertificateRevocationLists, CertificateList, 0x31> {
public:
    CertificateRevocationLists();
    explicit CertificateRevocationLists(const CertificateList* element);
    ~CertificateRevocationLists();

    // decode and decodeTagged whose CRLs keep the digest of their received bodies
    // (CertificateList::decodeWithTbsDigest).
    int decodeWithTbsDigest(SecureBuffer* b);
    int decodeTaggedWithTbsDigest(unsigned char tag, SecureBuffer* b);
};
