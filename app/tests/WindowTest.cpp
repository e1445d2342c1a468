// Document windows, the signer-details window, the preferences and the thumbnails in process,
// offscreen, over the real engine and files signed by openssl.
#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "CertificatePanel.h"
#include "EngineWorker.h"
#include "InProcessApp.h"
#include "MyDocument.h"
#include "PreferenceController.h"
#include "SignersTableViewController.h"
#include "Utilities.h"
#include "signing/desktopSettings.h"
#include "signing/serviceFolders.h"
#include "testing/peerkit/launcher.h"
#include "verifier/tests/TestPki.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

// The function-local static is built on the first call and destroyed at exit, which is what
// removes its folder. Desktop is never deleted, so as a plain member there the PKI would never be
// cleaned up.
TestPki& testPki() {
    static TestPki pki;
    return pki;
}

// One application, engine worker and delegate for the whole program, over one test PKI whose
// folders are set before anything reads them. They stay to the end of the process (Qt's GUI
// objects are not meant to go after main), the PKI's folder goes.
struct Desktop {
    // Default member initialisers run before the constructor's body, so the PKI exists by the time
    // its environment is exported.
    TestPki& pki = testPki();
    std::unique_ptr<QApplication> application;
    std::unique_ptr<EngineWorker> worker;
    std::unique_ptr<AppDelegate> delegate;
    int argc = 1;
    // QApplication keeps references to argc and argv for its whole life, so they are members here
    // and not locals of the constructor. The name takes 7 characters and its terminator, 8 in all.
    char name[8] = "SefiraX";
    char* argv[2] = {name, nullptr};

    Desktop() {
        exportEnvironment(pki.environment());
        application = std::make_unique<QApplication>(argc, argv);
        worker = std::make_unique<EngineWorker>();
        delegate = std::make_unique<AppDelegate>();
        delegate->applicationDidFinishLaunching();
        // Alerts then come out as "alert=" lines on standard output, which the token daemon test
        // captures and compares.
        Alerts::setPrinted(true);
    }
};

Desktop& desktop() {
    static Desktop* made = new Desktop;
    return *made;
}

// A document window of the file, once its opening is over.
MyDocument* opened(const std::string& path) {
    // Called only for its effect: no widget can be constructed before the QApplication exists.
    desktop();
    auto* document = new MyDocument(QString::fromStdString(path));
    // The spy is attached after construction, so this relies on loaded being emitted from the
    // event loop, which first turns inside wait(). A failure is an EXPECT because ASSERT needs a
    // void function; the caller gets the window, and owns it, even after a timeout.
    QSignalSpy loaded(document, &MyDocument::loaded);
    EXPECT_TRUE(loaded.wait(120000));
    return document;
}

// Returns the path of the envelope, with the plain text left beside it: "a/x.txt" creates folder
// a, writes a/x.txt and signs it into a/x.txt.p7m.
std::string signedText(const std::string& name, const std::string& text,
                       const std::string& signer = "mario") {
    TestPki& pki = desktop().pki;
    std::filesystem::create_directories(std::filesystem::path(pki.f(name)).parent_path());
    peerkit::writeFile(pki.f(name), text);
    pki.sign(pki.f(name), pki.f(name + ".p7m"), signer);
    return pki.f(name + ".p7m");
}

TEST(Window, TheArrowsWalkTheSignersOfAResignedEnvelope) {
    TestPki& pki = desktop().pki;
    const std::string once = signedText("frecce.txt", "Due firmatari\n");
    const std::string twice = pki.f("frecce.txt.2.p7m");
    // -resign adds a second signer, anna, to mario's envelope and keeps the first signature, so
    // the window has two entries to walk through.
    peerkit::runOk({"openssl", "cms", "-resign", "-cades", "-inform", "DER", "-in", once, "-signer",
                    pki.f("anna.pem"), "-inkey", pki.f("anna.key"), "-md", "sha256", "-outform",
                    "DER", "-out", twice});
    std::unique_ptr<MyDocument> document(opened(twice));
    // The buttons are looked up by object name, so renaming them in the window breaks this lookup.
    // findChild gives null for a missing one, hence the ASSERT before they are used.
    auto* left = document->findChild<QPushButton*>("leftButton");
    auto* right = document->findChild<QPushButton*>("rightButton");
    ASSERT_TRUE(left && right);
    EXPECT_EQ(document->firmatarioCorrente(), "1 / 2");
    // The arrows stop at the ends and do not wrap: with two signers exactly one of them is enabled
    // at a time.
    EXPECT_FALSE(left->isEnabled());
    EXPECT_TRUE(right->isEnabled());
    right->click();
    EXPECT_EQ(document->firmatarioCorrente(), "2 / 2");
    EXPECT_TRUE(left->isEnabled());
    EXPECT_FALSE(right->isEnabled());
    left->click();
    EXPECT_EQ(document->firmatarioCorrente(), "1 / 2");
    EXPECT_FALSE(left->isEnabled());
}

// Two envelopes of the same name in different folders keep their own content: the first one's
// "Salva Originale" saves its own document, and its copy goes when its window closes.
TEST(Window, DocumentsOfTheSameNameKeepTheirOwnContent) {
    TestPki& pki = desktop().pki;
    const std::string a = signedText("a/x.txt", "Documento A\n");
    const std::string b = signedText("b/x.txt", "Documento B\n");
    // Held by a raw pointer because the test itself closes this window before the end; the second
    // is left to its unique_ptr.
    auto* first = opened(a);
    std::unique_ptr<MyDocument> second(opened(b));
    ASSERT_FALSE(first->fileNameSource().isEmpty());
    EXPECT_NE(first->fileNameSource(), second->fileNameSource());
    // Both envelopes hold an x.txt. The first is saved only after the second has been opened,
    // since a working copy shared by name would by then contain "Documento B".
    EXPECT_EQ(first->saveOriginTo(QString::fromStdString(pki.f("da-a.txt"))), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(pki.f("da-a.txt")), "Documento A\n");
    EXPECT_EQ(second->saveOriginTo(QString::fromStdString(pki.f("da-b.txt"))), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(pki.f("da-b.txt")), "Documento B\n");
    // Saving onto a folder does nothing.
    EXPECT_EQ(first->saveOriginTo(QString::fromStdString(pki.f("a"))), -1);
    // The path is taken while the window still exists, as it can't be asked for once the window is
    // deleted.
    const QString copy = first->fileNameSource();
    delete first;
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(second->fileNameSource()));
}

TEST(Window, TheGuiRunsWhileTheEngineWorks) {
    // 8 << 20 is 8 MiB of text, meant to keep the engine busy for longer than the timer's 10 ms
    // interval.
    const std::string envelope = signedText("vivo.txt", std::string(8 << 20, 'v'));
    int ticks = 0;
    QTimer timer;
    // The timer can only fire when this thread's event loop turns. Engine work done on the GUI
    // thread would hold up that loop, and the ticks with it.
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(10);
    std::unique_ptr<MyDocument> document(opened(envelope));
    EXPECT_TRUE(document->isSigned());
    EXPECT_GT(ticks, 0);
}

TEST(Window, ClosingAWindowMidWorkDropsItsResult) {
    const std::string envelope = signedText("chiuso.txt", std::string(4 << 20, 'c'));
    auto* document = new MyDocument(QString::fromStdString(envelope));
    // Deleted with no event loop turn since its construction, so no queued result can have reached
    // it yet.
    delete document;
    // drain() waits for the worker's jobs, then processEvents() delivers whatever answers they
    // queued. A result still aimed at the deleted window would surface here. The second opening
    // shows that the worker still serves afterwards.
    EngineWorker::instance().drain();
    QCoreApplication::processEvents();
    std::unique_ptr<MyDocument> again(opened(envelope));
    EXPECT_TRUE(again->isSigned());
}

// While a gate holds the worker: the busy panel is up at once, the GUI's timer fires, the window
// can be grabbed, and a window closed meanwhile never receives its result.
TEST(Window, TheWindowLivesWhileTheWorkerIsHeld) {
    desktop();
    const std::string envelope = signedText("trattenuto.txt", std::string(1 << 20, 't'));
    peerkit::TempDir gate;
    // Names a file that does not exist yet; the worker is held until it is written. It is set
    // before the window is made so that the window's own opening job is held.
    setenv("NEXA_APP_WORKER_GATE", gate.file("aperto").c_str(), 1);
    auto* document = new MyDocument(QString::fromStdString(envelope));
    document->show();
    auto* busy = document->findChild<QProgressDialog*>("operazioneInCorso");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->isVisible());
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(10);
    QTest::qWait(200);
    // 200 ms at 10 ms a tick gives about 20 ticks. Asking for more than 5 leaves room for a slow
    // machine while still telling a live loop from a stalled one.
    EXPECT_GT(ticks, 5);
    EXPECT_FALSE(document->isLoaded());
    EXPECT_FALSE(document->grab().isNull());
    // The spy keeps its own list of emissions, so its count can still be read after the window is
    // gone.
    QSignalSpy loaded(document, &MyDocument::loaded);
    delete document;
    // The order matters: the window goes first, so its job can only finish without it, and the
    // gate opens before drain(), which would otherwise wait on a worker that is still held.
    peerkit::writeFile(gate.file("aperto"), std::string());
    EngineWorker::instance().drain();
    QCoreApplication::processEvents();
    // The environment belongs to the whole process, so the gate is removed before other tests
    // queue their jobs.
    unsetenv("NEXA_APP_WORKER_GATE");
    EXPECT_EQ(loaded.count(), 0);
}

TEST(Window, TheDetailsWindowShowsTheEntryAndItsCertificate) {
    TestPki& pki = desktop().pki;
    std::unique_ptr<MyDocument> document(opened(signedText("dettagli.txt", "Dettagli\n")));
    SignersTableViewController details(document->signers(), document->path());
    const auto row = details.row(0);
    EXPECT_EQ(row.image, "checkGreen.png");
    EXPECT_EQ(row.kindImage, "sign1.png");
    EXPECT_EQ(row.title, "Mario Rossi");
    EXPECT_EQ(row.subtitle, "Firma CAdES OK");
    // The row shows the serial in decimal, while the certificate's description below is compared
    // with the hexadecimal form that openssl prints.
    EXPECT_EQ(row.serial.toStdString(), pki.decimalSerial("mario"));
    EXPECT_EQ(details.field("codiceFiscale"), "TINIT-RSSMRA80A01H501U");
    EXPECT_EQ(details.field("enteCertificatore"), "Prova CA");
    EXPECT_EQ(details.field("note"), "Firma Avanzata con SHA256");
    // The CRL date stays hidden until a revocation check has been made; the revocation test sees
    // it appear.
    EXPECT_FALSE(details.fieldShown("dataCrl"));
    EXPECT_TRUE(details.fieldShown("dataFirma"));

    const QByteArray der = Parser::certificateBytes(document->signers()[0]["Certificato"]);
    const CertificateDescription description = describeCertificate(der);
    // Keeps what follows the first '=' only, so those inside a name survive: "subject=CN=Mario
    // Rossi" gives "CN=Mario Rossi". With no '=' at all, npos + 1 wraps to 0 and the whole line is
    // kept.
    const auto openssl = [&](const char* option) {
        const std::string line = peerkit::runOk({"openssl", "x509", "-noout", option, "-nameopt",
                                                 "RFC2253", "-in", pki.f("mario.pem")});
        return QString::fromStdString(line.substr(line.find('=') + 1)).trimmed();
    };
    EXPECT_EQ(description.subject, openssl("-subject"));
    EXPECT_EQ(description.issuer, openssl("-issuer"));
    EXPECT_EQ(description.serial, openssl("-serial"));
    EXPECT_EQ(description.notAfter, openssl("-enddate"));
    // Asked for separately because the digest is a second option, and the helper above takes just
    // one.
    EXPECT_EQ(description.fingerprint, [&] {
        const std::string line = peerkit::runOk(
            {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pki.f("mario.pem")});
        return QString::fromStdString(line.substr(line.find('=') + 1)).trimmed();
    }());
    details.showCert();
    // The panel is looked for only after the worker has finished and its answer has been delivered
    // to this thread.
    EngineWorker::instance().drain();
    QCoreApplication::processEvents();
    auto* panel = details.findChild<QDialog*>("certificatePanel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowTitle(), "Pannello di Trust del certificato del firmatario");
    EXPECT_EQ(panel->findChild<QLabel*>("subject")->text(), description.subject);
    EXPECT_EQ(panel->findChild<QLabel*>("trust")->text(),
              "Certificato emesso da una CA attendibile");
    // Starts false, so an answer that is never delivered fails the test. The job runs on the
    // worker and captures the bytes by value; the answer writes this local, which is read only
    // after processEvents().
    bool trusted = false;
    EngineWorker::instance().run<bool>(
        &details, [der] { return certificateTrusted(der); }, [&trusted](bool t) { trusted = t; });
    EngineWorker::instance().drain();
    QCoreApplication::processEvents();
    EXPECT_TRUE(trusted);
    // An independent opinion: openssl must accept the same certificate under the same CA.
    const peerkit::ProgramResult verify =
        peerkit::run({"openssl", "verify", "-CAfile", pki.f("ca.pem"), pki.f("mario.pem")});
    EXPECT_EQ(verify.status, 0);
}

// A revoked signer: OK at opening (no CRL check), KO with the engine's text after the revocation
// check, whose CRL (openssl ca -gencrl) comes from python3's http.server. The engine starts again
// on a data folder trusting this CA, and on the usual one afterwards.
TEST(Window, TheRevocationCheckFindsARevokedSigner) {
    Desktop& d = desktop();
    peerkit::TempDir dir;
    std::filesystem::create_directories(dir.file("www"));
    peerkit::Peer server({"/usr/bin/python3", NEXA_SOURCE_DIR "/verifier/tests/crl_server.py",
                          "{port}", dir.file("www"), dir.file("requests")});
    // The port is known only once the server runs, and the certificate must carry it in its CRL
    // distribution point, so the server starts before anything is issued.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    TestCa ca(dir, "crlca", base);
    std::ofstream(ca.config(), std::ios::app)
        << "[nr_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
           "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:"
        << base << "/crlca.crl\n";
    const std::string signer = ca.issue("Revocato", "nr_ext");
    // Swaps the last four characters, an extension such as ".pem", for ".key": the private key
    // lies beside the certificate.
    const std::string key = signer.substr(0, signer.size() - 4) + ".key";
    peerkit::writeFile(dir.file("revocato.txt"), std::string("Firmato e poi revocato\n"));
    peerkit::runOk({"openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-md", "sha256",
                    "-in", dir.file("revocato.txt"), "-signer", signer, "-inkey", key, "-outform",
                    "DER", "-out", dir.file("revocato.txt.p7m")});
    // Revoked after signing and before the CRL is made, so that the list includes this
    // certificate. The list is written under the name given in the distribution point, crlca.crl.
    ca.revoke(signer, {"-crl_reason", "keyCompromise"});
    ca.makeCrl(dir.file("www/crlca.crl"));
    std::filesystem::create_directories(dir.file("data"));
    peerkit::runOk(
        {NEXA_OSTREL_DRIVER, ca.certificate(), dir.file("data"), dir.file("revocato.txt.p7m")});

    // Points the engine at a data folder and marks the next launch as a first one. sync() writes
    // the setting out at once, so that other QSettings objects see it.
    const auto restart = [](const std::string& data) {
        setenv("NEXA_DATA_DIR", data.c_str(), 1);
        QSettings settings = desktopSettings();
        settings.setValue("isFirstLaunch", "YES");
        settings.sync();
    };
    restart(dir.file("data"));
    std::unique_ptr<MyDocument> document(opened(dir.file("revocato.txt.p7m")));
    // The prefix is 36 characters long: 16 for "Verifica Firma: ", 14 for "Firma CAdES OK" and 6
    // for " S/N: ". The serial that follows differs from run to run and is left out.
    EXPECT_EQ(document->firmaValida().left(36), "Verifica Firma: Firma CAdES OK S/N: ");
    SignersTableViewController details(document->signers(), document->path());
    EXPECT_EQ(details.row(0).image, "checkGreen.png");
    EXPECT_FALSE(details.fieldShown("dataCrl"));
    // Attached before the check is started, and wait() then turns the event loop until the answer
    // comes or a minute passes.
    QSignalSpy checked(&details, &SignersTableViewController::revocationChecked);
    details.statoRevoca();
    ASSERT_TRUE(checked.wait(60000));
    EXPECT_EQ(details.row(0).image, "crossRed.png");
    const QString engineText = QString::fromStdString(
        peerkit::runOk({"xmllint", "--xpath", "string(//signer/errorMessage)",
                        serviceTemporaryFolder() + "output.xml"}));
    // Without this, two empty strings would satisfy the comparison that follows.
    EXPECT_FALSE(engineText.isEmpty());
    EXPECT_EQ(details.row(0).subtitle, engineText.trimmed());
    EXPECT_TRUE(details.fieldShown("dataCrl"));
    EXPECT_FALSE(details.findChild<QPushButton*>("statoRevocaButton")->isEnabled());
    // The desktop is shared by all the tests, so the usual data folder is put back for the next
    // ones.
    restart(d.pki.data);
}

// Signed HTML shows as rich text: no script runs and nothing is fetched, remote or local.
TEST(Window, HtmlPreviewsFetchNothing) {
    TestPki& pki = desktop().pki;
    std::filesystem::create_directories(pki.f("www"));
    peerkit::Peer server({"/usr/bin/python3", NEXA_SOURCE_DIR "/verifier/tests/crl_server.py",
                          "{port}", pki.f("www"), pki.f("www-requests")});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string page = "<html><head><link rel=\"stylesheet\" href=\"" + base +
                             "/s.css\">"
                             "<script src=\"" +
                             base +
                             "/s.js\"></script></head><body><p>Pagina firmata</p>"
                             "<img src=\"" +
                             base +
                             "/i.png\"><img src=\"rosso.png\"><img src=\"file:///etc/hostname\">"
                             "</body></html>";
    std::unique_ptr<MyDocument> document(opened(signedText("pagina.html", page)));
    EXPECT_EQ(document->currentPreviewPage(), 4);
    auto* browser = document->findChild<QTextBrowser*>("webView");
    ASSERT_TRUE(browser);
    // Shows that the page really was rendered, so an empty request log cannot be due to a blank
    // preview.
    EXPECT_TRUE(browser->toPlainText().contains("Pagina firmata"));
    // The window is shown and given 200 ms of event loop so that any fetch put off until layout or
    // painting has time to reach the server's log.
    document->show();
    QTest::qWait(200);
    EXPECT_TRUE(peerkit::readFile<std::string>(pki.f("www-requests")).empty());
}

// The token daemon's package copied and unpacked by the administrator command, here env(1) in
// place of pkexec; a missing package reports cp's own error.
TEST(Window, TheTokenDaemonIsInstalledThroughTheAdministratorCommand) {
    Desktop& d = desktop();
    peerkit::TempDir work;
    std::filesystem::create_directories(work.file("KORMAS.tokend/Contents"));
    peerkit::writeFile(work.file("KORMAS.tokend/Contents/Info.plist"), std::string("<plist/>"));
    std::filesystem::create_directories(work.file("daemons"));
    QSettings settings = desktopSettings();
    // env(1) simply runs the command that follows it, with the current user's rights, so no
    // password is asked for.
    settings.setValue("adminCommand", QStringList{"env"});
    settings.setValue("tokendFolder", QString::fromStdString(work.file("daemons")));
    settings.sync();
    // The alert is printed when the worker's answer is delivered, so drain() and processEvents()
    // must both run before the capture ends.
    const auto install = [&] {
        testing::internal::CaptureStdout();
        d.delegate->installTokenD(nullptr);
        EngineWorker::instance().drain();
        QCoreApplication::processEvents();
        return values(testing::internal::GetCapturedStdout(), "alert");
    };
    // Has to come before the archive is built, as it relies on the package being absent.
    const auto missing = install();
    ASSERT_EQ(missing.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of cp's message varies with the system.
    EXPECT_EQ(missing[0].rfind("Installazione Tokend|Errore: cp: ", 0), 0u) << missing[0];
    // make_archive appends ".zip" to the base name, giving KORMAS.tokend.zip in the data folder,
    // and stores entries under KORMAS.tokend/ so that they unpack into that folder.
    peerkit::runOk({"/usr/bin/python3", "-c",
                    "import shutil,sys; shutil.make_archive(sys.argv[1], 'zip', sys.argv[2], "
                    "'KORMAS.tokend')",
                    d.pki.data + "/KORMAS.tokend", work.path().string()});
    EXPECT_EQ(install(), std::vector<std::string>{
                             "Installazione Tokend|Installazione eseguita correttamente."});
    EXPECT_EQ(
        peerkit::readFile<std::string>(work.file("daemons/KORMAS.tokend/Contents/Info.plist")),
        "<plist/>");
    EXPECT_TRUE(std::filesystem::exists(work.file("daemons/KORMAS.tokend.zip")));
    // Settings and archive outlive this test, so they are removed to leave the shared desktop as
    // it was.
    settings.remove("adminCommand");
    settings.remove("tokendFolder");
    std::filesystem::remove(d.pki.data + "/KORMAS.tokend.zip");
}

TEST(Window, RestoringTheNoticesRemovesTheirKeys) {
    desktop();
    QSettings settings = desktopSettings();
    settings.setValue("showAgainAvviso", "NO");
    settings.setValue("showAgainFirmaGrafica", "NO");
    settings.sync();
    PreferenceController preferences;
    // With the box unticked this changes nothing; ticking it below removes both keys, after which
    // the box unticks itself.
    preferences.changeValueAvvisi();
    EXPECT_TRUE(desktopSettings().contains("showAgainAvviso"));
    preferences.ripristinaAvvisiBox()->setChecked(true);
    EXPECT_FALSE(desktopSettings().contains("showAgainAvviso"));
    EXPECT_FALSE(desktopSettings().contains("showAgainFirmaGrafica"));
    EXPECT_FALSE(preferences.ripristinaAvvisiBox()->isChecked());
}

TEST(Window, ThumbnailsHaveTheSizeAskedForAndAreNeverNull) {
    TestPki& pki = desktop().pki;
    peerkit::runOk({"python3", NEXA_PDF_SIGNER, "base", pki.f("pagina.pdf")});
    QImage picture(300, 150, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(pki.f("rosso.png"))));
    peerkit::writeFile(pki.f("dati.bin"), peerkit::randomBytes(64));
    // A PDF, a picture, random bytes and a path with no file: the last two have nothing to draw,
    // yet still get an image of the full size.
    for (const char* name : {"pagina.pdf", "rosso.png", "dati.bin", "assente.bin"}) {
        const QImage image = Utilities::imageWithPreviewOfFileAtPath(
            QString::fromStdString(pki.f(name)), QSize(100, 100), true);
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), QSize(100, 100)) << name;
    }
    // Fitted into 100 by 100, the 300 by 150 picture becomes 100 by 50 and, if centred, covers
    // rows 25 to 74. The pixel at 50,50 is therefore red whether the picture is fitted or
    // stretched.
    const QImage red = Utilities::imageWithPreviewOfFileAtPath(
        QString::fromStdString(pki.f("rosso.png")), QSize(100, 100), false);
    EXPECT_EQ(QColor(red.pixel(50, 50)), QColor(Qt::red));
    // An empty path is the exception and gives a null image, unlike the path of a missing file.
    EXPECT_TRUE(Utilities::imageWithPreviewOfFileAtPath({}, QSize(100, 100), true).isNull());
}

}  // namespace
