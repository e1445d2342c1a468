// SignerInfos ::= SET OF SignerInfo (PKCS#7).
#pragma once

#include "CmsList.h"
#include "PKCS7SignerInfo.h"

// CmsList receives this class itself, the element type and 0x31, the tag of a SET.
class PKCS7SignerInfos : public CmsList<PKCS7SignerInfos, PKCS7SignerInfo, 0x31> {
public:
    PKCS7SignerInfos();
    explicit PKCS7SignerInfos(const PKCS7SignerInfo* element);
    ~PKCS7SignerInfos();
};
