// app_driver run as a user would run it: softhsm2 holding the signer's key and certificate, the
// secrets on standard input, the results judged by openssl and pkcs11-tool.
#include "AppTestSupport.h"
#include "SigningTestSupport.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// The test keys and certificates together with a token that holds mario's pair under the
// identifier 01. Each run of the driver is a new process, so what one run leaves for the next is
// on the token or on disk.
struct Fixture {
    TestPki pki;
    SigningToken token;

    Fixture() {
        // The PEM certificate is converted first because the token is given the DER file.
        peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                        pki.f("mario.der")});
        token.writeKey("01", pki.f("mario.key"));
        token.writeCertificate("01", pki.f("mario.der"));
    }

    // Runs the driver once with the input as its standard input, where it finds the secrets as
    // "pin=", "puk=" and "newpin=" lines. The result comes back unjudged, since several tests
    // expect a failure.
    peerkit::ProgramResult drive(const std::vector<std::string>& arguments,
                                 const std::string& input) const {
        std::vector<std::string> argv = {NEXA_APP_DRIVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = pki.environment();
        // Points the driver at the softhsm2 module that the tests also hand to pkcs11-tool.
        env.push_back(std::string("NEXA_PKCS11_MODULE=") + softhsmModule);
        return peerkit::run(argv, input, env);
    }
};

Fixture& fixture() {
    // Built on first use and never deleted, so its destructors do not run at exit. The tests share
    // this one token: a test that changes the PIN has to set userPin again before it ends.
    static Fixture* made = new Fixture;
    return *made;
}

// Removes what an earlier call with the same name left before creating the folder, so that a check
// for an empty folder or a count of its files speaks of the current run alone.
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
    // The checks below read what a successful run prints and writes, so a failure stops the test
    // here and shows both output streams.
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "alert"),
              std::vector<std::string>{"SefiraX|Firma riuscita con successo!"});
    const std::vector<std::string> verdicts = values(run.output, "firmaValida");
    ASSERT_EQ(verdicts.size(), 1u) << run.output;
    // The 36 characters compared end with "S/N: "; what follows them depends on the certificate
    // and is left out.
    EXPECT_EQ(verdicts[0].substr(0, 36), "Verifica Firma: Firma CAdES OK S/N: ");
    // openssl checks the signature and the chain up to the test authority and extracts the content
    // held in the envelope. With -binary no line ends are translated, so the comparison below is
    // byte for byte.
    peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    out + "/x.txt.p7m", "-CAfile", f.pki.f("ca.pem"), "-out", out + "/content"});
    peerkit::runOk({"cmp", out + "/content", f.pki.f("x.txt")});
}

TEST(AppDriver, WithoutTheRightPinNothingIsWrittenAndTheExitTellsIt) {
    Fixture& f = fixture();
    peerkit::writeFile(f.pki.f("y.txt"), std::string("altro\n"));
    // The first input has no PIN line at all, the second a wrong PIN; the latter case holds as
    // long as userPin differs from 87654321.
    for (const std::string& input : {std::string(), std::string("pin=87654321\n")}) {
        const std::string out = freshFolder("refused");
        const peerkit::ProgramResult run = f.drive({"sign", f.pki.f("y.txt"), out}, input);
        EXPECT_NE(run.status, 0) << run.output;
        // An empty folder rules out a partial or temporary file as well as a finished envelope.
        EXPECT_TRUE(std::filesystem::is_empty(out)) << input;
        EXPECT_EQ(values(run.output, "firmaValida").size(), 0u);
    }
}

// The exit status tells the cases apart: 0 for the right PIN, non-zero with an alert for a wrong
// one, exactly 1 when no PIN is given and 64 for an unknown command.
TEST(AppDriver, PinCheckAndUsage) {
    Fixture& f = fixture();
    const peerkit::ProgramResult right =
        f.drive({"pin", "check"}, std::string("pin=") + userPin + "\n");
    EXPECT_EQ(right.status, 0) << right.output << right.error;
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
    // The hidden file and the subfolder are there to be passed over: the batch must report three
    // files, neither four nor five, and no "ko" for them.
    peerkit::writeFile(source + "/.hidden", std::string("nascosto\n"));
    std::filesystem::create_directories(source + "/sub");
    const peerkit::ProgramResult run =
        f.drive({"batch", "--folder", source, destination}, std::string("pin=") + userPin + "\n");
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "ok").size(), 3u);
    EXPECT_TRUE(values(run.output, "ko").empty());
    const std::vector<std::string> progress = values(run.output, "progress");
    ASSERT_FALSE(progress.empty());
    // With three files the first progress line is 0.5 of 4.5 and the last reaches the maximum.
    EXPECT_EQ(progress.front(), "0.5/4.5");
    EXPECT_EQ(progress.back(), "4.5/4.5");
    // Envelopes are counted on disk, apart from what the driver reports, and each one is verified.
    // The extracted content goes to the same file every round because only the verification
    // matters here.
    int envelopes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(destination)) {
        ++envelopes;
        peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                        entry.path().string(), "-CAfile", f.pki.f("ca.pem"), "-out",
                        f.pki.f("batch-content")});
    }
    EXPECT_EQ(envelopes, 3);
}

TEST(AppDriver, ABatchCancelledStopsAfterTheFileInWork) {
    Fixture& f = fixture();
    const std::string source = freshFolder("cancel-src");
    const std::string destination = freshFolder("cancel-dest");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        peerkit::writeFile(source + "/" + name, std::string("file ") + name + "\n");
    // One checksum over all the sources, taken again at the end, shows that the cancelled batch
    // left them unchanged. The shell expands the pattern in sorted order, so both sums read the
    // files in the same sequence.
    const std::string before = peerkit::runOk({"sh", "-c", "cat " + source + "/* | sha256sum"});
    const peerkit::ProgramResult run =
        f.drive({"batch", "--folder", source, destination, "--cancel-after", "2"},
                std::string("pin=") + userPin + "\n");
    const size_t ok = values(run.output, "ok").size();
    // The cancel is asked for after two files, but a third may already be in work and is then
    // completed, so both counts are accepted.
    EXPECT_TRUE(ok == 2 || ok == 3) << run.output;
    size_t envelopes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(destination)) {
        ++envelopes;
        // Any other extension would be a leftover of an interrupted file. Together with the
        // verification and the count below, this shows that each file reported as "ok" has one
        // complete envelope and that nothing else was written.
        EXPECT_EQ(entry.path().extension(), ".p7m");
        peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                        entry.path().string(), "-CAfile", f.pki.f("ca.pem"), "-out",
                        f.pki.f("cancel-content")});
    }
    EXPECT_EQ(envelopes, ok);
    EXPECT_EQ(peerkit::runOk({"sh", "-c", "cat " + source + "/* | sha256sum"}), before);
}

TEST(AppDriver, PadesPlacesMovesAndSignsTheFirstPage) {
    Fixture& f = fixture();
    const std::string out = freshFolder("pades");
    const std::string pdf = f.pki.f("page.pdf");
    writeA4Pdf(pdf);
    // The mouse moves by whole points, within one of the asked distance.
    struct Case {
        // Extra arguments of the driver, followed by the centre expected for the signature box in
        // page points.
        std::vector<std::string> options;
        double midX;
        double midY;
    };
    // The second case moves the default centre: 475 - 100 = 375 and 767 - 200 = 567. PDF
    // coordinates grow upwards, so a negative second distance moves the box down the page.
    const Case cases[] = {
        {{}, 475, 767},
        {{"--move", "-100", "-200", "--reason", "Approvazione", "--location", "Roma"}, 375, 567},
    };
    for (const Case& c : cases) {
        // The destination is given without its extension; the driver writes "firmato.pdf".
        std::vector<std::string> arguments = {"pades", pdf, out + "/firmato"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const peerkit::ProgramResult run = f.drive(arguments, std::string("pin=") + userPin + "\n");
        ASSERT_EQ(run.status, 0) << run.output << run.error;
        const std::vector<std::string> placed = values(run.output, "placed");
        ASSERT_EQ(placed.size(), 1u) << run.output;
        std::istringstream centre(placed[0]);
        double midX = 0;
        double midY = 0;
        centre >> midX >> midY;
        EXPECT_NEAR(midX, c.midX, 1) << placed[0];
        EXPECT_NEAR(midY, c.midY, 1) << placed[0];
        // Formatting the parsed numbers again must give the same text, which fixes the form of the
        // line: two numbers with six decimals and one space, such as "475.000000 767.000000".
        EXPECT_EQ(placed[0], QString::asprintf("%f %f", midX, midY).toStdString());
        const std::string written = out + "/firmato.pdf";
        // The verdict is read from the text that pdfsig prints; its exit status is not looked at.
        const std::string check = peerkit::run({"pdfsig", written}).output;
        EXPECT_NE(check.find("Signature is Valid."), std::string::npos) << check;
        EXPECT_EQ(peerkit::run({"qpdf", "--check", written}).status, 0);
        // The rectangle in the file is compared with the printed centre, not the expected one,
        // because the centre may be a point off. The box is 200 by 80, so a centre of 475 767
        // gives "375 727 575 807".
        EXPECT_EQ(
            signatureWidgetRect(written),
            QString::asprintf("%.0f %.0f %.0f %.0f\n", midX - 100, midY - 40, midX + 100, midY + 40)
                .toStdString());
        // Removed so that the next case cannot pass on the file written by this one.
        std::filesystem::remove(written);
    }
    EXPECT_EQ(f.drive({"placement", pdf}, "").status, 0);
    // A certificate file stands for anything that is not a PDF: the placement must fail with it.
    EXPECT_NE(f.drive({"placement", f.pki.f("mario.pem")}, "").status, 0);
    // Without a PIN nothing is written and the exit tells it.
    EXPECT_NE(f.drive({"pades", pdf, out + "/senza"}, "").status, 0);
    EXPECT_FALSE(std::filesystem::exists(out + "/senza.pdf"));
}

// The input is empty because the report has to be available without a PIN. The reference is what
// pkcs11-tool lists for the same module.
TEST(AppDriver, CardInfoPrintsTheTokenReport) {
    const peerkit::ProgramResult run = fixture().drive({"cardinfo"}, "");
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    const std::string report = peerkit::runOk({"pkcs11-tool", "--module", softhsmModule, "-T"});
    expectTokenReport(run.output, report);
}

TEST(AppDriver, EncryptsDecryptsAndOpensDroppedEnvelopes) {
    Fixture& f = fixture();
    CertificateProfile profile;
    profile.usages = "key_encipherment,data_encipherment";
    // A second pair whose certificate allows encipherment, kept under its own identifier beside
    // the signing pair. It stays on the shared token for the tests that run afterwards.
    const SignerFiles pair = f.token.addSigner("e5", profile);
    const std::string out = freshFolder("cifrati");
    const std::string back = freshFolder("decifrati");
    peerkit::writeFile(f.pki.f("m.txt"), std::string("da cifrare per il token\n"));
    const std::string pin = std::string("pin=") + userPin + "\n";
    ASSERT_EQ(f.drive({"encrypt", f.pki.f("m.txt"), out}, pin).status, 0);
    // Decrypting with the files of the new pair shows that the envelope is addressed to that
    // certificate, independently of the driver's own decryption.
    peerkit::runOk({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                    out + "/m.txt.p7e", "-recip", pair.certificatePem, "-inkey", pair.key, "-out",
                    f.pki.f("m.back")});
    peerkit::runOk({"cmp", f.pki.f("m.back"), f.pki.f("m.txt")});
    // Without the PIN nothing is decrypted; with it the content comes back.
    EXPECT_NE(f.drive({"decrypt", out + "/m.txt.p7e", back}, "").status, 0);
    // The later run writes the same name, so its absence has to be checked before that run.
    EXPECT_FALSE(std::filesystem::exists(back + "/m.txt"));
    const peerkit::ProgramResult run = f.drive({"decrypt", out + "/m.txt.p7e", back}, pin);
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    peerkit::runOk({"cmp", back + "/m.txt", f.pki.f("m.txt")});
    // Dropped with a PDF: decrypted beside itself, both opened.
    writeA4Pdf(out + "/b.pdf");
    const peerkit::ProgramResult dropped =
        f.drive({"drop", out + "/m.txt.p7e", out + "/b.pdf"}, pin);
    ASSERT_EQ(dropped.status, 0) << dropped.output << dropped.error;
    // The decrypted file takes the place of its envelope, and the order follows the arguments:
    // first the text, then the PDF.
    EXPECT_EQ(values(dropped.output, "opened"),
              (std::vector<std::string>{out + "/m.txt", out + "/b.pdf"}));
    peerkit::runOk({"cmp", out + "/m.txt", f.pki.f("m.txt")});
    // A cancelled PIN opens nothing.
    std::filesystem::remove(out + "/m.txt");
    EXPECT_NE(f.drive({"drop", out + "/m.txt.p7e", out + "/b.pdf"}, "").status, 0);
    // The copy from the successful drop was deleted just before, so a file found here could only
    // come from the cancelled run.
    EXPECT_FALSE(std::filesystem::exists(out + "/m.txt"));
}

// The pointer rests on a main-strip slot, then on an icon of the menu it unfolds, and clicks it:
// the menu's icons, the one lit, and what the click reached.
TEST(AppDriver, MenuHoversAndClicksThroughTheWidgets) {
    Fixture& f = fixture();
    writeA4Pdf(f.pki.f("menu.pdf"));
    // The arguments are the main-strip slot, the slot in the unfolded menu and, where needed, the
    // file to open. The last two fields name an output key and the value expected under it.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string menu;
        // Seven places separated by commas, empty where the menu has no icon: in ",,,,6_5,6_6,"
        // the fifth and sixth are filled.
        std::string images;
        // The name of the icon under the pointer, which gains a "B" when lit: "6_5" becomes
        // "6_5B".
        std::string lit;
        std::string key;
        std::string value;
    };
    const Case cases[] = {
        {{"6", "5"}, 0, "6", ",,,,6_5,6_6,", "6_5B", "url", "https://www.sefira.it/prodotti/"},
        {{"6", "6"},
         0,
         "6",
         ",,,,6_5,6_6,",
         "6_6B",
         "url",
         "https://www.sefira.it/prodotti/corso-firma-digitale.php"},
        {{"4", "2", f.pki.f("menu.pdf")},
         0,
         "4",
         ",4_2,4_3,4_4,,,",
         "4_2B",
         "openWith",
         "xdg-open " + f.pki.f("menu.pdf")},
        {{"3", "5"}, 0, "3", "3_1,3_2,3_3,,3_5,,", "3_5B", "busy", "CustomWindow"},
        // Menu 6 has no icon at slot 1 and lights nothing there; slot 5 folds the menu.
        {{"6", "1"}, 1, "6", ",,,,6_5,6_6,", "", "url", ""},
        {{"5", "1"}, 1, "0", ",,,,,,", "", "url", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"menu"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const peerkit::ProgramResult run = f.drive(arguments, "");
        const std::string name = c.arguments[0] + " " + c.arguments[1];
        EXPECT_EQ(run.status, c.status) << name << run.output << run.error;
        EXPECT_EQ(values(run.output, "menu"), std::vector<std::string>{c.menu}) << name;
        EXPECT_EQ(values(run.output, "images"), std::vector<std::string>{c.images}) << name;
        // A folded menu prints no "lit" line at all, while an open menu with nothing lit prints
        // one with an empty value; the two must not be confused.
        EXPECT_EQ(values(run.output, "lit"),
                  c.menu == "0" ? std::vector<std::string>{} : std::vector<std::string>{c.lit})
            << name;
        const std::vector<std::string> reached = values(run.output, c.key);
        const bool found = std::find(reached.begin(), reached.end(), c.value) != reached.end();
        // An empty expected value means that the key must not appear in the output. Otherwise the
        // value only has to be among the lines of that key, as other lines may share it.
        EXPECT_EQ(c.value.empty() ? reached.empty() : found, true) << name << run.output;
    }
}

// The lines of the output that tell the busy panels and the token panels' notices, in order.
std::vector<std::string> busyAndNotices(const std::string& output) {
    // Only lines that start with one of the three keys are kept, in the order printed. No line can
    // start with two of them, so none is taken twice.
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        for (const char* key : {"busy=", "idle=", "posted="})
            if (line.rfind(key, 0) == 0)
                found.push_back(line);
    return found;
}

// Change PIN and unlock PIN from menu 3: the main window's busy panel runs from the panel's
// "startLoadPINPanel" to its "finishLoadPINPanel", around the panel's own; pkcs11-tool judges.
TEST(AppDriver, PinPanelsOfTheMenuRunTheBusyPanelBetweenTheirNotices) {
    Fixture& f = fixture();
    const std::string fresh = "nuovoPIN8";
    // Gives pkcs11-tool's exit status, 0 when the token accepts the PIN, so the outcome is judged
    // on the token itself and not by the panel's message.
    const auto login = [](const std::string& pin) {
        return peerkit::run({"pkcs11-tool", "--module", softhsmModule, "--login", "--pin", pin,
                             "--list-objects"})
            .status;
    };
    // The two busy panels are nested: the main window's opens first and closes last. Each notice
    // comes just before the change of the main window's panel that it causes.
    const std::vector<std::string> expected = {
        "posted=startLoadPINPanel", "busy=CustomWindow",         "busy=changePIN",
        "idle=changePIN",           "posted=finishLoadPINPanel", "idle=CustomWindow"};
    const peerkit::ProgramResult changed =
        f.drive({"menu", "3", "2"}, std::string("pin=") + userPin + "\nnewpin=" + fresh + "\n");
    ASSERT_EQ(changed.status, 0) << changed.output << changed.error;
    EXPECT_EQ(values(changed.output, "alert"),
              std::vector<std::string>{"Cambio PIN|Il PIN è stato cambiato con successo!"});
    EXPECT_EQ(busyAndNotices(changed.output), expected) << changed.output;
    // Both directions are needed: the new PIN must work and the old one must be refused, else the
    // change has not reached the token.
    EXPECT_EQ(login(fresh), 0);
    EXPECT_NE(login(userPin), 0);
    // Unlocked with the PUK back to the first PIN.
    const peerkit::ProgramResult unlocked =
        f.drive({"menu", "3", "3"}, std::string("puk=") + soPin + "\nnewpin=" + userPin + "\n");
    ASSERT_EQ(unlocked.status, 0) << unlocked.output << unlocked.error;
    // The sequence is the same for unlocking except for the panel's name. Only the two lines with
    // "changePIN", nine characters long, are rewritten; the notices and the CustomWindow lines
    // stay as they are.
    std::vector<std::string> unlocking = expected;
    for (std::string& line : unlocking)
        if (line.find("changePIN") != std::string::npos)
            line.replace(line.find("changePIN"), 9, "unlockPIN");
    EXPECT_EQ(busyAndNotices(unlocked.output), unlocking) << unlocked.output;
    // This also confirms that the shared token is back on userPin, which the other tests log in
    // with.
    EXPECT_EQ(login(userPin), 0);
}

}  // namespace
