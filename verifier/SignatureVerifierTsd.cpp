// RFC 5544 time-stamped data: a document (inside, or a detached file) with a chain of
// time-stamps. The first token covers the document (preceded by the DER of the MetaData when it is
// hash-protected); each further token covers the DER of the previous TimeStampAndCRL. Each token
// is reported in a `timeStamp` element inside the previous one.
//
// Only a first token that verified lends its genTime as the date at which a signed content (an
// envelope or a signed PDF) is judged; the date returns to its earlier value afterwards.
#include "SignatureVerifier.h"

#include "Buffer.h"
#include "ContentInfo.h"
#include "Evidence.h"
#include "MetaData.h"
#include "PdfSignatureScanner.h"
#include "Time.h"
#include "TimeStampAndCRL.h"
#include "TimeStampTokenEvidence.h"
#include "TimeStampedData.h"
#include "XmlDocument.h"

#include <cstring>

namespace {

constexpr const char* signedDataOid = "1.2.840.113549.1.7.2";

template <typename T>
std::vector<unsigned char> derOf(const T* value) {
    Buffer der;
    value->encode(&der);
    // The braces copy the bytes into the returned vector before the local Buffer is destroyed.
    return {der.getData(), der.getData() + der.getLength()};
}

}  // namespace

// Gives 255 only when the chain holds at least one token and each of them verified; a null or
// empty chain fails with 5169. A failed token does not end the loop, so the later ones are still
// checked and reported. firstTime is set by the first token alone, even if a later one fails.
unsigned char SignatureVerifier::verifyTsdChain(const TimeStampTokenEvidence* chain,
                                                const std::vector<unsigned char>& covered,
                                                std::unique_ptr<Time>* firstTime,
                                                bool periodCheck) {
    unsigned char result = chain && chain->getCount() > 0 ? 255 : 0;
    if (!result)
        fail(5169);
    // Counts the elements opened here, so that the closing loop goes up exactly as far. With three
    // tokens, entries 1 and 2 each open one inside the last and opened reaches 2; the first token
    // writes into the element the caller opened.
    int opened = 0;
    for (int i = 0; chain && i < chain->getCount(); ++i) {
        const TimeStampAndCRL* entry = chain->peekAt(i);
        if (i > 0 && report) {
            report->addElement("timeStamp");
            ++opened;
        }
        const std::vector<unsigned char> bytes = i == 0 ? covered : derOf(chain->peekAt(i - 1));
        // Cleared before each token, so a time left by an earlier one cannot be taken for this
        // one's.
        signatureTime.reset();
        const std::vector<unsigned char> token =
            entry->peekTimeStamp() ? derOf(entry->peekTimeStamp()) : std::vector<unsigned char>();
        // An entry without a token stops at the first test, so verifyTimeStampToken is not called
        // and 5169 is recorded just below. The period check is asked for the first token only.
        const unsigned char ok =
            !token.empty() &&
            verifyTimeStampToken(bytes.data(), uint32_t(bytes.size()), token.data(),
                                 uint32_t(token.size()), periodCheck && i == 0);
        if (token.empty())
            fail(5169);
        if (ok && report)
            report->addTextElement("status", "OK");
        if (ok && i == 0)
            *firstTime = std::move(signatureTime);
        signatureTime.reset();
        // Once 0, the result stays 0 whatever later tokens give.
        result = ok ? result : 0;
    }
    while (report && opened-- > 0)
        report->goToParent();
    return result;
}

int SignatureVerifier::verifyTsdFile(const char* path, const char* detached,
                                     const char* extraction) {
    status = -1;
    // While the tokens are checked, report points to a local document, so the time-stamp's
    // elements can be appended after those of the content although they are produced first. The
    // pointer must be put back before this method returns.
    XmlDocument* caller = report;
    Buffer work;
    XmlDocument stampReport(&work);
    if (caller) {
        stampReport.addElement("timeStamp");
        stampReport.addAttribute("filename", path);
        stampReport.addAttribute("filetype", "TSD file");
        report = &stampReport;
    }
    ContentInfo info;
    const TimeStampedData* tsd = nullptr;
    if (loadInput(path)) {
        const int decoded = info.decode(input.get());
        // Both 1 and 2 count as decoded here, while the probe in verifyTsdContent takes only 1.
        // The cast gives null for another content type, and tsd points into info, which must
        // outlive it.
        tsd = decoded == 1 || decoded == 2
                  ? dynamic_cast<const TimeStampedData*>(info.peekContent())
                  : nullptr;
    }
    std::vector<unsigned char> data;
    Buffer separate;
    const bool isDetached = detached && *detached;
    // A detached document takes precedence: content inside the TSD is then not looked at.
    if (isDetached) {
        if (report)
            report->addAttribute("detachedDocument", detached);
        if (separate.loadFile(detached))
            data.assign(separate.getData(), separate.getData() + separate.getLength());
    } else if (tsd && tsd->peekContent()) {
        data.assign(tsd->peekContent(), tsd->peekContent() + tsd->getContentLength());
    }
    unsigned char stamped = 0;
    std::unique_ptr<Time> firstTime;
    if (!tsd) {
        fail(5169);
    } else {
        // The order matters for the imprint: metadata first, then the document. With 40 bytes of
        // protected metadata and a document of 1000, the first token is checked over 1040 bytes.
        std::vector<unsigned char> covered;
        if (tsd->peekMetaData() && tsd->peekMetaData()->getHashProtected())
            covered = derOf(tsd->peekMetaData());
        covered.insert(covered.end(), data.begin(), data.end());
        const Evidence* evidence = tsd->peekTemporalEvidence();
        const TimeStampTokenEvidence* chain = evidence ? evidence->peekTstEvidence() : nullptr;
        // The first token beside the extracted content, as Base64 text.
        if (extraction && *extraction && chain && chain->getCount() > 0 &&
            chain->peekAt(0)->peekTimeStamp()) {
            const std::vector<unsigned char> first = derOf(chain->peekAt(0)->peekTimeStamp());
            writePart(path, std::string(extraction) + ".tst", first.data(), uint32_t(first.size()),
                      true, "tsr");
        }
        stamped = verifyTsdChain(chain, covered, &firstTime, isDetached);
    }
    report = caller;
    int contentResult = 1;
    // With a detached or empty document there is no content to judge, so contentResult stays 1 and
    // the tokens alone decide the return value.
    if (tsd && !isDetached && !data.empty())
        contentResult =
            verifyTsdContent(path, data, std::move(firstTime), extraction, &stampReport);
    input.reset();
    if (caller)
        caller->appendDocument(&stampReport);
    return stamped && contentResult ? 1 : 0;
}

// Content that is neither an envelope nor a signed PDF has nothing to judge and gives 1. The
// caller passes data that is not empty, which the look at data[0] relies on.
int SignatureVerifier::verifyTsdContent(const char* path, const std::vector<unsigned char>& data,
                                        std::unique_ptr<Time> firstTime, const char* extraction,
                                        XmlDocument* stampReport) {
    Buffer b;
    b.attach(data.data(), uint32_t(data.size()));
    ContentInfo probe;
    const bool isSigned =
        data[0] == 0x30 && probe.decode(&b) == 1 && probe.hasContentType(signedDataOid);
    const bool isPdf = data.size() >= 5 && memcmp(data.data(), "%PDF-", 5) == 0;
    PdfSignatureScanner scanner;
    const bool signedPdf = isPdf && scanner.scanBytes(data) && !scanner.signatures().empty();
    // A PDF is written out whole; an envelope writes its own content.
    if (!isSigned) {
        const std::string target = extraction ? extraction : "";
        XmlDocument* caller = report;
        // Whatever writeContent reports goes under the time-stamp's element, since no signedData
        // element is opened for unsigned content.
        report = stampReport;
        if (!target.empty())
            writeContent(target, data.data(), uint32_t(data.size()), "content");
        report = caller;
        if (!signedPdf)
            return 1;
    }
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addAttribute("filetype", "TSD file");
    }
    if (isSigned && extraction && *extraction)
        writePart(path, std::string(extraction) + ".p7m", data.data(), uint32_t(data.size()),
                  extractBase64 != 0, "pkcs7");
    std::unique_ptr<Time> saved = std::move(verificationDate);
    // firstTime is null when the first token did not verify, so no time from it reaches the
    // judgement. The earlier date waits in saved.
    verificationDate = std::move(firstTime);
    int result = 1;
    if (signedPdf) {
        // This gives no value back, so result stays 1 for a signed PDF, as in verifyPdfFile, and
        // failures show in status.
        verifyPdfSignatures(scanner);
    } else {
        input = std::make_unique<Buffer>();
        input->append(data.data(), uint32_t(data.size()));
        input->setPosition(0);
        document.clear();
        result = verifyChain(extraction);
    }
    verificationDate = std::move(saved);
    if (report)
        report->goToParent();
    return result;
}
