// The verification bridge of the service classes on the real engine: a CAdES file signed by
// openssl under a test CA is verified, twice in one launch, against the trusted-CA list of the
// data folder; a changed byte of the content is not.
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Builds a small signing chain in a temporary folder: a test CA, a user certificate issued by it,
// a signed document, and the data folder that makes the CA trusted. The constructor does all of it
// in that order, since each step reads files from the ones before; verify() then runs the services
// tool on the files given. The folder must stay the first member, because the two paths after it
// are initialised from it.
struct Signed {
    peerkit::TempDir dir;
    std::string envelope = dir.file("documento.txt.p7m");
    std::string data = dir.file("data");

    Signed() {
        const auto f = [&](const char* name) { return dir.file(name); };
        peerkit::runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        f("ca.key"), "-subj", "/C=IT/O=Prova/CN=Prova CA", "-days", "30", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                        "basicConstraints=critical,CA:true", "-out", f("ca.pem")});
        peerkit::runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f("user.key"),
                        "-subj", "/C=IT/O=Prova/CN=Mario Rossi", "-out", f("user.csr")});
        // openssl x509 -req takes the extensions from this file, so the user certificate gets its
        // nonRepudiation usage here and not from the request.
        peerkit::writeFile(f("user.ext"), std::string("keyUsage=critical,nonRepudiation\n"));
        peerkit::runOk({"openssl", "x509", "-req", "-in", f("user.csr"), "-CA", f("ca.pem"),
                        "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "30", "-extfile",
                        f("user.ext"), "-out", f("user.pem")});
        peerkit::writeFile(f("documento.txt"), std::string("Documento da verificare\n"));
        // With -nodetach the document is stored inside the envelope, where the test can change it.
        // With -binary its bytes are signed as they are, without line-ending conversion.
        peerkit::runOk({"openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-md",
                        "sha256", "-in", f("documento.txt"), "-signer", f("user.pem"), "-inkey",
                        f("user.key"), "-outform", "DER", "-out", envelope});
        // The engine's own driver writes the trusted-CA list file into the data folder.
        std::filesystem::create_directories(data);
        peerkit::runOk({NEXA_OSTREL_DRIVER, f("ca.pem"), data, envelope});
    }

    peerkit::ProgramResult verify(const std::vector<std::string>& files) {
        std::vector<std::string> argv = {NEXA_SERVICES_TOOL_ENGINE, "verify"};
        argv.insert(argv.end(), files.begin(), files.end());
        // The data folder holds the list with the test CA. The configuration and temporary folders
        // also point inside the test's own directory, which keeps the user's settings out of the
        // run.
        return peerkit::run(argv, {},
                            {"NEXA_DATA_DIR=" + data, "XDG_CONFIG_HOME=" + dir.file("config"),
                             "TMPDIR=" + dir.path().string()});
    }
};

TEST(EngineBridge, SignedFilesVerifyTwiceInOneLaunchAndChangedOnesDoNot) {
    Signed s;
    // The same envelope is passed twice to one process, so state left by the first verification
    // would show in the second.
    const auto good = s.verify({s.envelope, s.envelope});
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(good.output, "verify 1\nverify 1\nOK\n");

    auto bytes = peerkit::readFile<peerkit::Bytes>(s.envelope);
    const std::string text = "Documento da verificare";
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    // Guards the change below: without a match there would be no byte to flip.
    ASSERT_NE(at, bytes.end());
    *at ^= 0x01;
    // Only one bit differs, the first letter going from D to E. The lengths are unchanged, so the
    // envelope still parses and only the signed digest disagrees.
    const std::string changed = s.dir.file("cambiato.p7m");
    peerkit::writeFile(changed, bytes);
    const auto bad = s.verify({changed});
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.output, "verify 0\nNON VERIFICATO\n");
}

}  // namespace
