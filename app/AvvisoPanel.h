// The legal-validity notice shown before a signature: the user must declare having read it to go
// on, and may switch it off for good (setting "showAgainAvviso" = "NO").
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

class AvvisoPanel : public QDialog {
public:
    explicit AvvisoPanel(QWidget* parentWindow = nullptr);

    // Whether the notice is still to be shown.
    static bool wanted();
    // Window-modal on the parent (application-modal without one) until it closes; the result.
    // While the verdict hook runs the notice is accepted unshown, as read.
    int run();
    int result() const { return outcome; }
    void ok();
    void annulla();

    QCheckBox* avvisoVistoBox() const { return avvisoVisto; }
    QCheckBox* notShowAgainBox() const { return notShowAgain; }
    QPushButton* okButton() const { return okPush; }
    QPushButton* annullaButton() const { return annullaPush; }

private:
    QCheckBox* avvisoVisto = nullptr;
    QCheckBox* notShowAgain = nullptr;
    QPushButton* okPush = nullptr;
    QPushButton* annullaPush = nullptr;
    int outcome = 0;
};

// Yes at once when the notice is switched off, else the panel's answer on the window.
bool showAvvisoValiditaLegale(QWidget* window);
