// X.509 certificates of the token as OpenSSL objects: reading DER and PEM, writing PEM, key usage
// and validity.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;

struct X509Free {
    void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the bytes are not exactly one certificate.
X509Ptr certificateFromDer(const unsigned char* der, size_t n);
// The first certificate of a PEM text; a PEM key password is never supplied.
X509Ptr certificateFromPem(const char* pem, size_t n);
// DER, or else PEM.
X509Ptr certificateFromEither(const unsigned char* bytes, size_t n);
bool pemOf(X509* certificate, std::string* pem);
// The first entry of the name with the NID as UTF-8; empty when it has none.
std::string nameEntryText(X509_NAME* name, int nid);
bool derOf(X509* certificate, std::string* der);
// The first byte of the keyUsage bits, or previous when the certificate has none.
int keyUsageByte(X509* certificate, int previous);
// notBefore <= when <= notAfter, for UTCTime and GeneralizedTime bounds alike.
bool validAt(X509* certificate, time_t when);
