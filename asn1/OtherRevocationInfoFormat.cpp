/*
 * Clones through the private copy constructor; IdentifiedValue holds the identifier and encoding,
 * so the defaulted copy is enough.
 */
#include "OtherRevocationInfoFormat.h"

OtherRevocationInfoFormat::OtherRevocationInfoFormat() = default;

OtherRevocationInfoFormat::OtherRevocationInfoFormat(const OtherRevocationInfoFormat& other) =
    default;

OtherRevocationInfoFormat::~OtherRevocationInfoFormat() = default;

OtherRevocationInfoFormat* OtherRevocationInfoFormat::clone() const {
    return new OtherRevocationInfoFormat(*this);
}
