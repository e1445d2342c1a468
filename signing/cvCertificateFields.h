// Fields of one certificate (DER, else PEM) read for people: whether it is a qualified signing
// certificate, the holder's names and fiscal code, serial, dates and names. An unreadable
// certificate stores 0x90000037 as the last error. Texts are NUL-terminated within size bytes.
#pragma once

#include <cstddef>

// 1 when the key usage has nonRepudiation, 0 when it has not or there is no key usage, 255 for an
// unreadable certificate.
int cvIsNewCertificate(const unsigned char* certificate, size_t length);
int cvIsNonRepudiation(const unsigned char* certificate, size_t length);
// The first byte of the key usage bits: 0, or -1 (unreadable, or no key usage; *mode unchanged).
int cvGetUsageMode(const unsigned char* certificate, size_t length, unsigned char* mode);
// The subject's givenName / surname / pseudonym in ISO 8859-1 (cvUtf8ToLatin1), and its
// serialNumber (the holder's fiscal code) as stored, of a certificate with nonRepudiation: 0, or
// -1 with an empty text for any other certificate or a missing attribute.
int cvGetFirstName(const unsigned char* certificate, size_t length, char* out, size_t size);
int cvGetLastName(const unsigned char* certificate, size_t length, char* out, size_t size);
int cvGetPseudonym(const unsigned char* certificate, size_t length, char* out, size_t size);
int cvGetCodFisc(const unsigned char* certificate, size_t length, char* out, size_t size);
// The serial number when its value fits in four bytes; -1 for longer or negative ones and for an
// unreadable certificate.
long cvX509GetSerial(const unsigned char* certificate, size_t length);
// notBefore and notAfter as 14 digits YYYYMMDDhhmmss (UTC) into areas of at least 15 bytes; the
// century follows the stored time (UTCTime years 50-99 are 19xx). 0, or -1.
int cvGetCertDate(const unsigned char* certificate, size_t length, char* notBefore, char* notAfter);
// The issuer's commonName in ISO 8859-1: 0, or -1 with an empty text.
int cvGetIssuerName(const unsigned char* certificate, size_t length, char* out, size_t size);
// The subject on one line, comma-separated, escaped as RFC 2253 asks except for non-ASCII bytes,
// names in the order they are stored: 0, or -1.
int cvSubjectOneLine(const unsigned char* certificate, size_t length, char* out, size_t size);
