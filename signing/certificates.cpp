/*
 * Turns certificate bytes into OpenSSL objects and back, and answers small questions about them.
 * Parsed certificates travel as X509Ptr, so they are freed on all paths, while the query functions
 * borrow a raw pointer and leave ownership with the caller. Failures come back as null, false or
 * an empty text; no session error is stored here.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// An empty password is answered at once; without a callback OpenSSL would prompt on the terminal.
int noPassword(char*, int, int, void*) {
    return 0;
}

}  // namespace

void X509Free::operator()(X509* x) const {
    X509_free(x);
}

X509Ptr certificateFromDer(const unsigned char* der, size_t n) {
    if (!der || n == 0 || n > LONG_MAX)
        return nullptr;
    const unsigned char* p = der;
    X509Ptr certificate(d2i_X509(nullptr, &p, long(n)));
    // d2i_X509 moves p past what it parsed, so trailing bytes show up here: a 900-byte certificate
    // in 902 bytes leaves p at der + 900 and is refused.
    if (certificate && p != der + n)
        certificate.reset();
    return certificate;
}

X509Ptr certificateFromPem(const char* pem, size_t n) {
    if (!pem || n == 0 || n > INT_MAX)
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem, int(n)));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr) : nullptr);
}

X509Ptr certificateFromEither(const unsigned char* bytes, size_t n) {
    X509Ptr certificate = certificateFromDer(bytes, n);
    return certificate ? std::move(certificate)
                       : certificateFromPem(reinterpret_cast<const char*>(bytes), n);
}

bool pemOf(X509* certificate, std::string* pem) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return false;
    const long n = BIO_get_mem_data(bio.get(), &text);
    pem->assign(text, size_t(n));
    return true;
}

bool derOf(X509* certificate, std::string* der) {
    // The first call only measures; the second writes and advances p, which is why a copy of the
    // pointer is passed.
    const int n = i2d_X509(certificate, nullptr);
    if (n <= 0)
        return false;
    der->resize(size_t(n));
    unsigned char* p = reinterpret_cast<unsigned char*>(der->data());
    return i2d_X509(certificate, &p) == n;
}

int keyUsageByte(X509* certificate, int previous) {
    auto* usage = static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr));
    if (!usage)
        return previous;
    const int result = ASN1_STRING_length(usage) >= 1 ? ASN1_STRING_get0_data(usage)[0] : previous;
    ASN1_BIT_STRING_free(usage);
    return result;
}

bool validAt(X509* certificate, time_t when) {
    // ASN1_TIME_cmp_time_t gives -2 for an unreadable time, so the accepted results are named one
    // by one; a plain "<= 0" would let that error pass as a valid notBefore.
    const int notBefore = ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), when);
    const int notAfter = ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), when);
    return (notBefore == -1 || notBefore == 0) && (notAfter == 1 || notAfter == 0);
}

std::string nameEntryText(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (n < 0)
        return {};
    std::string text(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
    return text;
}
