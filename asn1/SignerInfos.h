// SignerInfos ::= SET OF SignerInfo (CMS).
#pragma once

#include "CmsList.h"
#include "SignerInfo.h"

class SignerInfos : public CmsList<SignerInfos, SignerInfo, 0x31> {
public:
    SignerInfos();
    explicit SignerInfos(const SignerInfo* element);
    ~SignerInfos();
};
