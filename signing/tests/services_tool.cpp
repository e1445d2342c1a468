// The signing service classes from the command line, for the tests that drive them as the desktop
// program does. Secrets come as lines of standard input (PIN first, then the time-stamp service's
// user and password), never as arguments; the service address from NEXA_TSA_URL; user settings
// under XDG_CONFIG_HOME. The last line written is the result text; the exit status is 0 only on
// success.
//   services_tool pades MODULE IN OUT [--marked] [--reason R] [--location L] [--pos X Y]
//   services_tool sign|cadest MODULE DOC OUT [--detached]
//   services_tool encrypt|decrypt MODULE IN OUT
//   services_tool certname|cardinfo|certs MODULE
//   services_tool marknotsigned FILE OUT
//   services_tool markcadest MODULE ENVELOPE OUT
//   services_tool verify FILE... [--crl]
//   services_tool m7m pack ENVELOPE REPLY M7M | m7m unpack M7M ENVELOPE REPLY
//   services_tool cssmverify ENVELOPE CONTENT | signers ENVELOPE | digest FILE
#include "CssmLayer.h"
#include "SecretLine.h"
#include "SignUtilities.h"
#include "padesUtilities.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <string>

namespace {

// The secret as the service classes take it.
QString secret(const SecretLine& line) {
    // The lines are read where the SecretLine objects are declared, so their declaration order
    // must match the order of standard input. This conversion can then stand among call arguments,
    // whose evaluation order C++ leaves open.
    return QString::fromStdString(line.value());
}

// Callers return this value straight from main, so the text must be the last thing they print.
int result(const QString& text, bool ok) {
    printf("%s\n", text.toUtf8().constData());
    return ok ? 0 : 1;
}

// For calls where 0 means success. The error description is fetched right here, so no other
// SignUtilities call should come between the failing one and this.
int code(int value) {
    return result(value == 0
                      ? "OK"
                      : "ERRORE " + QString::number(value) + ": " + SignUtilities::lastErrDesc(),
                  value == 0);
}

// Returns the argument offset places after the name, or an empty string when the name is missing
// or the list ends first. With "--pos 10 20", offset 1 gives "10" and offset 2 gives "20".
QString option(const QStringList& args, const QString& name, int offset = 1) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + offset < args.size() ? args[at + offset] : QString();
}

int pades(const QStringList& a) {
    // The PIN is declared before the marked branch because its line comes first. Without --marked
    // no further line is read, and user and password stay empty.
    SecretLine pin;
    const bool marked = a.contains("--marked");
    QString user, password;
    if (marked) {
        SecretLine u, p;
        user = secret(u);
        password = secret(p);
    }
    const bool placed = a.contains("--pos");
    CssmLayer cssm;
    cssm.attach();
    // The command line has MODULE IN OUT, but the call takes the input, the output, the PIN and
    // then the module, hence a[1], a[2], a[0]. Both coordinates are -1 when --pos is absent. The
    // call answers with text, and exactly "OK" counts as success.
    const QString text = padesUtilities::signPadesFile(
        a[1], a[2], secret(pin), a[0], user, password, option(a, "--reason"),
        option(a, "--location"), QString(), placed ? option(a, "--pos").toDouble() : -1,
        placed ? option(a, "--pos", 2).toDouble() : -1, marked, &cssm);
    return result(text, text == "OK");
}

int sign(const QStringList& a, bool stamped) {
    const bool detached = a.contains("--detached");
    SecretLine pin;
    // Plain signing returns before the time-stamp lines are declared, so it needs just the PIN on
    // standard input.
    if (!stamped)
        return code(detached ? SignUtilities::signFileDetached(a[1], a[2], secret(pin), a[0], false)
                             : SignUtilities::signFile(a[1], a[2], secret(pin), a[0], false));
    SecretLine user, password;
    CssmLayer cssm;
    return code(SignUtilities::signFileCadesT(a[1], a[2], secret(user), secret(password),
                                              secret(pin), a[0], &cssm, detached));
}

int envelope(const QStringList& a, bool encrypting) {
    // The PIN line is read for encryption as well as decryption.
    SecretLine pin;
    return code(encrypting ? SignUtilities::encryptDocument(a[1], a[2], secret(pin), a[0])
                           : SignUtilities::decryptDocument(a[1], a[2], secret(pin), a[0]));
}

int certs(const QString& module) {
    const QVariantList entries = SignUtilities::showAllCertificates(module);
    // A list holding one string instead of a map is how a failure arrives; that string becomes the
    // result text.
    if (entries.size() == 1 && entries[0].typeId() == QMetaType::QString)
        return result(entries[0].toString(), false);
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        // ckaid, subject and certificate are written in hex, so whatever bytes they hold, each
        // stays on one line that a test can split at the equals sign.
        printf("ckaid=%s\n", map["ckaid"].toString().toUtf8().toHex().constData());
        printf("subject=%s\n", map["subject"].toString().toUtf8().toHex().constData());
        printf("isTrusted=%s\n", map["isTrusted"].toString().toUtf8().constData());
        printf("certificate=%s\n", map["certificate"].toByteArray().toHex().constData());
    }
    return result("OK", true);
}

int markNotSigned(const QStringList& a) {
    // No module and no PIN are involved, so the first line of standard input is already the user.
    SecretLine user, password;
    CssmLayer cssm;
    return code(
        SignUtilities::markFileNotSigned(a[0], a[1], secret(user), secret(password), &cssm));
}

int markCadesT(const QStringList& a) {
    SecretLine user, password;
    CssmLayer cssm;
    // The envelope goes before the module here: "markcadest M E O" arrives as a = {M, E, O} and is
    // passed on as E, M, O.
    return code(SignUtilities::markFileCadesT(a[1], a[0], a[2], secret(user), secret(password),
                                              false, &cssm));
}

int verify(QStringList files) {
    // removeAll both detects the flag and takes it out, wherever it stands, so that it is not
    // treated as a file name.
    const bool crl = files.removeAll("--crl") > 0;
    int last = 0;
    for (const QString& file : files) {
        last = SignUtilities::verifyCryptedFile(file, crl);
        printf("verify %d\n", last);
    }
    // The sense is the reverse of code(): a nonzero value from verifyCryptedFile means verified.
    // The closing text follows the last file; the values of the others are in their own "verify"
    // lines.
    return result(last ? "OK" : "NON VERIFICATO", last != 0);
}

int m7m(const QStringList& a) {
    CssmLayer cssm;
    // The encoded names are kept in variables because constData() points into them and must stay
    // valid during the calls below.
    const QByteArray first = QFile::encodeName(a[1]), second = QFile::encodeName(a[2]);
    if (a[0] == "pack") {
        QFile reply(a[2]);
        if (!reply.open(QIODevice::ReadOnly))
            return result("reply unreadable", false);
        // The reply has to be in the layer before MIMEPack is called, as that call receives just
        // the envelope and the output name.
        cssm.setTemporalMark(reply.readAll().toStdString());
        return code(cssm.MIMEPack(first.constData(), QFile::encodeName(a[3]).constData()));
    }
    const int unpacked = cssm.MIMEUnpack(first.constData(), second.constData());
    if (unpacked != 0)
        return code(unpacked);
    QFile reply(a[3]);
    if (!reply.open(QIODevice::WriteOnly))
        return result("reply not written", false);
    // MIMEUnpack leaves the reply in the layer. It is written with its explicit size because it
    // may be binary and contain zero bytes.
    reply.write(cssm.temporalMark().data(), qint64(cssm.temporalMark().size()));
    return code(0);
}

int cssmVerify(const QStringList& a) {
    CssmLayer cssm;
    const int r =
        cssm.verify(QFile::encodeName(a[0]).constData(), QFile::encodeName(a[1]).constData());
    // verified() is read after verify() and printed on its own line; the exit status depends on
    // the return code alone.
    printf("verified %d\n", cssm.verified());
    return code(r);
}

int signers(const QString& path) {
    CssmLayer cssm;
    const int r = cssm.getCertificateInfo(QFile::encodeName(path).constData());
    // The signers that the layer reports are listed before the return code is judged, so lines can
    // appear ahead of an error text.
    for (int i = 0; i < cssm.signersNum(); ++i) {
        const std::vector<unsigned char> der = cssm.certificateAtIndex(size_t(i));
        printf("%d subjectCN=%s issuerCN=%s certificate=%s\n", i, cssm.subjectCN(size_t(i)).c_str(),
               cssm.issuerCN(size_t(i)).c_str(),
               QByteArray(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()))
                   .toHex()
                   .constData());
    }
    return code(r);
}

int digest(const QString& path) {
    CssmLayer cssm;
    const int r = cssm.digest(QFile::encodeName(path).constData());
    // The overload with a path computes the digest and the one without arguments reads it back, so
    // it is printed after a success only.
    if (r == 0)
        printf("%s\n", cssm.digest().c_str());
    return code(r);
}

int usage() {
    fprintf(stderr, "usage: services_tool COMMAND ARGUMENTS (see the source's head)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    // Arguments start after the command name, so args[0] is argv[2]. The handlers index their list
    // unchecked and rely on the counts tested below: commands with options ask for at least n
    // arguments, the others for an exact number.
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const std::string command = argc > 1 ? argv[1] : "";
    const qsizetype n = args.size();
    if (command == "pades" && n >= 3)
        return pades(args);
    if ((command == "sign" || command == "cadest") && n >= 3)
        return sign(args, command == "cadest");
    if ((command == "encrypt" || command == "decrypt") && n == 3)
        return envelope(args, command == "encrypt");
    if (command == "certname" && n == 1)
        return result(SignUtilities::certName(args[0]), true);
    if (command == "cardinfo" && n == 1) {
        // An empty text is the sign of failure here, as getCardInfo returns no code.
        const QString text = SignUtilities::getCardInfo(args[0]);
        printf("%s", text.toLatin1().constData());
        return result(text.isEmpty() ? "ERRORE" : "OK", !text.isEmpty());
    }
    if (command == "certs" && n == 1)
        return certs(args[0]);
    if (command == "marknotsigned" && n == 2)
        return markNotSigned(args);
    if (command == "markcadest" && n == 3)
        return markCadesT(args);
    if (command == "verify" && n >= 1)
        return verify(args);
    if (command == "m7m" && n == 4 && (args[0] == "pack" || args[0] == "unpack"))
        return m7m(args);
    if (command == "cssmverify" && n == 2)
        return cssmVerify(args);
    if (command == "signers" && n == 1)
        return signers(args[0]);
    if (command == "digest" && n == 1)
        return digest(args[0]);
    // Unknown commands and wrong argument counts both end here with status 2, distinct from the 1
    // of a failed operation.
    return usage();
}
