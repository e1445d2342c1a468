/*
 * Offers signature verification as C functions over one engine shared by the whole process.
 * ostrelInit builds the trust store and the verifier; the setters then record a setting and pass
 * it on to the verifier if there is one. ostrelVerify opens a report at its first call and adds
 * each further file to it, until ostrelFinish writes and drops it. With a server host set, the
 * local CA list and CRL cache are not loaded for verification and the server is greeted when a
 * report opens. The shared state has no lock, so calls must not overlap.
 */
#include "ostrel.h"

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateValidator.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "HttpClient.h"
#include "Logger.h"
#include "OcspClient.h"
#include "SecureBuffer.h"
#include "SignatureVerifier.h"
#include "Socket.h"
#include "Time.h"
#include "TrustStore.h"
#include "VerificationReport.h"
#include "VerificationServerClient.h"
#include "XmlDocument.h"
#include "engineMessages.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The order of the members matters: they are destroyed from the last to the first, so the verifier
// goes before the store and the device it was given, and the report before its work buffer.
struct Engine {
    std::unique_ptr<CryptokiLibrary> library;
    std::unique_ptr<CryptoDevice> device;
    std::unique_ptr<TrustStore> store;
    std::unique_ptr<SignatureVerifier> verifier;
    std::unique_ptr<Buffer> reportWork;
    std::unique_ptr<XmlDocument> report;
    std::string reportPath;
    std::string caPath = "./caCertsList";
    std::string crlPath = "./crlCache";
    // False means that the next function needing the list loads it from its path. A failed load
    // leaves the flag false, so the load is tried again later.
    bool caListLoaded = false;
    bool crlCacheLoaded = false;
    bool compact = true;
    ReportSettings settings;
    unsigned char expiredCrlIsError = 255;
    unsigned char ocspCheck = 0;
    unsigned char extractBase64 = 0;
    // -1 until a level is set: nothing is logged.
    int logLevel = -1;
    std::unique_ptr<Logger> logger;
    // A remote verification server checks the certificates when a host is set.
    std::string serverHost;
    int serverPort = 0;
};

// Created at first use, so the functions may be called before ostrelInit.
Engine& engine() {
    static Engine state;
    return state;
}

// True from ostrelInit until ostrelSetLogLevel shuts the engine down; the functions that need the
// store or the verifier test this first.
bool ready() {
    return engine().verifier != nullptr;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    // A text of blanks only has no first position and must not reach substr. For "  ab " first is
    // 2 and last is 3, so two characters are taken.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string folderOr(const char* folder) {
    return folder ? folder : ".";
}

void logStatus(int code) {
    Engine& e = engine();
    // The message is an argument, not the format, because some of the engine's texts contain
    // placeholders.
    if (e.logger)
        e.logger->logEvent(3, uint32_t(code), "%s", engineMessage(code));
}

bool remote() {
    return !engine().serverHost.empty();
}

// Hands the engine's settings to a new verifier.
void applySettings() {
    Engine& e = engine();
    SignatureVerifier& v = *e.verifier;
    const ReportSettings& s = e.settings;
    v.setCrlCheckSigners(s.crlCheckSigner ? 255 : 0);
    v.setCrlCheckTimeStamps(s.crlCheckTimeStamp ? 255 : 0);
    v.setCaCrlCheck(s.crlCheckCa ? 255 : 0);
    v.setValidityCheck(s.validityCheck ? 255 : 0);
    v.setSigningCertificateCheck(s.signingCertificateCheck ? 255 : 0);
    v.setSha1August2010Check(s.sha1August2010Check ? 255 : 0);
    v.setSha1July2011Mode((unsigned char)s.sha1July2011Mode);
    v.setNestedSignatureMode((unsigned char)s.nestedSignatureMode);
    v.setExpiredCrlIsError(e.expiredCrlIsError);
    v.setOcspCheck(e.ocspCheck);
    v.setExtractBase64(e.extractBase64);
    v.setRemoteMode(remote() ? 255 : 0);
    v.serverClient().setHost(remote() ? e.serverHost.c_str() : nullptr);
    // Without a positive port the client keeps its default, 8500.
    if (e.serverPort > 0)
        v.serverClient().setPort(e.serverPort);
    if (e.logLevel >= 0) {
        v.setLogLevel((unsigned char)e.logLevel);
        e.store->setLogLevel((unsigned char)e.logLevel);
    }
}

bool anyCrlCheck(const ReportSettings& s) {
    return s.crlCheckCa || s.crlCheckSigner || s.crlCheckTimeStamp;
}

void loadStores() {
    Engine& e = engine();
    if (!e.caListLoaded)
        e.caListLoaded = e.store->loadCaList(e.caPath.c_str()) != 0;
    // The CRL cache is read only when some CRL check is on and the download mode is not 3.
    // Switching a check on later makes the next call load it.
    if (!e.crlCacheLoaded && anyCrlCheck(e.settings) && e.settings.crlDownloadMode != 3)
        e.crlCacheLoaded = e.store->loadCrlCache(e.crlPath.c_str()) != 0;
}

bool writeReport(XmlDocument* report);

// The server's hello adds its release and download mode to the report's root. When it does not
// answer, the root says so and the report is written at once.
bool greetServer() {
    Engine& e = engine();
    VerificationServerClient& client = e.verifier->serverClient();
    client.setCheckCrl(e.settings.crlCheckSigner || e.settings.crlCheckTimeStamp ? 255 : 0);
    client.setCheckCaCrl(e.settings.crlCheckCa ? 255 : 0);
    client.setReport(e.report.get());
    const bool answered = client.hello() != 0;
    // The client gets the report for the greeting only, so it holds no pointer to it once the
    // report is dropped.
    client.setReport(nullptr);
    if (answered)
        return true;
    // The client has already put its failure text into the report. Dropping it after writing makes
    // the next ostrelVerify open a new one and greet the server again.
    writeReport(e.report.get());
    e.report.reset();
    return false;
}

// The report goes to its file (created 0644, never through a symbolic link) or to standard
// output; false when the file cannot be written.
bool writeReport(XmlDocument* report) {
    Engine& e = engine();
    const char* text = report->serialize(e.compact);
    const std::string body = std::string(text ? text : "") + "\n";
    if (e.reportPath.empty())
        return fwrite(body.data(), 1, body.size(), stdout) == body.size();
    const int fd =
        open(e.reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from what is done; an error or a
    // zero count ends it with done below the size.
    while (done < body.size()) {
        const ssize_t n = write(fd, body.data() + done, body.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // close comes first in the condition, so the descriptor is closed after an incomplete write
    // too, and an error from close counts as a failed report.
    return close(fd) == 0 && done == body.size();
}

}  // namespace

extern "C" {

void ostrelUseZone(void) {
    // A zone already set is kept. The variable belongs to the process, so the calling program's
    // local times follow it as well.
    if (!getenv("TZ"))
        setenv("TZ", "CET", 0);
}

// Starts over with default settings, so the check options and the report path must be set after
// this call. The server, the log level and the compact form survive it and may be set before. An
// open report is dropped unwritten.
int ostrelInit(const char* caFolder, const char* crlFolder, const char* logTarget, int mode) {
    Engine& e = engine();
    e.settings = ReportSettings();
    e.settings.crlDownloadMode = mode;
    e.settings.remote = remote();
    e.expiredCrlIsError = 255;
    e.ocspCheck = 0;
    e.extractBase64 = 0;
    e.reportPath.clear();
    // The device and its session are made once and kept for later initialisations, and they also
    // survive a shutdown.
    if (!e.device) {
        e.library = std::make_unique<CryptokiLibrary>();
        e.device = std::make_unique<CryptoDevice>(e.library.get());
        e.device->openSession(0, nullptr, 0);
    }
    ostrelUseZone();
    // The verifier goes first because it was built on the store.
    e.verifier.reset();
    e.store.reset();
    e.report.reset();
    TrustStore::initGlobals();
    TrustStore::setDownloadMode((unsigned char)mode);
    e.store = std::make_unique<TrustStore>(e.device.get());
    e.verifier = std::make_unique<SignatureVerifier>(e.device.get(), e.store.get());
    e.reportWork = std::make_unique<Buffer>();
    // Without a log target the lines are discarded.
    Logger::configure("Ostrel", 0, logTarget ? logTarget : "/dev/null", nullptr);
    // With only a CA folder "data" the paths become "data/caCertsList" and "data/crlCache"; with
    // neither folder both lie in the current directory.
    e.caPath = folderOr(caFolder) + "/caCertsList";
    e.crlPath = (crlFolder ? std::string(crlFolder) : folderOr(caFolder)) + "/crlCache";
    e.caListLoaded = false;
    e.crlCacheLoaded = false;
    // Must come after the new store and verifier exist, as it hands both of them the log level
    // kept from before.
    applySettings();
    return 1;
}

int ostrelInitSimple(const char* caFolder, const char* logTarget, int mode) {
    return ostrelInit(caFolder, nullptr, logTarget, mode);
}

int ostrelInitEx(const char* caFolder, const char* logTarget, int logLevel, void* reserved,
                 int mode, int timeStampMode) {
    (void)reserved;
    ostrelInit(caFolder, nullptr, logTarget, mode);
    // The same mode serves twice: ostrelInit takes it as the download mode, and here 4 switches
    // off the signers' CRL check. These calls must follow ostrelInit, which resets the settings.
    ostrelSetCrlCheckPkcs7Mode(mode);
    ostrelSetCrlCheckTimeStampMode(timeStampMode);
    ostrelSetLogLevel(logLevel);
    return 1;
}

void ostrelSetLogLevel(int level) {
    Engine& e = engine();
    // Only the low byte counts, so -1 shuts the engine down just as 255 does. That is also what
    // ostrelGetLogLevel returns before a level is set, so its result must not be passed back
    // unchecked.
    if ((level & 0xFF) == 255) {
        // Shut down: only ostrelInit may follow.
        e.report.reset();
        e.verifier.reset();
        e.store.reset();
        e.logger.reset();
        e.logLevel = -1;
        return;
    }
    // Levels above 7 are lowered to 7.
    e.logLevel = std::min(level & 0xFF, 7);
    if (!e.logger)
        e.logger = std::make_unique<Logger>();
    e.logger->setLevel((unsigned char)e.logLevel);
    if (ready()) {
        e.store->setLogLevel((unsigned char)e.logLevel);
        e.verifier->setLogLevel((unsigned char)e.logLevel);
    }
}

int ostrelGetLogLevel(void) {
    return engine().logLevel;
}

void ostrelPrintVersion(void) {
    printf("\n\tostrel Release %s\n", VerificationReport::release);
}

void ostrelSetCrlCheckPkcs7Mode(int mode) {
    // Only 4 switches the check off; any other mode, 0 included, switches it on.
    ostrelSetCrlCheckPkcs7(mode != 4);
}

void ostrelSetCrlCheckTimeStampMode(int mode) {
    ostrelSetCrlCheckTimeStamp(mode != 4);
}

void ostrelDisableSigningCertificateCheck(int off) {
    // The argument is inverted: nonzero turns the check off. The engine's copy is what a new
    // report's root is opened with, and the verifier's copy is what the checks use, so both are
    // changed together.
    engine().settings.signingCertificateCheck = off == 0;
    if (ready())
        engine().verifier->setSigningCertificateCheck(off ? 0 : 255);
}

void ostrelDisableSha1August2010Check(int off) {
    engine().settings.sha1August2010Check = off == 0;
    if (ready())
        engine().verifier->setSha1August2010Check(off ? 0 : 255);
}

int ostrelSetHttpProxy(const char* host, int port, const char* user, const char* password) {
    return HttpClient::setProxy(host, port, user, password) ? 1 : 0;
}

int ostrelSetSocksProxy(const char* host, int port, const char* user, const char* password) {
    return Socket::setSocksServer(host, port, user, password) ? 1 : 0;
}

void ostrelSetNetworkTimeout(int seconds) {
    TrustStore::setNetworkTimeout(seconds);
    // The limit covers both ways to the network, the store's own and the verification server's.
    VerificationServerClient::setTimeout(seconds);
}

void ostrelSetOcspTimeout(int seconds) {
    OcspClient::setTimeout(seconds);
}

void ostrelSetCrlFreshnessQuery(int on) {
    TrustStore::setFreshnessQuery(on ? 255 : 0);
}

int ostrelSetAccessList(char** entries) {
    int result = 1;
    // The array ends with a null pointer, and a null array is an empty list. Each entry is split
    // at its first slash, so " a / b " gives "a" and "b". A bad entry turns the result to 0 but
    // the entries after it are still added.
    for (size_t i = 0; entries && entries[i]; ++i) {
        const std::string entry = entries[i];
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) {
            result = 0;
            continue;
        }
        if (!Socket::addDirectNetwork(trimmed(entry.substr(0, slash)).c_str(),
                                      trimmed(entry.substr(slash + 1)).c_str()))
            result = 0;
    }
    return result;
}

// May be called before or after ostrelInit. A null host returns to local checking. The result is 0
// with a host and 1 without one.
int ostrelSetServer(const char* host, int port) {
    Engine& e = engine();
    e.serverHost = host ? host : "";
    e.serverPort = host ? port : 0;
    e.settings.remote = host != nullptr;
    if (ready()) {
        e.verifier->setRemoteMode(host ? 255 : 0);
        e.verifier->serverClient().setHost(host);
        // A port of 0 selects the default; it is set explicitly because the client may still hold
        // the port of an earlier server.
        e.verifier->serverClient().setPort(host && port ? port
                                                        : VerificationServerClient::defaultPort);
    }
    return host ? 0 : 1;
}

int ostrelLoadCaList(const char* path) {
    if (!ready() || !path)
        return 0;
    Engine& e = engine();
    // The store is emptied before the file is read. If reading fails, the flag becomes false and
    // the next use loads the list saved earlier; if only saving fails, the new list stays in
    // memory and the result is 0.
    e.store->clearAll();
    e.caListLoaded = e.store->replaceWithCertificateFile(path) != 0;
    return e.caListLoaded && e.store->saveCaList(e.caPath.c_str()) ? 1 : 0;
}

void ostrelSetReportPath(const char* path) {
    engine().reportPath = path ? path : "";
}

void ostrelSetReportCompact(int compact) {
    engine().compact = compact != 0;
}

void ostrelSetCrlCheckPkcs7(int on) {
    engine().settings.crlCheckSigner = on != 0;
    if (ready())
        engine().verifier->setCrlCheckSigners(on ? 255 : 0);
}

void ostrelSetCrlCheckTimeStamp(int on) {
    engine().settings.crlCheckTimeStamp = on != 0;
    if (ready())
        engine().verifier->setCrlCheckTimeStamps(on ? 255 : 0);
}

void ostrelSetCaCrlCheck(int on) {
    engine().settings.crlCheckCa = on != 0;
    if (ready())
        engine().verifier->setCaCrlCheck(on ? 255 : 0);
}

void ostrelSetOcspCheck(int on) {
    engine().ocspCheck = on ? 255 : 0;
    if (ready())
        engine().verifier->setOcspCheck(on ? 255 : 0);
}

void ostrelSetExtractBase64(int on) {
    engine().extractBase64 = on ? 255 : 0;
    if (ready())
        engine().verifier->setExtractBase64(on ? 255 : 0);
}

void ostrelDisableValidityCheck(int off) {
    engine().settings.validityCheck = off == 0;
    if (ready())
        engine().verifier->setValidityCheck(off ? 0 : 255);
}

void ostrelSetExpiredCrlIsError(int on) {
    engine().expiredCrlIsError = on ? 255 : 0;
    if (ready())
        engine().verifier->setExpiredCrlIsError(on ? 255 : 0);
}

void ostrelSetSha1July2011Mode(int mode) {
    engine().settings.sha1July2011Mode = mode;
    if (ready())
        engine().verifier->setSha1July2011Mode((unsigned char)mode);
}

void ostrelDisableSha1July2011Check(int off) {
    // Zero changes nothing, because the mode that was set before is not remembered.
    if (off)
        ostrelSetSha1July2011Mode(0);
}

void ostrelSetNestedSignatureMode(int mode) {
    engine().settings.nestedSignatureMode = mode;
    if (ready())
        engine().verifier->setNestedSignatureMode((unsigned char)mode);
}

int ostrelSetVerificationDate(const char* utcTime) {
    if (!ready())
        return 0;
    if (!utcTime) {
        engine().verifier->setVerificationDate(nullptr);
        return 1;
    }
    Time date;
    // 17 characters are the longest UTCTime: twelve digits, a sign and four digits of zone.
    // Anything after them is ignored.
    date.setUtcTimeText(std::string(utcTime).substr(0, 17).c_str());
    if (date.getSeconds() <= 0 || !engine().verifier->setVerificationDate(&date)) {
        // A date that is refused also removes the one set before, so no later verification runs
        // with an outdated date.
        engine().verifier->setVerificationDate(nullptr);
        return 0;
    }
    return 1;
}

// The second path has two meanings: an existing directory is the target for extracted content,
// anything else is the file with the detached content. An empty string counts as neither.
int ostrelVerify(const char* path, const char* second, int extract) {
    if (!ready() || !path)
        return 0;
    Engine& e = engine();
    // Opened by the first file only; later calls add to the same report until ostrelFinish or
    // ostrelFreeReport ends it. Settings changed in between reach the verifier, but the root is
    // not opened again.
    if (!e.report) {
        e.reportWork = std::make_unique<Buffer>();
        e.report = std::make_unique<XmlDocument>(e.reportWork.get());
        VerificationReport::openRoot(e.report.get(), e.settings);
        // The report is already written and dropped at this point, so an ostrelFinish that follows
        // finds none and returns 0.
        if (remote() && !greetServer())
            return 0;
    }
    if (!remote())
        loadStores();
    std::string detached;
    char* extraction = nullptr;
    struct stat info {};
    if (second && *second && stat(second, &info) == 0 && S_ISDIR(info.st_mode)) {
        // The name may be null, for instance when the extraction would hit the input file. It
        // comes from strdup, hence free below.
        if (extract)
            extraction = ostrelExtractName(second, path);
    } else if (second) {
        detached = second;
    }
    e.verifier->setReport(e.report.get());
    const int result =
        e.verifier->verifyFile(path, detached.empty() ? nullptr : detached.c_str(), extraction);
    // The verifier outlives the report, so it must not keep the pointer.
    e.verifier->setReport(nullptr);
    free(extraction);
    return result;
}

int ostrelFinish(void) {
    Engine& e = engine();
    if (ready() && !remote() && TrustStore::isCacheChanged()) {
        const int mode = e.settings.crlDownloadMode;
        // Only modes 1 and 2 store the changed CRLs on disk; in the other modes the change is
        // forgotten.
        if (mode == 1 || mode == 2)
            e.store->saveCrlCache(e.crlPath.c_str());
        TrustStore::clearCacheChanged();
    }
    if (!e.report)
        return 0;
    // A report that cannot be written is a failure the caller must see.
    const bool written = writeReport(e.report.get());
    // Dropped even when writing failed, so the next ostrelVerify starts a new report and a second
    // ostrelFinish returns 0.
    e.report.reset();
    return written ? 1 : 0;
}

int ostrelVerifyFile(const char* path, const char* second, int extract) {
    const int result = ostrelVerify(path, second, extract);
    // The report is finished for a failed verification too, as it holds the reasons; a result
    // other than 0 needs both steps to succeed.
    return ostrelFinish() ? result : 0;
}

void ostrelFreeReport(void) {
    engine().report.reset();
}

int ostrelRefreshCrlCache(void) {
    if (!ready())
        return 0;
    // With a server the local cache is not used, so there is nothing to refresh.
    if (remote())
        return 1;
    Engine& e = engine();
    loadStores();
    if (!e.store->refreshCrlCache()) {
        logStatus(5151);
        return 0;
    }
    if (!TrustStore::isCacheChanged())
        return 1;
    if (!e.store->saveCrlCache(e.crlPath.c_str())) {
        logStatus(5155);
        return 0;
    }
    // Cleared only after the cache was saved, so that after a failed save a later call still sees
    // the change.
    TrustStore::clearCacheChanged();
    return 1;
}

namespace {

// Adds certificates to the loaded CA list by the store's operation; 5195 logged on failure.
int addToCaList(const char* path, unsigned char (TrustStore::*add)(const char*)) {
    if (!ready() || !path)
        return 0;
    if (remote())
        return 1;
    Engine& e = engine();
    // The saved list is loaded first, so that the new certificates join it.
    if (!e.caListLoaded)
        e.caListLoaded = e.store->loadCaList(e.caPath.c_str()) != 0;
    if (!(e.store.get()->*add)(path)) {
        logStatus(5195);
        return 0;
    }
    return 1;
}

}  // namespace

int ostrelAddCaCertificate(const char* path) {
    return addToCaList(path, &TrustStore::addCaCertificateFile);
}

int ostrelAddCaCertificatesPem(const char* path) {
    return addToCaList(path, &TrustStore::addCertificateFile);
}

int ostrelAddTrustedListCertificates(const char* path) {
    return addToCaList(path, &TrustStore::addTrustedListFile);
}

namespace {

// The DER of the certificate file (DER, or PEM / Base64 text); empty when it holds none.
std::vector<unsigned char> certificateFileDer(const char* path) {
    Buffer file;
    if (!file.loadFile(path) || file.getLength() == 0)
        return {};
    // 0x30 is the tag that starts a DER certificate. Base64 text cannot begin with it in this
    // form: its usual first letter "M" is 0x4D and PEM starts with a dash, so other files are read
    // again as text.
    if (file.getData()[0] != 0x30 && !file.loadPemFile(path, nullptr))
        return {};
    // Decoding must start at the first byte, whichever way the buffer was filled.
    file.setPosition(0);
    Certificate certificate;
    if (certificate.decode(&file) != 1)
        return {};
    Buffer encoded;
    certificate.encode(&encoded);
    // The certificate's own encoding is returned, not the file's content, because the caller
    // compares it with the signer of a list.
    return {encoded.getData(), encoded.getData() + encoded.getLength()};
}

// The CA list as saved before, the CRLs to be reloaded.
void restoreCaList() {
    // Undoes changes in memory by going back to the saved file, which ostrelImportTrustedList
    // replaces only as its last step.
    Engine& e = engine();
    e.store->clearAll();
    e.caListLoaded = e.store->loadCaList(e.caPath.c_str()) != 0;
    e.crlCacheLoaded = false;
}

}  // namespace

// Adds the given certificate to the CA list for the time of the check, verifies the list with it,
// and only then replaces the store's content. Finish any open report before the call, because the
// report used here is thrown away along with all it holds.
int ostrelImportTrustedList(const char* listPath, const char* certificatePath) {
    if (!ready() || !listPath || !certificatePath)
        return 0;
    Engine& e = engine();
    const std::vector<unsigned char> signer = certificateFileDer(certificatePath);
    if (signer.empty() || !ostrelAddCaCertificate(certificatePath))
        return 0;
    const int verified = ostrelVerify(listPath, nullptr, 0);
    ostrelFreeReport();
    // Only a list whose every check passed and that this very certificate signed is taken.
    if (verified != 1 || e.verifier->getStatus() != -1 || !e.verifier->signedBy(signer)) {
        restoreCaList();
        return 0;
    }
    e.store->clearAll();
    // Replacing and saving count as one step: if either fails, the list saved before is loaded
    // again.
    if (!e.store->replaceWithTrustedListFile(listPath) || !e.store->saveCaList(e.caPath.c_str())) {
        restoreCaList();
        return 0;
    }
    e.caListLoaded = true;
    // Emptying the store makes the CRL cache due for loading again.
    e.crlCacheLoaded = false;
    return 1;
}

int ostrelGetStatus(void) {
    // Before ostrelInit and after a shutdown the answer is -1, the same value as a status without
    // remark.
    return ready() ? engine().verifier->getStatus() : -1;
}

const char* ostrelGetVersion(void) {
    return VerificationReport::release;
}

int ostrelIsTrustedIssuer(const unsigned char* der, int length) {
    if (!ready() || !der || length <= 0)
        return 0;
    Engine& e = engine();
    if (!e.caListLoaded)
        e.caListLoaded = e.store->loadCaList(e.caPath.c_str()) != 0;
    Buffer b;
    b.attach(der, uint32_t(length));
    Certificate certificate;
    if (certificate.decode(&b) != 1)
        return 0;
    // The certificate must verify under a trusted CA, not merely name one.
    CertificateValidator validator(e.device.get(), e.store.get());
    // With the CRL and validity checks off, neither revocation nor dates decide the answer.
    validator.setCrlCheck(0);
    validator.setCaCrlCheck(0);
    validator.setValidityCheck(0);
    return validator.checkCertificate(&certificate, 0, nullptr) ? 1 : 0;
}

// Builds the path for extracted content: "in/report.pdf.p7m" with the folder "out" gives
// "out/report.pdf". The caller frees the result with free; null means that no usable name is left.
char* ostrelExtractName(const char* folder, const char* path) {
    if (!folder || !path)
        return nullptr;
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    for (const char* suffix : {".p7m", ".m7m", ".tsd"}) {
        // Removes a further envelope suffix in any case, with all that follows it: "a.pdf.P7M.p7m"
        // is first cut to "a.pdf.P7M" and here to "a.pdf".
        const char* found = strcasestr(name.c_str(), suffix);
        if (found)
            name.erase(size_t(found - name.c_str()));
    }
    const std::string base = slash ? std::string(path, size_t(slash - path)) : std::string();
    const std::string folderText = folder;
    const std::string inputName = slash ? slash + 1 : path;
    // ".p7m" leaves no name at all. An input without a dot keeps its name, so in its own folder
    // the output would overwrite it; both cases give null.
    if (name.empty() || (folderText == (slash ? base : ".") && name == inputName))
        return nullptr;
    return strdup((folderText + "/" + name).c_str());
}

}  // extern "C"
