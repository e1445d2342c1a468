// app_driver run as a user would run it: softhsm2 holding the signer's key and certificate, the
// secrets on standard input, the results judged by openssl and pkcs11-tool.
#include "AppTestSupport.h"
#include "SigningTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

struct Fixture {
    TestPki pki;
    SigningToken token;

    Fixture() {
        peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                        pki.f("mario.der")});
        token.writeKey("01", pki.f("mario.key"));
        token.writeCertificate("01", pki.f("mario.der"));
    }

    peerkit::ProgramResult drive(const std::vector<std::string>& arguments,
                                 const std::string& input) const {
        std::vector<std::string> argv = {NEXA_APP_DRIVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = pki.environment();
        env.push_back(std::string("NEXA_PKCS11_MODULE=") + softhsmModule);
        return peerkit::run(argv, input, env);
    }
};

Fixture& fixture() {
    static Fixture* made = new Fixture;
    return *made;
}

std::string freshFolder(const std::string& name) {
    const std::string path = fixture().pki.f(name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

TEST(AppDriver, SignsWithThePinOfStandardInputAndReopensTheResult) {
    Fixture& f = fixture();
    const std::string out = freshFolder("signed");
    peerkit::writeFile(f.pki.f("x.txt"), std::string("contenuto da firmare\n"));
    const peerkit::ProgramResult run =
        f.drive({"sign", f.pki.f("x.txt"), out}, std::string("pin=") + userPin + "\n");
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "alert"),
              std::vector<std::string>{"SefiraX|Firma riuscita con successo!"});
    const std::vector<std::string> verdicts = values(run.output, "firmaValida");
    ASSERT_EQ(verdicts.size(), 1u) << run.output;
    EXPECT_EQ(verdicts[0].substr(0, 36), "Verifica Firma: Firma CAdES OK S/N: ");
    peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    out + "/x.txt.p7m", "-CAfile", f.pki.f("ca.pem"), "-out", out + "/content"});
    peerkit::runOk({"cmp", out + "/content", f.pki.f("x.txt")});
}

TEST(AppDriver, WithoutTheRightPinNothingIsWrittenAndTheExitTellsIt) {
    Fixture& f = fixture();
    peerkit::writeFile(f.pki.f("y.txt"), std::string("altro\n"));
    for (const std::string& input : {std::string(), std::string("pin=87654321\n")}) {
        const std::string out = freshFolder("refused");
        const peerkit::ProgramResult run = f.drive({"sign", f.pki.f("y.txt"), out}, input);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_TRUE(std::filesystem::is_empty(out)) << input;
        EXPECT_EQ(values(run.output, "firmaValida").size(), 0u);
    }
}

TEST(AppDriver, PinCheckAndUsage) {
    Fixture& f = fixture();
    EXPECT_EQ(f.drive({"pin", "check"}, std::string("pin=") + userPin + "\n").status, 0);
    const peerkit::ProgramResult wrong = f.drive({"pin", "check"}, "pin=87654321\n");
    EXPECT_NE(wrong.status, 0);
    EXPECT_FALSE(values(wrong.output, "alert").empty());
    EXPECT_EQ(f.drive({"pin", "check"}, "").status, 1);
    EXPECT_EQ(f.drive({"frobnicate"}, "").status, 64);
}

TEST(AppDriver, FolderBatchSignsEachRegularFileWithOnePin) {
    Fixture& f = fixture();
    const std::string source = freshFolder("batch-src");
    const std::string destination = freshFolder("batch-dest");
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        peerkit::writeFile(source + "/" + name, std::string("file ") + name + "\n");
    peerkit::writeFile(source + "/.hidden", std::string("nascosto\n"));
    std::filesystem::create_directories(source + "/sub");
    const peerkit::ProgramResult run =
        f.drive({"batch", "--folder", source, destination}, std::string("pin=") + userPin + "\n");
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "ok").size(), 3u);
    EXPECT_TRUE(values(run.output, "ko").empty());
    const std::vector<std::string> progress = values(run.output, "progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "0.5/4.5");
    EXPECT_EQ(progress.back(), "4.5/4.5");
    int envelopes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(destination)) {
        ++envelopes;
        peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                        entry.path().string(), "-CAfile", f.pki.f("ca.pem"), "-out",
                        f.pki.f("batch-content")});
    }
    EXPECT_EQ(envelopes, 3);
}

}  // namespace
