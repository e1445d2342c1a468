/*
 * Keeps at most one busy dialog open: a second run leaves the current one alone, and stop without
 * one does nothing.
 */
#include "OperazioneInCorso.h"

void OperazioneInCorso::run() {
    if (dialog)
        return;
    dialog = new QProgressDialog(QStringLiteral("Operazione in corso..."), QString(), 0, 0, parent);
    dialog->setObjectName(QStringLiteral("operazioneInCorso"));
    dialog->setWindowTitle(QStringLiteral("SefiraX"));
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setCancelButton(nullptr);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // Closing also deletes the dialog, after which the QPointer reads null.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void OperazioneInCorso::stop() {
    if (dialog)
        dialog->close();
    dialog = nullptr;
}
