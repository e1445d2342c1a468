// RFC 3161 TSTInfo, the signed content of a time-stamp token, with a bare OBJECT IDENTIFIER as
// its policy (see TSTInfoCore). A token whose TSTInfo carries a whole PolicyInformation fails here
// at the policy and decodes as TSTInfoWithPolicyInformation.
#pragma once

#include "Accuracy.h"
#include "TSTInfoCore.h"

class ObjectIdentifier;

class TSTInfo : public TSTInfoCore<ObjectIdentifier, Accuracy, true> {
public:
    TSTInfo();
    explicit TSTInfo(int32_t version);
    ~TSTInfo();

    TSTInfo* clone() const;
    // From dotted text or a copy (null clears); new dotted text (delete[]) or null.
    void setPolicy(const char* oidText);
    void setPolicy(const ObjectIdentifier* oid);
    char* getPolicy() const;
    const ObjectIdentifier* peekPolicy() const { return policy.get(); }
    // 255 when a nonce was read or set.
    unsigned char hasNonce() const { return noncePresent ? 255 : 0; }

private:
    TSTInfo(const TSTInfo& other);
};
