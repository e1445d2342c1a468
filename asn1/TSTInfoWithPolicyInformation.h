// The TSTInfo of time-stamp authorities that put a whole PolicyInformation SEQUENCE where RFC 3161
// has a bare policy identifier, with millis and micros under constructed tags
// (AccuracyWithConstructedTags); see TSTInfoCore. A bare identifier fails here at the policy. The
// nonce counts as present when it is not 0.
#pragma once

#include "AccuracyWithConstructedTags.h"
#include "PolicyInformation.h"
#include "TSTInfoCore.h"

class TSTInfoWithPolicyInformation
    : public TSTInfoCore<PolicyInformation, AccuracyWithConstructedTags, false> {
public:
    TSTInfoWithPolicyInformation();
    ~TSTInfoWithPolicyInformation();

    TSTInfoWithPolicyInformation* clone() const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setPolicy(const PolicyInformation* value);
    PolicyInformation* getPolicy() const;
    const PolicyInformation* peekPolicy() const { return policy.get(); }

private:
    TSTInfoWithPolicyInformation(const TSTInfoWithPolicyInformation& other);
};
