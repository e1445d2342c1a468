/*
 * Sends the program's messages either to a modal QMessageBox or, after setPrinted(true), to
 * standard output. show and ask look at the same flag first: with it off, ask hands over to show,
 * and with it on it takes its reply from DialogAnswers. Callers get back an index into their own
 * button list.
 */
#include "Alerts.h"

#include "DialogAnswers.h"

#include <QPushButton>

#include <cstdio>

namespace Alerts {

namespace {
bool printing = false;
}

void setPrinted(bool printed) {
    printing = printed;
}

bool printed() {
    return printing;
}

void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

namespace {

void printAlert(const QString& title, const QString& text) {
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    oneLine.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    // The two-argument arg fills both places in one pass, so a "%2" inside the title stays as it
    // is.
    printLine(QStringLiteral("alert=%1|%2").arg(title, oneLine));
}

}  // namespace

int ask(QWidget* parent, const QString& title, const QString& text, const QStringList& buttons) {
    if (!printing)
        return show(parent, QMessageBox::Warning, title, text, buttons);
    printAlert(title, text);
    const int chosen = DialogAnswers::takeAnswer(0);
    // An answer outside the list counts as the last button: with two buttons, 5 and -1 both give
    // 1. An empty list gives -1.
    return chosen >= 0 && chosen < buttons.size() ? chosen : int(buttons.size()) - 1;
}

int show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
         const QStringList& buttons) {
    if (printing) {
        printAlert(title, text);
        return int(buttons.size()) - 1;
    }
    QMessageBox box(icon, title, QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')),
                    QMessageBox::NoButton, parent);
    QList<QAbstractButton*> made;
    for (const QString& label : buttons)
        made.append(box.addButton(
            label, made.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!made.isEmpty())
        box.setDefaultButton(qobject_cast<QPushButton*>(made.first()));
    box.exec();
    // The index comes from the order in which the buttons were added, because the platform may lay
    // them out differently by role.
    const int chosen = int(made.indexOf(box.clickedButton()));
    return chosen < 0 ? int(buttons.size()) - 1 : chosen;
}

}  // namespace Alerts
