// The engine's settings and the checks they switch, end to end through the C interface: the log
// level and its target, the rules for time-stamping authorities, OCSP for the CAs of a path, the
// remote verification server, the certificate extensions of the report and the CA path rules.
// PKIs of `openssl ca` and `openssl x509` made at test time; openssl (cms, ts, ocsp) as oracle and
// responder, python3 stand-ins for the CRL source and the verification server.
#include "verifier/ostrel.h"

#include "TestPki.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace peerkit;

namespace {

// Extension sections appended to a test CA's openssl configuration. The tests issue certificates
// by [nr], [tsa] and [rich]; the other sections are reached only by reference, as [pol] through
// "@pol" or [sda] through "SEQUENCE:sda", so renaming one means changing its reference too. Values
// here return as literals in the report checks: amount 5 with exponent 3 stands for 5 * 10^3 and
// must be shown as "EUR 5000", and years 20 as the retention period.
constexpr const char* sections =
    "[nr]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
    "authorityKeyIdentifier = keyid\n"
    "[tsa]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = critical,timeStamping\nauthorityKeyIdentifier = keyid\n"
    "[rich]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
    "authorityKeyIdentifier = keyid\ncertificatePolicies = @pol\n"
    "2.5.29.9 = ASN1:SEQUENCE:sda\n1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs\n"
    "[pol]\npolicyIdentifier = 1.3.76.36.1.1.1\nCPS.1 = \"http://127.0.0.1/cps\"\n"
    "userNotice.1 = @notice\n"
    "[notice]\nexplicitText = \"Firma qualificata\"\n"
    "[sda]\na1 = SEQUENCE:dob\na2 = SEQUENCE:pob\na3 = SEQUENCE:gender\n"
    "[dob]\ntype = OID:1.3.6.1.5.5.7.9.1\nvalues = SET:dob_values\n"
    "[dob_values]\nv = GENERALIZEDTIME:19700101120000Z\n"
    "[pob]\ntype = OID:1.3.6.1.5.5.7.9.2\nvalues = SET:pob_values\n"
    "[pob_values]\nv = UTF8String:Roma\n"
    "[gender]\ntype = OID:1.3.6.1.5.5.7.9.3\nvalues = SET:gender_values\n"
    "[gender_values]\nv = PRINTABLESTRING:M\n"
    "[qcs]\ns1 = SEQUENCE:qc_compliance\ns2 = SEQUENCE:qc_limit\ns3 = SEQUENCE:qc_retention\n"
    "s4 = SEQUENCE:qc_sscd\n"
    "[qc_compliance]\nid = OID:0.4.0.1862.1.1\n"
    "[qc_limit]\nid = OID:0.4.0.1862.1.2\nvalue = SEQUENCE:monetary\n"
    "[monetary]\ncurrency = PRINTABLESTRING:EUR\namount = INTEGER:5\nexponent = INTEGER:3\n"
    "[qc_retention]\nid = OID:0.4.0.1862.1.3\nyears = INTEGER:20\n"
    "[qc_sscd]\nid = OID:0.4.0.1862.1.4\n";

// One verification as the tests see it: result is what ostrelVerifyFile returned, status what
// ostrelGetStatus gave right after, report the whole XML text. The tests take status -1 as
// "nothing wrong". The report is searched as plain text and not parsed, so a needle must match the
// engine's output character for character, quotes and spelling included.
struct Verdict {
    int result = 0;
    int status = 0;
    std::string report;

    bool has(const std::string& needle) const { return report.find(needle) != std::string::npos; }
    // The search resumes one character after the last hit and not after its end, so overlapping
    // matches count too: "aa" is found twice in "aaa". For whole tags such as
    // "<status>OK</status>" the two ways agree.
    int count(const std::string& needle) const {
        int n = 0;
        for (size_t at = report.find(needle); at != std::string::npos;
             at = report.find(needle, at + 1))
            ++n;
        return n;
    }
};

// An enveloped XML signature over the whole document and its KeyInfo, for xmlsec1 to fill in.
constexpr const char* envelopedSignature =
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/"
    "xmldsig#enveloped-signature\"/><ds:Transform Algorithm=\"http://www.w3.org/2001/10/"
    "xml-exc-c14n#\"/></ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/"
    "04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
    "<ds:Reference URI=\"#ki\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/"
    "xmlenc#sha256\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>"
    "<ds:KeyInfo Id=\"ki\"><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>"
    "</ds:Signature>";

// Replaces the last four characters, so "/tmp/x/leaf.pem" gives "/tmp/x/leaf.key". It relies on
// each private key lying beside its certificate under the same base name, the layout the tests
// also keep for the certificates they make without a test CA.
std::string keyOf(const std::string& pem) {
    return pem.substr(0, pem.size() - 4) + ".key";
}

class EngineSettingsTest : public ::testing::Test {
protected:
    // Gives each test its own folder, CA and document to sign. The sections are appended before
    // any certificate is issued, because issuing by a section name needs that section in the
    // configuration already.
    EngineSettingsTest() {
        ca = std::make_unique<TestCa>(dir, "setca", "http://127.0.0.1:9");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so a later openssl process reads the complete configuration.
        std::ofstream(ca->config(), std::ios::app) << sections;
        auto rng = seededGenerator();
        writeFile(dir.file("doc.bin"), randomBytes(rng, 3000));
    }

    // openssl cms -sign -cades of doc.bin by the certificate, attached, DER.
    std::string signBy(const std::string& certificate, const std::vector<std::string>& extra = {}) {
        // The output name depends on the certificate alone: signing again by the same certificate
        // overwrites the earlier envelope, whatever the extra options were. A test that needs two
        // variants must be done with the first before it makes the second.
        const std::string out = certificate + ".p7m";
        std::vector<std::string> argv = {"openssl",   "cms",
                                         "-sign",     "-binary",
                                         "-nodetach", "-cades",
                                         "-md",       "sha256",
                                         "-in",       dir.file("doc.bin"),
                                         "-signer",   certificate,
                                         "-inkey",    keyOf(certificate),
                                         "-outform",  "DER",
                                         "-out",      out};
        // The extra options change what the envelope carries: "-nocerts" leaves the signer's
        // certificate out, "-certfile" adds the certificates of a CA path. A failing openssl is
        // caught by runOk at this point, before the engine is given the file.
        argv.insert(argv.end(), extra.begin(), extra.end());
        runOk(argv);
        return out;
    }

    // The independent opinion on a signature. A refusal is a valid answer here, so the exit status
    // is returned and not required to be 0. "-purpose any" takes the certificate purpose out of
    // the decision, which leaves the signature and the chain up to caFile; the extracted content
    // is thrown away.
    bool opensslAccepts(const std::string& file, const std::string& caFile) {
        return run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file,
                    "-CAfile", caFile, "-purpose", "any", "-out", "/dev/null"})
                   .status == 0;
    }

    // A fresh engine over its own folder: the CA list, every revocation check off.
    void init(const std::string& state, const std::string& caList,
              const char* logTarget = nullptr) {
        // The folder must exist before ostrelInit gets it, as both the saved CA list and the CRL
        // cache live there. Reusing a state name therefore reuses what an earlier engine saved,
        // while a new name starts from an empty folder.
        std::filesystem::create_directories(dir.file(state));
        ostrelInit(dir.file(state).c_str(), dir.file(state).c_str(), logTarget, 2);
        EXPECT_EQ(1, ostrelLoadCaList(caList.c_str()));
        ostrelSetReportPath(dir.file(state + "/output.xml").c_str());
        // The switches come after ostrelInit, since that call replaces the verifier they act on. A
        // test turns on the one check it is about after calling init, so that a status can be
        // traced to that check.
        ostrelSetCrlCheckPkcs7(0);
        ostrelSetCrlCheckTimeStamp(0);
        ostrelSetCaCrlCheck(0);
        ostrelSetOcspCheck(0);
    }

    Verdict verify(const std::string& state, const std::string& file,
                   const std::string& second = "") {
        // The state must be the one last given to init, because the report path was set there;
        // another name would read an older report or none. The text is copied into the Verdict, so
        // it outlives the next verification, which writes to the same path.
        Verdict v;
        // An empty second becomes NULL, meaning neither an extraction folder nor a detached
        // document. Extract is 0 in every call made here, so a second argument serves as the
        // detached document, as the time-stamp test uses it.
        v.result = ostrelVerifyFile(file.c_str(), second.empty() ? nullptr : second.c_str(), 0);
        v.status = ostrelGetStatus();
        v.report = readFile<std::string>(dir.file(state + "/output.xml"));
        return v;
    }

    // Signs the template by xmlsec1 with the certificate's key; xmlsec1 must accept the result
    // under that certificate's issuer (the certificate itself when self-issued).
    void signXml(const std::string& text, const std::string& certificate, const std::string& out,
                 const std::string& issuer = "") {
        writeFile(out + ".tmpl", text);
        // The certificate follows the key after a comma, which lets xmlsec1 fill the empty
        // X509Certificate element of the template. "--id-attr:Id KeyInfo" declares that attribute
        // as an identifier; without it the reference "#ki" could not be resolved, as the document
        // has no DTD to say so.
        runOk({"xmlsec1", "--sign", "--privkey-pem", keyOf(certificate) + "," + certificate,
               "--id-attr:Id", "KeyInfo", "--output", out, out + ".tmpl"});
        runOk({"xmlsec1", "--verify", "--trusted-pem", issuer.empty() ? certificate : issuer,
               "--id-attr:Id", "KeyInfo", out});
    }

    // Declared before ca, so it is constructed first and destroyed last: the folder exists for as
    // long as the CA whose files lie in it.
    TempDir dir;
    std::unique_ptr<TestCa> ca;
};

// Signs by a certificate made from [rich] and looks for each value of that section in the report,
// then signs by a plain certificate to show that the elements come from the extensions and are not
// written regardless.
TEST_F(EngineSettingsTest, SignerElementShowsDirectoryAttributesPoliciesAndQcStatements) {
    const std::string file = signBy(ca->issue("Rich Signer", "rich"));
    init("rich", ca->certificate());
    const Verdict v = verify("rich", file);
    EXPECT_EQ(-1, v.status) << v.report;
    EXPECT_EQ(1, v.count("<status>OK</status>")) << v.report;
    EXPECT_TRUE(opensslAccepts(file, ca->certificate()));
    for (const char* element :
         {"<dateOfBirth>19700101120000Z</dateOfBirth>", "<placeOfBirth>Roma</placeOfBirth>",
          "<gender>M</gender>", "<policyID>1.3.76.36.1.1.1</policyID>",
          "<policyQualifierID>1.3.6.1.5.5.7.2.1</policyQualifierID>",
          "<cpsUri>http://127.0.0.1/cps</cpsUri>", "<explicitText>Firma qualificata</explicitText>",
          "<qcCompliance/>", "<qcSSCD/>", "<qcLimitValue>EUR 5000</qcLimitValue>",
          "<qcRetensionPeriod>20</qcRetensionPeriod>"})
        EXPECT_TRUE(v.has(element)) << element << "\n" << v.report;
    // In the signer element's order: after the issuer, before the validity.
    const size_t issuer = v.report.find("</issuer>");
    // Missing elements fail the order checks as well. A search without a hit gives npos, the
    // largest size_t, so if the policies were absent "attributes < npos" would still pass, but
    // "npos < statements" could not.
    const size_t attributes = v.report.find("<directoryAttributes>");
    const size_t policies = v.report.find("<policyInformationList>");
    const size_t statements = v.report.find("<qcStatements>");
    EXPECT_LT(issuer, attributes);
    EXPECT_LT(attributes, policies);
    EXPECT_LT(policies, statements);
    EXPECT_LT(statements, v.report.find("<certNotBefore>"));
    // With "--noout" xmllint prints no document and its exit status tells whether the report is
    // well-formed, which the text searches above cannot show.
    EXPECT_EQ(0, run({"xmllint", "--noout", dir.file("rich/output.xml")}).status);
    // A certificate without those extensions shows none of the elements.
    const std::string plain = signBy(ca->issue("Plain Signer", "nr"));
    init("plain", ca->certificate());
    const Verdict bare = verify("plain", plain);
    EXPECT_EQ(-1, bare.status) << bare.report;
    // The needles stop before the closing bracket, so an empty element such as "<qcStatements/>"
    // would be found as well as one with content.
    for (const char* element : {"<directoryAttributes", "<policyInformationList", "<qcStatements"})
        EXPECT_FALSE(bare.has(element)) << element;
}

// Runs the same failing verification at different levels and watches the log file grow or stay as
// it is. The order matters: the first part needs an engine on which no level has been set, and the
// last one shuts the engine down.
TEST_F(EngineSettingsTest, LogLevelSendsEngineLinesToTheLogTarget) {
    const std::string signer = ca->issue("Logged Signer", "nr");
    // Without its certificate in the envelope the signer cannot be found, which gives 5125 each
    // time and so a dependable message to look for in the log.
    const std::string nocerts = signBy(signer, {"-nocerts"});
    const std::string log = dir.file("engine.log");
    // A log file that does not exist reads as empty, so the first check holds whether or not the
    // engine creates its target before it has something to write.
    auto logText = [&]() {
        return std::filesystem::exists(log) ? readFile<std::string>(log) : std::string();
    };
    init("quiet", ca->certificate(), log.c_str());
    EXPECT_EQ(-1, ostrelGetLogLevel());
    EXPECT_EQ(5125, verify("quiet", nocerts).status);
    EXPECT_EQ("", logText()) << "nothing is logged before a level is set";

    // 9 lies above the highest level and must be stored as 7, which the next line reads back.
    ostrelSetLogLevel(9);
    EXPECT_EQ(7, ostrelGetLogLevel());
    EXPECT_EQ(5125, verify("quiet", nocerts).status);
    const std::string lines = logText();
    EXPECT_NE(std::string::npos, lines.find("Ostrel["));
    EXPECT_NE(std::string::npos, lines.find("Certificato del Firmatario non trovato")) << lines;
    // A UTCTime year below 50 belongs to the 2000s, so "49" is 2049: a well-formed date that is
    // not before now. It must be refused with 0 and its text must appear in the log.
    EXPECT_EQ(0, ostrelSetVerificationDate("491231235959Z"));
    EXPECT_NE(std::string::npos, logText().find("Data di verifica non valida: 491231235959Z"))
        << logText();

    // Level 2 keeps the level-3 failures out.
    ostrelSetLogLevel(2);
    // The log only grows, so an equal size before and after shows that the verification wrote
    // nothing, although it failed with the same 5125 as before.
    const size_t before = logText().size();
    EXPECT_EQ(5125, verify("quiet", nocerts).status);
    EXPECT_EQ(before, logText().size());

    // 255 shuts the engine down until the next ostrelInit.
    ostrelSetLogLevel(255);
    EXPECT_EQ(0, ostrelVerifyFile(nocerts.c_str(), nullptr, 0));
    EXPECT_EQ(-1, ostrelGetStatus());
    init("again", ca->certificate());
    // This signature is written over the envelope made with "-nocerts", as both are named after
    // the same certificate. It works because the earlier file is no longer needed here.
    EXPECT_EQ(-1, verify("again", signBy(signer)).status);
}

// Each case pairs a time-stamp response with two switches and states both the engine's verdict and
// openssl's. The two differ where a rule belongs to the engine alone: openssl accepts the SHA-1
// response that the engine refuses with 5225.
TEST_F(EngineSettingsTest, TimeStampAuthorityRules) {
    const std::string current = ca->issue("Current TSA", "tsa");
    // This authority was valid from 2020 to 2021, while its response is made when the test runs.
    // The genTime therefore falls after the certificate's end, which is the condition that 5147
    // reports.
    const std::string expired = ca->issue(
        "Expired TSA", "tsa", {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"});
    // "-cert" asks the authority to put its certificate into the response, so the verifier can
    // find the signer there. The one query serves every response, since all of them stamp the same
    // SHA-256 digest of doc.bin.
    runOk({"openssl", "ts", "-query", "-data", dir.file("doc.bin"), "-sha256", "-cert", "-out",
           dir.file("q.tsq")});
    // A response of the authority, its signer info digested with the given algorithm.
    auto reply = [&](const std::string& tsa, const std::string& digest) {
        const std::string name = tsa + "." + digest + ".tsr";
        writeFile(dir.file("serial"), "01\n");
        writeFile(dir.file("tsa.cnf"), "[tsa_config]\nserial = " + dir.file("serial") +
                                           "\nsigner_digest = " + digest +
                                           "\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
                                           "ess_cert_id_alg = sha256\n");
        runOk({"openssl", "ts", "-reply", "-config", dir.file("tsa.cnf"), "-section", "tsa_config",
               "-queryfile", dir.file("q.tsq"), "-inkey", keyOf(tsa), "-signer", tsa, "-out",
               name});
        return name;
    };
    // Without the ESS signing-certificate attributes (openssl always asks for one).
    runOk({"/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/verifier/tests/strip_ess.py",
           reply(current, "sha256"), keyOf(current), dir.file("noess.tsr")});
    // sha1CheckOff and signingCertificateCheck point in opposite directions: true switches the
    // first check off but the second one on. Status -1 goes with no message, and opensslAccepts is
    // what "openssl ts -verify" must say of the same file.
    struct Case {
        const char* name;
        std::string file;
        bool sha1CheckOff;
        bool signingCertificateCheck;
        int status;
        const char* message;
        bool opensslAccepts;
    };
    const std::vector<Case> cases = {
        {"good", reply(current, "sha256"), false, false, -1, nullptr, true},
        {"good, signing certificate checked", reply(current, "sha256"), false, true, -1, nullptr,
         true},
        {"expired before its genTime", reply(expired, "sha256"), false, false, 5147,
         "Certificato di Marca scaduto", false},
        {"SHA-1 after August 2010", reply(current, "sha1"), false, false, 5225,
         "Marca Temporale non conforme alle regole tecniche DigitPA", true},
        {"SHA-1, check off", reply(current, "sha1"), true, false, -1, nullptr, true},
        {"no signing certificate, checked", dir.file("noess.tsr"), false, true, 5190,
         "Attributo SigningCertificate non presente", false},
        {"no signing certificate, not checked", dir.file("noess.tsr"), false, false, -1, nullptr,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init("ts", ca->certificate());
        // Both functions take 1 for "off". The case "good" has false and false, which gives 0
        // here, so the SHA-1 check is on, and 1 on the next line, so the signing-certificate check
        // is off. Both are set for every case, so nothing carries over from the one before.
        ostrelDisableSha1August2010Check(c.sha1CheckOff ? 1 : 0);
        ostrelDisableSigningCertificateCheck(c.signingCertificateCheck ? 0 : 1);
        const Verdict v = verify("ts", c.file, dir.file("doc.bin"));
        EXPECT_EQ(1, v.result);
        EXPECT_EQ(c.status, v.status) << v.report;
        // Only the presence of an OK status is compared and not its number, so the check does not
        // depend on how many elements of a time-stamp report carry one.
        EXPECT_EQ(c.status == -1 ? 1 : 0, v.count("<status>OK</status>") > 0 ? 1 : 0) << v.report;
        if (c.message) {
            EXPECT_TRUE(v.has(c.message)) << v.report;
        }
        // The report also states which settings were in force, so this shows that the switch
        // reached the engine even in cases where it does not alter the verdict.
        EXPECT_TRUE(v.has(c.sha1CheckOff ? "controlloSHA1Agosto2010=\"disabilitato\""
                                         : "controlloSHA1Agosto2010=\"abilitato\""));
        const int chained = run({"openssl", "ts", "-verify", "-data", dir.file("doc.bin"), "-in",
                                 c.file, "-CAfile", ca->certificate()})
                                .status;
        EXPECT_EQ(c.opensslAccepts, chained == 0);
    }
}

// Builds root, Sub CA and leaf, where only the Sub CA names an OCSP responder. The same signed
// file is then checked with the responder answering "good", without OCSP, after the Sub CA is
// revoked, and with no responder at all.
TEST_F(EngineSettingsTest, CasOfThePathAreAskedByOcsp) {
    // The port is fixed before anything is issued because it becomes part of the Sub CA's
    // certificate. Every responder started later must listen on this same port.
    const int port = freePort();
    std::ofstream(ca->config(), std::ios::app)
        << "[sub_ocsp]\nbasicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
           "authorityKeyIdentifier = keyid\nauthorityInfoAccess = OCSP;URI:http://127.0.0.1:"
        << port << "\n";
    const std::string sub = ca->issue("Sub CA", "sub_ocsp");
    // The leaf is made by "openssl x509" and not by the fixture's CA, since it has to be signed
    // with the Sub CA's key. Its section names neither a CRL nor a responder, so any status that
    // is found can come only from the path above it.
    writeFile(dir.file("leaf.cnf"),
              "[leaf]\nbasicConstraints = CA:FALSE\n"
              "keyUsage = critical,nonRepudiation\n"
              "authorityKeyIdentifier = keyid\n");
    runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("leaf.key"),
           "-out", dir.file("leaf.csr"), "-subj", "/CN=Under Sub"});
    runOk({"openssl", "x509", "-req", "-in", dir.file("leaf.csr"), "-CA", sub, "-CAkey", keyOf(sub),
           "-set_serial", "77", "-days", "30", "-extfile", dir.file("leaf.cnf"), "-extensions",
           "leaf", "-out", dir.file("leaf.pem")});
    const std::string file = signBy(dir.file("leaf.pem"), {"-certfile", sub});
    writeFile(dir.file("list.pem"),
              readFile<std::string>(ca->certificate()) + readFile<std::string>(sub));
    // Only the CA path is checked, through OCSP: the signer's own status check is off.
    auto check = [&](const std::string& state, int ocsp) {
        init(state, dir.file("list.pem"));
        ostrelSetCaCrlCheck(1);
        ostrelSetOcspCheck(ocsp);
        return verify(state, file);
    };
    auto responder = [&]() {
        // The responder answers from the CA's index and signs with the CA's own key. It lives as
        // long as the returned pointer: the blocks below end one responder before the next needs
        // the port, and the last check runs after both are gone.
        return std::make_unique<Peer>(
            std::vector<std::string>{"openssl", "ocsp", "-index", ca->index(), "-port",
                                     std::to_string(port), "-rsigner", ca->certificate(), "-rkey",
                                     ca->key(), "-CA", ca->certificate(), "-nmin", "10"},
            [port](int) { return listeningOnIpv6Any(port); });
    };
    {
        const auto peer = responder();
        const Verdict good = check("good", 1);
        EXPECT_EQ(-1, good.status) << good.report;
        EXPECT_EQ(1, good.count("<status>OK</status>")) << good.report;
        // The intermediate names no CRL: without OCSP its status stays unknown.
        const Verdict withoutOcsp = check("crl", 0);
        EXPECT_EQ(5137, withoutOcsp.status) << withoutOcsp.report;
        EXPECT_EQ(0, withoutOcsp.count("<status>OK</status>"));
    }
    // The revocation changes the index between two responders, so the second one starts from an
    // index that already lists the Sub CA as revoked.
    ca->revoke(sub, {"-crl_reason", "cACompromise"});
    {
        const auto peer = responder();
        // openssl puts the same question first. A responder that does not answer would fail here,
        // and not show up later as a puzzling verdict of the engine.
        runOk({"openssl", "ocsp", "-issuer", ca->certificate(), "-cert", sub, "-url",
               "http://127.0.0.1:" + std::to_string(port), "-CAfile", ca->certificate(),
               "-no_nonce"});
        const Verdict revoked = check("revoked", 1);
        EXPECT_EQ(5134, revoked.status) << revoked.report;
        EXPECT_EQ(0, revoked.count("<status>OK</status>")) << revoked.report;
        EXPECT_TRUE(revoked.has("<caCertRevoked>"));
        EXPECT_TRUE(revoked.has("Certificato di CA revocato"));
    }
    // No responder and no CRL: never OK.
    const Verdict down = check("down", 1);
    // No particular code is required, only that an unknown CA status is not reported as good: the
    // status must differ from -1 and no OK may appear.
    EXPECT_NE(-1, down.status);
    EXPECT_EQ(0, down.count("<status>OK</status>")) << down.report;
}

// Shows that a local-only verification works from the saved cache and nothing else: unknown status
// while the cache has no CRL, revoked after a refresh, and still revoked once the source is gone.
// The server's request record tells which step used the network.
TEST_F(EngineSettingsTest, RefreshedCrlCacheServesLocalOnlyVerifications) {
    std::filesystem::create_directories(dir.file("www"));
    // The server starts before the CA is made because its port goes into the distribution point of
    // every certificate issued by [nr_cdp].
    auto server = std::make_unique<Peer>(std::vector<std::string>{
        "/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/verifier/tests/crl_server.py",
        "{port}", dir.file("www"), dir.file("requests")});
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    TestCa served(dir, "served", base);
    std::ofstream(served.config(), std::ios::app)
        << "[nr_cdp]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
           "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:"
        << base << "/served.crl\n";
    const std::string signer = served.issue("Revoked Signer", "nr_cdp");
    const std::string file = signBy(signer);
    // The CRL is produced after the revocation, so the one the server hands out lists the signer.
    // No request may come before this point, as the file does not exist in the served folder until
    // now.
    served.revoke(signer, {"-crl_reason", "keyCompromise"});
    served.makeCrl(dir.file("www/served.crl"));
    // The second ostrelInit selects mode 4, local CRLs only, over the CA list that init has just
    // saved. It also replaces the verifier, and the test counts on the signer's CRL check, which
    // init had switched off, being on again; only the CA check is then turned off. The report path
    // is set anew as well.
    auto verifyLocally = [&]() {
        init("cache", served.certificate());
        ostrelInit(dir.file("cache").c_str(), dir.file("cache").c_str(), nullptr, 4);
        ostrelSetReportPath(dir.file("cache/output.xml").c_str());
        ostrelSetCaCrlCheck(0);
        return verify("cache", file);
    };
    // Mode 4 forbids downloads, so the engine is set up with mode 3 on the same folder before the
    // refresh. The refresh is given no address of its own, which is why a verification that meets
    // the signer's distribution point comes first.
    auto refresh = [&]() {
        ostrelInit(dir.file("cache").c_str(), dir.file("cache").c_str(), nullptr, 3);
        return ostrelRefreshCrlCache();
    };
    // Local CRLs only, none yet: the status is unknown.
    const Verdict before = verifyLocally();
    EXPECT_EQ(5137, before.status) << before.report;
    EXPECT_FALSE(std::filesystem::exists(dir.file("requests")));
    EXPECT_EQ(1, refresh());
    ASSERT_TRUE(std::filesystem::exists(dir.file("cache/crlCache")));
    // Kept to be compared after the next verification: identical text means that no further
    // request reached the server and the revocation was read from the cache.
    const std::string requests = readFile<std::string>(dir.file("requests"));
    EXPECT_NE(std::string::npos, requests.find("GET /served.crl"));
    const Verdict after = verifyLocally();
    EXPECT_EQ(5128, after.status) << after.report;
    EXPECT_EQ(0, after.count("<status>OK</status>")) << after.report;
    EXPECT_TRUE(after.has("<crlRevocationDate>"));
    EXPECT_EQ(requests, readFile<std::string>(dir.file("requests")));
    // The source gone, a refresh leaves the saved CRLs in use.
    server.reset();
    // The result is left unchecked, because the point is the verification that follows: a download
    // that cannot succeed must not remove the CRL already saved.
    refresh();
    EXPECT_EQ(5128, verifyLocally().status);
}

TEST_F(EngineSettingsTest, RemoteServerChecksTheCertificates) {
    const std::string signer = ca->issue("Remote Signer", "nr");
    const std::string file = signBy(signer);
    runOk({"openssl", "x509", "-in", signer, "-outform", "DER", "-out", dir.file("signer.der")});
    // "-w0" keeps the Base64 on a single line. The requests are later searched for its first 64
    // characters only, that is 48 bytes of the certificate, so the match also holds if the request
    // breaks its Base64 into lines of 64.
    const std::string base64 = firstWord(runOk({"base64", "-w0", dir.file("signer.der")}));
    const std::string hello = "<ostrelReply release='2.4' downloadCRL='2'/>";
    // Each case gets its own folder holding the two replies: hello, whose release and downloadCRL
    // values must appear in the report, and check, with the verdict on the certificate. The folder
    // also receives the requests, so request-2.xml belongs to this case alone.
    auto serve = [&](const std::string& name, const std::string& checkReply) {
        std::filesystem::create_directories(dir.file(name));
        writeFile(dir.file(name + "/hello"), hello);
        writeFile(dir.file(name + "/check"), checkReply);
        return std::make_unique<Peer>(std::vector<std::string>{
            "/usr/bin/python3", standIn("verification_server.py"), "{port}", dir.file(name),
            dir.file(name + "/hello"), dir.file(name + "/check")});
    };
    struct Case {
        const char* name;
        std::string reply;
        int status;
        const char* element;
    };
    // errorCode is hexadecimal and the expected status is the same number in decimal: 1408 is 5120
    // + 8 = 5128, and 140A is 5120 + 10 = 5130. Code 0 becomes the engine's -1.
    const std::vector<Case> cases = {
        {"good", "<ostrelReply><errorCode>0</errorCode></ostrelReply>", -1, nullptr},
        {"revoked",
         "<ostrelReply><errorCode>1408</errorCode>"
         "<crlRevocationDate>130512093000Z</crlRevocationDate></ostrelReply>",
         5128, "<crlRevocationDate>130512093000Z</crlRevocationDate>"},
        {"server's own failure", "<ostrelReply><errorCode>140A</errorCode></ostrelReply>", 5130,
         "Certificato di CA non trovato"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = serve(c.name, c.reply);
        // The server's codes are hexadecimal; it alone judges the certificate.
        init("remote", ca->certificate());
        ostrelSetCrlCheckPkcs7(1);
        // The result tells the mode and not success: 0 means that a server is now used, 1 that
        // checks are local again. Only a real verification shows whether the server can be
        // reached.
        EXPECT_EQ(0, ostrelSetServer("127.0.0.1", server->port()));
        const Verdict v = verify("remote", file);
        EXPECT_EQ(1, v.result);
        EXPECT_EQ(c.status, v.status) << v.report;
        EXPECT_EQ(c.status == -1 ? 1 : 0, v.count("<status>OK</status>")) << v.report;
        EXPECT_TRUE(v.has("serverRelease=\"2.4\"")) << v.report;
        EXPECT_TRUE(v.has("downloadCRL=\"scarica quando e' scaduta\"")) << v.report;
        if (c.element) {
            EXPECT_TRUE(v.has(c.element)) << v.report;
        }
        // The second request is the one that carries the certificate. Finding the signer's own
        // bytes in it shows that the engine asked about this certificate and did not merely accept
        // the prepared reply.
        EXPECT_NE(std::string::npos,
                  readFile<std::string>(dir.file(std::string(c.name) + "/request-2.xml"))
                      .find(base64.substr(0, 64)));
    }
    // Nobody answers: the root says so and the verification gives 0.
    const int closed = freePort();
    EXPECT_EQ(0, ostrelSetServer("127.0.0.1", closed));
    const Verdict unreachable = verify("remote", file);
    EXPECT_EQ(0, unreachable.result);
    EXPECT_TRUE(unreachable.has("ostrelServer non e' raggiungibile")) << unreachable.report;
    EXPECT_FALSE(unreachable.has("<signedData"));
    // Local checks again.
    EXPECT_EQ(1, ostrelSetServer(nullptr, 0));
    init("local", ca->certificate());
    EXPECT_EQ(-1, verify("local", file).status);
}

// In remote mode an XML signer's certificate is judged by the server alone, as a CMS signer's.
TEST_F(EngineSettingsTest, RemoteServerChecksXmlSigners) {
    const std::string signer = ca->issue("Xml Signer", "nr");
    // The signature is placed inside the document element, as the enveloped-signature transform
    // requires: the digest covers the whole document without the Signature element itself.
    signXml("<?xml version=\"1.0\"?>\n<doc><data>Hello</data>" + std::string(envelopedSignature) +
                "</doc>\n",
            signer, dir.file("signed.xml"), ca->certificate());
    runOk({"openssl", "x509", "-in", signer, "-outform", "DER", "-out", dir.file("signer.der")});
    const std::string base64 = firstWord(runOk({"base64", "-w0", dir.file("signer.der")}));
    struct Case {
        const char* name;
        std::string reply;
        int status;
    };
    const std::vector<Case> cases = {
        {"good", "<ostrelReply><errorCode>0</errorCode></ostrelReply>", -1},
        {"revoked",
         "<ostrelReply><errorCode>1408</errorCode>"
         "<crlRevocationDate>130512093000Z</crlRevocationDate></ostrelReply>",
         5128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file(std::string("xml-") + c.name);
        std::filesystem::create_directories(folder);
        writeFile(folder + "/hello", "<ostrelReply release='2.4' downloadCRL='2'/>");
        writeFile(folder + "/check", c.reply);
        // The server lives for one pass of the loop. The next case starts another one with its own
        // folder and port, so ostrelSetServer has to be called again each time.
        const Peer server({"/usr/bin/python3", standIn("verification_server.py"), "{port}", folder,
                           folder + "/hello", folder + "/check"});
        init("remote", ca->certificate());
        EXPECT_EQ(0, ostrelSetServer("127.0.0.1", server.port()));
        const Verdict v = verify("remote", dir.file("signed.xml"));
        EXPECT_EQ(c.status, v.status) << v.report;
        EXPECT_EQ(c.status == -1 ? 1 : 0, v.count("<status>OK</status>")) << v.report;
        EXPECT_NE(std::string::npos,
                  readFile<std::string>(folder + "/request-2.xml").find(base64.substr(0, 64)));
    }
    // The engine's state is shared by the whole process, so remote mode is ended here and does not
    // reach the tests that follow.
    EXPECT_EQ(1, ostrelSetServer(nullptr, 0));
}

TEST_F(EngineSettingsTest, TrustedListImportNeedsTheNamedSignerAndUndoesItsTrial) {
    // A list signer outside the trusted list: a self-issued certificate allowed to sign.
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           dir.file("lister.key"), "-out", dir.file("lister.pem"), "-subj", "/CN=List Signer",
           "-days", "30", "-addext", "keyUsage=critical,nonRepudiation,keyCertSign", "-addext",
           "basicConstraints=critical,CA:TRUE"});
    // A CMS signature over random bytes: it verifies once the lister is trusted, yet its content
    // cannot be read as a list. That carries the import past the signature check and lets it fail
    // at the next step.
    const std::string listerFile = signBy(dir.file("lister.pem"));
    const std::string trustedSigner = ca->issue("Trusted Signer", "nr");
    const std::string otherFile = signBy(trustedSigner);
    runOk({"openssl", "x509", "-in", dir.file("lister.pem"), "-outform", "DER", "-out",
           dir.file("lister.der")});
    runOk({"openssl", "x509", "-in", trustedSigner, "-outform", "DER", "-out",
           dir.file("trusted.der")});
    const Bytes lister = readFile<Bytes>(dir.file("lister.der"));
    const Bytes trusted = readFile<Bytes>(dir.file("trusted.der"));
    struct Case {
        const char* name;
        std::string list;
        const char* certificate;
        bool listRead;  // the signature passed: the file was read as a trusted list
    };
    // None of these files is a trusted list: each import must fail and leave the list as it was.
    const std::vector<Case> cases = {
        {"no certificate named", listerFile, nullptr, false},
        {"signed by the named certificate, not a list", listerFile, "lister.pem", true},
        {"the same, certificate in DER", listerFile, "lister.der", true},
        {"signed by another trusted signer", otherFile, "lister.pem", false},
        {"no such file", dir.file("missing.xml"), "lister.pem", false},
    };
    const std::string log = dir.file("import.log");
    // Every import returns 0, so the return value cannot tell why it failed. The log line about
    // initialising the list can: it must appear where the signature was accepted and the content
    // then refused, and must be absent where the import stopped earlier.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, otherwise a line left by an earlier case would satisfy the search
        // in a later one.
        writeFile(log, "");
        init("import", ca->certificate(), log.c_str());
        ostrelSetLogLevel(3);
        const std::string named = c.certificate ? dir.file(c.certificate) : "";
        EXPECT_EQ(0,
                  ostrelImportTrustedList(c.list.c_str(), c.certificate ? named.c_str() : nullptr));
        EXPECT_EQ(c.listRead,
                  readFile<std::string>(log).find(
                      "Impossibile inizializzare la lista dei Certificati") != std::string::npos)
            << readFile<std::string>(log);
        // The lister is self-issued, so it would verify under itself if it were still in the list;
        // 0 shows that the trust given for the trial was withdrawn. The next line shows the other
        // half: the original CA is still there and vouches for its signer.
        EXPECT_EQ(0, ostrelIsTrustedIssuer(lister.data(), int(lister.size())));
        EXPECT_EQ(1, ostrelIsTrustedIssuer(trusted.data(), int(trusted.size())));
        ostrelSetLogLevel(255);
    }
    // The trial itself verified the file with the named certificate trusted.
    init("import", ca->certificate());
    // The counterpart of the failed imports: with the lister added to the list, the same file
    // verifies without any complaint, so it was not a bad signature that made those imports fail.
    ASSERT_EQ(1, ostrelAddCaCertificate(dir.file("lister.pem").c_str()));
    EXPECT_EQ(-1, verify("import", listerFile).status);
}

TEST_F(EngineSettingsTest, SignedTrustedListReplacesTheCaList) {
    // The list signer: a self-issued certificate allowed to sign; the list names one other CA.
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           dir.file("lister.key"), "-out", dir.file("lister.pem"), "-subj", "/CN=List Signer",
           "-days", "30", "-addext", "keyUsage=critical,nonRepudiation,keyCertSign", "-addext",
           "basicConstraints=critical,CA:TRUE"});
    TestCa listed(dir, "listedca", "http://127.0.0.1:9");
    std::ofstream(listed.config(), std::ios::app) << sections;
    const std::string listedSigner = listed.issue("Listed Signer", "nr");
    const std::string oldSigner = ca->issue("Old Signer", "nr");
    // The two certificates differ in kind: "listedca" is the CA's own certificate, "old" a signer
    // under the previous CA. The first must verify only once the list is imported, the second only
    // while the old list is in force, so together they show a replacement and not an addition.
    for (const std::string& name : {std::string("listedca"), std::string("old")})
        runOk({"openssl", "x509", "-in", name == "old" ? oldSigner : listed.certificate(),
               "-outform", "DER", "-out", dir.file(name + ".der")});
    const Bytes listedDer = readFile<Bytes>(dir.file("listedca.der"));
    const Bytes oldDer = readFile<Bytes>(dir.file("old.der"));
    const std::string listedBase64 = firstWord(runOk({"base64", "-w0", dir.file("listedca.der")}));
    // An ETSI-shaped list, enveloped-signed by xmlsec1 over the whole list and its KeyInfo.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<TrustServiceStatusList xmlns=\"http://uri.etsi.org/02231/v2#\" Id=\"tsl\">"
        "<SchemeInformation><SchemeTerritory>IT</SchemeTerritory></SchemeInformation>"
        "<TrustServiceProviderList><TrustServiceProvider><TSPServices><TSPService>"
        "<ServiceInformation><ServiceDigitalIdentity><DigitalId><X509Certificate>" +
        listedBase64 +
        "</X509Certificate></DigitalId></ServiceDigitalIdentity></ServiceInformation>"
        "</TSPService></TSPServices></TrustServiceProvider></TrustServiceProviderList>" +
        std::string(envelopedSignature) + "</TrustServiceStatusList>\n";
    signXml(text, dir.file("lister.pem"), dir.file("list.xml"));
    std::string changed = readFile<std::string>(dir.file("list.xml"));
    // "<SchemeTerritory>IT" has 19 characters (1 + 15 + 1 + 2) and is replaced by a text of equal
    // length. The file stays a well-formed list and only the digest over the whole document no
    // longer matches.
    changed.replace(changed.find("<SchemeTerritory>IT"), 19, "<SchemeTerritory>FR");
    writeFile(dir.file("changed.xml"), changed);
    struct Case {
        const char* name;
        const char* list;
        std::string certificate;
        int imported;
    };
    // The successful import has to be the last case. Every pass loads the original CA list again
    // through init, and the checks after the loop need the imported list to be the one left in the
    // folder.
    const std::vector<Case> cases = {
        {"signed by another certificate than the named one", "list.xml", oldSigner, 0},
        {"changed after signing", "changed.xml", dir.file("lister.pem"), 0},
        {"signed by the named certificate", "list.xml", dir.file("lister.pem"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init("tl", ca->certificate());
        EXPECT_EQ(c.imported,
                  ostrelImportTrustedList(dir.file(c.list).c_str(), c.certificate.c_str()));
        // Imported: the list's CA alone is trusted; else the list is as it was.
        EXPECT_EQ(c.imported, ostrelIsTrustedIssuer(listedDer.data(), int(listedDer.size())));
        EXPECT_EQ(1 - c.imported, ostrelIsTrustedIssuer(oldDer.data(), int(oldDer.size())));
    }
    // The imported list was saved: a fresh engine on the same folder trusts it, and verifies a
    // signer under the listed CA.
    ostrelInit(dir.file("tl").c_str(), dir.file("tl").c_str(), nullptr, 2);
    ostrelSetReportPath(dir.file("tl/output.xml").c_str());
    ostrelSetCrlCheckPkcs7(0);
    ostrelSetCrlCheckTimeStamp(0);
    ostrelSetCaCrlCheck(0);
    ostrelSetOcspCheck(0);
    EXPECT_EQ(1, ostrelIsTrustedIssuer(listedDer.data(), int(listedDer.size())));
    EXPECT_EQ(0, ostrelIsTrustedIssuer(oldDer.data(), int(oldDer.size())));
    EXPECT_EQ(-1, verify("tl", signBy(listedSigner)).status);
    EXPECT_NE(-1, verify("tl", signBy(oldSigner)).status);
}

// Verifies a revoked signer twice, with the proxy and without it. The change from 5128 (revoked)
// to 5137 (status unknown) shows that the CRL could come by way of the proxy only.
TEST_F(EngineSettingsTest, CrlsComeThroughTheHttpProxy) {
    // The distribution point's own port is closed: only the proxy can answer.
    const int closed = freePort();
    const std::string point = "http://127.0.0.1:" + std::to_string(closed) + "/proxied.crl";
    TestCa proxied(dir, "proxied", "http://127.0.0.1:" + std::to_string(closed));
    std::ofstream(proxied.config(), std::ios::app)
        << "[nr_cdp]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
           "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:"
        << point << "\n";
    const std::string signer = proxied.issue("Proxied Signer", "nr_cdp");
    const std::string file = signBy(signer);
    proxied.revoke(signer, {"-crl_reason", "keyCompromise"});
    proxied.makeCrl(dir.file("proxied.crl"));
    writeFile(dir.file("table.json"), "{\"" + point +
                                          "\": {\"status\": \"HTTP/1.0 200 OK\", \"headers\": "
                                          "[\"Content-Type: application/pkix-crl\"], \"body\": \"" +
                                          hex(readFile<Bytes>(dir.file("proxied.crl"))) + "\"}}");
    Peer proxy({"/usr/bin/python3", standIn("http_peer.py"), "{port}", dir.file("record"),
                dir.file("table.json")});
    // The proxy setting belongs to the process, so the destructor switches it off on every way out
    // of the test, also when something throws before the explicit call below.
    struct ProxyOff {
        ~ProxyOff() { ostrelSetHttpProxy(nullptr, 0, nullptr, nullptr); }
    } proxyOff;
    // Each call has its own state folder. If "direct" shared the folder of "through", the CRL
    // saved there could answer and the missing connection would go unnoticed.
    auto check = [&](const std::string& state) {
        init(state, proxied.certificate());
        ostrelSetCrlCheckPkcs7(1);
        return verify(state, file);
    };
    EXPECT_EQ(1, ostrelSetHttpProxy("127.0.0.1", proxy.port(), nullptr, nullptr));
    const Verdict through = check("through");
    EXPECT_EQ(5128, through.status) << through.report;
    EXPECT_TRUE(through.has("<crlRevocationDate>")) << through.report;
    // The proxy saw the absolute form of the distribution point's URL.
    const std::string record = readFile<std::string>(dir.file("record"));
    // Each request is recorded as one line of hexadecimal, so the text up to the first line break,
    // decoded, is the first request the proxy received. A position of 0 on the next line means
    // that it starts with the expected request line.
    const std::string asked = fromHex<std::string>(record.substr(0, record.find('\n')));
    EXPECT_EQ(0u, asked.rfind("GET " + point + " HTTP/1.", 0)) << asked;
    EXPECT_EQ(0, ostrelSetHttpProxy(nullptr, 0, nullptr, nullptr));
    const Verdict direct = check("direct");
    EXPECT_EQ(5137, direct.status) << direct.report;
}

// An entry must have an address and a mask, both numeric; a missing mask or a host name makes the
// result 0. An empty list, nothing but the terminating NULL, is valid and gives 1.
TEST_F(EngineSettingsTest, AccessListEntriesMustBeNetworks) {
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        int result;
    };
    const std::vector<Case> cases = {
        {"one network, blanks around", {" 10.20.0.0 / 255.255.0.0 "}, 1},
        {"two networks", {"192.168.7.0/255.255.255.0", "172.16.0.0/255.240.0.0"}, 1},
        {"no mask", {"10.1.0.0"}, 0},
        {"a name", {"intranet/255.0.0.0"}, 0},
        {"none", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The C interface takes writable char pointers, so the literals are copied into strings
        // first. The vector must not grow once the pointers are taken, and it must outlive the
        // call, as the list only points into it.
        std::vector<std::string> texts(c.entries.begin(), c.entries.end());
        std::vector<char*> list;
        for (std::string& text : texts)
            list.push_back(text.data());
        list.push_back(nullptr);
        EXPECT_EQ(c.result, ostrelSetAccessList(list.data()));
    }
}

TEST_F(EngineSettingsTest, NetworkTimeoutBoundsASilentServer) {
    // A server that accepts and never answers.
    Peer silent({"/usr/bin/python3", "-c",
                 "import socket, sys\n"
                 "s = socket.socket()\n"
                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                 "s.listen(8)\n"
                 "held = []\n"
                 "while True:\n"
                 "    held.append(s.accept())\n",
                 "{port}"});
    const std::string file = signBy(ca->issue("Patient Signer", "nr"));
    init("silent", ca->certificate());
    // One second for each network wait keeps the test short. Without a limit the verification
    // below would wait for a reply that does not come.
    ostrelSetNetworkTimeout(1);
    // Puts the timeout at 60 seconds and ends remote mode when the test is left, by whatever way,
    // since both settings last for the whole process.
    struct Restore {
        ~Restore() {
            ostrelSetNetworkTimeout(60);
            ostrelSetServer(nullptr, 0);
        }
    } restore;
    EXPECT_EQ(0, ostrelSetServer("127.0.0.1", silent.port()));
    const Verdict v = verify("silent", file);
    EXPECT_EQ(0, v.result);
    EXPECT_TRUE(v.has("ostrelServer non e' raggiungibile")) << v.report;
}

TEST_F(EngineSettingsTest, CertificatesExpiredBeforeCrlsKeptTheirStatusAreKo) {
    // The CA's own certificate again, valid since 2007: signers of past years can chain to it.
    std::ofstream(ca->config(), std::ios::app)
        << "[old_root]\nbasicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n";
    // The request uses the CA's existing key and the CA's name. Certificates the CA has issued
    // therefore chain to the new root as well, as issuer name and key are what links them.
    runOk({"openssl", "req", "-new", "-key", ca->key(), "-subj", "/O=Nexa Test/CN=setca", "-out",
           dir.file("root.csr")});
    // The validity from 2007 to 2035 covers both verification dates used below. The key identifier
    // is a hash of the same key, so the signers' authority key identifier also fits this root.
    runOk(
        {"openssl",         "ca",       "-batch",          "-config",     ca->config(),
         "-selfsign",       "-keyfile", ca->key(),         "-in",         dir.file("root.csr"),
         "-extensions",     "old_root", "-notext",         "-preserveDN", "-startdate",
         "20070101000000Z", "-enddate", "20350101000000Z", "-out",        dir.file("oldroot.pem")});
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* date;
        int status;
        const char* element;
    };
    // The status of a certificate expired before 4 December 2009 cannot be learnt from CRLs
    // that do not say since when they keep expired certificates.
    const std::vector<Case> cases = {
        {"expired before December 2009", "20080601000000Z", "20090601000000Z", "090101000000Z",
         5188, "Stato del certificato alla data di firma non disponibile"},
        {"expired later", "20100101000000Z", "20110101000000Z", "100601000000Z", 5127,
         "<certExpired>110101000000Z</certExpired>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signer =
            ca->issue("Past Signer", "nr", {"-startdate", c.from, "-enddate", c.to});
        const std::string file = signBy(signer);
        init("past", dir.file("oldroot.pem"));
        ASSERT_EQ(1, ostrelSetVerificationDate(c.date));
        const Verdict v = verify("past", file);
        EXPECT_EQ(c.status, v.status) << v.report;
        EXPECT_EQ(c.status == 5127 ? 1 : 0, v.count("<status>OK</status>")) << v.report;
        EXPECT_TRUE(v.has(c.element)) << v.report;
        // The signature itself is sound at that date for openssl.
        EXPECT_EQ(0, run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file,
                          "-CAfile", dir.file("oldroot.pem"), "-purpose", "any", "-attime",
                          std::string(c.date[0] == '0' ? "1230768000" : "1275350400"), "-out",
                          "/dev/null"})
                         .status);
    }
}

// Path checks: CA certificates made by `openssl x509 -req` with their own extensions.
class EnginePathTest : public ::testing::Test {
protected:
    EnginePathTest() {
        // [ca] and [ca_len0] differ only in pathlen:0, which allows no further CA below.
        // [leaf_noaki] leaves out both key identifiers, so that nothing but the issuer's name
        // points to the CA above.
        writeFile(dir.file("ext.cnf"),
                  "[root]\nbasicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                  "[ca]\nbasicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid\n"
                  "[ca_len0]\nbasicConstraints = critical,CA:TRUE,pathlen:0\n"
                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid\n"
                  "[leaf]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
                  "authorityKeyIdentifier = keyid\n"
                  "[leaf_noaki]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
                  "authorityKeyIdentifier = none\nsubjectKeyIdentifier = none\n");
        // sslConfig reads ext.cnf, so the file has to be written before this call. The root is
        // self-signed and becomes the top of every genuine path in the test.
        runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
               dir.file("root.key"), "-out", dir.file("root.pem"), "-subj", "/CN=Path Root",
               "-days", "30", "-extensions", "root", "-config", sslConfig()});
    }

    // The openssl configuration holding the extension sections.
    std::string sslConfig() {
        // "openssl req" insists on a distinguished_name section, so an empty one is put in front
        // of the extension sections; the names themselves come from "-subj". The file is rewritten
        // at each call and so follows ext.cnf.
        writeFile(dir.file("req.cnf"), "[req]\ndistinguished_name = dn\n[dn]\n" +
                                           readFile<std::string>(dir.file("ext.cnf")));
        return dir.file("req.cnf");
    }

    // A certificate "name" for the subject, issued by issuer with the section's extensions.
    void issue(const std::string& name, const std::string& subject, const std::string& issuer,
               const std::string& section) {
        runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
               dir.file(name + ".key"), "-out", dir.file(name + ".csr"), "-subj", subject});
        // The issuer's certificate and key must exist already, so a path is built from the top
        // down: root, then each CA, then the signer.
        runOk({"openssl", "x509", "-req", "-in", dir.file(name + ".csr"), "-CA",
               dir.file(issuer + ".pem"), "-CAkey", dir.file(issuer + ".key"), "-set_serial",
               std::to_string(++serial), "-days", "30", "-extfile", dir.file("ext.cnf"),
               "-extensions", section, "-out", dir.file(name + ".pem")});
    }

    // The signer's envelope carrying the given chain certificates; verified with the trusted list.
    Verdict verify(const std::string& signer, const std::vector<std::string>& chain,
                   const std::vector<std::string>& trusted, bool* opensslAccepts) {
        std::string list;
        for (const std::string& name : trusted)
            list += readFile<std::string>(dir.file(name + ".pem"));
        // The trusted names go into one PEM file that both openssl and the engine read, so the two
        // judge the path from the same list.
        writeFile(dir.file("list.pem"), list);
        std::string certs;
        for (const std::string& name : chain)
            certs += readFile<std::string>(dir.file(name + ".pem"));
        writeFile(dir.file("chain.pem"), certs);
        const std::string file = dir.file(signer + ".p7m");
        std::vector<std::string> argv = {"openssl",   "cms",
                                         "-sign",     "-binary",
                                         "-nodetach", "-cades",
                                         "-md",       "sha256",
                                         "-in",       dir.file("ext.cnf"),
                                         "-signer",   dir.file(signer + ".pem"),
                                         "-inkey",    dir.file(signer + ".key"),
                                         "-outform",  "DER",
                                         "-out",      file};
        // The option is added only when there are certificates to carry, since chain.pem is empty
        // otherwise and would give openssl nothing to load.
        if (!chain.empty()) {
            argv.push_back("-certfile");
            argv.push_back(dir.file("chain.pem"));
        }
        runOk(argv);
        *opensslAccepts =
            run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file, "-CAfile",
                 dir.file("list.pem"), "-purpose", "any", "-out", "/dev/null"})
                .status == 0;
        // The same setup as in the other fixture, with one folder for all runs. ostrelLoadCaList
        // replaces the whole list, so the CAs of the previous case are not trusted in the next.
        ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
        EXPECT_EQ(1, ostrelLoadCaList(dir.file("list.pem").c_str()));
        ostrelSetReportPath(dir.file("output.xml").c_str());
        ostrelSetCrlCheckPkcs7(0);
        ostrelSetCrlCheckTimeStamp(0);
        ostrelSetCaCrlCheck(0);
        Verdict v;
        v.result = ostrelVerifyFile(file.c_str(), nullptr, 0);
        v.status = ostrelGetStatus();
        v.report = readFile<std::string>(dir.file("output.xml"));
        return v;
    }

    TempDir dir;
    // Raised before each use, so the first issued certificate gets 301 and no two from issue share
    // a serial number.
    int serial = 300;
};

// All three envelopes carry no chain certificates, so the CAs have to come from the trusted list.
// The engine's verdict must agree with openssl's in every case.
TEST_F(EnginePathTest, PathLengthAndLookAlikeIssuers) {
    issue("len0", "/CN=Length Zero CA", "root", "ca_len0");
    issue("direct", "/CN=Direct Signer", "len0", "leaf");
    // "Upper CA" permits no CA below it, yet "Lower CA" stands between it and "Deep Signer": one
    // intermediate where 0 are allowed, hence 5131. "Length Zero CA" has the same limit but issues
    // its signer directly, with 0 CAs between, and passes.
    issue("upper", "/CN=Upper CA", "root", "ca_len0");
    issue("lower", "/CN=Lower CA", "upper", "ca");
    issue("deep", "/CN=Deep Signer", "lower", "leaf");
    issue("int", "/CN=Trusted Intermediate", "root", "ca");
    // Same name as the trusted intermediate, another key; its signer names no key identifier.
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           dir.file("fake.key"), "-out", dir.file("fake.pem"), "-subj", "/CN=Trusted Intermediate",
           "-days", "30", "-extensions", "root", "-config", sslConfig()});
    // Name matching leads to the trusted intermediate, and with no key identifier to contradict it
    // only checking the signature with that CA's key shows that another key signed. The issuer
    // "fake" is deliberately not in the trusted list of its case.
    issue("lookalike", "/CN=Look Alike", "fake", "leaf_noaki");
    struct Case {
        const char* name;
        std::string signer;
        std::vector<std::string> trusted;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"pathLen 0 directly above the signer", "direct", {"root", "len0"}, -1, nullptr},
        {"pathLen 0 at depth 1",
         "deep",
         {"root", "upper", "lower"},
         5131,
         "Certificato di CA non valido"},
        {"look-alike issuer, no AKI",
         "lookalike",
         {"root", "int"},
         5126,
         "Certificato del Firmatario non verificato"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool oracle = false;
        const Verdict v = verify(c.signer, {}, c.trusted, &oracle);
        EXPECT_EQ(1, v.result);
        EXPECT_EQ(c.status, v.status) << v.report;
        EXPECT_EQ(c.status == -1 ? 1 : 0, v.count("<status>OK</status>")) << v.report;
        if (c.message) {
            EXPECT_TRUE(v.has(c.message)) << v.report;
        }
        EXPECT_EQ(c.status == -1, oracle);
    }
}

}  // namespace

// The engine's zone is TZ as the process has it, else CET; once it is in force, setting the engine
// up again changes nothing in the environment, so that a program which put it there before its
// threads started never has the environment moved under a thread reading it.
TEST(EngineZone, InitLeavesTheEnvironmentAloneOnceTheZoneIsSet) {
    const char* was = getenv("TZ");
    // The text is copied at once, because the pointer from getenv may no longer be valid after
    // setenv or unsetenv. Afterwards was serves only to tell whether TZ existed.
    const std::string kept = was ? was : "";
    TempDir dir;
    // The cast gives both elements the type const char*, without which the braced list has no
    // common type to deduce. The NULL entry stands for an unset TZ, which must become "CET"; the
    // named zone must be left as it is.
    for (const char* given : {static_cast<const char*>(nullptr), "Europe/Rome"}) {
        SCOPED_TRACE(given ? given : "TZ unset");
        if (given)
            setenv("TZ", given, 1);
        else
            unsetenv("TZ");
        ostrelUseZone();
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_STREQ(getenv("TZ"), given ? given : "CET");
        // Addresses are compared and not texts: setting TZ again to an equal value would leave the
        // text alike, but could move the environment array or the entry under a thread reading it.
        // Unchanged pointers show that ostrelInit did neither.
        char** environment = environ;
        const char* zone = getenv("TZ");
        ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
        EXPECT_EQ(environ, environment);
        EXPECT_EQ(getenv("TZ"), zone);
    }
    // An unset TZ and an empty one mean different things to the time functions, so the variable is
    // removed again if it was not there before.
    if (was)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
}
