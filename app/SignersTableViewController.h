// The signer-details window: the entries of a verification on the left, the fields of the selected
// one on the right, its certificate in the certificate panel, and the verification repeated with
// revocation checks (once per window) on the worker thread.
#pragma once

#include "OperazioneInCorso.h"
#include "Parser.h"

#include <QDialog>
#include <QMap>

class QLabel;
class QListWidget;
class QPushButton;

class SignersTableViewController : public QDialog {
    Q_OBJECT
public:
    SignersTableViewController(const QList<Entry>& signers, const QString& filePath,
                               QWidget* parent = nullptr);

    const QList<Entry>& signers() const { return entries; }
    // The row's status image ("checkGreen.png", "crossRed.png"), kind image ("sign1.png",
    // "mark.icns"), title, subtitle and decimal serial.
    struct Row {
        QString image, kindImage, title, subtitle, serial;
    };
    Row row(int index) const;
    QString field(const QString& objectName) const;
    bool fieldShown(const QString& objectName) const;
    void selectRow(int index);
    void showCert();
    void statoRevoca();

signals:
    void revocationChecked();

private:
    void reload();
    void showEntry(int index);
    QLabel* makeField(const char* name);

    QList<Entry> entries;
    QString filePath;
    QListWidget* tableView = nullptr;
    QPushButton* statoRevocaButton = nullptr;
    QLabel* controlloStatoRevoca = nullptr;
    QMap<QString, QLabel*> fields;
    QMap<QString, QLabel*> labels;
    OperazioneInCorso operazioneInCorso;
};
