// Drives Certificate::decode with arbitrary bytes; a certificate that decodes must round-trip and
// render its names and its Italian text.
#include "Certificate.h"
#include "TBSCertificate.h"
#include "pkiFuzzing.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::unique_ptr<Certificate> certificate = decodeAndRoundTrip<Certificate>(data, size);
    if (!certificate)
        return 0;
    const TBSCertificate* body = certificate->peekTbsCertificate();
    renderName(body->peekIssuer());
    renderName(body->peekSubject());
    char* text = certificate->toText();
    check(std::strlen(text) < Certificate::textCapacity);
    delete[] text;
    delete[] body->getSerialNumberText(16);
    return 0;
}
