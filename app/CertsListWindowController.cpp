/*
 * Fills a list with one row per certificate map and keeps the maps in the same order, so that a
 * row number indexes both the list and the stored maps. Choosing a row takes the DER bytes from
 * its map and opens the certificate panel over this window. The free function at the end has the
 * maps listed on the worker, then builds the window on the GUI thread.
 */
#include "CertsListWindowController.h"

#include "Alerts.h"
#include "CertificatePanel.h"
#include "EngineWorker.h"
#include "signing/SignUtilities.h"

#include <QListWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantMap>

namespace {
// Holds the image name for rowImage; the icon on screen is a standard one of the style and carries
// no name.
constexpr int imageRole = Qt::UserRole + 1;
}

CertsListWindowController::CertsListWindowController(const QVariantList& certs, QWidget* parent)
    : QDialog(parent), certificates(certs) {
    setObjectName(QStringLiteral("ShowCertsWindow"));
    // showTokenCertificates keeps no pointer to the window, so closing it must free it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Certificati"));
    tableView = new QListWidget;
    tableView->setObjectName(QStringLiteral("tableView"));
    for (const QVariant& value : certificates) {
        const QVariantMap row = value.toMap();
        // A missing key gives an empty string, so such a row counts as not trusted.
        const bool trusted = row.value(QStringLiteral("isTrusted")).toString() == u"trusted";
        auto* item =
            new QListWidgetItem(row.value(QStringLiteral("subject")).toString(), tableView);
        item->setData(imageRole,
                      trusted ? QStringLiteral("coccarda.png") : QStringLiteral("certificate.png"));
        item->setIcon(
            style()->standardIcon(trusted ? QStyle::SP_DialogApplyButton : QStyle::SP_FileIcon));
    }
    // Connected once the rows exist, so that filling the list cannot open a panel.
    connect(tableView, &QListWidget::currentRowChanged, this,
            &CertsListWindowController::selectRow);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tableView);
    resize(520, 320);
}

int CertsListWindowController::rowCount() const {
    return tableView->count();
}

QString CertsListWindowController::rowImage(int row) const {
    const QListWidgetItem* item = tableView->item(row);
    return item ? item->data(imageRole).toString() : QString();
}

QString CertsListWindowController::rowText(int row) const {
    const QListWidgetItem* item = tableView->item(row);
    return item ? item->text() : QString();
}

void CertsListWindowController::selectRow(int row) {
    // The list reports row -1 when no row is current.
    if (row < 0 || row >= certificates.size())
        return;
    const QByteArray der =
        certificates.at(row).toMap().value(QStringLiteral("certificate")).toByteArray();
    showCertificatePanel(this, der);
}

void showTokenCertificates(QWidget* parent, const QString& module) {
    EngineWorker::instance().run<QVariantList>(
        parent, [module] { return SignUtilities::showAllCertificates(module); },
        [parent](QVariantList certs) {
            // A failed listing is one plain string, a listing of one certificate is one map: the
            // size alone would not tell them apart.
            if (certs.size() == 1 && certs.first().typeId() == QMetaType::QString) {
                Alerts::critical(parent, QStringLiteral("Errore"), certs.first().toString());
                return;
            }
            (new CertsListWindowController(certs, parent))->show();
        });
}
