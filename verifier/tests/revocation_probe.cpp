// Asks about one certificate the way the validator does, printing one line:
//   revocation_probe crl CA-BUNDLE CERT        (the first CRL distribution point, mode 2)
//   revocation_probe ocsp ISSUER CERT [URL]    (else the certificate's AIA OCSP address)
// "revoked <reason>", "good", "good expired" (the CRL's nextUpdate past) or "status <code>".
// Certificates are PEM or DER files.
#include "AccessDescription.h"
#include "AuthorityInfoAccessSyntax.h"
#include "CRLDistributionPoints.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DistributionPoint.h"
#include "DistributionPointName.h"
#include "GeneralName.h"
#include "OcspClient.h"
#include "SecureBuffer.h"
#include "Time.h"
#include "TrustStore.h"
#include "extensionValues.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// Tries the file as raw DER first and as PEM second, so the caller need not say which it is. Null
// means that neither reading gave a certificate that decodes; callers must test for it before use.
std::unique_ptr<Certificate> load(CryptoDevice* device, const char* path) {
    SecureBuffer b(device, 4096);
    auto certificate = std::make_unique<Certificate>();
    if (b.loadFile(path) && certificate->decodeWithTbsDigest(&b) == 1)
        return certificate;
    // Starts again with an empty object, so nothing a failed DER decode left behind mixes with the
    // PEM attempt.
    certificate = std::make_unique<Certificate>();
    if (b.loadPemFile(path, nullptr) && certificate->decodeWithTbsDigest(&b) == 1)
        return certificate;
    return nullptr;
}

// Gives nullopt when the AIA extension is absent, does not decode, or holds no OCSP entry with a
// URI.
std::optional<std::string> ocspAddress(const Certificate& certificate) {
    Buffer value;
    if (!attachValue(
            findExtension(certificate.peekTbsCertificate()->peekExtensions(), "1.3.6.1.5.5.7.1.1"),
            &value))
        return std::nullopt;
    AuthorityInfoAccessSyntax access;
    if (access.decode(&value) != 1)
        return std::nullopt;
    for (int i = 0; i < access.getCount(); ++i) {
        const AccessDescription* description = access.peekAt(i);
        // Entries with another method, such as caIssuers (1.3.6.1.5.5.7.48.2), are passed over. An
        // OCSP entry whose location yields no URI does not end the search; a later one may still
        // serve.
        if (description->hasAccessMethod("1.3.6.1.5.5.7.48.1"))
            if (auto uri = TrustStore::uriOfGeneralName(description->peekAccessLocation()))
                return uri;
    }
    return std::nullopt;
}

// The exit code tells whether the inputs loaded, not the verdict: 2 for an unusable bundle or
// certificate, 0 for any printed answer, "revoked" and "status" included.
int probeCrl(CryptoDevice* device, const char* bundle, const char* path) {
    TrustStore::initGlobals();
    TrustStore::setDownloadMode(TrustStore::modeWhenExpired);
    TrustStore store(device);
    std::unique_ptr<Certificate> certificate = load(device, path);
    if (!store.addCertificateFile(bundle) || !certificate) {
        std::printf("status %d\n", 5120);
        return 2;
    }
    std::unique_ptr<DistributionPointName> point = firstDistributionPoint(*certificate);
    std::unique_ptr<char[]> serial(certificate->peekTbsCertificate()->getSerialNumberText(16));
    // The CA is found by the certificate's issuer name, so its place in the bundle does not
    // matter.
    const int ca = store.findCaEntry(certificate->peekTbsCertificate()->peekIssuer());
    if (store.checkRevocation(point.get(), ca, serial.get())) {
        std::printf("revoked %d\n", store.getRevocationReason());
        return 0;
    }
    // A false result above is not yet "good": the check may have failed. A status of -1 is what
    // marks it as completed.
    if (store.getStatus() != -1) {
        std::printf("status %d\n", store.getStatus());
        return 0;
    }
    std::unique_ptr<Time> next(store.getNextUpdate());
    std::unique_ptr<Time> now(Time::nowUtc());
    // Without a nextUpdate there is nothing to compare, and the answer is plain "good".
    std::printf(next && next->isBefore(now.get()) ? "good expired\n" : "good\n");
    return 0;
}

int probeOcsp(CryptoDevice* device, const char* issuerPath, const char* path, const char* url) {
    std::unique_ptr<Certificate> issuer = load(device, issuerPath);
    std::unique_ptr<Certificate> certificate = load(device, path);
    // A URL from the command line wins over the certificate's own. The certificate is tested
    // before it is dereferenced, since loading may have failed; the check below then reports that.
    std::optional<std::string> address = url           ? std::optional<std::string>(url)
                                         : certificate ? ocspAddress(*certificate)
                                                       : std::nullopt;
    OcspClient client(device);
    if (!issuer || !certificate || !address) {
        std::printf("status %d\n", 5214);
        return 2;
    }
    if (client.checkCertificate(address->c_str(), issuer.get(),
                                certificate->peekTbsCertificate()->getSerialNumber()))
        std::printf("revoked %d\n", client.getRevocationReason());
    else if (client.getStatusCode() != -1)
        std::printf("status %d\n", client.getStatusCode());
    else
        std::printf("good\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Declared before the device, which keeps a pointer to it, so it is destroyed after the
    // device.
    CryptokiLibrary library;
    CryptoDevice device(&library);
    if (device.openSession(0, nullptr, 0) != 255) {
        std::fprintf(stderr, "no session on the built-in token\n");
        return 2;
    }
    if (argc == 4 && std::strcmp(argv[1], "crl") == 0)
        return probeCrl(&device, argv[2], argv[3]);
    // argc counts the program name: "ocsp ISSUER CERT" makes 4, and a URL makes 5.
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "ocsp") == 0)
        return probeOcsp(&device, argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    std::fprintf(stderr, "usage: %s crl CA-BUNDLE CERT | ocsp ISSUER CERT [URL]\n", argv[0]);
    return 2;
}
