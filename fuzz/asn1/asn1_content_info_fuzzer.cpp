// Drives ContentInfo::decodeInPlace and decode with arbitrary bytes, as the verification engine
// reads a signed file: both give the same result; an envelope that decodes completely must
// round-trip and its copies must outlive the input; every signer, certificate (attribute and
// extended ones too, extension values decoded) and document is walked through the peek operations.
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateSet.h"
#include "Content.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "ExtendedCertificateOrCertificate.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "IssuerAndSerialNumber.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfos.h"
#include "PlainData.h"
#include "SignerIdentifier.h"
#include "SignerInfos.h"
#include "TBSCertificate.h"
#include "pkiWalk.h"

namespace {

// A certificate of a set: its names and extension values, or the parts of an attribute or
// extended certificate.
void walkChoice(const CertificateChoices* choice) {
    // The alternatives are tried in turn and the first non-null peek decides, so one choice is
    // walked as one kind. A choice for which all four give null is passed over without a failed
    // check.
    if (const Certificate* certificate = choice->peekCertificate()) {
        renderName(certificate->peekTbsCertificate()->peekSubject());
        decodeExtensionValues(certificate->peekTbsCertificate()->peekExtensions());
    } else if (const AttributeCertificate* v2 = choice->peekV2AttrCert()) {
        walkAttributeCertificate(v2);
    } else if (const AttributeCertificateV1* v1 = choice->peekV1AttrCert()) {
        walkAttributeCertificateV1(v1);
    } else if (const ExtendedCertificate* extended = choice->peekExtendedCertificate()) {
        // The certificate inside an extended one may be absent, so it is tested before its body is
        // read.
        if (const Certificate* inner = extended->peekExtendedCertificateInfo()->peekCertificate())
            decodeExtensionValues(inner->peekTbsCertificate()->peekExtensions());
    }
}

// The dynamic type of the content selects the walk. A null content fails all three casts, as does
// a content of another type, and nothing is read. Under decodeInPlaceAndClone this runs twice, on
// the object decoded in place and on its clone, so it must only read.
void walk(const Content* content) {
    if (auto* plain = dynamic_cast<const PlainData*>(content)) {
        touchBytes(plain->peekData(), plain->getLength());
    } else if (auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(content)) {
        // Signed data can wrap another ContentInfo, so the walk recurses, one level for each
        // nested content the decoder built.
        if (pkcs7->peekContentInfo())
            walk(pkcs7->peekContentInfo()->peekContent());
        const PKCS7SignerInfos* signers = pkcs7->peekSignerInfos();
        // The null test sits in the loop condition, so an absent signer set simply gives no
        // iterations. The certificate loops below work the same way.
        for (int i = 0; signers && i < signers->getCount(); ++i) {
            const IssuerAndSerialNumber* id = signers->peekAt(i)->peekIssuerAndSerialNumber();
            renderName(id->peekIssuer());
            delete[] id->getSerialNumberText(16);
        }
        const ExtendedCertificatesAndCertificates* certificates = pkcs7->peekCertificates();
        for (int i = 0; certificates && i < certificates->getCount(); ++i) {
            const ExtendedCertificateOrCertificate* choice = certificates->peekAt(i);
            const Certificate* certificate = choice->peekCertificate();
            // An entry is a plain certificate or an extended one. For the latter the inner
            // certificate is used, which can still be null, hence the second test before the walk.
            if (!certificate && choice->peekExtendedCertificate())
                certificate = choice->peekExtendedCertificate()
                                  ->peekExtendedCertificateInfo()
                                  ->peekCertificate();
            if (certificate) {
                renderName(certificate->peekTbsCertificate()->peekSubject());
                decodeExtensionValues(certificate->peekTbsCertificate()->peekExtensions());
            }
        }
    } else if (auto* cms = dynamic_cast<const CMSSignedData*>(content)) {
        const EncapsulatedContentInfo* encapsulated = cms->peekEncapContentInfo();
        // touchBytes reads nothing for length 0, so the content pointer is not followed when there
        // are no octets.
        touchBytes(encapsulated->peekEContent(), encapsulated->getEContentLength());
        const SignerInfos* signers = cms->peekSignerInfos();
        for (int i = 0; signers && i < signers->getCount(); ++i) {
            const SignerIdentifier* sid = signers->peekAt(i)->peekSid();
            if (const IssuerAndSerialNumber* id = sid->peekIssuerAndSerialNumber())
                renderName(id->peekIssuer());
            // This runs for either form of signer identifier; one without a key identifier must
            // report length 0 here.
            touchBytes(sid->peekSubjectKeyIdentifier(), sid->getSubjectKeyIdentifierLength());
        }
        const CertificateSet* certificates = cms->peekCertificates();
        for (int i = 0; certificates && i < certificates->getCount(); ++i)
            walkChoice(certificates->peekAt(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly 1 MiB (1,048,576 bytes) is still accepted. The cap also keeps the size within the
    // uint32_t that Buffer::attach is given.
    if (size > (1u << 20))
        return 0;
    int result;
    // The helper sets result before it can return, so it is valid even when copy is null.
    std::unique_ptr<ContentInfo> copy = decodeInPlaceAndClone<ContentInfo>(
        data, size, &result, [](const ContentInfo& info) { walk(info.peekContent()); });
    // A result of 0 leaves copy null, so this test also guards the dereferences below. Any other
    // value but 1 has been walked already, but is not encoded.
    if (result != 1)
        return 0;

    // The input copy the object was decoded from is wiped and freed by now, so encoding draws on
    // what the clone owns.
    checkRoundTrip(*copy);

    Buffer indefinite;
    // The indefinite-length form has its own writer and its own measure, which must agree. The
    // result must decode completely, but unlike in checkRoundTrip the bytes are not written again
    // and compared.
    copy->encodeIndefinite(&indefinite);
    check(indefinite.getLength() == copy->encodedLengthIndefinite(&indefinite));
    ContentInfo fromIndefinite;
    check(fromIndefinite.decode(&indefinite) == 1);
    return 0;
}
