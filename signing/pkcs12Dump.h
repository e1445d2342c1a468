// The listing of a PKCS#12 file's bags: certificates as "subject=" and "issuer=" lines in
// OpenSSL's one-line form followed by the PEM certificate, keys as PEM private keys enciphered
// with DES-EDE3-CBC under the file's password. Results 1 dumped, 0 failure.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs12.h>

inline constexpr int cvDumpNoKeys = 0x1;
inline constexpr int cvDumpNoCertificates = 0x2;
inline constexpr int cvDumpInformation = 0x4;
inline constexpr int cvDumpWithLocalKeyId = 0x8;
inline constexpr int cvDumpWithoutLocalKeyId = 0x10;

// Every authenticated safe: data parts directly, password-encrypted parts deciphered, others
// skipped.
int cvDumpPkcs12(BIO* out, PKCS12* p12, const char* password, int flags);
int cvDumpBags(BIO* out, const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int flags);
// A key bag's key, a shrouded key bag's key deciphered with the password, a certificate bag
// (subject to the certificate flags), a nested safe-contents bag; any other type is named on the
// error stream.
int cvDumpBag(BIO* out, const PKCS12_SAFEBAG* bag, const char* password, int flags);
int cvPrintSubjectIssuer(BIO* out, X509* certificate);
// Decodes the PBE parameters of an encrypted part; 1 when they are PBE parameters.
int cvCheckPbeParam(const X509_ALGOR* algorithm);
