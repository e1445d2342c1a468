// The common shape of the panels that manage the token's secrets: secret fields, the module
// loaded for one operation (on the worker thread, behind the busy panel) and unloaded before the
// panel closes, secrets of at most 19 UTF-8 bytes wiped after use, and the alert line that tells
// the tries left after a refused PIN or PUK.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QPair>

#include <functional>

class QFormLayout;
class QLineEdit;

class TokenPanel : public QDialog {
    Q_OBJECT
public:
    TokenPanel(const QString& objectName, const QString& title, QWidget* parentWindow);
    ~TokenPanel() override;

    // Empties the fields and runs the panel application-modally; the result. While the verdict
    // hook runs, each field takes its held secret (none: the panel is cancelled), OK is pressed
    // once, and a panel still open after it is cancelled.
    int run();
    int result() const { return outcome; }
    virtual void ok() = 0;
    void annulla();
    void svuotaCampi();
    // "DrovanexTok" for the HID token's module, else "SmartCardReader".
    static QString deviceNameOf(const QString& module);
    // The alert line for the token's flags read after a refusal (empty when none applies).
    static QString triesLine(unsigned long flags, bool securityOfficer);
    // The text with the line under it, when there is one.
    static QString withLine(const QString& text, const QString& line);
    // The field by its object name.
    QLineEdit* field(const QString& name) const;

    // Secrets longer than this many bytes are refused before anything is loaded.
    static constexpr int secretMaxBytes = 19;

signals:
    void startLoadPINPanel();
    void finishLoadPINPanel();

protected:
    QLineEdit* addSecret(const QString& objectName, const QString& label,
                         const QString& answerName);
    // Runs the token work on the worker thread behind the busy panel; its result.
    long onWorker(const std::function<long()>& work);
    // cvInitialize of the application's module; on failure logged, finalised, the code returned.
    static int inizializza();
    static void unload();
    // The field's text as UTF-8 in *bytes; false with the alert shown when it is too long.
    bool convert(QLineEdit* secretField, const QString& what, const QString& title,
                 QByteArray* bytes);
    // The token's flags, read through the open session; 0 without one.
    static unsigned long tokenFlags();
    void finish(int code);

    QFormLayout* form = nullptr;
    int outcome = 0;
    bool ended = false;

private:
    QList<QPair<QLineEdit*, QString>> secrets;
};

// Wipes a byte copy of a secret.
void wipeBytes(QByteArray& bytes);
