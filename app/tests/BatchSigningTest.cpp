// The batch window in process and offscreen over softhsm2 (Mario Rossi's key and certificate
// written by pkcs11-tool): envelopes judged by openssl cms -verify, PAdES results by pdfsig and
// qpdf, the progress bar's steps, "Annulla" during a run, and the failures that end a batch.
#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "InProcessApp.h"
#include "LocateSignPDF.h"
#include "MultipleSignWindowController.h"
#include "SigningTestSupport.h"
#include "signing/desktopSettings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QSignalSpy>

#include <cstdlib>
#include <filesystem>

namespace {

// What the window tests share: the signers' files, a token holding one signer's key and
// certificate, and the application running inside the test process.
struct Desktop {
    TestPki pki;
    SigningToken token;
    std::unique_ptr<InProcessApp> app;

    Desktop() {
        // Comes before the application is made, because Qt chooses its platform plugin from
        // QT_QPA_PLATFORM at that moment, and before the settings are opened, because their
        // location follows XDG_CONFIG_HOME.
        exportEnvironment(pki.environment());
        peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                        pki.f("mario.der")});
        // Key and certificate get the same id, by which PKCS#11 programs recognise them as a pair.
        token.writeKey("01", pki.f("mario.key"));
        token.writeCertificate("01", pki.f("mario.der"));
        app = std::make_unique<InProcessApp>(softhsmModule);
        writeA4Pdf(pki.data + "/PosizioneFirma.pdf");
        // The legal-validity notice (tested with the document window) is switched off.
        desktopSettings().setValue("showAgainAvviso", "NO");
    }
    std::string f(const std::string& file) const { return pki.f(file); }
};

Desktop& desktop() {
    // Built on first use and never deleted, so the application is not taken down among the static
    // objects at process exit.
    static Desktop* made = new Desktop;
    return *made;
}

std::string fresh(const std::string& name) {
    const std::string path = desktop().f(name);
    // Emptying the folder first lets the tests count its files exactly. As the path comes from
    // desktop(), the first call also builds the shared fixture.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets callers compare by index. Hidden
    // files and subfolders are listed too.
    std::sort(names.begin(), names.end());
    return names;
}

bool verifies(const std::string& envelope, const std::string& original) {
    const std::string content = envelope + ".content";
    // Two conditions: openssl accepts the signature up to the test CA, and the content it extracts
    // equals the original file. cmp runs only if the first holds.
    const bool ok = peerkit::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                  envelope, "-CAfile", desktop().f("ca.pem"), "-out", content})
                            .status == 0 &&
                    peerkit::run({"cmp", content, original}).status == 0;
    // The extracted file lies beside the envelope, so leaving it would add an entry to later
    // listings of that folder. Removing it is no error if openssl never wrote it.
    std::filesystem::remove(content);
    return ok;
}

// What one run left behind: progress holds (value, maximum) pairs in order of arrival, results a
// path and a code per recorded file, 0 for success. finished is the flag carried by batchEnded,
// and stays false if that signal never came.
struct BatchRun {
    bool finished = false;
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> alerts;
    std::vector<std::pair<QString, int>> results;
};

// Runs the batch action until the window says it ended; cancelAfter > 0 presses "Annulla" once
// that many files are done.
template <class Start>
BatchRun runBatch(MultipleSignWindowController& window, Start start, int cancelAfter = 0) {
    BatchRun run;
    // The spy and the progress connection are set up before start(), since a batch may end, or be
    // turned down, before start() returns.
    QSignalSpy ended(&window, &MultipleSignWindowController::batchEnded);
    const QMetaObject::Connection steps = QObject::connect(
        &window, &MultipleSignWindowController::progressed, &window, [&](int value, int maximum) {
            run.progress.emplace_back(value, maximum);
            // The first report comes before any file is done, so N finished files mean N + 1
            // reports. With cancelAfter 3 the fourth report triggers the cancel.
            if (cancelAfter > 0 && int(run.progress.size()) == cancelAfter + 1)
                window.cancel();
        });
    // Alerts are read back as "alert=" lines on standard output, so the capture has to surround
    // the whole run.
    testing::internal::CaptureStdout();
    start();
    // wait() looks for a new emission; called after the signal had already come, it would sit out
    // the full five minutes. A batch that never started is not waited for either.
    if (window.running() && ended.isEmpty())
        EXPECT_TRUE(ended.wait(300000));
    // Lets events still queued at the end print their alerts before the capture is closed.
    QCoreApplication::processEvents();
    run.alerts = values(testing::internal::GetCapturedStdout(), "alert");
    run.finished = !ended.isEmpty() && ended.first().first().toBool();
    run.results = window.results();
    // The lambda refers to the local run, while the window belongs to the caller and may be used
    // for another batch, so the connection must not outlive this call.
    QObject::disconnect(steps);
    // Unused secrets and answers are dropped here, so callers have to set them again before each
    // run.
    DialogAnswers::clear();
    return run;
}

// Checks the rule by itself, without token or window. PIN and token errors would meet the
// following files as well, so they stop the batch; an error about one document's data does not.
TEST(BatchSigningRules, RefusedPinsAndUnreachableTokensEndAPadesBatch) {
    struct Case {
        const char* answer;
        bool stops;
    };
    for (const Case& c :
         {Case{"ERRORE: PIN errato", true}, Case{"ERRORE: PIN bloccato", true},
          Case{"ERRORE: CKR_PIN_LEN_RANGE", true}, Case{"Errore: token non raggiungibile", true},
          Case{"ERRORE: CKR_DATA_INVALID", false}, Case{"Il documento PDF non e' valido", false},
          Case{"OK", false}})
        EXPECT_EQ(padesAnswerStopsBatch(c.answer), c.stops) << c.answer;
}

TEST(BatchSigning, FolderBatchSignsItsRegularFilesWithOnePin) {
    Desktop& d = desktop();
    const std::string source = fresh("sorgente");
    const std::string target = fresh("destinazione");
    const int count = 12;
    // Numbering from 100 keeps alphabetical and numeric order the same, f100 to f111. From 0,
    // "f10" would sort before "f2" and the comparison by index below would fail.
    for (int i = 0; i < count; ++i)
        peerkit::writeFile(source + "/f" + std::to_string(100 + i) + ".bin",
                           peerkit::randomBytes<std::string>(20000 + i));
    peerkit::writeFile(source + "/.hidden", std::string("nascosto\n"));
    std::filesystem::create_directories(source + "/sub");
    MultipleSignWindowController window;
    window.setFolderName(QString::fromStdString(source));
    window.setFolderDestinazione(QString::fromStdString(target));
    DialogAnswers::setSecret("pin", userPin);
    const BatchRun run = runBatch(window, [&] { window.sign(); });
    EXPECT_TRUE(run.finished);
    EXPECT_TRUE(run.alerts.empty());
    const std::vector<std::string> written = listing(target);
    ASSERT_EQ(written.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(100 + i) + ".bin";
        EXPECT_EQ(written[i], name + ".p7m");
        EXPECT_TRUE(verifies(target + "/" + name + ".p7m", source + "/" + name)) << name;
    }
    ASSERT_EQ(run.results.size(), size_t(count));
    for (const auto& [path, code] : run.results)
        EXPECT_EQ(code, 0) << path.toStdString();
    // Integer halves: ".hidden" counts (13 entries, maximum 27) and moves the bar too, "sub" is not
    // listed.
    const int maximum = 2 * (count + 1) + 1;
    // One report at the start and one after each of the 13 entries make 14, with values 1, 3, 5
    // and so on up to 27.
    ASSERT_EQ(run.progress.size(), size_t(count + 2));
    EXPECT_EQ(run.progress.front(), std::make_pair(1, maximum));
    EXPECT_EQ(run.progress.back(), std::make_pair(maximum, maximum));
}

TEST(BatchSigning, AnnullaStopsAfterTheFileInWork) {
    desktop();
    const std::string source = fresh("annulla");
    const std::string target = fresh("annulla-dest");
    for (int i = 0; i < 8; ++i)
        peerkit::writeFile(source + "/g" + std::to_string(i) + ".txt",
                           "contenuto " + std::to_string(i) + "\n");
    MultipleSignWindowController window;
    window.setFolderName(QString::fromStdString(source));
    window.setFolderDestinazione(QString::fromStdString(target));
    DialogAnswers::setSecret("pin", userPin);
    const BatchRun run = runBatch(
        window, [&] { window.sign(); }, 3);
    EXPECT_TRUE(run.finished);
    const std::vector<std::string> written = listing(target);
    // The cancel arrives when the third file is done. A fourth may already be in work and is then
    // completed, so three or four envelopes are both right.
    EXPECT_GE(written.size(), 3u);
    EXPECT_LE(written.size(), 4u);
    // A cancelled batch still keeps its books: one result row for each envelope written, and each
    // envelope below is whole and verifies.
    EXPECT_EQ(written.size(), run.results.size());
    for (const std::string& name : written)
        EXPECT_TRUE(verifies(target + "/" + name, source + "/" + name.substr(0, name.size() - 4)))
            << name;
    EXPECT_EQ(listing(source).size(), 8u);
}

TEST(BatchSigning, PadesWithThePlacementChosenOnceAndFailuresRecorded) {
    Desktop& d = desktop();
    const std::string in = fresh("pades");
    writeA4Pdf(in + "/b.pdf");
    peerkit::writeFile(in + "/a.txt", std::string("testo\n"));
    d.pki.sign(d.f("seed.txt"), in + "/x.p7m");
    const std::string whole = peerkit::readFile<std::string>(in + "/b.pdf");
    // The first half of a PDF lacks the cross-reference table and trailer at its end, which gives
    // the batch one document that cannot be signed.
    peerkit::writeFile(in + "/cut.pdf", whole.substr(0, whole.size() / 2));
    // The order matters: the checks below find each file's result by its index, cut.pdf at 2.
    const QStringList files = {
        QString::fromStdString(in + "/a.txt"), QString::fromStdString(in + "/b.pdf"),
        QString::fromStdString(in + "/cut.pdf"), QString::fromStdString(in + "/x.p7m")};

    // A cancelled placement asks for no PIN and writes nothing.
    {
        MultipleSignWindowController window;
        window.setFiles(files);
        window.setPades(true);
        DialogAnswers::setSecret("pin", userPin);
        window.sign();
        LocateSignPDF* placement = nullptr;
        // sign() returns with the placement window open, and the test has no pointer to it, so it
        // is searched for among the visible top-level widgets.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = dynamic_cast<LocateSignPDF*>(widget); found && found->isVisible())
                placement = found;
        ASSERT_NE(placement, nullptr);
        placement->cancel();
        QCoreApplication::processEvents();
        EXPECT_FALSE(window.running());
        EXPECT_EQ(listing(in).size(), 4u);
        QString pin;
        // The PIN is still there to be taken, which shows that the batch never asked for it.
        EXPECT_TRUE(DialogAnswers::takeSecret("pin", &pin));
        // This part does not go through runBatch, so it has to clear the answers itself.
        DialogAnswers::clear();
    }

    MultipleSignWindowController window;
    window.setFiles(files);
    window.setPades(true);
    DialogAnswers::setSecret("pin", userPin);
    const BatchRun run = runBatch(window, [&] {
        window.sign();
        // The placement is confirmed inside the start action, because runBatch checks straight
        // afterwards whether the batch is running.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = dynamic_cast<LocateSignPDF*>(widget); found && found->isVisible())
                found->ok();
    });
    EXPECT_TRUE(run.finished);
    // The broken PDF raises one alert and gets code 1, but the batch goes on to x.p7m after it and
    // still ends as finished.
    ASSERT_EQ(run.alerts.size(), 1u);
    EXPECT_EQ(run.alerts[0].rfind("Errore Firma PAdES|", 0), 0u) << run.alerts[0];
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.results[2], std::make_pair(files[2], 1));
    EXPECT_EQ(run.results[0].second + run.results[1].second + run.results[3].second, 0);
    EXPECT_TRUE(verifies(in + "/a.txt.p7m", in + "/a.txt"));
    // PAdES applies to the PDFs; other files are put in an envelope, and an input that already is
    // one gets a second around it.
    EXPECT_TRUE(std::filesystem::exists(in + "/x.p7m.p7m"));
    const std::string pdf = in + "/b-firmato.pdf";
    const peerkit::ProgramResult check = peerkit::run({"pdfsig", pdf});
    EXPECT_NE(check.output.find("Signature is Valid."), std::string::npos) << check.output;
    EXPECT_EQ(peerkit::run({"qpdf", "--check", pdf}).status, 0);
    // The widget lies around the sample page's default centre (475, 767).
    EXPECT_EQ(signatureWidgetRect(pdf), "375 727 575 807\n");
    EXPECT_FALSE(std::filesystem::exists(in + "/cut-firmato.pdf"));
}

TEST(BatchSigning, ARefusedPinEndsTheBatchAtTheFirstFile) {
    desktop();
    const std::string in = fresh("pin-errato");
    QStringList files;
    for (int i = 0; i < 5; ++i) {
        const std::string pdf = in + "/p" + std::to_string(i) + ".pdf";
        writeA4Pdf(pdf);
        files << QString::fromStdString(pdf);
    }
    // Both modes use the same five files. That works because a refused PIN writes nothing, which
    // the listing at the end of each pass confirms.
    for (bool pades : {true, false}) {
        MultipleSignWindowController window;
        window.setFiles(files);
        window.setPades(pades);
        DialogAnswers::setSecret("pin", "sbagliato");
        const BatchRun run = runBatch(window, [&] {
            window.sign();
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* found = dynamic_cast<LocateSignPDF*>(widget); found && found->isVisible())
                    found->ok();
        });
        EXPECT_FALSE(run.finished) << pades;
        // One alert for five files shows that the batch stopped at the first. Unlike a broken
        // document, a refused PIN leaves no result row and the batch ends unfinished.
        ASSERT_EQ(run.alerts.size(), 1u) << pades;
        EXPECT_NE(run.alerts[0].find("ERRORE: PIN errato"), std::string::npos) << run.alerts[0];
        EXPECT_TRUE(run.results.empty());
        EXPECT_EQ(listing(in).size(), 5u);
    }
}

TEST(BatchSigning, ExistingOutputsAreAskedAboutAndKeptOnFailure) {
    desktop();
    const std::string source = fresh("esistenti");
    const std::string target = fresh("esistenti-dest");
    peerkit::writeFile(source + "/e.txt", std::string("nuovo\n"));
    peerkit::writeFile(target + "/e.txt.p7m", std::string("precedente\n"));
    MultipleSignWindowController window;
    window.setFolderName(QString::fromStdString(source));

    // Without a destination folder nothing starts.
    BatchRun run = runBatch(window, [&] { window.sign(); });
    // Alerts have the form "title|text". The same window is kept for all four runs, so each one
    // must leave it ready to start again.
    EXPECT_EQ(run.alerts, std::vector<std::string>{
                              "SefiraX|Inserire la cartella di destinazione per proseguire."});
    window.setFolderDestinazione(QString::fromStdString(target));
    const std::string question =
        "File esistente|Il file " + target + "/e.txt.p7m esiste gia', vuoi sovrascriverlo?";
    // "Annulla": passed over, no row.
    DialogAnswers::setSecret("pin", userPin);
    DialogAnswers::queueAnswer(1);
    run = runBatch(window, [&] { window.sign(); });
    EXPECT_EQ(run.alerts, std::vector<std::string>{question});
    EXPECT_TRUE(run.results.empty());
    // "OK" with a failing signature: the existing file stays as it was.
    DialogAnswers::setSecret("pin", "sbagliato");
    // With no answer queued the overwrite question counts as accepted, so the run reaches the
    // signature and fails there: one alert for the question, one for the PIN.
    run = runBatch(window, [&] { window.sign(); });
    ASSERT_EQ(run.alerts.size(), 2u);
    EXPECT_EQ(peerkit::readFile<std::string>(target + "/e.txt.p7m"), "precedente\n");
    // The failed attempt leaves no partial or temporary file beside the old envelope.
    EXPECT_EQ(listing(target), std::vector<std::string>{"e.txt.p7m"});
    // "OK" and the right PIN: replaced by the new envelope.
    DialogAnswers::setSecret("pin", userPin);
    run = runBatch(window, [&] { window.sign(); });
    EXPECT_EQ(run.alerts, std::vector<std::string>{question});
    EXPECT_TRUE(verifies(target + "/e.txt.p7m", source + "/e.txt"));
}

}  // namespace
