// The document window's signing and marking actions, the visible-signature placement and the
// notices, in process and offscreen, over softhsm2 (keys and certificates written by pkcs11-tool),
// the time-stamp stand-in of testing/tsa, and the results judged by openssl, pdfsig and qpdf.
#include "Alerts.h"
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "AvvisoFirmaGraficaPanel.h"
#include "AvvisoPanel.h"
#include "CardInfo.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "InProcessApp.h"
#include "LocateSignPDF.h"
#include "MyDocument.h"
#include "ParametriMarcatura.h"
#include "PinPanels.h"
#include "SigningTestSupport.h"
#include "rvpades.h"
#include "signing/TsaCredentials.h"
#include "signing/desktopSettings.h"
#include "signing/padesUtilities.h"
#include "testing/peerkit/launcher.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPdfDocument>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>

// While set, no thread of this process can be started: pthread_create answers EAGAIN, as when the
// system has no more threads to give. The definition here stands in front of the C library's (and
// of a sanitizer's, which it then calls).
std::atomic<bool> g_threadsRefused{false};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    if (g_threadsRefused)
        return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}

namespace {

const char* const tsaScript = NEXA_SOURCE_DIR "/testing/tsa/tsa_standin.py";

// The peers of the process: one test PKI, one softhsm2 token holding Mario Rossi's key and
// certificate (id 01) and the time-stamp stand-in serving its own authority. They go at the end of
// the process, the stand-in stopped and the folders removed.
struct Peers {
    TestPki pki;
    SigningToken token;
    TsaStandIn standIn{pki.f("tsa")};
    std::unique_ptr<peerkit::Peer> tsa;
};

Peers& peers() {
    static Peers made;
    return made;
}

// One application, worker and delegate for the process over the peers; they stay to the end of
// the process (Qt's GUI objects are not meant to go after main).
struct Desktop {
    TestPki& pki = peers().pki;
    SigningToken& token = peers().token;
    TsaStandIn& standIn = peers().standIn;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<EngineWorker> worker;
    std::unique_ptr<AppDelegate> delegate;
    int argc = 1;
    char name[8] = "SefiraX";
    char* argv[2] = {name, nullptr};

    Desktop() {
        exportEnvironment(pki.environment());
        peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                        pki.f("mario.der")});
        token.writeKey("01", pki.f("mario.key"));
        token.writeCertificate("01", pki.f("mario.der"));
        const std::string& folder = standIn.folder();
        peerkit::writeFile(folder + "/credentials", std::string("utente\nsegreto\n"));
        peers().tsa = std::make_unique<peerkit::Peer>(
            std::vector<std::string>{"/usr/bin/python3", tsaScript, "serve", "{port}", folder});
        const std::string url =
            "http://127.0.0.1:" + std::to_string(peers().tsa->port()) + "/cdie/DtsService";
        setenv("NEXA_TSA_URL", url.c_str(), 1);
        peerkit::writeFile(
            pki.data + "/Pref.plist",
            "<plist><dict><key>MarcaturaUrl</key><string>" + url + "</string></dict></plist>");
        setenv("NEXA_PKCS11_MODULE", softhsmModule, 1);
        application = std::make_unique<QApplication>(argc, argv);
        worker = std::make_unique<EngineWorker>();
        delegate = std::make_unique<AppDelegate>();
        delegate->applicationDidFinishLaunching();
        Alerts::setPrinted(true);
        std::string secret = "segreto";
        std::string failure;
        if (!TsaCredentials::storeAccount(ParametriMarcatura::service, "utente", secret, &failure))
            ADD_FAILURE() << failure;
    }
};

Desktop& desktop() {
    static Desktop* made = new Desktop;
    return *made;
}

std::string sha256(const std::string& path) {
    return peerkit::firstWord(peerkit::runOk({"sha256sum", path}));
}

// A fresh folder of the test PKI's.
std::string folder(const std::string& name) {
    const std::string path = desktop().pki.f(name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

MyDocument* opened(const std::string& path) {
    desktop();
    auto* document = new MyDocument(QString::fromStdString(path));
    QSignalSpy loaded(document, &MyDocument::loaded);
    EXPECT_TRUE(loaded.wait(120000));
    return document;
}

// What an action did: the alerts it printed and the window it opened on the result, if any.
struct ActionRun {
    std::vector<std::string> alerts;
    std::vector<std::string> notices;
    MyDocument* result = nullptr;
};

ActionRun act(MyDocument* document, void (MyDocument::*action)(), bool expectResult) {
    ActionRun run;
    QSignalSpy replaced(document, &MyDocument::replacedBy);
    testing::internal::CaptureStdout();
    (document->*action)();
    desktop().worker->drain();
    QCoreApplication::processEvents();
    if (expectResult && (replaced.isEmpty() && !replaced.wait(60000)))
        ADD_FAILURE() << "no result opened";
    if (!replaced.isEmpty()) {
        run.result = replaced.first().first().value<MyDocument*>();
        if (!run.result->isLoaded()) {
            QSignalSpy loaded(run.result, &MyDocument::loaded);
            EXPECT_TRUE(loaded.wait(120000));
        }
    }
    const std::string output = testing::internal::GetCapturedStdout();
    run.alerts = values(output, "alert");
    run.notices = values(output, "notice");
    DialogAnswers::clear();
    return run;
}

void closeAll(MyDocument* document, const ActionRun& run) {
    if (run.result)
        delete run.result;
    if (!run.result)
        delete document;
    QCoreApplication::processEvents();
}

TEST(SigningActions, SignWritesAnEnvelopeOpensslAcceptsAndReopensIt) {
    Desktop& d = desktop();
    const std::string out = folder("signed");
    struct Case {
        std::string name;
        std::string result;
    };
    d.pki.sign(d.pki.f("seed.txt"), d.pki.f("x.pdf.p7m"));
    peerkit::writeFile(d.pki.f("x.txt"), std::string("contenuto da firmare\n"));
    for (const Case& c : {Case{"x.txt", "x.txt.p7m"}, Case{"x.pdf.p7m", "x.pdf.p7m.p7m"}}) {
        MyDocument* document = opened(d.pki.f(c.name));
        DialogAnswers::queuePath(QString::fromStdString(out));
        DialogAnswers::setSecret("pin", userPin);
        const ActionRun run = act(document, &MyDocument::sign, true);
        EXPECT_EQ(run.alerts, std::vector<std::string>{"SefiraX|Firma riuscita con successo!"});
        const std::string result = out + "/" + c.result;
        peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", result,
                        "-CAfile", d.pki.f("ca.pem"), "-out", out + "/content"});
        peerkit::runOk({"cmp", out + "/content", d.pki.f(c.name)});
        ASSERT_NE(run.result, nullptr);
        EXPECT_EQ(run.result->path().toStdString(), result);
        EXPECT_EQ(run.result->firmaValida().left(36).toStdString(),
                  "Verifica Firma: Firma CAdES OK S/N: ")
            << c.name;
        closeAll(document, run);
    }
}

TEST(SigningActions, OverwriteQuestionAndFailuresKeepTheExistingResult) {
    Desktop& d = desktop();
    const std::string out = folder("existing");
    peerkit::writeFile(d.pki.f("y.txt"), std::string("altro contenuto\n"));
    const std::string existing = out + "/y.txt.p7m";
    peerkit::writeFile(existing, std::string("risultato precedente\n"));
    const std::string before = sha256(existing);
    MyDocument* document = opened(d.pki.f("y.txt"));

    // "Annulla" shows the folder panel again; cancelling it ends the action, PIN not asked.
    DialogAnswers::queuePath(QString::fromStdString(out));
    DialogAnswers::queueAnswer(1);
    DialogAnswers::queuePath(QString());
    ActionRun run = act(document, &MyDocument::sign, false);
    EXPECT_EQ(run.alerts, std::vector<std::string>{"File esistente|Il file " + existing +
                                                   " esiste gia', vuoi sovrascriverlo?"});
    EXPECT_EQ(run.result, nullptr);

    // "OK", then a wrong PIN: the failure is told and the existing result stays as it was.
    DialogAnswers::queuePath(QString::fromStdString(out));
    DialogAnswers::setSecret("pin", "sbagliato");
    run = act(document, &MyDocument::sign, false);
    ASSERT_EQ(run.alerts.size(), 2u);
    EXPECT_EQ(run.alerts[1].rfind("SefiraX|ERRORE: ", 0), 0u) << run.alerts[1];
    EXPECT_GT(run.alerts[1].size(), std::string("SefiraX|ERRORE: ").size());
    EXPECT_EQ(run.result, nullptr);
    EXPECT_EQ(sha256(existing), before);

    // No PIN given: nothing is written, no alert.
    std::filesystem::remove(existing);
    DialogAnswers::queuePath(QString::fromStdString(out));
    run = act(document, &MyDocument::sign, false);
    EXPECT_TRUE(run.alerts.empty());
    EXPECT_FALSE(std::filesystem::exists(existing));
    closeAll(document, run);
}

TEST(SigningActions, MarkingWritesTokensTheStandInsAuthorityAccepts) {
    Desktop& d = desktop();
    const std::string out = folder("marked");
    peerkit::writeFile(d.pki.f("z.txt"), std::string("da marcare\n"));
    // A file that is not an envelope gets the service's reply beside it, as .tsr.
    MyDocument* document = opened(d.pki.f("z.txt"));
    DialogAnswers::queuePath(QString::fromStdString(out));
    ActionRun run = act(document, &MyDocument::mark, false);
    EXPECT_EQ(run.alerts,
              std::vector<std::string>{"SefiraX|Marcatura temporale effettuata con successo!"});
    EXPECT_TRUE(std::filesystem::exists(out + "/z.txt.tsr"));
    closeAll(document, run);

    // Signed and marked: the envelope's signature carries a token.
    document = opened(d.pki.f("z.txt"));
    DialogAnswers::queuePath(QString::fromStdString(out));
    DialogAnswers::setSecret("pin", userPin);
    run = act(document, &MyDocument::signAndMark, true);
    EXPECT_EQ(run.alerts,
              std::vector<std::string>{"SefiraX|Marcatura temporale effettuata con successo!"});
    peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    out + "/z.txt.p7m", "-CAfile", d.pki.f("ca.pem"), "-out", out + "/content"});
    // The token stamps the SHA-256 of the signature value, as openssl ts -verify judges it.
    const auto stamped = [&](const std::string& envelope) {
        std::istringstream line(peerScript({"timestamps", envelope, out + "/stamp"}));
        const std::vector<std::string> signer{std::istream_iterator<std::string>(line),
                                              std::istream_iterator<std::string>()};
        return signer.size() == 4 && signer[3] == "1" &&
               d.standIn.tokenVerifies(out + "/stamp-0-0.der", signer[2]);
    };
    EXPECT_TRUE(stamped(out + "/z.txt.p7m"));
    closeAll(document, run);

    // An envelope marked into its own folder: the overwrite question, then the same envelope
    // with a token on its signature, still verifying.
    const std::string own = folder("own");
    d.pki.sign(d.pki.f("seed.txt"), own + "/e.txt.p7m");
    document = opened(own + "/e.txt.p7m");
    DialogAnswers::queuePath(QString::fromStdString(own));
    run = act(document, &MyDocument::mark, false);
    EXPECT_EQ(run.alerts,
              (std::vector<std::string>{
                  "File esistente|Il file " + own + "/e.txt.p7m esiste gia', vuoi sovrascriverlo?",
                  "SefiraX|Marcatura temporale effettuata con successo!"}));
    EXPECT_TRUE(stamped(own + "/e.txt.p7m"));
    peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    own + "/e.txt.p7m", "-CAfile", d.pki.f("ca.pem"), "-out", own + "/content"});
    peerkit::runOk({"cmp", own + "/content", d.pki.f("seed.txt")});
    closeAll(document, run);

    // A stand-in failure leaves the file as it was and tells a reason.
    const std::string before = sha256(out + "/z.txt.p7m");
    document = opened(out + "/z.txt.p7m");
    DialogAnswers::queuePath(QString::fromStdString(out));
    peerkit::writeFile(d.pki.f("tsa") + "/credentials", std::string("altro\naltro\n"));
    run = act(document, &MyDocument::mark, false);
    peerkit::writeFile(d.pki.f("tsa") + "/credentials", std::string("utente\nsegreto\n"));
    ASSERT_EQ(run.alerts.size(), 2u);
    EXPECT_EQ(run.alerts[0].rfind("File esistente|", 0), 0u);
    EXPECT_EQ(run.alerts[1].rfind("Errore|", 0), 0u) << run.alerts[1];
    EXPECT_GT(run.alerts[1].size(), std::string("Errore|").size());
    EXPECT_EQ(sha256(out + "/z.txt.p7m"), before);
    closeAll(document, run);
}

TEST(SigningActions, NoticeRefusesOkUntilAcknowledgedAndRemembersTheChoice) {
    desktop();
    desktopSettings().remove("showAgainAvviso");
    ASSERT_TRUE(AvvisoPanel::wanted());
    AvvisoPanel panel;
    testing::internal::CaptureStdout();
    panel.ok();
    EXPECT_EQ(values(testing::internal::GetCapturedStdout(), "alert"),
              std::vector<std::string>{
                  "Avviso|È necessario dichiarare di aver preso visione per proseguire!"});
    EXPECT_EQ(panel.result(), 0);
    panel.avvisoVistoBox()->setChecked(true);
    panel.ok();
    EXPECT_EQ(panel.result(), 1);
    EXPECT_TRUE(AvvisoPanel::wanted());
    panel.notShowAgainBox()->setChecked(true);
    panel.ok();
    EXPECT_FALSE(AvvisoPanel::wanted());
    EXPECT_EQ(desktopSettings().value("showAgainAvviso").toString(), "NO");
    desktopSettings().remove("showAgainAvviso");
}

// A blank A4 page (595 x 842 points) made by PIL.
std::string a4Pdf(const std::string& name) {
    const std::string path = desktop().pki.f(name);
    writeA4Pdf(path);
    return path;
}

TEST(SigningActions, ThePageIsPaintedOnWhitePaperWithoutAlpha) {
    // A page that is one opaque picture, and one of text on the paper QtPdf leaves transparent.
    const std::string pages[] = {a4Pdf("a4-painted.pdf"),
                                 NEXA_SOURCE_DIR "/app/resources/PosizioneFirma.pdf"};
    for (const std::string& pdf : pages) {
        LocateSignPDF window(QString::fromStdString(pdf));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        MyPDFView* view = window.pdfView();
        view->repaint();
        const QImage& painted = view->paintedPage();
        ASSERT_FALSE(painted.isNull()) << pdf;
        EXPECT_EQ(painted.format(), QImage::Format_RGB32) << pdf;
        QPdfDocument document;
        ASSERT_EQ(document.load(QString::fromStdString(pdf)), QPdfDocument::Error::None);
        const QImage rendered =
            document.render(0, painted.size()).convertToFormat(QImage::Format_ARGB32);
        int compared = 0;
        for (int y = 0; y < rendered.height(); ++y)
            for (int x = 0; x < rendered.width(); ++x) {
                const QRgb source = rendered.pixel(x, y);
                if (qAlpha(source) == 0) {
                    ++compared;
                    ASSERT_EQ(painted.pixel(x, y), qRgb(255, 255, 255))
                        << pdf << " " << x << "," << y;
                } else if (qAlpha(source) == 255) {
                    ++compared;
                    ASSERT_EQ(painted.pixel(x, y), source) << pdf << " " << x << "," << y;
                }
            }
        // Only the edges of letters are partly transparent.
        EXPECT_GT(compared, painted.width() * painted.height() * 9 / 10) << pdf;
    }
}

// Page 1 is rendered on a worker thread while the window shows, at the size it is laid out at; the
// first paint shows that picture, the same pixels the view renders itself at any other size.
TEST(SigningActions, ThePageRenderedAheadIsTheOneTheViewRenders) {
    for (const std::string& pdf :
         {a4Pdf("a4-ahead.pdf"),
          std::string(NEXA_SOURCE_DIR "/app/resources/PosizioneFirma.pdf")}) {
        LocateSignPDF window(QString::fromStdString(pdf));
        MyPDFView* view = window.pdfView();
        const QSize ahead = view->pagePixels();
        ASSERT_FALSE(ahead.isEmpty()) << pdf;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        view->repaint();
        const QImage first = view->paintedPage();
        EXPECT_EQ(first.size(), ahead) << pdf;
        // Another size and back: rendered by the view itself.
        window.resize(window.width() + 120, window.height() + 160);
        QCoreApplication::processEvents();
        view->repaint();
        ASSERT_NE(view->paintedPage().size(), ahead) << pdf;
        window.resize(window.width() - 120, window.height() - 160);
        QCoreApplication::processEvents();
        view->repaint();
        ASSERT_EQ(view->paintedPage().size(), ahead) << pdf;
        EXPECT_TRUE(view->paintedPage() == first) << pdf;
    }
}

// Without a thread to read page 1 on, the placement window reads it itself: the same page, the
// same default rectangle, the same picture as a window whose workers read it.
TEST(SigningActions, APlacementWindowWithoutThreadsReadsItsPageItself) {
    const std::string pdf = a4Pdf("a4-threadless.pdf");
    LocateSignPDF usual(QString::fromStdString(pdf));
    g_threadsRefused = true;
    auto* window = new LocateSignPDF(QString::fromStdString(pdf));
    g_threadsRefused = false;
    MyPDFView* view = window->pdfView();
    ASSERT_TRUE(view->hasPage());
    EXPECT_EQ(view->selectionRect(), QRectF(375, 732, 200, 70));
    for (LocateSignPDF* shown : {&usual, window}) {
        shown->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
        shown->pdfView()->repaint();
    }
    ASSERT_FALSE(view->paintedPage().isNull());
    EXPECT_TRUE(view->paintedPage() == usual.pdfView()->paintedPage());
    delete window;
}

TEST(SigningActions, PlacementStartsAtTheDefaultAndMovesByWholePoints) {
    const std::string pdf = a4Pdf("a4.pdf");
    auto* window = new LocateSignPDF(QString::fromStdString(pdf));
    window->show();
    MyPDFView* view = window->pdfView();
    ASSERT_TRUE(view->hasPage());
    EXPECT_EQ(view->selectionRect(), QRectF(375, 732, 200, 70));
    // A drag from the rectangle's centre by about 50 points left and 100 down.
    const QPoint from = view->toView(view->selectionRect().center()).toPoint();
    const QPoint to = view->toView(view->selectionRect().center() + QPointF(-50, -100)).toPoint();
    QTest::mousePress(view, Qt::LeftButton, {}, from);
    QTest::mouseMove(view, to);
    QTest::mouseRelease(view, Qt::LeftButton, {}, to);
    const QRectF moved = view->selectionRect();
    EXPECT_EQ(moved.size(), QSizeF(200, 70));
    EXPECT_EQ(moved.x(), std::round(moved.x()));
    EXPECT_EQ(moved.y(), std::round(moved.y()));
    EXPECT_NEAR(moved.x(), 325, 3);
    EXPECT_NEAR(moved.y(), 632, 3);
    // Leaving the page puts it back where it was when pressed.
    const QPoint again = view->toView(moved.center()).toPoint();
    QTest::mousePress(view, Qt::LeftButton, {}, again);
    QTest::mouseMove(view, QPoint(view->width() - 1, view->height() - 1) + QPoint(50, 50));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() + 49, view->height() + 49));
    EXPECT_EQ(view->selectionRect(), moved);

    QSignalSpy located(window, &LocateSignPDF::rectLocated);
    window->motivation()->setText("Approvazione");
    window->ok();
    ASSERT_EQ(located.size(), 1);
    const QVariantMap placement = located.first().first().toMap();
    EXPECT_EQ(placement.value("midX").toString(), QString::asprintf("%f", moved.center().x()));
    EXPECT_EQ(placement.value("reason").toString(), "Approvazione");
    EXPECT_FALSE(placement.contains("immagine"));
    QCoreApplication::processEvents();
}

TEST(SigningActions, PlacementAnswersOnceAndOnlyWithAPage) {
    const std::string pdf = a4Pdf("a4b.pdf");
    {
        // The centre's text is the same under a locale with a decimal comma.
        ASSERT_NE(std::setlocale(LC_NUMERIC, "it_IT.UTF-8"), nullptr);
        auto* window = new LocateSignPDF(QString::fromStdString(pdf));
        window->show();
        QSignalSpy located(window, &LocateSignPDF::rectLocated);
        window->ok();
        std::setlocale(LC_NUMERIC, "C");
        ASSERT_EQ(located.size(), 1);
        const QVariantMap placement = located.first().first().toMap();
        EXPECT_EQ(placement.value("midX").toString(), "475.000000");
        EXPECT_EQ(placement.value("midY").toString(), "767.000000");
    }
    {
        // Closing the window is a cancel, told once.
        auto* window = new LocateSignPDF(QString::fromStdString(pdf));
        window->show();
        QSignalSpy located(window, &LocateSignPDF::rectLocated);
        window->close();
        ASSERT_EQ(located.size(), 1);
        EXPECT_TRUE(located.first().first().toMap().isEmpty());
    }
    {
        // A file that is not a PDF shows no page: OK stays disabled and posts nothing.
        auto* window = new LocateSignPDF(QString::fromStdString(desktop().pki.f("seed.txt")));
        QSignalSpy located(window, &LocateSignPDF::rectLocated);
        EXPECT_FALSE(window->okButton()->isEnabled());
        window->ok();
        EXPECT_TRUE(located.isEmpty());
        window->cancel();
        ASSERT_EQ(located.size(), 1);
        EXPECT_TRUE(located.first().first().toMap().isEmpty());
    }
    QCoreApplication::processEvents();
}

TEST(SigningActions, PdfSigningWritesAVisibleSignaturePdfsigAccepts) {
    Desktop& d = desktop();
    const std::string out = folder("pades");
    const std::string pdf = a4Pdf("page.pdf");
    desktopSettings().remove("showAgainFirmaGrafica");
    const std::string jpeg = d.pki.f("firma.JPG");
    peerkit::runOk({"/usr/bin/python3", "-c",
                    "import sys; from PIL import Image; "
                    "Image.new('RGB', (120, 40), 'navy').save(sys.argv[1], 'JPEG')",
                    jpeg});
    struct Case {
        std::string chosen;
        std::string written;
    };
    for (const Case& c : {Case{"out", "out.pdf"}, Case{"out2.PDF", "out2.PDF"}}) {
        MyDocument* document = opened(pdf);
        DialogAnswers::queuePath(QString::fromStdString(out + "/" + c.chosen));
        testing::internal::CaptureStdout();
        document->signPDF();
        LocateSignPDF* placement = document->locateSignWindow();
        const std::string asked = testing::internal::GetCapturedStdout();
        ASSERT_NE(placement, nullptr) << asked;
        placement->motivation()->setText("Approvazione");
        placement->locationField()->setText("Roma");
        const bool withImage = c.written == "out.pdf";
        if (withImage) {
            DialogAnswers::queuePath(QString::fromStdString(jpeg));
            placement->sfoglia();
            EXPECT_EQ(placement->imagePath().toStdString(), jpeg);
        }
        DialogAnswers::setSecret("pin", userPin);
        QSignalSpy replaced(document, &MyDocument::replacedBy);
        testing::internal::CaptureStdout();
        placement->ok();
        ASSERT_TRUE(replaced.wait(120000));
        auto* result = replaced.first().first().value<MyDocument*>();
        QTest::qWait(600);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(values(output, "alert"),
                  std::vector<std::string>{"Firma PAdES|Operazione eseguita con successo!"});
        EXPECT_EQ(values(output, "notice"), std::vector<std::string>{"AvvisoFirmaGrafica"});
        const std::string written = out + "/" + c.written;
        const peerkit::ProgramResult check = peerkit::run({"pdfsig", written});
        EXPECT_NE(check.output.find("Signature is Valid."), std::string::npos) << check.output;
        EXPECT_NE(check.output.find("Total document signed"), std::string::npos) << check.output;
        EXPECT_EQ(peerkit::run({"qpdf", "--check", written}).status, 0);
        // The widget's rectangle: 200 x 80 around the default centre (475, 767).
        EXPECT_EQ(signatureWidgetRect(written), "375 727 575 807\n");
        // The chosen JPEG is drawn at its own size.
        const std::string images = peerkit::runOk({"pdfimages", "-list", written});
        EXPECT_EQ(images.find(" 120    40  rgb     3   8  jpeg") != std::string::npos, withImage)
            << images;
        const std::string text = peerkit::runOk({"pdftotext", written, "-"});
        EXPECT_NE(text.find("Approvazione"), std::string::npos) << text;
        EXPECT_NE(text.find("Roma"), std::string::npos) << text;
        delete result;
        DialogAnswers::clear();
        QCoreApplication::processEvents();
    }
    // Placement cancelled: no PIN asked, nothing written.
    MyDocument* document = opened(pdf);
    DialogAnswers::queuePath(QString::fromStdString(out + "/annullato"));
    document->signPDF();
    ASSERT_NE(document->locateSignWindow(), nullptr);
    DialogAnswers::setSecret("pin", userPin);
    document->locateSignWindow()->cancel();
    QString pin;
    EXPECT_TRUE(DialogAnswers::takeSecret("pin", &pin));
    EXPECT_FALSE(std::filesystem::exists(out + "/annullato.pdf"));

    // Two windows placing at once: each placement answers its own window only, and a window
    // that closes takes its placement with it.
    MyDocument* other = opened(pdf);
    DialogAnswers::queuePath(QString::fromStdString(out + "/primo"));
    document->signPDF();
    DialogAnswers::queuePath(QString::fromStdString(out + "/secondo"));
    other->signPDF();
    ASSERT_NE(document->locateSignWindow(), nullptr);
    ASSERT_NE(other->locateSignWindow(), nullptr);
    other->locateSignWindow()->cancel();
    EXPECT_EQ(other->locateSignWindow(), nullptr);
    EXPECT_NE(document->locateSignWindow(), nullptr);
    QPointer<LocateSignPDF> left = document->locateSignWindow();
    delete document;
    EXPECT_TRUE(left.isNull());
    delete other;
    QCoreApplication::processEvents();
    EXPECT_FALSE(std::filesystem::exists(out + "/primo.pdf"));
}

// The panel's alerts when run with the secrets held for it.
std::vector<std::string> panelAlerts(TokenPanel& panel,
                                     const std::vector<std::pair<QString, QString>>& secrets,
                                     int* result = nullptr) {
    desktop();
    for (const auto& [name, value] : secrets)
        DialogAnswers::setSecret(name, value);
    testing::internal::CaptureStdout();
    const int outcome = panel.run();
    if (result)
        *result = outcome;
    DialogAnswers::clear();
    return values(testing::internal::GetCapturedStdout(), "alert");
}

bool userLogs(const std::string& pin) {
    return peerkit::run({"pkcs11-tool", "--module", softhsmModule, "--login", "--pin", pin, "-O"})
               .status == 0;
}

// Whether the security officer logs in with the PUK; it then sets the user PIN back to the
// tests' one.
bool officerLogs(const std::string& puk) {
    return peerkit::run({"pkcs11-tool", "--module", softhsmModule, "--login", "--login-type", "so",
                         "--so-pin", puk, "--init-pin", "--new-pin", userPin})
               .status == 0;
}

TEST(TokenPanels, PinCheckTellsTheOutcome) {
    desktop();
    PINPanel panel;
    EXPECT_EQ(
        panelAlerts(panel, {{"pin", userPin}}),
        std::vector<std::string>{"Verifica DrovanexTok|DrovanexTok supportata, PIN Corretto."});
    EXPECT_EQ(panel.result(), 1);
    const auto wrong = panelAlerts(panel, {{"pin", "00000000"}});
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].rfind("Verifica DrovanexTok|", 0), 0u);
    EXPECT_GT(wrong[0].size(), std::string("Verifica DrovanexTok|").size());
    EXPECT_EQ(panel.result(), 0);
    // With a parent window a success closes silently; no PIN given cancels.
    QWidget parent;
    PINPanel sheet(&parent);
    EXPECT_TRUE(panelAlerts(sheet, {{"pin", userPin}}).empty());
    EXPECT_EQ(sheet.result(), 1);
    EXPECT_TRUE(panelAlerts(sheet, {}).empty());
    EXPECT_EQ(sheet.result(), 0);
    EXPECT_TRUE(userLogs(userPin));
}

TEST(TokenPanels, ChangePinJudgesTheNewPinBeforeTheToken) {
    desktop();
    ChangePIN panel;
    const QString current = QString::fromLatin1(userPin);
    // Refusals keep the panel: the new fields emptied, the current one kept.
    struct Refusal {
        QString fresh, again;
        std::string alert;
    };
    for (const Refusal& r :
         {Refusal{"abcdefgh", "abcdefgX", "Cambio PIN|I nuovi PIN non coincidono!"},
          Refusal{"abcdefg", "abcdefg",
                  "Cambio PIN|Attenzione il nuovo PIN deve avere una lunghezza minima di 8 "
                  "caratteri!"},
          Refusal{"abcdefghij0123456789", "abcdefghij0123456789",
                  "Cambio PIN|Il PIN non può superare i 19 caratteri."}}) {
        panel.field("pinAttuale")->setText(current);
        panel.field("nuovoPIN")->setText(r.fresh);
        panel.field("riNuovoPIN")->setText(r.again);
        testing::internal::CaptureStdout();
        panel.ok();
        EXPECT_EQ(values(testing::internal::GetCapturedStdout(), "alert"),
                  std::vector<std::string>{r.alert});
        EXPECT_EQ(panel.field("pinAttuale")->text(), current);
        EXPECT_EQ(r.alert.find("19") == std::string::npos,
                  panel.field("nuovoPIN")->text().isEmpty());
        EXPECT_EQ(panel.result(), 0);
    }
    // A wrong current PIN: the token's refusal.
    int result = 0;
    auto alerts = panelAlerts(panel, {{"pin", "sbagliato"}, {"newpin", "nuovo1234"}}, &result);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("SefiraX|ERRORE: ", 0), 0u) << alerts[0];
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(userLogs(userPin));
    // Eight characters: changed; pkcs11-tool logs in with the new PIN only. Then back.
    alerts = panelAlerts(panel, {{"pin", current}, {"newpin", "nuovo123"}});
    EXPECT_EQ(alerts, std::vector<std::string>{"Cambio PIN|Il PIN è stato cambiato con successo!"});
    EXPECT_TRUE(userLogs("nuovo123"));
    EXPECT_FALSE(userLogs(userPin));
    EXPECT_TRUE(officerLogs(soPin));
    EXPECT_TRUE(userLogs(userPin));
}

TEST(TokenPanels, ChangePukAndUnlockPinUseTheSecurityOfficer) {
    desktop();
    const QString puk = QString::fromLatin1(soPin);
    ChangePUK change;
    int result = 0;
    // Different new PUKs close the panel after the alert.
    change.field("pukAttuale")->setText(puk);
    change.field("nuovoPUK")->setText("uno");
    change.field("riNuovoPUK")->setText("due");
    testing::internal::CaptureStdout();
    change.ok();
    EXPECT_EQ(values(testing::internal::GetCapturedStdout(), "alert"),
              std::vector<std::string>{"Cambio PUK|I nuovi PUK non coincidono!"});
    EXPECT_EQ(change.result(), 1);
    auto alerts = panelAlerts(change, {{"puk", puk}, {"newpuk", "nuovopuk"}}, &result);
    EXPECT_EQ(alerts, std::vector<std::string>{"Cambio PUK|Il PUK è stato cambiato con successo!"});
    EXPECT_TRUE(officerLogs("nuovopuk"));
    EXPECT_FALSE(officerLogs(soPin));
    alerts = panelAlerts(change, {{"puk", "nuovopuk"}, {"newpuk", puk}});
    EXPECT_EQ(alerts, std::vector<std::string>{"Cambio PUK|Il PUK è stato cambiato con successo!"});
    EXPECT_TRUE(officerLogs(soPin));

    UnlockPIN unlock;
    alerts = panelAlerts(unlock, {{"puk", "sbagliato"}, {"newpin", "sbloccato"}});
    // softhsm2 marks the PUK's tries as reduced after a refusal.
    EXPECT_EQ(alerts, std::vector<std::string>{"Sblocco PIN|PUK Errato!\\nAttenzione: i tentativi "
                                               "rimasti per il PUK sono ridotti."});
    EXPECT_TRUE(userLogs(userPin));
    alerts = panelAlerts(unlock, {{"puk", puk}, {"newpin", "sbloccato"}});
    EXPECT_EQ(alerts,
              std::vector<std::string>{"Sblocco PIN|Il PIN è stato cambiato con successo!"});
    EXPECT_TRUE(userLogs("sbloccato"));
    alerts = panelAlerts(unlock, {{"puk", puk}, {"newpin", QString::fromLatin1(userPin)}});
    EXPECT_TRUE(userLogs(userPin));

    // The first activation asks the current PIN to equal the PUK before any token call.
    PrimaAttivazione first;
    alerts = panelAlerts(first, {{"puk", puk}, {"pin", "altro"}, {"newpin", "nuovo123"}});
    EXPECT_EQ(alerts,
              std::vector<std::string>{"Prima Attivazione Drovanex|PIN e PUK non coincidono!"});
    EXPECT_TRUE(userLogs(userPin));
}

// The token panels through pkcs11-spy over softhsm2: a new PIN the panel refuses (different
// copies, under 8 characters, over 19 bytes) and a first activation whose PIN is not the PUK make
// no C_ call; a refusal by the token ends its cycle in C_Finalize.
TEST(TokenPanels, RefusalsBeforeTheTokenMakeNoCallAndTokenRefusalsFinalize) {
    Desktop& d = desktop();
    const std::string log = d.pki.f("spy.log");
    std::filesystem::remove(log);
    setenv("PKCS11SPY", softhsmModule, 1);
    setenv("PKCS11SPY_OUTPUT", log.c_str(), 1);
    const char* const spy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
    // Held mapped to the end of the process: what it keeps is then told as its own.
    ASSERT_NE(dlopen(spy, RTLD_NOW | RTLD_NODELETE), nullptr);
    setenv("NEXA_PKCS11_MODULE", spy, 1);
    d.delegate->checkHardware();
    const auto logged = [&log] {
        return std::filesystem::exists(log) ? peerkit::readFile<std::string>(log) : std::string();
    };
    const QString current = QString::fromLatin1(userPin);
    const std::string before = logged();
    ChangePIN change;
    for (const auto& [fresh, again] : {std::pair<QString, QString>{"abcdefgh", "abcdefgX"},
                                       {"abcdefg", "abcdefg"},
                                       {"abcdefghij0123456789", "abcdefghij0123456789"}}) {
        change.field("pinAttuale")->setText(current);
        change.field("nuovoPIN")->setText(fresh);
        change.field("riNuovoPIN")->setText(again);
        testing::internal::CaptureStdout();
        change.ok();
        EXPECT_EQ(values(testing::internal::GetCapturedStdout(), "alert").size(), 1u);
    }
    PrimaAttivazione first;
    EXPECT_EQ(
        panelAlerts(first,
                    {{"puk", QString::fromLatin1(soPin)}, {"pin", "altro"}, {"newpin", "nuovo123"}})
            .size(),
        1u);
    const std::string untouched = logged();
    EXPECT_EQ(untouched.find("C_", before.size()), std::string::npos)
        << untouched.substr(before.size());
    // A current PIN the token refuses: logged in, refused, finalized.
    const auto alerts = panelAlerts(change, {{"pin", "sbagliato"}, {"newpin", "nuovo1234"}});
    ASSERT_EQ(alerts.size(), 1u);
    const std::string after = logged().substr(untouched.size());
    EXPECT_NE(after.find("C_Login"), std::string::npos) << after;
    const size_t last = after.rfind("C_");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(after.compare(last, 10, "C_Finalize"), 0) << after.substr(last);
    setenv("NEXA_PKCS11_MODULE", softhsmModule, 1);
    d.delegate->checkHardware();
    EXPECT_TRUE(userLogs(userPin));
}

TEST(TokenPanels, WithoutAModuleEveryPanelSaysNoDeviceWasFound) {
    Desktop& d = desktop();
    // The run's module is a file that does not exist; the softhsm2 module comes back at the end.
    setenv("NEXA_PKCS11_MODULE", d.pki.f("assente/libnexapki.so").c_str(), 1);
    d.delegate->checkHardware();
    struct Case {
        std::unique_ptr<TokenPanel> panel;
        std::vector<std::pair<QString, QString>> secrets;
        std::string alert;
    };
    const QString puk = QString::fromLatin1(soPin);
    Case cases[] = {
        {std::make_unique<PINPanel>(),
         {{"pin", userPin}},
         "Verifica DrovanexTok|Nessuna DrovanexTok Rilevata"},
        {std::make_unique<ChangePIN>(),
         {{"pin", userPin}, {"newpin", "nuovo123"}},
         "Cambio PIN|Nessuna SmartCardReader rilevata!"},
        {std::make_unique<ChangePUK>(),
         {{"puk", puk}, {"newpuk", "nuovopuk"}},
         "Cambio PUK|Nessuna DrovanexTok rilevata!"},
        {std::make_unique<UnlockPIN>(),
         {{"puk", puk}, {"newpin", "nuovo123"}},
         "Sblocco PIN|Nessuna DrovanexTok rilevata!"},
    };
    for (Case& c : cases)
        EXPECT_EQ(panelAlerts(*c.panel, c.secrets), std::vector<std::string>{c.alert});
    setenv("NEXA_PKCS11_MODULE", softhsmModule, 1);
    d.delegate->checkHardware();
    EXPECT_TRUE(userLogs(userPin));
}

TEST(TokenPanels, CardInfoCutsTheReportLikePkcs11Tool) {
    desktop();
    // Without a PC/SC service there is no ATR.
    setenv("PCSCLITE_CSOCK_NAME", desktop().pki.f("no-pcscd.comm").c_str(), 1);
    CardInfo panel;
    testing::internal::CaptureStdout();
    panel.run();
    const std::string output = testing::internal::GetCapturedStdout();
    unsetenv("PCSCLITE_CSOCK_NAME");
    const std::string listing = peerkit::runOk({"pkcs11-tool", "--module", softhsmModule, "-T"});
    const auto tokenValue = [&](const std::string& key) {
        const auto at = listing.find(key);
        const auto end = listing.find('\n', at);
        return QString::fromStdString(listing.substr(at + key.size(), end - at - key.size()))
            .trimmed()
            .toStdString();
    };
    ASSERT_EQ(values(output, "label").size(), 1u) << output;
    EXPECT_EQ(panel.label().trimmed().toStdString(), tokenValue("token label        :"));
    EXPECT_EQ(panel.model().trimmed().toStdString(), tokenValue("token model        :"));
    EXPECT_EQ(panel.serialNum().trimmed().toStdString(), tokenValue("serial num         :"));
    EXPECT_EQ(panel.serialNum().left(8), "        ");
    EXPECT_EQ(panel.atrValue(), CardInfo::placeholder);

    // A missing start keeps the old text; a missing end shows the placeholder.
    panel.fill("Label: nuova > Manufacturer Id Model: senza fine", "3B 02 14 50 ");
    EXPECT_EQ(panel.label(), " nuova ");
    EXPECT_EQ(panel.model(), CardInfo::placeholder);
    EXPECT_EQ(panel.serialNum().trimmed().toStdString(), tokenValue("serial num         :"));
    EXPECT_EQ(panel.atrValue(), "                3B 02 14 50 ");
}

// Sets CKA_SIGN of the token's key 01 with PyKCS11.
void allowSigning(bool allowed) {
    peerkit::runOk({"/usr/bin/python3", "-c",
                    "import sys, PyKCS11\n"
                    "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
                    "s = lib.openSession(lib.getSlotList(tokenPresent=True)[0],"
                    " PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
                    "s.login(sys.argv[2])\n"
                    "k = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),"
                    " (PyKCS11.CKA_ID, bytes.fromhex('01'))])[0]\n"
                    "s.setAttributeValue(k, [(PyKCS11.CKA_SIGN, sys.argv[3] == '1')])\n",
                    softhsmModule, userPin, allowed ? "1" : "0"});
}

TEST(SigningActions, ARefusedPinTellsHowNearThePinIsToBeingLocked) {
    Desktop& d = desktop();
    const std::string out = folder("refused");
    peerkit::writeFile(d.pki.f("r.txt"), std::string("PIN sbagliato\n"));
    MyDocument* document = opened(d.pki.f("r.txt"));
    struct Case {
        QString pin;
        std::string line;
    };
    // softhsm2 marks the PIN's tries as reduced after a refusal; a PIN too long for any token is
    // refused before the token sees it, so there is nothing to tell.
    for (const Case& c :
         {Case{"00000000", "\\nAttenzione: i tentativi rimasti per il PIN sono ridotti."},
          Case{"abcdefghij0123456789", ""}}) {
        DialogAnswers::queuePath(QString::fromStdString(out));
        DialogAnswers::setSecret("pin", c.pin);
        const ActionRun run = act(document, &MyDocument::sign, false);
        ASSERT_EQ(run.alerts.size(), 1u);
        const std::string& alert = run.alerts[0];
        EXPECT_EQ(alert.rfind("SefiraX|ERRORE: ", 0), 0u) << alert;
        EXPECT_EQ(alert.find("\\n") == std::string::npos, c.line.empty()) << alert;
        if (!c.line.empty())
            EXPECT_EQ(alert.substr(alert.size() - c.line.size()), c.line) << alert;
        EXPECT_FALSE(std::filesystem::exists(out + "/r.txt.p7m"));
    }
    EXPECT_TRUE(userLogs(userPin));
    delete document;
    QCoreApplication::processEvents();
}

TEST(SigningActions, AKeyNotYetEnabledAsksForTheActivation) {
    Desktop& d = desktop();
    const std::string out = folder("inactive");
    peerkit::writeFile(d.pki.f("k.txt"), std::string("chiave non attiva\n"));
    allowSigning(false);
    const std::string activation =
        "SefiraX|È necessario attivare la Smart Card/Drovanex per poter firmare!";
    MyDocument* document = opened(d.pki.f("k.txt"));
    for (auto action : {&MyDocument::sign, &MyDocument::signAndMark}) {
        DialogAnswers::queuePath(QString::fromStdString(out));
        DialogAnswers::setSecret("pin", userPin);
        const ActionRun run = act(document, action, false);
        EXPECT_EQ(run.alerts, std::vector<std::string>{activation});
        EXPECT_EQ(run.result, nullptr);
    }
    allowSigning(true);
    EXPECT_FALSE(std::filesystem::exists(out + "/k.txt.p7m"));
    delete document;
    QCoreApplication::processEvents();
}

// A one-page PDF of a light grey page with the given /Rotate, /MediaBox and, unless empty,
// /CropBox, written object by object.
void writeTurnedPdf(const std::string& path, int rotate, const std::string& media,
                    const std::string& crop) {
    const char* const script =
        "import sys\n"
        "path, rotate, media, crop = sys.argv[1:5]\n"
        "page = '<< /Type /Page /Parent 2 0 R /MediaBox [%s] /Rotate %s /Contents 4 0 R%s >>' % ("
        "media, rotate, ' /CropBox [%s]' % crop if crop else '')\n"
        "content = b'0.9 g 0 0 2000 2000 re f'\n"
        "objs = [b'<< /Type /Catalog /Pages 2 0 R >>',"
        " b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>', page.encode(),"
        " b'<< /Length %d >>\\nstream\\n' % len(content) + content + b'\\nendstream']\n"
        "out = bytearray(b'%PDF-1.4\\n')\n"
        "offsets = []\n"
        "for n, body in enumerate(objs, 1):\n"
        "    offsets.append(len(out))\n"
        "    out += b'%d 0 obj\\n' % n + body + b'\\nendobj\\n'\n"
        "table = len(out)\n"
        "out += b'xref\\n0 %d\\n0000000000 65535 f \\n' % (len(objs) + 1)\n"
        "out += b''.join(b'%010d 00000 n \\n' % o for o in offsets)\n"
        "out += b'trailer\\n<< /Size %d /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % ("
        "len(objs) + 1, table)\n"
        "open(path, 'wb').write(out)\n";
    peerkit::runOk({"/usr/bin/python3", "-c", script, path, std::to_string(rotate), media, crop});
}

// Left, top, right and bottom of the pixels that differ between pdftoppm's 72-dpi renderings of
// the two files' first pages as shown (crop box, rotation).
std::vector<int> renderingDifference(const std::string& before, const std::string& after) {
    const std::string base = desktop().pki.f("shown");
    for (const auto& [file, name] : {std::pair{before, "-a"}, std::pair{after, "-b"}})
        peerkit::runOk({"pdftoppm", "-cropbox", "-r", "72", "-f", "1", "-l", "1", "-singlefile",
                        "-png", file, base + name});
    const std::string box =
        peerkit::runOk({"/usr/bin/python3", "-c",
                        "import sys; from PIL import Image, ImageChops\n"
                        "a, b = (Image.open(p).convert('RGB') for p in sys.argv[1:3])\n"
                        "print(a.size == b.size and ImageChops.difference(a, b).getbbox())",
                        base + "-a.png", base + "-b.png"});
    std::vector<int> sides;
    std::istringstream in(box.substr(box.find('(') + 1));
    for (int side; in >> side; in.ignore(1))
        sides.push_back(side);
    return sides;
}

// The user drops the rectangle's centre 30% across and 25% down the page as shown; the widget is
// centred there in the page's own coordinates, 200 x 80 as shown, and the page as shown changes
// only inside it.
TEST(SigningActions, PlacementLandsWhereItIsShownOnTurnedAndCroppedPages) {
    desktop();
    const std::string out = folder("turned");
    desktopSettings().setValue("showAgainFirmaGrafica", "NO");
    struct Case {
        int rotate;
        std::string media;
        std::string crop;
        QRectF box;      // the visible box, page coordinates
        QPointF centre;  // where the drop lands, page coordinates
    };
    const Case cases[] = {
        {0, "0 0 595 842", "", QRectF(0, 0, 595, 842), QPointF(178.5, 631.5)},
        {90, "0 0 595 842", "", QRectF(0, 0, 595, 842), QPointF(148.75, 252.6)},
        {180, "0 0 612 792", "50 100 550 700", QRectF(50, 100, 500, 600), QPointF(400, 250)},
        {270, "0 0 612 792", "30 40 530 740", QRectF(30, 40, 500, 700), QPointF(405, 530)},
        {90, "0 0 612 792", "100 50 500 650", QRectF(100, 50, 400, 600), QPointF(200, 230)},
        {0, "-20 -30 600 800", "10 20 410 520", QRectF(10, 20, 400, 500), QPointF(130, 395)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("/Rotate " + std::to_string(c.rotate) + " crop [" + c.crop + "]");
        const std::string input = out + "/in" + std::to_string(++n) + ".pdf";
        const std::string written = out + "/out" + std::to_string(n) + ".pdf";
        writeTurnedPdf(input, c.rotate, c.media, c.crop);
        const bool turned = c.rotate == 90 || c.rotate == 270;
        const QSizeF shown = turned ? c.box.size().transposed() : c.box.size();
        {
            // The page the view paints has the size the view's coordinates assume.
            QPdfDocument pdf;
            ASSERT_EQ(pdf.load(QString::fromStdString(input)), QPdfDocument::Error::None);
            EXPECT_NEAR(pdf.pagePointSize(0).width(), shown.width(), 0.5);
            EXPECT_NEAR(pdf.pagePointSize(0).height(), shown.height(), 0.5);
        }
        MyDocument* document = opened(input);
        DialogAnswers::queuePath(QString::fromStdString(written));
        document->signPDF();
        LocateSignPDF* placement = document->locateSignWindow();
        ASSERT_NE(placement, nullptr);
        MyPDFView* view = placement->pdfView();
        ASSERT_TRUE(view->hasPage());
        EXPECT_EQ(view->pageRect(), c.box);
        EXPECT_EQ(view->pageRotation(), c.rotate);
        // The default rectangle reads 20 points from the right and 40 below the top as shown.
        const QRectF page =
            QRectF(view->toView(c.box.topLeft()), view->toView(c.box.bottomRight())).normalized();
        const QRectF start = QRectF(view->toView(view->selectionRect().topLeft()),
                                    view->toView(view->selectionRect().bottomRight()))
                                 .normalized();
        const double perPoint = page.width() / shown.width();
        EXPECT_NEAR((page.right() - start.right()) / perPoint, 20, 1);
        EXPECT_NEAR((start.top() - page.top()) / perPoint, 40, 1);
        EXPECT_NEAR(start.width() / perPoint, 200, 1);
        const QPoint from = view->toView(view->selectionRect().center()).toPoint();
        const QPoint to =
            (page.topLeft() + QPointF(0.3 * page.width(), 0.25 * page.height())).toPoint();
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        QTest::mouseMove(view, to);
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        const double slack = 1 / perPoint + 1;
        EXPECT_NEAR(view->selectionRect().center().x(), c.centre.x(), slack);
        EXPECT_NEAR(view->selectionRect().center().y(), c.centre.y(), slack);
        DialogAnswers::setSecret("pin", userPin);
        QSignalSpy replaced(document, &MyDocument::replacedBy);
        testing::internal::CaptureStdout();
        placement->ok();
        ASSERT_TRUE(replaced.wait(120000));
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(values(output, "alert"),
                  std::vector<std::string>{"Firma PAdES|Operazione eseguita con successo!"});
        const peerkit::ProgramResult check = peerkit::run({"pdfsig", written});
        EXPECT_NE(check.output.find("Signature is Valid."), std::string::npos) << check.output;
        EXPECT_EQ(peerkit::run({"qpdf", "--check", written}).status, 0);
        std::istringstream rect(signatureWidgetRect(written));
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        rect >> x0 >> y0 >> x1 >> y1;
        EXPECT_NEAR((x0 + x1) / 2, c.centre.x(), slack + 1);
        EXPECT_NEAR((y0 + y1) / 2, c.centre.y(), slack + 1);
        EXPECT_EQ(x1 - x0, turned ? 80 : 200);
        EXPECT_EQ(y1 - y0, turned ? 200 : 80);
        // As shown (72 dpi: one pixel a point, y down), the change lies inside the widget.
        const std::vector<int> changed = renderingDifference(input, written);
        ASSERT_EQ(changed.size(), 4u);
        const QPointF at(0.3 * shown.width(), 0.25 * shown.height());
        const double room = slack + 2;
        EXPECT_GE(changed[0], at.x() - 100 - room);
        EXPECT_GE(changed[1], at.y() - 40 - room);
        EXPECT_LE(changed[2], at.x() + 100 + room);
        EXPECT_LE(changed[3], at.y() + 40 + room);
        EXPECT_GT(changed[2] - changed[0], 100);
        delete replaced.first().first().value<MyDocument*>();
        DialogAnswers::clear();
        QCoreApplication::processEvents();
    }
    desktopSettings().remove("showAgainFirmaGrafica");
}

// What Firma PDF cannot do is told in "Errore Firma PAdES" and nothing is written: a refused PIN
// with the token's tries line, an encrypted input (also one that opens without a password) and a
// cut one before anything is asked; the input stays as it was.
TEST(SigningActions, PdfSigningFailuresAreToldAndWriteNothing) {
    Desktop& d = desktop();
    const std::string out = folder("padesfail");
    const std::string good = a4Pdf("good.pdf");
    const std::string locked = d.pki.f("locked.pdf");
    const std::string ownerOnly = d.pki.f("owner.pdf");
    peerkit::runOk({"qpdf", "--encrypt", "utente", "padrone", "256", "--", good, locked});
    peerkit::runOk({"qpdf", "--encrypt", "", "padrone", "256", "--", good, ownerOnly});
    const std::string cut = d.pki.f("cut.pdf");
    const std::string whole = peerkit::readFile<std::string>(good);
    peerkit::writeFile(cut, whole.substr(0, whole.find("/Type /Page")));
    const std::string protectedText =
        padesUtilities::errorMessageFromErrorNum(RV_PADES_ERR_PROTECTED).toStdString();
    struct Case {
        std::string input;
        QString pin;
        std::string alert;
    };
    const Case cases[] = {
        {good, "00000000", ""},
        {locked, userPin, "Errore Firma PAdES|" + protectedText},
        {ownerOnly, userPin, "Errore Firma PAdES|" + protectedText},
        {cut, userPin, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string before = sha256(c.input);
        const std::string written = out + "/firmato.pdf";
        MyDocument* document = opened(c.input);
        DialogAnswers::queuePath(QString::fromStdString(written));
        DialogAnswers::setSecret("pin", c.pin);
        testing::internal::CaptureStdout();
        document->signPDF();
        if (LocateSignPDF* placement = document->locateSignWindow()) {
            EXPECT_EQ(c.input, good);
            placement->ok();
            desktop().worker->drain();
            QTest::qWait(200);
            QCoreApplication::processEvents();
        }
        const std::vector<std::string> alerts =
            values(testing::internal::GetCapturedStdout(), "alert");
        ASSERT_EQ(alerts.size(), 1u);
        if (c.input == good) {
            const std::string line = "\\nAttenzione: i tentativi rimasti per il PIN sono ridotti.";
            EXPECT_EQ(alerts[0].rfind("Errore Firma PAdES|ERRORE: ", 0), 0u) << alerts[0];
            EXPECT_TRUE(alerts[0].size() > line.size() &&
                        alerts[0].compare(alerts[0].size() - line.size(), line.size(), line) == 0)
                << alerts[0];
        } else if (c.input == cut) {
            EXPECT_EQ(alerts[0].rfind("Errore Firma PAdES|", 0), 0u) << alerts[0];
            EXPECT_GT(alerts[0].size(), std::string("Errore Firma PAdES|").size());
        } else {
            EXPECT_EQ(alerts[0], c.alert);
        }
        // The PIN was asked only where the placement was reached.
        QString pin;
        EXPECT_EQ(DialogAnswers::takeSecret("pin", &pin), c.input != good);
        EXPECT_FALSE(std::filesystem::exists(written));
        EXPECT_EQ(sha256(c.input), before);
        DialogAnswers::clear();
        delete document;
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(userLogs(userPin));
}

}  // namespace
