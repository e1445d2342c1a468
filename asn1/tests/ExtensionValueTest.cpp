// Extension values: the key identifier, access, distribution-point, basic-constraints and
// key-usage extensions, certificate policies and qualified-certificate statements, as openssl
// writes them in a certificate and a CRL (each extnValue cut out by asn1parse -strparse), checked
// against openssl's text and written back byte for byte; then the forms openssl does not write,
// and hostile input.
#include "AccessDescription.h"
#include "Asn1TestSupport.h"
#include "AuthorityInfoAccessSyntax.h"
#include "AuthorityKeyIdentifier.h"
#include "BasicConstraints.h"
#include "CRLDistributionPoints.h"
#include "CertificatePolicies.h"
#include "DistributionPointName.h"
#include "ExtKeyUsageSyntax.h"
#include "GeneralNames.h"
#include "HostileInput.h"
#include "Iso4217CurrencyCode.h"
#include "IssuingDistributionPoint.h"
#include "MonetaryValue.h"
#include "Name.h"
#include "NameRegistrationAuthorities.h"
#include "NoticeReference.h"
#include "PolicyQualifiers.h"
#include "QCStatements.h"
#include "Qualifier.h"
#include "RelativeDistinguishedName.h"
#include "SemanticsInformation.h"
#include "UserNotice.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <regex>

using namespace peerkit;

namespace {

// The section order fixes the indexes used by the tests. Under [qcs], s1 to s8 become statements 0
// to 7, so the compliance statement is 0, the two limits are 1 and 2, retention is 3 and the
// qcSscd section, though written second below, is 7. ia5org makes the notice's organization an
// IA5String. Changing a value, or adding an extension line here, means changing the literals and
// line counts in the ExtensionValues tests.
const char* const extensionConfig = R"([ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer:always
authorityInfoAccess = OCSP;URI:http://ocsp.example.it/,caIssuers;URI:http://ca.example.it/ca.crt
crlDistributionPoints = dp1, dp2, dp3
basicConstraints = critical,CA:true,pathlen:0
extendedKeyUsage = clientAuth,emailProtection,OCSPSigning,1.3.6.1.4.1.99999.3
certificatePolicies = ia5org,@pol1,1.3.6.1.4.1.99999.2
1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs
[dp1]
fullname = URI:http://crl.example.it/a.crl
reasons = keyCompromise, CACompromise
CRLissuer = dirName:issuer_sect
[dp2]
relativename = rdn_sect
[dp3]
fullname = URI:http://crl.example.it/c.crl
[issuer_sect]
C = IT
CN = Emittente CRL
[rdn_sect]
CN = Punto due
[pol1]
policyIdentifier = 1.3.6.1.4.1.99999.1
CPS.1 = "http://cps.example.it/cps"
userNotice.1 = @notice
[notice]
explicitText = "Testo esplicito"
organization = "Organizzazione"
noticeNumbers = 1, 300
[qcs]
s1 = SEQUENCE:qcCompliance
s2 = SEQUENCE:qcLimitAlpha
s3 = SEQUENCE:qcLimitNum
s4 = SEQUENCE:qcRetention
s5 = SEQUENCE:qcType
s6 = SEQUENCE:qcPds
s7 = SEQUENCE:qcSyntax2
s8 = SEQUENCE:qcSscd
[qcCompliance]
id = OID:0.4.0.1862.1.1
[qcSscd]
id = OID:0.4.0.1862.1.4
[qcLimitAlpha]
id = OID:0.4.0.1862.1.2
v = SEQUENCE:moneyAlpha
[moneyAlpha]
c = PRINTABLESTRING:EUR
a = INTEGER:1
e = INTEGER:4
[qcLimitNum]
id = OID:0.4.0.1862.1.2
v = SEQUENCE:moneyNum
[moneyNum]
c = INTEGER:978
a = INTEGER:25
e = INTEGER:-1
[qcRetention]
id = OID:0.4.0.1862.1.3
v = INTEGER:20
[qcType]
id = OID:0.4.0.1862.1.6
v = SEQUENCE:types
[types]
t = OID:0.4.0.1862.1.6.1
[qcPds]
id = OID:0.4.0.1862.1.5
v = SEQUENCE:pdsList
[pdsList]
p = SEQUENCE:pds
[pds]
url = IA5STRING:https://pds.example.it/pds_it.pdf
lang = PRINTABLESTRING:it
[qcSyntax2]
id = OID:1.3.6.1.5.5.7.11.2
v = SEQUENCE:semantics
[semantics]
s = OID:0.4.0.194121.1.1
)";

// The extnValue of the extension that asn1parse names, cut out of the file by asn1parse -strparse.
Bytes extensionValue(const TempDir& dir, const std::string& derPath, const std::string& name) {
    // Two scans over the asn1parse lines: the first finds the OBJECT line of the extension, the
    // second the next OCTET STRING after it. The offset of that string goes back to openssl, which
    // writes the string's content, without its header, to value.der. The file is overwritten on
    // each call, so its bytes are returned rather than its path.
    const std::vector<Asn1Line> lines = asn1parse(derPath);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The colon in front of the name anchors the match at the start of the printed name, so a
        // name that is merely the tail of a longer one is not taken for it.
        if (lines[i].text.rfind("OBJECT", 0) != 0 || !lines[i].text.ends_with(":" + name))
            continue;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            // A critical extension has a BOOLEAN between its OBJECT and its OCTET STRING, as
            // basicConstraints does here, so the line right after the identifier cannot be taken
            // blindly.
            if (lines[j].text.rfind("OCTET STRING", 0) != 0)
                continue;
            std::string out = dir.file("value.der");
            runOk({"openssl", "asn1parse", "-inform", "DER", "-in", derPath, "-strparse",
                   std::to_string(lines[j].offset), "-noout", "-out", out});
            return readFile(out);
        }
    }
    // The failure is recorded without stopping the test; the empty result then goes on to the
    // caller's decode.
    ADD_FAILURE() << "no extension " << name << " in " << derPath;
    return {};
}

// The lines of openssl's text after the extension's title, up to the next title.
std::vector<std::string> textOf(const std::string& text, const std::string& title) {
    // Works by indentation: openssl prints extension titles 12 spaces deep and their text deeper.
    // A line at 12 opens or closes the section, and other lines are collected, without their
    // indent, while it is open. Nothing but another line at 12 closes it, so for a certificate's
    // last extension the text that follows the extensions would be collected too.
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const size_t indent = line.find_first_not_of(' ');
        // A blank line has no first non-space character; skipping it here keeps npos out of the
        // substr below.
        if (indent == std::string::npos)
            continue;
        if (indent == 12) {
            // find() must answer 12 exactly, so the title has to begin the line; the same words
            // further along do not open the section.
            inside = line.find(title) == 12;
            continue;
        }
        if (inside)
            lines.push_back(line.substr(indent));
    }
    return lines;
}

// "AB:CD:..." as openssl prints octets.
std::string colonHex(const unsigned char* bytes, size_t n) {
    // toHex() separates octets with spaces, so AB CD becomes AB:CD and no colon trails.
    std::string text = toHex(bytes, n);
    std::replace(text.begin(), text.end(), ' ', ':');
    return text;
}

// A name as "C=IT,O=Prove,CN=CA", from openssl's "/C=IT/O=Prove/CN=CA" or "C = IT, CN = x".
std::string plainName(std::string text) {
    // Both openssl spellings are brought to one. "C = IT, CN = x" first loses the spaces around
    // the equals sign, then the one after the comma, giving "C=IT,CN=x". A slash or a comma and
    // space inside a value would be rewritten as well, so the names compared here contain neither.
    text = std::regex_replace(text, std::regex(" = "), "=");
    text = std::regex_replace(text, std::regex(", "), ",");
    if (!text.empty() && text[0] == '/')
        text.erase(0, 1);
    // The leading slash is already gone at this point; otherwise it would turn into a leading
    // comma.
    std::replace(text.begin(), text.end(), '/', ',');
    return text;
}

// The result is compared with plainName(), so the tables must yield short keys and the string must
// keep the encoded order, as in "C=IT,O=Prove,CN=CA".
std::string nameText(const Name* name) {
    return ownedText(name->toDnStringUtf8(nameOidTable, nameKeyTable, nameTableRows));
}

// Nothing is checked here: names must not be null and must have an entry at i, or the test crashes
// instead of failing.
std::string uriOf(const GeneralNames* names, int i) {
    return ownedText(names->peekAt(i)->getURI());
}

// The common first step for values written by openssl. It decodes into a new T, encodes that and
// compares it with the input, then does the same with a clone, so a field that clone() forgets
// shows up as differing bytes. The checks are EXPECTs, so a T is returned even when decoding
// failed and the caller never gets null. T needs a default constructor and a clone() whose result
// the caller deletes.
template <class T>
std::unique_ptr<T> decoded(const Bytes& der, const std::string& what) {
    auto value = std::make_unique<T>();
    EXPECT_EQ(decodeAll(*value, der), 1) << what;
    EXPECT_EQ(encodeAll(*value), der) << what;
    std::unique_ptr<T> copy(value->clone());
    EXPECT_EQ(encodeAll(*copy), der) << what;
    return value;
}

// The CA, the certificate and its text are made once for the suite, because every step starts
// openssl. The tests read them without changing them; each one cuts the extension it needs out of
// the certificate with value() and compares the decoded fields with text.
class ExtensionValues : public ::testing::Test {
protected:
    // The order matters: the CA works in the directory, the certificate needs the CA, and both the
    // DER file and the text are derived from the same PEM file, so bytes and text describe one
    // certificate.
    static void SetUpTestSuite() {
        dir = new TempDir();
        ca = new TestCa(*dir, "/C=IT/O=Prove/CN=CA");
        std::string pem = ca->issue("user", "/CN=Utente", "0x1234", extensionConfig, "ext");
        certificate = dir->file("user.der");
        runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", certificate});
        text = runOk({"openssl", "x509", "-in", pem, "-noout", "-text"});
    }
    // Reverse order of creation: the CA was built on the directory, so it goes first.
    static void TearDownTestSuite() {
        delete ca;
        delete dir;
    }
    Bytes value(const std::string& name) { return extensionValue(*dir, certificate, name); }

    // Static because gtest creates a new fixture object for every test, while these must outlive
    // them all and be reachable from the static set-up.
    static TempDir* dir;
    static TestCa* ca;
    static std::string certificate;
    static std::string text;
};

TempDir* ExtensionValues::dir = nullptr;
TestCa* ExtensionValues::ca = nullptr;
std::string ExtensionValues::certificate;
std::string ExtensionValues::text;

// Compares each field with a line of openssl's text, then goes back to the CA certificate itself,
// so an identifier or serial number read from the wrong place is caught even if it is well formed.
TEST_F(ExtensionValues, AuthorityKeyIdentifierWithIssuerAndSerial) {
    const Bytes der = value("X509v3 Authority Key Identifier");
    auto aki = decoded<AuthorityKeyIdentifier>(der, "aki");
    const auto lines = textOf(text, "X509v3 Authority Key Identifier");
    // The three lines are keyid, DirName and serial, in that order. This is an ASSERT because the
    // lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ("keyid:" + colonHex(aki->peekKeyIdentifier(), aki->getKeyIdentifierLength()),
              lines[0]);
    const GeneralNames* issuer = aki->peekAuthorityCertIssuer();
    ASSERT_NE(issuer, nullptr);
    ASSERT_EQ(issuer->getCount(), 1);
    std::unique_ptr<Name> directory(issuer->peekAt(0)->getDirectoryName());
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(nameText(directory.get()), plainName(lines[1].substr(strlen("DirName:"))));
    // Openssl prints the serial number in octets joined by colons here, but without them for
    // -serial and in the base 16 text of the value. Taking the colons out, as from 12:34 to 1234,
    // lets one string serve both comparisons. The number is that of the CA's own certificate, not
    // the 0x1234 given to the user's.
    std::string serial = lines[2].substr(strlen("serial:"));
    serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
    EXPECT_EQ(ownedText(aki->getAuthorityCertSerialNumberText(16)), serial);
    EXPECT_EQ("serial=" + serial + "\n",
              runOk({"openssl", "x509", "-in", ca->certificate(), "-noout", "-serial"}));
    // The identifier is the authority's subject key identifier.
    const std::string caText = runOk(
        {"openssl", "x509", "-in", ca->certificate(), "-noout", "-ext", "subjectKeyIdentifier"});
    EXPECT_NE(caText.find(lines[0].substr(strlen("keyid:"))), std::string::npos);
}

// Entries keep the order of the configuration: OCSP at 0, caIssuers at 1.
TEST_F(ExtensionValues, AuthorityInfoAccess) {
    auto aia = decoded<AuthorityInfoAccessSyntax>(value("Authority Information Access"), "aia");
    const auto lines = textOf(text, "Authority Information Access");
    ASSERT_EQ(aia->getCount(), 2);
    ASSERT_EQ(lines.size(), 2u);
    // The answer is 255 for a match and 0 for none. Index 2 is one past the end and also answers
    // 0, so a caller cannot tell a missing entry from a different method.
    EXPECT_EQ(aia->hasAccessMethodAt(0, "1.3.6.1.5.5.7.48.1"), 255);
    EXPECT_EQ(aia->hasAccessMethodAt(1, "1.3.6.1.5.5.7.48.1"), 0);
    EXPECT_EQ(aia->hasAccessMethodAt(1, "1.3.6.1.5.5.7.48.2"), 255);
    EXPECT_EQ(aia->hasAccessMethodAt(2, "1.3.6.1.5.5.7.48.2"), 0);
    for (int i = 0; i < 2; ++i) {
        // getCopy() and getAccessLocation() hand over objects that the caller deletes, unlike the
        // peek methods, whose results are used in this file without being freed.
        std::unique_ptr<AccessDescription> description(aia->getCopy(i));
        std::unique_ptr<GeneralName> location(description->getAccessLocation());
        // Openssl puts the access method in front of the location, so the comparison starts at
        // "URI:".
        EXPECT_EQ("URI:" + ownedText(location->getURI()),
                  lines[size_t(i)].substr(lines[size_t(i)].find("URI:")));
    }
}

// Three points cover the choices: a full name with reasons and a CRL issuer, a name relative to
// the issuer, and a bare full name. The end of the test edits the list and compares it with one
// built from scratch.
TEST_F(ExtensionValues, CrlDistributionPointsWithReasonsIssuerAndRelativeName) {
    auto points = decoded<CRLDistributionPoints>(value("X509v3 CRL Distribution Points"), "dp");
    ASSERT_EQ(points->getCount(), 3);
    // The text is searched as a whole from the title on, not through textOf(), because one check
    // below spans a line break and its indentation.
    const std::string all = text.substr(text.find("X509v3 CRL Distribution Points"));
    const DistributionPoint* first = points->peekAt(0);
    EXPECT_NE(all.find("URI:" + uriOf(first->peekDistributionPoint()->peekFullName(), 0)),
              std::string::npos);
    // keyCompromise and cACompromise: bits 1 and 2, one octet 0x60 with 5 unused bits.
    EXPECT_NE(all.find("Key Compromise, CA Compromise"), std::string::npos);
    // The reason octets fill the 32-bit value from the top: the first octet 0x60 becomes
    // 0x60000000, whatever number of octets follows.
    EXPECT_EQ(first->getReasons(), 0x60000000);
    EXPECT_EQ(first->getReasonsLength(), 1u);
    EXPECT_EQ(first->getReasonsUnusedBits(), 5);
    std::unique_ptr<Name> crlIssuer(first->peekCRLIssuer()->peekAt(0)->getDirectoryName());
    EXPECT_EQ(nameText(crlIssuer.get()), plainName("C = IT, CN = Emittente CRL"));
    EXPECT_NE(all.find("DirName:C = IT, CN = Emittente CRL"), std::string::npos);
    const DistributionPoint* second = points->peekAt(1);
    // Absent reasons read as -1, which differs from 0, the value of a present but empty bit
    // string.
    EXPECT_EQ(second->getReasons(), -1);
    // The two forms of the point's name exclude each other: with a relative name the full name is
    // null.
    EXPECT_EQ(second->peekDistributionPoint()->peekFullName(), nullptr);
    const RelativeDistinguishedName* relative =
        second->peekDistributionPoint()->peekNameRelativeToCRLIssuer();
    ASSERT_NE(relative, nullptr);
    EXPECT_NE(all.find("Relative Name:\n                  CN = Punto due"), std::string::npos);
    EXPECT_EQ(ownedText(relative->peekAt(0)->getValueText()), "Punto due");
    EXPECT_EQ(uriOf(points->peekAt(2)->peekDistributionPoint()->peekFullName(), 0),
              "http://crl.example.it/c.crl");
    // Replacing entry 0 with a copy of entry 2 and removing entry 1 leaves the third point twice.
    // The list built below from the same copy must encode alike. The copy is still used after
    // replaceAt() and remains ours to delete, so the list does not take it over.
    std::unique_ptr<DistributionPoint> copy(points->getCopy(2));
    EXPECT_EQ(points->replaceAt(0, copy.get()), 1);
    EXPECT_EQ(points->removeAt(1), 1);
    EXPECT_EQ(points->getCount(), 2);
    CRLDistributionPoints twice(copy.get());
    twice.addCopy(copy.get());
    EXPECT_EQ(encodeAll(*points), encodeAll(twice));
}

TEST_F(ExtensionValues, BasicConstraintsAndExtendedKeyUsage) {
    auto basic = decoded<BasicConstraints>(value("X509v3 Basic Constraints"), "basic");
    EXPECT_EQ(textOf(text, "X509v3 Basic Constraints"),
              std::vector<std::string>{"CA:TRUE, pathlen:0"});
    // The CA flag is returned as its content octet, 0xFF for openssl's TRUE, not as 1. A path
    // length of 0 is a real limit; an absent one reads as INT_MAX, as
    // BasicConstraintsAndKeyUsageForms checks.
    EXPECT_EQ(basic->getCA(), 0xFF);
    EXPECT_EQ(basic->getPathLenConstraint(), 0);
    auto usage = decoded<ExtKeyUsageSyntax>(value("X509v3 Extended Key Usage"), "eku");
    EXPECT_EQ(textOf(text, "X509v3 Extended Key Usage"),
              std::vector<std::string>{"TLS Web Client Authentication, E-mail Protection, OCSP "
                                       "Signing, 1.3.6.1.4.1.99999.3"});
    ASSERT_EQ(usage->getCount(), 4);
    // Same order as extendedKeyUsage in the configuration. The last is an identifier that openssl
    // has no name for and prints as numbers.
    const char* purposes[] = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.9",
                              "1.3.6.1.4.1.99999.3"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ownedText(usage->getKeyPurposeText(i)), purposes[i]);
        EXPECT_EQ(usage->hasKeyPurposeAt(i, purposes[i]), 255);
        // The same question asked with a decoded identifier instead of text must get the same
        // answer.
        ObjectIdentifier oid(purposes[i]);
        EXPECT_EQ(usage->matchesKeyPurposeAt(i, &oid), 255);
    }
    // A wrong purpose at a valid index gives 0, and so does index 4, one past the end, where the
    // text is null.
    EXPECT_EQ(usage->hasKeyPurposeAt(0, "1.3.6.1.5.5.7.3.9"), 0);
    EXPECT_EQ(usage->hasKeyPurposeAt(4, "1.3.6.1.5.5.7.3.9"), 0);
    EXPECT_EQ(usage->getKeyPurposeText(4), nullptr);
}

TEST_F(ExtensionValues, CertificatePoliciesWithCpsAndUserNotice) {
    auto policies = decoded<CertificatePolicies>(value("X509v3 Certificate Policies"), "policies");
    const auto lines = textOf(text, "X509v3 Certificate Policies");
    ASSERT_EQ(lines.size(), 7u);
    ASSERT_EQ(policies->getCount(), 2);
    EXPECT_EQ("Policy: " + ownedText(policies->peekAt(0)->getPolicyIdentifier()), lines[0]);
    EXPECT_EQ("Policy: " + ownedText(policies->peekAt(1)->getPolicyIdentifier()), lines[6]);
    EXPECT_EQ(policies->hasPolicyIdentifierAt(1, "1.3.6.1.4.1.99999.2"), 255);
    // A policy written without qualifiers gives null, not an empty list.
    EXPECT_EQ(policies->peekAt(1)->peekPolicyQualifiers(), nullptr);
    const PolicyQualifiers* qualifiers = policies->peekAt(0)->peekPolicyQualifiers();
    ASSERT_NE(qualifiers, nullptr);
    ASSERT_EQ(qualifiers->getCount(), 2);
    EXPECT_EQ(qualifiers->hasPolicyQualifierIdAt(0, "1.3.6.1.5.5.7.2.1"), 255);
    EXPECT_EQ(qualifiers->hasPolicyQualifierIdAt(1, "1.3.6.1.5.5.7.2.2"), 255);
    EXPECT_EQ("CPS: " + ownedText(qualifiers->peekAt(0)->peekQualifier()->getCPSuri()), lines[1]);
    const UserNotice* notice = qualifiers->peekAt(1)->peekQualifier()->peekUserNotice();
    ASSERT_NE(notice, nullptr);
    const NoticeReference* reference = notice->peekNoticeRef();
    ASSERT_NE(reference, nullptr);
    // ia5org: the organization is an IA5String; the numbers are INTEGERs 1 and 300.
    EXPECT_EQ(reference->getOrganizationType(), 22);
    // The octets are taken with their length, not as a terminated string; the caller frees the
    // array.
    std::unique_ptr<unsigned char[]> organization(reference->getOrganization());
    EXPECT_EQ("Organization: " + std::string(reinterpret_cast<char*>(organization.get()),
                                             reference->getOrganizationLength()),
              lines[3]);
    ASSERT_EQ(reference->getNoticeNumberCount(), 2);
    EXPECT_EQ("Numbers: " + std::to_string(reference->getNoticeNumber(0)) + ", " +
                  std::to_string(reference->getNoticeNumber(1)),
              lines[4]);
    // 300 needs two content octets, 01 2C, so a reader that took a single octet would fail here
    // though 1 came out right.
    EXPECT_EQ(reference->getNoticeNumber(1), 300);
    std::unique_ptr<unsigned char[]> explicitText(notice->getExplicitText());
    EXPECT_EQ("Explicit Text: " + std::string(reinterpret_cast<char*>(explicitText.get()),
                                              notice->getExplicitTextLength()),
              lines[5]);
    // 26 is the universal tag number of VisibleString, the type openssl gave the explicit text
    // here.
    EXPECT_EQ(notice->getExplicitTextType(), 26);
}

// Limits and the retention period are read through typed getters. Statements with other
// identifiers keep their information as raw bytes, which are compared with the elements that
// asn1parse locates in the same encoding.
TEST_F(ExtensionValues, QualifiedCertificateStatementsKeepUnlistedOnes) {
    const Bytes der = value("qcStatements");
    auto statements = decoded<QCStatements>(der, "qc");
    ASSERT_EQ(statements->getCount(), 8);
    EXPECT_EQ(statements->hasStatementIdAt(0, QCStatement::idQcCompliance), 255);
    EXPECT_EQ(statements->hasStatementIdAt(7, QCStatement::idQcSSCD), 255);
    // These two statements consist of an identifier alone, so both ways of asking for information
    // give null.
    for (int i : {0, 7}) {
        EXPECT_EQ(statements->peekAt(i)->getStatementInfo<MonetaryValue>(), nullptr);
        EXPECT_EQ(statements->peekAt(i)->peekUnlistedStatementInfo(), nullptr);
    }
    std::unique_ptr<MonetaryValue> alphabetic(
        statements->peekAt(1)->getStatementInfo<MonetaryValue>());
    ASSERT_NE(alphabetic, nullptr);
    EXPECT_EQ(ownedText(alphabetic->peekCurrency()->getAlphabetic()), "EUR");
    // A monetary value is the amount times ten to the exponent: here 1 and 4 mean 10000, and 25
    // and -1 in the next statement mean 2.5.
    EXPECT_EQ(alphabetic->getAmount(), 1);
    EXPECT_EQ(alphabetic->getExponent(), 4);
    std::unique_ptr<MonetaryValue> numeric(
        statements->peekAt(2)->getStatementInfo<MonetaryValue>());
    ASSERT_NE(numeric, nullptr);
    // A currency holds either letters or a number: the numeric form has no letters.
    EXPECT_EQ(numeric->peekCurrency()->getAlphabetic(), nullptr);
    EXPECT_EQ(numeric->peekCurrency()->getNumeric(), 978);
    EXPECT_EQ(numeric->getAmount(), 25);
    EXPECT_EQ(numeric->getExponent(), -1);
    std::unique_ptr<int32_t> years(statements->peekAt(3)->getStatementInfo<int32_t>());
    ASSERT_NE(years, nullptr);
    EXPECT_EQ(*years, 20);
    // The type asked for must fit the identifier. A retention period asked for as a monetary value
    // gives null instead of being misread.
    EXPECT_EQ(statements->peekAt(3)->getStatementInfo<MonetaryValue>(), nullptr);
    // QcType, QcPDS and pkixQCSyntax-v2 keep their information as the elements asn1parse finds.
    const std::string path = dir->file("qc.der");
    writeFile(path, der);
    const std::vector<Asn1Line> lines = asn1parse(path);
    std::vector<Bytes> infos;
    // The list is at depth 0, a statement at 1, its identifier and information at 2. An identifier
    // directly followed by another line at depth 2 therefore has information. The identifier
    // inside the QcType list lies deeper and is not counted, and the loop stops one line early
    // because it looks at i + 1.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].depth == 2 && lines[i].text.rfind("OBJECT", 0) == 0 && lines[i + 1].depth == 2)
            infos.push_back(elementBytes(der, lines[i + 1]));
    // Eight statements less the two without information. Since statement 0 contributes nothing,
    // the information of statement i is at i - 1: statements 4, 5 and 6 match entries 3, 4 and 5.
    ASSERT_EQ(infos.size(), 6u);
    for (int i : {4, 5, 6}) {
        const QCStatement* statement = statements->peekAt(i);
        ASSERT_NE(statement->peekUnlistedStatementInfo(), nullptr) << i;
        EXPECT_EQ(Bytes(statement->peekUnlistedStatementInfo(),
                        statement->peekUnlistedStatementInfo() +
                            statement->getUnlistedStatementInfoLength()),
                  infos[size_t(i - 1)])
            << i;
        // Statement 6 does carry semantics information, yet the typed getter gives null: it stays
        // raw bytes, and a caller who wants the object has to decode them.
        EXPECT_EQ(statement->getStatementInfo<SemanticsInformation>(), nullptr) << i;
    }
}

// The same extraction works on a CRL, since extensionValue() needs nothing more than a DER file
// that asn1parse can list.
TEST(ExtensionValue, IssuingDistributionPointOfAnOpensslCrl) {
    TempDir dir;
    TestCa ca(dir, "/C=IT/O=Prove/CN=CA");
    const Bytes crl = ca.crl("01",
                             "[crl_ext]\nissuingDistributionPoint = critical, @idp\n[idp]\n"
                             "fullname = URI:http://crl.example.it/idp.crl\n"
                             "onlysomereasons = keyCompromise, superseded, certificateHold\n"
                             "onlyuser = TRUE\nindirectCRL = TRUE\n");
    const std::string path = dir.file("crl.der");
    writeFile(path, crl);
    const Bytes der = extensionValue(dir, path, "X509v3 Issuing Distribution Point");
    auto idp = decoded<IssuingDistributionPoint>(der, "idp");
    const std::string text =
        runOk({"openssl", "crl", "-inform", "DER", "-in", path, "-noout", "-text"});
    EXPECT_NE(text.find("URI:" + uriOf(idp->peekDistributionPoint()->peekFullName(), 0)),
              std::string::npos);
    EXPECT_NE(text.find("Only User Certificates"), std::string::npos);
    EXPECT_NE(text.find("Indirect CRL"), std::string::npos);
    EXPECT_NE(text.find("Key Compromise, Superseded, Certificate Hold"), std::string::npos);
    // A flag set by openssl reads 0xFF; one left out of the extension reads 0.
    EXPECT_EQ(idp->getOnlyContainsUserCerts(), 0xFF);
    EXPECT_EQ(idp->getIndirectCRL(), 0xFF);
    EXPECT_EQ(idp->getOnlyContainsCACerts(), 0);
    EXPECT_EQ(idp->getOnlyContainsAttributeCerts(), 0);
    // Bits 1, 4 and 6: one octet 0x4A.
    EXPECT_EQ(ownedHex(idp->getOnlySomeReasons(), idp->getOnlySomeReasonsLength()), "4A");
}

// Decodes the hex into a fresh object: the result, and the encoding when it decoded.
template <class T>
struct HexCase {
    // The complete encoding, outer tag and length included.
    const char* hex;
    // What decodeAll() must return: 1 for accepted, 0 for refused. On 0 the last member is not
    // looked at.
    int result;
    const char* reencoded;  // empty: the same bytes
};

// Each case decodes into its own object, so nothing carries over from the one before. A wrong
// decode result ends this call, since ASSERT returns from the function it stands in, but the
// calling test goes on. A wrong encoding is recorded and the next case runs.
template <class T>
void runCases(std::initializer_list<HexCase<T>> cases) {
    for (const HexCase<T>& c : cases) {
        T value;
        const Bytes der = fromHex(c.hex);
        ASSERT_EQ(decodeAll(value, der), c.result) << c.hex;
        if (c.result) {
            EXPECT_EQ(toHex(encodeAll(value)), *c.reencoded ? c.reencoded : toHex(der)) << c.hex;
        }
    }
}

TEST(ExtensionValue, AuthorityKeyIdentifierForms) {
    // The refused forms are a key identifier reaching past the declared end, input shorter than
    // its declared length, an indefinite length, and a serial number whose content is missing. In
    // the third accepted form the 7 octets of content shrink to 3, because the unknown [3] is not
    // written back.
    runCases<AuthorityKeyIdentifier>({
        {"30 16 80 14 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13", 1, ""},
        // [1] needs [2]; [2] alone is read as nothing.
        {"30 06 A1 04 A4 02 30 00", 0, ""},
        {"30 03 82 01 05", 1, "30 00"},
        {"30 00", 1, ""},
        // An unknown element ends the value at its declared end.
        {"30 07 80 01 AA 83 02 01 02", 1, "30 03 80 01 AA"},
        {"30 03 80 02 AA BB", 0, ""},
        {"30 05 80 01 AA 80", 0, ""},
        {"30 80 80 01 AA 00 00", 0, ""},
        {"30 0B 80 01 AA A1 04 A4 02 30 00 82 01", 0, ""},
    });
    AuthorityKeyIdentifier aki;
    Bytes der = fromHex("30 0C 80 01 AA A1 04 A4 02 30 00 82 01 2A");
    ASSERT_EQ(decodeAll(aki, der), 1);
    EXPECT_EQ(ownedText(aki.getAuthorityCertSerialNumberText(10)), "42");
    EXPECT_EQ(encodeAll(aki), der);
    // The same value put together by setters must give the very bytes decoded above, 0x2A being
    // 42.
    AuthorityKeyIdentifier built;
    const unsigned char id[] = {0xAA};
    built.setKeyIdentifier(id, 1);
    std::unique_ptr<GeneralNames> issuer(aki.getAuthorityCertIssuer());
    built.setAuthorityCertIssuerAndSerial(issuer.get(), 42);
    EXPECT_EQ(encodeAll(built), der);
    // Issuer and serial number are set as a pair: a null issuer removes the serial number too,
    // although 42 is passed with it.
    built.setAuthorityCertIssuerAndSerial(nullptr, 42);
    EXPECT_EQ(toHex(encodeAll(built)), "30 03 80 01 AA");
    // Two values back to back: the first one's unknown element is not read as the second.
    Bytes two = fromHex("30 07 80 01 AA 83 02 30 00 30 03 80 01 BB");
    Buffer in;
    in.assign(two.data(), uint32_t(two.size()));
    AuthorityKeyIdentifier first, second;
    ASSERT_EQ(first.decode(&in), 1);
    ASSERT_EQ(second.decode(&in), 1);
    // The unknown element's content, 30 00, would itself pass for an empty value. Getting BB shows
    // that the first decode left the buffer at its declared end, 9 octets in.
    EXPECT_EQ(ownedHex(second.getKeyIdentifier(), second.getKeyIdentifierLength()), "BB");
    Bytes tagged = fromHex("A0 03 80 01 AA");
    in.assign(tagged.data(), uint32_t(tagged.size()));
    // With implicit tagging the given tag, A0, stands in place of the sequence's 30; the content
    // is the same and encodeTagged() writes the tag back.
    ASSERT_EQ(first.decodeTagged(0xA0, &in), 1);
    Buffer out;
    first.encodeTagged(0xA0, &out);
    EXPECT_EQ(toHex(out.getData(), out.getLength()), "A0 03 80 01 AA");
}

TEST(ExtensionValue, DistributionPointReasonsAndEnds) {
    // A bit string may have up to four octets after the count of unused bits, as many as the
    // 32-bit value holds; five are refused. The count must be 0 to 7, and 0 when no octets follow,
    // so 08 80 and a lone 03 fail. The last case declares 3 octets where 2 remain.
    runCases<DistributionPoint>({
        {"30 04 81 02 01 06", 1, ""},
        {"30 03 81 01 00", 1, ""},
        {"30 00", 1, ""},
        {"30 08 81 06 00 01 02 03 04 05", 0, ""},
        {"30 07 81 05 00 01 02 03 04", 1, ""},
        {"30 04 81 02 08 80", 0, ""},
        {"30 03 81 01 03", 0, ""},
        // A name under [2] is no name.
        {"30 06 A0 04 A2 02 30 00", 0, ""},
        {"30 0F A0 0D A1 0B 30 09 06 03 55 04 03 0C 02 61 62", 1, ""},
        // An unknown element ends the point at its declared end.
        {"30 09 81 02 01 06 A3 03 30 01 00", 1, "30 04 81 02 01 06"},
        {"30 04 81 03 01 06", 0, ""},
    });
    DistributionPoint point;
    ASSERT_EQ(decodeAll(point, fromHex("30 04 81 02 01 06")), 1);
    EXPECT_EQ(point.getReasons(), 0x06000000);
    DistributionPoint built;
    EXPECT_EQ(built.getReasons(), -1);
    // Length and unused bits are worked out from the lowest bit set. 0x06000000 needs one octet,
    // 06, whose last bit is zero, hence 1 unused bit.
    built.setReasons(0x06000000);
    EXPECT_EQ(built.getReasonsLength(), 1u);
    EXPECT_EQ(built.getReasonsUnusedBits(), 1);
    EXPECT_EQ(toHex(encodeAll(built)), "30 04 81 02 01 06");
    // The bit lies in the second octet, so the zero octet before it must be written too: 00 80
    // with 7 unused bits.
    built.setReasons(0x00800000);
    EXPECT_EQ(toHex(encodeAll(built)), "30 05 81 03 07 00 80");
    // 0 writes an empty bit string, while -1 below removes the field altogether.
    built.setReasons(0);
    EXPECT_EQ(toHex(encodeAll(built)), "30 03 81 01 00");
    built.setReasons(-1);
    EXPECT_EQ(toHex(encodeAll(built)), "30 00");
    // The first point's unknown element holds what looks like a point; the list reads two.
    CRLDistributionPoints list;
    ASSERT_EQ(decodeAll(list, fromHex("30 11 30 09 81 02 01 06 A3 03 30 01 00 30 04 81 02 07 80")),
              1);
    ASSERT_EQ(list.getCount(), 2);
    // The first reason bit is the sign bit of the 32-bit value, so the number is negative without
    // being -1. Code that tests for absence has to compare with -1, not check for less than zero.
    EXPECT_EQ(list.peekAt(1)->getReasons(), int32_t(0x80000000));
}

TEST(ExtensionValue, IssuingDistributionPointFlagsAndReasons) {
    // This type is stricter than the distribution point: an unknown element such as [6], a
    // repeated field or one out of order fails the decode instead of being skipped. A boolean
    // without content fails, and so does a name that runs past its [0] wrapper, where 0C is
    // declared but 0D octets are needed. A trailing zero octet in the reasons is kept: 68 00 comes
    // back with 0 unused bits.
    runCases<IssuingDistributionPoint>({
        {"30 03 81 01 FF", 1, ""},
        {"30 00", 1, ""},
        {"30 03 85 01 FF", 1, ""},
        {"30 04 83 02 03 68", 1, ""},
        // Unused bits are recomputed from the octets.
        {"30 04 83 02 00 68", 1, "30 04 83 02 03 68"},
        {"30 05 83 03 00 68 00", 1, ""},
        {"30 03 83 01 00", 1, ""},
        {"30 04 83 02 08 80", 0, ""},
        {"30 06 82 01 FF 81 01 FF", 0, ""},
        {"30 03 86 01 FF", 0, ""},
        {"30 06 85 01 FF 85 01 FF", 0, ""},
        {"30 03 81 00 FF", 0, ""},
        {"30 0F A0 0D A0 0B 86 09 68 74 74 70 3A 2F 2F 61 2F", 1, ""},
        {"30 0F A0 0C A0 0B 86 09 68 74 74 70 3A 2F 2F 61 2F", 0, ""},
    });
    IssuingDistributionPoint idp;
    // The octet 01 for indirectCRL is kept as read, through clone() and back into the encoding, so
    // a flag must be tested for non-zero and not compared with 0xFF.
    ASSERT_EQ(decodeAll(idp, fromHex("30 06 84 01 01 85 01 FF")), 1);
    std::unique_ptr<IssuingDistributionPoint> copy(idp.clone());
    EXPECT_EQ(copy->getOnlyContainsAttributeCerts(), 0xFF);
    EXPECT_EQ(copy->getIndirectCRL(), 0x01);
    EXPECT_EQ(toHex(encodeAll(*copy)), "30 06 84 01 01 85 01 FF");
    IssuingDistributionPoint built;
    // A non-null pointer with length 0 gives a field that is present and empty; one zero octet is
    // written as it is, with 0 unused bits. Null, further down, removes the field.
    const unsigned char none[1] = {0};
    built.setOnlySomeReasons(none, 0);
    EXPECT_EQ(toHex(encodeAll(built)), "30 03 83 01 00");
    built.setOnlySomeReasons(none, 1);
    EXPECT_EQ(toHex(encodeAll(built)), "30 04 83 02 00 00");
    built.setOnlySomeReasons(nullptr, 0);
    built.setOnlyContainsCACerts(0xFF);
    EXPECT_EQ(toHex(encodeAll(built)), "30 03 82 01 FF");
}

TEST(ExtensionValue, BasicConstraintsAndKeyUsageForms) {
    // A CA flag of 00 is the default and is left out on writing, so 30 03 01 01 00 comes back as
    // 30 00, while 01 is kept. The five-octet path length is 2 to the 32nd, too large for the int;
    // a second integer after the first is refused.
    runCases<BasicConstraints>({
        {"30 00", 1, ""},
        {"30 06 01 01 FF 02 01 00", 1, ""},
        {"30 03 01 01 00", 1, "30 00"},
        {"30 03 01 01 01", 1, ""},
        {"30 07 02 05 01 00 00 00 00", 0, ""},
        {"30 06 02 01 00 02 01 00", 0, ""},
        {"30 03 02 01", 0, ""},
    });
    BasicConstraints none;
    ASSERT_EQ(decodeAll(none, fromHex("30 00")), 1);
    EXPECT_EQ(none.getCA(), 0);
    // INT_MAX stands for no limit, so a plain comparison of depths works without asking first
    // whether the field is there.
    EXPECT_EQ(none.getPathLenConstraint(), INT_MAX);
    // An empty list is accepted. The refused ones have an identifier that ends one octet past the
    // declared 9, and a lone tag after the last complete identifier.
    runCases<ExtKeyUsageSyntax>({
        {"30 0A 06 08 2B 06 01 05 05 07 03 09", 1, ""},
        {"30 00", 1, ""},
        {"30 09 06 08 2B 06 01 05 05 07 03 09", 0, ""},
        {"30 0B 06 08 2B 06 01 05 05 07 03 09 06", 0, ""},
    });
    // An identifier crossing the end of the implicitly tagged list fails it.
    for (const auto& [hex, result] :
         std::vector<std::pair<const char*, int>>{{"A0 05 06 03 55 1D 25", 1},
                                                  {"A0 03 06 03 55 1D 25", 0},
                                                  {"30 05 06 03 55 1D 25", 0}}) {
        Bytes der = fromHex(hex);
        Buffer in;
        in.assign(der.data(), uint32_t(der.size()));
        ExtKeyUsageSyntax usage;
        // The second case declares 3 octets where the identifier takes 5. The third has the right
        // content under 30, but the tag asked for is A0.
        EXPECT_EQ(usage.decodeTagged(0xA0, &in), result) << hex;
    }
    // Each identifier takes 10 octets with its header, hence the length 14 hex, 20.
    ExtKeyUsageSyntax built("1.3.6.1.5.5.7.3.9");
    built.addKeyPurpose("1.3.6.1.5.5.7.3.8");
    EXPECT_EQ(toHex(encodeAll(built)),
              "30 14 06 08 2B 06 01 05 05 07 03 09 06 08 2B 06 01 05 05 07 03 08");
}

TEST(ExtensionValue, PolicyQualifiersAndNotices) {
    // An empty qualifier list is kept and written back as 30 00; anything but a sequence in its
    // place, here a NULL, is refused.
    runCases<PolicyInformation>({
        {"30 0B 06 09 2B 06 01 04 01 86 8D 1F 01", 1, ""},
        {"30 0D 06 09 2B 06 01 04 01 86 8D 1F 01 30 00", 1, ""},
        {"30 0D 06 09 2B 06 01 04 01 86 8D 1F 01 05 00", 0, ""},
    });
    // The qualifier's tag decides: an IA5String under the user-notice identifier is a CPS URI.
    PolicyQualifierInfo info;
    ASSERT_EQ(decodeAll(info, fromHex("30 0F 06 08 2B 06 01 05 05 07 02 02 16 03 61 62 63")), 1);
    EXPECT_EQ(ownedText(info.peekQualifier()->getCPSuri()), "abc");
    EXPECT_EQ(info.peekQualifier()->peekUserNotice(), nullptr);
    // The qualifier is mandatory, and an INTEGER is neither a CPS URI nor a user notice.
    runCases<PolicyQualifierInfo>({
        {"30 0A 06 08 2B 06 01 05 05 07 02 01", 0, ""},
        {"30 0C 06 08 2B 06 01 05 05 07 02 01 02 00", 0, ""},
    });
    // A zero octet inside the text survives the round trip, so the text is carried by length. A
    // second text, an indefinite length and a 00 00 element are refused.
    runCases<UserNotice>({
        {"30 05 1A 03 61 62 63", 1, ""},
        {"30 00", 1, ""},
        {"30 05 0C 03 61 00 63", 1, ""},
        {"30 07 1A 03 61 62 63 1A 00", 0, ""},
        {"30 04 1A 80 00 00", 0, ""},
        {"30 02 00 00", 0, ""},
    });
    UserNotice visible;
    ASSERT_EQ(decodeAll(visible, fromHex("30 05 1A 03 61 62 63")), 1);
    EXPECT_EQ(visible.getExplicitTextType(), 26);
    EXPECT_EQ(visible.getExplicitTextLength(), 3u);
    UserNotice built;
    built.setExplicitTextVisible("abc");
    EXPECT_EQ(built.getExplicitTextLength(), 3u);
    EXPECT_EQ(toHex(encodeAll(built)), "30 05 1A 03 61 62 63");
    EXPECT_EQ(built.equals(&visible), 255);
    built.setExplicitTextUTF8("abc");
    EXPECT_EQ(toHex(encodeAll(built)), "30 05 0C 03 61 62 63");
    // Equality covers the string type as well as the letters: "abc" as UTF8String differs from
    // "abc" as VisibleString.
    EXPECT_EQ(built.equals(&visible), 0);
    // With notice references, equal texts are not equal notices.
    NoticeReference reference;
    reference.setOrganizationVisible("Org");
    const int64_t numbers[] = {1, 300};
    reference.setNoticeNumbers(numbers, 2);
    EXPECT_EQ(toHex(encodeAll(reference)), "30 0E 1A 03 4F 72 67 30 07 02 01 01 02 02 01 2C");
    UserNotice withReference;
    withReference.setNoticeRef(&reference);
    withReference.setExplicitTextVisible("abc");
    std::unique_ptr<UserNotice> copy(withReference.clone());
    // Even a clone does not equal its source once a reference is present, which is why the
    // encodings are compared next.
    EXPECT_EQ(copy->equals(&withReference), 0);
    EXPECT_EQ(encodeAll(*copy), encodeAll(withReference));
    // Numbers are held in 64 signed bits: 7F followed by seven FF octets is the largest accepted,
    // and the nine-octet number after it is refused. The list of numbers may be empty but not
    // missing.
    runCases<NoticeReference>({
        {"30 0E 16 03 4F 72 67 30 07 02 01 01 02 02 01 2C", 1, ""},
        {"30 11 16 03 4F 72 67 30 0A 02 08 7F FF FF FF FF FF FF FF", 1, ""},
        {"30 12 16 03 4F 72 67 30 0B 02 09 00 FF FF FF FF FF FF FF FF", 0, ""},
        {"30 07 16 03 4F 72 67 30 00", 1, ""},
        {"30 05 16 03 4F 72 67", 0, ""},
    });
    // A qualifier holds one choice at a time: setting the URI discards the notice set just before.
    Qualifier qualifier;
    qualifier.setUserNotice(&withReference);
    qualifier.setCPSuri("http://cps/");
    EXPECT_EQ(qualifier.peekUserNotice(), nullptr);
    EXPECT_EQ(toHex(encodeAll(qualifier)), "16 0B 68 74 74 70 3A 2F 2F 63 70 73 2F");
}

TEST(ExtensionValue, QualifiedStatementForms) {
    // The identifier decides what may follow. The compliance and SSCD statements refuse any
    // information; retention takes an integer, and a padded 00 00 14 is accepted and shortened to
    // 14. Other identifiers keep one element unread, even one of indefinite length, but not two, a
    // truncated one or 00 00. In the last case the exponent has a length but no content.
    runCases<QCStatement>({
        {"30 08 06 06 04 00 8E 46 01 01", 1, ""},
        {"30 0B 06 06 04 00 8E 46 01 01 02 01 01", 0, ""},
        {"30 0B 06 06 04 00 8E 46 01 04 02 01 01", 0, ""},
        {"30 0B 06 06 04 00 8E 46 01 03 02 01 14", 1, ""},
        {"30 0D 06 06 04 00 8E 46 01 03 02 03 00 00 14", 1,
         "30 0B 06 06 04 00 8E 46 01 03 02 01 14"},
        // Any other statement keeps its information, of any form, and nothing after it.
        {"30 0D 06 06 04 00 8E 46 01 06 30 03 06 01 00", 1, ""},
        {"30 0C 06 06 04 00 8E 46 01 06 30 80 00 00", 1, ""},
        {"30 0E 06 06 04 00 8E 46 01 06 02 01 01 02 01 01", 0, ""},
        {"30 0C 06 06 04 00 8E 46 01 06 30 03 06", 0, ""},
        {"30 0A 06 06 04 00 8E 46 01 06 00 00", 0, ""},
        {"30 0A 06 08 2B 06 01 05 05 07 0B 01", 1, ""},
        {"30 0C 06 08 2B 06 01 05 05 07 0B 01 30 00", 1, ""},
        {"30 14 06 06 04 00 8E 46 01 02 30 0A 02 02 03 D2 02 01 01 02 01 04", 1, ""},
        {"30 14 06 06 04 00 8E 46 01 02 30 0A 13 03 45 55 52 02 01 01 02 01", 0, ""},
    });
    // A list that holds an unlisted statement with information and one without decodes whole.
    QCStatements list;
    // The 35 octets hold statements of 15, 10 and 10. The first two share an identifier and differ
    // in having information, which shows that the second does not inherit the first one's.
    ASSERT_EQ(decodeAll(list, fromHex("30 23 30 0D 06 06 04 00 8E 46 01 06 30 03 06 01 00 30 08 06 "
                                      "06 04 00 8E 46 01 06 30 08 06 06 04 00 8E 46 01 01")),
              1);
    ASSERT_EQ(list.getCount(), 3);
    EXPECT_EQ(list.peekAt(0)->getUnlistedStatementInfoLength(), 5u);
    EXPECT_EQ(list.peekAt(1)->peekUnlistedStatementInfo(), nullptr);
    EXPECT_EQ(list.hasStatementIdAt(2, QCStatement::idQcCompliance), 255);
    ObjectIdentifier compliance(QCStatement::idQcCompliance);
    EXPECT_EQ(list.matchesStatementIdAt(2, compliance), 255);
    EXPECT_EQ(list.matchesStatementIdAt(0, compliance), 0);
    EXPECT_EQ(list.removeAt(0), 1);
    EXPECT_EQ(list.getCount(), 2);
}

// The information knows its kind: a new identifier drops information of another kind, and a
// setter refuses information that the identifier does not name.
TEST(ExtensionValue, QualifiedStatementInformationKeepsItsKind) {
    Iso4217CurrencyCode euro;
    euro.setAlphabetic("EUR");
    MonetaryValue limit;
    limit.setCurrency(&euro);
    limit.setAmount(1);
    limit.setExponent(4);
    QCStatement statement;
    // No identifier has been set yet, so there is no kind the limit could match and the setter
    // returns 0.
    EXPECT_EQ(statement.setStatementInfo(&limit), 0);
    statement.setStatementId(QCStatement::idQcLimitValue);
    EXPECT_EQ(statement.setStatementInfo(&limit), 1);
    EXPECT_EQ(toHex(encodeAll(statement)),
              "30 15 06 06 04 00 8E 46 01 02 30 0B 13 03 45 55 52 02 01 01 02 01 04");
    const int32_t years = 20;
    // A refused setter does more than return 0: the limit held until now is gone, as the next line
    // checks, and must be set again.
    EXPECT_EQ(statement.setStatementInfo(&years), 0);
    EXPECT_EQ(statement.getStatementInfo<MonetaryValue>(), nullptr);
    EXPECT_EQ(statement.setStatementInfo(&limit), 1);
    // Setting the identifier it already has keeps the information; the change to the retention
    // period below drops it.
    statement.setStatementId(QCStatement::idQcLimitValue);
    std::unique_ptr<MonetaryValue> kept(statement.getStatementInfo<MonetaryValue>());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->getExponent(), 4);
    statement.setStatementId(QCStatement::idQcRetentionPeriod);
    EXPECT_EQ(statement.getStatementInfo<MonetaryValue>(), nullptr);
    EXPECT_EQ(statement.getStatementInfo<int32_t>(), nullptr);
    EXPECT_EQ(toHex(encodeAll(statement)), "30 08 06 06 04 00 8E 46 01 03");
    EXPECT_EQ(statement.setStatementInfo(&years), 1);
    std::unique_ptr<QCStatement> copy(statement.clone());
    std::unique_ptr<int32_t> copied(copy->getStatementInfo<int32_t>());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(*copied, 20);
    // A null of the matching kind is accepted and clears the information, leaving the bare
    // identifier. The cast is needed because the setter is chosen by pointer type.
    EXPECT_EQ(statement.setStatementInfo(static_cast<const int32_t*>(nullptr)), 1);
    EXPECT_EQ(toHex(encodeAll(statement)), "30 08 06 06 04 00 8E 46 01 03");
    Iso4217CurrencyCode numeric;
    ASSERT_EQ(decodeAll(numeric, fromHex("02 02 03 D2")), 1);
    EXPECT_EQ(numeric.getNumeric(), 978);
    EXPECT_EQ(numeric.getAlphabetic(), nullptr);
    // Setting letters resets the number to 0, so the two forms never stand side by side.
    numeric.setAlphabetic("EUR");
    EXPECT_EQ(numeric.getNumeric(), 0);
    // Both members are optional, alone or together, and even an empty value is accepted. A NULL in
    // the place of the authorities is refused.
    runCases<SemanticsInformation>({
        {"30 00", 1, ""},
        {"30 0E 30 0C 86 0A 68 74 74 70 3A 2F 2F 72 61 2F", 1, ""},
        {"30 09 06 07 04 00 8B EC 49 01 01", 1, ""},
        {"30 0B 06 07 04 00 8B EC 49 01 01 30 00", 1, ""},
        {"30 0B 06 07 04 00 8B EC 49 01 01 05 00", 0, ""},
    });
    SemanticsInformation authorities;
    ASSERT_EQ(decodeAll(authorities, fromHex("30 0E 30 0C 86 0A 68 74 74 70 3A 2F 2F 72 61 2F")),
              1);
    EXPECT_EQ(authorities.getSemanticsIdentifier(), nullptr);
    ASSERT_NE(authorities.peekNameRegistrationAuthorities(), nullptr);
    EXPECT_EQ(ownedText(authorities.peekNameRegistrationAuthorities()->peekAt(0)->getURI()),
              "http://ra/");
}

TEST_F(ExtensionValues, HostileInputFailsOrRoundTrips) {
    // Real openssl output is the starting point for the types found in the certificate, so the
    // hostile inputs are derived from values that exercise the nested fields too.
    expectHostileInputsHandled<AuthorityKeyIdentifier>(value("X509v3 Authority Key Identifier"),
                                                       "aki");
    expectHostileInputsHandled<AuthorityInfoAccessSyntax>(value("Authority Information Access"),
                                                          "aia");
    expectHostileInputsHandled<CRLDistributionPoints>(value("X509v3 CRL Distribution Points"),
                                                      "crldp");
    expectHostileInputsHandled<BasicConstraints>(value("X509v3 Basic Constraints"), "basic");
    expectHostileInputsHandled<ExtKeyUsageSyntax>(value("X509v3 Extended Key Usage"), "eku");
    expectHostileInputsHandled<CertificatePolicies>(value("X509v3 Certificate Policies"),
                                                    "policies");
    expectHostileInputsHandled<QCStatements>(value("qcStatements"), "qc");
    // The certificate has no such extension, so this one is written by hand with all six fields,
    // [0] to [5], to bring every branch of the decoder into play. The content is 15 octets of
    // name, 4 of reasons and four flags of 3, together 31 or 1F hex.
    expectHostileInputsHandled<IssuingDistributionPoint>(
        fromHex("30 1F A0 0D A0 0B 86 09 68 74 74 70 3A 2F 2F 61 2F 81 01 FF 82 01 FF 83 02 01 06 "
                "84 01 FF 85 01 FF"),
        "idp");
}

}  // namespace
