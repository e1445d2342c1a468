// Helpers of the revocation checks (CRLs and OCSP): extensions found by OID and read in place,
// the first key-usage octet, dates in the engine's GMT log form, copies of optional dates.
#pragma once

#include <memory>
#include <optional>
#include <string>

class Buffer;
class Certificate;
class DistributionPointName;
class Extension;
class Extensions;
class Time;

// The first extension of the OID; null when none.
const Extension* findExtension(const Extensions* extensions, const char* oid);
// Attaches the extension's value to the buffer for decoding; false without one.
bool attachValue(const Extension* extension, Buffer* value);
// The first octet of the certificate's keyUsage bits; nullopt without the extension.
std::optional<unsigned char> keyUsageOf(const Certificate* certificate);
// The distributionPoint of the first point of the certificate's cRLDistributionPoints; null when
// it has none.
std::unique_ptr<DistributionPointName> firstDistributionPoint(const Certificate& certificate);
// "%b %d %H:%M:%S %Y GMT".
std::string formatGmtDate(const Time* time);
// A new copy, null for none.
Time* copyOf(const std::unique_ptr<Time>& time);
