/*
 * Carries out signing, time-stamping, encryption, verification and certificate queries by putting
 * calls to the cv functions in the order they need. Most token operations go through openModule,
 * logIn and findId; when one of these fails it keeps the error text and finalises the session
 * itself, so the caller only returns. Signatures and envelope stamps finish in endSigning, or
 * unload the module directly when the stamp could not be had. Stamped operations ask for the stamp
 * with askStamp and then take the reply from the same CssmLayer. lastError and lastFlags are
 * shared by all callers and outlive each call.
 */
#include "SignUtilities.h"

#include "CssmLayer.h"
#include "TokenSession.h"
#include "certificates.h"
#include "cvCertificateText.h"
#include "cvCrypto.h"
#include "cvVerifier.h"
#include "desktopSettings.h"
#include "serviceFolders.h"
#include "timeStampReply.h"
#include "tsaSettings.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <QFile>
#include <QSaveFile>
#include <QVariantMap>

#include <cstdio>
#include <vector>

namespace {

// Success does not clear it, so it tells something only right after a call that failed and kept
// its text.
QString lastError;
// Set to 0 by each openModule and filled only when the token refuses a login, so it stays 0 for a
// PIN that was too long to be tried.
unsigned long lastFlags = 0;

// CKA_IDs are found into this much room.
constexpr size_t idRoom = 1024;
// The first room of the certificate listing; it grows until the listing fits.
constexpr size_t listingRoom = 4096;
constexpr size_t certificateRoom = 8000;
constexpr size_t subjectRoom = 64;
constexpr size_t cardInfoRoom = 4096;
constexpr const char* errorPrefix = "Errore: ";

// The format must hold exactly one %s, which takes the text as UTF-8.
void log(const char* format, const QString& text) {
    fprintf(stderr, format, text.toUtf8().constData());
    fputc('\n', stderr);
}

// Keeps the text of the last error, logged with the format.
void keepFailure(const char* format = nullptr) {
    // The text is that of the latest cv error, so this is called before the session is finalised
    // or the module unloaded.
    lastError = QString::fromUtf8(cvGetErrorText());
    if (format)
        log(format, lastError);
}

// The pointer from constData() is good only while the returned array lives. Written inside a
// call's arguments, as below, the array lasts until that call has returned.
QByteArray pathOf(const QString& path) {
    return QFile::encodeName(path);
}

// The PIN's bytes, wiped when they go.
class PinBytes {
public:
    explicit PinBytes(const QString& pin) : bytes(pin.toUtf8()) {}
    // Copies of a QByteArray share one buffer, and data() makes a separate one when it is shared.
    // With two copies, the wipe would clear a fresh duplicate and leave the PIN in the other.
    PinBytes(const PinBytes&) = delete;
    PinBytes& operator=(const PinBytes&) = delete;
    ~PinBytes() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
    const char* text() const { return bytes.constData(); }

private:
    QByteArray bytes;
};

// Step 1 of a token cycle: 0 with the session open, else the result with the session finalised.
int openModule(const QString& module, bool logged = true) {
    lastFlags = 0;
    const int result = cvInitialize(nullptr, pathOf(module).constData(), 0);
    if (result != 0) {
        keepFailure(logged ? "loading pkcs11 engine failed: %s" : nullptr);
        cvFinalize();
    }
    return result;
}

// Step 2: the login; a PIN longer than the token takes is refused before it is tried. A PIN the
// token refused leaves the token's flags read.
long logIn(const QString& pin) {
    // Preset so that a PIN refused for its length takes the same failure path as one the token
    // refused.
    long rv = CKR_PIN_LEN_RANGE;
    if (pin.size() > SignUtilities::pinMaxLength) {
        cvSetLastError(CKR_PIN_LEN_RANGE);
    } else {
        PinBytes bytes(pin);
        rv = cvLogin(bytes.text());
        // The flags must be read now, while the session is still initialised, since it is
        // finalised a few lines below.
        if (rv != CKR_OK)
            lastFlags = SignUtilities::tokenFlags();
    }
    if (rv != CKR_OK) {
        keepFailure("login failed: %s");
        cvFinalize();
    }
    return rv;
}

// Step 3: the CKA_ID of the signing or the encryption certificate; -1 with the session finalised.
int findId(bool encryption, std::vector<unsigned char>* id) {
    id->assign(idRoom, 0);
    size_t length = idRoom;
    const int result =
        encryption ? FindEncryptionCKAID(id->data(), &length) : FindCKAID(id->data(), &length);
    // A length still equal to the room means that nothing was found, although the call succeeded.
    // With a room of 1024, a 20-byte identifier sets the length to 20; a length left at 1024
    // becomes cvErrNoSigningKey.
    if (result == 0 && length == idRoom)
        cvSetLastError(cvErrNoSigningKey);
    if (result != 0 || length == idRoom) {
        keepFailure("FindCKAID failed: %s");
        cvFinalize();
        return -1;
    }
    id->resize(length);
    return 0;
}

// Steps 1 to 3 for a signature: 0 with the CKA_ID, else the failing step's result.
int openForSigning(const QString& module, const QString& pin, std::vector<unsigned char>* id,
                   bool logged = true) {
    // No step needs cleaning up after here, because a failing one has already finalised the
    // session.
    if (int result = openModule(module, logged); result != 0)
        return result;
    if (long rv = logIn(pin); rv != CKR_OK)
        return int(rv);
    return findId(false, id);
}

// Step 5 of a signing: success finalises; a failure keeps its text and unloads the module
// without closing the session, so that the module's state is not disturbed.
int endSigning(int result, const char* failureLine) {
    if (result == 0) {
        cvFinalize();
        return 0;
    }
    keepFailure(failureLine);
    cvUnload();
    return result;
}

using Signer = int (*)(const unsigned char*, size_t, const char*, const char*);

int signWith(Signer sign, const QString& document, const QString& output, const QString& pin,
             const QString& module) {
    std::vector<unsigned char> id;
    if (int result = openForSigning(module, pin, &id); result != 0)
        return result;
    return endSigning(
        sign(id.data(), id.size(), pathOf(document).constData(), pathOf(output).constData()),
        "cvSignFile failed: %s");
}

// The service's stamp of the hash into the CssmLayer: 0, or non-zero with the failure kept.
int askStamp(CssmLayer* cssm, const char* hash, const QString& user, const QString& password) {
    // A missing CssmLayer counts as a failed mark, so once this has returned 0 the caller may use
    // cssm without testing it.
    const int result = cssm ? cssm->writeTemporalMarkForCadesT(
                                  tsaServiceUrl(), hash, user.toStdString(), password.toStdString())
                            : CssmLayer::markFailed;
    if (result != 0)
        keepFailure("cvAskToMArk failed: %s");
    return result;
}

bool isFirstLaunch() {
    // The setting is kept as text, and an absent one counts as the first launch.
    return desktopSettings().value("isFirstLaunch", "YES").toString() == "YES";
}

void setLaunched() {
    QSettings settings = desktopSettings();
    settings.setValue("isFirstLaunch", "NO");
    settings.sync();
}

// The verification engine's start of this launch: 1 when ready.
int startVerifier() {
    // The folder must end with a separator, because file names are joined straight onto it.
    const std::string temporary = serviceTemporaryFolder();
    return cvVerifierInit(serviceDataFolder().c_str(), temporary.c_str(),
                          (temporary + "log.xml").c_str(), 2);
}

// The certificate listing, with room that grows until it fits; false with the failure stored.
bool certificateListing(std::string* listing) {
    for (size_t room = listingRoom;; room *= 2) {
        std::vector<char> text(room);
        size_t size = room;
        if (cvFindCertsInfo(text.data(), &size) < 0)
            return false;
        // A size equal to the room is taken as a listing that did not fit. One of exactly 4096
        // bytes is therefore fetched again with 8192, where its size differs from the room.
        if (size != room) {
            listing->assign(text.data(), size);
            return true;
        }
    }
}

// The CKA_ID texts of the listing, each as cut between its marker and the next "Issuer:".
QStringList listedIds(const std::string& listing) {
    QStringList ids;
    // The first marker is searched with its trailing space, 9 characters, and the later ones
    // without it, 8 characters. In a listing with "CKA_ID : 01" and then "CKA_ID : 02", the second
    // cut begins with a space, so the caller has to trim the texts.
    size_t marker = listing.find("CKA_ID : ");
    size_t markerLength = 9;
    while (marker != std::string::npos) {
        const size_t from = marker + markerLength;
        const size_t issuer = listing.find("Issuer:", from);
        // An identifier with no "Issuer:" after it cannot be delimited and is left out.
        if (issuer == std::string::npos)
            break;
        ids << QString::fromLatin1(listing.substr(from, issuer - from));
        marker = listing.find("CKA_ID :", issuer);
        markerLength = 8;
    }
    return ids;
}

QVariantList errorList(const QString& text) {
    return QVariantList{text};
}

// der must already be cut to the certificate's real length, because its whole size is parsed and
// copied into the entry.
QVariantMap certificateEntry(const QString& idText, const std::vector<unsigned char>& der) {
    char subject[subjectRoom] = {};
    cvCertSubjectText(der.data(), der.size(), subject, sizeof subject);
    QVariantMap entry;
    entry["ckaid"] = idText;
    entry["subject"] = QString::fromLatin1(subject);
    entry["isTrusted"] =
        cvVerifierIsTrustedIssuer(der.data(), der.size()) ? "trusted" : "not trusted";
    // This constructor copies the bytes, so the entry does not depend on der afterwards.
    entry["certificate"] =
        QByteArray(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()));
    return entry;
}

QString nameEntry(X509_NAME* name, int nid) {
    return QString::fromStdString(nameEntryText(name, nid));
}

// Given name and surname of the first listed certificate whose subject has a given name.
bool holderName(QString* given, QString* surname) {
    std::vector<TokenCertificate> certificates;
    if (!tokenCertificates(&certificates))
        return false;
    for (const TokenCertificate& c : certificates) {
        // d2i_X509 moves the pointer it is given past what it parsed, hence a separate one. The
        // X509 it returns belongs to this loop, which frees it once the names are copied out.
        const unsigned char* p = c.value.data();
        X509* x = d2i_X509(nullptr, &p, long(c.value.size()));
        if (!x)
            continue;
        *given = nameEntry(X509_get_subject_name(x), NID_givenName);
        *surname = nameEntry(X509_get_subject_name(x), NID_surname);
        X509_free(x);
        if (!given->isEmpty())
            return true;
    }
    // Finding no given name is not a failure; false means only that the certificates could not be
    // listed. given is then empty and surname is that of the last certificate that could be
    // parsed, if there was one.
    return true;
}

}  // namespace

int SignUtilities::signFile(const QString& document, const QString& output, const QString& pin,
                            const QString& module, bool) {
    return signWith(cvSignFile, document, output, pin, module);
}

int SignUtilities::signFileDetached(const QString& document, const QString& output,
                                    const QString& pin, const QString& module, bool) {
    return signWith(cvSignFileDetached, document, output, pin, module);
}

// Signs first, then has the hash from that signature stamped, then puts the reply into the
// envelope at the same output path. The module stays open throughout, the request to the stamping
// service included.
int SignUtilities::signFileCadesT(const QString& document, const QString& output,
                                  const QString& user, const QString& password, const QString& pin,
                                  const QString& module, CssmLayer* cssm, bool detached) {
    std::vector<unsigned char> id;
    if (int result = openForSigning(module, pin, &id); result != 0)
        return result;
    const QByteArray out = pathOf(output);
    char hash[65] = {};
    std::vector<char> certificate(certificateRoom);
    size_t certificateLength = certificate.size();
    int result =
        cvSignFileForCadesT(id.data(), id.size(), pathOf(document).constData(), out.constData(),
                            hash, certificate.data(), &certificateLength, detached);
    if (result != 0)
        return endSigning(result, "cvSignFile failed: %s");
    // askStamp has already kept and logged its failure, so the module is only unloaded here;
    // endSigning would keep the text again under another heading.
    if (result = askStamp(cssm, hash, user, password); result != 0) {
        cvUnload();
        return result;
    }
    const QByteArray reply = QString::fromStdString(cssm->temporalMark()).toLatin1();
    return endSigning(cvMakeMarkT(out.constData(), reply.constData(), size_t(reply.size())),
                      "cvMakeMarkT failed: %s");
}

// Differs from signFileCadesT only in logging the output path first.
int SignUtilities::firmaMarcaturaTemporaleFile(const QString& document, const QString& output,
                                               const QString& user, const QString& password,
                                               const QString& pin, const QString& module,
                                               CssmLayer* cssm, bool detached) {
    log("outFile: %s", output);
    return signFileCadesT(document, output, user, password, pin, module, cssm, detached);
}

// Adds a stamp to an envelope that is already signed, so there is no login and no search for a
// certificate, and no PIN is asked for.
int SignUtilities::markFileCadesT(const QString& envelope, const QString& module,
                                  const QString& output, const QString& user,
                                  const QString& password, bool, CssmLayer* cssm) {
    if (int result = openModule(module); result != 0)
        return result;
    char hash[65] = {};
    int result = cvMakeCadesT(pathOf(envelope).constData(), nullptr, nullptr, hash);
    if (result != 0)
        return endSigning(result, "cvPrepareForMakeCades_T failed: %s");
    if (result = askStamp(cssm, hash, user, password); result != 0) {
        cvUnload();
        return result;
    }
    const std::string& reply = cssm->temporalMark();
    fprintf(stderr, "%s\n", reply.c_str());
    // This call is given the output and the reply but neither the envelope nor the hash, so it
    // belongs after cvMakeCadesT within the same module session.
    return endSigning(cvMakeMarkTForFile(pathOf(output).constData(), reply.data(), reply.size()),
                      "cvMakeMarkT failed: %s");
}

// Stamps a plain file without opening a module or logging in, and writes the service's reply as
// the output. Every failure gives -1.
int SignUtilities::markFileNotSigned(const QString& file, const QString& output,
                                     const QString& user, const QString& password,
                                     CssmLayer* cssm) {
    char hash[65] = {};
    if (cvPrepareForMakeCades_T(pathOf(file).constData(), hash) != 0) {
        keepFailure("cvPrepareForMakeCades_T failed: %s");
        cvUnload();
        return -1;
    }
    if (askStamp(cssm, hash, user, password) != 0) {
        cvUnload();
        return -1;
    }
    const std::string& reply = cssm->temporalMark();
    // The hash arrives as hexadecimal text and the check needs raw bytes. The identifier passed
    // below is that of SHA-256, so 64 digits become 32 bytes, and the array of 65 leaves room for
    // the terminator.
    const QByteArray digest = QByteArray::fromHex(hash);
    std::vector<unsigned char> token;
    // The reply must match this file's digest before anything is written. The check also hands out
    // the token, but the output receives the whole reply.
    if (checkTimeStampReply(reinterpret_cast<const unsigned char*>(reply.data()), reply.size(),
                            "2.16.840.1.101.3.4.2.1",
                            reinterpret_cast<const unsigned char*>(digest.constData()),
                            size_t(digest.size()), &token) != ReplyCheck::accepted) {
        cvSetLastError(cvErrTimeStampResponse);
        keepFailure("cvAskToMArk failed: %s");
        return -1;
    }
    // QSaveFile replaces the output only at commit, so a failed or short write leaves an earlier
    // file as it was.
    QSaveFile out(output);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(reply.data(), qint64(reply.size())) != qint64(reply.size()) || !out.commit()) {
        fprintf(stderr, "Error writing file at %s\n%s\n", pathOf(output).constData(),
                out.errorString().toUtf8().constData());
        return -1;
    }
    return 0;
}

int SignUtilities::encryptDocument(const QString& document, const QString& output,
                                   const QString& pin, const QString& module) {
    if (int result = openModule(module); result != 0)
        return result;
    std::vector<unsigned char> id;
    // The certificate is looked for before the login, so a token without one is turned away with
    // no PIN attempt made. decryptDocument does it the other way round.
    if (findId(true, &id) != 0)
        return -1;
    if (long rv = logIn(pin); rv != CKR_OK)
        return int(rv);
    if (cvEncodeSC(pathOf(document).constData(), pathOf(output).constData(), id.data(),
                   id.size()) != 0) {
        keepFailure("cvEncodeSC failed: %s");
        cvFinalize();
        return 1;
    }
    cvFinalize();
    return 0;
}

// A failed opening or login gives its own code, a certificate not found gives -1 and a failed
// decryption gives 1; the session is finalised in each case.
int SignUtilities::decryptDocument(const QString& envelope, const QString& output,
                                   const QString& pin, const QString& module) {
    if (int result = openModule(module); result != 0)
        return result;
    if (long rv = logIn(pin); rv != CKR_OK)
        return int(rv);
    std::vector<unsigned char> id;
    if (findId(true, &id) != 0)
        return -1;
    if (cvDecodeSC(pathOf(envelope).constData(), pathOf(output).constData(), nullptr, id.data(),
                   id.size()) != 0) {
        keepFailure("cvDecodeSC failed: %s");
        cvFinalize();
        return 1;
    }
    cvFinalize();
    return 0;
}

int SignUtilities::verifyCryptedFile(const QString& file, bool crl) {
    if (isFirstLaunch()) {
        // A failed start returns before setLaunched, so the setting stays as it was and the next
        // call tries again.
        if (const int ready = startVerifier(); ready != 1) {
            fprintf(stderr, "Errore di inizializzazione\n");
            return ready;
        }
    }
    const std::string temporary = serviceTemporaryFolder();
    cvVerifierSetReportPath((temporary + "output.xml").c_str());
    // All three switches are set on each call, before the verification they govern, so an earlier
    // call's choice does not carry over.
    cvVerifierSetCrlCheckPkcs7(crl);
    cvVerifierSetCrlCheckTimeStamp(crl);
    cvVerifierSetCaCrlCheck(crl);
    const int result = cvVerifierVerifyFile(pathOf(file).constData(), temporary.c_str(), 1);
    // Reached whatever the verification found, because the setting records that the engine was
    // started and not that the file was good.
    setLaunched();
    return result;
}

// Returns one map for each certificate, or a list holding a single error text. Callers should tell
// them apart by the element's type, since the text for a failed engine start lacks the usual
// prefix. Errors go into the result and not into lastError.
QVariantList SignUtilities::showAllCertificates(const QString& module) {
    if (cvInitialize(nullptr, module.toUtf8().constData(), 0) != 0) {
        const QString text = errorPrefix + QString::fromUtf8(cvGetErrorText());
        cvFinalize();
        return errorList(text);
    }
    if (isFirstLaunch()) {
        if (startVerifier() != 1) {
            cvFinalize();
            return errorList("Errore Inizializzazione Ostrel");
        }
        setLaunched();
    }
    std::string listing;
    if (!certificateListing(&listing)) {
        const QString text = errorPrefix + QString::fromUtf8(cvGetErrorText());
        cvFinalize();
        return errorList(text);
    }
    QVariantList entries;
    for (const QString& cut : listedIds(listing)) {
        const QString idText = cut.trimmed();
        const std::vector<unsigned char> id = ckaIdFromText(idText.toLatin1().toStdString());
        std::vector<unsigned char> der(certificateRoom);
        const long n = cvReadCertByCKAID("DER", id.data(), id.size(), der.data(), der.size());
        // One certificate that cannot be read ends the listing, and the entries gathered so far
        // are dropped for the error text.
        if (n < 0) {
            const QString text = errorPrefix + QString::fromUtf8(cvGetErrorText());
            cvFinalize();
            return errorList(text);
        }
        // Cuts the buffer from its full room to the n bytes read, as certificateEntry requires.
        der.resize(size_t(n));
        entries << certificateEntry(idText, der);
    }
    cvFinalize();
    return entries;
}

QString SignUtilities::certName(const QString& module) {
    log("%s", module);
    QString given, surname;
    // holderName runs only when the module was initialised. Either failure ends in the same place,
    // and its text is returned where the name would be.
    if (cvInitialize(nullptr, pathOf(module).constData(), 0) != 0 ||
        !holderName(&given, &surname)) {
        const QString text = errorPrefix + QString::fromUtf8(cvGetErrorText());
        cvFinalize();
        return text;
    }
    cvFinalize();
    return refactorAttributeName(given) + " " + refactorAttributeName(surname);
}

QString SignUtilities::getCardInfo(const QString& module) {
    if (openModule(module) != 0)
        return {};
    // The room starts zeroed, so if the call fails without writing anything the result is an empty
    // string; the reason is then in lastError.
    std::vector<char> text(cardInfoRoom);
    if (cvGetCardInfo(text.data(), text.size()) != 0)
        keepFailure("loading pkcs11 engine failed: %s");
    cvFinalize();
    return QString::fromLatin1(text.data());
}

QString SignUtilities::lastErrDesc() {
    return lastError;
}

unsigned long SignUtilities::lastTokenFlags() {
    return lastFlags;
}

// Asks the token now, unlike lastTokenFlags, which returns what the last refused login left. A 0
// can mean no open session, a failed query or a token with no flags set.
unsigned long SignUtilities::tokenFlags() {
    TokenSession& session = tokenSession();
    if (!session.functionList || !session.initialised)
        return 0;
    CK_TOKEN_INFO info{};
    if (session.functionList->C_GetTokenInfo(session.slotId, &info) != CKR_OK)
        return 0;
    return info.flags;
}

QString SignUtilities::refactorAttributeName(const QString& text) {
    if (text.isEmpty())
        return text;
    // Only the first character keeps its case, so "ROME" becomes "Rome" and "NEW YORK" becomes
    // "New york".
    return text.left(1) + text.mid(1).toLower();
}

QString SignUtilities::tempFilep7mFromFile(const QString& path) {
    return QString::fromStdString(CssmLayer::tempFilep7mOfFile(path.toStdString()));
}
