// Helpers of the CMS tests: a signing setup made by openssl in a private folder (a certification
// authority, signers with subject key identifiers, a CRL, a time-stamping authority and an OCSP
// responder), envelopes made from it by openssl and by the asn1crypto fixture script, and
// ContentInfo decoding over a Buffer that lives as long as the result.
#pragma once

#include "Asn1TestSupport.h"
#include "Buffer.h"
#include "ContentInfo.h"

#include <memory>
#include <string>
#include <vector>

class CmsPeers {
public:
    explicit CmsPeers(const peerkit::TempDir& dir);
    CmsPeers(const CmsPeers&) = delete;
    CmsPeers& operator=(const CmsPeers&) = delete;

    std::string file(const std::string& name) const { return folder.file(name); }
    // The signed document and its file.
    const peerkit::Bytes& document() const { return content; }
    const std::string& documentPath() const { return contentPath; }
    const std::string& caCertificate() const { return ca.certificate(); }
    const std::string& caKey() const { return ca.key(); }
    // The first signer, issued by the authority with a subject key identifier.
    const std::string& signerCertificate() const { return signerPem; }
    std::string signerKey() const;
    // Made on first use: a second signer, a CRL (PEM and DER) revoking one certificate, a
    // time-stamp token over the document from openssl ts -reply -token_out, and an OCSP response
    // from openssl ocsp for the first signer.
    const std::string& secondSignerCertificate();
    std::string secondSignerKey();
    const std::string& crlPem();
    const std::string& crlDer();
    const std::string& timeStampToken();
    const std::string& ocspResponse();

    // openssl cms -sign of the document by the first signer (-binary, DER out) with the extra
    // options into the named file; returns its path.
    std::string sign(const std::string& name, const std::vector<std::string>& extra);
    // openssl cms with the arguments, writing DER to the named file; returns its path.
    std::string cms(const std::string& name, const std::vector<std::string>& arguments);
    // The fixture script with the arguments.
    void fixtures(const std::vector<std::string>& arguments);

private:
    const peerkit::TempDir& folder;
    TestCa ca;
    std::string signerPem;
    std::string contentPath;
    peerkit::Bytes content;
    std::string secondPem;
    std::string crlPemPath;
    std::string crlDerPath;
    std::string tokenPath;
    std::string ocspPath;
};

// A ContentInfo decoded from a copy of the bytes held in its own Buffer, which outlives it.
struct DecodedCms {
    Buffer buffer;
    std::unique_ptr<ContentInfo> info = std::make_unique<ContentInfo>();
    int result = 0;
};
std::unique_ptr<DecodedCms> decodeCms(const peerkit::Bytes& der, bool inPlace);

// Writes the bytes to the named file of the folder; returns its path.
std::string derPath(const peerkit::TempDir& dir, const std::string& name,
                    const peerkit::Bytes& der);
// The document a decoded envelope carries: the PlainData of a PKCS#7 signed or digested data, the
// eContent of a CMS one, the data itself; null when none.
const unsigned char* documentOf(const ContentInfo& info, uint32_t* length);
// The DER of a PEM certificate, by openssl x509.
peerkit::Bytes certificateDer(const peerkit::TempDir& dir, const std::string& pem);
