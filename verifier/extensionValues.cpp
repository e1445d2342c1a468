/*
 * Finds certificate extensions by OID and decodes the few values that revocation checks need, next
 * to small helpers for dates. The lookups chain without checks in between: a missing extension
 * list gives a null extension, which attachValue turns into false and the callers into an empty
 * result.
 */
#include "extensionValues.h"

#include "Buffer.h"
#include "CRLDistributionPoints.h"
#include "Certificate.h"
#include "DistributionPoint.h"
#include "DistributionPointName.h"
#include "Extension.h"
#include "Extensions.h"
#include "Time.h"

namespace {

constexpr const char* keyUsageOid = "2.5.29.15";

}  // namespace

const Extension* findExtension(const Extensions* extensions, const char* oid) {
    for (int i = 0; extensions && i < extensions->getCount(); ++i)
        if (extensions->hasExtnIdAt(i, oid))
            return extensions->peekAt(i);
    return nullptr;
}

bool attachValue(const Extension* extension, Buffer* value) {
    if (!extension || !extension->peekExtnValue())
        return false;
    value->attach(extension->peekExtnValue(), extension->getExtnValueLength());
    return true;
}

std::optional<unsigned char> keyUsageOf(const Certificate* certificate) {
    Buffer value;
    if (!attachValue(
            findExtension(certificate->peekTbsCertificate()->peekExtensions(), keyUsageOid),
            &value))
        return std::nullopt;
    unsigned char* bits = nullptr;
    uint32_t n = 0;
    unsigned char unused = 0;
    // readBitString hands over an array, which the unique_ptr below frees on return.
    if (value.readBitString(&bits, &n, &unused) != 1)
        return std::nullopt;
    std::unique_ptr<unsigned char[]> owned(bits);
    // An empty bit string gives 0, which differs from nullopt for no extension. The first bit is
    // the highest: keyCertSign with cRLSign reads as 0x06.
    return n > 0 ? bits[0] : 0;
}

std::unique_ptr<DistributionPointName> firstDistributionPoint(const Certificate& certificate) {
    Buffer value;
    if (!attachValue(findExtension(certificate.peekTbsCertificate()->peekExtensions(), "2.5.29.31"),
                     &value))
        return nullptr;
    CRLDistributionPoints points;
    // A list that decodes but has no points also counts as none.
    if (points.decode(&value) != 1 || !points.peekAt(0))
        return nullptr;
    return std::unique_ptr<DistributionPointName>(points.peekAt(0)->getDistributionPoint());
}

std::string formatGmtDate(const Time* time) {
    // The text needs 24 characters, as in "Jan 31 12:00:00 2024 GMT"; time must not be null.
    char text[64];
    time->formatGmt(text, sizeof text, "%b %d %H:%M:%S %Y GMT");
    return text;
}

Time* copyOf(const std::unique_ptr<Time>& time) {
    return time ? time->clone() : nullptr;
}
