// SefiraX: opens the files named on the command line or dropped on its window, each in a document
// window that verifies it at once.
//
// The verdict hook, for scripts and tests: SefiraX --print-verdict [--save-origin PATH]
// [--grab PNG] FILE... prints, once each file's verification is over, "file=", then per signer
// entry "firmatarioCorrente=", "firmatario=" and "firmaValida=" (or "unsigned"), the toolbar's
// states, the preview page and the longest stall of the GUI thread in ms ("stall="); message boxes
// are printed as "alert=<title>|<text>" instead of shown. It saves the extracted content to PATH
// ("saveOrigin=<code>"), the window's picture to PNG, and exits 0, or 2 when a file could not be
// opened.
// SefiraX --print-verdict --placement PDF shows the signature placement window of PDF, starting as
// the program does (the token reader is looked for after the first paint); when the reader is
// looked for it prints "placement=<width>x<height>" of page 1 as painted by then, then the PC/SC
// question as "alert=", "deviceName=" and "libraryPath=", and exits 0, or 2 when no page had been
// painted.
#include "Alerts.h"
#include "AppDelegate.h"
#include "CardInfo.h"
#include "CertsListWindowController.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "LocateSignPDF.h"
#include "MainWindow.h"
#include "MultipleSignWindowController.h"
#include "MyDocument.h"
#include "PinPanels.h"
#include "PreferenceController.h"
#include "signing/desktopSettings.h"
#include "verifier/ostrel.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

namespace {

// The longest gap between two ticks of a 10 ms timer of the GUI thread.
class StallMeter {
public:
    StallMeter() {
        clock.start();
        QObject::connect(&timer, &QTimer::timeout,
                         [this] { longest = qMax(longest, clock.restart()); });
        timer.start(10);
    }
    qint64 longestGap() const { return qMax(longest, clock.elapsed()); }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

struct Hook {
    bool print = false;
    StallMeter* stall = nullptr;
    QString saveOrigin;
    QString grab;
    int pending = 0;
    bool failed = false;
};

long residentKiB() {
    std::ifstream status("/proc/self/statm");
    long size = 0;
    long resident = 0;
    status >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool openable(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

void report(MyDocument* document, Hook* hook) {
    Alerts::printLine(QStringLiteral("file=") + document->path());
    if (document->isSigned()) {
        for (int i = 0; i < document->signers().size(); ++i) {
            document->fillInfoFirmatariBox(i);
            Alerts::printLine(QStringLiteral("firmatarioCorrente=") +
                              document->firmatarioCorrente());
            Alerts::printLine(QStringLiteral("firmatario=") + document->firmatario());
            Alerts::printLine(QStringLiteral("firmaValida=") + document->firmaValida());
        }
        document->fillInfoFirmatariBox(0);
    } else {
        Alerts::printLine(QStringLiteral("unsigned"));
    }
    Alerts::printLine(QStringLiteral("toolbar=") + document->toolbarStates());
    Alerts::printLine(QStringLiteral("preview=%1").arg(document->currentPreviewPage()));
    if (hook->stall)
        Alerts::printLine(QStringLiteral("stall=%1").arg(hook->stall->longestGap()));
    if (!hook->saveOrigin.isEmpty())
        Alerts::printLine(
            QStringLiteral("saveOrigin=%1").arg(document->saveOriginTo(hook->saveOrigin)));
    QCoreApplication::processEvents();
    if (!hook->grab.isEmpty() && !document->grab().save(hook->grab, "PNG"))
        hook->failed = true;
}

MyDocument* openDocument(const QString& path, Hook* hook) {
    if (!openable(path)) {
        if (hook->print)
            Alerts::printLine(QStringLiteral("notOpened=") + path);
        else
            Alerts::critical(nullptr, QStringLiteral("Errore"),
                             QStringLiteral("Impossibile aprire il file %1").arg(path));
        hook->failed = true;
        return nullptr;
    }
    auto* document = new MyDocument(path);
    document->show();
    return document;
}

// The window shown without files: opens what is chosen or dropped.
class StartWindow : public QMainWindow {
public:
    explicit StartWindow(Hook* hook) : hook(hook) {
        setObjectName(QStringLiteral("CustomWindow"));
        setWindowTitle(QStringLiteral("SefiraX"));
        setAcceptDrops(true);
        auto* text = new QLabel(QStringLiteral("Trascina qui i documenti da aprire"));
        text->setAlignment(Qt::AlignCenter);
        setCentralWidget(text);
        QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
        file->addAction(QStringLiteral("Apri..."), this, [this] {
            for (const QString& path : QFileDialog::getOpenFileNames(this, QStringLiteral("Apri")))
                openDocument(path, this->hook);
        });
        file->addAction(QStringLiteral("Firma multipla..."), this,
                        [this] { multipleSigning(this); });
        file->addAction(QStringLiteral("Certificati del token..."), this, [this] {
            showTokenCertificates(this, AppDelegate::instance()->libraryPath());
        });
        file->addAction(QStringLiteral("Installa Tokend..."), this,
                        [this] { AppDelegate::instance()->installTokenD(this); });
        file->addAction(QStringLiteral("Preferenze..."), this, [this] {
            if (!preferences)
                preferences = new PreferenceController(this);
            preferences->show();
        });
        QMenu* token = menuBar()->addMenu(QStringLiteral("Token"));
        // The PIN check has no parent window, so that a success is told.
        addPanel<PINPanel>(token, QStringLiteral("Verifica PIN..."), nullptr);
        addPanel<ChangePIN>(token, QStringLiteral("Cambio PIN..."), this);
        addPanel<ChangePUK>(token, QStringLiteral("Cambio PUK..."), this);
        addPanel<UnlockPIN>(token, QStringLiteral("Sblocco PIN..."), this);
        addPanel<PrimaAttivazione>(token, QStringLiteral("Prima Attivazione..."), this);
        addPanel<CardInfo>(token, QStringLiteral("Informazioni Token..."), this);
        resize(480, 320);
    }

protected:
    template <class Panel>
    void addPanel(QMenu* menu, const QString& text, QWidget* parent) {
        menu->addAction(text, this, [parent] {
            Panel panel(parent);
            panel.run();
        });
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasUrls())
            event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        for (const QUrl& url : event->mimeData()->urls())
            if (url.isLocalFile())
                openDocument(url.toLocalFile(), hook);
    }

private:
    Hook* hook;
    PreferenceController* preferences = nullptr;
};

// The hook's folder batch: the PIN as a "pin=" line of standard input; prints
// "progress=<value>/<max>" and the resident set ("rss=" KiB) after each file, then "ok=" and
// "ko=" per file. 0 when the batch reached its result window.
int runHookBatch(const QString& source, const QString& destination) {
    std::string line;
    while (std::getline(std::cin, line))
        if (line.rfind("pin=", 0) == 0)
            DialogAnswers::setSecret(QStringLiteral("pin"), QString::fromStdString(line.substr(4)));
    OPENSSL_cleanse(line.data(), line.size());
    desktopSettings().setValue(QStringLiteral("showAgainAvviso"), QStringLiteral("NO"));
    MultipleSignWindowController window;
    window.setFolderName(source);
    window.setFolderDestinazione(destination);
    return runPrintedBatch(window, [] { return QStringLiteral(" rss=%1").arg(residentKiB()); }) ? 0
                                                                                                : 1;
}

// Runs the call once, right after the first paint of any widget: the reader is looked for, and
// its pcscd question asked, only once the first window shows.
class AfterFirstPaint : public QObject {
public:
    explicit AfterFirstPaint(std::function<void()> call) : call(std::move(call)) {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && call) {
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, std::exchange(call, nullptr));
        }
        return false;
    }

private:
    std::function<void()> call;
};

// The reader looked for after the first paint; `before` is called first when set.
struct Detection {
    std::function<void()> before;
    bool done = false;
};

// The hook's placement window: prints "placement=" with the size of page 1 as painted when the
// reader is looked for, then the reader found. 0 when the page had been painted by then, else 2.
int runHookPlacement(const QString& path, const AppDelegate& delegate, Detection& found) {
    LocateSignPDF placement(path);
    const QImage& page = placement.pdfView()->paintedPage();
    bool told = false;
    bool painted = false;
    const auto tell = [&] {
        if (std::exchange(told, true))
            return;
        painted = !page.isNull();
        Alerts::printLine(QStringLiteral("placement=%1x%2").arg(page.width()).arg(page.height()));
    };
    found.before = tell;
    placement.show();
    QElapsedTimer clock;
    clock.start();
    while (!found.done && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    found.before = nullptr;
    tell();
    Alerts::printLine(QStringLiteral("deviceName=") + delegate.deviceName());
    Alerts::printLine(QStringLiteral("libraryPath=") + delegate.libraryPath());
    return painted ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's time zone goes into the environment before any thread runs; set later from a
    // verification's thread it raced with the window's own reads of the environment.
    ostrelUseZone();
    // Fontconfig reads its configuration and caches on another thread while the application and
    // its services start; joined before the first window is built (its texts need them), or
    // before the help or a refusal of the options exits.
    std::thread fonts([] {
        if (auto* init = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "FcInit")))
            init();
    });
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(desktopOrganisation));
    QApplication::setApplicationName(QString::fromLatin1(desktopApplication));
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("SefiraX"));
    const QCommandLineOption help = options.addHelpOption();
    options.addOption({QStringLiteral("print-verdict"),
                       QStringLiteral("Print each file's verification and exit.")});
    options.addOption({QStringLiteral("save-origin"),
                       QStringLiteral("Save the extracted content to the path."),
                       QStringLiteral("PATH")});
    options.addOption({QStringLiteral("grab"), QStringLiteral("Save the window's picture."),
                       QStringLiteral("PNG")});
    options.addOption({QStringLiteral("batch-folder"),
                       QStringLiteral("With the hook: sign the folder's files into DEST."),
                       QStringLiteral("SRC")});
    options.addOption({QStringLiteral("batch-destination"),
                       QStringLiteral("The batch's destination folder."), QStringLiteral("DEST")});
    options.addOption({QStringLiteral("placement"),
                       QStringLiteral("With the hook: the placement window of PDF alone."),
                       QStringLiteral("PDF")});
    options.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Files to open."),
                                  QStringLiteral("[FILE...]"));
    if (!options.parse(QCoreApplication::arguments()) || options.isSet(help) ||
        options.isSet(QStringLiteral("help-all")))
        fonts.join();
    options.process(application);

    Hook hook;
    hook.print = options.isSet(QStringLiteral("print-verdict"));
    hook.saveOrigin = options.value(QStringLiteral("save-origin"));
    hook.grab = options.value(QStringLiteral("grab"));
    Alerts::setPrinted(hook.print);

    EngineWorker worker;
    AppDelegate delegate;
    const bool placement = hook.print && options.isSet(QStringLiteral("placement"));
    Detection found;
    std::unique_ptr<AfterFirstPaint> detection;
    if (hook.print && !placement) {
        delegate.applicationDidFinishLaunching();
        Alerts::printLine(QStringLiteral("deviceName=") + delegate.deviceName());
        Alerts::printLine(QStringLiteral("libraryPath=") + delegate.libraryPath());
    } else {
        delegate.startServices();
        detection = std::make_unique<AfterFirstPaint>([&delegate, &found] {
            if (found.before)
                found.before();
            delegate.checkHardware();
            found.done = true;
        });
    }
    if (fonts.joinable())
        fonts.join();
    if (placement)
        return runHookPlacement(options.value(QStringLiteral("placement")), delegate, found);

    if (hook.print && options.isSet(QStringLiteral("batch-folder")))
        return runHookBatch(options.value(QStringLiteral("batch-folder")),
                            options.value(QStringLiteral("batch-destination")));

    StallMeter stall;
    hook.stall = &stall;
    StartWindow start(&hook);
    // The main window, with the start window's menus as its context menu.
    CustomWindow window;
    window.addActions(start.menuBar()->actions());
    window.setContextMenuPolicy(Qt::ActionsContextMenu);
    if (!hook.print && options.positionalArguments().isEmpty())
        window.show();
    for (const QString& path : options.positionalArguments()) {
        MyDocument* document = openDocument(path, &hook);
        if (!document || !hook.print)
            continue;
        ++hook.pending;
        QObject::connect(document, &MyDocument::loaded, document, [document, &hook] {
            report(document, &hook);
            document->close();
            if (--hook.pending == 0)
                QApplication::quit();
        });
    }
    if (hook.print && hook.pending == 0)
        return hook.failed ? 2 : 0;
    const int status = application.exec();
    worker.drain();
    if (hook.print)
        return hook.failed ? 2 : status;
    return status;
}
