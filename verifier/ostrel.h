// The verification engine's C interface: process-wide engine state (one software-token device,
// one trust store, one verifier, one open report), settings, one verification per call, and the
// XML report. Meant for one calling thread at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Puts the engine's time zone in force: TZ as the process has it, else "CET". ostrelInit does it
// too, but a program with threads calls it first, before it starts any: adding to the environment
// races with every other thread reading it (getenv, localtime). Once TZ is set nothing changes.
void ostrelUseZone(void);
// CA and CRL folders (NULL: "."), log target (NULL: none), CRL download mode (1-4). A repeated
// call replaces the trust store and the verifier. The result's low byte is 1: nothing it does
// fails.
int ostrelInit(const char* caFolder, const char* crlFolder, const char* logTarget, int mode);
// ostrelInit without a CRL folder.
int ostrelInitSimple(const char* caFolder, const char* logTarget, int mode);
// ostrelInit without a CRL folder, then the signers' and the time-stamps' CRL checks on unless
// their mode is 4 (local CRLs only), then the log level. reserved is not read. 1.
int ostrelInitEx(const char* caFolder, const char* logTarget, int logLevel, void* reserved,
                 int mode, int timeStampMode);
// Lines of at most this level (above 7: 7) go to the log target of ostrelInit; 255 shuts the
// engine down (only ostrelInit may follow).
void ostrelSetLogLevel(int level);
// The level set, -1 when none.
int ostrelGetLogLevel(void);
void ostrelPrintVersion(void);
// An HTTP proxy (user and password both given or both NULL) for CRL, OCSP and server traffic;
// NULL or port 0 switches it off. 1 when a proxy is now used.
int ostrelSetHttpProxy(const char* host, int port, const char* user, const char* password);
// A SOCKS 5 server for connections outside the local interfaces' networks; 1 when set.
int ostrelSetSocksProxy(const char* host, int port, const char* user, const char* password);
// Seconds each network wait of CRL retrieval and of the verification server may take.
void ostrelSetNetworkTimeout(int seconds);
void ostrelSetOcspTimeout(int seconds);
// Asks a CRL's source for its modification time before downloading it again.
void ostrelSetCrlFreshnessQuery(int on);
// NULL-terminated "address/mask" texts (dotted, blanks around the parts ignored) reached without
// the SOCKS server; 1 when every entry was taken, 0 otherwise.
int ostrelSetAccessList(char** entries);
// A host: certificates are checked by that verification server (port 0: its default), result 0.
// NULL: local checks again, result 1.
int ostrelSetServer(const char* host, int port);
// Downloads every CRL of the cache again and saves the cache when it changed; 1 or 0 (5151,
// 5155 logged). 1 at once in remote mode.
int ostrelRefreshCrlCache(void);
// Add to the loaded CA list (not saved): one DER or PEM certificate; every PEM or Base64
// certificate of the file; every certificate of a trusted list, its signature not checked.
// 1 or 0 (5195 logged); 1 at once in remote mode.
int ostrelAddCaCertificate(const char* path);
int ostrelAddCaCertificatesPem(const char* path);
int ostrelAddTrustedListCertificates(const char* path);
// Replaces the trusted-CA list with the certificates of a trusted list (XML) and saves it, but
// only when the list's signature verifies, every check passing, with the named certificate (DER
// or PEM) as a signer's; 1 or 0. The certificate is trusted for that check only: on any failure
// the CA list is the saved one again.
int ostrelImportTrustedList(const char* listPath, const char* certificatePath);
// Replaces the trusted-CA list with every certificate of the file and saves it; 1 or 0.
int ostrelLoadCaList(const char* path);
// NULL or empty: the report goes to standard output.
void ostrelSetReportPath(const char* path);
void ostrelSetReportCompact(int compact);
void ostrelSetCrlCheckPkcs7(int on);
void ostrelSetCrlCheckTimeStamp(int on);
void ostrelSetCaCrlCheck(int on);
void ostrelSetOcspCheck(int on);
// Envelope parts extracted from M7M and TSD files (beside the extracted content, with the
// extract flag) are written as Base64 text; off by default: as they stood.
void ostrelSetExtractBase64(int on);
void ostrelDisableValidityCheck(int off);
void ostrelSetExpiredCrlIsError(int on);
void ostrelSetSha1July2011Mode(int mode);
void ostrelDisableSha1July2011Check(int off);
void ostrelSetNestedSignatureMode(int mode);
// The signers' and time-stamps' CRL checks: on unless the download mode is 4.
void ostrelSetCrlCheckPkcs7Mode(int mode);
void ostrelSetCrlCheckTimeStampMode(int mode);
// 1 switches the check off, 0 on (the default: off / on).
void ostrelDisableSigningCertificateCheck(int off);
void ostrelDisableSha1August2010Check(int off);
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
