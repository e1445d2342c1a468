/*
 * Produces CMS test inputs by running openssl and a Python script as child processes that hand
 * files to each other inside one temporary folder, and decodes such envelopes with the library.
 * Constructing the peers makes the authority and the first signer at once; the second signer, the
 * CRL, the time-stamp token and the OCSP response are made on first request, and their stored path
 * doubles as the mark that they exist. The free functions decode DER bytes and find the document
 * inside, whichever envelope class was chosen.
 */
#include "CmsTestSupport.h"

#include "CMSSignedData.h"
#include "EncapsulatedContentInfo.h"
#include "PKCS7DigestedData.h"
#include "PKCS7SignedData.h"
#include "PlainData.h"

using namespace peerkit;

namespace {

const char* const fixtureScript = NEXA_SOURCE_DIR "/asn1/tests/cms_fixtures.py";

// The section name must stay equal to the last argument given to issue below, which selects it.
const char* const signerExtensions =
    "[signer]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature, nonRepudiation\n"
    "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";

}  // namespace

CmsPeers::CmsPeers(const TempDir& dir)
    : folder(dir), ca(dir, "/C=IT/O=Prove CMS/CN=Autorita di prova") {
    // ocspResponse repeats this serial number in its index file, so the two must change together.
    signerPem = ca.issue("signer", "/C=IT/O=Prove CMS/CN=Mario Rossi", "0x0102030405",
                         signerExtensions, "signer");
    contentPath = dir.file("document.txt");
    // The last line has no line end, and sign passes -binary so that openssl takes the bytes
    // unchanged instead of turning line ends into CR LF.
    content = bytesOf("Documento da firmare.\nSeconda riga senza a capo finale");
    writeFile(contentPath, content);
}

std::string CmsPeers::signerKey() const {
    return file("signer.key");
}

const std::string& CmsPeers::secondSignerCertificate() {
    if (secondPem.empty())
        secondPem = ca.issue("second", "/C=IT/O=Prove CMS/CN=Anna Bianchi", "0x7F01",
                             signerExtensions, "signer");
    return secondPem;
}

std::string CmsPeers::secondSignerKey() {
    // Called for its effect: second.key is there only once the certificate has been issued.
    secondSignerCertificate();
    return file("second.key");
}

const std::string& CmsPeers::crlPem() {
    if (crlPemPath.empty()) {
        // A separate certificate is revoked, so the CRL names neither signer.
        std::string revoked = ca.issue("revoked", "/CN=Revocato", "0x33");
        ca.revoke(revoked, {"-crl_reason", "keyCompromise"});
        ca.crl();
        crlPemPath = file("crl.pem");
        crlDerPath = file("crl.der");
    }
    return crlPemPath;
}

const std::string& CmsPeers::crlDer() {
    crlPem();
    return crlDerPath;
}

const std::string& CmsPeers::timeStampToken() {
    if (!tokenPath.empty())
        return tokenPath;
    std::string key = file("tsa.key"), certificate = file("tsa.pem");
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
           "/C=IT/O=Prove CMS/CN=Marca temporale", "-days", "365", "-addext",
           "extendedKeyUsage=critical,timeStamping", "-out", certificate});
    // openssl ts reads the last serial number from here in hexadecimal, adds one and saves it, so
    // the first token gets 0101.
    writeFile(file("tsaserial"), "0100\n");
    writeFile(file("tsa.cnf"), "[tsa]\ndefault_tsa = own\n[own]\nserial = " + file("tsaserial") +
                                   "\nsigner_cert = " + certificate + "\nsigner_key = " + key +
                                   "\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1."
                                   "99999.7\ndigests = sha256\naccuracy = secs:1\n"
                                   "ess_cert_id_alg = sha256\n");
    runOk({"openssl", "ts", "-query", "-data", contentPath, "-sha256", "-cert", "-out",
           file("request.tsq")});
    tokenPath = file("token.der");
    runOk({"openssl", "ts", "-reply", "-config", file("tsa.cnf"), "-queryfile", file("request.tsq"),
           "-token_out", "-out", tokenPath});
    return tokenPath;
}

const std::string& CmsPeers::ocspResponse() {
    if (!ocspPath.empty())
        return ocspPath;
    // The fields of an openssl index are separated by tabs: V for valid, expiry, an empty
    // revocation date, serial number, file name, subject. The responder looks the certificate up
    // by serial number and would answer unknown if it differed from the signer's.
    writeFile(file("ocsp-index.txt"), "V\t351231235959Z\t\t0102030405\tunknown\t/CN=Mario Rossi\n");
    runOk({"openssl", "ocsp", "-issuer", ca.certificate(), "-cert", signerPem, "-no_nonce",
           "-reqout", file("ocsp-request.der")});
    ocspPath = file("ocsp-response.der");
    runOk({"openssl", "ocsp", "-index", file("ocsp-index.txt"), "-rsigner", ca.certificate(),
           "-rkey", ca.key(), "-CA", ca.certificate(), "-reqin", file("ocsp-request.der"),
           "-respout", ocspPath});
    return ocspPath;
}

std::string CmsPeers::sign(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"-sign",   "-binary", "-in",    contentPath,
                                          "-signer", signerPem, "-inkey", signerKey()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return cms(name, arguments);
}

std::string CmsPeers::cms(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"openssl", "cms"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string path = file(name);
    // openssl stops reading options at the first plain file name, so the arguments may hold
    // options only; a bare name would hide these output options.
    command.insert(command.end(), {"-outform", "DER", "-out", path});
    runOk(command);
    return path;
}

void CmsPeers::fixtures(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/python3", fixtureScript};
    command.insert(command.end(), arguments.begin(), arguments.end());
    runOk(command);
}

std::unique_ptr<DecodedCms> decodeCms(const Bytes& der, bool inPlace) {
    auto decoded = std::make_unique<DecodedCms>();
    // The copy is made before decoding because values read in place may point into this Buffer.
    // The result code is only stored, for the caller to check.
    decoded->buffer.assign(der.data(), uint32_t(der.size()));
    decoded->result = inPlace ? decoded->info->decodeInPlace(&decoded->buffer)
                              : decoded->info->decode(&decoded->buffer);
    return decoded;
}

std::string derPath(const TempDir& dir, const std::string& name, const Bytes& der) {
    std::string path = dir.file(name);
    writeFile(path, der);
    return path;
}

const unsigned char* documentOf(const ContentInfo& info, uint32_t* length) {
    *length = 0;
    // A cast of a null pointer gives null, so an envelope without content falls through each step
    // to the null return. The returned pointer is borrowed from info and must not outlive it.
    const Content* content = info.peekContent();
    const PlainData* plain = dynamic_cast<const PlainData*>(content);
    if (auto* signed7 = dynamic_cast<const PKCS7SignedData*>(content))
        plain = dynamic_cast<const PlainData*>(signed7->peekContentInfo()->peekContent());
    if (auto* digested = dynamic_cast<const PKCS7DigestedData*>(content))
        plain = dynamic_cast<const PlainData*>(digested->peekContentInfo()->peekContent());
    if (plain) {
        *length = plain->getLength();
        return plain->peekData();
    }
    if (auto* signedCms = dynamic_cast<const CMSSignedData*>(content)) {
        *length = signedCms->peekEncapContentInfo()->getEContentLength();
        return signedCms->peekEncapContentInfo()->peekEContent();
    }
    return nullptr;
}

Bytes certificateDer(const TempDir& dir, const std::string& pem) {
    std::string path = dir.file("certificate-out.der");
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", path});
    return readFile(path);
}
