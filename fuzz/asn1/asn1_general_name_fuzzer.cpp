// The parts that hold names, decoded alone from arbitrary bytes: GeneralName of every kind,
// GeneralNames, OtherName, EDIPartyName, the Holder, AttCertIssuer, IssuerSerial, ObjectDigestInfo
// and AttCertValidityPeriod of attribute certificates, whole extensions whose values are then
// decoded as a verifier reads them, and DirectoryString. The first byte picks the type. Whatever
// decodes round-trips and is walked through every getter.
#include "DirectoryString.h"
#include "pkiWalk.h"

namespace {

void generalName(const uint8_t* data, size_t size) {
    walkGeneralName(decodeAndRoundTrip<GeneralName>(data, size).get());
}

void generalNames(const uint8_t* data, size_t size) {
    walkGeneralNames(decodeAndRoundTrip<GeneralNames>(data, size).get());
}

void holder(const uint8_t* data, size_t size) {
    walkHolder(decodeAndRoundTrip<Holder>(data, size).get());
}

void issuer(const uint8_t* data, size_t size) {
    walkAttCertIssuer(decodeAndRoundTrip<AttCertIssuer>(data, size).get());
}

void issuerSerial(const uint8_t* data, size_t size) {
    walkIssuerSerial(decodeAndRoundTrip<AttCertIssuerSerial>(data, size).get());
}

void digestInfo(const uint8_t* data, size_t size) {
    walkObjectDigestInfo(decodeAndRoundTrip<ObjectDigestInfo>(data, size).get());
}

void validity(const uint8_t* data, size_t size) {
    walkValidity(decodeAndRoundTrip<AttCertValidityPeriod>(data, size).get());
}

void extension(const uint8_t* data, size_t size) {
    if (std::unique_ptr<Extension> value = decodeAndRoundTrip<Extension>(data, size))
        decodeExtensionValue(value.get());
}

void extensions(const uint8_t* data, size_t size) {
    decodeExtensionValues(decodeAndRoundTrip<Extensions>(data, size).get());
}

void directoryString(const uint8_t* data, size_t size) {
    if (std::unique_ptr<DirectoryString> value = decodeAndRoundTrip<DirectoryString>(data, size))
        dropText(value->toText());
}

constexpr Decoder decoders[] = {
    generalName,
    generalNames,
    roundTripOnly<OtherName>,
    roundTripOnly<EDIPartyName>,
    holder,
    issuer,
    issuerSerial,
    digestInfo,
    validity,
    extension,
    extensions,
    directoryString,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return decodeByFirstByte(decoders, data, size);
}
