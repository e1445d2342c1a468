// app_driver: drives SefiraX's real windows offscreen as a user would, for scripts and tests.
// Panels are answered through the dialog answers: secrets come as standard-input lines "pin=",
// "puk=", "newpin=", "newpuk=", "user=", "password=", each used once (a second request is
// cancelled); overwrite questions are answered "OK". Alerts are printed "alert=<title>|<text>".
//
//   app_driver sign|signmark|mark DOC OUTDIR   prints the reopened result's "firmaValida=" lines
//   app_driver pades DOC OUT [--marked] [--move DX DY] [--reason R] [--location L] [--image JPG]
//                                              prints "placed=<midX> <midY>", then as above
//   app_driver pin check|change|changepuk|unlock|activate
//   app_driver cardinfo                        prints "label=", "model=", "serialNum=", "atrValue="
//   app_driver encrypt FILE DEST | decrypt P7E DEST   through the icon menu's actions
//   app_driver placement PDF                   the placement window alone; 0 once page 1 shows
//   app_driver drop FILE...                    dropped on the main window; prints "opened=" each
//   app_driver batch --folder SRC DEST | FILE... [--pades] [--marked] [--cancel-after N]
//                                              prints "progress=", "ok=", "ko="
//   app_driver menu STRIP SLOT [PATH...]       the pointer rests on main-strip slot STRIP, then on
//                                              icon-menu slot SLOT, which it clicks (the paths
//                                              answer its file and folder panels); prints
//                                              "menu=", "images=", "lit=", the desktop's requests
//                                              ("url=", "openWith="), busy panels ("busy=",
//                                              "idle=") and the token panels' notices ("posted=")
//
// The module is NEXA_PKCS11_MODULE's. Exit 0 only when the flow succeeded.
#include "Alerts.h"
#include "AppDelegate.h"
#include "CardInfo.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "LocateSignPDF.h"
#include "MainWindow.h"
#include "MultipleSignWindowController.h"
#include "MyDocument.h"
#include "PinPanels.h"
#include "Utilities.h"
#include "signing/desktopSettings.h"

#include <QApplication>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <openssl/crypto.h>

#include <iostream>
#include <map>
#include <string>

namespace {

const char* const secretNames[] = {"pin", "puk", "newpin", "newpuk", "user", "password"};

// Reads "name=value" lines of standard input into the dialog answers, wiping the copies.
void readSecrets() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        for (const char* known : secretNames)
            if (name == known) {
                QString value = QString::fromStdString(line.substr(equals + 1));
                DialogAnswers::setSecret(QString::fromLatin1(known), value);
                Utilities::wipe(value);
            }
        OPENSSL_cleanse(line.data(), line.size());
    }
}

int usage() {
    std::cerr << "usage: app_driver sign|signmark|mark DOC OUTDIR | pades DOC OUT [--marked] "
                 "[--move DX DY] [--reason R] [--location L] [--image JPG] | pin "
                 "check|change|changepuk|unlock|activate | cardinfo | batch (--folder SRC DEST | "
                 "FILE...) [--pades] [--marked] [--cancel-after N] | encrypt FILE DEST | decrypt "
                 "P7E DEST | "
                 "drop FILE... | placement PDF | menu STRIP SLOT [PATH...]\n";
    return 64;
}

// Waits for the signal or the time limit; false at the limit.
template <class Sender, class Signal>
bool waitFor(Sender* sender, Signal signal, int milliseconds) {
    QEventLoop loop;
    bool fired = false;
    QObject::connect(sender, signal, &loop, [&] {
        fired = true;
        loop.quit();
    });
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return fired;
}

MyDocument* openLoaded(const QString& path) {
    auto* document = new MyDocument(path);
    document->show();
    if (!document->isLoaded() && !waitFor(document, &MyDocument::loaded, 300000))
        return nullptr;
    return document;
}

// The file's loaded document window; *result takes the window its action opens on the result.
MyDocument* openWatched(const QString& path, MyDocument** result) {
    MyDocument* document = openLoaded(path);
    if (document)
        QObject::connect(document, &MyDocument::replacedBy, document,
                         [result](MyDocument* opened) { *result = opened; });
    return document;
}

// Waits for the action's end; prints the reopened result's verdicts. 0 when one was reopened.
// The action's jobs and their answers alternate between the worker and this thread; a failure
// leaves both idle for good.
int reportResult(MyDocument** result) {
    for (int round = 0; !*result && round < 40; ++round) {
        EngineWorker::instance().drain();
        QTest::qWait(25);
    }
    if (!*result)
        return 1;
    if (!(*result)->isLoaded() && !waitFor(*result, &MyDocument::loaded, 300000))
        return 1;
    for (int i = 0; i < (*result)->signers().size(); ++i) {
        (*result)->fillInfoFirmatariBox(i);
        Alerts::printLine(QStringLiteral("firmaValida=") + (*result)->firmaValida());
    }
    return 0;
}

// Signs or marks DOC into OUTDIR from its document window; the result's window is reopened.
int runDocumentAction(const QString& action, const QString& path, const QString& folder) {
    static const std::map<QString, void (MyDocument::*)()> actions = {
        {QStringLiteral("sign"), &MyDocument::sign},
        {QStringLiteral("signmark"), &MyDocument::signAndMark},
        {QStringLiteral("mark"), &MyDocument::mark}};
    const auto found = actions.find(action);
    if (found == actions.end())
        return usage();
    MyDocument* result = nullptr;
    MyDocument* document = openWatched(path, &result);
    if (!document)
        return 2;
    DialogAnswers::queuePath(folder);
    (document->*found->second)();
    return reportResult(&result);
}

// Drags the placement rectangle by whole points (x right, y up) as a mouse would.
void moveRectangle(MyPDFView* view, double dx, double dy) {
    const QPointF centre = view->selectionRect().center();
    const QPoint from = view->toView(centre).toPoint();
    const QPoint to = view->toView(centre + QPointF(dx, dy)).toPoint();
    QTest::mousePress(view, Qt::LeftButton, {}, from);
    QTest::mouseMove(view, to);
    QTest::mouseRelease(view, Qt::LeftButton, {}, to);
}

// "Firma PDF" (or with its mark) of DOC into OUT, placed on page 1 with the options given.
int runPades(const QString& path, const QString& output, QStringList options) {
    const bool marked = options.removeAll(QStringLiteral("--marked")) > 0;
    MyDocument* result = nullptr;
    MyDocument* document = openWatched(path, &result);
    if (!document)
        return 2;
    DialogAnswers::queuePath(output);
    marked ? document->signMarkPDF() : document->signPDF();
    LocateSignPDF* placement = document->locateSignWindow();
    if (!placement)
        return 1;
    QObject::connect(
        placement, &LocateSignPDF::rectLocated, placement, [](const QVariantMap& located) {
            Alerts::printLine(QStringLiteral("placed=%1 %2")
                                  .arg(located.value(QStringLiteral("midX")).toString(),
                                       located.value(QStringLiteral("midY")).toString()));
        });
    while (options.size() >= 2) {
        const QString option = options.takeFirst();
        if (option == QStringLiteral("--move") && options.size() >= 2) {
            const double dx = options.takeFirst().toDouble();
            moveRectangle(placement->pdfView(), dx, options.takeFirst().toDouble());
        } else if (option == QStringLiteral("--reason")) {
            placement->motivation()->setText(options.takeFirst());
        } else if (option == QStringLiteral("--location")) {
            placement->locationField()->setText(options.takeFirst());
        } else if (option == QStringLiteral("--image")) {
            DialogAnswers::queuePath(options.takeFirst());
            placement->sfoglia();
        } else {
            return usage();
        }
    }
    if (!options.isEmpty())
        return usage();
    placement->ok();
    return reportResult(&result);
}

template <class Panel>
int runPanel() {
    Panel panel(nullptr);
    const int outcome = panel.run();
    EngineWorker::instance().drain();
    return outcome == 1 ? 0 : 1;
}

int runPin(const QString& which) {
    if (which == QStringLiteral("check"))
        return runPanel<PINPanel>();
    if (which == QStringLiteral("change"))
        return runPanel<ChangePIN>();
    if (which == QStringLiteral("changepuk"))
        return runPanel<ChangePUK>();
    if (which == QStringLiteral("unlock"))
        return runPanel<UnlockPIN>();
    if (which == QStringLiteral("activate"))
        return runPanel<PrimaAttivazione>();
    return usage();
}

int runCardInfo() {
    CardInfo panel(nullptr);
    panel.run();
    return panel.label().isEmpty() ? 1 : 0;
}

int runBatch(QStringList arguments) {
    MultipleSignWindowController window;
    window.setPades(arguments.removeAll(QStringLiteral("--pades")) > 0);
    const bool marked = arguments.removeAll(QStringLiteral("--marked")) > 0;
    const qsizetype cancelAt = arguments.indexOf(QStringLiteral("--cancel-after"));
    if (cancelAt >= 0) {
        if (cancelAt + 1 >= arguments.size())
            return usage();
        // "Annulla" once the N-th file is done: the bar stands at 1 + 2N halves.
        const int after = 1 + 2 * arguments[cancelAt + 1].toInt();
        arguments.remove(cancelAt, 2);
        QObject::connect(&window, &MultipleSignWindowController::progressed, &window,
                         [&window, after](int value, int) {
                             if (value == after)
                                 window.cancel();
                         });
    }
    if (arguments.value(0) == QStringLiteral("--folder")) {
        if (arguments.size() != 3)
            return usage();
        window.setFolderName(arguments[1]);
        window.setFolderDestinazione(arguments[2]);
    } else {
        window.setFiles(arguments);
    }
    return runPrintedBatch(window, {}, marked) ? 0 : 1;
}

// The icon menu's encryption or decryption of FILE into the folder DEST; 0 when the envelope or
// the decrypted file was written (a cancelled question or PIN leaves it as it was).
int runEnvelope(const QString& command, const QString& path, const QString& folder) {
    const QFileInfo source(path);
    const QString target =
        folder + QLatin1Char('/') +
        (command == QStringLiteral("encrypt") ? source.fileName() + QStringLiteral(".p7e")
                                              : source.completeBaseName());
    const QDateTime before = QFileInfo(target).lastModified();
    CustomWindow window;
    window.show();
    DialogAnswers::queuePath(path);
    DialogAnswers::queuePath(folder);
    SubMenuCustomView* menu = window.globalView()->iconMenu();
    command == QStringLiteral("encrypt") ? menu->encryptFile() : menu->decryptFile();
    EngineWorker::instance().drain();
    QCoreApplication::processEvents();
    const QFileInfo written(target);
    return written.exists() && written.lastModified() != before ? 0 : 1;
}

// Drags the files onto the main window's drop area and drops them; 0 when each opened in a
// loaded document window.
int runDrop(const QStringList& paths) {
    CustomWindow window;
    window.show();
    QWidget* area = window.globalView()->mainStrip()->slotView(1);
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    if (!enter.isAccepted())
        return 1;
    QDropEvent drop(QPointF(5, 5), enter.dropAction(), &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    QList<QPointer<MyDocument>> opened;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* document = qobject_cast<MyDocument*>(widget))
            opened << document;
    for (const QPointer<MyDocument>& document : opened)
        if (!document ||
            (!document->isLoaded() && !waitFor(document.data(), &MyDocument::loaded, 300000)))
            return 1;
    return opened.size() == paths.size() ? 0 : 1;
}

// The desktop's requests printed instead of carried out, while the object lives.
class PrintedDesktop : public DesktopServices {
public:
    PrintedDesktop() { DesktopServices::install(this); }
    ~PrintedDesktop() override { DesktopServices::install(nullptr); }
    PrintedDesktop(const PrintedDesktop&) = delete;
    PrintedDesktop& operator=(const PrintedDesktop&) = delete;
    bool openUrl(const QUrl& url) override {
        Alerts::printLine(QStringLiteral("url=") + url.toString());
        return true;
    }
    bool openWith(const QStringList& command, const QString& path) override {
        Alerts::printLine(QStringLiteral("openWith=") + (command + QStringList{path}).join(u' '));
        return true;
    }
};

// Prints each busy panel as it shows ("busy=") and goes ("idle="), by its window's name.
class BusyPrinter : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* busy = qobject_cast<QProgressDialog*>(watched);
        if (busy && busy->objectName() == QStringLiteral("operazioneInCorso") &&
            (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            Alerts::printLine(
                (event->type() == QEvent::Show ? QStringLiteral("busy=")
                                               : QStringLiteral("idle=")) +
                (busy->parentWidget() ? busy->parentWidget()->objectName() : QString()));
        return false;
    }
};

// The pointer moves onto the widget's centre through its window, as the platform reports it.
void pointAt(QWidget* widget) {
    QWidget* window = widget->window();
    QTest::mouseMove(window, widget->mapTo(window, widget->rect().center()));
    QCoreApplication::processEvents();
}

// Hovers main-strip slot STRIP, then icon-menu slot SLOT, and clicks it. 0 when the menu unfolded
// with an icon at SLOT; what the action did is told by the printed lines.
int runMenu(const QString& stripText, const QString& slotText, const QStringList& paths) {
    bool stripOk = false;
    bool slotOk = false;
    const int stripSlot = stripText.toInt(&stripOk);
    const int menuSlot = slotText.toInt(&slotOk);
    if (!stripOk || !slotOk || stripSlot < 1 || stripSlot > 7 || menuSlot < 1 || menuSlot > 7)
        return usage();
    const PrintedDesktop desktop;
    BusyPrinter busy;
    qApp->installEventFilter(&busy);
    CustomWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 2;
    SubMenuCustomView* menu = window.globalView()->iconMenu();
    pointAt(window.globalView()->mainStrip()->slotView(stripSlot));
    QStringList images;
    for (int slot = 1; slot <= 7; ++slot)
        images << menu->slotView(slot)->imageName();
    Alerts::printLine(QStringLiteral("menu=%1").arg(menu->isVisible() ? menu->numOfIcon() : 0));
    Alerts::printLine(QStringLiteral("images=") + images.join(u','));
    if (!menu->isVisible())
        return 1;
    SlotView* target = menu->slotView(menuSlot);
    pointAt(target);
    Alerts::printLine(QStringLiteral("lit=") + target->imageName());
    for (const QString& path : paths)
        DialogAnswers::queuePath(path);
    QTest::mouseClick(target, Qt::LeftButton);
    EngineWorker::instance().drain();
    QCoreApplication::processEvents();
    qApp->removeEventFilter(&busy);
    return target->imageName().isEmpty() ? 1 : 0;
}

int runPlacement(const QString& path) {
    LocateSignPDF window(path);
    window.show();
    QCoreApplication::processEvents();
    return window.pdfView()->hasPage() ? 0 : 1;
}

int run(const QStringList& arguments) {
    const QString command = arguments.value(0);
    if ((command == QStringLiteral("sign") || command == QStringLiteral("signmark") ||
         command == QStringLiteral("mark")) &&
        arguments.size() == 3)
        return runDocumentAction(command, arguments[1], arguments[2]);
    if (command == QStringLiteral("pades") && arguments.size() >= 3)
        return runPades(arguments[1], arguments[2], arguments.mid(3));
    if (command == QStringLiteral("pin") && arguments.size() == 2)
        return runPin(arguments[1]);
    if (command == QStringLiteral("cardinfo") && arguments.size() == 1)
        return runCardInfo();
    if ((command == QStringLiteral("encrypt") || command == QStringLiteral("decrypt")) &&
        arguments.size() == 3)
        return runEnvelope(command, arguments[1], arguments[2]);
    if (command == QStringLiteral("placement") && arguments.size() == 2)
        return runPlacement(arguments[1]);
    if (command == QStringLiteral("drop") && arguments.size() >= 2)
        return runDrop(arguments.mid(1));
    if (command == QStringLiteral("batch") && arguments.size() >= 2)
        return runBatch(arguments.mid(1));
    if (command == QStringLiteral("menu") && arguments.size() >= 3)
        return runMenu(arguments[1], arguments[2], arguments.mid(3));
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(desktopOrganisation));
    QApplication::setApplicationName(QString::fromLatin1(desktopApplication));
    Alerts::setPrinted(true);
    desktopSettings().setValue(QStringLiteral("showAgainAvviso"), QStringLiteral("NO"));
    readSecrets();
    EngineWorker worker;
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const int status = run(QApplication::arguments().mid(1));
    EngineWorker::instance().drain();
    DialogAnswers::clear();
    return status;
}
