// The program's message boxes. While the verdict hook runs no box is shown: each one is written to
// standard output as "alert=<title>|<text>" (line breaks as \n, carriage returns as \r) and
// answered with its last button.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

namespace Alerts {

void setPrinted(bool printed);
bool printed();
// The index of the button chosen; buttons[0] is the default one.
int show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
         const QStringList& buttons);
inline int info(QWidget* parent, const QString& title, const QString& text,
                const QString& button = QStringLiteral("OK")) {
    return show(parent, QMessageBox::Information, title, text, {button});
}
inline int critical(QWidget* parent, const QString& title, const QString& text,
                    const QString& button = QStringLiteral("OK")) {
    return show(parent, QMessageBox::Critical, title, text, {button});
}
// A warning question: while the verdict hook runs it is printed like the others and answered from
// DialogAnswers, by default with its first button.
int ask(QWidget* parent, const QString& title, const QString& text, const QStringList& buttons);
// One line of the hook's output, flushed at once.
void printLine(const QString& line);

}  // namespace Alerts
