/*
 * Sets up the run and keeps its results: applicationDidFinishLaunching first marks the launch and
 * attaches the CssmLayer, then looks for a known token model among the attached USB devices. The
 * match decides the module path and device name, and may lead to the offer to start pcscd. Until
 * checkHardware has run, the module path is empty. Commands and folders come from the desktop
 * settings with built-in fallbacks. installTokenD runs its two administrator commands on the
 * worker, and readPlistDictionary is the parser behind dict and marcaturaUrl.
 */
#include "AppDelegate.h"

#include "Alerts.h"
#include "EngineWorker.h"
#include "HardwareDetection.h"
#include "Utilities.h"
#include "signing/CssmLayer.h"
#include "signing/desktopSettings.h"
#include "signing/serviceFolders.h"
#include "signing/tsaSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QXmlStreamReader>

namespace {

// Set by the constructor and cleared by the destructor, so instance() is null outside the object's
// lifetime and callers have to allow for that.
AppDelegate* current = nullptr;

// The module's path: NEXA_PKCS11_MODULE when set, else the file beside the program's library
// folder, else in the installed library folder.
QString modulePath(const QString& file) {
    const QString own = qEnvironmentVariable("NEXA_PKCS11_MODULE");
    if (!own.isEmpty())
        return own;
    const QString beside = QDir(Utilities::getMyPath() + QStringLiteral("/../lib")).filePath(file);
    if (QFileInfo::exists(beside))
        return QDir::cleanPath(beside);
    return QDir(QStringLiteral(NEXA_INSTALLED_LIB_DIR)).filePath(file);
}

}  // namespace

AppDelegate::AppDelegate() {
    current = this;
}

// Defined here because destroying the unique_ptr needs CssmLayer as a complete type, while the
// header only declares it.
AppDelegate::~AppDelegate() {
    current = nullptr;
}

AppDelegate* AppDelegate::instance() {
    return current;
}

void AppDelegate::applicationDidFinishLaunching() {
    startServices();
    checkHardware();
}

void AppDelegate::startServices() {
    // Written only when it differs: a rewrite of the same value costs two disk flushes per start.
    QSettings settings = desktopSettings();
    const QString launched = QStringLiteral("YES");
    if (settings.value(QStringLiteral("isFirstLaunch")).toString() != launched) {
        settings.setValue(QStringLiteral("isFirstLaunch"), launched);
        settings.sync();
    }
    qInfo("BINARY PATH %s", qPrintable(Utilities::getMyPath()));
    cssmLayer = std::make_unique<CssmLayer>();
    cssmLayer->attach();
}

void AppDelegate::checkHardware() {
    // The defaults are set before the search, so the early return without a match still leaves a
    // usable library path and the unknown-device name.
    library = modulePath(QStringLiteral("libnexapki.so"));
    device = QStringLiteral("Sconosciuto");
    const TokenModel* model = matchTokenModel(attachedUsbDevices());
    if (!model)
        return;
    qInfo("%s", qPrintable(model->logLine));
    device = model->deviceName;
    // Replaces the default module with the model's own. With NEXA_PKCS11_MODULE set, both calls
    // give that same path.
    library = modulePath(model->module);
    if (!model->needsPcscd)
        return;
    if (pcscServiceRuns()) {
        qInfo("PCSCD gira");
        return;
    }
    // Start-up has no window to pass, so the question has no parent.
    offerPcscd(nullptr);
}

QStringList AppDelegate::pcscdCommand() {
    const QStringList fallback = {QStringLiteral("pkexec"), QStringLiteral("/usr/sbin/pcscd")};
    const QStringList command =
        desktopSettings().value(QStringLiteral("pcscdCommand"), fallback).toStringList();
    // Callers take first() of this list, which must not be empty, so an empty stored list gives
    // way to the fallback.
    return command.isEmpty() ? fallback : command;
}

void AppDelegate::offerPcscd(QWidget* parent) {
    const int answer = Alerts::show(
        parent, QMessageBox::Question, QStringLiteral("SefiraXLite"),
        QStringLiteral("Rilevato device %1, il daemon pcscd non è attivo, attivare?").arg(device),
        {QStringLiteral("Attiva"), QStringLiteral("Ignora")});
    // Index 0 is "Attiva". When alerts are printed instead of shown, show answers with the last
    // button, "Ignora", so nothing is launched.
    if (answer != 0)
        return;
    const QStringList command = pcscdCommand();
    // The first element is the program and the rest are its arguments. True means that the process
    // was launched, not that the daemon is already running.
    if (!QProcess::startDetached(command.first(), command.mid(1))) {
        qWarning("Errore Lancio daemon pcscd: %s", qPrintable(command.join(QLatin1Char(' '))));
        Alerts::show(parent, QMessageBox::Warning, QString(),
                     QStringLiteral("Impossibile attivare pcscd, prova riavviare l'applicazione."),
                     {QStringLiteral("OK")});
    }
}

QStringList AppDelegate::adminCommand() {
    const QStringList command = desktopSettings()
                                    .value(QStringLiteral("adminCommand"), QStringLiteral("pkexec"))
                                    .toStringList();
    return command.isEmpty() ? QStringList{QStringLiteral("pkexec")} : command;
}

QString AppDelegate::tokendFolder() {
    return desktopSettings()
        .value(QStringLiteral("tokendFolder"), QStringLiteral(NEXA_INSTALLED_TOKEND_DIR))
        .toString();
}

namespace {

// One program as administrator, by argument vector; its failure text, empty on success.
QString runAsAdministrator(const QStringList& program) {
    // With the default setting, {"pkexec"} + {"cp", "-R", ...} starts pkexec with "cp" as its
    // first argument. No shell takes part, so spaces in paths need no quoting.
    QStringList argv = AppDelegate::adminCommand() + program;
    QProcess process;
    // Error output is merged into the normal output, so that readAll below also returns what the
    // command wrote as its error message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(argv.takeFirst(), argv);
    // Both waits have no time limit, since the command may be waiting for the user to
    // authenticate. This blocks the calling thread and therefore belongs on the worker.
    if (!process.waitForStarted(-1))
        return process.errorString();
    process.waitForFinished(-1);
    // A crash counts as a failure whatever the exit code says.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return {};
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    // A command that fails silently still needs a non-empty text, because callers read an empty
    // one as success: exit code 1 without output gives "codice 1".
    return output.isEmpty() ? QStringLiteral("codice %1").arg(process.exitCode()) : output;
}

}  // namespace

void AppDelegate::installTokenD(QWidget* parent) {
    const QString zip =
        QString::fromStdString(serviceDataFolder()) + QStringLiteral("/KORMAS.tokend.zip");
    // Both paths are worked out before the job is queued and captured by value, so the worker does
    // not depend on these locals.
    const QString folder = tokendFolder();
    EngineWorker::instance().run<QString>(
        this,
        [zip, folder] {
            const QString copied = folder + QStringLiteral("/KORMAS.tokend.zip");
            // The slash at the end makes cp fail if the folder does not exist, instead of creating
            // a file with the folder's name.
            QString failure = runAsAdministrator(
                {QStringLiteral("cp"), QStringLiteral("-R"), zip, folder + QLatin1Char('/')});
            // Unpacking works on the copy just made, so it runs only if the copy succeeded.
            // Otherwise the copy's failure text is the one reported.
            if (failure.isEmpty())
                failure = runAsAdministrator({QStringLiteral("unzip"), QStringLiteral("-u"),
                                              QStringLiteral("-d"), folder, copied});
            return failure;
        },
        [parent](QString failure) {
            if (failure.isEmpty())
                Alerts::info(parent, QStringLiteral("Installazione Tokend"),
                             QStringLiteral("Installazione eseguita correttamente."));
            else
                Alerts::critical(parent, QStringLiteral("Installazione Tokend"),
                                 QStringLiteral("Errore: %1").arg(failure));
        });
}

QMap<QString, QString> AppDelegate::dict() const {
    return readPlistDictionary(QString::fromStdString(serviceDataFolder()) +
                               QStringLiteral("/Pref.plist"));
}

std::string AppDelegate::marcaturaUrl() const {
    const QString url = dict().value(QStringLiteral("MarcaturaUrl"));
    // A missing key, an empty value and a missing preferences file all lead to the configured
    // address.
    return url.isEmpty() ? tsaServiceUrl() : url.toStdString();
}

// Pairs each key with the element that follows it. A file that can't be opened gives an empty map,
// malformed XML gives the entries read before the error, and the later of two equal keys wins.
QMap<QString, QString> readPlistDictionary(const QString& path) {
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    QXmlStreamReader xml(&file);
    QString key;
    // Counts the open elements: in plist > dict > key, plist is 1, dict is 2, and the key and its
    // value are both 3.
    int depth = 0;
    while (!xml.atEnd() && !xml.hasError()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // Only the top dictionary's keys (plist > dict > key) count.
            if (depth == 3 && xml.name() == u"key") {
                key = xml.readElementText();
                // readElementText has already consumed the end tag, so the loop will not see it
                // and the depth has to go back from 3 to 2 here. Without this the value would be
                // counted at 4 and missed.
                --depth;
            } else if (depth == 3 && !key.isEmpty()) {
                // Values of other kinds, such as a nested dictionary, are skipped whole, so their
                // inner keys never reach the map.
                if (xml.name() == u"string" || xml.name() == u"integer")
                    values.insert(key, xml.readElementText().trimmed());
                else
                    xml.skipCurrentElement();
                --depth;
                // The key is used up even when its value was skipped, so it can't attach itself to
                // a later element.
                key.clear();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return values;
}
