// Helpers of the PKI type tests: decoding and encoding through Buffer, openssl's asn1parse
// listing, openssl's multiline name values, and a small certification authority run by openssl.
#pragma once

#include "Buffer.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Decodes the bytes into a fresh object; a success must consume them all.
template <class T>
int decodeAll(T& value, const peerkit::Bytes& der) {
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    int result = value.decode(&in);
    if (result) {
        EXPECT_EQ(in.getPosition(), der.size());
    }
    return result;
}

// The object's DER; its encodedLength must agree with what it wrote.
template <class T>
peerkit::Bytes encodeAll(const T& value) {
    Buffer out;
    value.encode(&out);
    EXPECT_EQ(value.encodedLength(&out), out.getLength());
    return peerkit::Bytes(out.getData(), out.getData() + out.getLength());
}

// One line of `openssl asn1parse -i`.
struct Asn1Line {
    uint32_t offset;
    int depth;
    uint32_t headerLength;
    uint32_t length;
    bool constructed;
    std::string text;  // what follows "prim:" or "cons:", e.g. "OBJECT :commonName"
};
std::vector<Asn1Line> asn1parse(const std::string& derPath);
// The bytes of one listed element, header included.
peerkit::Bytes elementBytes(const peerkit::Bytes& der, const Asn1Line& line);
// The name asn1parse gives an OBJECT IDENTIFIER of dotted text ("X509v3 Key Usage").
std::string opensslObjectName(const std::string& dotted);

// The values of `openssl x509 ... -nameopt multiline,utf8,-esc_msb` output (the name's line
// first), one per attribute, in the printed order.
std::vector<std::string> multilineValues(const std::string& output);

// A certification authority of its own folder: an RSA key (2048 bits unless asked otherwise) and a
// self-signed certificate made by openssl req -x509, and the files openssl ca needs to revoke and
// to issue CRLs.
class TestCa {
public:
    TestCa(const peerkit::TempDir& dir, const std::string& subject, int keyBits = 2048);
    const std::string& certificate() const { return certPem; }
    const std::string& key() const { return keyPem; }
    // A new RSA key and a certificate for it signed by openssl x509 -req: version 1 without an
    // extension section, version 3 with one (a section of the configuration text given).
    // Returns the certificate's PEM path; the key is beside it as <name>.key.
    std::string issue(const std::string& name, const std::string& subject,
                      const std::string& serial, const std::string& extensionConfig = "",
                      const std::string& section = "");
    // A new RSA key and a certificate for it signed by openssl ca with the given serial (hex),
    // validity (YYMMDDHHMMSSZ) and extension section; returns the certificate's PEM path.
    std::string signWithCa(const std::string& name, const std::string& subject,
                           const std::string& serialHex, const std::string& startDate,
                           const std::string& endDate, const std::string& extensionConfig,
                           const std::string& section);
    // openssl ca -revoke, with extra arguments such as -crl_reason.
    void revoke(const std::string& certificatePem, const std::vector<std::string>& extra = {});
    // Adds revoked entries straight to the CA's database: serials first, first + 1, ...
    void addRevokedSerials(uint64_t first, int count);
    // The DER of openssl ca -gencrl. With a CRL number (written to the crlnumber file first) the
    // CRL is v2 and carries the extensions of the crlExtensions text ("[crl_ext]" section).
    peerkit::Bytes crl(const std::string& crlNumber = "", const std::string& crlExtensions = "",
                       const std::vector<std::string>& extra = {});

private:
    // A new RSA key and its request; returns the request's path.
    std::string newRequest(const std::string& name, const std::string& subject);
    std::string configPath(bool withCrlNumber, const std::string& crlExtensions) const;

    std::string folder;
    std::string certPem;
    std::string keyPem;
};
