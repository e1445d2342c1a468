// The time-stamping service's credentials panel: it offers the account stored in the Secret
// Service (service "Sefira") and keeps, replaces or removes it as the check box says.
#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;

class ParametriMarcatura : public QDialog {
public:
    explicit ParametriMarcatura(QWidget* parentWindow = nullptr);
    ~ParametriMarcatura() override;

    static constexpr const char* service = "Sefira";

    // Fills the fields from the stored account and shows the panel until it closes: 1 confirmed,
    // 0 cancelled. While the verdict hook runs, the panel is confirmed as filled (and typed over
    // by held answers), unshown.
    int run();
    // Steps before showing: the stored account into the fields, the box ticked when there is one.
    void fill();
    // While the verdict hook runs: held "user=" and "password=" answers over the filled fields.
    void typeHeldAnswers();
    int result() const { return outcome; }
    QString usernameString() const;
    QString passwordString() const;
    void ok();
    void annulla();

    QLineEdit* usernameField() const { return username; }
    QLineEdit* passwordField() const { return password; }
    QCheckBox* shouldSaveBox() const { return shouldSave; }

private:
    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QCheckBox* shouldSave = nullptr;
    bool found = false;
    int outcome = 0;
};
