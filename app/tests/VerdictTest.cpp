// SefiraX through its verdict hook on envelopes made by openssl: the signer box of each entry, the
// toolbar, the preview page, the content saved as openssl extracts it, and files that are no
// envelope opening unsigned.
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include "testing/peerkit/launcher.h"

#include <algorithm>
#include <filesystem>

namespace {

using peerkit::readFile;
using peerkit::writeFile;

// Runs the program on files prepared with openssl and Python scripts, then compares the lines its
// verdict hook prints, picked out by key with values(). A typical test writes its input under the
// path pki->f() gives, calls runVerdict and checks the exit status before the values. One TestPki
// serves the whole suite, so files made by one test are still there for later ones. The tests
// therefore use distinct file names, and a test that leaves a setting behind has to remove it.
class Verdict : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    // Static because googletest builds a new fixture object for each test, while the keys and
    // certificates are made once for the suite.
    static TestPki* pki;

    // Writes the text as name, signs it into name.p7m beside it and returns the envelope's path.
    // No signer is passed, so the default one signs, which the first test expects to be Mario
    // Rossi. Calling it again with the same name overwrites both files.
    std::string signedText(const std::string& name, const std::string& text) {
        writeFile(pki->f(name), text);
        pki->sign(pki->f(name), pki->f(name + ".p7m"));
        return pki->f(name + ".p7m");
    }
};
TestPki* Verdict::pki = nullptr;

TEST_F(Verdict, AnEnvelopeShowsItsSignerAndSavesItsContentAsOpensslExtractsIt) {
    const std::string envelope = signedText("lettera.txt", "Lettera firmata\n");
    const std::string saved = pki->f("salvato.txt");
    // The window's picture is kept in the build folder for a look.
    const std::string grab = NEXA_BINARY_DIR "/app/tests/sefirax-documento.png";
    const auto run = runVerdict(*pki, {"--save-origin", saved, "--grab", grab, envelope});
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(values(run.output, "firmatarioCorrente"), std::vector<std::string>{"1 / 1"});
    EXPECT_EQ(values(run.output, "firmatario"), std::vector<std::string>{"Mario Rossi"});
    EXPECT_EQ(values(run.output, "firmaValida"),
              std::vector<std::string>{"Verifica Firma: Firma CAdES OK S/N: " +
                                       pki->decimalSerial("mario")});
    // The envelope's content is plain text, so the two PDF signing items are off, while saveOrigin
    // is on because there is content to take out.
    EXPECT_EQ(values(run.output, "toolbar"),
              std::vector<std::string>{"sign:on,mark:on,signAndMark:on,signPDF:off,"
                                       "signAndMarkPDF:off,saveOrigin:on,availableMarks:on"});
    EXPECT_EQ(values(run.output, "preview"), std::vector<std::string>{"2"});
    EXPECT_EQ(values(run.output, "saveOrigin"), std::vector<std::string>{"0"});
    // The expected content is what openssl extracts, not the text written at the start, so the
    // comparison holds even if signing converted the line endings.
    peerkit::runOk({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile",
                    pki->f("ca.pem"), "-out", pki->f("openssl.txt")});
    EXPECT_EQ(readFile<std::string>(saved), readFile<std::string>(pki->f("openssl.txt")));
    // Checking the detected type shows that the grab holds a real PNG and not just a file of that
    // name. The newline belongs to the output of the file command.
    EXPECT_EQ(peerkit::runOk({"file", "-b", "--mime-type", grab}), "image/png\n");
}

TEST_F(Verdict, AChangedContentByteIsNotValid) {
    const std::string envelope = signedText("cambiato.txt", "Contenuto originale\n");
    auto bytes = readFile(envelope);
    const std::string text = "originale";
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    // Without a match, at would be the end iterator and the change below would write past the
    // buffer. Flipping the lowest bit turns the "o" (0x6F) into "n" (0x6E), so no length changes:
    // the envelope still parses and just the content digest stops matching.
    ASSERT_NE(at, bytes.end());
    *at ^= 0x01;
    writeFile(envelope, bytes);
    const auto run = runVerdict(*pki, {envelope});
    // A signature that fails is a verdict and not a program error, so the exit status is still 0.
    ASSERT_EQ(run.status, 0) << run.error;
    const auto verdicts = values(run.output, "firmaValida");
    ASSERT_EQ(verdicts.size(), 1u) << run.output;
    EXPECT_NE(verdicts[0].find("Firma CAdES Non Valida"), std::string::npos) << verdicts[0];
}

TEST_F(Verdict, AResignedEnvelopeShowsBothSigners) {
    const std::string envelope = signedText("due.txt", "Due firme\n");
    const std::string twice = pki->f("due.txt.2.p7m");
    // The -resign option adds Anna's signature beside the existing one in the same envelope, in
    // contrast to the nested envelope of the next test.
    peerkit::runOk({"openssl", "cms", "-resign", "-cades", "-inform", "DER", "-in", envelope,
                    "-signer", pki->f("anna.pem"), "-inkey", pki->f("anna.key"), "-md", "sha256",
                    "-outform", "DER", "-out", twice});
    const auto run = runVerdict(*pki, {twice});
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(values(run.output, "firmatarioCorrente"),
              (std::vector<std::string>{"1 / 2", "2 / 2"}));
    auto names = values(run.output, "firmatario");
    // CMS keeps its signers in a set, so their order says nothing about who signed first. Sorting
    // makes the comparison independent of it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Anna Bianchi", "Mario Rossi"}));
    for (const auto& verdict : values(run.output, "firmaValida"))
        EXPECT_EQ(verdict.rfind("Verifica Firma: Firma CAdES OK S/N: ", 0), 0u) << verdict;
}

TEST_F(Verdict, ANestedEnvelopeOfAPdfShowsThePdfPage) {
    peerkit::runOk({"python3", NEXA_PDF_SIGNER, "base", pki->f("contract.pdf")});
    pki->sign(pki->f("contract.pdf"), pki->f("contract.pdf.p7m"));
    // The outer envelope wraps the inner .p7m itself, signed by another signer. The program has to
    // open both layers to reach the PDF.
    pki->sign(pki->f("contract.pdf.p7m"), pki->f("contract.pdf.p7m.p7m"), "anna");
    const auto run = runVerdict(
        *pki, {"--save-origin", pki->f("contratto.pdf"), pki->f("contract.pdf.p7m.p7m")});
    ASSERT_EQ(run.status, 0) << run.error;
    // Page 0 is the PDF page; an envelope of plain text gives 2. The saved file must then equal
    // the innermost PDF byte for byte, not the inner envelope.
    EXPECT_EQ(values(run.output, "preview"), std::vector<std::string>{"0"}) << run.output;
    EXPECT_EQ(readFile(pki->f("contratto.pdf")), readFile(pki->f("contract.pdf")));
}

TEST_F(Verdict, APdfSignatureIsPadesOnlyWhenItIsValid) {
    // The CA's own certificate lacks nonRepudiation: the engine judges that signer KO.
    struct Case {
        const char* signer;
        const char* verdict;
    };
    // Both PDFs are signed with the same ETSI.CAdES.detached format, so the signer's certificate
    // is what separates the two cases. The invalid one is labelled CAdES although it sits in a
    // PDF.
    const Case cases[] = {{"mario", "Firma PAdES OK"}, {"ca", "Firma CAdES Non Valida"}};
    peerkit::runOk({"python3", NEXA_PDF_SIGNER, "base", pki->f("base.pdf")});
    for (const Case& c : cases) {
        // Each case signs the untouched base into its own file, so signatures do not pile up and
        // exactly one verdict is expected.
        const std::string out = pki->f(std::string("firmato-") + c.signer + ".pdf");
        peerkit::runOk({"python3", NEXA_PDF_SIGNER, "sign", pki->f("base.pdf"), out,
                        pki->f(std::string(c.signer) + ".pem"),
                        pki->f(std::string(c.signer) + ".key"), "ETSI.CAdES.detached"});
        const auto run = runVerdict(*pki, {out});
        ASSERT_EQ(run.status, 0) << run.error;
        const auto verdicts = values(run.output, "firmaValida");
        ASSERT_EQ(verdicts.size(), 1u) << c.signer << run.output;
        // A match at position 0 makes this a prefix test. For mario the prefix is "Verifica Firma:
        // Firma PAdES OK S/N: ", and the serial number after it is left unchecked.
        EXPECT_EQ(verdicts[0].rfind(std::string("Verifica Firma: ") + c.verdict + " S/N: ", 0), 0u)
            << verdicts[0];
        // The toolbar is the same for the valid and the invalid signature. Compared with a text
        // envelope, the PDF items are on and saveOrigin is off.
        EXPECT_EQ(values(run.output, "toolbar"),
                  std::vector<std::string>{"sign:on,mark:on,signAndMark:on,signPDF:on,"
                                           "signAndMarkPDF:on,saveOrigin:off,availableMarks:on"});
    }
}

TEST_F(Verdict, FilesThatAreNoEnvelopeOpenUnsigned) {
    const std::string envelope = signedText("tagliato.txt", std::string(3000, 'x'));
    // The first half still begins like a real envelope, but its outer DER length runs past the end
    // of the file.
    const auto whole = readFile(envelope);
    writeFile(pki->f("cut.txt.p7m"),
              peerkit::Bytes(whole.begin(), whole.begin() + whole.size() / 2));
    writeFile(pki->f("empty.p7m"), std::string());
    writeFile(pki->f("garbage.p7m"), peerkit::randomBytes(4096));
    writeFile(pki->f("plain.bin"), peerkit::randomBytes(100));
    for (const char* name : {"cut.txt.p7m", "empty.p7m", "garbage.p7m", "plain.bin"}) {
        const auto run = runVerdict(*pki, {pki->f(name)});
        EXPECT_EQ(run.status, 0) << name << run.error;
        // The newlines on both sides make this match a whole line, so the word inside a longer
        // line does not count.
        EXPECT_NE(run.output.find("\nunsigned\n"), std::string::npos) << name << run.output;
    }
}

// A .m7m of python3's email package: the envelope and the stand-in service's reply for it. The
// service address is the preferences file's "MarcaturaUrl".
TEST_F(Verdict, TimeStampedEnvelopesAreCheckedWithTheService) {
    const std::string tsa = pki->f("tsa");
    const std::string script = NEXA_SOURCE_DIR "/testing/tsa/tsa_standin.py";
    // The setup has to come first, since both serve and reply work from the directory it prepares.
    peerkit::runOk({"/usr/bin/python3", script, "setup", tsa});
    writeFile(tsa + "/credentials", std::string("utente\nsegreto\n"));
    // The launcher fills in {port}, and service.port() gives the number for the preferences. The
    // object must live until the first run below has ended.
    peerkit::Peer service({"/usr/bin/python3", script, "serve", "{port}", tsa});
    const std::string envelope = signedText("marcato.txt", "Documento marcato\n");
    // The reply is made for the SHA-1 of the whole .p7m, not of the text inside it. With -r
    // openssl prints the digest first, so the first word is the hash.
    const std::string hash =
        peerkit::firstWord(peerkit::runOk({"openssl", "dgst", "-sha1", "-r", envelope}));
    writeFile(pki->f("reply.txt"),
              peerkit::runOk({"/usr/bin/python3", script, "reply", tsa, hash}));
    // With python -c, sys.argv[0] is "-c", so envelope, output and reply make a length of 4 and
    // the reply is attached as text. Without the reply the length is 3 and the message has the
    // envelope part alone.
    const std::string pack =
        "import email.mime.multipart as mm, email.mime.application as ma, email.mime.text as mt\n"
        "import sys\n"
        "m=mm.MIMEMultipart()\n"
        "m.attach(ma.MIMEApplication(open(sys.argv[1],'rb').read(),'pkcs7-mime'))\n"
        "if len(sys.argv) > 3: m.attach(mt.MIMEText(open(sys.argv[3]).read(),'plain'))\n"
        "open(sys.argv[2],'wb').write(m.as_bytes())\n";
    peerkit::runOk(
        {"/usr/bin/python3", "-c", pack, envelope, pki->f("marcato.txt.m7m"), pki->f("reply.txt")});
    peerkit::runOk({"/usr/bin/python3", "-c", pack, envelope, pki->f("parte.txt.m7m")});
    const auto preferences = [&](int port) {
        writeFile(pki->data + "/Pref.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MarcaturaUrl</key>"
                  "<string>http://127.0.0.1:" +
                      std::to_string(port) +
                      "/cdie/DtsService</string>"
                      "</dict></plist>");
    };
    const std::string allOn =
        "sign:on,mark:on,signAndMark:on,signPDF:on,signAndMarkPDF:on,"
        "saveOrigin:on,availableMarks:on";

    preferences(service.port());
    // The zone is fixed because the alert shows a clock time; on a machine in another zone the
    // expected 10:30 AM would not match.
    auto run = runVerdict(*pki, {pki->f("marcato.txt.m7m")}, {"TZ=UTC"});
    EXPECT_EQ(run.status, 0) << run.error;
    // The hook prints title and message joined by a bar. The doubled backslash expects a literal
    // backslash and n, which keeps a message of several lines on one output line.
    EXPECT_EQ(values(run.output, "alert"),
              std::vector<std::string>{"SefiraX|Verifica temporale riuscita, \\nData marcatura: "
                                       "Thu 17/12/2026 10:30 AM\\nSerial number: 0A1B2C3D"});
    EXPECT_EQ(values(run.output, "toolbar"),
              std::vector<std::string>{"sign:off,mark:off,signAndMark:off,signPDF:on,"
                                       "signAndMarkPDF:on,saveOrigin:on,availableMarks:on"});
    EXPECT_EQ(values(run.output, "preview"), std::vector<std::string>{"2"});

    // No answer from the service: no message, every item stays on.
    preferences(peerkit::freePort());
    run = runVerdict(*pki, {pki->f("marcato.txt.m7m")});
    EXPECT_TRUE(values(run.output, "alert").empty()) << run.output;
    EXPECT_EQ(values(run.output, "toolbar"), std::vector<std::string>{allOn});

    // The preferences still name the port where nothing answers. The run above gave no alert with
    // that address, so this one comes from the missing reply part.
    run = runVerdict(*pki, {pki->f("parte.txt.m7m")});
    EXPECT_EQ(values(run.output, "alert"),
              std::vector<std::string>{"Errore|ERR: Errore di apertura del file marcato"});
    EXPECT_EQ(values(run.output, "toolbar"), std::vector<std::string>{allOn});
    // The data folder is shared by the suite, so a file left here would give later tests this
    // service address.
    std::filesystem::remove(pki->data + "/Pref.plist");
}

// Unsigned files of each kind: the preview page and the toolbar items that stay off.
TEST_F(Verdict, TheToolbarAndPreviewFollowTheKindOfFile) {
    const std::string pdfOff =
        "sign:on,mark:on,signAndMark:on,signPDF:off,signAndMarkPDF:off,"
        "saveOrigin:on,availableMarks:on";
    const std::string allOn =
        "sign:on,mark:on,signAndMark:on,signPDF:on,signAndMarkPDF:on,"
        "saveOrigin:on,availableMarks:on";
    // The toolbar member is a reference to one of the two strings above, which must outlive the
    // array.
    struct Case {
        const char* name;
        const char* page;
        const std::string& toolbar;
    };
    // All six files get the same text, so the page and the toolbar follow from the name alone. The
    // upper-case .PNG checks that letter case does not matter. A .p7s or .tsr shares page 3 with
    // dati.bin but keeps the PDF items on.
    const Case cases[] = {{"immagine.PNG", "1", pdfOff}, {"nota.txt", "2", pdfOff},
                          {"pagina.htm", "4", pdfOff},   {"dati.bin", "3", pdfOff},
                          {"firma.p7s", "3", allOn},     {"marca.tsr", "3", allOn}};
    for (const Case& c : cases) {
        writeFile(pki->f(c.name), std::string("contenuto qualsiasi\n"));
        const auto run = runVerdict(*pki, {pki->f(c.name)});
        ASSERT_EQ(run.status, 0) << c.name << run.error;
        EXPECT_EQ(values(run.output, "preview"), std::vector<std::string>{c.page}) << c.name;
        EXPECT_EQ(values(run.output, "toolbar"), std::vector<std::string>{c.toolbar}) << c.name;
    }
}

TEST_F(Verdict, AMissingFileIsNotOpened) {
    // No test may create this name, because the folder is shared. Status 2 marks a file that was
    // not opened, apart from the 1 of a refused option.
    const auto run = runVerdict(*pki, {pki->f("nessuno.p7m")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(values(run.output, "notOpened"), std::vector<std::string>{pki->f("nessuno.p7m")});
}

// The help and a refused option end the program before any window, as the option parser says.
TEST_F(Verdict, TheHelpAndARefusedOptionExitBeforeAnyWindow) {
    for (const char* asked : {"--help", "--help-all"}) {
        const auto help = peerkit::run({NEXA_SEFIRAX, asked}, {}, pki->environment());
        EXPECT_EQ(help.status, 0) << asked << help.error;
        // This is one of the program's own options, so finding it shows that the help lists more
        // than the built-in ones.
        EXPECT_NE(help.output.find("--placement <PDF>"), std::string::npos) << help.output;
    }
    const auto refused = runVerdict(*pki, {"--nessuna"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.error.find("Unknown option 'nessuna'."), std::string::npos) << refused.error;
    // Empty standard output shows that the program stopped before the hook printed anything.
    EXPECT_TRUE(refused.output.empty()) << refused.output;
}

TEST_F(Verdict, NothingAttachedMeansTheStandardModuleAndAFirstLaunch) {
    // No test here writes seed.txt.p7m, so it has to be in the folder already; were it absent, the
    // run would end with status 2.
    const auto run = runVerdict(*pki, {pki->f("seed.txt.p7m")});
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(values(run.output, "deviceName"), std::vector<std::string>{"Sconosciuto"});
    const auto library = values(run.output, "libraryPath");
    ASSERT_EQ(library.size(), 1u);
    // Just the end of the path is compared, since the folder before it depends on where the build
    // lies.
    EXPECT_TRUE(library[0].ends_with("/libnexapki.so")) << library[0];
    EXPECT_TRUE(values(run.output, "alert").empty()) << run.output;
}

}  // namespace
