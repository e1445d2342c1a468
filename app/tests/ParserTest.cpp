// The report reader on hand-made reports of the cases the engine's reports reach rarely, and on an
// engine report read field by field as xmllint reads it; the serial and date helpers.
#include "AppTestSupport.h"
#include "Parser.h"
#include "Utilities.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

namespace {

// Puts the elements under test inside the smallest report frame, so the cases below list only
// signers and time-stamps.
Parser parse(const char* body) {
    return Parser::fromBytes(QByteArray("<?xml version=\"1.0\"?><ostrel><signedData>") + body +
                             "</signedData></ostrel>");
}

// Gives an empty string both for an index past the end and for a key that is not there, so it
// cannot tell a missing value from an empty one. Where absence matters the tests use contains().
QString at(const Parser& p, int index, const char* key) {
    return p.signers().value(index).value(QString::fromUtf8(key));
}

// A status element decides whenever there is one, and cadesCompliant counts only without it. So
// "false" with OK is valid and "true" with KO is not, while "true" or "false" alone decides by
// itself.
TEST(Parser, StatusOverridesCadesCompliance) {
    struct Case {
        const char* compliant;
        const char* status;
        const char* expected;
    };
    const Case cases[] = {{"false", "OK", "Firma CAdES OK"},
                          {"false", "KO", "Firma CAdES Non Valida"},
                          {"true", "KO", "Firma CAdES Non Valida"},
                          {"true", "", "Firma CAdES OK"},
                          {"false", "", "Firma CAdES Non Valida"}};
    for (const Case& c : cases) {
        // An empty status leaves the element out altogether, which is the case where the attribute
        // has to decide.
        const std::string status =
            *c.status ? std::string("<status>") + c.status + "</status>" : std::string();
        const std::string body = std::string("<signer cadesCompliant=\"") + c.compliant +
                                 "\"><serial>1F</serial>" + status + "</signer>";
        const Parser p = parse(body.c_str());
        ASSERT_EQ(p.signers().size(), 1);
        EXPECT_EQ(at(p, 0, "Verifica Firma"), QString::fromUtf8(c.expected))
            << c.compliant << " " << c.status;
    }
}

// Values go to the innermost open signer, countersigner or time-stamp: a later signer's KO never
// lands in an earlier time-stamp entry, and the signer's values after its time-stamp are its own.
TEST(Parser, ValuesGoToTheInnermostOpenEntry) {
    const Parser p = parse(
        "<signer cadesCompliant=\"true\"><serial>0A</serial>"
        "<subject><CN>Primo</CN></subject>"
        "<signatureTimeStamp><signer cadesCompliant=\"true\"><serial>0B</serial>"
        "<subject><CN>TSA</CN><OU>Marche</OU></subject><status>OK</status></signer>"
        "<genTime>20140101120000Z</genTime><timeStampSerial>0C</timeStampSerial>"
        "</signatureTimeStamp>"
        "<crlThisUpdate>140101120000Z</crlThisUpdate><digestAlgorithm>1.3.14.3.2.26"
        "</digestAlgorithm><errorMessage>Errore del primo</errorMessage><status>KO</status>"
        "</signer>"
        "<signer cadesCompliant=\"true\"><serial>0D</serial><subject><CN>Secondo</CN>"
        "<OU>Ufficio</OU></subject><status>KO</status>"
        "<countersigner cadesCompliant=\"true\"><serial>0E</serial><subject><CN>Contro</CN>"
        "</subject><status>OK</status></countersigner>"
        "</signer>"
        "<timeStamp><signer><serial>0F</serial><subject><CN>Altra TSA</CN></subject>"
        "<status>OK</status></signer></timeStamp>");
    // Five entries, in document order: Primo, its time-stamp, Secondo, its countersigner, and the
    // time-stamp outside any signer. The signer element inside a time-stamp opens no entry of its
    // own; it fills in the time-stamp's.
    ASSERT_EQ(p.signers().size(), 5);
    EXPECT_EQ(at(p, 0, "Firmatario"), "Primo");
    // This KO comes after the time-stamp has closed, whose own signer said OK, so it shows that
    // closing an entry returns to the one around it.
    EXPECT_EQ(at(p, 0, "Verifica Firma"), "Firma CAdES Non Valida");
    EXPECT_EQ(at(p, 0, "Data Crl"), "140101120000Z");
    EXPECT_EQ(at(p, 0, "Note"), "1.3.14.3.2.26");
    EXPECT_EQ(at(p, 0, "Error Message"), "Errore del primo");
    EXPECT_EQ(at(p, 0, "Serial Number"), "0A");
    EXPECT_EQ(at(p, 1, "Firmatario"), "TSA");
    EXPECT_EQ(at(p, 1, "Verifica Marca"), "Marcatura Temporale OK");
    EXPECT_EQ(at(p, 1, "Unita Organizzativa"), "Marche");
    // The authority's certificate serial 0B is read first and then replaced by timeStampSerial. In
    // the same way genTime fills the date that a signer takes from its signing time.
    EXPECT_EQ(at(p, 1, "Serial Number"), "0C");
    EXPECT_EQ(at(p, 1, "Data Firma"), "20140101120000Z");
    // The authority's signer carries cadesCompliant too, but within a time-stamp the outcome goes
    // under "Verifica Marca" and the signature key must not appear.
    EXPECT_FALSE(p.signers()[1].contains("Verifica Firma"));
    EXPECT_FALSE(p.signers()[1].contains("Error Message"));
    EXPECT_EQ(at(p, 2, "Firmatario"), "Secondo");
    EXPECT_EQ(at(p, 2, "Verifica Firma"), "Firma CAdES Non Valida");
    // Secondo's subject does have an OU, "Ufficio", yet a signer's entry does not keep it; the
    // time-stamp's entry above does.
    EXPECT_FALSE(p.signers()[2].contains("Unita Organizzativa"));
    EXPECT_EQ(at(p, 3, "Firmatario"), "Contro");
    EXPECT_EQ(at(p, 3, "Verifica Firma"), "Firma CAdES OK");
    EXPECT_EQ(at(p, 4, "Firmatario"), "Altra TSA");
    EXPECT_EQ(at(p, 4, "Verifica Marca"), "Marcatura Temporale OK");
}

// The end date, 1 January 2010, is past, so the entry is marked as expired. The report's own
// errorMessage comes after the date and still must not replace the text set for the expiry.
TEST(Parser, AnExpiredCertificateNamesItselfInTheErrorText) {
    const Parser p = parse(
        "<signer cadesCompliant=\"true\"><serial>01</serial><certNotAfter>100101000000Z"
        "</certNotAfter><errorMessage>Certificato scaduto</errorMessage><status>KO</status>"
        "</signer>");
    EXPECT_EQ(at(p, 0, "Validita Certificato"), "Certificato CA non più attivo");
    EXPECT_EQ(at(p, 0, "Error Message"), "Certificato CA non più attivo");
}

TEST(Parser, BrokenReportsGiveWhatWasReadAndValuesOutsideEntriesAreDropped) {
    EXPECT_TRUE(Parser::fromBytes("").signers().isEmpty());
    // The status and serial stand outside any signer, and the root is never closed: neither value
    // may open an entry.
    EXPECT_TRUE(
        Parser::fromBytes("<ostrel><status>OK</status><serial>1</serial>").signers().isEmpty());
    // The input ends in the middle of the serial. The signer opened before the break is kept, so a
    // damaged report still shows whom it had reached.
    const Parser cut = Parser::fromBytes("<ostrel><signer cadesCompliant=\"true\"><serial>1F");
    EXPECT_EQ(cut.signers().size(), 1);
    EXPECT_TRUE(Parser(QStringLiteral("/nonexistent/output.xml")).signers().isEmpty());
    // No document type or entity is loaded.
    const Parser entity = Parser::fromBytes(
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
        "<ostrel><signer "
        "cadesCompliant=\"true\"><subject><CN>&e;</CN></subject></signer></ostrel>");
    // The loop passes with no entries as well as with an entry lacking the name, so the reader is
    // free to reject the whole document. The word looked for is one that the named file would
    // contain.
    for (const Entry& entry : entity.signers())
        EXPECT_FALSE(entry.value("Firmatario").contains("root"));
}

// Reading skips leading blanks and an 0x prefix and stops at the first character that is not a hex
// digit: "  1F 2E" gives 1 * 16 + 15 = 31. No digits at all give 0. The value is unsigned, so
// ffffffff is not -1, and the 40-digit serial needs 160 bits, more than any built-in integer
// holds.
TEST(Utilities, SerialsAreExactUnsignedDecimals) {
    const std::pair<const char*, const char*> cases[] = {
        {"1F", "31"},
        {"0x1f", "31"},
        {"  1F 2E", "31"},
        {"7fffffff", "2147483647"},
        {"ffffffff", "4294967295"},
        {"4AF035B3A8B5AA92850A4364B6095AC39542BD5E",
         "427822173974563105129657382489164412556243287390"},
        {"zz", "0"},
        {"", "0"},
        {"'0A'\n", "0"},
    };
    for (const auto& [text, decimal] : cases)
        EXPECT_EQ(Utilities::hexToInt(QString::fromUtf8(text)), QString::fromUtf8(decimal)) << text;
    // The quoted serial gives 0 above because it starts with an apostrophe. Callers must strip it
    // first; then 0A gives 10.
    EXPECT_EQ(Utilities::hexToInt(Utilities::removeSpaces("'0A'\n")), "10");
}

// Despite the name, spaces stay, and so does a carriage return; only the line feed and the
// apostrophe are taken out.
TEST(Utilities, RemoveSpacesDropsLineFeedsAndApostrophesOnly) {
    EXPECT_EQ(Utilities::removeSpaces("1\n2"), "12");
    EXPECT_EQ(Utilities::removeSpaces("'IT'"), "IT");
    EXPECT_EQ(Utilities::removeSpaces("a b\r"), "a b\r");
}

TEST(Parser, DatesOfBothFormsShowInLocalTime) {
    // The expected hours hold only in this zone, one hour ahead of UTC in January: 12:00 becomes
    // 13:00. The test stops here if the environment is not set so.
    ASSERT_EQ(qgetenv("TZ"), "Europe/Rome");
    EXPECT_EQ(Parser::getDateFromString("140101120000Z"), "01-01-2014 13:00:00");
    EXPECT_EQ(Parser::getDateFromString("20140101120000Z"), "01-01-2014 13:00:00");
    // Two-digit years split as in X.509: 99 is 1999 while 14 is 2014. The expiry check below needs
    // the same split, since 49 must mean 2049 to be still valid. Text that is no date gives an
    // empty string, and counts as expired.
    EXPECT_EQ(Parser::getDateFromString("990101120000Z"), "01-01-1999 13:00:00");
    EXPECT_EQ(Parser::getDateFromString("2014"), "");
    EXPECT_TRUE(Parser::certificatoValidoPerScadenza("491231235959Z"));
    EXPECT_FALSE(Parser::certificatoValidoPerScadenza("990101000000Z"));
    EXPECT_FALSE(Parser::certificatoValidoPerScadenza("garbage"));
}

// The key is the dotted identifier of the digest, which entries keep unchanged under "Note". An
// unknown one gets a text of its own instead of an empty string.
TEST(Parser, DigestAlgorithmsHaveTheirTexts) {
    EXPECT_EQ(Parser::getAlgorithm("2.16.840.1.101.3.4.2.1"), "Firma Avanzata con SHA256");
    EXPECT_EQ(Parser::getAlgorithm("1.3.14.3.2.26"), "Firma con SHA1");
    EXPECT_EQ(Parser::getAlgorithm("1.2.3"), "Algoritmo di Firma non riconosciuto");
}

TEST(Parser, AnEngineReportReadsAsXmllintReadsIt) {
    TestPki pki;
    peerkit::writeFile(pki.f("doc.txt"), std::string("documento\n"));
    pki.sign(pki.f("doc.txt"), pki.f("doc.txt.p7m"));
    // The folder for the report is made before the driver is run; the report is then read from
    // output.xml inside it.
    std::filesystem::create_directories(pki.f("report"));
    peerkit::runOk({NEXA_OSTREL_DRIVER, pki.f("ca.pem"), pki.f("report"), pki.f("doc.txt.p7m")});
    const std::string report = pki.f("report/output.xml");
    const Parser p(QString::fromStdString(report));
    ASSERT_EQ(p.signers().size(), 1);
    // In XPath, string() takes the first matching node and gives an empty string if there is none.
    // The trimming removes the line end that xmllint prints.
    const auto xpath = [&](const std::string& path) {
        return QString::fromStdString(
                   peerkit::runOk({"xmllint", "--xpath", "string(" + path + ")", report}))
            .trimmed();
    };
    // Paths starting with // are enough here because the report has a single signer, as asserted
    // above.
    const std::pair<const char*, std::string> fields[] = {
        {"Firmatario", "//signer/subject/CN"},
        {"Ente Certificatore", "//signer/issuer/CN"},
        {"Stato", "//signer/subject/C"},
        {"Organizzazione", "//signer/subject/O"},
        {"Codice Fiscale", "//signer/subject/SER"},
        {"Serial Number", "//signer/serial"},
        {"Inizio Validita", "//signer/certNotBefore"},
        {"Fine Validita", "//signer/certNotAfter"},
        {"Data Firma", "//signer/signedAttributes/signingTime"},
        {"Note", "//signer/digestAlgorithm"},
        {"Certificato", "//signer/certificate"}};
    for (const auto& [key, path] : fields)
        EXPECT_EQ(at(p, 0, key), xpath(path)) << key;
    EXPECT_EQ(at(p, 0, "Verifica Firma"), "Firma CAdES OK");
    // The entry holds the certificate as text; decoded, it must equal byte for byte the DER form
    // that openssl makes from the signer's PEM file.
    const QByteArray der = Parser::certificateBytes(at(p, 0, "Certificato"));
    peerkit::runOk({"openssl", "x509", "-in", pki.f("mario.pem"), "-outform", "DER", "-out",
                    pki.f("mario.der")});
    EXPECT_EQ(der.toStdString(), peerkit::readFile<std::string>(pki.f("mario.der")));
}

// Engine reports of a signer whose signature time-stamp fails (the stand-in authority's CA has no
// keyCertSign), and of that signer counter-signed and then joined by another signer: each entry
// holds what xmllint reads at its own element.
TEST(Parser, TimeStampsAndCounterSignaturesOfEngineReports) {
    TestPki pki;
    const std::string python = "/usr/bin/python3";
    const std::string tsa = pki.f("tsa");
    const std::string standIn = NEXA_SOURCE_DIR "/testing/tsa/tsa_standin.py";
    const std::string cadesT = NEXA_SOURCE_DIR "/verifier/tests/cades_t.py";
    peerkit::runOk({python, standIn, "setup", tsa});
    peerkit::writeFile(pki.f("doc.txt"), std::string("documento marcato\n"));
    pki.sign(pki.f("doc.txt"), pki.f("doc.p7m"));
    // The token has to cover this very signature, so the digest is taken from the signed file and
    // passed to the authority. The reply comes back as base64 and is decoded before openssl reads
    // it.
    const std::string digest =
        peerkit::firstWord(peerkit::runOk({python, cadesT, "digest", pki.f("doc.p7m")}));
    peerkit::writeFile(pki.f("reply.b64"), peerkit::runOk({python, standIn, "reply", tsa, digest}));
    peerkit::runOk(
        {"openssl", "base64", "-d", "-in", pki.f("reply.b64"), "-out", pki.f("reply.tsr")});
    // A time-stamp reply wraps the token together with a status. Only the token belongs in the
    // signature, so it is taken out before being attached.
    peerkit::runOk({"openssl", "ts", "-reply", "-in", pki.f("reply.tsr"), "-token_out", "-out",
                    pki.f("token.tst")});
    peerkit::runOk(
        {python, cadesT, "attach", pki.f("doc.p7m"), pki.f("token.tst"), pki.f("t.p7m")});
    // Starts again from doc.p7m, not from the stamped file, so the second report has a
    // countersigner and no time-stamp. The further signer is then added to c.p7m, giving two.p7m.
    peerkit::runOk({python, NEXA_SOURCE_DIR "/verifier/tests/counter_sign.py", pki.f("doc.p7m"),
                    pki.f("anna.pem"), pki.f("anna.key"), pki.f("c.p7m")});
    pki.makeSigner("luca", "/C=IT/O=Terza/CN=Luca Verdi");
    peerkit::runOk({"openssl", "cms", "-resign", "-cades", "-inform", "DER", "-in", pki.f("c.p7m"),
                    "-signer", pki.f("luca.pem"), "-inkey", pki.f("luca.key"), "-md", "sha256",
                    "-outform", "DER", "-out", pki.f("two.p7m")});
    // Both authorities go into one PEM file, as the signers and the time-stamp were issued under
    // different ones.
    peerkit::writeFile(pki.f("trust.pem"), peerkit::readFile<std::string>(pki.f("ca.pem")) +
                                               peerkit::readFile<std::string>(tsa + "/tsa-ca.pem"));

    // The driver's exit status is not checked, unlike in the test above: the report it leaves is
    // what counts. Each file gets a folder of its own, so the two reports do not overwrite each
    // other.
    const auto report = [&](const std::string& file) {
        const std::string folder = pki.f(file + ".report");
        std::filesystem::create_directories(folder);
        peerkit::run({NEXA_OSTREL_DRIVER, pki.f("trust.pem"), folder, pki.f(file)});
        return folder + "/output.xml";
    };
    const auto xpath = [](const std::string& file, const std::string& path) {
        return QString::fromStdString(
                   peerkit::runOk({"xmllint", "--xpath", "string(" + path + ")", file}))
            .trimmed();
    };
    // Mirrors the reader's choice from the status alone: KO is invalid and everything else counts
    // as valid.
    const auto verdict = [](const QString& status) {
        return status == "KO" ? QString("Firma CAdES Non Valida") : QString("Firma CAdES OK");
    };

    const std::string stamped = report("t.p7m");
    const Parser t{QString::fromStdString(stamped)};
    ASSERT_EQ(t.signers().size(), 2);
    // Full paths are needed here, because the time-stamp contains a signer element too and
    // //signer would match both.
    const std::string signer = "/ostrel/signedData/signer[1]";
    const std::string mark = signer + "/signatureTimeStamp";
    EXPECT_EQ(at(t, 0, "Firmatario"), xpath(stamped, signer + "/subject/CN"));
    EXPECT_EQ(at(t, 0, "Verifica Firma"), verdict(xpath(stamped, signer + "/status")));
    EXPECT_EQ(at(t, 0, "Error Message"), xpath(stamped, signer + "/errorMessage"));
    EXPECT_EQ(at(t, 1, "Firmatario"), xpath(stamped, mark + "/signer/subject/CN"));
    EXPECT_EQ(at(t, 1, "Ente Certificatore"), xpath(stamped, mark + "/signer/issuer/CN"));
    EXPECT_EQ(at(t, 1, "Serial Number"), xpath(stamped, mark + "/signer/serial"));
    EXPECT_EQ(at(t, 1, "Error Message"), xpath(stamped, mark + "/errorMessage"));
    // The mark's verdict is compared with the status directly under signatureTimeStamp, not with
    // that of the signer inside it.
    EXPECT_EQ(at(t, 1, "Verifica Marca"), xpath(stamped, mark + "/status") == "OK"
                                              ? "Marcatura Temporale OK"
                                              : "Marcatura Temporale Non Valida");
    // Fixed names as well, because the comparisons above would also hold if both sides were empty.
    EXPECT_EQ(at(t, 0, "Firmatario"), "Mario Rossi");
    EXPECT_EQ(at(t, 1, "Firmatario"), "TSA di prova");

    const std::string two = report("two.p7m");
    const Parser c{QString::fromStdString(two)};
    // Listed in the order of the entries: the countersigner is nested in the second signer and so
    // comes right after it, as the third entry.
    const std::string paths[] = {"/ostrel/signedData/signer[1]", "/ostrel/signedData/signer[2]",
                                 "/ostrel/signedData/signer[2]/countersigner"};
    ASSERT_EQ(c.signers().size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at(c, i, "Firmatario"), xpath(two, paths[i] + "/subject/CN")) << i;
        EXPECT_EQ(at(c, i, "Serial Number"), xpath(two, paths[i] + "/serial")) << i;
        EXPECT_EQ(at(c, i, "Verifica Firma"), verdict(xpath(two, paths[i] + "/status"))) << i;
        EXPECT_EQ(at(c, i, "Data Firma"), xpath(two, paths[i] + "/signedAttributes/signingTime"))
            << i;
    }
    EXPECT_EQ(at(c, 2, "Firmatario"), "Anna Bianchi");
}

}  // namespace
