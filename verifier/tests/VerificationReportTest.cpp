// The report's root, its names and certificates, and the engine's message tables. Certificates are
// made by openssl, whose PEM output is the judge of ours.
#include "Buffer.h"
#include "Certificate.h"
#include "Name.h"
#include "TBSCertificate.h"
#include "VerificationReport.h"
#include "XmlDocument.h"
#include "engineMessages.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace peerkit;

namespace {

// Opens the root from the settings, then adds an empty child, because a root without children is
// serialised as "<ostrel .../>" and would not end in a plain ">". The result runs from "<ostrel"
// up to and including the next '>', so the XML declaration and the child are cut off. An attribute
// value holding '>' would cut the tag short.
std::string rootTag(const ReportSettings& settings) {
    XmlDocument report(nullptr);
    VerificationReport::openRoot(&report, settings);
    report.addEmptyElement("signedData");
    const std::string text = report.serialize();
    const size_t start = text.find("<ostrel");
    return text.substr(start, text.find('>', start) - start + 1);
}

// A self-signed certificate made by openssl with the subject given; its DER and PEM.
struct MadeCertificate {
    Bytes der;
    std::string pem;
};

// The key is made on the first call and reused, while cert.pem and cert.der are overwritten each
// time. Both forms are therefore read into memory before returning, and a later call does not
// disturb an earlier result. RSA signatures of one key have a constant length, so the DER size
// depends on the subject and the serial, which the Base64 test counts on.
MadeCertificate makeCertificate(const TempDir& dir, const std::string& subject,
                                const std::string& serial = "0x01") {
    // One RSA key serves every certificate of the folder.
    if (!std::filesystem::exists(dir / "key.pem"))
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
               "-out", dir.file("key.pem")});
    runOk({"openssl", "req", "-x509", "-key", dir.file("key.pem"), "-subj", subject, "-days", "30",
           "-set_serial", serial, "-out", dir.file("cert.pem")});
    runOk({"openssl", "x509", "-in", dir.file("cert.pem"), "-outform", "DER", "-out",
           dir.file("cert.der")});
    // The PEM is openssl's own re-encoding of the certificate, taken from the command's output.
    return {readFile(dir / "cert.der"),
            runOk({"openssl", "x509", "-in", dir.file("cert.pem"), "-outform", "PEM"})};
}

// A return value of 1 from decode means success. The check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value, so after a failed decode the caller
// still gets the object and the test goes on.
std::unique_ptr<Certificate> decoded(const Bytes& der) {
    Buffer buffer;
    buffer.assign(der.data(), uint32_t(der.size()));
    auto certificate = std::make_unique<Certificate>();
    EXPECT_EQ(certificate->decode(&buffer), 1);
    return certificate;
}

}  // namespace

// The whole start tag is compared as one string, which fixes the order, the spelling and the
// presence of each attribute at once. A new attribute in openRoot has to be added to these
// strings.
TEST(VerificationReport, RootAttributesInOrder) {
    const std::string common = "<ostrel release=\"3.3.15\" releaseDate=\"22/10/2013\" ";
    // Nothing is set here, so the expected text also pins the defaults: the signing-certificate
    // check is off, the other checks are on, SHA-1 of July 2011 is strong and nested signatures
    // are flattened.
    ReportSettings defaults;
    EXPECT_EQ(rootTag(defaults),
              common +
                  "controlloCACRL=\"abilitato\" controlloCRLPKCS7=\"abilitato\" "
                  "controlloCRLTS=\"abilitato\" controlloValidita=\"abilitato\" "
                  "controlloSigningCertificateAttr=\"disabilitato\" "
                  "controlloSHA1Agosto2010=\"abilitato\" controlloSHA1Luglio2011=\"forte\" "
                  "controlloFirmeAnnidiate=\"appiattito\" "
                  "downloadCRL=\"scarica quando e' scaduta\">");
    ReportSettings off;
    // With all three CRL switches off the downloadCRL attribute disappears altogether, and the
    // expected tag ends after controlloFirmeAnnidiate.
    off.crlCheckCa = off.crlCheckSigner = off.crlCheckTimeStamp = false;
    off.validityCheck = off.sha1August2010Check = false;
    off.signingCertificateCheck = true;
    off.sha1July2011Mode = 0;
    off.nestedSignatureMode = 0;
    EXPECT_EQ(rootTag(off),
              common +
                  "controlloCACRL=\"disabilitato\" controlloCRLPKCS7=\"disabilitato\" "
                  "controlloCRLTS=\"disabilitato\" controlloValidita=\"disabilitato\" "
                  "controlloSigningCertificateAttr=\"abilitato\" "
                  "controlloSHA1Agosto2010=\"disabilitato\" "
                  "controlloSHA1Luglio2011=\"disabilitato\" "
                  "controlloFirmeAnnidiate=\"disabilitato\">");
    struct Case {
        int sha1;
        int nested;
        int mode;
        // Leaves one of the three CRL checks on. The row that uses it still expects a downloadCRL
        // text, so a single active check is enough to keep the attribute.
        bool onlyTimeStampCrl;
        bool remote;
        std::string tail;
    };
    // Values outside the named modes fall to one side: SHA-1 mode 7 reads as "forte" like 2, and
    // nested mode -1 as "annidato" like 2. Download modes 0 and 5 write no downloadCRL attribute,
    // and neither does mode 2 when the settings are remote.
    const Case cases[] = {
        {1, 2, 1, true, false,
         "controlloSHA1Luglio2011=\"debole\" controlloFirmeAnnidiate=\"annidato\" "
         "downloadCRL=\"scarica una volta per sessione\">"},
        {7, -1, 3, false, false,
         "controlloSHA1Luglio2011=\"forte\" controlloFirmeAnnidiate=\"annidato\" "
         "downloadCRL=\"scarica sempre dalla rete\">"},
        {2, 1, 4, false, false,
         "controlloSHA1Luglio2011=\"forte\" controlloFirmeAnnidiate=\"appiattito\" "
         "downloadCRL=\"usa solo quelle locali\">"},
        {2, 1, 5, false, false,
         "controlloSHA1Luglio2011=\"forte\" controlloFirmeAnnidiate=\"appiattito\">"},
        {2, 1, 0, false, false,
         "controlloSHA1Luglio2011=\"forte\" controlloFirmeAnnidiate=\"appiattito\">"},
        {2, 1, 2, false, true,
         "controlloSHA1Luglio2011=\"forte\" controlloFirmeAnnidiate=\"appiattito\">"},
    };
    for (const Case& c : cases) {
        ReportSettings s;
        s.sha1July2011Mode = c.sha1;
        s.nestedSignatureMode = c.nested;
        s.crlDownloadMode = c.mode;
        s.remote = c.remote;
        if (c.onlyTimeStampCrl)
            s.crlCheckCa = s.crlCheckSigner = false;
        // Only the part from controlloSHA1Luglio2011 onwards is compared, so the CRL switches
        // changed for the first row do not need their own expected text.
        const std::string tag = rootTag(s);
        EXPECT_EQ(tag.substr(tag.find("controlloSHA1Luglio2011")), c.tail) << c.mode;
    }
}

TEST(VerificationReport, CertificatesAsOpensslWritesThemWithoutTheLastLineFeed) {
    TempDir dir;
    const MadeCertificate first = makeCertificate(dir, "/C=IT/O=Prova/CN=n", "0x01");
    // A second one whose DER is a multiple of 48 bytes, so that its Base64 fills its last line:
    // each character of the name adds two bytes (subject and issuer), a second serial byte one.
    const size_t missing = (48 - first.der.size() % 48) % 48;
    // 48 DER bytes make 64 Base64 characters, one full PEM line. If the first DER leaves a
    // remainder of 43, missing is 5: two more letters add four bytes and the serial 0x0101 adds
    // the fifth. With a remainder of 0 nothing is added and the same subject and serial are used
    // again.
    const MadeCertificate full = makeCertificate(
        dir, "/C=IT/O=Prova/CN=n" + std::string(missing / 2, 'n'), missing % 2 ? "0x0101" : "0x01");
    // The sum holds only while no DER length field needs an extra byte itself, so the size is
    // checked before the test relies on it.
    ASSERT_EQ(full.der.size() % 48, 0u);
    for (const MadeCertificate* made : {&first, &full}) {
        // The caller owns the returned array and frees it with delete[]. The decoded certificate
        // is a temporary that is gone after this statement, while the PEM text is still read
        // below.
        std::unique_ptr<char[]> pem(VerificationReport::certificatePem(decoded(made->der).get()));
        ASSERT_EQ(made->pem.back(), '\n');
        EXPECT_EQ(std::string(pem.get()), made->pem.substr(0, made->pem.size() - 1));
        XmlDocument report(nullptr);
        report.addElement("signer");
        // Here too the certificate lives only until the end of the statement, and the report is
        // serialised after that.
        VerificationReport::addCertificate(&report, decoded(made->der).get());
        writeFile(dir / "report.xml", std::string(report.serialize()));
        // An independent XML parser reads the element back, so escaping or added indentation
        // inside the certificate text would show as a difference from openssl's PEM.
        const std::string code =
            "import sys, xml.etree.ElementTree as E\n"
            "sys.stdout.write(E.parse(sys.argv[1]).getroot().find('certificate').text)\n";
        EXPECT_EQ(runOk({"/usr/bin/python3", "-c", code, dir.file("report.xml")}) + "\n",
                  made->pem);
    }
}

TEST(VerificationReport, NamesAndFailures) {
    TempDir dir;
    const MadeCertificate made = makeCertificate(
        dir, "/C=IT/ST=FC/street=Via Roma 1/CN=Mario Rossi/serialNumber=TINIT-RSSMRA");
    std::unique_ptr<Certificate> certificate = decoded(made.der);
    // The name returned by getSubject belongs to the caller, hence the unique_ptr, whereas the
    // peeked TBSCertificate stays with its certificate and must not be deleted.
    std::unique_ptr<Name> subject(certificate->peekTbsCertificate()->getSubject());
    XmlDocument report(nullptr);
    report.addElement("signer");
    // Attribute types with a short tag become elements of that tag, such as PROV for ST and SER
    // for serialNumber. The street has none, so it is written as an oid element with its dotted
    // number.
    VerificationReport::addName(&report, "subject", subject.get());
    // The text of 5140 goes into the report with its %s as it stands, since addFailure is given no
    // argument to fill in. Code 9999 has no text of its own and gets "Errore interno".
    VerificationReport::addFailure(&report, 5140);
    VerificationReport::addFailure(&report, 9999);
    EXPECT_EQ(std::string(report.serialize()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<signer>\n  <subject>\n"
              "    <C>IT</C>\n    <PROV>FC</PROV>\n"
              "    <oid value=\"2.5.4.9\">Via Roma 1</oid>\n    <CN>Mario Rossi</CN>\n"
              "    <SER>TINIT-RSSMRA</SER>\n  </subject>\n"
              "  <errorMessage>Data revoca: %s</errorMessage>\n  <status>KO</status>\n"
              "  <errorMessage>Errore interno</errorMessage>\n  <status>KO</status>\n"
              "</signer>\n");
}

TEST(EngineMessages, EveryCodeHasItsText) {
    struct Case {
        int code;
        const char* text;
    };
    // 5119, 5230 and -1 test the fallback on both sides of the table: a code without an entry
    // yields the text of 5120.
    const Case cases[] = {
        {5120, "Errore interno"},
        {5128, "Certificato del Firmatario revocato"},
        {5156, "CRL scaduta: %s"},
        {5174, "ostrelServer non e' raggiungibile"},
        {5226, "Data di verifica non valida: %s"},
        {5229, "Firma calcolata solo su una parte del documento"},
        {5119, "Errore interno"},
        {5230, "Errore interno"},
        {-1, "Errore interno"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(engineMessage(c.code), c.text) << c.code;
    // Walks the whole table by its published bounds. A missing text fails the length check, and an
    // entry repeated by mistake in the next row fails the comparison with its neighbour.
    for (int code = firstMessageCode; code < firstMessageCode + messageCount; ++code) {
        EXPECT_GT(strlen(engineMessage(code)), 5u) << code;
        // The first code is skipped because the code before it is outside the table and would
        // bring in the fallback text.
        if (code > firstMessageCode)
            EXPECT_STRNE(engineMessage(code), engineMessage(code - 1)) << code;
    }
    struct Info {
        int code;
        int level;
        const char* text;
    };
    // Code 5174 has a text of its own in engineMessage but gives "%s" at level 7 here, so the two
    // lookups must not be taken for one another.
    const Info infos[] = {
        {4614, 5, "OCSP uri %s"},
        {4618, 6, "Firmatario:\n%s"},
        {4709, 7, "Fine ricerca CRL: certificato revocato "},
        {4711, 6, "CRL presenti nella chache: %d"},
        {4726, 7, "Fine richiesta timestamp CRL via HTTPS"},
        {4631, 7, "%s"},
        {5174, 7, "%s"},
    };
    for (const Info& i : infos) {
        const EngineInfo got = engineInfo(i.code);
        EXPECT_EQ(got.code, i.code);
        EXPECT_EQ(got.level, i.level) << i.code;
        EXPECT_STREQ(got.text, i.text) << i.code;
    }
}
