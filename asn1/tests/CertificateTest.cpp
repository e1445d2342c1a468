// Certificates made by openssl req -x509, openssl x509 -req and openssl ca: byte-identical
// round trips, fields that agree with openssl x509 and asn1parse, the Italian text of a fixed
// certificate, and bodies built through the setters.
#include "AlgorithmIdentifier.h"
#include "Asn1TestSupport.h"
#include "BitString.h"
#include "Certificates.h"
#include "Extensions.h"
#include "Name.h"
#include "RDNSequence.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "Time.h"
#include "Validity.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// The [v3] section yields nine extensions. ExtensionsAgreeWithAsn1parse relies on their number and
// order, so a change here needs one there. The first two are critical. The later sections are
// reached by reference: dirName:dir leads to [dir], @policy to [policy] and from there @notice to
// [notice]. The identifier 1.2.3.4.99 has no name in openssl and covers the generic case.
const char* const leafExtensions =
    "[v3]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature, nonRepudiation\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid:always, issuer\n"
    "subjectAltName = email:mario@example.it, DNS:example.it, URI:http://example.it/x, "
    "IP:192.168.1.2, RID:1.2.3.4, dirName:dir, "
    "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:mario@example.it\n"
    "crlDistributionPoints = URI:http://example.it/crl.der\n"
    "authorityInfoAccess = OCSP;URI:http://ocsp.example.it, "
    "caIssuers;URI:http://example.it/ca.der\n"
    "certificatePolicies = ia5org, 1.2.3.4.5, @policy\n"
    "1.2.3.4.99 = ASN1:UTF8String:generic\n"
    "[dir]\nC = IT\nO = Dir Org\nCN = Dir Name\n"
    "[policy]\npolicyIdentifier = 1.3.6.1.4.1.99.1\nCPS.1 = \"http://example.it/cps\"\n"
    "userNotice.1 = @notice\n[notice]\nexplicitText = \"Nota bene\"\n";

// Leaves its result in c.der, which some tests read again afterwards. Another call replaces that
// file, so it must come after those reads.
Bytes derOf(const TempDir& dir, const std::string& pem) {
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir.file("c.der")});
    return readFile(dir.file("c.der"));
}

// Flattens the name into one value per attribute, in encoded order, also where an RDN holds
// several; multilineValues gives openssl's output the same shape. A null name or a missing
// sequence gives an empty list.
std::vector<std::string> utf8Values(const Name* name) {
    std::vector<std::string> values;
    const RDNSequence* rdns = name ? name->peekRdnSequence() : nullptr;
    for (int i = 0; rdns && i < rdns->getCount(); ++i)
        for (int j = 0; j < rdns->peekAt(i)->getCount(); ++j)
            values.push_back(ownedText(rdns->peekAt(i)->peekAt(j)->getValueUtf8()));
    return values;
}

// Uses the layout openssl prints for -dateopt iso_8601, such as 2024-01-31 23:00:00Z.
std::string isoDate(const Time* time) {
    return ownedText(time->formatGmtNew("%Y-%m-%d %H:%M:%SZ"));
}

// Making RSA keys is slow, so one CA and two leaf certificates serve the whole suite. Tests share
// the folder and its scratch files, and must not alter the certificates.
class CertificateWithOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        // The folder has to exist first, since the CA and the leaves keep their files in it.
        // Teardown runs the other way and removes it last.
        ca = new TestCa(*dir, "/C=IT/O=Test CA/CN=Test Root");
        // Without an extension section openssl signs a version 1 certificate.
        v1Pem = new std::string(ca->issue("v1", "/C=IT/O=Leaf/CN=Version One", "0x0102030405"));
        // The serial's first byte, FF, has its high bit set, so DER puts a 00 before it to keep
        // the number positive. The subject holds a two-byte UTF-8 letter, to show that text isn't
        // taken for one byte per character.
        v3Pem = new std::string(ca->issue("v3", "/C=IT/O=Societ\xC3\xA0/CN=Mario Rossi",
                                          "0x00FFEE0102030405060708", leafExtensions, "v3"));
    }
    static void TearDownTestSuite() {
        delete v3Pem;
        delete v1Pem;
        delete ca;
        delete dir;
    }
    static TempDir* dir;
    static TestCa* ca;
    static std::string* v1Pem;
    static std::string* v3Pem;
};

TempDir* CertificateWithOpenssl::dir = nullptr;
TestCa* CertificateWithOpenssl::ca = nullptr;
std::string* CertificateWithOpenssl::v1Pem = nullptr;
std::string* CertificateWithOpenssl::v3Pem = nullptr;

}  // namespace

TEST_F(CertificateWithOpenssl, RoundTripByteIdentical) {
    // The version is the encoded number, one less than the usual name: 0 is v1 and 2 is v3.
    struct Case {
        std::string pem;
        int version;
        bool extensions;
    } cases[] = {{ca->certificate(), 2, true}, {*v1Pem, 0, false}, {*v3Pem, 2, true}};
    for (const Case& c : cases) {
        Bytes der = derOf(*dir, c.pem);
        Certificate certificate;
        ASSERT_EQ(decodeAll(certificate, der), 1) << c.pem;
        EXPECT_EQ(encodeAll(certificate), der) << c.pem;
        writeFile(dir->file("ours.der"), encodeAll(certificate));
        // The same comparison made outside the test's own code, against the file derOf has just
        // written for this certificate.
        EXPECT_EQ(run({"cmp", dir->file("ours.der"), dir->file("c.der")}).status, 0);
        const TBSCertificate* body = certificate.peekTbsCertificate();
        EXPECT_EQ(body->getVersion(), c.version) << c.pem;
        EXPECT_EQ(body->peekExtensions() != nullptr, c.extensions) << c.pem;
        // Yes is 255 here, not 1.
        EXPECT_EQ(certificate.hasCanonicalKeyEncoding(), 255);
        std::unique_ptr<Certificate> copy(certificate.clone());
        EXPECT_EQ(encodeAll(*copy), der) << c.pem;
    }
}

TEST_F(CertificateWithOpenssl, FieldsAgreeWithOpenssl) {
    for (const std::string& pem : {*v1Pem, *v3Pem}) {
        Bytes der = derOf(*dir, pem);
        Certificate certificate;
        ASSERT_EQ(decodeAll(certificate, der), 1);
        const TBSCertificate* body = certificate.peekTbsCertificate();
        // The text must follow openssl's form: the leading zero of 0102030405 stays, while the 00
        // sign byte of the v3 serial isn't shown.
        EXPECT_EQ("serial=" + ownedText(body->getSerialNumberText(16)) + "\n",
                  runOk({"openssl", "x509", "-in", pem, "-noout", "-serial"}));
        // The option picks both what openssl prints and which name is read, so the two sides can't
        // drift apart.
        for (const char* which : {"-subject", "-issuer"}) {
            const Name* name =
                std::string(which) == "-subject" ? body->peekSubject() : body->peekIssuer();
            // -esc_msb turns off escaping of bytes above 7F. With it on, openssl would print the
            // accented letter as backslash codes and the comparison would fail.
            EXPECT_EQ(utf8Values(name),
                      multilineValues(runOk({"openssl", "x509", "-in", pem, "-noout", which,
                                             "-nameopt", "multiline,utf8,-esc_msb"})))
                << which;
        }
        EXPECT_EQ(
            "notBefore=" + isoDate(body->peekValidity()->peekNotBefore()) +
                "\nnotAfter=" + isoDate(body->peekValidity()->peekNotAfter()) + "\n",
            runOk({"openssl", "x509", "-in", pem, "-noout", "-dates", "-dateopt", "iso_8601"}));
        // This is sha256WithRSAEncryption, with which openssl signs by default.
        EXPECT_EQ(ownedText(certificate.peekSignatureAlgorithm()->getAlgorithmText()),
                  "1.2.840.113549.1.1.11");
    }
}

// Reads the extensions twice, through the decoder and from openssl's listing of the same DER, then
// compares them by position.
TEST_F(CertificateWithOpenssl, ExtensionsAgreeWithAsn1parse) {
    Bytes der = derOf(*dir, *v3Pem);
    Certificate certificate;
    ASSERT_EQ(decodeAll(certificate, der), 1);
    const Extensions* extensions = certificate.peekTbsCertificate()->peekExtensions();
    ASSERT_NE(extensions, nullptr);
    // Each extension as asn1parse lists it: its object name, whether a BOOLEAN is present, and
    // where its OCTET STRING is.
    struct Listed {
        std::string name;
        bool critical = false;
        uint32_t valueOffset = 0;
    };
    std::vector<Listed> listed;
    bool inExtensions = false;
    // derOf above has just written this certificate to c.der; both the listing and the value
    // extraction below depend on that.
    for (const Asn1Line& line : asn1parse(dir->file("c.der"))) {
        // Elements at depth 2 are the fields of the certificate body. The [3] field switches
        // collection on, and the next element at that depth switches it off. Inside [3] come the
        // list at 3, an extension at 4 and its parts at 5.
        if (line.depth == 2)
            inExtensions = line.text.rfind("cont [ 3 ]", 0) == 0;
        if (!inExtensions || line.depth != 5)
            continue;
        // The identifier comes first in an extension and opens a new entry, so the later parts can
        // fill in the last one. DER omits a critical flag that is false, hence a BOOLEAN being
        // present means true.
        if (line.text.rfind("OBJECT", 0) == 0)
            listed.push_back({line.text.substr(line.text.find(':') + 1)});
        else if (line.text.rfind("BOOLEAN", 0) == 0)
            listed.back().critical = true;
        else if (line.text.rfind("OCTET STRING", 0) == 0)
            listed.back().valueOffset = line.offset;
    }
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(extensions->getCount(), int(listed.size()));
    ASSERT_EQ(listed.size(), 9u);
    for (int i = 0; i < extensions->getCount(); ++i) {
        const Extension* extension = extensions->peekAt(i);
        std::string dotted = ownedText(extension->getExtnId());
        EXPECT_EQ(opensslObjectName(dotted), listed[size_t(i)].name) << dotted;
        EXPECT_EQ(extension->isCritical() != 0, listed[size_t(i)].critical) << dotted;
        // -strparse opens the OCTET STRING at that offset and writes its contents without the
        // header. getExtnValue must therefore return the inner encoding alone.
        runOk({"openssl", "asn1parse", "-inform", "DER", "-in", dir->file("c.der"), "-strparse",
               std::to_string(listed[size_t(i)].valueOffset), "-noout", "-out",
               dir->file("value.der")});
        EXPECT_EQ(ownedHex(extension->getExtnValue(), extension->getExtnValueLength()),
                  toHex(readFile(dir->file("value.der"))))
            << dotted;
    }
    // Short names follow openssl's spelling, as in cRLDistributionPoints. An identifier without a
    // name falls back to its dotted text.
    std::vector<std::string> names;
    for (int i = 0; i < extensions->getCount(); ++i)
        names.push_back(ownedText(extensions->peekAt(i)->getExtnShortName()));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "basicConstraints", "keyUsage", "subjectKeyIdentifier",
                         "authorityKeyIdentifier", "subjectAltName", "cRLDistributionPoints",
                         "authorityInfoAccess", "certificatePolicies", "1.2.3.4.99"}));
}

TEST_F(CertificateWithOpenssl, TextOfAFixedCertificate) {
    // signWithCa is used because issue counts validity from today, and this text needs fixed
    // dates. Both are midnight in Rome: 23:00 UTC on 31 January is 00:00 on 1 February in winter
    // time, and 22:00 UTC on 31 July is 00:00 on 1 August in summer time. A fixed offset would get
    // one of them wrong.
    std::string pem = ca->signWithCa("fixed", "/C=IT/O=Rossi S.p.A./CN=Mario Rossi", "0102030405",
                                     "240131230000Z", "250731220000Z",
                                     "[ext]\nbasicConstraints = CA:FALSE\n", "ext");
    Certificate certificate;
    ASSERT_EQ(decodeAll(certificate, derOf(*dir, pem)), 1);
    const std::string subject =
        "    2.5.4.6: IT\n    2.5.4.10: Rossi S.p.A.\n    2.5.4.3: Mario Rossi\n";
    const std::string issuer = "    2.5.4.6: IT\n    2.5.4.10: Test CA\n    2.5.4.3: Test Root\n";
    // Dates appear as month/day/year in the pinned locale and zone. The serial keeps its leading
    // zero, and names are listed by dotted type.
    const std::string body =
        "Versione: 3\n\nN.ro seriale: 0102030405\n\n"
        "Rilasciato a: \n" +
        subject +
        "\n"
        "Emesso da: \n" +
        issuer +
        "\n"
        "Emesso il 02/01/24 00:00:00 Europe/Rome\n\n"
        "Scade il 08/01/25 00:00:00 Europe/Rome\n\n"
        "Chiave valida per l'algoritmo di firma: \n"
        "    1.2.840.113549.1.1.11\n"
        "Lunghezza della chiave: 2048 bits\n\n";
    EXPECT_EQ(ownedText(certificate.peekTbsCertificate()->toText()), body);
    // The certificate's text is the body's text plus the outer signature algorithm.
    EXPECT_EQ(ownedText(certificate.toText()),
              body + "Algoritmo di firma utilizzato: \n    1.2.840.113549.1.1.11\n");
    const Name* name = certificate.peekTbsCertificate()->peekSubject();
    EXPECT_EQ(ownedText(name->toText()), subject);
    EXPECT_EQ(ownedText(name->toDnString(nameOidTable, nameKeyTable, nameTableRows)),
              "C=IT,O=Rossi S.p.A.,CN=Mario Rossi");
    EXPECT_EQ(ownedText(name->toLabelledText(nameOidTable, nameLabelTable, nameTableRows)),
              "\tStato: IT\n\tOrganizzazione: Rossi S.p.A.\n\tCommon Name: Mario Rossi\n");

    // Without an RSA key there is no key-length line; an unknown version is said so.
    std::unique_ptr<TBSCertificate> keyless(certificate.getTbsCertificate());
    keyless->setSubjectPublicKeyInfo(nullptr);
    // The encoded versions in use are 0 to 2, so 7 has no name to print.
    keyless->setVersion(7);
    std::string text = ownedText(keyless->toText());
    EXPECT_EQ(text.rfind("Versione: sconosciuta\n\n", 0), 0u) << text;
    EXPECT_EQ(text.find("Lunghezza"), std::string::npos) << text;
}

// Copies a decoded certificate field by field and expects the same bytes. setVersion isn't called,
// yet the result must still come out as version 3 like its source.
TEST_F(CertificateWithOpenssl, CertificateBuiltFromItsParts) {
    Bytes der = derOf(*dir, *v3Pem);
    Certificate decoded;
    ASSERT_EQ(decodeAll(decoded, der), 1);
    const TBSCertificate* source = decoded.peekTbsCertificate();
    TBSCertificate body;
    body.setSerialNumber(source->getSerialNumber());
    // The getters hand over objects that the test frees, and the setters receive plain pointers to
    // them. A setter must not take ownership, or the object would be deleted twice.
    std::unique_ptr<AlgorithmIdentifier> signature(source->getSignature());
    body.setSignature(signature.get());
    std::unique_ptr<Name> issuer(source->getIssuer()), subject(source->getSubject());
    body.setIssuer(issuer.get());
    body.setSubject(subject.get());
    std::unique_ptr<Validity> validity(source->getValidity());
    body.setValidity(validity.get());
    std::unique_ptr<SubjectPublicKeyInfo> key(source->getSubjectPublicKeyInfo());
    body.setSubjectPublicKeyInfo(key.get());
    std::unique_ptr<Extensions> extensions(source->getExtensions());
    body.setExtensions(extensions.get());
    Certificate built;
    built.setTbsCertificate(&body);
    // Given just an identifier, this must also write the NULL parameters that openssl writes, or
    // the bytes would differ.
    built.setSignatureAlgorithmOid("1.2.840.113549.1.1.11");
    std::unique_ptr<BitString> value(decoded.getSignature());
    built.setSignature(value.get());
    EXPECT_EQ(encodeAll(built), der);
    std::unique_ptr<TBSCertificate> copy(built.getTbsCertificate());
    copy->setSerialNumberWord(0x1234);
    EXPECT_EQ(ownedText(copy->getSerialNumberText(16)), "1234");
    copy->setSignatureOid("1.2.840.113549.1.1.13");
    EXPECT_EQ(ownedText(copy->peekSignature()->getAlgorithmText()), "1.2.840.113549.1.1.13");
    // A null body is allowed and clears the field. The canonical check then answers yes, having no
    // key to object to.
    built.setTbsCertificate(nullptr);
    EXPECT_EQ(built.peekTbsCertificate(), nullptr);
    EXPECT_EQ(built.hasCanonicalKeyEncoding(), 255);
}

TEST(Certificate, VersionFieldAndOptionalFieldsAsReceived) {
    TempDir dir;
    // Builds a certificate from an openssl ASN.1 description, for layouts the openssl commands
    // wouldn't issue. The version text goes before the serial and the extra text after the key, so
    // both must be whole lines ending in a newline. The signature is a placeholder, which is
    // enough because decoding doesn't verify it. The dates mix UTCTime and GeneralizedTime to
    // cover both forms in one validity.
    auto certificate = [&](const std::string& version, const std::string& more) {
        return opensslGenconf(
            dir,
            "asn1=SEQUENCE:cert\n[cert]\ntbs=SEQUENCE:tbs\nalg=SEQUENCE:alg\n"
            "sig=FORMAT:HEX,BITSTRING:0102\n[alg]\na=OID:sha256WithRSAEncryption\np=NULL\n"
            "[tbs]\n" +
                version +
                "serial=INTEGER:5\nalg=SEQUENCE:alg\nissuer=SEQUENCE:name\n"
                "validity=SEQUENCE:validity\nsubject=SEQUENCE:name\nspki=SEQUENCE:spki\n" +
                more +
                "[name]\nr=SET:r\n[r]\na=SEQUENCE:a\n[a]\nt=OID:commonName\nv=UTF8String:x\n"
                "[validity]\nnb=UTCTIME:240131230000Z\nna=GENTIME:20500101000000Z\n"
                "[spki]\nalg=SEQUENCE:rsa\nkey=BITWRAP,SEQUENCE:key\n"
                "[rsa]\na=OID:rsaEncryption\np=NULL\n"
                "[key]\nn=INTEGER:0x00C0FFEE0123456789ABCDEF01\ne=INTEGER:65537\n"
                "[ext]\ne=SEQUENCE:bc\n[bc]\noid=OID:2.5.29.19\nv=FORMAT:HEX,OCTETSTRING:3000\n");
    };
    // These cover an explicit version 0, which DER would leave out as the default, and the
    // optional fields after the key in several combinations: none, both unique identifiers, or the
    // second one with extensions.
    struct Case {
        std::string version;
        std::string more;
        int expectedVersion;
        bool extensions;
    } cases[] = {
        // [0] INTEGER 0 is kept and written back.
        {"ver=EXPLICIT:0,INTEGER:0\n", "", 0, false},
        // Version 3 without extensions: the body ends at the outer signature algorithm.
        {"ver=EXPLICIT:0,INTEGER:2\n", "", 2, false},
        {"ver=EXPLICIT:0,INTEGER:1\n",
         "iu=FORMAT:HEX,IMPLICIT:1,BITSTRING:A1A2\nsu=FORMAT:HEX,IMPLICIT:2,BITSTRING:B1\n", 1,
         false},
        {"ver=EXPLICIT:0,INTEGER:2\n",
         "su=FORMAT:HEX,IMPLICIT:2,BITSTRING:B1\nx=EXPLICIT:3,SEQUENCE:ext\n", 2, true},
    };
    for (const Case& c : cases) {
        Bytes der = certificate(c.version, c.more);
        Certificate decoded;
        ASSERT_EQ(decodeAll(decoded, der), 1) << c.version << c.more;
        EXPECT_EQ(decoded.peekTbsCertificate()->getVersion(), c.expectedVersion);
        EXPECT_EQ(decoded.peekTbsCertificate()->peekExtensions() != nullptr, c.extensions);
        // What was received is written back, so the explicit version 0 must not be dropped: doing
        // so would change bytes covered by a signature.
        EXPECT_EQ(encodeAll(decoded), der) << c.version << c.more;
    }
    // A v1 body reads nothing after the key: optional fields there are not part of it.
    Certificate v1;
    // With no version field the body counts as v1, so the [3] left over inside it makes decoding
    // fail instead of being skipped.
    EXPECT_EQ(decodeAll(v1, certificate("", "x=EXPLICIT:3,SEQUENCE:ext\n")), 0);
    // A modulus with a redundant sign byte decodes but is not canonical.
    Bytes padded = fromHex(
        "30 21 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 10 00 30 0D 02 06 "
        "00 00 C0 FF EE 01 02 03 01 00 01");
    SubjectPublicKeyInfo key;
    ASSERT_EQ(decodeAll(key, padded), 1);
    TBSCertificate body;
    body.setSubjectPublicKeyInfo(&key);
    Certificate withPaddedKey;
    withPaddedKey.setTbsCertificate(&body);
    // The padding must survive decoding and the copy into the body, or this check couldn't see it.
    EXPECT_EQ(withPaddedKey.hasCanonicalKeyEncoding(), 0);
}

// Two certificates placed one after the other under an implicit [0], the way CMS carries them.
TEST_F(CertificateWithOpenssl, CertificatesList) {
    Bytes first = derOf(*dir, *v1Pem), second = derOf(*dir, *v3Pem);
    Bytes content = first;
    content.insert(content.end(), second.begin(), second.end());
    Buffer header;
    // The header's length is that of both certificates together. The implicit tag stands in place
    // of the list's own, so no inner SEQUENCE header follows.
    header.writeHeader(0xA0, uint32_t(content.size()));
    Bytes tagged(header.getData(), header.getData() + header.getLength());
    tagged.insert(tagged.end(), content.begin(), content.end());
    Certificates list;
    Buffer in;
    in.assign(tagged.data(), uint32_t(tagged.size()));
    ASSERT_EQ(list.decodeTagged(0xA0, &in), 1);
    ASSERT_EQ(list.getCount(), 2);
    std::unique_ptr<Certificate> copy(list.getCopy(1));
    EXPECT_EQ(encodeAll(*copy), second);
    Buffer out;
    list.encodeTagged(0xA0, &out);
    EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getLength()), tagged);
    Certificates wrong;
    // The earlier decode left the position at the end. Without the rewind, the second attempt
    // would fail for lack of data and prove nothing about the tag.
    in.setPosition(0);
    EXPECT_EQ(wrong.decodeTagged(0xA1, &in), 0);
    Bytes sequence = tagged;
    // Under the SEQUENCE tag the same bytes are what plain decoding expects, and the first byte is
    // the sole difference.
    sequence[0] = 0x30;
    Certificates plain;
    ASSERT_EQ(decodeAll(plain, sequence), 1);
    EXPECT_EQ(encodeAll(plain), sequence);
    // Half a certificate fails at once.
    Bytes half(second.begin(), second.begin() + long(second.size() / 2));
    Certificate partial;
    Buffer halfIn;
    halfIn.assign(half.data(), uint32_t(half.size()));
    EXPECT_EQ(partial.decode(&halfIn), 0);
    // The outer header takes 4 bytes (30 82 and a two-byte length), and its length already exceeds
    // the data. Decoding must stop there, without going into the fields.
    EXPECT_LE(halfIn.getPosition(), 4u);
}
