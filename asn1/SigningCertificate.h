// RFC 2634 SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID, policies SEQUENCE OF
// PolicyInformation OPTIONAL }, the value of signed attribute 1.2.840.113549.1.9.16.2.12.
#pragma once

#include "ESSCertIDList.h"
#include "SigningCertificateCore.h"

class SigningCertificate : public SigningCertificateCore<ESSCertIDList> {
public:
    SigningCertificate();
    ~SigningCertificate();
};
