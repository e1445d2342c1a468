// The service class through which the desktop program signs, time-stamps, encrypts, decrypts and
// verifies files and asks for the token's certificates. Each token method runs one whole token
// cycle: load the module and open the session, log in, choose the certificate, work, then finalise
// on success or unload after a failure, keeping the failure's text in lastErrDesc. Time-stamps are
// asked through the CssmLayer the caller passes. Main thread only.
#pragma once

#include <QString>
#include <QVariantList>

class CssmLayer;

class SignUtilities {
public:
    SignUtilities() = delete;

    // PINs longer than this are refused before they reach the token.
    static constexpr int pinMaxLength = 19;

    // Attached (.p7m) and detached (.p7s) CAdES-BES with the token's signing key: 0, or the
    // failing step's result (-1 when the token has no signing certificate).
    static int signFile(const QString& document, const QString& output, const QString& pin,
                        const QString& module, bool crypted);
    static int signFileDetached(const QString& document, const QString& output, const QString& pin,
                                const QString& module, bool crypted);
    // The same with a signature time-stamp of the service (CAdES-T).
    static int signFileCadesT(const QString& document, const QString& output, const QString& user,
                              const QString& password, const QString& pin, const QString& module,
                              CssmLayer* cssm, bool detached);
    static int firmaMarcaturaTemporaleFile(const QString& document, const QString& output,
                                           const QString& user, const QString& password,
                                           const QString& pin, const QString& module,
                                           CssmLayer* cssm, bool detached);
    // A signature time-stamp added to an envelope of one signer (a token must be present).
    static int markFileCadesT(const QString& envelope, const QString& module, const QString& output,
                              const QString& user, const QString& password, bool crypted,
                              CssmLayer* cssm);
    // The service's checked reply for the file's SHA-256, written as the .tsr text: 0, or -1 with
    // nothing written.
    static int markFileNotSigned(const QString& file, const QString& output, const QString& user,
                                 const QString& password, CssmLayer* cssm);

    static int encryptDocument(const QString& document, const QString& output, const QString& pin,
                               const QString& module);
    static int decryptDocument(const QString& envelope, const QString& output, const QString& pin,
                               const QString& module);
    // The verification engine's result byte; its report is output.xml of the temporary folder.
    static int verifyCryptedFile(const QString& file, bool crl);

    // One map per certificate ("ckaid", "subject", "isTrusted", "certificate"), or one text
    // starting with "Errore".
    static QVariantList showAllCertificates(const QString& module);
    // Given name and surname of the holder, or "Errore: " and the error text.
    static QString certName(const QString& module);
    // The module, slot and token report; empty when the module cannot be loaded.
    static QString getCardInfo(const QString& module);
    static QString lastErrDesc();
    // The token's flags (CK_TOKEN_INFO) read when the last token cycle's PIN was refused, before
    // the module went; 0 when that cycle's login did not fail. The PIN tries flags tell how near
    // the PIN is to being locked.
    static unsigned long lastTokenFlags();
    // The flags of the token of the open session; 0 without one.
    static unsigned long tokenFlags();
    // The first character kept, the rest in lower case.
    static QString refactorAttributeName(const QString& text);
    static QString tempFilep7mFromFile(const QString& path);
};
