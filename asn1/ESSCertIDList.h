// SEQUENCE OF ESSCertID, the certs of a SigningCertificate. Either length form is read.
#pragma once

#include "CmsList.h"
#include "ESSCertID.h"

class ESSCertIDList : public CmsList<ESSCertIDList, ESSCertID, 0x30> {
public:
    ESSCertIDList();
    explicit ESSCertIDList(const ESSCertID* element);
    ~ESSCertIDList();
};
