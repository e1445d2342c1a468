// PDF files: every signature dictionary the scanner found, newest first. The newest signature
// must span the whole file (only white space may follow); an older one must span a complete
// earlier revision (through its "%%EOF" and one end of line), and only when the newest covers
// the file and verified. Anything else is 5229 without a signer: appended bytes and unsigned
// updates never pass as signed.
#include "SignatureVerifier.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PdfSignatureScanner.h"
#include "XmlDocument.h"

int SignatureVerifier::verifyPdfFile(const char* path, const char* extraction) {
    status = -1;
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addAttribute("filetype", "PDF file");
    }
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
    for (const PdfSignatureScanner::Signature& s : scanner.signatures()) {
        const bool covers =
            newest ? scanner.coversWholeFile(s) : newestVerified && scanner.coversRevision(s);
        const bool sha1Data = s.subFilter == "adbe.pkcs7.sha1";
        const bool handled = sha1Data || s.subFilter == "adbe.pkcs7.detached" ||
                             s.subFilter == "ETSI.CAdES.detached";
        if (!covers) {
            fail(5229);
        } else if (handled) {
            const int earlier = status;
            status = -1;
            input = std::make_unique<Buffer>();
            input->append(s.contents.data(), uint32_t(s.contents.size()));
            input->setPosition(0);
            // The two signed spans are digested where they lie in the file.
            const Spans spans{{file.data(), uint32_t(s.range[1])},
                              {file.data() + s.range[2], uint32_t(s.range[3])}};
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
}
