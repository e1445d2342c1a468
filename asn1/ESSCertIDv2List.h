// SEQUENCE OF ESSCertIDv2, the certs of a SigningCertificateV2. Either length form is read.
#pragma once

#include "CmsList.h"
#include "ESSCertIDv2.h"

class ESSCertIDv2List : public CmsList<ESSCertIDv2List, ESSCertIDv2, 0x30> {
public:
    ESSCertIDv2List();
    explicit ESSCertIDv2List(const ESSCertIDv2* element);
    ~ESSCertIDv2List();
};
