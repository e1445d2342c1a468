/*
 * Turns verification entries, looked up by Italian key names, into list rows and a form of labels.
 * reload() builds one row per entry in the same order, so a row number indexes both the list and
 * `entries`. showEntry() fills the labels, which `fields` (values) and `labels` (captions) hold
 * under the names in fieldNames. statoRevoca() verifies again on the worker thread and then, back
 * in the window, swaps `entries`, rebuilds the rows and selects again, in that order, because the
 * rebuild clears the list.
 */
#include "SignersTableViewController.h"

#include "CertificatePanel.h"
#include "DocumentJob.h"
#include "EngineWorker.h"
#include "Utilities.h"

#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// The roles keep a row's parts on its item, since the icon and the joined text cannot be taken
// apart again; row() reads them back.
constexpr int imageRole = Qt::UserRole + 1;
constexpr int kindRole = Qt::UserRole + 2;
constexpr int subtitleRole = Qt::UserRole + 3;
constexpr int serialRole = Qt::UserRole + 4;

// Spares the callers the conversion of their key literals, which have to match the entry's keys
// exactly.
QString value(const Entry& entry, const char* key) {
    return entry.value(QString::fromUtf8(key));
}

// The fields of the right side: object name and label text.
const std::pair<const char*, const char*> fieldNames[] = {
    {"firmatario", "Firmatario:"},
    {"enteCertificatore", "Ente Certificatore:"},
    {"codiceFiscale", "Codice Fiscale:"},
    {"stato", "Stato:"},
    {"organizzazione", "Organizzazione:"},
    {"codiceIdentificativo", "Codice Identificativo:"},
    {"validitaCertificato", "Validità Certificato:"},
    {"dataFirma", "Data Firma"},
    {"dataCrl", "Data Crl:"},
    {"dataSospensione", "Data Sospensione:"},
    {"note", "Note:"},
};

}  // namespace

SignersTableViewController::SignersTableViewController(const QList<Entry>& signers,
                                                       const QString& path, QWidget* parent)
    : QDialog(parent), entries(signers), filePath(path), operazioneInCorso(this) {
    setObjectName(QStringLiteral("SignersTableView"));
    // Closing deletes the window, so it has to be created with new, and a pointer to it is invalid
    // after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Dettaglio Verifica"));
    tableView = new QListWidget;
    tableView->setObjectName(QStringLiteral("tableView"));
    tableView->setIconSize(QSize(32, 32));
    auto* form = new QFormLayout;
    // Files each caption and value label under the same name. showEntry() looks them up with
    // operator[], which would yield a null pointer for a name not in this table.
    for (const auto& [name, label] : fieldNames) {
        auto* title = new QLabel(QString::fromUtf8(label));
        QLabel* field = makeField(name);
        labels.insert(QString::fromLatin1(name), title);
        form->addRow(title, field);
    }
    auto* showCertButton = new QPushButton(QStringLiteral("Mostra Certificato"));
    showCertButton->setObjectName(QStringLiteral("showCert"));
    statoRevocaButton = new QPushButton(QStringLiteral("Verifica Stato Revoca"));
    statoRevocaButton->setObjectName(QStringLiteral("statoRevocaButton"));
    controlloStatoRevoca = new QLabel(QStringLiteral("Controllo dello stato di revoca eseguito."));
    controlloStatoRevoca->setObjectName(QStringLiteral("controlloStatoRevoca"));
    connect(showCertButton, &QPushButton::clicked, this, &SignersTableViewController::showCert);
    connect(statoRevocaButton, &QPushButton::clicked, this,
            &SignersTableViewController::statoRevoca);
    // Connected after the loop above, because showEntry() needs both maps filled.
    connect(tableView, &QListWidget::currentRowChanged, this,
            &SignersTableViewController::showEntry);
    auto* right = new QVBoxLayout;
    right->addLayout(form);
    right->addWidget(controlloStatoRevoca);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(showCertButton);
    buttons->addWidget(statoRevocaButton);
    right->addLayout(buttons);
    right->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(tableView, 1);
    layout->addLayout(right, 2);
    resize(820, 420);

    // Has to precede selectRow(), which finds no row to select in an empty list.
    reload();
    selectRow(0);
    statoRevocaButton->setEnabled(true);
    controlloStatoRevoca->hide();
}

// The key in `fields` equals the label's object name, which is how field() and fieldShown() find
// it. The label gets its parent later, from the layout it is added to.
QLabel* SignersTableViewController::makeField(const char* name) {
    auto* field = new QLabel;
    field->setObjectName(QString::fromLatin1(name));
    field->setTextInteractionFlags(Qt::TextSelectableByMouse);
    field->setWordWrap(true);
    fields.insert(QString::fromLatin1(name), field);
    return field;
}

void SignersTableViewController::reload() {
    tableView->clear();
    for (const Entry& entry : entries) {
        // Passing the list to the constructor appends the item, so the rows follow the order of
        // `entries`.
        auto* item = new QListWidgetItem(tableView);
        QString image, kindImage, subtitle;
        // The presence of this key marks a signature; an entry without it is shown as a timestamp.
        if (entry.contains(QStringLiteral("Verifica Firma"))) {
            kindImage = QStringLiteral("sign1.png");
            const QString verdict = value(entry, "Verifica Firma");
            // Only this exact text gives the green mark; a differing verdict shows the red one.
            if (verdict == u"Firma CAdES OK") {
                image = QStringLiteral("checkGreen.png");
                // The verdict text names CAdES for PDF files too, so for a path with the PDF
                // extension the row says PAdES instead.
                subtitle = hasPdfExtension(filePath) ? QStringLiteral("Firma PAdES OK") : verdict;
            } else {
                image = QStringLiteral("crossRed.png");
                // A specific error message, when the entry has one, replaces the general verdict.
                subtitle = entry.contains(QStringLiteral("Error Message"))
                               ? value(entry, "Error Message")
                               : verdict;
            }
        } else {
            kindImage = QStringLiteral("mark.icns");
            subtitle = value(entry, "Verifica Marca");
            image = subtitle == u"Marcatura Temporale OK" ? QStringLiteral("checkGreen.png")
                                                          : QStringLiteral("crossRed.png");
        }
        // The spaces between the hex digits have to go before the conversion: "01 0A" becomes
        // "010A" and is shown as 266.
        const QString serial =
            Utilities::hexToInt(Utilities::removeSpaces(value(entry, "Serial Number")));
        item->setText(value(entry, "Firmatario") + QLatin1Char('\n') + subtitle +
                      QLatin1Char('\n') + serial);
        // The file name in `image` only selects one of two standard icons of the style; no image
        // is loaded here.
        item->setIcon(style()->standardIcon(image == u"checkGreen.png"
                                                ? QStyle::SP_DialogApplyButton
                                                : QStyle::SP_DialogCancelButton));
        item->setData(imageRole, image);
        item->setData(kindRole, kindImage);
        item->setData(subtitleRole, subtitle);
        item->setData(serialRole, serial);
    }
}

SignersTableViewController::Row SignersTableViewController::row(int index) const {
    const QListWidgetItem* item = tableView->item(index);
    // item() returns null for a number outside the list, which gives a Row of empty strings. Past
    // this test the index is valid for `entries` too, because reload() makes one item per entry.
    if (!item)
        return {};
    return {item->data(imageRole).toString(), item->data(kindRole).toString(),
            value(entries.at(index), "Firmatario"), item->data(subtitleRole).toString(),
            item->data(serialRole).toString()};
}

// Looks for a value label first. Otherwise it drops the last five characters and looks for a
// caption, so "statoLabel" returns the caption of "stato".
QString SignersTableViewController::field(const QString& objectName) const {
    if (const QLabel* label = fields.value(objectName))
        return label->text();
    // chopped() must not be asked for more characters than the string has, hence the qMin for
    // short names.
    if (const QLabel* label = labels.value(objectName.chopped(qMin(5, objectName.size()))))
        return label->text();
    return {};
}

bool SignersTableViewController::fieldShown(const QString& objectName) const {
    const QLabel* label = fields.value(objectName);
    // isHidden() reports the label's own setting. isVisible() would also be false while the window
    // itself is not on screen.
    return label && !label->isHidden();
}

void SignersTableViewController::selectRow(int index) {
    tableView->setCurrentRow(index);
    // setCurrentRow() signals only when the row changes. The direct call refreshes the form even
    // if that row was already current, as its entry may be a new one.
    showEntry(index);
}

void SignersTableViewController::showEntry(int index) {
    // Clearing the list can report row -1; the form then keeps its former content until the next
    // selection.
    if (index < 0 || index >= entries.size())
        return;
    const Entry& entry = entries.at(index);
    // Shows or hides value and caption together. The text is set even when hidden, so field() can
    // still return it and fieldShown() has to be asked separately.
    const auto set = [&](const char* name, const QString& text, bool shown = true) {
        fields[QString::fromLatin1(name)]->setText(text);
        fields[QString::fromLatin1(name)]->setVisible(shown);
        labels[QString::fromLatin1(name)]->setVisible(shown);
    };
    const auto date = [&](const char* key) { return Parser::getDateFromString(value(entry, key)); };
    set("firmatario", value(entry, "Firmatario"));
    set("enteCertificatore", value(entry, "Ente Certificatore"));
    // One row serves two keys: the tax code if present, else the organizational unit, else it is
    // hidden. Both branches set the caption, because the entry shown before may have left the
    // other one.
    if (entry.contains(QStringLiteral("Codice Fiscale"))) {
        labels[QStringLiteral("codiceFiscale")]->setText(QStringLiteral("Codice Fiscale:"));
        set("codiceFiscale", value(entry, "Codice Fiscale"));
    } else if (entry.contains(QStringLiteral("Unita Organizzativa"))) {
        labels[QStringLiteral("codiceFiscale")]->setText(QStringLiteral("Unita' Organizzativa:"));
        set("codiceFiscale", Utilities::removeSpaces(value(entry, "Unita Organizzativa")));
    } else {
        set("codiceFiscale", QString(), false);
    }
    set("stato", Utilities::removeSpaces(value(entry, "Stato")));
    set("organizzazione", value(entry, "Organizzazione"));
    set("codiceIdentificativo", Utilities::removeSpaces(value(entry, "Codice Identificativo")),
        entry.contains(QStringLiteral("Codice Identificativo")));
    // The same row holds the date of a signature or of a timestamp, told apart by the key that
    // reload() tests as well.
    labels[QStringLiteral("dataFirma")]->setText(entry.contains(QStringLiteral("Verifica Firma"))
                                                     ? QStringLiteral("Data Firma")
                                                     : QStringLiteral("Marca Temporale del"));
    set("dataCrl", date("Data Crl"), entry.contains(QStringLiteral("Data Crl")));
    set("dataFirma", date("Data Firma"), entry.contains(QStringLiteral("Data Firma")));
    set("validitaCertificato",
        QStringLiteral("Dal %1 al %2").arg(date("Inizio Validita"), date("Fine Validita")));
    // Without a note the row shows the decimal serial number under its own caption, so it is never
    // hidden.
    if (entry.contains(QStringLiteral("Note"))) {
        labels[QStringLiteral("note")]->setText(QStringLiteral("Note:"));
        set("note", Parser::getAlgorithm(value(entry, "Note")));
    } else {
        labels[QStringLiteral("note")]->setText(QStringLiteral("S/N Marca:"));
        set("note", Utilities::hexToInt(Utilities::removeSpaces(value(entry, "Serial Number"))));
    }
    set("dataSospensione", date("Data Sospensione"),
        entry.contains(QStringLiteral("Data Sospensione")));
}

void SignersTableViewController::showCert() {
    const int index = tableView->currentRow();
    // currentRow() is -1 when nothing is selected.
    if (index < 0 || index >= entries.size())
        return;
    showCertificatePanel(this, Parser::certificateBytes(value(entries.at(index), "Certificato")));
}

void SignersTableViewController::statoRevoca() {
    operazioneInCorso.run();
    // Remembered now, because reload() clears the list and with it the selection.
    const int kept = tableView->currentRow();
    // The worker's block gets its own copy of the path and does not touch the window, which may be
    // closed and deleted while the verification runs.
    const QString path = filePath;
    EngineWorker::instance().run<QList<Entry>>(
        this,
        [path]() -> QList<Entry> {
            bool verified = false;
            QList<Entry> fresh = verifiedEntries(path, true, &verified);
            // The document already has its content: the new copy goes.
            const QString extracted = extractionTarget(path);
            if (!extracted.isEmpty())
                QFile::remove(extracted);
            return fresh;
        },
        [this, kept](QList<Entry> fresh) {
            // An empty answer keeps the earlier entries, so the window does not lose what it
            // already shows.
            if (!fresh.isEmpty())
                entries = fresh;
            reload();
            // The button stays off from here on, also when the repeated verification brought no
            // entries.
            statoRevocaButton->setEnabled(false);
            // The new list may be shorter: with row 4 kept and 3 entries, row 2 is selected.
            // Without entries the result is -1, which selects nothing.
            selectRow(qMin(kept, int(entries.size()) - 1));
            controlloStatoRevoca->show();
            operazioneInCorso.stop();
            // Comes last, so a listener that calls signers() or row() gets the new state.
            emit revocationChecked();
        });
}
