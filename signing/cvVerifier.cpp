/*
 * Forwards calls to the ostrel engine, turning byte flags into bool and cutting results to their
 * low byte.
 */
#include "cvVerifier.h"

#include "ostrel.h"

#include <climits>

int cvVerifierInit(const char* caFolder, const char* crlFolder, const char* logTarget,
                   int crlMode) {
    return ostrelInit(caFolder, crlFolder, logTarget, crlMode) & 0xFF;
}

void cvVerifierSetReportPath(const char* path) {
    ostrelSetReportPath(path);
}

void cvVerifierSetCrlCheckPkcs7(unsigned char flag) {
    ostrelSetCrlCheckPkcs7(flag != 0);
}

void cvVerifierSetCrlCheckTimeStamp(unsigned char flag) {
    ostrelSetCrlCheckTimeStamp(flag != 0);
}

void cvVerifierSetCaCrlCheck(unsigned char flag) {
    ostrelSetCaCrlCheck(flag != 0);
}

void cvVerifierSetOcspCheck(unsigned char flag) {
    ostrelSetOcspCheck(flag != 0);
}

int cvVerifierVerifyFile(const char* path, const char* outputFolder, int extract) {
    // Runs before each file, so an earlier cvVerifierSetOcspCheck(1) has no effect here.
    ostrelSetOcspCheck(false);
    const char* folder = outputFolder && *outputFolder ? outputFolder : nullptr;
    return ostrelVerifyFile(path, folder, extract) & 0xFF;
}

int cvVerifierIsTrustedIssuer(const unsigned char* certificate, size_t length) {
    // The engine takes an int, so a length that does not fit is answered with 0 instead of being
    // narrowed.
    if (length > size_t(INT_MAX))
        return 0;
    return ostrelIsTrustedIssuer(certificate, int(length)) & 0xFF;
}
