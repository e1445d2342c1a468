/*
 * Verifies a signed file, reads the signers from the report and collects the extracted content in
 * a fresh folder made for this document. The job's call operator drives the rest: it clears old
 * output, runs verifiedEntries, then moves the content, or for M7m unpacks the file and checks its
 * time mark through CssmLayer. The engine writes to fixed places in the services' temporary
 * folder, so two jobs must not overlap. The extension helpers choose the road and the content's
 * name.
 */
#include "DocumentJob.h"

#include "signing/CssmLayer.h"
#include "signing/SignUtilities.h"
#include "signing/serviceFolders.h"
#include "verifier/ostrel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <vector>

namespace {

// The entries are lower case because previewKind lowers the suffix before it looks here.
const QStringList textTypes = {"txt", "sql", "rtf", "rtfd", "log"};
const QStringList pdfTypes = {"pdf"};
const QStringList imageTypes = {"tiff", "tif", "jpeg", "jpg", "gif", "png"};
const QStringList htmlTypes = {"html", "htm"};

// mkdtemp writes the final name over the six X, so it needs a writable copy that ends in a null
// byte. An empty result means that no folder was made.
QString makeOwnFolder() {
    std::string pattern = serviceTemporaryFolder() + "doc-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (serviceTemporaryFolder().empty() || !mkdtemp(path.data()))
        return {};
    return QString::fromLocal8Bit(path.data());
}

// Runs the steps in order and stops at the first that does not return 0, keeping that step's text.
// For "a.pdf.m7m" the envelope is "a.pdf.p7m" and the content "a.pdf", both in the document's
// folder. When only verificaHash fails, error stays empty and verified stays false. The caller
// must have checked that cssm is not null.
TimeMarkResult timeMarkRoad(const DocumentJob& job, const QString& folder) {
    TimeMarkResult mark;
    mark.tried = true;
    const QString content = folder + QLatin1Char('/') + QFileInfo(job.path).completeBaseName();
    const QByteArray envelope = QFile::encodeName(content + QStringLiteral(".p7m"));
    const QByteArray source = QFile::encodeName(content);
    CssmLayer* cssm = job.cssm;
    qInfo("MIMEUnpack: %s p7m: %s", qPrintable(job.path), envelope.constData());
    if (cssm->MIMEUnpack(QFile::encodeName(job.path).constData(), envelope.constData()) != 0) {
        mark.error = QStringLiteral("ERR: Errore di apertura del file marcato");
    } else if (cssm->verify(envelope.constData(), source.constData()) != 0) {
        mark.error = QStringLiteral("ERR: Errore di verifica del file marcato");
    } else if (cssm->getCertificateInfo(envelope.constData()) != 0) {
        mark.error = QStringLiteral("ERR: Errore di verifica certificati");
    } else if (cssm->digest(envelope.constData()) != 0) {
        mark.error = QStringLiteral("ERR: Errore di apertura del file marcato");
    } else if (cssm->verificaHash(job.markUrl) == 0) {
        mark.verified = true;
        mark.date = cssm->markDate();
        mark.serial = QString::fromStdString(cssm->markSerialNumber());
    }
    return mark;
}

}  // namespace

QList<Entry> verifiedEntries(const QString& path, bool crl, bool* verified) {
    const QString report =
        QString::fromStdString(serviceTemporaryFolder()) + QStringLiteral("output.xml");
    QFile::remove(report);
    *verified = SignUtilities::verifyCryptedFile(path, crl) != 0;
    return *verified ? Parser(report).signers() : QList<Entry>();
}

QString extractionTarget(const QString& path) {
    const std::string folder = serviceTemporaryFolder();
    char* name = ostrelExtractName(folder.c_str(), QFile::encodeName(path).constData());
    const QString target = name ? QFile::decodeName(name) : QString();
    // The returned name is released here after it was copied into target; free accepts null.
    free(name);
    return target;
}

DocumentKind previewKind(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (pdfTypes.contains(suffix))
        return DocumentKind::Pdf;
    if (imageTypes.contains(suffix))
        return DocumentKind::Image;
    if (textTypes.contains(suffix))
        return DocumentKind::Text;
    if (htmlTypes.contains(suffix))
        return DocumentKind::Html;
    return DocumentKind::Other;
}

DocumentKind documentKind(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"p7m")
        return DocumentKind::P7m;
    if (suffix == u"m7m")
        return DocumentKind::M7m;
    if (suffix == u"p7s" || suffix == u"tsd" || suffix == u"tsr")
        return DocumentKind::Any;
    return previewKind(path);
}

bool hasPdfExtension(const QString& path) {
    const QString suffix = QFileInfo(path).suffix();
    return suffix == u"pdf" || suffix == u"PDF";
}

// For "a.pdf.p7m.P7M" the first cut gives "a.pdf.p7m" and the loop then gives "a.pdf". A name
// whose only dot comes first, such as ".p7m", stays whole, so that the result does not become
// empty.
QString contentName(const QString& path) {
    const QFileInfo info(path);
    QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    while (name.endsWith(QLatin1String(".p7m"), Qt::CaseInsensitive) && name.size() > 4)
        name.chop(4);
    return name;
}

DocumentResult DocumentJob::operator()() const {
    DocumentResult result;
    result.folder = makeOwnFolder();
    const QString target = extractionTarget(path);
    // Content left by an earlier file is removed before the engine runs, so that a file found at
    // target afterwards is not taken from that one.
    if (!target.isEmpty())
        QFile::remove(target);
    result.signers = verifiedEntries(path, crl, &result.verified);
    // True for P7m, M7m and Any, the kinds that wrap other content.
    const bool envelope = kind != DocumentKind::Pdf && kind != DocumentKind::Image &&
                          kind != DocumentKind::Text && kind != DocumentKind::Html &&
                          kind != DocumentKind::Other;
    // M7m is left out because timeMarkRoad produces its content below. Without an own folder
    // nothing is moved, but the signers are still returned.
    if (!result.folder.isEmpty() && envelope && kind != DocumentKind::M7m && !target.isEmpty() &&
        QFileInfo(target).isFile()) {
        const QString own = result.folder + QLatin1Char('/') + contentName(path);
        if (QFile::rename(target, own))
            result.content = own;
    }
    // Clears what was not moved; after a successful rename there is nothing left here to remove.
    if (!target.isEmpty())
        QFile::remove(target);
    if (kind == DocumentKind::M7m && cssm && !result.folder.isEmpty()) {
        result.mark = timeMarkRoad(*this, result.folder);
        // Must stay the same path that timeMarkRoad builds as content, or the file would not be
        // found.
        const QString own = result.folder + QLatin1Char('/') + QFileInfo(path).completeBaseName();
        if (QFileInfo(own).isFile())
            result.content = own;
    }
    return result;
}
