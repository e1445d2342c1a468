// Drives the decoders of extension values and ESS attribute values with arbitrary bytes: the first
// byte picks the type, the rest is its value. Whatever decodes must round-trip.
#include "AuthorityInfoAccessSyntax.h"
#include "AuthorityKeyIdentifier.h"
#include "BasicConstraints.h"
#include "CRLDistributionPoints.h"
#include "CertificatePolicies.h"
#include "ExtKeyUsageSyntax.h"
#include "IssuingDistributionPoint.h"
#include "QCStatements.h"
#include "SigningCertificate.h"
#include "SigningCertificateV2.h"
#include "pkiFuzzing.h"

namespace {

constexpr Decoder decoders[] = {
    roundTripOnly<AuthorityKeyIdentifier>, roundTripOnly<AuthorityInfoAccessSyntax>,
    roundTripOnly<CRLDistributionPoints>,  roundTripOnly<IssuingDistributionPoint>,
    roundTripOnly<BasicConstraints>,       roundTripOnly<ExtKeyUsageSyntax>,
    roundTripOnly<CertificatePolicies>,    roundTripOnly<QCStatements>,
    roundTripOnly<SigningCertificate>,     roundTripOnly<SigningCertificateV2>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return decodeByFirstByte(decoders, data, size);
}
