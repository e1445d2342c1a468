// RFC 5035 SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2, policies SEQUENCE
// OF PolicyInformation OPTIONAL }, the value of signed attribute 1.2.840.113549.1.9.16.2.47.
#pragma once

#include "ESSCertIDv2List.h"
#include "SigningCertificateCore.h"

class SigningCertificateV2 : public SigningCertificateCore<ESSCertIDv2List> {
public:
    SigningCertificateV2();
    ~SigningCertificateV2();
};
