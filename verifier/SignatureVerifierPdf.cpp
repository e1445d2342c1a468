// PDF files: every signature dictionary the scanner found, newest first. The newest signature
// must span the whole file (only white space may follow); an older one must span a complete
// earlier revision (through its "%%EOF" and one end of line), and only when the newest covers
// the file and verified. Anything else is 5229 without a signer: appended bytes and unsigned
// updates never pass as signed.
#include "SignatureVerifier.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PdfSignatureScanner.h"
#include "XmlDocument.h"
#include "engineMessages.h"

int SignatureVerifier::verifyPdfFile(const char* path, const char* extraction) {
    status = -1;
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addAttribute("filetype", "PDF file");
    }
    logEvent(6, 4616, engineInfo(4616).text, path);
    PdfSignatureScanner scanner;
    if (!scanner.scanFile(path))
        fail(5207);
    else if (scanner.signatures().empty())
        fail(5208);
    else
        verifyPdfSignatures(scanner);
    if (report)
        report->goToParent();
    const uint64_t previous = scanner.previousRevisionEnd();
    if (extraction && *extraction && previous > 0)
        writeContent(std::string(extraction) + "-EXTRACTED.pdf", scanner.file().data(),
                     uint32_t(previous), "content");
    return 1;
}

bool SignatureVerifier::sha1Of(const Spans& parts, std::vector<unsigned char>* out) {
    AlgorithmIdentifier sha1("1.3.14.3.2.26");
    std::unique_ptr<DigestInfo> digest(device->selectDigest(&sha1) ? digestSpans(parts) : nullptr);
    if (!digest)
        return false;
    out->assign(digest->peekDigest(), digest->peekDigest() + digest->getDigestLength());
    return true;
}

void SignatureVerifier::verifyPdfSignatures(const PdfSignatureScanner& scanner) {
    const std::vector<unsigned char>& file = scanner.file();
    bool newestVerified = false;
    bool newest = true;
    const int before = status;
    for (const PdfSignatureScanner::Signature& s : scanner.signatures()) {
        const bool covers =
            newest ? scanner.coversWholeFile(s) : newestVerified && scanner.coversRevision(s);
        const bool rawRsa = s.subFilter == "adbe.x509.rsa_sha1";
        const bool sha1Data = s.subFilter == "adbe.pkcs7.sha1";
        const bool handled = sha1Data || s.subFilter == "adbe.pkcs7.detached" ||
                             s.subFilter == "ETSI.CAdES.detached";
        const Spans spans{{file.data(), uint32_t(s.range[1])},
                          {file.data() + s.range[2], uint32_t(s.range[3])}};
        if (!covers) {
            fail(5229);
        } else if (rawRsa) {
            const int earlier = status;
            status = -1;
            verifyPdfRsaSha1Signature(s, spans);
            newestVerified = newestVerified || (newest && status == -1);
            status = earlier != -1 ? earlier : status;
        } else if (handled) {
            const int earlier = status;
            status = -1;
            input = std::make_unique<Buffer>();
            input->append(s.contents.data(), uint32_t(s.contents.size()));
            input->setPosition(0);
            // The two signed spans are digested where they lie in the file.
            document.clear();
            documentSpans.clear();
            // adbe.pkcs7.sha1 signs the SHA-1 of the spans as its encapsulated data.
            if (sha1Data && !sha1Of(spans, &document)) {
                fail(5154);
                input.reset();
                newest = false;
                continue;
            }
            if (!sha1Data)
                documentSpans = spans;
            pdfPkcs7Signature = s.subFilter != "ETSI.CAdES.detached";
            pdfSigningTime = s.signingTime;
            verifyChain(nullptr);
            pdfSigningTime.clear();
            pdfPkcs7Signature = false;
            newestVerified = newestVerified || (newest && status == -1);
            status = earlier != -1 ? earlier : status;
            input.reset();
            document.clear();
            documentSpans.clear();
        }
        newest = false;
    }
    logSummary(status == -1 && before == -1);
}

// adbe.x509.rsa_sha1: a PKCS#1 signature (a DER OCTET STRING in /Contents) over the SHA-1 of the
// spans, by the certificate in /Cert. It has no signed attributes, so it is never CAdES-compliant
// and the rules of 30 June 2011 always apply to it.
void SignatureVerifier::verifyPdfRsaSha1Signature(const PdfSignatureScanner::Signature& s,
                                                  const Spans& spans) {
    Certificate certificate;
    Buffer der;
    der.attach(s.certificate.data(), uint32_t(s.certificate.size()));
    if (s.certificate.empty() || certificate.decode(&der) != 1 ||
        !certificate.peekTbsCertificate()) {
        fail(5185);
        return;
    }
    Buffer contents;
    contents.attach(s.contents.data(), uint32_t(s.contents.size()));
    const unsigned char* value = nullptr;
    uint32_t length = 0;
    if (contents.readOctetStringInPlace(&value, &length) != 1 || length == 0) {
        fail(5123);
        return;
    }
    const std::vector<unsigned char> signature(value, value + length);
    if (report) {
        report->addElement("signer");
        reportCertificate(&certificate);
        if (!s.signingTime.empty())
            report->addTextElement("signingTime", s.signingTime.c_str());
    }
    AlgorithmIdentifier sha1("1.3.14.3.2.26");
    std::unique_ptr<DigestInfo> digest(device->selectDigest(&sha1) ? digestSpans(spans) : nullptr);
    if (!digest)
        fail(5154);
    else if (judgeRawSigner(&certificate, "1.3.14.3.2.26", "1.2.840.113549.1.1.5", digest.get(),
                            signature, false) &&
             report)
        report->addTextElement("status", "OK");
    if (report)
        report->goToParent();
}
