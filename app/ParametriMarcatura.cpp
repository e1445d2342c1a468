/*
 * Asks for a user name and password in a modal dialog and brings the stored account in line with
 * the check box. run fills the fields, then either confirms at once or waits for the user. Both
 * buttons lead to a method that sets outcome before closing the dialog, and run returns that
 * value.
 */
#include "ParametriMarcatura.h"

#include "Alerts.h"
#include "DialogAnswers.h"
#include "Utilities.h"
#include "signing/TsaCredentials.h"

#include <openssl/crypto.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

namespace {

// The overwrite must come before clear, which sets the size to 0 and would leave nothing to
// cleanse. OPENSSL_cleanse is used because the compiler may not drop it as it may a plain memset.
void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

ParametriMarcatura::ParametriMarcatura(QWidget* parentWindow) : QDialog(parentWindow) {
    setObjectName(QStringLiteral("parametriMarcatura"));
    setWindowTitle(QStringLiteral("Parametri Marcatura"));
    // The fields are made without a parent; the layouts hand them to the dialog, which then
    // deletes them.
    username = new QLineEdit;
    username->setObjectName(QStringLiteral("username"));
    password = new QLineEdit;
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    shouldSave = new QCheckBox(QStringLiteral("Memorizza le credenziali"));
    shouldSave->setObjectName(QStringLiteral("shouldSave"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Username:"), username);
    form->addRow(QStringLiteral("Password:"), password);
    form->addRow(shouldSave);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("ok"));
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("annulla"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ParametriMarcatura::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &ParametriMarcatura::annulla);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

ParametriMarcatura::~ParametriMarcatura() {
    // The child widgets still exist here, as the base class destructor deletes them later.
    password->clear();
}

int ParametriMarcatura::run() {
    fill();
    // Escape closes the dialog through QDialog's own reject, not annulla, so this reset makes that
    // path return 0 even after an earlier confirmed run.
    outcome = 0;
    if (Alerts::printed()) {
        typeHeldAnswers();
        // Confirming unshown has the full effect of ok, including storing or removing the account.
        ok();
        return outcome;
    }
    setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    exec();
    return outcome;
}

void ParametriMarcatura::fill() {
    std::string account;
    std::string secret;
    found = TsaCredentials::findAccount(service, &account, &secret);
    qInfo("credenziali memorizzate: %s", found ? "si" : "no");
    shouldSave->setChecked(found);
    username->setText(found ? QString::fromStdString(account) : QString());
    password->setText(found ? QString::fromUtf8(secret.data(), qsizetype(secret.size()))
                            : QString());
    wipe(secret);
}

void ParametriMarcatura::typeHeldAnswers() {
    QString text;
    if (DialogAnswers::takeSecret(QStringLiteral("user"), &text))
        username->setText(text);
    if (DialogAnswers::takeSecret(QStringLiteral("password"), &text)) {
        password->setText(text);
        Utilities::wipe(text);
    }
}

QString ParametriMarcatura::usernameString() const {
    return username->text();
}

QString ParametriMarcatura::passwordString() const {
    return password->text();
}

// A failed store or removal is only logged: the panel still closes as confirmed, and the typed
// values stay readable through usernameString and passwordString.
void ParametriMarcatura::ok() {
    setFocus();
    if (shouldSave->isChecked()) {
        std::string secret = password->text().toStdString();
        std::string failure;
        if (!TsaCredentials::storeAccount(service, username->text().toStdString(), secret,
                                          &failure))
            qWarning("Error #: %s", failure.c_str());
        wipe(secret);
    } else if (!TsaCredentials::removeAccount(service)) {
        qWarning("remove error");
    }
    outcome = 1;
    done(QDialog::Accepted);
}

void ParametriMarcatura::annulla() {
    outcome = 0;
    done(QDialog::Rejected);
}
