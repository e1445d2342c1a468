// The busy panel: a window-modal, indeterminate progress dialog shown at once while a job of the
// worker runs (the engine reports no progress).
#pragma once

#include <QPointer>
#include <QProgressDialog>

class OperazioneInCorso {
public:
    explicit OperazioneInCorso(QWidget* parent) : parent(parent) {}
    ~OperazioneInCorso() { stop(); }
    void run();
    void stop();
    bool running() const { return dialog != nullptr; }

private:
    QPointer<QWidget> parent;
    QPointer<QProgressDialog> dialog;
};
