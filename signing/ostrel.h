// The function interface of the signature verification engine, as the signing services call it.
// Results are read by their low byte.
#pragma once

#include <cstddef>

extern "C" {
int ostrelInit(const char* caFolder, const char* crlFolder, const char* logTarget, int crlMode);
void ostrelSetReportPath(const char* path);
void ostrelSetCrlCheckPkcs7(bool on);
void ostrelSetCrlCheckTimeStamp(bool on);
void ostrelSetCaCrlCheck(bool on);
void ostrelSetOcspCheck(bool on);
int ostrelVerifyFile(const char* path, const char* outputFolder, int extract);
int ostrelIsTrustedIssuer(const unsigned char* certificate, size_t length);
}
