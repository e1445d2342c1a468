/*
 * Answers questions about a certificate given as DER or PEM bytes: usage, holder names, serial,
 * dates, issuer and subject line. Each call parses the bytes afresh through readCertificate, which
 * stores cvErrCertificateRead on failure, then copies its answer into the caller's buffer. The
 * holder's fields are given only for certificates with nonRepudiation; issuer, subject, dates and
 * serial have no such condition.
 */
#include "cvCertificateFields.h"

#include "TokenSession.h"
#include "certificates.h"
#include "cvCertificateText.h"
#include "cvCrypto.h"
#include "digests.h"
#include "opensslPointers.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Lies outside the 0 and 1 that cvIsNewCertificate gives as answers, so a failed read cannot be
// taken for "no".
constexpr int unreadable = 255;

// The certificate, or null with the failure stored.
X509Ptr readCertificate(const unsigned char* certificate, size_t length) {
    openSslStart();
    X509Ptr x = certificate ? certificateFromEither(certificate, length) : nullptr;
    if (!x)
        tokenSession().lastError = cvErrCertificateRead;
    return x;
}

// A certificate without keyUsage reads as 0 here and so counts as not having nonRepudiation.
bool hasNonRepudiation(X509* x) {
    return (keyUsageByte(x, 0) & KU_NON_REPUDIATION) != 0;
}

// The text, cut to the area, NUL-terminated; false for no area.
bool putText(const std::string& text, char* out, size_t size) {
    if (!out || size == 0)
        return false;
    // One byte is kept for the NUL: "Rossi" in an area of 5 becomes "Ross". The size test above
    // keeps size - 1 from wrapping round at zero.
    const size_t kept = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), kept);
    out[kept] = '\0';
    return true;
}

// The name entry in ISO 8859-1: 0, or -1 with an empty text when it is missing.
int latin1Entry(X509_NAME* name, int nid, char* out, size_t size) {
    const std::string text = nameEntryText(name, nid);
    // Copied before the test for an empty text, so a missing entry also clears what the area held.
    if (!putText(text, out, size))
        return -1;
    if (text.empty())
        return -1;
    size_t length = std::strlen(out);
    // Converting in place fits, since a character takes no more bytes in ISO 8859-1 than in UTF-8.
    cvUtf8ToLatin1(out, &length);
    return 0;
}

// The holder's attribute of a certificate with nonRepudiation.
int holderEntry(const unsigned char* certificate, size_t length, int nid, bool latin1, char* out,
                size_t size) {
    // Emptied first, so an unreadable certificate or one without nonRepudiation leaves no old text
    // behind.
    putText("", out, size);
    X509Ptr x = readCertificate(certificate, length);
    if (!x || !hasNonRepudiation(x.get()))
        return -1;
    X509_NAME* subject = X509_get_subject_name(x.get());
    if (latin1)
        return latin1Entry(subject, nid, out, size);
    const std::string text = nameEntryText(subject, nid);
    return !text.empty() && putText(text, out, size) ? 0 : -1;
}

bool timeDigits(const ASN1_TIME* time, char* out) {
    struct tm t = {};
    // Fourteen digits and the NUL, as in 20240131120000, so out needs 15 bytes. The time is in
    // UTC, and any other length counts as failure.
    return out && ASN1_TIME_to_tm(time, &t) == 1 && strftime(out, 15, "%Y%m%d%H%M%S", &t) == 14;
}

}  // namespace

// Tells whether keyUsage has nonRepudiation, whatever the name suggests: 1 for yes, 0 for no, 255
// when the certificate cannot be read.
int cvIsNewCertificate(const unsigned char* certificate, size_t length) {
    X509Ptr x = readCertificate(certificate, length);
    if (!x)
        return unreadable;
    return hasNonRepudiation(x.get()) ? 1 : 0;
}

int cvIsNonRepudiation(const unsigned char* certificate, size_t length) {
    return cvIsNewCertificate(certificate, length);
}

int cvGetUsageMode(const unsigned char* certificate, size_t length, unsigned char* mode) {
    X509Ptr x = readCertificate(certificate, length);
    if (!x || !mode)
        return -1;
    // With -1 as the fallback, a missing keyUsage is an error, distinct from a first byte of 0;
    // mode is then left unchanged.
    const int usage = keyUsageByte(x.get(), -1);
    if (usage < 0)
        return -1;
    *mode = static_cast<unsigned char>(usage);
    return 0;
}

int cvGetFirstName(const unsigned char* certificate, size_t length, char* out, size_t size) {
    return holderEntry(certificate, length, NID_givenName, true, out, size);
}

int cvGetLastName(const unsigned char* certificate, size_t length, char* out, size_t size) {
    return holderEntry(certificate, length, NID_surname, true, out, size);
}

int cvGetPseudonym(const unsigned char* certificate, size_t length, char* out, size_t size) {
    return holderEntry(certificate, length, NID_pseudonym, true, out, size);
}

int cvGetCodFisc(const unsigned char* certificate, size_t length, char* out, size_t size) {
    return holderEntry(certificate, length, NID_serialNumber, false, out, size);
}

long cvX509GetSerial(const unsigned char* certificate, size_t length) {
    X509Ptr x = readCertificate(certificate, length);
    if (!x)
        return -1;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    // Only non-negative serials of up to four bytes are given; a longer one, common in practice,
    // returns -1 without storing an error here.
    if (ASN1_STRING_type(serial) != V_ASN1_INTEGER || ASN1_STRING_length(serial) > 4)
        return -1;
    long value = 0;
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    // Big-endian bytes: 01 02 gives 1 * 256 + 2 = 258.
    for (int i = 0; i < ASN1_STRING_length(serial); ++i)
        value = (value << 8) | bytes[i];
    return value;
}

int cvGetCertDate(const unsigned char* certificate, size_t length, char* notBefore,
                  char* notAfter) {
    X509Ptr x = readCertificate(certificate, length);
    if (!x)
        return -1;
    // notBefore is written first, so it may already be filled when notAfter fails and the result
    // is -1.
    return timeDigits(X509_get0_notBefore(x.get()), notBefore) &&
                   timeDigits(X509_get0_notAfter(x.get()), notAfter)
               ? 0
               : -1;
}

int cvGetIssuerName(const unsigned char* certificate, size_t length, char* out, size_t size) {
    putText("", out, size);
    X509Ptr x = readCertificate(certificate, length);
    if (!x)
        return -1;
    return latin1Entry(X509_get_issuer_name(x.get()), NID_commonName, out, size);
}

int cvSubjectOneLine(const unsigned char* certificate, size_t length, char* out, size_t size) {
    putText("", out, size);
    X509Ptr x = readCertificate(certificate, length);
    if (!x)
        return -1;
    BioChainPtr bio(BIO_new(BIO_s_mem()));
    // Clearing ESC_MSB keeps accented letters as UTF-8 instead of backslash escapes, and clearing
    // DN_REV keeps the certificate's own order, such as C=IT,O=Example,CN=Name, where RFC 2253
    // would start from the CN.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_DN_REV;
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(x.get()), 0, flags) < 0)
        return failWith(cvErrMemoryStream, -1);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &text);
    return putText(std::string(text, size_t(n)), out, size) ? 0 : -1;
}
