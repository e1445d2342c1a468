/*
 * Asks for a PIN and hands it over once. A run starts with runFromParent, which clears what an
 * earlier run left; after a true result the caller fetches the text with pinAsString. The text
 * comes from the field, or from scripted when alerts are printed.
 */
#include "AskPINPanel.h"

#include "Alerts.h"
#include "DialogAnswers.h"
#include "Utilities.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

AskPINPanel::AskPINPanel(QWidget* parentWindow) : QDialog(parentWindow) {
    setObjectName(QStringLiteral("richiestaPINPanel"));
    setWindowTitle(QStringLiteral("Inserire il PIN"));
    pin = new QLineEdit;
    pin->setObjectName(QStringLiteral("pin"));
    pin->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("PIN:"), pin);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("ok"));
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("annulla"));
    connect(buttons, &QDialogButtonBox::accepted, this, &AskPINPanel::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &AskPINPanel::annulla);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

AskPINPanel::~AskPINPanel() {
    pin->clear();
    Utilities::wipe(scripted);
}

bool AskPINPanel::runFromParent(bool sheet) {
    pin->clear();
    Utilities::wipe(scripted);
    // Closing the window or pressing Escape does not go through annulla, so the outcome must
    // already say cancelled before the panel opens.
    outcome = 0;
    if (Alerts::printed()) {
        outcome = DialogAnswers::takeSecret(QStringLiteral("pin"), &scripted) ? 1 : 0;
        return outcome == 1;
    }
    setWindowModality(sheet && parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    exec();
    return outcome == 1;
}

QString AskPINPanel::pinAsString() {
    QString typed = Alerts::printed() ? scripted : pin->text();
    // The copy shares its characters with scripted or the field until detached. Its own buffer
    // keeps the returned PIN apart from the wiping and clearing that follow.
    typed.detach();
    Utilities::wipe(scripted);
    pin->clear();
    return typed;
}

void AskPINPanel::ok() {
    outcome = 1;
    done(QDialog::Accepted);
}

void AskPINPanel::annulla() {
    pin->clear();
    outcome = 0;
    done(QDialog::Rejected);
}
