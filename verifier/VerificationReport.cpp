/*
 * Writes the pieces of an XML verification report into a document passed in by the caller, using
 * the document's current node as a cursor. openRoot comes first, because it leaves the root
 * current and the other pieces go below whatever node is current. Those pieces leave the current
 * node where they found it, so they can follow one another in any order the report needs. A
 * certificate passes from DER through Base64 to PEM text, and a failure code through its message
 * to a pair of elements.
 */
#include "VerificationReport.h"

#include "Buffer.h"
#include "Certificate.h"
#include "Name.h"
#include "XmlDocument.h"
#include "base64.h"
#include "engineMessages.h"
#include "nameTables.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

const char* onOff(bool on) {
    return on ? "abilitato" : "disabilitato";
}

}  // namespace

const char* VerificationReport::downloadModeText(int mode) {
    switch (mode) {
    case 1:
        return "scarica una volta per sessione";
    case 2:
        return "scarica quando e' scaduta";
    case 3:
        return "scarica sempre dalla rete";
    case 4:
        return "usa solo quelle locali";
    case 5:
        return "Il controllo delLe CRL e' disabilitato";
    default:
        return nullptr;
    }
}

void VerificationReport::openRoot(XmlDocument* report, const ReportSettings& s) {
    report->addElement("ostrel");
    report->addAttribute("release", release);
    report->addAttribute("releaseDate", releaseDate);
    report->addAttribute("controlloCACRL", onOff(s.crlCheckCa));
    report->addAttribute("controlloCRLPKCS7", onOff(s.crlCheckSigner));
    report->addAttribute("controlloCRLTS", onOff(s.crlCheckTimeStamp));
    report->addAttribute("controlloValidita", onOff(s.validityCheck));
    report->addAttribute("controlloSigningCertificateAttr", onOff(s.signingCertificateCheck));
    report->addAttribute("controlloSHA1Agosto2010", onOff(s.sha1August2010Check));
    report->addAttribute("controlloSHA1Luglio2011", s.sha1July2011Mode == 0   ? "disabilitato"
                                                    : s.sha1July2011Mode == 1 ? "debole"
                                                                              : "forte");
    report->addAttribute("controlloFirmeAnnidiate", s.nestedSignatureMode == 0   ? "disabilitato"
                                                    : s.nestedSignatureMode == 1 ? "appiattito"
                                                                                 : "annidato");
    const bool anyCrlCheck = s.crlCheckCa || s.crlCheckSigner || s.crlCheckTimeStamp;
    // Mode 5 is a server's word only.
    const char* mode = s.crlDownloadMode == 5 ? nullptr : downloadModeText(s.crlDownloadMode);
    if (!s.remote && anyCrlCheck && mode)
        report->addAttribute("downloadCRL", mode);
}

void VerificationReport::addName(XmlDocument* report, const char* element, const Name* name) {
    report->addElement(element);
    // A null name still gives the element, left empty. The step back to the parent is needed in
    // both cases, because addElement has made the new element current.
    if (name)
        name->toXml(nameOidTable, nameKeyTable, nameTableRows, report);
    report->goToParent();
}

char* VerificationReport::certificatePem(const Certificate* certificate) {
    Buffer der;
    certificate->encode(&der);
    std::unique_ptr<char[]> base64(base64Encode(der.getData(), der.getLength()));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    const size_t length = base64 ? strlen(base64.get()) : 0;
    // The last line takes what is left: 100 characters give lines of 64 and 36, and 128 give two
    // full lines with no empty third. If there is no Base64 text the length is 0 and only the
    // BEGIN and END lines remain.
    for (size_t at = 0; at < length; at += 64) {
        pem.append(base64.get() + at, std::min<size_t>(64, length - at));
        pem += '\n';
    }
    pem += "-----END CERTIFICATE-----";
    // The extra byte takes the terminator. The caller owns the array and frees it with delete[],
    // as addCertificate does through its unique_ptr.
    char* text = new char[pem.size() + 1];
    memcpy(text, pem.c_str(), pem.size() + 1);
    return text;
}

void VerificationReport::addCertificate(XmlDocument* report, const Certificate* certificate) {
    std::unique_ptr<char[]> pem(certificatePem(certificate));
    report->addTextElement("certificate", pem.get());
}

void VerificationReport::addFailure(XmlDocument* report, int code) {
    addFailureText(report, engineMessage(code));
}

void VerificationReport::addFailureText(XmlDocument* report, const char* message) {
    report->addTextElement("errorMessage", message);
    report->addTextElement("status", "KO");
}
