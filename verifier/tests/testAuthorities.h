// The test PKI of the engine's signed-file tests: extension sections for signers and a
// time-stamping authority, the `openssl ts -reply` configuration, and a root made by openssl.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <string>

constexpr const char* signerAndTsaExtensions =
    "[signer_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[tsa_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
    "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n";

// SERIAL stands for the path of the serial file.
constexpr const char* timeStampAuthorityConfig =
    "[t]\nserial=SERIAL\nsigner_digest=sha256\ndefault_policy=1.2.3.4\ndigests=sha256\n"
    "ess_cert_id_alg=sha256\naccuracy=secs:1\nordering=no\ntsa_name=no\n";

// A self-signed root "CN=Test Root" of 30 days, RSA 2048, in base.key and base.pem.
inline void makeTestRoot(const std::string& base) {
    peerkit::runOk({"openssl",  "req",
                    "-x509",    "-newkey",
                    "rsa:2048", "-nodes",
                    "-keyout",  base + ".key",
                    "-out",     base + ".pem",
                    "-subj",    "/CN=Test Root",
                    "-days",    "30",
                    "-addext",  "keyUsage=critical,keyCertSign,cRLSign",
                    "-addext",  "basicConstraints=critical,CA:TRUE",
                    "-addext",  "subjectKeyIdentifier=hash"});
}
