// Every signature check a verifier makes on a received structure, with the issuing CA's key taken
// from the input: one byte picks the kind (CRL, attribute certificate v2 or v1, PKCS#6 extended
// certificate, certificate), then come the CA's certificate and the structure it signed. The
// structure is decoded plainly, in place and with its digest; what decodes is walked, round-trips
// and has its signature checked each way, and the verdicts agree (the seeds hold real signatures,
// so the checks also succeed). A clone is checked once the input is gone.
#include "Certificate.h"
#include "CertificateList.h"
#include "RevokedCertificates.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertList.h"
#include "TBSCertificate.h"
#include "pkiWalk.h"

namespace {

// Keys up to 4096 bits, to keep runs fast.
constexpr unsigned largestKey = 512;

// The verdicts of the three ways to check: over the digest kept while decoding, over the body's
// received octets copied, and over them in place. They must agree.
template <class T, class Walk, class Verify>
void checkAll(const uint8_t* data, size_t size, const SubjectPublicKeyInfo* key, Walk walk,
              Verify verify) {
    std::unique_ptr<T> plain = decodeAndRoundTrip<T>(data, size);
    std::unique_ptr<T> digested = decodeWithDigest<T>(data, size, plain != nullptr);
    if (!plain)
        return;
    walk(*plain);
    if (!key)
        return;
    unsigned char overCopy = verify(*plain, key);
    unsigned char overDigest = verify(*digested, key);
    check(overCopy == overDigest);
    // In place, then its clone once the input is gone: the clone must own what it checks.
    int result;
    bool first = true;
    decodeInPlaceAndClone<T>(data, size, &result, [&](T& value) {
        unsigned char verdict = verify(value, key);
        check(!first || verdict == overCopy);
        first = false;
    });
}

void walkCrl(const CertificateList& crl) {
    const TBSCertList* body = crl.peekTbsCertList();
    renderName(body->peekIssuer());
    decodeExtensionValues(body->peekCrlExtensions());
    const RevokedCertificates* entries = body->peekRevokedCertificates();
    for (int i = 0; entries && i < entries->getCount() && i < 64; ++i)
        decodeExtensionValues(entries->peekAt(i)->peekCrlEntryExtensions());
}

void walkCertificate(const Certificate& certificate) {
    const TBSCertificate* body = certificate.peekTbsCertificate();
    renderName(body->peekIssuer());
    renderName(body->peekSubject());
    decodeExtensionValues(body->peekExtensions());
}

template <class T>
unsigned char verify(T& value, const SubjectPublicKeyInfo* key) {
    return value.verifySignature(builtInDevice(), key);
}

void checkCrl(const uint8_t* data, size_t size, const SubjectPublicKeyInfo* key) {
    checkAll<CertificateList>(data, size, key, walkCrl, verify<CertificateList>);
    if (!key)
        return;
    // The check over given data: over the received octets for the structure's own body, over the
    // DER of any other body.
    std::unique_ptr<CertificateList> crl = decodeAndRoundTrip<CertificateList>(data, size);
    if (!crl)
        return;
    unsigned char own = crl->verifySignatureOverData(builtInDevice(), crl->peekTbsCertList(), key);
    check(own == crl->verifySignature(builtInDevice(), key));
    std::unique_ptr<TBSCertList> copy(crl->getTbsCertList());
    crl->verifySignatureOverData(builtInDevice(), copy.get(), key);
}

void checkCertificate(const uint8_t* data, size_t size, const SubjectPublicKeyInfo* key) {
    checkAll<Certificate>(data, size, key, walkCertificate, verify<Certificate>);
    std::unique_ptr<Certificate> certificate = decodeAndRoundTrip<Certificate>(data, size);
    if (certificate && key)
        check(certificate->verifySignatureOverData(builtInDevice(), key) ==
              certificate->verifySignature(builtInDevice(), key));
}

void checkKind(uint8_t kind, const uint8_t* data, size_t size, const SubjectPublicKeyInfo* key) {
    switch (kind % 5) {
    case 0:
        checkCrl(data, size, key);
        break;
    case 1:
        checkAll<AttributeCertificate>(
            data, size, key, [](const AttributeCertificate& c) { walkAttributeCertificate(&c); },
            verify<AttributeCertificate>);
        break;
    case 2:
        checkAll<AttributeCertificateV1>(
            data, size, key,
            [](const AttributeCertificateV1& c) { walkAttributeCertificateV1(&c); },
            verify<AttributeCertificateV1>);
        break;
    case 3:
        checkAll<ExtendedCertificate>(
            data, size, key,
            [](const ExtendedCertificate& c) {
                if (const Certificate* inner = c.peekExtendedCertificateInfo()->peekCertificate())
                    walkCertificate(*inner);
            },
            verify<ExtendedCertificate>);
        break;
    default:
        checkCertificate(data, size, key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    uint8_t kind = data[0];
    Buffer in;
    in.attach(data + 1, uint32_t(size - 1));
    Certificate ca;
    const SubjectPublicKeyInfo* key = nullptr;
    uint32_t start = 0;
    if (ca.decode(&in)) {
        key = ca.peekTbsCertificate()->peekSubjectPublicKeyInfo();
        if (key && key->getKeyLength() > largestKey)
            key = nullptr;
        start = in.getPosition();
    }
    checkKind(kind, data + 1 + start, size - 1 - start, key);
    return 0;
}
