// Drives ContentInfo::decodeInPlace and decode with arbitrary bytes, as the verification engine
// reads a signed file: both give the same result; an envelope that decodes completely must
// round-trip and its copies must outlive the input; every signer, certificate and document is
// walked through the peek operations.
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateSet.h"
#include "Content.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "IssuerAndSerialNumber.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfos.h"
#include "PlainData.h"
#include "SignerIdentifier.h"
#include "SignerInfos.h"
#include "TBSCertificate.h"
#include "pkiFuzzing.h"

namespace {

// Reads every byte of the octets, so that the sanitizer sees any that lie outside live memory.
void touch(const unsigned char* bytes, uint32_t n) {
    unsigned sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += bytes[i];
    check(sum <= 255u * n);
}

void walk(const Content* content) {
    if (auto* plain = dynamic_cast<const PlainData*>(content)) {
        touch(plain->peekData(), plain->getLength());
    } else if (auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(content)) {
        if (pkcs7->peekContentInfo())
            walk(pkcs7->peekContentInfo()->peekContent());
        const PKCS7SignerInfos* signers = pkcs7->peekSignerInfos();
        for (int i = 0; signers && i < signers->getCount(); ++i) {
            const IssuerAndSerialNumber* id = signers->peekAt(i)->peekIssuerAndSerialNumber();
            renderName(id->peekIssuer());
            delete[] id->getSerialNumberText(16);
        }
        const ExtendedCertificatesAndCertificates* certificates = pkcs7->peekCertificates();
        for (int i = 0; certificates && i < certificates->getCount(); ++i)
            if (const Certificate* certificate = certificates->peekAt(i)->peekCertificate())
                renderName(certificate->peekTbsCertificate()->peekSubject());
    } else if (auto* cms = dynamic_cast<const CMSSignedData*>(content)) {
        const EncapsulatedContentInfo* encapsulated = cms->peekEncapContentInfo();
        touch(encapsulated->peekEContent(), encapsulated->getEContentLength());
        const SignerInfos* signers = cms->peekSignerInfos();
        for (int i = 0; signers && i < signers->getCount(); ++i) {
            const SignerIdentifier* sid = signers->peekAt(i)->peekSid();
            if (const IssuerAndSerialNumber* id = sid->peekIssuerAndSerialNumber())
                renderName(id->peekIssuer());
            touch(sid->peekSubjectKeyIdentifier(), sid->getSubjectKeyIdentifierLength());
        }
        const CertificateSet* certificates = cms->peekCertificates();
        for (int i = 0; certificates && i < certificates->getCount(); ++i)
            if (const Certificate* certificate = certificates->peekAt(i)->peekCertificate())
                renderName(certificate->peekTbsCertificate()->peekSubject());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    int result;
    std::unique_ptr<ContentInfo> copy = decodeInPlaceAndClone<ContentInfo>(
        data, size, &result, [](const ContentInfo& info) { walk(info.peekContent()); });
    if (result != 1)
        return 0;

    checkRoundTrip(*copy);

    Buffer indefinite;
    copy->encodeIndefinite(&indefinite);
    check(indefinite.getLength() == copy->encodedLengthIndefinite(&indefinite));
    ContentInfo fromIndefinite;
    check(fromIndefinite.decode(&indefinite) == 1);
    return 0;
}
