/*
 * Gives the token dialogs their password fields, their modal run and their way to the worker
 * thread. run() clears the fields, then shows the dialog or, when Alerts::printed() holds, fills
 * them from DialogAnswers and calls ok() itself. annulla() and finish() record the `outcome` that
 * run() returns. A subclass adds its fields in the constructor; its ok() calls convert() and then
 * onWorker(), with a block that begins with inizializza() and leaves the module unloaded.
 */
#include "TokenPanel.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "DialogAnswers.h"
#include "EngineWorker.h"
#include "OperazioneInCorso.h"
#include "Utilities.h"
#include "signing/SignUtilities.h"
#include "signing/cvCrypto.h"

#include <openssl/crypto.h>

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QFormLayout>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QVBoxLayout>

// Uses OPENSSL_cleanse because a compiler may drop a plain overwrite of memory about to be
// released. Only this array's own buffer is overwritten: data() detaches from a shared one, so a
// copy of the array would keep the secret.
void wipeBytes(QByteArray& bytes) {
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

TokenPanel::TokenPanel(const QString& objectName, const QString& title, QWidget* parentWindow)
    : QDialog(parentWindow) {
    setObjectName(objectName);
    setWindowTitle(title);
    form = new QFormLayout;
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("ok"));
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("annulla"));
    // The lambda calls the virtual ok() at the time of the click, so the subclass's version runs.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { ok(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &TokenPanel::annulla);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    if (Alerts::printed()) {
        connect(this, &TokenPanel::startLoadPINPanel, this,
                [] { Alerts::printLine(QStringLiteral("posted=startLoadPINPanel")); });
        connect(this, &TokenPanel::finishLoadPINPanel, this,
                [] { Alerts::printLine(QStringLiteral("posted=finishLoadPINPanel")); });
    }
}

TokenPanel::~TokenPanel() {
    svuotaCampi();
}

QLineEdit* TokenPanel::addSecret(const QString& objectName, const QString& label,
                                 const QString& answerName) {
    auto* secret = new QLineEdit;
    secret->setObjectName(objectName);
    secret->setEchoMode(QLineEdit::Password);
    form->addRow(label, secret);
    secrets.append({secret, answerName});
    return secret;
}

// Returns null for a name that was not added. The panels use the result unchecked, so their names
// have to match those given to addSecret().
QLineEdit* TokenPanel::field(const QString& name) const {
    for (const auto& entry : secrets)
        if (entry.first->objectName() == name)
            return entry.first;
    return nullptr;
}

void TokenPanel::svuotaCampi() {
    for (const auto& entry : secrets)
        entry.first->clear();
}

int TokenPanel::run() {
    svuotaCampi();
    outcome = 0;
    // Lets the path without a shown dialog tell whether ok() closed the panel or returned early.
    ended = false;
    if (!Alerts::printed()) {
        setWindowModality(Qt::ApplicationModal);
        // Blocks until the dialog is closed. Closing it without annulla() or finish() leaves
        // `outcome` at the 0 set above.
        exec();
        return outcome;
    }
    // A repetition field takes the value its first field took.
    QMap<QString, QString> taken;
    bool complete = true;
    for (const auto& entry : secrets) {
        if (!taken.contains(entry.second)) {
            QString text;
            if (!DialogAnswers::takeSecret(entry.second, &text)) {
                complete = false;
                break;
            }
            taken.insert(entry.second, text);
            Utilities::wipe(text);
        }
        entry.first->setText(taken.value(entry.second));
    }
    for (QString& text : taken)
        Utilities::wipe(text);
    if (!complete) {
        annulla();
        return outcome;
    }
    ok();
    // ok() came back without closing, for example after a refused input. Nobody can correct the
    // fields here, so the run counts as cancelled.
    if (!ended)
        annulla();
    return outcome;
}

void TokenPanel::annulla() {
    svuotaCampi();
    outcome = 0;
    ended = true;
    done(QDialog::Rejected);
}

// Any nonzero code counts as accepted for Qt, while run() returns the code itself. It is stored
// before done(), which ends exec().
void TokenPanel::finish(int code) {
    svuotaCampi();
    outcome = code;
    ended = true;
    done(code ? QDialog::Accepted : QDialog::Rejected);
}

// Only the file name counts: "/usr/lib/libnexahipki.so" gives "DrovanexTok" from any directory,
// and any other name or an empty path gives "SmartCardReader".
QString TokenPanel::deviceNameOf(const QString& module) {
    return QFileInfo(module).fileName() == u"libnexahipki.so" ? QStringLiteral("DrovanexTok")
                                                              : QStringLiteral("SmartCardReader");
}

// Waits for the answer in a local event loop, so the window keeps repainting. Whatever `work`
// captures by reference has to live until it has run. The result is -1 if the loop ends without an
// answer.
long TokenPanel::onWorker(const std::function<long()>& work) {
    OperazioneInCorso busy(this);
    busy.run();
    long code = -1;
    QEventLoop loop;
    EngineWorker::instance().run<long>(this, work, [&](long answer) {
        code = answer;
        loop.quit();
    });
    loop.exec();
    busy.stop();
    return code;
}

int TokenPanel::inizializza() {
    const QByteArray module =
        AppDelegate::instance() ? AppDelegate::instance()->libraryPath().toUtf8() : QByteArray();
    const int code = cvInitialize(nullptr, module.constData(), 0);
    if (code != 0) {
        // The error text is read before cvFinalize(). As a failed load is cleaned up here, callers
        // skip unload() after a nonzero code.
        qWarning("loading pkcs11 engine failed: %s", cvGetErrorText());
        cvFinalize();
    }
    return code;
}

void TokenPanel::unload() {
    cvFinalize();
}

// The limit counts UTF-8 bytes, so "è" takes two. An empty field passes, which leaves that check
// to the callers. On a refusal the bytes are emptied again.
bool TokenPanel::convert(QLineEdit* secretField, const QString& what, const QString& title,
                         QByteArray* bytes) {
    *bytes = secretField->text().toUtf8();
    if (bytes->size() <= secretMaxBytes)
        return true;
    wipeBytes(*bytes);
    Alerts::info(
        this, title,
        QStringLiteral("Il %1 non può superare i %2 caratteri.").arg(what).arg(secretMaxBytes),
        QStringLiteral("Ok"));
    return false;
}

unsigned long TokenPanel::tokenFlags() {
    return SignUtilities::tokenFlags();
}

QString TokenPanel::withLine(const QString& text, const QString& line) {
    return line.isEmpty() ? text : text + QLatin1Char('\n') + line;
}

QString TokenPanel::triesLine(unsigned long flags, bool securityOfficer) {
    const unsigned long locked = securityOfficer ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    const unsigned long finalTry = securityOfficer ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const unsigned long low = securityOfficer ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const QString secret = securityOfficer ? QStringLiteral("PUK") : QStringLiteral("PIN");
    // The gravest state is tested first, since a token can set several flags at once: with both
    // the low-count and final-try flags the user reads of the single try left.
    if (flags & locked)
        return securityOfficer
                   ? QStringLiteral("Il PUK è bloccato.")
                   : QStringLiteral("Il PIN è bloccato: sbloccarlo con il PUK (Sblocco PIN).");
    if (flags & finalTry)
        return QStringLiteral("Attenzione: resta un solo tentativo prima del blocco del %1.")
            .arg(secret);
    if (flags & low)
        return QStringLiteral("Attenzione: i tentativi rimasti per il %1 sono ridotti.")
            .arg(secret);
    return {};
}
