// The document window's signing and marking actions.
#include "Alerts.h"
#include "AppDelegate.h"
#include "AskPINPanel.h"
#include "AvvisoFirmaGraficaPanel.h"
#include "AvvisoPanel.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "LocateSignPDF.h"
#include "MyDocument.h"
#include "ParametriMarcatura.h"
#include "TokenPanel.h"
#include "Utilities.h"
#include "signing/CssmLayer.h"
#include "signing/SignUtilities.h"
#include "signing/desktopSettings.h"
#include "signing/padesUtilities.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

const char* const activationText =
    "È necessario attivare la Smart Card/Drovanex per poter firmare!";
const char* const keyNotPermitted = "CKR_KEY_FUNCTION_NOT_PERMITTED";
const char* const credentialsText = "Attenzione!\rE' necessario inserire Username e Password.";

// A secret carried into a job of the worker and wiped when the job goes.
struct Secret {
    QString text;
    // Qt strings share their buffer until one of them changes. detach() gives this object its own,
    // so that wiping the caller's string afterwards cannot blank the text kept here.
    explicit Secret(QString value) : text(std::move(value)) { text.detach(); }
    // Without copies one object holds the text. Jobs reach it through shared_ptr, since
    // std::function needs copyable captures, and the wipe comes when the last reference goes.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Utilities::wipe(text); }
};

QString startFolder() {
    const QString start = desktopSettings().value(QStringLiteral("SAVE_LOCATION")).toString();
    const QString local = QUrl(start).toLocalFile();
    return local.isEmpty() ? start : local;
}

// The dictionary's text for the code, else "ERRORE: " and the services' last error text.
QString serviceMessage(int code, const QString& description) {
    const auto& messages = CssmLayer::errorMessages();
    // The lookup uses the code in unsigned decimal, so one that became negative as an int is
    // converted back: with 32 bits, -1 looks up "4294967295".
    const auto found = messages.find(std::to_string(unsigned(code)));
    if (found != messages.end() && !found->second.empty())
        return QString::fromStdString(found->second);
    return QStringLiteral("ERRORE: %1").arg(description);
}

// The overwrite question; true to go on with the path.
bool overwriteAccepted(QWidget* parent, const QString& path) {
    return Alerts::ask(parent, QStringLiteral("File esistente"),
                       QStringLiteral("Il file %1 esiste gia', vuoi sovrascriverlo?").arg(path),
                       {QStringLiteral("OK"), QStringLiteral("Annulla")}) == 0;
}

}  // namespace

// Tells just whether the document is already a P7m envelope, which decides the name of a marked
// file and the service that marks it.
bool MyDocument::isCrypted() const {
    return kind == DocumentKind::P7m;
}

// Signing "a.pdf" gives "a.pdf.p7m", and signing that gives "a.pdf.p7m.p7m". Marking "a.pdf" gives
// "a.pdf.tsr", but a P7m keeps its name when marked, so choosing its own folder yields the path of
// the document itself and brings up the overwrite question.
QString MyDocument::resultPath(Envelope action, const QString& folder) const {
    const QString name = QFileInfo(filePath).fileName();
    if (action == Envelope::Mark)
        return QStringLiteral("%1/%2%3").arg(folder, name,
                                             isCrypted() ? QString() : QStringLiteral(".tsr"));
    return QStringLiteral("%1/%2.p7m").arg(folder, name);
}

// Loops until a path is free or its overwriting is accepted; refusing asks for a folder again, and
// an empty folder returns an empty path, which the caller takes as cancelled. When
// Alerts::printed() holds, the folder comes from DialogAnswers and no dialog opens.
QString MyDocument::chooseTarget(Envelope action) {
    const bool signing = action == Envelope::Sign;
    const QString title =
        signing ? QStringLiteral("Firma Documento") : QStringLiteral("Marca Documento");
    const QString message =
        signing ? QStringLiteral("Seleziona la directory nella quale salvare il documento firmato")
                : QStringLiteral("Seleziona la directory nella quale salvare il documento marcato");
    for (;;) {
        QString folder;
        if (Alerts::printed()) {
            folder = DialogAnswers::takePath();
        } else {
            QFileDialog panel(this, title, startFolder());
            panel.setFileMode(QFileDialog::Directory);
            panel.setOption(QFileDialog::ShowDirsOnly);
            panel.setLabelText(QFileDialog::Accept, QStringLiteral("Conferma"));
            panel.setLabelText(QFileDialog::LookIn, message);
            if (panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty())
                folder = panel.selectedFiles().constFirst();
        }
        if (folder.isEmpty())
            return {};
        const QString path = resultPath(action, QDir::cleanPath(folder));
        if (!QFileInfo::exists(path) || overwriteAccepted(this, path))
            return path;
    }
}

QString MyDocument::chooseSavePath(const QString& proposedName) {
    for (;;) {
        QString chosen;
        if (Alerts::printed()) {
            chosen = DialogAnswers::takePath();
        } else {
            QFileDialog panel(this, QStringLiteral("Firma PDF"),
                              QDir(startFolder()).filePath(proposedName));
            panel.setAcceptMode(QFileDialog::AcceptSave);
            // The dialog would check the name as typed, before the suffix is added below. The
            // question is therefore left to overwriteAccepted, which sees the final path.
            panel.setOption(QFileDialog::DontConfirmOverwrite);
            panel.setLabelText(QFileDialog::Accept, QStringLiteral("Conferma"));
            panel.setLabelText(
                QFileDialog::LookIn,
                QStringLiteral("Seleziona la directory nella quale salvare il PDF Firmato"));
            if (panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty())
                chosen = panel.selectedFiles().constFirst();
        }
        if (chosen.isEmpty())
            return {};
        // Only these two spellings count: "a.PDF" is kept, "a" becomes "a.pdf" and "a.Pdf" becomes
        // "a.Pdf.pdf".
        const QString suffix = QFileInfo(chosen).suffix();
        if (suffix != u"pdf" && suffix != u"PDF")
            chosen += QStringLiteral(".pdf");
        if (!QFileInfo::exists(chosen) || overwriteAccepted(this, chosen))
            return chosen;
    }
}

// True means that both strings are filled and the caller has to wipe the password. Cancelling
// leaves them untouched; a missing value shows an alert and returns false with the password wiped.
bool MyDocument::askCredentials(QString* user, QString* password) {
    ParametriMarcatura panel(this);
    if (panel.run() == 0)
        return false;
    *user = panel.usernameString();
    *password = panel.passwordString();
    if (!user->isEmpty() && !password->isEmpty())
        return true;
    Utilities::wipe(*password);
    Alerts::show(this, QMessageBox::Critical, QStringLiteral("SefiraX"),
                 QString::fromUtf8(credentialsText), {QStringLiteral("Ok")});
    return false;
}

// busy blocks a second signing until the job's answer is in. The panel and the flag are cleared
// before done runs, because done may show alerts or close this window. Inside, done is the
// callback and hides the member of the same name.
void MyDocument::runService(std::function<Outcome()> job,
                            std::function<void(const Outcome&)> done) {
    busy = true;
    operazioneInCorso.run();
    EngineWorker::instance().run<Outcome>(this, std::move(job),
                                          [this, done = std::move(done)](Outcome outcome) {
                                              operazioneInCorso.stop();
                                              busy = false;
                                              done(outcome);
                                          });
}

void MyDocument::sign() {
    signEnvelope(Envelope::Sign);
}

void MyDocument::signAndMark() {
    signEnvelope(Envelope::SignAndMark);
}

void MyDocument::mark() {
    signEnvelope(Envelope::Mark);
}

// Everything is asked before the job starts, so a cancelled step leaves nothing running. Signing
// alone skips the credentials, and marking alone skips the PIN.
void MyDocument::signEnvelope(Envelope action) {
    if (busy)
        return;
    AppDelegate* app = AppDelegate::instance();
    if (!app)
        return;
    const QString target = chooseTarget(action);
    if (target.isEmpty() || !showAvvisoValiditaLegale(this))
        return;
    QString user;
    QString password;
    if (action != Envelope::Sign && !askCredentials(&user, &password))
        return;
    auto secret = std::make_shared<Secret>(password);
    Utilities::wipe(password);
    auto pin = std::make_shared<Secret>(QString());
    if (action != Envelope::Mark) {
        AskPINPanel panel(this);
        if (!panel.runFromParent(true))
            return;
        pin->text = panel.pinAsString();
    }
    // These locals are what [=] copies into the job. Naming a member such as filePath inside the
    // lambda would capture this instead, and the worker would read the window's data while the GUI
    // thread may be changing it.
    const QString document = filePath;
    const QString module = app->libraryPath();
    const bool crypted = isCrypted();
    CssmLayer* cssm = app->cssm();
    auto job = [=]() {
        Outcome outcome;
        switch (action) {
        case Envelope::Sign:
            outcome.code = SignUtilities::signFile(document, target, pin->text, module, crypted);
            break;
        case Envelope::SignAndMark:
            outcome.code = SignUtilities::firmaMarcaturaTemporaleFile(
                document, target, user, secret->text, pin->text, module, cssm, false);
            break;
        case Envelope::Mark:
            outcome.code = crypted ? SignUtilities::markFileCadesT(document, module, target, user,
                                                                   secret->text, false, cssm)
                                   : SignUtilities::markFileNotSigned(document, target, user,
                                                                      secret->text, cssm);
            break;
        }
        // The services keep just their last error, so it is read in the job, right after the call
        // and before a later job can replace it. A mark uses no PIN, hence no flags.
        outcome.description = SignUtilities::lastErrDesc();
        outcome.flags = action == Envelope::Mark ? 0 : SignUtilities::lastTokenFlags();
        outcome.answer = target;
        return outcome;
    };
    runService(job, [this, action](const Outcome& outcome) { envelopeDone(action, outcome); });
}

// On failure, a key that may not sign gets the activation text, signing alone shows the raw
// description, and the marking actions go through the dictionary of serviceMessage.
void MyDocument::envelopeDone(Envelope action, const Outcome& outcome) {
    if (outcome.code != 0) {
        const bool notActive =
            action != Envelope::Mark && outcome.description == QLatin1String(keyNotPermitted);
        const QString text = notActive ? QString::fromUtf8(activationText)
                             : action == Envelope::Sign
                                 ? QStringLiteral("ERRORE: %1").arg(outcome.description)
                                 : serviceMessage(outcome.code, outcome.description);
        Alerts::critical(
            this, action == Envelope::Mark ? QStringLiteral("Errore") : QStringLiteral("SefiraX"),
            TokenPanel::withLine(text, TokenPanel::triesLine(outcome.flags, false)));
        return;
    }
    if (action == Envelope::Sign) {
        Alerts::info(this, QStringLiteral("SefiraX"),
                     QStringLiteral("Firma riuscita con successo!"), QStringLiteral("Ok"));
        openResult(outcome.answer);
        return;
    }
    Alerts::info(this, QStringLiteral("SefiraX"),
                 QStringLiteral("Marcatura temporale effettuata con successo!"));
    // The setting matters for Mark alone. Any value but 1, an absent one included since toInt
    // gives 0, keeps this window open.
    if (action == Envelope::SignAndMark)
        openResult(outcome.answer);
    else if (desktopSettings().value(QStringLiteral("MARCA_APRI")).toInt() == 1)
        openResult(filePath);
}

LocateSignPDF* MyDocument::locateSignWindow() const {
    return locateSign;
}

MyDocument* MyDocument::openResult(const QString& path) {
    auto* result = new MyDocument(path);
    // The result is shown before this window closes, since Qt by default quits once the last
    // window is closed. The signal goes out while both exist. Destruction after close() waits for
    // the event loop, so the caller may still finish its work.
    result->show();
    emit replacedBy(result);
    close();
    return result;
}

void MyDocument::signPDF() {
    startPDF(false);
}

void MyDocument::signMarkPDF() {
    startPDF(true);
}

void MyDocument::startPDF(bool marked) {
    if (busy || locateSign)
        return;
    // A file the layer cannot sign is told before anything is asked.
    if (const QString problem = padesUtilities::inputProblem(filePath); !problem.isEmpty()) {
        Alerts::critical(this, QStringLiteral("Errore Firma PAdES"), problem, QStringLiteral("Ok"));
        return;
    }
    const QString base = QFileInfo(filePath).completeBaseName();
    // completeBaseName drops the last suffix only: "a.v2.pdf" proposes "a.v2-firmato", and
    // chooseSavePath adds ".pdf" again.
    const QString chosen =
        chooseSavePath(QString::fromLatin1(marked ? "%1-firmato-marcato" : "%1-firmato").arg(base));
    if (chosen.isEmpty())
        return;
    // The placement answers later through a signal, so these choices wait in members for
    // signGraphicallyPDF. The locateSign check above keeps a second start from overwriting them
    // meanwhile.
    isMarked = marked;
    outputFile = chosen;
    locateSign = new LocateSignPDF(filePath, this);
    connect(locateSign, &LocateSignPDF::rectLocated, this, &MyDocument::signGraphicallyPDF);
    locateSign->show();
}

void MyDocument::signGraphicallyPDF(const QVariantMap& placement) {
    // The placement is let go before any early return, so that after a cancel startPDF can begin
    // again. Disconnecting first means that it cannot deliver a second answer.
    if (locateSign) {
        disconnect(locateSign, nullptr, this, nullptr);
        locateSign = nullptr;
    }
    if (placement.isEmpty() || busy)
        return;
    AppDelegate* app = AppDelegate::instance();
    if (!app || !showAvvisoValiditaLegale(this))
        return;
    const double midX = placement.value(QStringLiteral("midX")).toString().toDouble();
    const double midY = placement.value(QStringLiteral("midY")).toString().toDouble();
    const QString reason = placement.value(QStringLiteral("reason")).toString();
    const QString location = placement.value(QStringLiteral("location")).toString();
    const QString image = placement.value(QStringLiteral("immagine")).toString();
    auto pin = std::make_shared<Secret>(QString());
    {
        AskPINPanel panel(this);
        if (!panel.runFromParent(true))
            return;
        pin->text = panel.pinAsString();
    }
    QString user;
    QString password;
    if (isMarked && !askCredentials(&user, &password))
        return;
    auto secret = std::make_shared<Secret>(password);
    Utilities::wipe(password);
    const QString document = filePath;
    const QString output = outputFile;
    const QString module = app->libraryPath();
    const bool marked = isMarked;
    CssmLayer* cssm = app->cssm();
    auto job = [=]() {
        Outcome outcome;
        // Here answer holds the service's verdict, "OK" or the text to show, whereas in
        // signEnvelope it holds the target path. padesDone therefore takes the path from
        // outputFile.
        outcome.answer =
            padesUtilities::signPadesFile(document, output, pin->text, module, user, secret->text,
                                          reason, location, image, midX, midY, marked, cssm);
        if (outcome.answer != u"OK")
            outcome.flags = SignUtilities::lastTokenFlags();
        return outcome;
    };
    runService(job, [this](const Outcome& outcome) { padesDone(outcome); });
}

void MyDocument::padesDone(const Outcome& outcome) {
    if (outcome.answer != u"OK") {
        Alerts::critical(
            this, QStringLiteral("Errore Firma PAdES"),
            TokenPanel::withLine(outcome.answer, TokenPanel::triesLine(outcome.flags, false)),
            QStringLiteral("Ok"));
        return;
    }
    Alerts::info(this, QStringLiteral("Firma PAdES"),
                 QStringLiteral("Operazione eseguita con successo!"), QStringLiteral("Ok"));
    MyDocument* result = openResult(outputFile);
    if (!AvvisoFirmaGraficaPanel::wanted())
        return;
    // By the time the timer fires this window may be gone, so the lambda captures the result and
    // not this. As the timer's context object, the result also cancels the call if it is destroyed
    // within the 300 ms.
    QPointer<MyDocument> shown(result);
    QTimer::singleShot(300, result, [shown] {
        if (!shown)
            return;
        AvvisoFirmaGraficaPanel panel(shown);
        panel.run();
    });
}
