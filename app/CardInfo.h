// The token information panel: label, model and serial number from the module's token report,
// and the ATR of the card in the first reader.
#pragma once

#include <QDialog>

class QLineEdit;

class CardInfo : public QDialog {
    Q_OBJECT
public:
    explicit CardInfo(QWidget* parentWindow = nullptr);

    // Reads the report and the ATR on the worker behind the busy panel, fills the fields and
    // runs application-modally. While the verdict hook runs the fields are printed as "label=",
    // "model=", "serialNum=" and "atrValue=" instead of shown.
    void run();
    // Fills the fields from a token report and an ATR.
    void fill(const QString& report, const QString& atr);
    void ok();

    QString label() const;
    QString model() const;
    QString serialNum() const;
    QString atrValue() const;

    static constexpr const char* placeholder = "                -------- ";

signals:
    void finishLoadInfo();

private:
    QLineEdit* labelField = nullptr;
    QLineEdit* modelField = nullptr;
    QLineEdit* serialField = nullptr;
    QLineEdit* atrField = nullptr;
};
