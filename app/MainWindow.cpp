/*
 * Draws the frameless main window and turns hovers, clicks and drops on its numbered icon slots
 * into document and token work. Each slot reports to its owner through callbacks; hovering over
 * the strip picks which menu unfolds below it, and a menu click is looked up by the menu on show
 * together with the slot number. File work runs in a fixed order: choose the path, settle the
 * overwrite question, ask for the PIN, then run the service on the worker while a nested event
 * loop waits here. Highlighting depends on the last slot left, which the strip and the menu
 * remember separately.
 */
#include "MainWindow.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "AskPINPanel.h"
#include "AvvisoFirmaGraficaPanel.h"
#include "CardInfo.h"
#include "CertsListWindowController.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "MainWindowGeometry.h"
#include "MyDocument.h"
#include "PinPanels.h"
#include "Utilities.h"
#include "signing/CssmLayer.h"
#include "signing/SignUtilities.h"
#include "signing/desktopSettings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace geometry = MainWindowGeometry;

namespace {

// Not owned, and null unless install() was given an object; whatever is installed must outlive
// every use made through DesktopServices::instance().
DesktopServices* installed = nullptr;

// A service's code and the services' last error text, taken on the worker.
struct EnvelopeResult {
    // Only 0 means success, so a result that was never filled in reads as a failure.
    int code = -1;
    QString description;
};

// The dictionary's text for a service code; code 1 and codes without a text give "ERRORE: " and
// the services' last error text.
QString envelopeMessage(const EnvelopeResult& result) {
    const auto& messages = CssmLayer::errorMessages();
    // The keys are decimal text of the unsigned value, so with a 32-bit int the code -1 is looked
    // up as "4294967295".
    const auto found = messages.find(std::to_string(unsigned(result.code)));
    if (result.code != 1 && found != messages.end() && !found->second.empty())
        return QString::fromStdString(found->second);
    return QStringLiteral("ERRORE: %1").arg(result.description);
}

// A file or folder chosen in a panel (from DialogAnswers while the verdict hook runs).
QString choosePath(QWidget* parent, const QString& title, bool folder, const QString& filter) {
    if (Alerts::printed())
        return DialogAnswers::takePath();
    // Both dialogs return a null string when cancelled, so callers need only test isEmpty().
    if (folder)
        return QFileDialog::getExistingDirectory(parent, title);
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

// The folder panel again after each "Annulla" of the overwrite question; the target path in the
// chosen folder, empty when the panel is cancelled.
QString targetFolderLoop(QWidget* parent, const QString& title, const QString& name) {
    for (;;) {
        const QString folder = choosePath(parent, title, true, {});
        if (folder.isEmpty())
            return {};
        const QString target = QStringLiteral("%1/%2").arg(folder, name);
        if (overwriteAllowed(parent, target))
            return target;
    }
}

// Callers must decide by *confirmed, not by the returned text, which is empty after a refusal. The
// returned copy is theirs to wipe once the service has finished with it.
QString askPin(QWidget* parent, bool* confirmed) {
    AskPINPanel panel(parent);
    *confirmed = panel.runFromParent(false);
    return *confirmed ? panel.pinAsString() : QString();
}

// Runs an envelope service under the busy panel; the outcome told in an alert.
bool runEnvelope(CustomWindow* window, const std::function<int()>& service, const QString& title,
                 const QString& success) {
    window->operazioneInCorso().run();
    // The nested loop keeps the window's events running while this call blocks. Callers rely on
    // the blocking: their service lambdas hold the PIN and the paths by reference, so those locals
    // have to stay alive until the service has returned.
    QEventLoop wait;
    EnvelopeResult result;
    EngineWorker::instance().run<EnvelopeResult>(
        window,
        [&service] {
            const int code = service();
            // The error text is fetched in the same job, straight after the service, and only for
            // a failure; on success the description stays empty.
            return EnvelopeResult{code, code == 0 ? QString() : SignUtilities::lastErrDesc()};
        },
        [&](EnvelopeResult outcome) {
            // The outcome is stored before the loop is told to quit, because the code after exec()
            // reads it.
            result = std::move(outcome);
            wait.quit();
        });
    wait.exec();
    // The busy panel is stopped before either alert appears.
    window->operazioneInCorso().stop();
    if (result.code == 0) {
        Alerts::info(window, title, success, QStringLiteral("Ok"));
        return true;
    }
    Alerts::critical(window, QStringLiteral("Errore"), envelopeMessage(result));
    return false;
}

// False covers both a declined PIN and a failed service; only the failure shows an alert. The
// overwrite question must be settled before this call, as the target is not checked here.
bool decryptInto(CustomWindow* window, const QString& source, const QString& target) {
    bool confirmed = false;
    QString pin = askPin(window, &confirmed);
    if (!confirmed)
        return false;
    const QString module = AppDelegate::instance()->libraryPath();
    const bool done = runEnvelope(
        window, [&] { return SignUtilities::decryptDocument(source, target, pin, module); },
        QStringLiteral("Decodifica Documento"),
        QStringLiteral("Decodifica file eseguita correttamente!"));
    // Wiped after success and failure alike, but not before runEnvelope returns, since the service
    // reads this same string by reference.
    Utilities::wipe(pin);
    return done;
}

// The fallback applies only when the key is absent. A key stored with empty text gives an empty
// string, which productPage() takes as "no site".
QString setting(const char* key, const char* fallback) {
    return desktopSettings().value(QLatin1String(key), QLatin1String(fallback)).toString();
}

// The visible-signature notice, 0.3 s after a signed PDF has been verified, unless switched off.
void noticeWhenSigned(MyDocument* document) {
    // The guarded pointer turns null if the document is destroyed, so neither the signal handler
    // nor the delayed call touches a dead window.
    QPointer<MyDocument> shown(document);
    QObject::connect(document, &MyDocument::loaded, document, [shown] {
        if (!shown || !shown->isSigned() || !AvvisoFirmaGraficaPanel::wanted())
            return;
        QTimer::singleShot(300, shown, [shown] {
            if (!shown)
                return;
            AvvisoFirmaGraficaPanel panel(shown);
            panel.run();
        });
    });
}

}  // namespace

// A free path is allowed without a question. This only asks: an existing file is neither removed
// nor changed here, so cancelling a later step such as the PIN leaves it as it was.
bool overwriteAllowed(QWidget* parent, const QString& path) {
    if (!QFileInfo::exists(path))
        return true;
    // The answer is the index of the button, so 0 is "OK" and any other value refuses.
    return Alerts::ask(parent, QStringLiteral("File esistente"),
                       QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(path),
                       {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0;
}

bool DesktopServices::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

// The first item is the program, the rest are its arguments, and the path goes last: {"viewer",
// "-f"} with "/tmp/a b.pdf" starts viewer with the two arguments "-f" and "/tmp/a b.pdf". No shell
// is involved, so spaces need no quoting. True means the program started, not that it could show
// the file.
bool DesktopServices::openWith(const QStringList& command, const QString& path) {
    if (command.isEmpty())
        return false;
    return QProcess::startDetached(command.first(), command.mid(1) << path);
}

// The built-in object is created on the first call and kept for the life of the program; an
// installed one takes precedence for as long as it is set.
DesktopServices& DesktopServices::instance() {
    static DesktopServices own;
    return installed ? *installed : own;
}

// Passing null brings the built-in services back. The previous object is not deleted.
void DesktopServices::install(DesktopServices* services) {
    installed = services;
}

// The name alone decides the picture: the prefix "sfondo" gives a dark, unlabelled background, a
// final 'B' an amber icon, anything else a blue one. The prefix is tested first, so a background
// is never drawn amber. An empty name gives a fully transparent picture of the requested size.
QPixmap imageNamed(const QString& name, QSize size) {
    QPixmap image(size);
    // A new QPixmap has undefined contents, so without this the area outside the rounded rectangle
    // could show garbage.
    image.fill(Qt::transparent);
    if (name.isEmpty())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool background = name.startsWith(QLatin1String("sfondo"));
    const bool lit = name.endsWith(QLatin1Char('B'));
    const QColor base = background ? QColor(40, 60, 90, 230)
                        : lit      ? QColor(250, 190, 60)
                                   : QColor(70, 120, 190);
    painter.setBrush(base);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(image.rect()).adjusted(2, 2, -2, -2), 12, 12);
    if (!background) {
        painter.setPen(Qt::white);
        painter.drawText(image.rect(), Qt::AlignCenter, geometry::plainForm(name));
    }
    return image;
}

SlotView::SlotView(int slot, QWidget* strip) : QLabel(strip), number(slot) {
    const QRectF rect = geometry::slotRect(slot);
    // The slot rectangle is measured upwards from the strip's lower edge while widgets count
    // downwards, so its bottom(), y plus height, is really the upper edge. A slot from 20 up to
    // 120 in a strip 150 high lands at y = 150 - 120 = 30.
    setGeometry(int(rect.x()), geometry::stripHeight - int(rect.bottom()), int(rect.width()),
                int(rect.height()));
    setObjectName(QStringLiteral("slot%1").arg(slot));
}

void SlotView::setImageName(const QString& imageName) {
    // The name is kept because the hover code reads it back to work out the highlighted or plain
    // form.
    name = imageName;
    setPixmap(imageNamed(name, size()));
}

void SlotView::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    if (entered)
        entered(number);
}

void SlotView::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    if (exited)
        exited(number);
}

void SlotView::mousePressEvent(QMouseEvent* event) {
    // Accepting the press keeps it from reaching CustomWindow, so a left press on a slot with a
    // click handler does not start a window drag, even where the owner has no action for that
    // slot.
    if (event->button() == Qt::LeftButton && clicked) {
        event->accept();
        clicked(number);
        return;
    }
    QLabel::mousePressEvent(event);
}

DragImageView::DragImageView(BackCustomView* strip) : SlotView(1, strip), strip(strip) {
    setAcceptDrops(true);
}

void DragImageView::dragEnterEvent(QDragEnterEvent* event) {
    // Data without URLs is refused before the strip is told, so it neither lights the slot nor
    // folds the menu.
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    strip->dragEntered();
    const Qt::DropActions allowed = event->possibleActions();
    // A link is preferred to a copy, and a source that offers neither, such as a move-only one, is
    // refused.
    if (allowed & Qt::LinkAction)
        event->setDropAction(Qt::LinkAction);
    else if (allowed & Qt::CopyAction)
        event->setDropAction(Qt::CopyAction);
    else {
        event->ignore();
        return;
    }
    event->accept();
}

void DragImageView::dragLeaveEvent(QDragLeaveEvent* event) {
    strip->dragExited();
    event->accept();
}

void DragImageView::dropEvent(QDropEvent* event) {
    strip->dragExited();
    event->acceptProposedAction();
    // Files are opened in order and the first one that is not local or does not open ends the run:
    // if the PIN for the second of three is declined, the third is not tried.
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile() || !strip->openPath(url.toLocalFile()))
            return;
    }
}

BackCustomView::BackCustomView(CustomWindow* window, SubMenuCustomView* menu, QWidget* parent)
    : QWidget(parent), window(window), menu(menu) {
    setObjectName(QStringLiteral("BackCustomView"));
    setGeometry(0, 0, geometry::windowWidth, geometry::stripHeight);
    // Slots count from 1 and the array from 0. Slot 1 is the one that takes drops; it starts
    // without a picture and gets one at the first hover or drag. The callbacks may hold this
    // because the slots are its children and die with it.
    for (int slot = 1; slot <= geometry::slotCount; ++slot) {
        SlotView* view = slot == 1 ? new DragImageView(this) : new SlotView(slot, this);
        view->setImageName(slot == 1 ? QString() : QStringLiteral("main_%1").arg(slot));
        view->entered = [this](int k) { slotEntered(k); };
        view->exited = [this](int k) { slotExited(k); };
        view->clicked = [this](int k) { slotClicked(k); };
        views[slot - 1] = view;
    }
}

// The menu's own visibility is the only record of the unfolded state, so there is no second flag
// to keep in step.
bool BackCustomView::isExpanded() const {
    return menu->isVisible();
}

void BackCustomView::fold() {
    menu->hide();
    // The parent paints a different background with the menu open, so it must be repainted
    // whenever the menu is shown or hidden.
    parentWidget()->update();
}

// Lights the slot, returns the one left before it to its plain form, then folds or unfolds the
// menu. Leaving a slot does not dim it, so it stays lit while the pointer moves down into its
// menu, until another slot is entered.
void BackCustomView::slotEntered(int slot) {
    if (!geometry::tracked(slot))
        return;
    SlotView* view = slotView(slot);
    const QString current =
        (slot == 1 && view->imageName().isEmpty()) ? QStringLiteral("sefira") : view->imageName();
    view->setImageName(geometry::highlightedForm(current));
    if (geometry::restoresLast(last, slot))
        slotView(last)->setImageName(geometry::plainForm(slotView(last)->imageName()));
    // Zero means that the slot has no menu.
    const int unfolds = geometry::menuOfMainSlot(slot);
    if (unfolds == 0) {
        fold();
        return;
    }
    // The pictures are set before the menu is shown, so those of the previous menu do not flash
    // up. Raising it is needed because the strip is created later and would otherwise lie on top
    // wherever the two overlap.
    menu->setNumOfIcon(unfolds);
    menu->show();
    menu->raise();
    parentWidget()->update();
}

void BackCustomView::slotExited(int slot) {
    if (geometry::tracked(slot))
        last = slot;
}

void BackCustomView::dragEntered() {
    SlotView* first = slotView(1);
    first->setImageName(geometry::highlightedForm(
        first->imageName().isEmpty() ? QStringLiteral("sefira") : first->imageName()));
    // Slot 1 has just been lit and must stay so; the bound also leaves out any value below the
    // first slot.
    if (last > 1)
        slotView(last)->setImageName(geometry::plainForm(slotView(last)->imageName()));
    fold();
}

void BackCustomView::dragExited() {
    // The slot stays lit after a drag, as it does after an ordinary hover.
    slotView(1)->setImageName(QStringLiteral("sefiraB"));
}

// Only slots 1 and 5 act on a click; the others work through hovering alone.
void BackCustomView::slotClicked(int slot) {
    if (slot == 1) {
        const QString chosen =
            choosePath(window, QStringLiteral("Selezionare il documento"), false, QString());
        if (!chosen.isEmpty())
            openPath(chosen);
    } else if (slot == 5) {
        const QStringList documents =
            QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
        if (!documents.isEmpty())
            DesktopServices::instance().openUrl(QUrl::fromLocalFile(documents.first()));
    }
}

// The result goes beside the source with only the last suffix removed: "/home/u/a.pdf.p7e" becomes
// "/home/u/a.pdf". *target is filled in even when the answer is false, so callers must check the
// result first.
bool BackCustomView::decryptFile(const QString& path, QString* target) {
    const QFileInfo info(path);
    *target = QStringLiteral("%1/%2").arg(info.absolutePath(), info.completeBaseName());
    if (!overwriteAllowed(window, *target))
        return false;
    return decryptInto(window, path, *target);
}

bool BackCustomView::openPath(const QString& chosen) {
    // The canonical path is empty for a file that does not exist, and it resolves symbolic links,
    // so the suffix tests below see the real file's name.
    QString path = QFileInfo(chosen).canonicalFilePath();
    if (path.isEmpty())
        return false;
    // One envelope is removed per call: "a.p7e.p7e" is decrypted to "a.p7e", which is then opened
    // as it is.
    if (path.endsWith(QLatin1String(".p7e"), Qt::CaseInsensitive)) {
        QString decrypted;
        if (!decryptFile(path, &decrypted))
            return false;
        path = decrypted;
    }
    if (Alerts::printed())
        Alerts::printLine(QStringLiteral("opened=") + path);
    auto* document = new MyDocument(path);
    document->show();
    const QString suffix = QFileInfo(path).suffix();
    if (suffix == u"pdf" || suffix == u"PDF")
        noticeWhenSigned(document);
    return true;
}

SubMenuCustomView::SubMenuCustomView(CustomWindow* window, QWidget* parent)
    : QWidget(parent), window(window) {
    setObjectName(QStringLiteral("SubMenuCustomView"));
    setGeometry(0, geometry::windowHeight - geometry::stripHeight, geometry::windowWidth,
                geometry::stripHeight);
    for (int slot = 1; slot <= geometry::slotCount; ++slot) {
        auto* view = new SlotView(slot, this);
        view->entered = [this](int k) { slotEntered(k); };
        view->exited = [this](int k) { slotExited(k); };
        view->clicked = [this](int k) { slotClicked(k); };
        views[slot - 1] = view;
    }
    // An explicit hide keeps Qt from showing the menu together with the window; it appears only
    // when the strip calls show().
    hide();
}

// Changes the pictures and the number that hovering and clicks are judged by, but not the
// visibility, which is left to the strip.
void SubMenuCustomView::setNumOfIcon(int menu) {
    shown = menu;
    for (int slot = 1; slot <= geometry::slotCount; ++slot)
        slotView(slot)->setImageName(geometry::menuImage(menu, slot));
}

void SubMenuCustomView::slotEntered(int slot) {
    if (!geometry::tracked(slot) || !geometry::menuSlotReacts(shown, slot))
        return;
    SlotView* view = slotView(slot);
    // A slot without a picture stays blank instead of being given a highlighted one.
    if (!view->imageName().isEmpty())
        view->setImageName(geometry::highlightedForm(view->imageName()));
    if (geometry::restoresLast(last, slot) && !slotView(last)->imageName().isEmpty())
        slotView(last)->setImageName(geometry::plainForm(slotView(last)->imageName()));
}

void SubMenuCustomView::slotExited(int slot) {
    // Slots that do not react are not remembered, so crossing one leaves the last reacting slot
    // lit and still due to be restored.
    if (geometry::tracked(slot) && geometry::menuSlotReacts(shown, slot))
        last = slot;
}

// The main window's busy panel runs between the panel's notices around its token work.
template <class Panel>
void SubMenuCustomView::runPanel() {
    // The panel lives on the stack, so its connections end with this call and cannot reach the
    // busy panel later.
    Panel panel(window);
    OperazioneInCorso& busy = window->operazioneInCorso();
    connect(&panel, &TokenPanel::startLoadPINPanel, this, [&busy] { busy.run(); });
    connect(&panel, &TokenPanel::finishLoadPINPanel, this, [&busy] { busy.stop(); });
    panel.run();
    // Covers a panel that closes between its start and finish notices. In the ordinary case stop()
    // has already run by now, so it must tolerate a repeated call.
    busy.stop();
}

// The busy panel runs until the card's report is read.
void SubMenuCustomView::cardInformation() {
    CardInfo panel(window);
    OperazioneInCorso& busy = window->operazioneInCorso();
    connect(&panel, &CardInfo::finishLoadInfo, this, [&busy] { busy.stop(); });
    // No start notice is connected here, so the busy panel is started by hand, after the
    // connection is made so that the finish notice cannot be missed.
    busy.run();
    panel.run();
    // Needed when the panel is closed before the report has been read.
    busy.stop();
}

void SubMenuCustomView::slotClicked(int slot) {
    using Action = std::function<void()>;
    const QString productPath = QStringLiteral("/prodotti/");
    const QString coursePath = QStringLiteral("/prodotti/corso-firma-digitale.php");
    // Keyed by menu number and slot, so the same slot acts differently by menu: slot 2 changes the
    // PIN in menu 3 and opens a PDF in menu 4. A pair without an entry does nothing. A new entry
    // also needs its picture and its reaction in the geometry functions, which work from the same
    // numbers.
    const std::map<std::pair<int, int>, Action> actions = {
        {{3, 1}, [this] { certificateList(); }},
        {{3, 2}, [this] { runPanel<ChangePIN>(); }},
        {{3, 3}, [this] { runPanel<UnlockPIN>(); }},
        {{3, 5}, [this] { cardInformation(); }},
        {{4, 2}, [this] { openPdf(); }},
        {{4, 3}, [this] { encryptFile(); }},
        {{4, 4}, [this] { decryptFile(); }},
        {{6, 5}, [this, productPath] { productPage(productPath); }},
        {{6, 6}, [this, coursePath] { productPage(coursePath); }},
    };
    const auto found = actions.find({shown, slot});
    if (found != actions.end())
        found->second();
}

void SubMenuCustomView::certificateList() {
    showTokenCertificates(window, AppDelegate::instance()->libraryPath());
}

void SubMenuCustomView::openPdf() {
    const QString chosen = choosePath(window, QStringLiteral("Apri Documento PDF"), false,
                                      QStringLiteral("PDF (*.pdf *.PDF)"));
    if (chosen.isEmpty())
        return;
    // The setting is a list, program first and then its arguments; the chosen path is added as the
    // last argument by openWith().
    const QStringList viewer =
        desktopSettings()
            .value(QStringLiteral("pdfViewerCommand"), QStringList{QStringLiteral("xdg-open")})
            .toStringList();
    // An empty command counts as a failed start too, and leads to the same message with the
    // download link.
    if (DesktopServices::instance().openWith(viewer, chosen))
        return;
    Alerts::info(window, QStringLiteral("SefiraX"),
                 QStringLiteral("Lettore PDF non presente. \nÈ possibile scaricarlo al seguente "
                                "link: \n%1")
                     .arg(setting("pdfReaderDownloadUrl", "https://get.adobe.com/reader/")));
}

void SubMenuCustomView::encryptFile() {
    const QString source =
        QFileInfo(choosePath(window, QStringLiteral("Selezionare il documento"), false, QString()))
            .canonicalFilePath();
    // One test covers both a cancelled panel and a path that does not exist, because the canonical
    // path is empty in either case.
    if (source.isEmpty())
        return;
    // The suffix is added to the full name, so "a.pdf" becomes "a.pdf.p7e" and decryption can
    // recover "a.pdf" by dropping the last suffix.
    const QString target = targetFolderLoop(window, QStringLiteral("Cifra Documento"),
                                            QFileInfo(source).fileName() + QStringLiteral(".p7e"));
    if (target.isEmpty())
        return;
    bool confirmed = false;
    // The PIN is asked for last, once both paths are settled, so it is not held in memory while
    // the user is still choosing.
    QString pin = askPin(window, &confirmed);
    if (!confirmed)
        return;
    const QString module = AppDelegate::instance()->libraryPath();
    const bool done = runEnvelope(
        window, [&] { return SignUtilities::encryptDocument(source, target, pin, module); },
        QStringLiteral("Cifratura Documento"),
        QStringLiteral("Cifratura file eseguita correttamente!"));
    Utilities::wipe(pin);
    // Opens the folder that holds the new file, not the encrypted file itself.
    if (done)
        DesktopServices::instance().openUrl(QUrl::fromLocalFile(QFileInfo(target).absolutePath()));
}

void SubMenuCustomView::decryptFile() {
    const QString source = QFileInfo(choosePath(window, QStringLiteral("Selezionare il documento"),
                                                false, QStringLiteral("p7e (*.p7e)")))
                               .canonicalFilePath();
    if (source.isEmpty())
        return;
    // Here the user picks the folder, whereas a .p7e opened from the strip is decrypted beside its
    // source.
    const QString target = targetFolderLoop(window, QStringLiteral("Decifra Documento"),
                                            QFileInfo(source).completeBaseName());
    if (target.isEmpty())
        return;
    if (!decryptInto(window, source, target))
        return;
    if (Alerts::printed())
        Alerts::printLine(QStringLiteral("opened=") + target);
    (new MyDocument(target))->show();
}

void SubMenuCustomView::productPage(const QString& path) {
    const QString host = setting("providerHost", "www.sefira.it");
    // An empty host in the settings switches these pages off.
    if (host.isEmpty())
        return;
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    // With a host set, QUrl is valid only if a non-empty path begins with "/", as both paths
    // passed in do.
    url.setPath(path);
    DesktopServices::instance().openUrl(url);
}

GlobalView::GlobalView(CustomWindow* window) : QWidget(window) {
    setObjectName(QStringLiteral("GlobalView"));
    setGeometry(0, 0, geometry::windowWidth, geometry::windowHeight);
    // The menu must exist first because the strip takes its pointer. As children of this view,
    // both are freed with it.
    menu = new SubMenuCustomView(window, this);
    strip = new BackCustomView(window, menu, this);
}

void GlobalView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces the pixels, alpha included, instead of blending, so the picture's
    // transparent corners stay transparent in the translucent window.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (menu->isVisible())
        painter.drawPixmap(0, 0, imageNamed(QStringLiteral("sfondo780x290"), size()));
    else
        painter.drawPixmap(0, 0,
                           imageNamed(QStringLiteral("sfondo780x150"),
                                      QSize(geometry::windowWidth, geometry::stripHeight)));
}

CustomWindow::CustomWindow() {
    setObjectName(QStringLiteral("CustomWindow"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setAttribute(Qt::WA_TranslucentBackground);
    // The height is always that of the unfolded window; while the menu is folded, the background
    // is painted only behind the strip.
    setFixedSize(geometry::windowWidth, geometry::windowHeight);
    content = new GlobalView(this);
    // The buttons are created after the content view, which fills the window, and so lie above it
    // and receive their clicks.
    lockButton = new QPushButton(this);
    lockButton->setObjectName(QStringLiteral("blockwindowButton"));
    lockButton->setGeometry(735, 10, 36, 24);
    lockButton->setIcon(imageNamed(QStringLiteral("blocca-finestra"), QSize(36, 24)));
    connect(lockButton, &QPushButton::clicked, this, [this] { blockWindow(); });
    auto* minimize = new QPushButton(QStringLiteral("_"), this);
    minimize->setGeometry(735, 40, 36, 24);
    connect(minimize, &QPushButton::clicked, this, [this] { showMinimized(); });
    auto* close = new QPushButton(QStringLiteral("×"), this);
    close->setGeometry(735, 70, 36, 24);
    // This asks the whole application to quit, not just this window to close.
    connect(close, &QPushButton::clicked, qApp, &QApplication::quit);
}

void CustomWindow::blockWindow() {
    draggable = !draggable;
    // The icon stands for what the next press will do: lock while the window can be moved, unlock
    // while it is fixed.
    lockButton->setIcon(imageNamed(
        draggable ? QStringLiteral("blocca-finestra") : QStringLiteral("sblocca-finestra"),
        QSize(36, 24)));
}

void CustomWindow::mousePressEvent(QMouseEvent* event) {
    // Cleared before the early return, so a right press or a locked window cannot inherit a drag
    // from an earlier press.
    isInBackView = false;
    if (!draggable || event->button() != Qt::LeftButton)
        return;
    const QPointF drawing = geometry::toDrawing(event->position(), height());
    // The pointer's distance from the window's corner, kept constant during the drag: with the
    // window at (100, 100) and a press at (130, 140) it is (30, 40), so moving the pointer to
    // (200, 200) puts the window at (170, 160).
    mDragOffset = event->globalPosition().toPoint() - pos();
    const bool menuVisible = content->iconMenu()->isVisible();
    // An open menu is excluded even where the position alone would allow a drag.
    isInBackView = geometry::dragStarts(drawing) &&
                   geometry::hitTest(drawing, false, menuVisible, false) != geometry::Hit::Menu;
}

void CustomWindow::mouseMoveEvent(QMouseEvent* event) {
    if (draggable && isInBackView && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - mDragOffset);
}

void CustomWindow::mouseReleaseEvent(QMouseEvent*) {
    isInBackView = false;
}
