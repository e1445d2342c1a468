// Signature time-stamps: the first step signs (or reads an envelope of one signer) and gives the
// hex SHA-256 of the signer's signature value; the second puts the service's token, once checked,
// into the signer's unsigned attributes and rewrites the envelope.
#include "Attribute.h"
#include "Buffer.h"
#include "KeptEnvelope.h"
#include "SignerCertificate.h"
#include "SignerInfo.h"
#include "TokenSession.h"
#include "cadesSigner.h"
#include "certificates.h"
#include "cvCrypto.h"
#include "digests.h"
#include "timeStampReply.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* oidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* oidTimeStampToken = "1.2.840.113549.1.9.16.2.14";
constexpr size_t imprintLength = 64;

// The envelope and its signer between the two steps.
struct KeptSigner {
    std::unique_ptr<KeptEnvelope> envelope;
    int signer = -1;
};

KeptSigner& kept() {
    static KeptSigner value;
    return value;
}

// The SHA-256 of the signer's signature value: the bytes of its OCTET STRING's content.
Sha256 imprintOf(const KeptSigner& k) {
    const SignerInfo& signer = k.envelope->signer(k.signer);
    return sha256Of(signer.peekSignature(), signer.getSignatureLength());
}

// As 64 hex digits, NUL-terminated.
void writeImprint(char* hex) {
    const Sha256 imprint = imprintOf(kept());
    const std::string text = hexText(imprint.data(), imprint.size());
    std::memcpy(hex, text.data(), imprintLength);
    hex[imprintLength] = '\0';
}

// The first signer of the kept envelope that names the PEM certificate.
int signerOf(const KeptEnvelope& envelope, const char* pem) {
    X509Ptr x509 = certificateFromPem(pem, std::strlen(pem));
    std::string der;
    SignerCertificate certificate;
    if (!x509 || !derOf(x509.get(), &der) ||
        !certificate.load(reinterpret_cast<const unsigned char*>(der.data()), der.size()))
        return failWith(cvErrCertificateRead, -2);
    for (int i = 0; i < envelope.signerCount(); ++i) {
        if (identifiesCertificate(envelope.signer(i), certificate, x509.get()))
            return i;
    }
    return -1;
}

Bytes timeStampAttribute(const Bytes& token) {
    Buffer b;
    newAttribute(oidTimeStampToken, token)->encode(&b);
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// The second step of both forms; writeFailure is the code of a write that fails once the output
// is open.
int makeMark(const char* envelope, const char* response, size_t length, uint64_t writeFailure) {
    tokenSession().lastError = 0;
    // Released whatever the outcome: a second mark needs a first step again.
    KeptSigner mine = std::move(kept());
    kept() = KeptSigner{};
    if (!mine.envelope) {
        printf("cvMakeMarkT: nessuna busta in attesa di marca\n");
        return failWith(cvErrLoadEnvelope, -1);
    }
    const Sha256 imprint = imprintOf(mine);
    Bytes token;
    switch (checkTimeStampReply(reinterpret_cast<const unsigned char*>(response), length, oidSha256,
                                imprint.data(), imprint.size(), &token)) {
    case ReplyCheck::notBase64:
        printf("cvMakeMarkT: risposta non in Base64\n");
        return -1;
    case ReplyCheck::refused:
        printf("cvMakeMarkT: risposta di marcatura rifiutata\n");
        return failWith(cvErrTimeStampResponse, -1);
    case ReplyCheck::accepted:
        break;
    }
    switch (mine.envelope->writeWithUnsignedAttribute(mine.signer, timeStampAttribute(token),
                                                      envelope)) {
    case KeptEnvelope::Written::notOpened:
        return failWith(cvErrWriteFile, -1);
    case KeptEnvelope::Written::writeFailed:
        return failWith(writeFailure, -1);
    case KeptEnvelope::Written::yes:
        break;
    }
    return 0;
}

}  // namespace

int cvSignFileForCadesT(const unsigned char* id, size_t idLength, const char* document,
                        const char* envelope, char* hex, char* certificatePem, size_t* pemLength,
                        int detached) {
    kept() = KeptSigner{};
    if (!hex || !certificatePem || !pemLength)
        return failWith(cvErrArgument, -1);
    const bool wasDetached = tokenSession().detachedSignature;
    tokenSession().detachedSignature = detached != 0;
    const int signedResult =
        cvSignWithCKAID(id, idLength, document, envelope, detached, certificatePem, pemLength);
    tokenSession().detachedSignature = wasDetached;
    if (signedResult != 0)
        return -1;
    std::unique_ptr<KeptEnvelope> opened = KeptEnvelope::open(envelope);
    if (!opened)
        return failWith(cvErrLoadEnvelope, -1);
    const int signer = signerOf(*opened, certificatePem);
    if (signer == -2)
        return -1;
    if (signer < 0)
        return failWith(cvErrSignerRead, -1);
    kept() = KeptSigner{std::move(opened), signer};
    writeImprint(hex);
    return 0;
}

int cvMakeCadesT(const char* envelope, const char*, const char*, char* hex) {
    tokenSession().lastError = 0;
    kept() = KeptSigner{};
    openSslStart();
    if (!hex)
        return failWith(cvErrArgument, -1);
    std::unique_ptr<KeptEnvelope> opened = KeptEnvelope::open(envelope);
    if (!opened)
        return failWith(cvErrLoadEnvelope, -1);
    if (opened->signerCount() != 1)
        return failWith(cvErrSignerRead, -1);
    kept() = KeptSigner{std::move(opened), 0};
    writeImprint(hex);
    return 0;
}

int cvMakeMarkT(const char* envelope, const char* response, size_t length) {
    return makeMark(envelope, response, length, cvErrWriteFile);
}

int cvMakeMarkTForFile(const char* envelope, const char* response, size_t length) {
    return makeMark(envelope, response, length, cvErrWriteCms);
}

int cvPrepareForMakeCades_T(const char* path, char* hex) {
    if (!hex) {
        tokenSession().lastError = 0;
        return failWith(cvErrArgument, -1);
    }
    if (cvDigest(path, nullptr, 0, "SHA256", reinterpret_cast<unsigned char*>(hex), "HEX") != 0)
        return -1;
    hex[imprintLength] = '\0';
    return 0;
}
