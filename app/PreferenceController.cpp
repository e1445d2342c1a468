/*
 * Shows a dialog whose checkbox works like a button: ticking it removes two stored choices,
 * confirms and unticks the box again.
 */
#include "PreferenceController.h"

#include "Alerts.h"
#include "signing/desktopSettings.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

PreferenceController::PreferenceController(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Preferences"));
    setWindowTitle(QStringLiteral("Preferenze"));
    ripristinaAvvisi = new QCheckBox(QStringLiteral("Ripristina gli avvisi"));
    ripristinaAvvisi->setObjectName(QStringLiteral("ripristinaAvvisi"));
    connect(ripristinaAvvisi, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            changeValueAvvisi();
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ripristinaAvvisi);
}

void PreferenceController::changeValueAvvisi() {
    if (!ripristinaAvvisi->isChecked())
        return;
    QSettings settings = desktopSettings();
    settings.remove(QStringLiteral("showAgainAvviso"));
    settings.remove(QStringLiteral("showAgainFirmaGrafica"));
    // Writes the removal out before the alert confirms it.
    settings.sync();
    Alerts::info(this, QStringLiteral("SefiraX"),
                 QStringLiteral("Avvisi ripristinati corretamente."));
    // Keeps the untick below from emitting toggled, so no listener takes the reset for a choice of
    // the user.
    const QSignalBlocker quiet(ripristinaAvvisi);
    ripristinaAvvisi->setChecked(false);
}
