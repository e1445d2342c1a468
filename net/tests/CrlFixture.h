// A CRL made by `openssl ca -gencrl` for the network tests: a fresh EC CA in the folder and the
// given number of revoked certificates. Returns the DER, also left in the folder as crl.der.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <cstdio>
#include <string>

inline peerkit::Bytes makeCrl(const peerkit::TempDir& dir, int revoked = 0) {
    using namespace peerkit;
    runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-subj", "/CN=Test CA", "-keyout", dir.file("ca.key"), "-out",
           dir.file("ca.pem"), "-days", "30"});
    std::string index;
    for (int i = 0; i < revoked; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "R\t301231000000Z\t240101000000Z\t%06X\tunknown\t/CN=x\n",
                      i + 1);
        index += line;
    }
    writeFile(dir / "index.txt", index);
    writeFile(dir / "crlnumber", std::string("01\n"));
    writeFile(dir / "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + dir.file("index.txt") +
                                  "\ncrlnumber=" + dir.file("crlnumber") +
                                  "\ndefault_md=sha256\ndefault_crl_days=30\n");
    runOk({"openssl", "ca", "-batch", "-gencrl", "-config", dir.file("ca.cnf"), "-keyfile",
           dir.file("ca.key"), "-cert", dir.file("ca.pem"), "-out", dir.file("crl.pem")});
    runOk({"openssl", "crl", "-in", dir.file("crl.pem"), "-outform", "DER", "-out",
           dir.file("crl.der")});
    return readFile(dir / "crl.der");
}
