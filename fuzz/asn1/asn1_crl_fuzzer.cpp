// Drives CertificateList::decode and decodeWithTbsDigest with arbitrary bytes; a CRL that decodes
// must round-trip, render its issuer, give every entry's serial text and decode the extension
// values of the list and of its entries.
#include "CertificateList.h"
#include "RevokedCertificates.h"
#include "TBSCertList.h"
#include "pkiWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::unique_ptr<CertificateList> crl = decodeAndRoundTrip<CertificateList>(data, size);
    decodeWithDigest<CertificateList>(data, size, crl != nullptr);
    if (!crl)
        return 0;
    const TBSCertList* body = crl->peekTbsCertList();
    renderName(body->peekIssuer());
    const RevokedCertificates* entries = body->peekRevokedCertificates();
    decodeExtensionValues(body->peekCrlExtensions());
    for (int i = 0; entries && i < entries->getCount(); ++i) {
        delete[] entries->peekAt(i)->getSerialNumberText(16);
        decodeExtensionValues(entries->peekAt(i)->peekCrlEntryExtensions());
    }
    return 0;
}
