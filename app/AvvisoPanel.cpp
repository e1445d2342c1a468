/*
 * Holds back an operation until the user has declared having read the legal notice.
 * showAvvisoValiditaLegale is the entry point: it asks wanted, and only then builds the panel and
 * runs it. Inside the panel, ok checks the declaration, stores the preference and closes with
 * outcome 1, while the other ways out leave 0.
 */
#include "AvvisoPanel.h"

#include "Alerts.h"
#include "DialogAnswers.h"
#include "signing/desktopSettings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const char* const noticeText =
    "La firma digitale apposta con SefiraX ha lo stesso valore legale della firma autografa: "
    "il titolare del dispositivo di firma ne risponde personalmente.\n\n"
    "Prima di firmare verificare il contenuto del documento, che non deve contenere "
    "macroistruzioni "
    "o codici eseguibili capaci di modificarne il contenuto dopo la firma.";

}  // namespace

AvvisoPanel::AvvisoPanel(QWidget* parentWindow) : QDialog(parentWindow) {
    setObjectName(QStringLiteral("avvisoPanel"));
    setWindowTitle(QStringLiteral("Avviso"));
    auto* text = new QLabel(QString::fromUtf8(noticeText));
    text->setWordWrap(true);
    avvisoVisto = new QCheckBox(QStringLiteral("Dichiaro di aver preso visione dell'avviso"));
    avvisoVisto->setObjectName(QStringLiteral("avvisoVisto"));
    notShowAgain = new QCheckBox(QStringLiteral("Non mostrare più questo avviso"));
    notShowAgain->setObjectName(QStringLiteral("notShowAgain"));
    okPush = new QPushButton(QStringLiteral("OK"));
    okPush->setObjectName(QStringLiteral("okButton"));
    okPush->setDefault(true);
    annullaPush = new QPushButton(QStringLiteral("Annulla"));
    annullaPush->setObjectName(QStringLiteral("annullaButton"));
    connect(okPush, &QPushButton::clicked, this, &AvvisoPanel::ok);
    connect(annullaPush, &QPushButton::clicked, this, &AvvisoPanel::annulla);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(annullaPush);
    buttons->addWidget(okPush);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(avvisoVisto);
    layout->addWidget(notShowAgain);
    layout->addLayout(buttons);
}

bool AvvisoPanel::wanted() {
    // Only the exact text "NO" switches the notice off; an absent setting reads as empty and keeps
    // it on.
    return desktopSettings().value(QStringLiteral("showAgainAvviso")).toString() != u"NO";
}

int AvvisoPanel::run() {
    // Escape and the window's close button bypass annulla, so the refusal is set in advance.
    outcome = 0;
    if (Alerts::printed())
        return outcome = DialogAnswers::takeAnswer(1) == 1 ? 1 : 0;
    setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    exec();
    return outcome;
}

void AvvisoPanel::ok() {
    if (!avvisoVisto->isChecked()) {
        Alerts::info(
            this, QStringLiteral("Avviso"),
            QStringLiteral("È necessario dichiarare di aver preso visione per proseguire!"),
            QStringLiteral("Ok"));
        // Returns without done, so the panel stays open and the user can tick the box and try
        // again. The check comes before the preference is stored, so an undeclared notice can't be
        // switched off.
        return;
    }
    if (notShowAgain->isChecked()) {
        QSettings settings = desktopSettings();
        settings.setValue(QStringLiteral("showAgainAvviso"), QStringLiteral("NO"));
        settings.sync();
    }
    outcome = 1;
    done(QDialog::Accepted);
}

void AvvisoPanel::annulla() {
    outcome = 0;
    done(QDialog::Rejected);
}

bool showAvvisoValiditaLegale(QWidget* window) {
    if (!AvvisoPanel::wanted())
        return true;
    // The panel lives on the stack, which works because run blocks until it closes.
    AvvisoPanel panel(window);
    return panel.run() != 0;
}
