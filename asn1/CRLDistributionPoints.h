// RFC 5280 CRLDistributionPoints ::= SEQUENCE OF DistributionPoint, the value of extension
// 2.5.29.31. Definite lengths only.
#pragma once

#include "DistributionPoint.h"
#include "PkiList.h"

class CRLDistributionPoints : public PkiList<CRLDistributionPoints, DistributionPoint, 0x30> {
public:
    CRLDistributionPoints();
    explicit CRLDistributionPoints(const DistributionPoint* element);
    ~CRLDistributionPoints();

    using PkiList::removeAt;
    using PkiList::replaceAt;

    int decode(Buffer* b);
};
