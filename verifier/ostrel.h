// The verification engine's C interface: process-wide engine state (one software-token device,
// one trust store, one verifier, one open report), settings, one verification per call, and the
// XML report. Meant for one calling thread at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// CA and CRL folders (NULL: "."), log target (NULL: none), CRL download mode (1-4). A repeated
// call replaces the trust store and the verifier.
void ostrelInit(const char* caFolder, const char* crlFolder, const char* logTarget, int mode);
// Replaces the trusted-CA list with every certificate of the file and saves it; 1 or 0.
int ostrelLoadCaList(const char* path);
// NULL or empty: the report goes to standard output.
void ostrelSetReportPath(const char* path);
void ostrelSetReportCompact(int compact);
void ostrelSetCrlCheckPkcs7(int on);
void ostrelSetCrlCheckTimeStamp(int on);
void ostrelSetCaCrlCheck(int on);
void ostrelSetOcspCheck(int on);
void ostrelDisableValidityCheck(int off);
void ostrelSetExpiredCrlIsError(int on);
void ostrelSetSha1July2011Mode(int mode);
void ostrelDisableSha1July2011Check(int off);
void ostrelSetNestedSignatureMode(int mode);
// A UTCTime text ("YYMMDDhhmm[ss]Z"); NULL or a date not before now: the current time is used
// (a refused date logs 5226). 1 when accepted.
int ostrelSetVerificationDate(const char* utcTime);
// Verifies a file; second: a folder (the signed content is extracted into it when extract is
// non-zero) or a detached document. 1 processed, 0 not.
int ostrelVerify(const char* path, const char* second, int extract);
// Writes and frees the open report: 1, or 0 when none was open.
int ostrelFinish(void);
int ostrelVerifyFile(const char* path, const char* second, int extract);
void ostrelFreeReport(void);
int ostrelGetStatus(void);
const char* ostrelGetVersion(void);
// Whether the DER certificate verifies under a CA of the trusted list: 1 or 0.
int ostrelIsTrustedIssuer(const unsigned char* der, int length);
// folder + "/" + the file name of path without its last extension and without ".p7m", ".m7m"
// or ".tsd" (any case); NULL when nothing remains. Free with free().
char* ostrelExtractName(const char* folder, const char* path);

#ifdef __cplusplus
}
#endif
