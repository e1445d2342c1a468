// The signing services' layer over the verification engine: the OCSP check is always off when a
// file is verified, and an empty output folder means none.
#pragma once

#include <cstddef>

// 1 when the engine is ready.
int cvVerifierInit(const char* caFolder, const char* crlFolder, const char* logTarget, int crlMode);
void cvVerifierSetReportPath(const char* path);
void cvVerifierSetCrlCheckPkcs7(unsigned char flag);
void cvVerifierSetCrlCheckTimeStamp(unsigned char flag);
void cvVerifierSetCaCrlCheck(unsigned char flag);
void cvVerifierSetOcspCheck(unsigned char flag);
// Non-zero when the file was a signed envelope that was verified and its report written.
int cvVerifierVerifyFile(const char* path, const char* outputFolder, int extract);
// Non-zero when the certificate's issuer is among the trusted CAs.
int cvVerifierIsTrustedIssuer(const unsigned char* certificate, size_t length);
