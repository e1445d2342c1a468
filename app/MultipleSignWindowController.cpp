/*
 * Turns one press of a sign button into a chain of single-file jobs that share one PIN entry.
 * start checks the input and, for PAdES, waits for a placement; signAllFiles then collects the
 * secrets, freezes the entries into batch and calls startForAtIndex. That method hands one entry
 * to the worker and returns; the completion callback goes through fileDone, which calls it again
 * with the next index, so jobs do not overlap. The worker lambdas use copied values, not window
 * members. finishBatch or stopBatch ends the run, and both go through endRun, which lets go of the
 * secrets.
 */
#include "MultipleSignWindowController.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "AskPINPanel.h"
#include "AvvisoPanel.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "LocateSignPDF.h"
#include "MainWindow.h"
#include "ParametriMarcatura.h"
#include "Utilities.h"
#include "signing/SignUtilities.h"
#include "signing/padesUtilities.h"
#include "signing/serviceFolders.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

namespace {

const char* const credentialsText = "Attenzione!\rE' necessario inserire Username e Password.";
const char* const activationText =
    "È necessario attivare la Smart Card/Drovanex per poter firmare!";

// Goes by the text after the last dot, in these two spellings only: "a.Pdf" does not count and is
// signed as an envelope even with PAdES on.
bool isPdf(const QString& path) {
    const QString suffix = QFileInfo(path).suffix();
    return suffix == u"pdf" || suffix == u"PDF";
}

bool anyPdf(const QStringList& paths) {
    return std::any_of(paths.begin(), paths.end(), isPdf);
}

// An empty result means that nothing was chosen; both callers then leave their field as it was.
QString chosenFolder(QWidget* parent, const QString& title) {
    if (Alerts::printed())
        return DialogAnswers::takePath();
    return QFileDialog::getExistingDirectory(parent, title);
}

// Signs into a new file beside the output and renames it over the output once signed, so that an
// existing output stays as it was unless the new signature is complete. The service's code, or -1
// when the rename fails.
struct Written {
    // 0 for success, -1 for a failed rename, otherwise whatever the service returned. The
    // description is filled only when the code is not 0.
    int code = 0;
    QString description;
};

Written signBeside(const QString& output, const std::function<int(const QString&)>& service) {
    const QFileInfo info(output);
    // The temporary name lies in the output's own folder, so the rename stays within one
    // directory. For "/d/a.p7m" it is "/d/.a.p7m.<16 hex digits>.part"; the random 64 bits, padded
    // with zeros, keep it from meeting an existing file.
    const QString part =
        QStringLiteral("%1/.%2.%3.part")
            .arg(info.absolutePath(), info.fileName())
            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    Written written;
    written.code = service(part);
    if (written.code != 0) {
        written.description = SignUtilities::lastErrDesc();
        QFile::remove(part);
        return written;
    }
    // The error_code overload reports a failed rename instead of throwing, so the part file can
    // still be removed and the reason handed back as text.
    std::error_code failure;
    std::filesystem::rename(part.toStdString(), output.toStdString(), failure);
    if (failure) {
        QFile::remove(part);
        written.code = -1;
        written.description = QString::fromStdString(failure.message());
    }
    return written;
}

}  // namespace

// The batch's PIN and time-stamp credentials, wiped when the run ends.
struct MultipleSignWindowController::Pin {
    QString text;
    QString user;
    QString password;
    // Runs when the last shared_ptr to the secrets goes: the window's own, a job's copy, or the
    // local one in signAllFiles when a later dialog is cancelled.
    ~Pin() {
        Utilities::wipe(text);
        Utilities::wipe(password);
    }
};

// The comparison is case-sensitive, and that separates the two kinds of failure: any answer
// starting with "Errore: " stops the batch, while one starting with "ERRORE: " stops it only if it
// is one of the three listed. A failed rename, reported as "ERRORE: " plus the system's text,
// therefore lets the next file go on.
bool padesAnswerStopsBatch(const QString& answer) {
    static const QStringList refused = {QStringLiteral("ERRORE: PIN errato"),
                                        QStringLiteral("ERRORE: PIN bloccato"),
                                        QStringLiteral("ERRORE: CKR_PIN_LEN_RANGE")};
    return refused.contains(answer) || answer.startsWith(QLatin1String("Errore: "));
}

QStringList batchEntries(const QString& folder) {
    QStringList entries;
    const QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        // isFile follows links, so a link to a file is kept, while the broken links and special
        // files that QDir::System lets into the listing are dropped here.
        const QFileInfo info(dir.filePath(name));
        if (info.isFile())
            entries << dir.filePath(name);
    }
    return entries;
}

MultipleSignWindowController::MultipleSignWindowController(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Firma Multipla"));
    // Widgets are created without a parent; the layouts and the tab widget reparent them to this
    // dialog, which then deletes them.
    tabs = new QTabWidget;
    auto* listTab = new QWidget;
    table = new QListWidget;
    aggiungi = new QPushButton(QStringLiteral("Aggiungi"));
    rimuovi = new QPushButton(QStringLiteral("Rimuovi"));
    rimuoviTutti = new QPushButton(QStringLiteral("Rimuovi tutti"));
    checkForPades1 = new QCheckBox(QStringLiteral("Firma PDF (PAdES)"));
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(aggiungi);
    listButtons->addWidget(rimuovi);
    listButtons->addWidget(rimuoviTutti);
    listButtons->addStretch();
    listButtons->addWidget(checkForPades1);
    auto* listLayout = new QVBoxLayout(listTab);
    listLayout->addWidget(table);
    listLayout->addLayout(listButtons);
    tabs->addTab(listTab, QStringLiteral("File"));

    auto* folderTab = new QWidget;
    folderDaFirmare = new QLineEdit;
    folderDestinazione = new QLineEdit;
    auto* chooseSource = new QPushButton(QStringLiteral("Sfoglia..."));
    auto* chooseTarget = new QPushButton(QStringLiteral("Sfoglia..."));
    checkForPades2 = new QCheckBox(QStringLiteral("Firma PDF (PAdES)"));
    auto* folderLayout = new QVBoxLayout(folderTab);
    folderLayout->addWidget(new QLabel(QStringLiteral("Cartella da firmare")));
    auto* sourceRow = new QHBoxLayout;
    sourceRow->addWidget(folderDaFirmare);
    sourceRow->addWidget(chooseSource);
    folderLayout->addLayout(sourceRow);
    folderLayout->addWidget(new QLabel(QStringLiteral("Cartella di destinazione")));
    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(folderDestinazione);
    targetRow->addWidget(chooseTarget);
    folderLayout->addLayout(targetRow);
    folderLayout->addWidget(checkForPades2);
    folderLayout->addStretch();
    tabs->addTab(folderTab, QStringLiteral("Cartella"));

    progress = new QProgressBar;
    progress->setTextVisible(false);
    progress->hide();
    auto* firma = new QPushButton(QStringLiteral("Firma"));
    auto* firmaMarca = new QPushButton(QStringLiteral("Firma e Marca"));
    annulla = new QPushButton(QStringLiteral("Annulla"));
    auto* actions = new QHBoxLayout;
    actions->addWidget(progress, 1);
    actions->addWidget(annulla);
    actions->addWidget(firmaMarca);
    actions->addWidget(firma);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addLayout(actions);

    connect(aggiungi, &QPushButton::clicked, this, [this] { add(); });
    connect(rimuovi, &QPushButton::clicked, this, [this] { remove(); });
    connect(rimuoviTutti, &QPushButton::clicked, this, [this] { removeAll(); });
    connect(chooseSource, &QPushButton::clicked, this, [this] { scegliFolderdaFirmare(); });
    connect(chooseTarget, &QPushButton::clicked, this, [this] { scegliFolderDestinazione(); });
    connect(annulla, &QPushButton::clicked, this, [this] { cancel(); });
    connect(firma, &QPushButton::clicked, this, [this] { sign(); });
    connect(firmaMarca, &QPushButton::clicked, this, [this] { signAndMark(); });
    // Both boxes stay disabled until setFiles or setFolderName finds a PDF among the entries.
    checkForPades1->setEnabled(false);
    checkForPades2->setEnabled(false);
    resize(620, 420);
}

MultipleSignWindowController::~MultipleSignWindowController() = default;

// Rebuilds the table from the list in the same order, so a table row is also an index into the
// list. Selecting tab 0 is part of the job, since the current tab decides which input a run takes.
void MultipleSignWindowController::setFiles(const QStringList& paths) {
    list = paths;
    table->clear();
    table->addItems(list);
    tabs->setCurrentIndex(0);
    checkForPades1->setEnabled(anyPdf(list));
}

void MultipleSignWindowController::setFolderName(const QString& folder) {
    tabs->setCurrentIndex(1);
    folderDaFirmare->setText(folder);
    // The folder is read here only to see whether it holds a PDF; signAllFiles reads it again, so
    // files added in between are signed too.
    checkForPades2->setEnabled(anyPdf(batchEntries(folder)));
}

void MultipleSignWindowController::setFolderDestinazione(const QString& folder) {
    folderDestinazione->setText(folder);
}

// Sets the box of the current tab, so call it after setFiles or setFolderName, which switch tabs.
void MultipleSignWindowController::setPades(bool on) {
    (folderTab() ? checkForPades2 : checkForPades1)->setChecked(on);
}

void MultipleSignWindowController::add() {
    const QStringList chosen =
        Alerts::printed()
            ? QStringList{DialogAnswers::takePath()}
            : QFileDialog::getOpenFileNames(this, QStringLiteral("Selezionare il documento"));
    // Empty paths are dropped, but duplicates stay: a file added twice is two entries, and the
    // second one meets the first one's output in the overwrite question.
    for (const QString& path : chosen)
        if (!path.isEmpty())
            list << path;
    setFiles(list);
}

void MultipleSignWindowController::remove() {
    const int row = table->currentRow();
    // currentRow is -1 when no row is selected.
    if (row < 0 || row >= list.size())
        return;
    list.removeAt(row);
    setFiles(list);
}

void MultipleSignWindowController::removeAll() {
    setFiles({});
}

void MultipleSignWindowController::scegliFolderdaFirmare() {
    const QString folder = chosenFolder(this, QStringLiteral("Selezionare La Cartella da Firmare"));
    if (!folder.isEmpty())
        setFolderName(folder);
}

void MultipleSignWindowController::scegliFolderDestinazione() {
    const QString folder =
        chosenFolder(this, QStringLiteral("Selezionare la Cartella di Destinazione"));
    if (!folder.isEmpty())
        folderDestinazione->setText(folder);
}

void MultipleSignWindowController::cancel() {
    // During a run this only raises a flag, which startForAtIndex reads before it takes the next
    // entry. The file in work is completed and recorded, and the run then ends through finishBatch
    // with its result window.
    if (inWork) {
        cancelled = true;
        return;
    }
    close();
}

void MultipleSignWindowController::sign() {
    if (inWork)
        return;
    for (QPushButton* button : {aggiungi, rimuovi, rimuoviTutti})
        button->setEnabled(false);
    start(false);
}

void MultipleSignWindowController::signAndMark() {
    if (!inWork)
        start(true);
}

bool MultipleSignWindowController::folderTab() const {
    return tabs->currentIndex() == 1;
}

bool MultipleSignWindowController::padesOn() const {
    return folderTab() ? checkForPades2->isChecked() : checkForPades1->isChecked();
}

// Empty means that each output goes beside its input. In the folder tab start refuses an empty
// destination, so that case belongs to the file list.
QString MultipleSignWindowController::destination() const {
    return folderTab() ? folderDestinazione->text() : QString();
}

void MultipleSignWindowController::start(bool mark) {
    if (folderTab() && folderDestinazione->text().isEmpty()) {
        Alerts::critical(this, QStringLiteral("SefiraX"),
                         QStringLiteral("Inserire la cartella di destinazione per proseguire."));
        return;
    }
    if (!showAvvisoValiditaLegale(this))
        return;
    markDocument = mark;
    // Drops the position of an earlier batch, so that a run without PAdES carries none.
    placement.clear();
    if (padesOn())
        locateSign();
    else
        signAllFiles();
}

LocateSignPDF* MultipleSignWindowController::placementWindow() const {
    return locateSignWindow;
}

// Shows the window and returns at once. The batch goes on only when rectLocated arrives in
// signGraphicallyPDF, so a PAdES run is not yet running when start returns.
void MultipleSignWindowController::locateSign() {
    const QString sample =
        QStringLiteral("%1/PosizioneFirma.pdf").arg(QString::fromStdString(serviceDataFolder()));
    locateSignWindow = new LocateSignPDF(sample);
    locateSignWindow->setAttribute(Qt::WA_DeleteOnClose);
    connect(locateSignWindow, &LocateSignPDF::rectLocated, this,
            [this](const QVariantMap& located) { signGraphicallyPDF(located); });
    locateSignWindow->show();
}

void MultipleSignWindowController::signGraphicallyPDF(const QVariantMap& located) {
    // Takes one answer per placement window: after the disconnect a further signal from it cannot
    // start a second batch, and placementWindow returns null from here on.
    if (locateSignWindow) {
        disconnect(locateSignWindow, nullptr, this, nullptr);
        locateSignWindow = nullptr;
    }
    // An empty map means no placement was given. The run ends before it began, so batchEnded is
    // not emitted.
    if (located.isEmpty())
        return;
    placement = located;
    signAllFiles();
}

void MultipleSignWindowController::signAllFiles() {
    auto secrets = std::make_shared<Pin>();
    {
        // The panel lives in its own block, so it is destroyed before the next dialog opens and
        // before signing starts.
        AskPINPanel panel(this);
        if (!panel.runFromParent(true))
            return;
        secrets->text = panel.pinAsString();
    }
    if (markDocument) {
        ParametriMarcatura credentials(this);
        if (credentials.run() == 0)
            return;
        secrets->user = credentials.usernameString();
        secrets->password = credentials.passwordString();
        if (secrets->user.isEmpty() || secrets->password.isEmpty()) {
            Alerts::critical(this, QStringLiteral("SefiraX"), QString::fromUtf8(credentialsText),
                             QStringLiteral("Ok"));
            return;
        }
    }
    // The secrets become a member only once all the dialogs are answered; an earlier return
    // destroys the local copy and leaves the window idle.
    pin = std::move(secrets);
    // A snapshot: the indices passed along the chain refer to batch, so changes to the list during
    // the run do not shift them.
    batch = folderTab() ? batchEntries(folderDaFirmare->text()) : list;
    outcomes.clear();
    cancelled = false;
    inWork = true;
    // Counts in halves, to begin half a step in. With 3 files the maximum is 7 and the value goes
    // 1, 3, 5, 7, so the last file fills the bar exactly.
    progress->setRange(0, 2 * int(batch.size()) + 1);
    progress->setValue(1);
    progress->show();
    emit progressed(progress->value(), progress->maximum());
    startForAtIndex(0);
}

// One entry further: done, skipped or declined, the bar moves and says so.
void MultipleSignWindowController::advance() {
    progress->setValue(progress->value() + 2);
    emit progressed(progress->value(), progress->maximum());
}

void MultipleSignWindowController::startForAtIndex(int index) {
    // The loop turns only for entries that are skipped or declined. As soon as a job is handed
    // over the method returns, and fileDone comes back with the next index. An empty batch ends
    // here at once.
    for (int i = index;; ++i) {
        if (i >= batch.size() || cancelled) {
            finishBatch();
            return;
        }
        // Everything the job needs is copied into locals, so the [=] lambda does not capture the
        // window. The shared_ptr copy keeps the secrets alive until the job is done with them.
        const QString input = batch[i];
        const QString folder = destination();
        const QString module = AppDelegate::instance()->libraryPath();
        auto secrets = pin;
        const bool mark = markDocument;
        // Decided per entry: in a mixed batch with PAdES on, the PDFs take this branch and the
        // other files get an envelope below.
        if (padesOn() && isPdf(input)) {
            // completeBaseName drops only the last suffix: "a.b.pdf" becomes "a.b-firmato.pdf", or
            // "a.b-firmato-marcato.pdf" with a time stamp.
            const QString base = QFileInfo(input).completeBaseName();
            const QString output = QStringLiteral("%1/%2%3").arg(
                folder.isEmpty() ? QFileInfo(input).absolutePath() : folder, base,
                mark ? QStringLiteral("-firmato-marcato.pdf") : QStringLiteral("-firmato.pdf"));
            // A declined overwrite moves the bar but records no outcome, so the file appears in
            // neither result list.
            if (!overwriteAllowed(this, output)) {
                advance();
                continue;
            }
            const QVariantMap at = placement;
            CssmLayer* cssm = AppDelegate::instance()->cssm();
            EngineWorker::instance().run<QString>(
                this,
                [=] {
                    // Kept outside the inner lambda because signBeside passes on only a number:
                    // the answer is reduced to 0 or 1 for it, and the text is returned from here.
                    QString answer;
                    const Written written = signBeside(output, [&](const QString& part) {
                        answer = padesUtilities::signPadesFile(
                            input, part, secrets->text, module, secrets->user, secrets->password,
                            at.value(QStringLiteral("reason")).toString(),
                            at.value(QStringLiteral("location")).toString(),
                            at.value(QStringLiteral("immagine")).toString(),
                            at.value(QStringLiteral("midX")).toString().toDouble(),
                            at.value(QStringLiteral("midY")).toString().toDouble(), mark, cssm);
                        return answer == u"OK" ? 0 : 1;
                    });
                    // The signature succeeded but the rename did not; without this the file would
                    // be reported as signed although the output was not written.
                    if (answer == u"OK" && written.code != 0)
                        answer = QStringLiteral("ERRORE: %1").arg(written.description);
                    return answer;
                },
                [this, i](QString answer) {
                    const bool ok = answer == u"OK";
                    fileDone(i, ok, !ok && padesAnswerStopsBatch(answer), answer,
                             QStringLiteral("Errore Firma PAdES"));
                });
            return;
        }
        const QFileInfo info(input);
        // Hidden files, which batchEntries includes, are passed over on the envelope path with no
        // outcome recorded.
        if (info.fileName().startsWith(QLatin1Char('.'))) {
            advance();
            continue;
        }
        // The suffix is added to the full name: "/d/a.txt" gives "/d/a.txt.p7m", or
        // "/out/a.txt.p7m" with destination "/out".
        const QString output = folder.isEmpty()
                                   ? QStringLiteral("%1.p7m").arg(input)
                                   : QStringLiteral("%1/%2.p7m").arg(folder, info.fileName());
        if (!overwriteAllowed(this, output)) {
            advance();
            continue;
        }
        // True when the input is itself named ".p7m". Only signFile receives it; the time-stamping
        // call does not.
        const bool crypted = info.suffix() == u"p7m";
        CssmLayer* cssm = AppDelegate::instance()->cssm();
        EngineWorker::instance().run<Written>(
            this,
            [=] {
                return signBeside(output, [&](const QString& part) {
                    return mark ? SignUtilities::firmaMarcaturaTemporaleFile(
                                      input, part, secrets->user, secrets->password, secrets->text,
                                      module, cssm, false)
                                : SignUtilities::signFile(input, part, secrets->text, module,
                                                          crypted);
                });
            },
            [this, i](Written written) {
                // Built on success as well, but fileDone shows the text only for a failure.
                const QString text = written.description == u"CKR_KEY_FUNCTION_NOT_PERMITTED"
                                         ? QString::fromUtf8(activationText)
                                         : QStringLiteral("ERRORE: %1").arg(written.description);
                // Here any failure stops the batch, a failed rename included, whereas the PAdES
                // branch stops only for the answers picked by padesAnswerStopsBatch.
                fileDone(i, written.code == 0, written.code != 0, text, QStringLiteral("SefiraX"));
            });
        return;
    }
}

void MultipleSignWindowController::fileDone(int index, bool ok, bool stop, const QString& message,
                                            const QString& title) {
    // A stop returns before the outcome is recorded: the file that caused it is missing from
    // results(), while those done before it remain there.
    if (stop) {
        Alerts::critical(this, title, message,
                         title == u"SefiraX" ? QStringLiteral("OK") : QStringLiteral("Ok"));
        stopBatch();
        return;
    }
    outcomes.emplace_back(batch[index], ok ? 0 : 1);
    if (!ok)
        Alerts::critical(this, title, message, QStringLiteral("Ok"));
    advance();
    startForAtIndex(index + 1);
}

void MultipleSignWindowController::endRun() {
    pin.reset();
    inWork = false;
    progress->hide();
}

// Leaves the window open with its entries and opens no result window, so the run can be started
// again.
void MultipleSignWindowController::stopBatch() {
    endRun();
    emit batchEnded(false);
}

// Reached after the last entry, after a cancel and for an empty batch; each counts as finished, so
// batchEnded carries true.
void MultipleSignWindowController::finishBatch() {
    for (const auto& [path, code] : outcomes)
        qInfo("%s = %d", qPrintable(path), code);
    endRun();
    // hide() does not set off WA_DeleteOnClose as close() would, so the window still exists for
    // the signal below and for callers that read results() afterwards.
    hide();
    // Takes this window's parent as its own, since this window is now hidden. It copies the paths
    // into its own lists and does not depend on outcomes later.
    auto* result = new MultipleSignResultWindowController(outcomes, parentWidget());
    result->setAttribute(Qt::WA_DeleteOnClose);
    result->show();
    emit batchEnded(true);
}

MultipleSignResultWindowController::MultipleSignResultWindowController(
    const std::vector<std::pair<QString, int>>& results, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Risultato Firma Multipla"));
    // Splits the outcomes while keeping processing order within each list; any code other than 0
    // counts as failed.
    for (const auto& [path, code] : results)
        (code == 0 ? ok : ko) << path;
    auto* tableOK = new QListWidget;
    tableOK->setObjectName(QStringLiteral("ok"));
    tableOK->addItems(ok);
    auto* tableKo = new QListWidget;
    tableKo->setObjectName(QStringLiteral("ko"));
    tableKo->addItems(ko);
    auto* close = new QPushButton(QStringLiteral("OK"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("File firmati")));
    layout->addWidget(tableOK);
    layout->addWidget(new QLabel(QStringLiteral("File non firmati")));
    layout->addWidget(tableKo);
    layout->addWidget(close);
}

MultipleSignWindowController* multipleSigning(QWidget* parent) {
    QStringList chosen;
    if (Alerts::printed()) {
        // Takes prepared answers until the first empty one, which ends the list.
        for (QString path = DialogAnswers::takePath(); !path.isEmpty();
             path = DialogAnswers::takePath())
            chosen << path;
    } else {
        QFileDialog panel(parent,
                          QStringLiteral("Selezionare la directory con i documenti da firmare"));
        panel.setFileMode(QFileDialog::ExistingFiles);
        panel.setOption(QFileDialog::DontUseNativeDialog);
        if (panel.exec() == QDialog::Accepted)
            chosen = panel.selectedFiles();
    }
    if (chosen.isEmpty())
        return nullptr;
    auto* window = new MultipleSignWindowController(parent);
    // The window deletes itself when closed, so the returned pointer must not be used after that.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Only the first item is tested: when it is a folder, the other chosen items are ignored.
    if (QFileInfo(chosen.first()).isDir())
        window->setFolderName(chosen.first());
    else
        window->setFiles(chosen);
    window->show();
    return window;
}

bool runPrintedBatch(MultipleSignWindowController& window, const std::function<QString()>& note,
                     bool marked) {
    bool finished = false;
    QObject::connect(&window, &MultipleSignWindowController::progressed, &window,
                     [&note](int value, int maximum) {
                         // Turns the integer halves back into files: a batch of 3 prints 0.5/3.5
                         // at its start, then 1.5/3.5, 2.5/3.5 and 3.5/3.5.
                         Alerts::printLine(QStringLiteral("progress=%1/%2")
                                               .arg(value / 2.0, 0, 'f', 1)
                                               .arg(maximum / 2.0, 0, 'f', 1) +
                                           (note ? note() : QString()));
                     });
    QObject::connect(&window, &MultipleSignWindowController::batchEnded, &window,
                     [&finished](bool done) {
                         finished = done;
                         QApplication::quit();
                     });
    marked ? window.signAndMark() : window.sign();
    // Exists only when PAdES is on and start got past its checks. Confirming it is what starts the
    // batch, so this must come before the running() test.
    if (LocateSignPDF* placement = window.placementWindow())
        placement->ok();
    // An empty or refused run is already over here, and its quit() would have come before the loop
    // began; entering exec() then would wait for an end that does not come again.
    if (window.running())
        QApplication::exec();
    for (const auto& [path, code] : window.results())
        Alerts::printLine((code == 0 ? QStringLiteral("ok=") : QStringLiteral("ko=")) + path);
    EngineWorker::instance().drain();
    // Stays false when the batch was stopped or did not start at all, as no batchEnded(true)
    // arrived.
    return finished;
}
