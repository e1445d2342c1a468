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

using Decoder = void (*)(const uint8_t* data, size_t size);

template <class T>
void roundTrip(const uint8_t* data, size_t size) {
    decodeAndRoundTrip<T>(data, size);
}

constexpr Decoder decoders[] = {
    roundTrip<AuthorityKeyIdentifier>, roundTrip<AuthorityInfoAccessSyntax>,
    roundTrip<CRLDistributionPoints>,  roundTrip<IssuingDistributionPoint>,
    roundTrip<BasicConstraints>,       roundTrip<ExtKeyUsageSyntax>,
    roundTrip<CertificatePolicies>,    roundTrip<QCStatements>,
    roundTrip<SigningCertificate>,     roundTrip<SigningCertificateV2>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16))
        return 0;
    decoders[data[0] % std::size(decoders)](data + 1, size - 1);
    return 0;
}
