// app_driver's batches as a user runs them, over softhsm2 holding Mario Rossi's key and
// certificate: a folder of a hundred files signed with one PIN entry, and time-stamped batches
// against testing/tsa's stand-in (envelopes and PDFs), the credentials typed as standard-input
// lines. openssl cms and ts, pdfsig and qpdf judge the results.
#include "AppTestSupport.h"
#include "SigningTestSupport.h"
#include "testing/peerkit/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

struct Fixture {
    TestPki pki;
    SigningToken token;
    TsaStandIn standIn{pki.f("tsa")};
    std::unique_ptr<peerkit::Peer> tsa;
    std::string url;

    Fixture() {
        peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                        pki.f("mario.der")});
        token.writeKey("01", pki.f("mario.key"));
        token.writeCertificate("01", pki.f("mario.der"));
        writeA4Pdf(pki.data + "/PosizioneFirma.pdf");
        peerkit::writeFile(standIn.folder() + "/credentials", std::string("utente\nsegreto\n"));
        tsa = std::make_unique<peerkit::Peer>(std::vector<std::string>{
            "/usr/bin/python3", TsaStandIn::script(), "serve", "{port}", standIn.folder()});
        url = "http://127.0.0.1:" + std::to_string(tsa->port()) + "/cdie/DtsService";
        peerkit::writeFile(
            pki.data + "/Pref.plist",
            "<plist><dict><key>MarcaturaUrl</key><string>" + url + "</string></dict></plist>");
    }

    peerkit::ProgramResult drive(const std::vector<std::string>& arguments,
                                 const std::string& input) const {
        std::vector<std::string> argv = {NEXA_APP_DRIVER, "batch"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = pki.environment();
        env.push_back(std::string("NEXA_PKCS11_MODULE=") + softhsmModule);
        env.push_back("NEXA_TSA_URL=" + url);
        return peerkit::run(argv, input, env);
    }
};

// Made once for the process and gone at its end, the stand-in stopped with it.
Fixture& fixture() {
    static Fixture made;
    return made;
}

std::string freshFolder(const std::string& name) {
    const std::string path = fixture().pki.f(name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

const std::string pinLine = std::string("pin=") + userPin + "\n";
const std::string credentialLines = "user=utente\npassword=segreto\n";

bool envelopeVerifies(const std::string& envelope, const std::string& original) {
    const std::string content = envelope + ".content";
    const bool ok = peerkit::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                  envelope, "-CAfile", fixture().pki.f("ca.pem"), "-out", content})
                            .status == 0 &&
                    peerkit::run({"cmp", content, original}).status == 0;
    std::filesystem::remove(content);
    return ok;
}

// True when the CMS signature's one signer carries one time-stamp token that openssl ts -verify
// accepts for the SHA-256 of its signature value.
bool stamped(const std::string& signature) {
    const std::string prefix = signature + ".stamp";
    std::istringstream line(peerScript({"timestamps", signature, prefix}));
    const std::vector<std::string> signer{std::istream_iterator<std::string>(line),
                                          std::istream_iterator<std::string>()};
    return signer.size() == 4 && signer[3] == "1" &&
           fixture().standIn.tokenVerifies(prefix + "-0-0.der", signer[2]);
}

// The CMS signature of a PDF's signature dictionary, written as DER beside it.
std::string pdfSignature(const std::string& pdf) {
    const char* const script =
        "import binascii, re, sys\n"
        "from asn1crypto import cms\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "hexed = re.search(rb'/Contents\\s*<([0-9A-Fa-f]+)>', data).group(1)\n"
        "info = cms.ContentInfo.load(binascii.unhexlify(hexed), strict=False)\n"
        "open(sys.argv[2], 'wb').write(info.dump(force=True))\n";
    const std::string out = pdf + ".cms";
    peerkit::runOk({"/usr/bin/python3", "-c", script, pdf, out});
    return out;
}

// A hundred files, a hidden one and a subfolder: exactly a hundred envelopes with one PIN entry,
// each verifying and holding its file; progress in halves from 0.5/101.5 to 101.5/101.5.
TEST(BatchDriver, AFolderOfAHundredFilesIsSignedWithOnePinEntry) {
    Fixture& f = fixture();
    const std::string source = freshFolder("cento");
    const std::string destination = freshFolder("cento-firmati");
    for (int i = 0; i < 100; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%03d.bin", i);
        peerkit::writeFile(source + "/" + name, peerkit::Bytes(1024 + 37 * i, uint8_t(i)));
    }
    peerkit::writeFile(source + "/.hidden", std::string("nascosto\n"));
    std::filesystem::create_directories(source + "/sub");
    const peerkit::ProgramResult run = f.drive({"--folder", source, destination}, pinLine);
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "ok").size(), 100u);
    EXPECT_TRUE(values(run.output, "ko").empty());
    const std::vector<std::string> progress = values(run.output, "progress");
    ASSERT_EQ(progress.size(), 102u) << testing::PrintToString(progress);
    EXPECT_EQ(progress.front(), "0.5/101.5");
    EXPECT_EQ(progress[1], "1.5/101.5");
    EXPECT_EQ(progress.back(), "101.5/101.5");
    size_t envelopes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(destination)) {
        ++envelopes;
        const std::string name = entry.path().filename().string();
        ASSERT_EQ(entry.path().extension(), ".p7m") << name;
        EXPECT_TRUE(
            envelopeVerifies(entry.path().string(), source + "/" + entry.path().stem().string()))
            << name;
    }
    EXPECT_EQ(envelopes, 100u);
}

// "Firma e Marca" of files: each envelope's signature carries a token of the stand-in's
// authority; without the credentials nothing is signed.
TEST(BatchDriver, MarkedEnvelopesCarryTokensTheAuthorityAccepts) {
    Fixture& f = fixture();
    const std::string in = freshFolder("marcati");
    const std::string out = freshFolder("marcati-firmati");
    std::vector<std::string> arguments = {"--marked", "--folder", in, out};
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        peerkit::writeFile(in + "/" + name, std::string("da firmare e marcare: ") + name + "\n");
    const peerkit::ProgramResult run = f.drive(arguments, pinLine + credentialLines);
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "ok").size(), 3u) << run.output;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        const std::string envelope = out + "/" + name + ".p7m";
        EXPECT_TRUE(envelopeVerifies(envelope, in + "/" + name)) << name;
        EXPECT_TRUE(stamped(envelope)) << name;
    }
    // The stand-in refuses other credentials: nothing is written.
    const std::string refused = freshFolder("marcati-rifiutati");
    const peerkit::ProgramResult wrong =
        f.drive({"--marked", "--folder", in, refused}, pinLine + "user=utente\npassword=altro\n");
    EXPECT_NE(wrong.status, 0) << wrong.output;
    EXPECT_FALSE(values(wrong.output, "alert").empty()) << wrong.output;
    EXPECT_TRUE(std::filesystem::is_empty(refused));
}

// PAdES with the mark: b.pdf gives b-firmato-marcato.pdf, valid for pdfsig, clean for qpdf,
// around the sample page's default centre, its signature carrying a verifying token; a.txt is
// still an envelope, time-stamped too.
TEST(BatchDriver, MarkedPadesBatchWritesTimeStampedPdfs) {
    Fixture& f = fixture();
    const std::string in = freshFolder("pades-marcati");
    writeA4Pdf(in + "/b.pdf");
    peerkit::writeFile(in + "/a.txt", std::string("testo\n"));
    const peerkit::ProgramResult run =
        f.drive({"--pades", "--marked", in + "/a.txt", in + "/b.pdf"}, pinLine + credentialLines);
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "ok").size(), 2u) << run.output;
    const std::string pdf = in + "/b-firmato-marcato.pdf";
    const peerkit::ProgramResult check = peerkit::run({"pdfsig", pdf});
    EXPECT_NE(check.output.find("Signature is Valid."), std::string::npos) << check.output;
    EXPECT_EQ(peerkit::run({"qpdf", "--check", pdf}).status, 0);
    EXPECT_EQ(signatureWidgetRect(pdf), "375 727 575 807\n");
    EXPECT_TRUE(stamped(pdfSignature(pdf)));
    EXPECT_TRUE(envelopeVerifies(in + "/a.txt.p7m", in + "/a.txt"));
    EXPECT_TRUE(stamped(in + "/a.txt.p7m"));
}

}  // namespace
