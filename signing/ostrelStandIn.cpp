// A stand-in of the verification engine for the service classes' tests and benchmarks, until the
// engine itself is linked in its place. Every call is appended as
// one line to the file named by OSTREL_STUB_LOG (when set); a file whose first byte opens a DER
// SEQUENCE counts as a signed envelope; a certificate is trusted when its issuer is the subject of
// a PEM certificate of the CA folder's caCertsList.
#include "ostrel.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string caFolderOfInit;
std::string reportPath;

void record(const std::string& line) {
    const char* path = std::getenv("OSTREL_STUB_LOG");
    if (!path)
        return;
    std::ofstream(path, std::ios::app) << line << "\n";
}

std::string textOf(const char* text) {
    return text ? text : "(none)";
}

bool issuedByListed(X509* certificate) {
    FILE* list = fopen((caFolderOfInit + "/caCertsList").c_str(), "r");
    if (!list)
        return false;
    bool found = false;
    while (X509* ca = PEM_read_X509(list, nullptr, nullptr, nullptr)) {
        found = found ||
                X509_NAME_cmp(X509_get_subject_name(ca), X509_get_issuer_name(certificate)) == 0;
        X509_free(ca);
    }
    fclose(list);
    return found;
}

}  // namespace

extern "C" {

int ostrelInit(const char* caFolder, const char* crlFolder, const char* logTarget, int crlMode) {
    caFolderOfInit = textOf(caFolder);
    record("ostrelInit " + textOf(caFolder) + " " + textOf(crlFolder) + " " + textOf(logTarget) +
           " " + std::to_string(crlMode));
    return 0x101;
}

void ostrelSetReportPath(const char* path) {
    reportPath = textOf(path);
    record("ostrelSetReportPath " + reportPath);
}

void ostrelSetCrlCheckPkcs7(int on) {
    record("ostrelSetCrlCheckPkcs7 " + std::to_string(on));
}

void ostrelSetCrlCheckTimeStamp(int on) {
    record("ostrelSetCrlCheckTimeStamp " + std::to_string(on));
}

void ostrelSetCaCrlCheck(int on) {
    record("ostrelSetCaCrlCheck " + std::to_string(on));
}

void ostrelSetOcspCheck(int on) {
    record("ostrelSetOcspCheck " + std::to_string(on));
}

int ostrelVerifyFile(const char* path, const char* outputFolder, int extract) {
    record("ostrelVerifyFile " + textOf(path) + " " + textOf(outputFolder) + " " +
           std::to_string(extract));
    std::ifstream in(path ? path : "", std::ios::binary);
    const bool envelope = in && in.get() == 0x30;
    std::ofstream(reportPath) << "<verifica esito=\"" << (envelope ? 1 : 0) << "\"/>\n";
    return envelope ? 0x201 : 0x200;
}

int ostrelIsTrustedIssuer(const unsigned char* certificate, int length) {
    const unsigned char* p = certificate;
    X509* x = d2i_X509(nullptr, &p, long(length));
    const bool trusted = x && issuedByListed(x);
    X509_free(x);
    return trusted ? 0x301 : 0x300;
}
}
