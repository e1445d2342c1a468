/*
 * Shows a notice about the visible signature and returns 1 for OK or 0 for anything else. wanted
 * reads the stored preference, and ok is the one place that changes it. run does not look at the
 * preference itself, so callers ask wanted first.
 */
#include "AvvisoFirmaGraficaPanel.h"

#include "Alerts.h"
#include "signing/desktopSettings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The text holds accented letters as UTF-8 bytes, hence fromUtf8 where the label is made.
const char* const noticeText =
    "Il documento è stato firmato con una firma visibile: il riquadro sulla prima pagina "
    "riporta il firmatario, il motivo e il luogo indicati.\n\n"
    "La validità della firma dipende dalla firma digitale contenuta nel file, non dal riquadro: "
    "per accertarla aprire il documento con SefiraX.";

}  // namespace

AvvisoFirmaGraficaPanel::AvvisoFirmaGraficaPanel(QWidget* parentWindow) : QDialog(parentWindow) {
    setObjectName(QStringLiteral("avvisoFirmaGrafica"));
    setWindowTitle(QStringLiteral("Firma grafica"));
    auto* text = new QLabel(QString::fromUtf8(noticeText));
    text->setWordWrap(true);
    notShowAgain = new QCheckBox(QStringLiteral("Non mostrare più questo avviso"));
    notShowAgain->setObjectName(QStringLiteral("notShowAgain"));
    auto* okButton = new QPushButton(QStringLiteral("OK"));
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    auto* annullaButton = new QPushButton(QStringLiteral("Annulla"));
    annullaButton->setObjectName(QStringLiteral("annullaButton"));
    connect(okButton, &QPushButton::clicked, this, &AvvisoFirmaGraficaPanel::ok);
    connect(annullaButton, &QPushButton::clicked, this, &AvvisoFirmaGraficaPanel::annulla);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(annullaButton);
    buttons->addWidget(okButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(notShowAgain);
    layout->addLayout(buttons);
}

bool AvvisoFirmaGraficaPanel::wanted() {
    // A setting that was never stored reads as an empty text, which differs from "NO", so the
    // notice appears by default.
    return desktopSettings().value(QStringLiteral("showAgainFirmaGrafica")).toString() != u"NO";
}

int AvvisoFirmaGraficaPanel::run() {
    // Closing the window or pressing Escape calls neither ok nor annulla, and must count as not
    // accepted.
    outcome = 0;
    if (Alerts::printed()) {
        Alerts::printLine(QStringLiteral("notice=AvvisoFirmaGrafica"));
        // Accepting here does not go through ok, so the stored preference stays untouched.
        return outcome = 1;
    }
    setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    exec();
    return outcome;
}

void AvvisoFirmaGraficaPanel::ok() {
    // The choice is stored on OK only: ticking the box and then pressing Annulla leaves the notice
    // on.
    if (notShowAgain->isChecked()) {
        QSettings settings = desktopSettings();
        settings.setValue(QStringLiteral("showAgainFirmaGrafica"), QStringLiteral("NO"));
        settings.sync();
    }
    outcome = 1;
    done(QDialog::Accepted);
}

void AvvisoFirmaGraficaPanel::annulla() {
    outcome = 0;
    done(QDialog::Rejected);
}
