// The program's application-wide state and start-up: the first-launch mark for the signing
// services, the token model attached and the PKCS#11 module the run uses, the PC/SC service
// offer, the one CssmLayer of the run and the preferences file.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class CssmLayer;
class QWidget;

class AppDelegate : public QObject {
public:
    AppDelegate();
    ~AppDelegate() override;
    static AppDelegate* instance();

    // startServices() then checkHardware().
    void applicationDidFinishLaunching();
    // What every document needs: the first-launch mark and the service object.
    void startServices();
    // The token reader attached: its module and name, and the offer to start the PC/SC service.
    void checkHardware();

    // Used on the worker thread only, after the start-up.
    CssmLayer* cssm() const { return cssmLayer.get(); }
    // The data folder's Pref.plist, read again at every call; empty without one.
    QMap<QString, QString> dict() const;
    // "MarcaturaUrl" of the preferences, else the time-stamping service's configured address.
    std::string marcaturaUrl() const;

    const QString& libraryPath() const { return library; }
    const QString& deviceName() const { return device; }

    // The command that starts the PC/SC service (setting "pcscdCommand").
    static QStringList pcscdCommand();
    // The command that runs a program as administrator (setting "adminCommand", "pkexec") and the
    // token daemons' folder (setting "tokendFolder").
    static QStringList adminCommand();
    static QString tokendFolder();

    // Copies the data folder's KORMAS.tokend.zip into the token daemons' folder and unpacks it
    // there, as administrator, on the worker thread; the outcome in a message box.
    void installTokenD(QWidget* parent);

private:
    void offerPcscd(QWidget* parent);

    std::unique_ptr<CssmLayer> cssmLayer;
    QString library;
    QString device = QStringLiteral("Sconosciuto");
};

// Keys of a property-list dictionary of strings (no document type or entity is loaded).
QMap<QString, QString> readPlistDictionary(const QString& path);
