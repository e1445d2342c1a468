/*
 * Clones through the base class accessors, copying the issuer, the serial and the optional
 * issuerUID.
 */
#include "IssuerSerial.h"

IssuerSerial::IssuerSerial() = default;

IssuerSerial::~IssuerSerial() = default;

IssuerSerial* IssuerSerial::clone() const {
    auto* copy = new IssuerSerial();
    copy->setIssuer(peekIssuer());
    copy->setSerial(getSerial());
    copy->setIssuerUID(peekIssuerUID(), getIssuerUIDLength());
    return copy;
}
