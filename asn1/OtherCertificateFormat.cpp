/*
 * Duplicates the object through its private copy constructor, leaving all copying to
 * IdentifiedValue, as the class adds no fields.
 */
#include "OtherCertificateFormat.h"

OtherCertificateFormat::OtherCertificateFormat() = default;

OtherCertificateFormat::OtherCertificateFormat(const OtherCertificateFormat& other) = default;

OtherCertificateFormat::~OtherCertificateFormat() = default;

OtherCertificateFormat* OtherCertificateFormat::clone() const {
    return new OtherCertificateFormat(*this);
}
