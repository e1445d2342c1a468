// CAdES envelopes signed by the token: new attached and detached envelopes, a further signer of an
// existing envelope, and a counter-signature.
#include "ObjectIdentifier.h"
#include "SignerCertificate.h"
#include "SignerInfo.h"
#include "SignerInfos.h"
#include "TokenSession.h"
#include "cadesSigner.h"
#include "certificates.h"
#include "contentTypes.h"
#include "cvCrypto.h"
#include "envelopeFiles.h"

#include "EncapsulatedContentInfo.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Keeps the CKA_ID as the session's signer and clears the last error; false for a missing ID.
bool beginSigning(const unsigned char* id, size_t idLength) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!id && idLength)
        return failWith(cvErrArgument, false);
    s.signerCkaId.assign(id, id + idLength);
    openSslStart();
    return true;
}

// size may be null when the caller has no use for the length, as in cms_add. A digest failure of
// whatever kind is reported as cvErrReadFile.
bool sha256OfFile(const char* path, Sha256* digest, uint64_t* size) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!digestFile(path, EVP_sha256(), value, &n, size) || n != digest->size())
        return failWith(cvErrReadFile, false);
    std::memcpy(digest->data(), value, n);
    return true;
}

// The certificate of the signer for the CKA_ID, with its key on the token, valid now.
int tokenCertificate(const unsigned char* id, size_t idLength, Bytes* der, std::string* pem) {
    bool keyFound = false;
    std::optional<Bytes> value;
    // The key and the certificate are separate objects sharing one CKA_ID, so one visit collects
    // both in either order. If several certificates are visited, the last non-empty one is kept.
    CK_RV rv = visitObjectsWithId(id, idLength, nullptr,
                                  [&](CK_OBJECT_CLASS found, const AttributeArea& area) {
                                      if (found == CKO_PRIVATE_KEY)
                                          keyFound = true;
                                      else if (found == CKO_CERTIFICATE && area.size() > 0)
                                          value.emplace(area.data(), area.data() + area.size());
                                      return true;
                                  });
    if (rv != CKR_OK)
        return failWith(rv, -1);
    if (!keyFound)
        return failWith(cvErrPrivateKeyNotFound, -1);
    if (!value)
        return failWith(cvErrCertificateRead, -1);
    X509Ptr certificate = certificateFromDer(value->data(), value->size());
    if (!certificate)
        return failWith(cvErrCertificateRead, -1);
    if (!pemOf(certificate.get(), pem))
        return failWith(cvErrFormatConversion, -1);
    // By now pem is already filled, but der is assigned only after this last check, so a caller
    // must go by the result and not by the texts.
    if (!validAt(certificate.get(), sessionNow()))
        return failWith(cvErrCertificateExpired, -1);
    *der = std::move(*value);
    return 0;
}

}  // namespace

int cvSignFile(const unsigned char* id, size_t idLength, const char* document,
               const char* envelope) {
    return cvSignWithCKAID(id, idLength, document, envelope, 0, nullptr, nullptr);
}

// The detached argument only selects how the envelope is written; the session flag is what makes
// signSigner leave out signingTime. Both are therefore set here, and the flag is cleared after
// success and failure alike so that it does not reach later signatures.
int cvSignFileDetached(const unsigned char* id, size_t idLength, const char* document,
                       const char* envelope) {
    tokenSession().detachedSignature = true;
    const int result = cvSignWithCKAID(id, idLength, document, envelope, 1, nullptr, nullptr);
    tokenSession().detachedSignature = false;
    return result;
}

// Finds the certificate by CKA_ID and leaves digesting, signing and writing to cvCmsSignToFile.
// Failures found here give -1, while those of cvCmsSignToFile pass through as 1, so callers should
// test against 0. certificatePem may be null when the PEM text is not wanted.
int cvSignWithCKAID(const unsigned char* id, size_t idLength, const char* document,
                    const char* envelope, int detached, char* certificatePem, size_t* pemLength) {
    if (!beginSigning(id, idLength))
        return -1;
    if (!tokenSession().loggedIn)
        return failWith(cvErrNotLoggedIn, -1);
    Bytes der;
    std::string pem;
    if (tokenCertificate(id, idLength, &der, &pem) != 0)
        return -1;
    // On entry *pemLength is the capacity and must exceed the text length: a PEM of 1800
    // characters needs at least 1801. The test comes before signing, so a short buffer leaves no
    // envelope written.
    if (certificatePem && (!pemLength || pem.size() >= *pemLength))
        return failWith(cvErrBufferOverflow, -1);
    if (certificatePem)
        putOutput(pem.data(), pem.size(), certificatePem, pemLength);
    return cvCmsSignToFile(der.data(), der.size(), document, envelope, detached);
}

// Signs with the key whose CKA_ID the session already holds, which beginSigning stores; the
// certificate passed here must belong to that key. Returns 0, or 1 on failure. Validity dates and
// login are checked by cvSignWithCKAID, not here.
int cvCmsSignToFile(const unsigned char* certificate, size_t length, const char* document,
                    const char* envelope, int detached) {
    tokenSession().lastError = 0;
    openSslStart();
    SignerCertificate signerCertificate;
    if (!signerCertificate.load(certificate, length))
        return failWith(cvErrCertificateRead, 1);
    // The document is read twice for an attached envelope: here for its digest and size, and again
    // by path when the envelope is written. It must not change in between, or the messageDigest
    // would no longer match the content.
    Sha256 digest;
    uint64_t size = 0;
    if (!sha256OfFile(document, &digest, &size))
        return 1;
    CMSSignedData signedData(1);
    // Only the content type is set in the structure. The document's bytes stay out of it, and for
    // an attached envelope the writer receives the document path and size instead.
    EncapsulatedContentInfo content(contentTypeData);
    signedData.setEncapContentInfo(&content);
    std::unique_ptr<SignerInfo> signer = newSignerInfo(signerCertificate);
    // Signing precedes every change to signedData and the output, so a refused signature leaves
    // the envelope path untouched.
    if (!signSigner(signer.get(), signerCertificate, content.peekEContentType(), digest))
        return 1;
    addSignerCertificate(&signedData, signerCertificate);
    appendSigner(&signedData, *signer);
    Buffer der;
    encodeEnvelope(signedData, &der);
    const bool written = detached ? writeEnvelope(der, envelope)
                                  : writeEnvelopeWithContent(der, document, size, envelope);
    return written ? 0 : 1;
}

// Adds a signer to an existing envelope, which is rewritten in place. content is the path of the
// signed document for a detached envelope, or null to use the content inside the envelope.
int cvAddSignerWithCKAID(const unsigned char* id, size_t idLength, const char* envelope,
                         const char* content) {
    if (!beginSigning(id, idLength))
        return -1;
    if (!tokenSession().loggedIn)
        return failWith(cvErrNotLoggedIn, -1);
    Bytes der(certificateValueCapacity);
    const long n = cvReadCertByCKAID("DER", id, idLength, der.data(), der.size());
    // n is the length actually read, and certificateFromDer insists on an exact length, so the
    // whole capacity of the buffer must not be passed.
    X509Ptr certificate = n > 0 ? certificateFromDer(der.data(), size_t(n)) : nullptr;
    if (!certificate)
        return failWith(cvErrCertificateRead, -1);
    if (!validAt(certificate.get(), sessionNow()))
        return failWith(cvErrCertificateExpired, -1);
    // Whichever step of cms_add fails, the caller of this function gets cvErrAddSignature in place
    // of the more specific code.
    if (cms_add(der.data(), size_t(n), envelope, content) != 0)
        return failWith(cvErrAddSignature, -1);
    return 0;
}

int cvAddSigner(const unsigned char* id, size_t idLength, const char* envelope) {
    return cvAddSignerWithCKAID(id, idLength, envelope, nullptr);
}

int cvAddSignerDetached(const unsigned char* id, size_t idLength, const char* envelope,
                        const char* content) {
    return cvAddSignerWithCKAID(id, idLength, envelope, content);
}

// Needs the session's signer CKA_ID set beforehand, as cvAddSignerWithCKAID does through
// beginSigning. The existing signers are kept and the new one is appended, signing the same
// content type and content digest. Returns 0, or 1 on failure.
int cms_add(const unsigned char* certificate, size_t length, const char* envelope,
            const char* content) {
    tokenSession().lastError = 0;
    openSslStart();
    SignerCertificate signerCertificate;
    if (!signerCertificate.load(certificate, length))
        return failWith(cvErrCertificateRead, 1);
    EnvelopeFile file;
    if (!readEnvelope(envelope, &file))
        return 1;
    const EncapsulatedContentInfo* encapsulated = file.signedData.peekEncapContentInfo();
    if (!encapsulated || !encapsulated->peekEContentType())
        return failWith(cvErrLoadEnvelope, 1);
    Sha256 digest;
    // A given content file takes precedence, even over content held in the envelope. With null,
    // the embedded bytes are digested.
    if (content) {
        if (!sha256OfFile(content, &digest, nullptr))
            return 1;
    } else if (encapsulated->peekEContent()) {
        digest = sha256Of(encapsulated->peekEContent(), encapsulated->getEContentLength());
    } else {
        // A detached envelope needs its content.
        return failWith(cvErrArgument, 1);
    }
    std::unique_ptr<SignerInfo> signer = newSignerInfo(signerCertificate);
    if (!signSigner(signer.get(), signerCertificate, encapsulated->peekEContentType(), digest))
        return 1;
    // The certificate is added only when missing, so signing twice with the same one gives two
    // signer infos but a single certificate.
    addSignerCertificate(&file.signedData, signerCertificate);
    appendSigner(&file.signedData, *signer);
    Buffer der;
    encodeEnvelope(file.signedData, &der);
    return writeEnvelope(der, envelope) ? 0 : 1;
}

// Counter-signs the signature of the signer named by target, using the token key with the given
// CKA_ID. ownCertificate must be DER and belong to that key; target may be DER or PEM. The
// envelope is rewritten in place, and every failure returns -1.
int cvAddCounterSignLite(const unsigned char* ownCertificate, size_t ownLength,
                         const unsigned char* id, size_t idLength, const char* envelope,
                         const unsigned char* target, size_t targetLength) {
    if (!beginSigning(id, idLength))
        return -1;
    if (!tokenSession().loggedIn) {
        printf("cvAddCounterSignLite: ERR_NOT_LOGGED\n");
        return failWith(cvErrNotLoggedIn, -1);
    }
    X509Ptr own = certificateFromDer(ownCertificate, ownLength);
    if (!own)
        return failWith(cvErrFormatConversion, -1);
    if (!validAt(own.get(), sessionNow())) {
        printf("cvAddCounterSignLite: ERR_CERT_EXPIRED\n");
        return failWith(cvErrCertificateExpired, -1);
    }
    SignerCertificate countersigner;
    X509Ptr targetX509 = certificateFromEither(target, targetLength);
    std::string targetDer;
    SignerCertificate targetCertificate;
    // The target is encoded again as DER because it may have arrived as PEM, and SignerCertificate
    // is loaded from DER. The X509 object is kept as well, since identifiesCertificate takes both
    // forms.
    if (!countersigner.load(ownCertificate, ownLength) || !targetX509 ||
        !derOf(targetX509.get(), &targetDer) ||
        !targetCertificate.load(reinterpret_cast<const unsigned char*>(targetDer.data()),
                                targetDer.size())) {
        printf("cvAddCounterSignLite: ERR_GETTING_CERTIFICATE\n");
        return failWith(cvErrCertificateRead, -1);
    }
    EnvelopeFile file;
    if (!readEnvelope(envelope, &file)) {
        printf("cvAddCounterSignLite: ERR_LOAD_PKCS7\n");
        return -1;
    }
    // This list is owned here and signer points into it, so it must live until the
    // counter-signature is added and setSignerInfos has put the changed list back.
    std::unique_ptr<SignerInfos> signers(file.signedData.getSignerInfos());
    SignerInfo* signer = nullptr;
    // The search stops at the first match; if the target signed more than once, only its first
    // signature is counter-signed.
    for (int i = 0; signers && i < signers->getCount() && !signer; ++i) {
        if (identifiesCertificate(*signers->peekAt(i), targetCertificate, targetX509.get()))
            signer = signers->peekAt(i);
    }
    if (!signer)
        return failWith(cvErrCertificateRead, -1);
    // The counter-signature's message digest is that of the signature it counter-signs.
    const Sha256 digest = sha256Of(signer->peekSignature(), signer->getSignatureLength());
    std::unique_ptr<SignerInfo> counterSignature = newSignerInfo(countersigner);
    // The null content type leaves out the contentType attribute, which CMS forbids in a
    // countersignature: it signs a signature value, not typed content.
    if (!signSigner(counterSignature.get(), countersigner, nullptr, digest))
        return -1;
    // The countersignature must go into signer before setSignerInfos and encodeEnvelope, or the
    // written envelope would lack it.
    addCounterSignature(signer, *counterSignature);
    file.signedData.setSignerInfos(signers.get());
    addSignerCertificate(&file.signedData, countersigner);
    Buffer der;
    encodeEnvelope(file.signedData, &der);
    return writeEnvelope(der, envelope) ? 0 : -1;
}
