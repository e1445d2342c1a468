// The reader of the verification engine's XML report: one flat entry per signer, countersigner
// and time-stamp, with the fields the signer box and the details window show.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

using Entry = QMap<QString, QString>;

class Parser {
public:
    // Reads the given report; a missing or malformed one gives the entries read so far.
    explicit Parser(const QString& reportPath);
    static Parser fromBytes(const QByteArray& report);

    const QList<Entry>& signers() const { return entries; }

    // False once the certificate date ("yyMMddHHmmssZ" or the GeneralizedTime form) has passed, or
    // when it is no date.
    static bool certificatoValidoPerScadenza(const QString& date);
    // The Base64 text's bytes, characters outside the alphabet skipped; empty for no bytes.
    static QByteArray dataWithBase64EncodedString(const QString& text);
    // The DER bytes of a report's certificate, bare Base64 or PEM.
    static QByteArray certificateBytes(const QString& text);
    // A UTCTime (years below 50 in 20YY) or GeneralizedTime text ending in "Z"; invalid otherwise.
    static QDateTime reportDate(const QString& text);
    // The date as "dd-MM-yyyy HH:mm:ss" in local time; empty when it is no date.
    static QString getDateFromString(const QString& text);
    static QString getAlgorithm(const QString& oid);

private:
    void read(class QXmlStreamReader& xml);
    QList<Entry> entries;
};
