// The panel that asks the token's PIN before a signing; it does not talk to the token. The PIN
// leaves it once, through pinAsString, which empties the field.
#pragma once

#include <QDialog>

class QLineEdit;

class AskPINPanel : public QDialog {
public:
    explicit AskPINPanel(QWidget* parentWindow = nullptr);
    ~AskPINPanel() override;

    // Empties the field and runs: window-modal on the parent when asked and there is one, else
    // application-modal. While the verdict hook runs, the answer is the held secret "pin" (none:
    // cancelled). True when confirmed.
    bool runFromParent(bool sheet);
    int result() const { return outcome; }
    QString pinAsString();
    void ok();
    void annulla();

    QLineEdit* pinField() const { return pin; }

private:
    QLineEdit* pin = nullptr;
    QString scripted;
    int outcome = 0;
};
