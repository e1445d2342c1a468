/*
 * Shows what a token reports about itself. run has the worker read the report and the ATR while a
 * local event loop keeps the window responsive, then passes both to fill, which cuts each value
 * out of the report by the headings around it. The fields are the only store: the getters read
 * their text back, and the printed output uses the getters.
 */
#include "CardInfo.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "EngineWorker.h"
#include "InitialsChecks.h"
#include "OperazioneInCorso.h"
#include "signing/SignUtilities.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLineEdit* readOnlyField(const QString& name) {
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setReadOnly(true);
    return field;
}

// The text between the first start marker and the next end marker after it: false when the
// start is missing (the field keeps its text); a null text when the end is missing.
bool cut(const QString& report, const QString& start, const QString& end, QString* value) {
    const qsizetype from = report.indexOf(start);
    if (from < 0)
        return false;
    const qsizetype begin = from + start.size();
    const qsizetype to = report.indexOf(end, begin);
    *value = to < 0 ? QString() : report.mid(begin, to - begin);
    return true;
}

void showCut(QLineEdit* field, const QString& report, const QString& start, const QString& end,
             const QString& format) {
    QString value;
    if (!cut(report, start, end, &value))
        return;
    // A missing end marker shows the placeholder, while a missing start returned above and left
    // the field as it was.
    field->setText(value.isNull() ? QString::fromLatin1(CardInfo::placeholder) : format.arg(value));
}

}  // namespace

CardInfo::CardInfo(QWidget* parentWindow) : QDialog(parentWindow) {
    setObjectName(QStringLiteral("cardInfo"));
    setWindowTitle(QStringLiteral("Informazioni Token"));
    labelField = readOnlyField(QStringLiteral("label"));
    modelField = readOnlyField(QStringLiteral("model"));
    serialField = readOnlyField(QStringLiteral("serialNum"));
    atrField = readOnlyField(QStringLiteral("atrValue"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Etichetta:"), labelField);
    form->addRow(QStringLiteral("Modello:"), modelField);
    form->addRow(QStringLiteral("Numero di serie:"), serialField);
    form->addRow(QStringLiteral("ATR:"), atrField);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("ok"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CardInfo::ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void CardInfo::fill(const QString& report, const QString& atr) {
    atrField->setText(atr.isEmpty() ? QString::fromLatin1(placeholder)
                                    : QStringLiteral("                %1").arg(atr));
    // Each end marker is the heading of the next entry, so the cuts rely on the report's order:
    // Label, Manufacturer Id, Model, Serial Number, Flags. A report worded otherwise leaves fields
    // unfilled or showing the placeholder.
    showCut(serialField, report, QStringLiteral("Serial Number:"), QStringLiteral("> Flags"),
            QStringLiteral("        %1"));
    showCut(labelField, report, QStringLiteral("Label:"), QStringLiteral("> Manufacturer Id"),
            QStringLiteral("%1"));
    showCut(modelField, report, QStringLiteral("Model:"), QStringLiteral("> Serial Number"),
            QStringLiteral("%1"));
}

void CardInfo::run() {
    // Taken before the job is queued and captured by value. Without an AppDelegate the path is
    // empty.
    const QString module =
        AppDelegate::instance() ? AppDelegate::instance()->libraryPath() : QString();
    struct Read {
        QString report;
        QString atr;
    };
    Read read;
    {
        // The inner block ends the busy panel's life before the results are shown.
        OperazioneInCorso busy(this);
        busy.run();
        QEventLoop loop;
        EngineWorker::instance().run<Read>(
            this,
            [module] {
                return Read{SignUtilities::getCardInfo(module), InitialsChecks::calculateAtr()};
            },
            [&](Read answer) {
                read = std::move(answer);
                loop.quit();
            });
        loop.exec();
    }
    fill(read.report, read.atr);
    // Emitted with the fields already filled but before the panel opens, since exec returns only
    // when it is closed.
    emit finishLoadInfo();
    if (Alerts::printed()) {
        Alerts::printLine(QStringLiteral("label=") + label());
        Alerts::printLine(QStringLiteral("model=") + model());
        Alerts::printLine(QStringLiteral("serialNum=") + serialNum());
        Alerts::printLine(QStringLiteral("atrValue=") + atrValue());
        return;
    }
    setWindowModality(Qt::ApplicationModal);
    exec();
}

void CardInfo::ok() {
    accept();
}

QString CardInfo::label() const {
    return labelField->text();
}

QString CardInfo::model() const {
    return modelField->text();
}

QString CardInfo::serialNum() const {
    return serialField->text();
}

QString CardInfo::atrValue() const {
    return atrField->text();
}
