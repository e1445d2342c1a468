// Drives Certificate::decode and decodeWithTbsDigest with arbitrary bytes; a certificate that
// decodes must round-trip, render its names and its Italian text and decode its extension values,
// and its signature is checked against its own key (keys up to 4096 bits, to keep runs fast) over
// the kept digest.
#include "Certificate.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "pkiWalk.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::unique_ptr<Certificate> certificate = decodeAndRoundTrip<Certificate>(data, size);
    std::unique_ptr<Certificate> digested =
        decodeWithDigest<Certificate>(data, size, certificate != nullptr);
    if (!certificate)
        return 0;
    const SubjectPublicKeyInfo* key = digested->peekTbsCertificate()->peekSubjectPublicKeyInfo();
    if (key && key->getKeyLength() <= 512)
        digested->verifySignature(builtInDevice(), key);
    const TBSCertificate* body = certificate->peekTbsCertificate();
    renderName(body->peekIssuer());
    renderName(body->peekSubject());
    decodeExtensionValues(body->peekExtensions());
    char* text = certificate->toText();
    check(std::strlen(text) < Certificate::textCapacity);
    delete[] text;
    delete[] body->getSerialNumberText(16);
    return 0;
}
