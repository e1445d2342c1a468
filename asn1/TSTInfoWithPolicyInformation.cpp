/*
 * Adds to the shared core a policy held as a whole object, which setPolicy and getPolicy copy in
 * and out; clone gets its deep copy from the core's copy constructor.
 */
#include "TSTInfoWithPolicyInformation.h"

#include "ownedCopy.h"

TSTInfoWithPolicyInformation::TSTInfoWithPolicyInformation() : TSTInfoCore(1) {}

TSTInfoWithPolicyInformation::TSTInfoWithPolicyInformation(
    const TSTInfoWithPolicyInformation& other) = default;

TSTInfoWithPolicyInformation::~TSTInfoWithPolicyInformation() = default;

TSTInfoWithPolicyInformation* TSTInfoWithPolicyInformation::clone() const {
    return new TSTInfoWithPolicyInformation(*this);
}

void TSTInfoWithPolicyInformation::setPolicy(const PolicyInformation* value) {
    keepCopy(&policy, value);
}

PolicyInformation* TSTInfoWithPolicyInformation::getPolicy() const {
    return cloneOf(policy);
}
