// CMS OtherCertificateFormat ::= SEQUENCE { otherCertFormat OBJECT IDENTIFIER, otherCert ANY },
// the [3] alternative of a certificate choice. The certificate is kept as its received encoding.
#pragma once

#include "IdentifiedValue.h"

class OtherCertificateFormat : public IdentifiedValue {
public:
    OtherCertificateFormat();
    ~OtherCertificateFormat();

    OtherCertificateFormat* clone() const;
    // From a copy of the identifier or from dotted text; null clears.
    void setOtherCertFormat(const ObjectIdentifier* oid) { setIdentifier(oid); }
    void setOtherCertFormat(const char* oidText) { setIdentifierText(oidText); }
    // Copy (delete by the caller) or new dotted text (delete[]); null when absent.
    ObjectIdentifier* getOtherCertFormat() const { return getIdentifier(); }
    char* getOtherCertFormatText() const { return getIdentifierText(); }
    const ObjectIdentifier* peekOtherCertFormat() const { return peekIdentifier(); }

private:
    OtherCertificateFormat(const OtherCertificateFormat& other);
};
