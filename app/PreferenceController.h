// The preferences window: its one action brings back the notices the user switched off.
#pragma once

#include <QDialog>

class QCheckBox;

class PreferenceController : public QDialog {
public:
    explicit PreferenceController(QWidget* parent = nullptr);
    void changeValueAvvisi();
    QCheckBox* ripristinaAvvisiBox() const { return ripristinaAvvisi; }

private:
    QCheckBox* ripristinaAvvisi = nullptr;
};
