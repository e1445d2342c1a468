/*
 * Carries out the token's PIN and PUK operations behind password dialogs. Each ok() turns the
 * typed secrets into bytes with convert(), passes one block to onWorker() that loads the module,
 * logs in, makes any change and unloads, then wipes the bytes, shows an alert and closes through
 * finish(). The block reports through a TokenOutcome on the stack of ok(), because the long it
 * returns is ignored. Error text and token flags have to be read inside the block, before the
 * unload ends the session they describe.
 */
#include "PinPanels.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "signing/cvCrypto.h"

#include <QLineEdit>

#include <cstdio>

namespace {

// Takes the place of the raw error name when a login is refused with
// CKR_KEY_FUNCTION_NOT_PERMITTED; see reportChange().
const char* const activationText =
    "È necessario attivare la Smart Card/Drovanex per poter firmare!";
// Used by ChangePIN only. Its alert spells out the 8, so the two have to change together.
constexpr int pinMinLength = 8;

// What one token operation of a panel came to.
struct TokenOutcome {
    // A code of 0 means success but also a step that never ran, so readers have to test init, then
    // login, then change.
    int init = 0;
    long login = 0;
    long change = 0;
    QString error;
    // Read only after a refused login. Left at 0, it makes triesLine() return an empty line.
    unsigned long flags = 0;
};

// The name follows from the configured module's path. Without an AppDelegate the path is empty and
// deviceNameOf() answers "SmartCardReader".
QString moduleDevice() {
    return TokenPanel::deviceNameOf(AppDelegate::instance() ? AppDelegate::instance()->libraryPath()
                                                            : QString());
}

// Returns its own copy of the text, so the result outlives the unload that follows it in the
// block.
QString errorText() {
    return QString::fromUtf8(cvGetErrorText());
}

// On the worker, after the login with the current PIN or PUK: on a refusal its text and the
// token's flags (read by `flags` while the session is open), else the change to the new one.
void changeAfterLogin(TokenOutcome& r, long login, const QByteArray& current,
                      const QByteArray& fresh, unsigned long (*flags)()) {
    // The login call is the argument of this function, so it has already run and the session is
    // open or refused by the time this line stores its code.
    r.login = login;
    if (r.login != 0) {
        r.error = errorText();
        r.flags = flags();
    } else {
        // Both secrets go in as C strings without a length, unlike cvLoginSO() and cvInitPin(), so
        // a zero byte would end them early.
        r.change = cvChangePIN(current.constData(), fresh.constData());
        r.error = errorText();
    }
}

// What a change of the PIN or PUK returns: the first failing step's code, else 0.
long changeCode(const TokenOutcome& r) {
    // With init 0, login 5 and change 0 the result is 5. A failed step leaves the later codes at
    // 0, so at most one of the three is nonzero.
    return r.init != 0 ? r.init : r.login != 0 ? r.login : r.change;
}

// The alert that ends a change of the PIN or PUK (`secret` names which).
void reportChange(QWidget* panel, const QString& title, const TokenOutcome& r,
                  const QString& noDevice, const QString& secret, bool securityOfficer) {
    // The order matters: after a failed load, login and change are still 0 and would otherwise
    // read as a success.
    if (r.init != 0) {
        Alerts::info(panel, title, noDevice, QStringLiteral("Ok"));
    } else if (r.login != 0) {
        // The engine's text is compared as a string with the name of the error code; other
        // refusals show that text as it is.
        const QString text = r.error == QLatin1String("CKR_KEY_FUNCTION_NOT_PERMITTED")
                                 ? QString::fromUtf8(activationText)
                                 : QStringLiteral("ERRORE: %1").arg(r.error);
        Alerts::critical(
            panel, QStringLiteral("SefiraX"),
            TokenPanel::withLine(text, TokenPanel::triesLine(r.flags, securityOfficer)));
    } else if (r.change != 0) {
        // The engine's text goes to standard output only; the alert just says which secret was not
        // changed.
        printf("errore cambio %s: %s\n", qPrintable(secret), qPrintable(r.error));
        Alerts::info(panel, title, QStringLiteral("Errore cambio %1!").arg(secret),
                     QStringLiteral("Ok"));
    } else {
        Alerts::info(panel, title,
                     QStringLiteral("Il %1 è stato cambiato con successo!").arg(secret),
                     QStringLiteral("Ok"));
    }
}

}  // namespace

PINPanel::PINPanel(QWidget* parentWindow)
    : TokenPanel(QStringLiteral("pinPanel"), QStringLiteral("Verifica PIN"), parentWindow) {
    addSecret(QStringLiteral("pinTextField"), QStringLiteral("PIN:"), QStringLiteral("pin"));
}

void PINPanel::ok() {
    const QString title = QStringLiteral("Verifica %1").arg(deviceName());
    QByteArray pin;
    // On a refusal convert() has already shown the alert and emptied the bytes. Returning without
    // finish() leaves the panel open for another try.
    if (!convert(field(QStringLiteral("pinTextField")), QStringLiteral("PIN"), title, &pin))
        return;
    TokenOutcome r;
    // The block captures the locals by reference, which works because onWorker() waits here for
    // the answer.
    onWorker([&] {
        r.init = inizializza();
        if (r.init != 0) {
            cvResetError();
            cvFinalize();
            return 0L;
        }
        r.login = cvLogin(pin.constData());
        if (r.login != 0) {
            // Text and flags are taken first, because the reset and the finalize below discard the
            // state they come from.
            r.error = errorText();
            r.flags = tokenFlags();
            cvResetError();
            cvFinalize();
        } else {
            unload();
        }
        return 0L;
    });
    // Wiped before the alerts, which can stay open for as long as the user likes.
    wipeBytes(pin);
    if (r.init != 0) {
        Alerts::info(this, title, QStringLiteral("Nessuna %1 Rilevata").arg(deviceName()),
                     QStringLiteral("Ok"));
        finish(0);
    } else if (r.login == 0) {
        if (!parentWidget())
            Alerts::info(this, title,
                         QStringLiteral("%1 supportata, PIN Corretto.").arg(deviceName()),
                         QStringLiteral("Ok"));
        // Here the code tells success from failure: run() returns 1 for a correct PIN and 0
        // otherwise. The other panels finish with 1 after a failed operation too.
        finish(1);
    } else {
        Alerts::info(this, title, withLine(r.error, triesLine(r.flags, false)),
                     QStringLiteral("Ok"));
        finish(0);
    }
}

ChangePIN::ChangePIN(QWidget* parentWindow)
    : TokenPanel(QStringLiteral("changePIN"), QStringLiteral("Cambio PIN"), parentWindow) {
    addSecret(QStringLiteral("pinAttuale"), QStringLiteral("PIN attuale:"), QStringLiteral("pin"));
    addSecret(QStringLiteral("nuovoPIN"), QStringLiteral("Nuovo PIN:"), QStringLiteral("newpin"));
    // Shares the answer name "newpin" with the field above, so when run() fills the fields itself
    // one answer serves both and pinCoerenti() holds.
    addSecret(QStringLiteral("riNuovoPIN"), QStringLiteral("Ripeti nuovo PIN:"),
              QStringLiteral("newpin"));
}

// An exact comparison of the two texts. Two empty fields count as equal, so ok() needs its length
// check as well.
bool ChangePIN::pinCoerenti() const {
    return field(QStringLiteral("nuovoPIN"))->text() == field(QStringLiteral("riNuovoPIN"))->text();
}

void ChangePIN::ok() {
    const QString title = QStringLiteral("Cambio PIN");
    QLineEdit* nuovo = field(QStringLiteral("nuovoPIN"));
    // Empties only the two new-PIN fields and leaves the panel open, so the current PIN need not
    // be typed again.
    const auto refuse = [&](const QString& text) {
        nuovo->clear();
        field(QStringLiteral("riNuovoPIN"))->clear();
        nuovo->setFocus();
        Alerts::info(this, title, text, QStringLiteral("Ok"));
    };
    if (!pinCoerenti())
        return refuse(QStringLiteral("I nuovi PIN non coincidono!"));
    // Counts the characters of the text: 7 digits are refused, 8 pass. The upper limit comes from
    // convert() and counts bytes.
    if (nuovo->text().size() < pinMinLength)
        return refuse(QStringLiteral(
            "Attenzione il nuovo PIN deve avere una lunghezza minima di 8 caratteri!"));
    QByteArray current;
    QByteArray fresh;
    if (!convert(field(QStringLiteral("pinAttuale")), QStringLiteral("PIN"), title, &current) ||
        !convert(nuovo, QStringLiteral("PIN"), title, &fresh)) {
        // When the second conversion fails, `current` already holds the PIN and `fresh` has been
        // emptied by convert(). When the first fails, both are empty and the wipe does nothing.
        wipeBytes(current);
        return;
    }
    // Emitted only after the input checks, so a refused input sends neither signal, while a
    // started operation sends both, whatever its result.
    emit startLoadPINPanel();
    TokenOutcome r;
    onWorker([&] {
        r.init = inizializza();
        // No unload() here, because inizializza() finalizes the engine itself when the load fails.
        if (r.init != 0)
            return 0L;
        changeAfterLogin(r, cvLogin(current.constData()), current, fresh, tokenFlags);
        unload();
        return 0L;
    });
    wipeBytes(current);
    wipeBytes(fresh);
    // Set before finishLoadPINPanel, so a listener already sees the result. As finish(1) follows
    // success and failure alike, rc is where a caller can tell them apart.
    rc = changeCode(r);
    emit finishLoadPINPanel();
    reportChange(this, title, r, QStringLiteral("Nessuna %1 rilevata!").arg(moduleDevice()),
                 QStringLiteral("PIN"), false);
    finish(1);
}

ChangePUK::ChangePUK(QWidget* parentWindow)
    : TokenPanel(QStringLiteral("changePUK"), QStringLiteral("Cambio PUK"), parentWindow) {
    addSecret(QStringLiteral("pukAttuale"), QStringLiteral("PUK attuale:"), QStringLiteral("puk"));
    addSecret(QStringLiteral("nuovoPUK"), QStringLiteral("Nuovo PUK:"), QStringLiteral("newpuk"));
    addSecret(QStringLiteral("riNuovoPUK"), QStringLiteral("Ripeti nuovo PUK:"),
              QStringLiteral("newpuk"));
}

bool ChangePUK::pukCoerenti() const {
    return field(QStringLiteral("nuovoPUK"))->text() == field(QStringLiteral("riNuovoPUK"))->text();
}

void ChangePUK::ok() {
    const QString title = QStringLiteral("Cambio PUK");
    // A mismatch closes this panel, whereas ChangePIN clears the fields and waits.
    if (!pukCoerenti()) {
        Alerts::info(this, title, QStringLiteral("I nuovi PUK non coincidono!"),
                     QStringLiteral("Ok"));
        return finish(1);
    }
    QLineEdit* nuovo = field(QStringLiteral("nuovoPUK"));
    // The two fields are known to be equal at this point, so testing one covers both.
    if (nuovo->text().isEmpty()) {
        Alerts::info(this, title, QStringLiteral("Inserire un nuovo PUK per confermare!"),
                     QStringLiteral("Ok"));
        return;
    }
    QByteArray current;
    QByteArray fresh;
    if (!convert(field(QStringLiteral("pukAttuale")), QStringLiteral("PUK"), title, &current) ||
        !convert(nuovo, QStringLiteral("PUK"), title, &fresh)) {
        wipeBytes(current);
        return;
    }
    emit startLoadPINPanel();
    TokenOutcome r;
    onWorker([&] {
        r.init = inizializza();
        if (r.init != 0)
            return 0L;
        // The same cvChangePIN() as for the PIN, but after the security officer's login, which
        // makes it change the PUK.
        changeAfterLogin(r, cvLoginSO(current.constData(), size_t(current.size())), current, fresh,
                         tokenFlags);
        unload();
        return 0L;
    });
    wipeBytes(current);
    wipeBytes(fresh);
    rc = changeCode(r);
    emit finishLoadPINPanel();
    // The final `true` makes triesLine() read the security officer's flags and speak of the PUK.
    reportChange(this, title, r, QStringLiteral("Nessuna DrovanexTok rilevata!"),
                 QStringLiteral("PUK"), true);
    finish(1);
}

UnlockPIN::UnlockPIN(QWidget* parentWindow)
    : TokenPanel(QStringLiteral("unlockPIN"), QStringLiteral("Sblocco PIN"), parentWindow) {
    addSecret(QStringLiteral("puk"), QStringLiteral("PUK:"), QStringLiteral("puk"));
    addSecret(QStringLiteral("pin"), QStringLiteral("Nuovo PIN:"), QStringLiteral("newpin"));
    addSecret(QStringLiteral("pinAgain"), QStringLiteral("Ripeti nuovo PIN:"),
              QStringLiteral("newpin"));
}

void UnlockPIN::ok() {
    const QString title = QStringLiteral("Sblocco PIN");
    QLineEdit* nuovo = field(QStringLiteral("pin"));
    // Comes before the emptiness test, so two empty fields pass here and are caught by the next
    // check, which keeps the panel open.
    if (nuovo->text() != field(QStringLiteral("pinAgain"))->text()) {
        Alerts::info(this, title, QStringLiteral("I nuovi PIN non coincidono!"),
                     QStringLiteral("Ok"));
        return finish(1);
    }
    if (nuovo->text().isEmpty()) {
        Alerts::info(this, title, QStringLiteral("Inserire un nuovo PIN per confermare!"),
                     QStringLiteral("Ok"));
        return;
    }
    QByteArray puk;
    QByteArray fresh;
    if (!convert(field(QStringLiteral("puk")), QStringLiteral("PUK"), title, &puk) ||
        !convert(nuovo, QStringLiteral("PIN"), title, &fresh)) {
        wipeBytes(puk);
        return;
    }
    emit startLoadPINPanel();
    TokenOutcome r;
    onWorker([&] {
        qInfo("init di PINUnlockPanel");
        r.init = inizializza();
        if (r.init != 0)
            return 0L;
        // cvInitPin() needs the security officer's session and takes no old PIN, which is why the
        // PUK alone is enough to replace a PIN that is blocked or forgotten.
        r.login = cvLoginSO(puk.constData(), size_t(puk.size()));
        // Only the flags are kept, since the alert for a refused PUK has a fixed text.
        if (r.login != 0)
            r.flags = tokenFlags();
        else
            r.change = cvInitPin(fresh.constData(), size_t(fresh.size()));
        unload();
        return 0L;
    });
    wipeBytes(puk);
    wipeBytes(fresh);
    emit finishLoadPINPanel();
    if (r.init != 0)
        Alerts::info(this, title, QStringLiteral("Nessuna DrovanexTok rilevata!"),
                     QStringLiteral("Ok"));
    else if (r.login != 0)
        Alerts::info(this, title, withLine(QStringLiteral("PUK Errato!"), triesLine(r.flags, true)),
                     QStringLiteral("Ok"));
    else
        Alerts::info(this, title,
                     r.change != 0 ? QStringLiteral("Operazione fallita!")
                                   : QStringLiteral("Il PIN è stato cambiato con successo!"),
                     QStringLiteral("Ok"));
    // Closes with 1 for every result; this panel has no rc, so the alert alone tells them apart.
    finish(1);
}

PrimaAttivazione::PrimaAttivazione(QWidget* parentWindow)
    : TokenPanel(QStringLiteral("primaAttivazione"), QStringLiteral("Prima Attivazione"),
                 parentWindow) {
    addSecret(QStringLiteral("puk"), QStringLiteral("PUK:"), QStringLiteral("puk"));
    addSecret(QStringLiteral("vecchioPin"), QStringLiteral("PIN attuale:"), QStringLiteral("pin"));
    addSecret(QStringLiteral("nuovoPin"), QStringLiteral("Nuovo PIN:"), QStringLiteral("newpin"));
    addSecret(QStringLiteral("nuovoPinAgain"), QStringLiteral("Ripeti nuovo PIN:"),
              QStringLiteral("newpin"));
}

void PrimaAttivazione::ok() {
    qInfo("OK pressed");
    const QString title = QStringLiteral("Prima Attivazione %1").arg(deviceName);
    // Shows the alert and closes the panel. Only a secret refused by convert() leaves it open.
    const auto tell = [&](const QString& text) {
        Alerts::info(this, title, text, QStringLiteral("Ok"));
        finish(1);
    };
    // A new token's PIN equals its PUK, so differing entries are turned away here without using up
    // a login try on the token.
    if (field(QStringLiteral("vecchioPin"))->text() != field(QStringLiteral("puk"))->text())
        return tell(QStringLiteral("PIN e PUK non coincidono!"));
    if (field(QStringLiteral("nuovoPin"))->text() != field(QStringLiteral("nuovoPinAgain"))->text())
        return tell(QStringLiteral("I nuovi PIN non coincidono!"));
    QByteArray puk;
    QByteArray current;
    QByteArray fresh;
    if (!convert(field(QStringLiteral("puk")), QStringLiteral("PUK"), title, &puk) ||
        !convert(field(QStringLiteral("vecchioPin")), QStringLiteral("PIN"), title, &current) ||
        !convert(field(QStringLiteral("nuovoPin")), QStringLiteral("PIN"), title, &fresh)) {
        // Whichever conversion failed has emptied its own bytes. These two may hold earlier
        // results, and wiping an empty array does nothing.
        wipeBytes(puk);
        wipeBytes(current);
        return;
    }
    TokenOutcome r;
    // Kept apart from r.login because this panel logs in twice and has to say which secret was
    // wrong. r.flags can serve both, as only one of the two refusals can occur.
    long soLogin = 0;
    onWorker([&] {
        qInfo("init di PrimaAttivazione");
        r.init = inizializza();
        if (r.init != 0)
            return 0L;
        // This login only proves the current PIN; nothing else is done in the user's session.
        r.login = cvLogin(current.constData());
        if (r.login == 0) {
            // PKCS#11 allows one kind of user at a time on a token, so the security officer's
            // login would be refused while the user is still logged in.
            cvLogout();
            soLogin = cvLoginSO(puk.constData(), size_t(puk.size()));
            qInfo("result of login: %ld", soLogin);
            if (soLogin == 0)
                r.change = cvInitPin(fresh.constData(), size_t(fresh.size()));
            else
                r.flags = tokenFlags();
        } else {
            r.flags = tokenFlags();
        }
        // Reached after a refused PIN, a refused PUK and a finished change alike.
        unload();
        return 0L;
    });
    wipeBytes(puk);
    wipeBytes(current);
    wipeBytes(fresh);
    // Tested in the order of the steps. A refused PIN, for instance, leaves soLogin and r.change
    // at 0, and testing r.change first would announce a success.
    if (r.init != 0)
        return tell(QStringLiteral("Nessuna %1 rilevata!").arg(deviceName));
    if (r.login != 0)
        return tell(withLine(QStringLiteral("PIN Errato!"), triesLine(r.flags, false)));
    if (soLogin != 0)
        return tell(withLine(QStringLiteral("PUK Errato!"), triesLine(r.flags, true)));
    tell(r.change != 0 ? QStringLiteral("Operazione fallita!")
                       : QStringLiteral("Il PIN è stato cambiato con successo!"));
}
