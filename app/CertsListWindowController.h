// The window that lists the token's certificates with their trust state; choosing one shows it in
// the certificate panel.
#pragma once

#include <QDialog>
#include <QVariantList>

class QListWidget;

class CertsListWindowController : public QDialog {
public:
    // certs: the maps of SignUtilities::showAllCertificates ("ckaid", "subject", "certificate",
    // "isTrusted").
    explicit CertsListWindowController(const QVariantList& certs, QWidget* parent = nullptr);

    int rowCount() const;
    // "coccarda.png" for a trusted row, else "certificate.png"; and the row's text.
    QString rowImage(int row) const;
    QString rowText(int row) const;
    void selectRow(int row);

private:
    QListWidget* tableView = nullptr;
    QVariantList certificates;
};

// Lists the token's certificates through the module on the worker thread, then shows the window
// (or the listing's error text).
void showTokenCertificates(QWidget* parent, const QString& module);
