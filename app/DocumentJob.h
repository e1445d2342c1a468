// The work of opening a document, run on the worker thread: the verification with its report
// read at once, the extracted content moved into the document's own folder (so that documents of
// the same name never share it), and the road of time-stamped .m7m files.
#pragma once

#include "Parser.h"

#include <QString>

#include <ctime>
#include <string>

class CssmLayer;

// The document kinds, by extension.
enum class DocumentKind { Pdf, Image, Text, Html, P7m, M7m, Any, Other };
DocumentKind documentKind(const QString& path);
// The preview kind of an extension (lower-cased): Pdf, Image, Text, Html, or Other for none.
DocumentKind previewKind(const QString& path);
// The verification of the file (CRL checks as asked) and the entries of the report it wrote; no
// entries when the engine answers 0. An earlier report is removed first, so that it is never read
// for this file.
QList<Entry> verifiedEntries(const QString& path, bool crl, bool* verified);
// Where the engine extracts a file's content in the services' temporary folder.
QString extractionTarget(const QString& path);
// Whether the file's extension is "pdf" or "PDF": signers of such files show as PAdES.
bool hasPdfExtension(const QString& path);
// The content name of an envelope: without the last extension, then without each ".p7m".
QString contentName(const QString& path);

struct TimeMarkResult {
    bool tried = false;
    QString error;  // the alert text of a failed step
    bool verified = false;
    time_t date = 0;
    QString serial;
};

struct DocumentResult {
    bool verified = false;
    QList<Entry> signers;
    QString folder;   // the document's own folder, removed when the document closes
    QString content;  // the extracted content in it, empty when none
    TimeMarkResult mark;
};

struct DocumentJob {
    QString path;
    DocumentKind kind = DocumentKind::Other;
    bool crl = false;
    CssmLayer* cssm = nullptr;
    std::string markUrl;

    DocumentResult operator()() const;
};
