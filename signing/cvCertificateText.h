// Texts about the token for people: the listing of its certificates with their main fields, the
// subject name of one certificate, the module, slot and token report, and the strict UTF-8 reading
// that reduces stored names to one byte per character (ISO 8859-1 for Latin letters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// The token's certificates, each as "Label : <label>\n", "CKA_ID : <id>\n" and the printed
// certificate reduced by cvParseCertText, followed by a newline. A CKA_ID prints as its bytes when
// all of them are graphic ASCII (no blanks) and do not read as the hex form, else as "0x" and
// lower-case hex digits. Every certificate is listed. The listing goes to text (NUL-terminated):
// when it fits, *size becomes its length; when it does not, the first *size - 1 bytes and a NUL
// are written and *size is left as it was, so a caller can tell and ask again with more room. The
// number of certificates, or -1 with the failure stored.
int cvFindCertsInfo(char* text, size_t* size);
// Keeps the issuer, validity, subject, authority key identifier, key usage, CRL distribution
// points, extended key usage and subject key identifier of a certificate printed by OpenSSL, tidied
// of repeated blanks and empty lines. The result never outgrows the text it replaces.
void cvParseCertText(char* text);
// The subject's commonName in ISO 8859-1 (cvUtf8ToLatin1), NUL-terminated within size bytes, of a
// DER or PEM certificate. 0, or -1.
int cvCertSubjectText(const unsigned char* certificate, size_t length, char* out, size_t size);
// Each well-formed UTF-8 sequence becomes the low eight bits of its code point; the text stops at
// the first malformed one. *length: the bytes in, the characters out.
void cvUtf8ToLatin1(char* text, size_t* length);
// One UTF-8 sequence: the lead byte (-1 for the end of the input) and the bytes after it, which
// end at a NUL. 0 with the code point and the sequence length, or -1 for a malformed one
// (overlong forms, beyond 0x10FFFF, 0xFFFE and 0xFFFF; encoded surrogates are accepted).
int cvUtf8Decode(long* codePoint, int lead, const unsigned char* following, int* length);
// The same read from a byte source: the lead byte and the bytes after it are taken from the
// stream; a byte that does not continue the sequence is put back. At the end of the stream the
// code point is -1 with length 1.
int cvUtf8Decode(long* codePoint, std::istream& source, int* length);
// The classic encoding in one to six bytes; 0 for a value that is well formed (at most 0x10FFFF,
// not 0xFFFE or 0xFFFF), -1 otherwise (negative values: length 0).
int cvUtf8Encode(long codePoint, unsigned char* out, int* length);
// The report of the module, the session's slot and its token, NUL-terminated within size bytes.
// 0, or -1 (the text written so far stays).
int cvGetCardInfo(char* out, size_t size);
// Every occurrence of what replaced, the search going on after each replacement.
std::string cvReplaceAll(std::string text, const std::string& what, const std::string& by);
std::string cvConcat(const std::string& first, const std::string& second);
// The size of the file in bytes; 0 when it cannot be opened.
uint64_t cvFileSize(const char* path);

// A certificate object of the token as the listing reads it.
struct TokenCertificate {
    std::vector<unsigned char> id;
    std::string label;
    std::vector<unsigned char> value;
};
// The token's certificate objects in the token's order; false with the failure stored.
bool tokenCertificates(std::vector<TokenCertificate>* certificates);
// A CKA_ID as the listing prints it, and back (both forms are read).
std::string ckaIdText(const std::vector<unsigned char>& id);
std::vector<unsigned char> ckaIdFromText(const std::string& text);
