/*
 * Adds to the shared core a policy that is a bare object identifier, set from dotted text or from
 * an object, while TSTInfoCore does the encoding, decoding and deep copying.
 */
#include "TSTInfo.h"

#include "ObjectIdentifier.h"
#include "oidMember.h"
#include "ownedCopy.h"

TSTInfo::TSTInfo() : TSTInfoCore(1) {}

TSTInfo::TSTInfo(int32_t version) : TSTInfoCore(version) {}

TSTInfo::TSTInfo(const TSTInfo& other) = default;

TSTInfo::~TSTInfo() = default;

TSTInfo* TSTInfo::clone() const {
    return new TSTInfo(*this);
}

void TSTInfo::setPolicy(const char* oidText) {
    setOidText(&policy, oidText);
}

void TSTInfo::setPolicy(const ObjectIdentifier* oid) {
    keepCopy(&policy, oid);
}

char* TSTInfo::getPolicy() const {
    return oidTextOf(policy);
}
