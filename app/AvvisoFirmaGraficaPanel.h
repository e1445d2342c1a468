// The notice about the visible signature, shown on the window of a PDF just signed unless the
// user switched it off (setting "showAgainFirmaGrafica" = "NO").
#pragma once

#include <QDialog>

class QCheckBox;

class AvvisoFirmaGraficaPanel : public QDialog {
public:
    explicit AvvisoFirmaGraficaPanel(QWidget* parentWindow = nullptr);

    static bool wanted();
    // Window-modal on the parent until it closes; the result. While the verdict hook runs it is
    // printed as "notice=AvvisoFirmaGrafica" and accepted unshown.
    int run();
    int result() const { return outcome; }
    void ok();
    void annulla();

    QCheckBox* notShowAgainBox() const { return notShowAgain; }

private:
    QCheckBox* notShowAgain = nullptr;
    int outcome = 0;
};
