/*
 * Builds the list empty or from one element, and decodes it through PkiList's definite-length
 * reader.
 */
#include "CRLDistributionPoints.h"

CRLDistributionPoints::CRLDistributionPoints() = default;

CRLDistributionPoints::CRLDistributionPoints(const DistributionPoint* element) : PkiList(element) {}

CRLDistributionPoints::~CRLDistributionPoints() = default;

int CRLDistributionPoints::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
