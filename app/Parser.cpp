/*
 * Turns a report's XML stream into a flat list of label-to-text maps, and offers helpers for its
 * dates, certificates and algorithm identifiers. Parser::read passes start tags, text and end tags
 * to a Reader, which keeps a stack of the open entries and writes into the innermost one. Values
 * are stored at the end tag, once their text is complete. Nested signers and time-stamps become
 * separate list items, in the order of their start tags. An entry holds only the labels the report
 * gave rise to, so a key may be absent.
 */
#include "Parser.h"

#include "Utilities.h"

#include <QFile>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <vector>

namespace {

const QString verificaFirma = QStringLiteral("Verifica Firma");
const QString verificaMarca = QStringLiteral("Verifica Marca");
const QString validitaCertificato = QStringLiteral("Validita Certificato");
const QString caScaduta = QStringLiteral("Certificato CA non più attivo");

enum class Kind { Signer, TimeStamp };

// The open entries, innermost last: each value goes to the innermost one.
struct Open {
    // An index rather than a pointer, because appending a nested entry can move the list's storage
    // while the outer entry is still open.
    qsizetype index;
    Kind kind;
    // The tag name whose end closes this entry.
    QString element;
};

class Reader {
public:
    explicit Reader(QList<Entry>* entries) : entries(entries) {}

    // Clearing the text at each start tag drops whatever the parent held before its child, so a
    // leaf's value contains its own text only.
    void start(const QStringView name, const QXmlStreamAttributes& attributes) {
        text.clear();
        if (name == u"signer" && !open.empty() && open.back().kind == Kind::TimeStamp) {
            // The time-stamping authority's own signer: its values are the time-stamp's.
            ++authorityDepth;
        } else if (name == u"signer" || name == u"countersigner") {
            const bool compliant = attributes.value(QLatin1String("cadesCompliant")) == u"true";
            openEntry(Kind::Signer, name.toString());
            // A provisional verdict from the attribute; a later status element in the same entry
            // replaces it.
            current()[verificaFirma] = compliant ? QStringLiteral("Firma CAdES OK")
                                                 : QStringLiteral("Firma CAdES Non Valida");
        } else if (name == u"signatureTimeStamp" || name == u"timeStamp") {
            openEntry(Kind::TimeStamp, name.toString());
        } else if (name == u"subject") {
            inSubject = true;
        } else if (name == u"issuer") {
            inIssuer = true;
        }
    }

    void characters(const QStringView data) { text.append(data); }

    // The order of the tests matters. For signer > timeStamp > signer, the inner signer's end only
    // lowers authorityDepth from 1 to 0, the timeStamp's end pops its entry, and the outer
    // signer's end pops the last one. Were the depth not tested first, the inner end tag would be
    // stored as a value.
    void end(const QStringView name) {
        const QString value = text.trimmed();
        text.clear();
        if (name == u"subject") {
            inSubject = false;
        } else if (name == u"issuer") {
            inIssuer = false;
        } else if (name == u"signer" && authorityDepth > 0) {
            --authorityDepth;
        } else if (!open.empty() && name == open.back().element) {
            open.pop_back();
        } else if (!open.empty()) {
            value_(name, value);
        }
    }

private:
    // Needs a non-empty stack; end checks this before it calls value_, and start calls this only
    // after opening an entry.
    Entry& current() { return (*entries)[open.back().index]; }
    bool inTimeStamp() const { return open.back().kind == Kind::TimeStamp; }

    void openEntry(Kind kind, const QString& element) {
        entries->append(Entry());
        open.push_back({entries->size() - 1, kind, element});
    }

    void value_(const QStringView name, const QString& value) {
        Entry& entry = current();
        if (name == u"status") {
            if (inTimeStamp())
                entry[verificaMarca] = value == u"OK"
                                           ? QStringLiteral("Marcatura Temporale OK")
                                           : QStringLiteral("Marcatura Temporale Non Valida");
            else
                entry[verificaFirma] = value == u"KO" ? QStringLiteral("Firma CAdES Non Valida")
                                                      : QStringLiteral("Firma CAdES OK");
        } else if (name == u"errorMessage") {
            // The expiry text takes the place of the reported message, but only if certNotAfter
            // came earlier in the same entry, since that is what sets the key.
            entry[QStringLiteral("Error Message")] =
                entry.contains(validitaCertificato) ? entry[validitaCertificato] : value;
        } else if (inSubject) {
            subjectValue(entry, name, value);
        } else if (inIssuer) {
            if (name == u"CN")
                entry[QStringLiteral("Ente Certificatore")] = value;
        } else {
            plainValue(entry, name, value);
        }
    }

    void subjectValue(Entry& entry, const QStringView name, const QString& value) {
        static const QList<std::pair<QString, QString>> fields = {
            {"CN", "Firmatario"},
            {"C", "Stato"},
            {"O", "Organizzazione"},
            {"SER", "Codice Fiscale"},
            {"DNQUALIF", "Codice Identificativo"}};
        for (const auto& [element, key] : fields)
            if (name == element)
                entry[key] = value;
        // The organisational unit is kept for time-stamps only; a signer's is dropped.
        if (name == u"OU" && inTimeStamp())
            entry[QStringLiteral("Unita Organizzativa")] = value;
    }

    void plainValue(Entry& entry, const QStringView name, const QString& value) {
        // Several elements share a label, so the later one in the report wins: timeStampDate and
        // genTime both write "Data Firma".
        static const QList<std::pair<QString, QString>> fields = {
            {"serial", "Serial Number"},       {"timeStampSerial", "Serial Number"},
            {"crlThisUpdate", "Data Crl"},     {"crlHoldDate", "Data Sospensione"},
            {"digestAlgorithm", "Note"},       {"certNotBefore", "Inizio Validita"},
            {"certNotAfter", "Fine Validita"}, {"certificate", "Certificato"},
            {"signingTime", "Data Firma"},     {"timeStampDate", "Data Firma"},
            {"genTime", "Data Firma"}};
        // The authority's serial is kept only until the token's own serial comes.
        if (name == u"serial" && inTimeStamp() && entry.contains(QStringLiteral("Serial Number")))
            return;
        // Within a time-stamp these two belong to the authority's signature. Skipping them keeps
        // "Data Firma" for the token's own time and leaves "Note" unset.
        if ((name == u"signingTime" || name == u"digestAlgorithm") && inTimeStamp())
            return;
        for (const auto& [element, key] : fields)
            if (name == element)
                entry[key] = value;
        // A date that cannot be read counts as expired too, because the check returns false for
        // it.
        if (name == u"certNotAfter" && !Parser::certificatoValidoPerScadenza(value))
            entry[validitaCertificato] = caScaduta;
    }

    QList<Entry>* entries;
    std::vector<Open> open;
    // Counts signers open inside a time-stamp; they have no entry of their own on the stack.
    int authorityDepth = 0;
    // CN occurs under both subject and issuer; these flags decide whether it becomes "Firmatario"
    // or "Ente Certificatore".
    bool inSubject = false;
    bool inIssuer = false;
    QString text;
};

}  // namespace

Parser::Parser(const QString& reportPath) {
    QFile file(reportPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QXmlStreamReader xml(&file);
    read(xml);
}

Parser Parser::fromBytes(const QByteArray& report) {
    Parser parser(QString{});
    QXmlStreamReader xml(report);
    parser.read(xml);
    return parser;
}

// A syntax error makes atEnd true, which ends the loop and keeps the entries gathered so far. Text
// may arrive in several pieces, which the Reader joins.
void Parser::read(QXmlStreamReader& xml) {
    Reader reader(&entries);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            reader.start(xml.name(), xml.attributes());
            break;
        case QXmlStreamReader::Characters:
            reader.characters(xml.text());
            break;
        case QXmlStreamReader::EndElement:
            reader.end(xml.name());
            break;
        default:
            break;
        }
    }
}

QDateTime Parser::reportDate(const QString& text) {
    const QString clean = Utilities::removeSpaces(text).trimmed();
    QString full;
    // The two-digit year form: "240131120000Z" gives year 24, so 2024, and the ten digits after it
    // complete "20240131120000". With "75" in front the year would be 1975.
    if (clean.size() == 13 && clean.endsWith(QLatin1Char('Z'))) {
        bool ok = false;
        const int year = clean.left(2).toInt(&ok);
        if (!ok)
            return {};
        full = QString::number(year < 50 ? 2000 + year : 1900 + year) + clean.mid(2, 10);
    } else if (clean.size() == 15 && clean.endsWith(QLatin1Char('Z'))) {
        // The four-digit year form only loses its "Z". A time with fractions of a second has
        // another length and is refused below.
        full = clean.left(14);
    } else {
        return {};
    }
    for (const QChar c : full)
        if (!c.isDigit())
            return {};
    QDateTime date = QDateTime::fromString(full, QStringLiteral("yyyyMMddHHmmss"));
    if (!date.isValid())
        return {};
    // Sets the zone without shifting the clock: the parsed 12:00 becomes 12:00 UTC, not a
    // conversion from local time.
    date.setTimeZone(QTimeZone::utc());
    return date;
}

bool Parser::certificatoValidoPerScadenza(const QString& date) {
    const QDateTime end = reportDate(date);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!end.isValid()) {
        qInfo("erorr dates %s, %s", qPrintable(date), qPrintable(now.toString(Qt::ISODate)));
        return false;
    }
    qInfo(now <= end ? "%s is in future from %s" : "%s is in past from %s",
          qPrintable(end.toString(Qt::ISODate)), qPrintable(now.toString(Qt::ISODate)));
    // The end moment itself still counts as valid.
    return now <= end;
}

// Line breaks and the "=" padding are dropped as well; fromBase64 decodes without padding, so
// "TQ==" is reduced to "TQ" and gives the single byte "M".
QByteArray Parser::dataWithBase64EncodedString(const QString& text) {
    QByteArray kept;
    for (const QChar c : text) {
        const char l = c.toLatin1();
        if ((l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') ||
            l == '+' || l == '/')
            kept.append(l);
    }
    return QByteArray::fromBase64(kept);
}

// The PEM markers must be cut off before decoding, since their letters belong to the Base64
// alphabet and would be decoded as data. Without an end marker, the length -1 takes all the
// remaining text.
QByteArray Parser::certificateBytes(const QString& text) {
    QString body = text;
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const QString end = QStringLiteral("-----END CERTIFICATE-----");
    const qsizetype from = body.indexOf(begin);
    if (from >= 0) {
        const qsizetype to = body.indexOf(end, from);
        body = body.mid(from + begin.size(), to < 0 ? -1 : to - from - begin.size());
    }
    return dataWithBase64EncodedString(body);
}

// For example, "240131120000Z" reads "31-01-2024 13:00:00" on a machine one hour ahead of UTC.
QString Parser::getDateFromString(const QString& text) {
    const QDateTime date = reportDate(text);
    if (!date.isValid())
        return {};
    return date.toLocalTime().toString(QStringLiteral("dd-MM-yyyy HH:mm:ss"));
}

// Compares the dotted identifier of the digest, SHA-256 or SHA-1; any other, SHA-512 included,
// gets the "non riconosciuto" text.
QString Parser::getAlgorithm(const QString& oid) {
    const QString clean = oid.trimmed();
    if (clean == u"2.16.840.1.101.3.4.2.1")
        return QStringLiteral("Firma Avanzata con SHA256");
    if (clean == u"1.3.14.3.2.26")
        return QStringLiteral("Firma con SHA1");
    return QStringLiteral("Algoritmo di Firma non riconosciuto");
}
