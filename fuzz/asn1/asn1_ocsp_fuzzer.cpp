// Drives the OCSP decoders with arbitrary bytes: a request, a response and the basic response
// inside it, and a CRL reference. Whatever decodes must round-trip; decoding while digesting
// through the built-in token must agree with the plain decode; a response's signature check on the
// built-in token must end cleanly.
#include "BasicOCSPResponse.h"
#include "CrlID.h"
#include "OCSPRequest.h"
#include "OCSPResponse.h"
#include "ResponseBytes.h"
#include "pkiFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const bool request = decodeAndRoundTrip<OCSPRequest>(data, size) != nullptr;
    decodeWithDigest<OCSPRequest>(data, size, request);
    decodeAndRoundTrip<CrlID>(data, size);
    std::unique_ptr<OCSPResponse> response = decodeAndRoundTrip<OCSPResponse>(data, size);
    const ResponseBytes* bytes = response ? response->peekResponseBytes() : nullptr;
    const uint8_t* basicData = bytes ? bytes->peekResponse() : data;
    const size_t basicSize = bytes ? bytes->getResponseLength() : size;
    std::unique_ptr<BasicOCSPResponse> basic =
        decodeAndRoundTrip<BasicOCSPResponse>(basicData, basicSize);
    decodeWithDigest<BasicOCSPResponse>(basicData, basicSize, basic != nullptr);
    if (basic)
        basic->verifyDataSignature(builtInDevice(), nullptr);
    return 0;
}
