/*
 * Makes test fixtures with the openssl program, through runOk, so a failing command fails the
 * current test but still returns whatever output there was.
 */
#include "testing/peerkit/peerkit.h"

namespace peerkit {

Bytes opensslGenstr(const std::string& genstr) {
    return bytesOf(runOk({"openssl", "asn1parse", "-genstr", genstr, "-noout", "-out", "-"}));
}

// Uses fixed file names in dir, so a second call with the same folder overwrites the first one's
// files.
Bytes opensslGenconf(const TempDir& dir, const std::string& config) {
    writeFile(dir / "genconf.cnf", config);
    runOk({"openssl", "asn1parse", "-genconf", dir.file("genconf.cnf"), "-noout", "-out",
           dir.file("genconf.der")});
    return readFile(dir / "genconf.der");
}

TestSigner makeTestSigner(const TempDir& dir) {
    TestSigner s{dir.file("signer.pem"), dir.file("signer.key")};
    runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", s.key, "-out", s.certificate, "-subj", "/CN=Nexa Test Signer",
           "-days", "2"});
    return s;
}

// Naming a provider stops openssl from loading the default one by itself, hence both. Without
// padding, block modes need input of whole blocks.
Bytes opensslEnc(const std::vector<std::string>& options, const Bytes& input) {
    std::vector<std::string> argv = {"openssl",   "enc",     "-provider", "legacy",
                                     "-provider", "default", "-nopad"};
    argv.insert(argv.end(), options.begin(), options.end());
    return bytesOf(runOk(argv, std::string(input.begin(), input.end())));
}

}  // namespace peerkit
