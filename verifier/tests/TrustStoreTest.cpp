// The trust store against openssl: CA lists from PEM, DER and trusted-list files, the list file as
// asn1parse reads it, CRLs made by `openssl ca` and served by python3's http.server, lookups
// judged by `openssl verify -crl_check`, the CRL cache file, download modes and the CRLs that must
// never clear a certificate.
#include "Buffer.h"
#include "CRLDistributionPoints.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DistributionPoint.h"
#include "DistributionPointName.h"
#include "Extension.h"
#include "Extensions.h"
#include "GeneralName.h"
#include "GeneralNames.h"
#include "SecureBuffer.h"
#include "TestPki.h"
#include "Time.h"
#include "TrustStore.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"
#include "testing/peerkit/slapd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

using namespace peerkit;

namespace {

std::string serverScript() {
    return std::string(NEXA_SOURCE_DIR) + "/verifier/tests/crl_server.py";
}

// The output name comes from the file name alone, so "x/leaf.pem" becomes "leaf.pem.der" in dir.
// Two PEM files with the same name in different directories would share that output, and a second
// call for the same file writes it again.
std::string derOf(const std::string& pem, const TempDir& dir) {
    const std::string out = dir.file(std::filesystem::path(pem).filename().string() + ".der");
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", out});
    return out;
}

// A leaf's issuer entry, first distribution point and serial, as the validator passes them.
struct Subject {
    // Owned here because the issuer entry that lookups pass to findCaEntry is peeked out of this
    // certificate, which has to outlive that call.
    std::unique_ptr<Certificate> certificate;
    // Stays null when the certificate has no distribution points extension.
    std::unique_ptr<DistributionPointName> point;
    // Hexadecimal text, the form in which checkRevocation gets it and in which openssl prints
    // serials in a CRL.
    std::string serial;
};

// The CA list, the CRL cache and the download settings are static in TrustStore, so two store
// objects see the same ones and they outlive both. Only the result of a lookup is read from the
// store object. Tests rely on this when one store adds a CA and another looks up a leaf.
class TrustStoreTest : public testing::Test {
protected:
    // State left by an earlier test in the same process is cleared here, and mode, freshness query
    // and timeout are set again, since some tests change the mode or switch the query off and do
    // not restore it.
    TrustStoreTest() : device(builtInDevice()) {
        TrustStore::initGlobals();
        TrustStore::setDownloadMode(TrustStore::modeWhenExpired);
        TrustStore::setFreshnessQuery(255);
        TrustStore::setNetworkTimeout(10);
        // The directory has to exist before a CA writes a CRL into it and before the server is
        // given its path.
        std::filesystem::create_directories(www());
    }

    std::string www() const { return dir.file("www"); }
    // Call it before creating a CA: TestCa takes base when it is constructed, and the CRL
    // addresses in its certificates come from it. A CA made earlier would point at the default
    // base, where this server does not listen.
    void startServer() {
        server = std::make_unique<Peer>(std::vector<std::string>{
            "/usr/bin/python3", serverScript(), "{port}", www(), dir.file("requests")});
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }
    // Counts the log lines that hold the path between two spaces, so "/one.crl" does not match a
    // request for "/one.crl.pem". Downloads and Last-Modified queries both count. A log that does
    // not exist gives 0, and tests remove it to start counting afresh.
    int requests(const std::string& path) {
        std::ifstream in(dir.file("requests"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(" " + path + " ") != std::string::npos;
        return n;
    }

    // Goes through DER because the certificate is decoded from a binary buffer. Decoding failures
    // are recorded as test failures but do not stop the function, so a broken certificate can fail
    // again further down.
    Subject subjectOf(const std::string& pem) {
        Subject s;
        SecureBuffer b(&device, 10);
        const Bytes der = readFile(derOf(pem, dir));
        b.assign(der.data(), uint32_t(der.size()));
        s.certificate = std::make_unique<Certificate>();
        EXPECT_EQ(s.certificate->decodeWithTbsDigest(&b), 1);
        const Extensions* extensions = s.certificate->peekTbsCertificate()->peekExtensions();
        // The null test covers a certificate without extensions; the loop is then skipped and the
        // point stays empty.
        for (int i = 0; extensions && i < extensions->getCount(); ++i) {
            // This is the object identifier of the CRL distribution points extension.
            if (!extensions->hasExtnIdAt(i, "2.5.29.31"))
                continue;
            Buffer value;
            value.attach(extensions->peekAt(i)->peekExtnValue(),
                         extensions->peekAt(i)->getExtnValueLength());
            CRLDistributionPoints points;
            EXPECT_EQ(points.decode(&value), 1);
            // Only the first point is used, though it may hold several URLs. The unique_ptr takes
            // over the object that getDistributionPoint returns.
            s.point.reset(points.peekAt(0)->getDistributionPoint());
        }
        // Base 16, and the text is an array the caller frees, hence the char[] form of unique_ptr.
        std::unique_ptr<char[]> serial(
            s.certificate->peekTbsCertificate()->getSerialNumberText(16));
        s.serial = serial.get();
        return s;
    }

    // checkRevocation for the leaf: 255/0, with the store's status and reason after it.
    struct Lookup {
        // 255 means revoked. 0 alone does not mean good, because it is also the answer when no CRL
        // could be used; read it together with status.
        int result;
        // -1 when a CRL gave the answer, 5137 in the tests where none could be used.
        int status;
        // The CRL reason code, such as 1 for keyCompromise or 6 for certificateHold; 0 for a leaf
        // that is not revoked.
        int reason;
    };
    // The result is reset first so that status and reason belong to this lookup and not to the one
    // before. The index from findCaEntry goes on unchecked, which lets a test look up a leaf whose
    // CA is not on the list. A serial given by the caller replaces the leaf's own, while issuer
    // and distribution point stay the leaf's.
    Lookup lookUp(TrustStore& store, const std::string& pem, const char* serial = nullptr) {
        Subject s = subjectOf(pem);
        store.resetResult();
        int ca = store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer());
        int result = store.checkRevocation(s.point.get(), ca, serial ? serial : s.serial.c_str());
        return {result, store.getStatus(), store.getRevocationReason()};
    }

    // One session on the built-in token for the whole program.
    static CryptoDevice& builtInDevice() {
        // Constructed before the device that holds its address, and as a static destroyed after
        // it.
        static CryptokiLibrary library;
        static CryptoDevice device(&library);
        // The initializer runs once, on the first call. The check below runs on each call, so if
        // the session could not be opened, every test using this fixture reports it and not just
        // the first.
        static const bool opened = device.openSession(0, nullptr, 0) == 255;
        EXPECT_TRUE(opened);
        return device;
    }

    // Declared before server and therefore destroyed after it, so the served directory and the
    // request log still exist while the Peer is torn down.
    TempDir dir;
    CryptoDevice& device;
    std::unique_ptr<Peer> server;
    // A placeholder for tests that build certificates but fetch nothing over HTTP; startServer
    // replaces it.
    std::string base = "http://127.0.0.1:1";
};

// ---- CA list ------------------------------------------------------------------------------------

TEST_F(TrustStoreTest, CaListFromPemDerAndBundles) {
    TestCa one(dir, "one", base), two(dir, "two", base);
    // Same subject but for letter case, no alternative name: one entry with two certificates.
    TestCa again(dir, "again", base, "critical,keyCertSign,cRLSign", "/O=NEXA TEST/CN=ONE");
    // Different SAN URIs: two entries.
    TestCa uriA(dir, "uriA", base, "critical,keyCertSign,cRLSign", "/CN=uri");
    TestCa uriB(dir, "uriB", base, "critical,keyCertSign,cRLSign", "/CN=uri");
    // Written over the certificate that TestCa made, under the same key, because the URI has to be
    // inside the certificate that the store reads.
    runOk({"openssl", "req", "-x509", "-key", uriA.key(), "-out", uriA.certificate(), "-subj",
           "/CN=uri", "-addext", "subjectAltName=URI:http://a.example/ca", "-days", "3"});
    // The subject differs from uriA's in letter case only, so without the URI these two would fall
    // into one entry.
    runOk({"openssl", "req", "-x509", "-key", uriB.key(), "-out", uriB.certificate(), "-subj",
           "/CN=URI", "-addext", "subjectAltName=URI:http://b.example/ca", "-days", "3"});
    TrustStore store(&device);
    EXPECT_EQ(store.addCaCertificateFile(derOf(one.certificate(), dir).c_str()), 255);
    // PEM after the DER attempt fails.
    EXPECT_EQ(store.addCaCertificateFile(two.certificate().c_str()), 255);
    // Plain concatenation of PEM files; the import has to go on after the first certificate to
    // reach the two uri CAs.
    writeFile(dir / "bundle.pem", readFile<std::string>(again.certificate()) +
                                      readFile<std::string>(uriA.certificate()) +
                                      readFile<std::string>(uriB.certificate()));
    EXPECT_EQ(store.addCertificateFile(dir.file("bundle.pem").c_str()), 255);
    ASSERT_EQ(store.getCaCount(), 4);
    // The entry keeps the spelling of the certificate that created it; the later "CN=ONE" does not
    // replace it.
    EXPECT_EQ(store.getCaSubject(0), "O=Nexa Test,CN=one");
    EXPECT_EQ(store.getCaCertificateCount(0), 2);
    EXPECT_EQ(store.getCaUri(2).value_or(""), "http://a.example/ca");
    EXPECT_EQ(store.getCaUri(3).value_or(""), "http://b.example/ca");
    EXPECT_FALSE(store.getCaUri(0));
    Subject s = subjectOf(one.issue("leaf"));
    EXPECT_EQ(store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer()), 0);
    const Bytes leaf = readFile(derOf(one.issue("other"), dir));
    // Takes the DER of the leaf itself and finds the issuer from it.
    EXPECT_EQ(store.isTrustedIssuer(leaf.data(), uint32_t(leaf.size())), 255);
    EXPECT_EQ(store.addCaCertificateFile(dir.file("missing").c_str()), 0);
    writeFile(dir / "junk.pem", "not a certificate\n");
    EXPECT_EQ(store.addCaCertificateFile(dir.file("junk.pem").c_str()), 0);

    // The file: SET of SEQUENCE { URI or NULL, subject, SEQUENCE OF Certificate }, mode 0644.
    const std::string list = dir.file("caCertsList");
    EXPECT_EQ(store.saveCaList(list.c_str()), 255);
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string parsed = runOk({"openssl", "asn1parse", "-inform", "DER", "-i", "-in", list});
    // A header of four bytes is the tag, 0x82 and two length bytes, which DER uses for contents of
    // 256 to 65535 bytes.
    EXPECT_NE(parsed.find("0:d=0  hl=4 l="), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("cons: SET"), std::string::npos);
    // Offset 8 is the SET header of 4 bytes plus the first entry's SEQUENCE header of 4. The NULL
    // stands where the URI would be, since entry 0 has none.
    EXPECT_NE(parsed.find("8:d=2  hl=2 l=   0 prim:   NULL"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("prim:   OCTET STRING      :http://a.example/ca"), std::string::npos);
    EXPECT_NE(parsed.find("prim:   OCTET STRING      :O=Nexa Test,CN=one"), std::string::npos);

    // Empties the table, so the four entries counted below can only come from the file.
    TrustStore::initGlobals();
    EXPECT_EQ(store.loadCaList(list.c_str()), 255);
    EXPECT_EQ(store.getCaCount(), 4);
    EXPECT_EQ(store.getCaCertificateCount(0), 2);
    // Saving what was just loaded has to give the same bytes, which shows that loading loses
    // neither order nor content.
    EXPECT_EQ(store.saveCaList(dir.file("again").c_str()), 255);
    EXPECT_EQ(readFile(dir / "again"), readFile(list));
}

// The subject's tag in the last of three entries is altered, so a loader that filled the table
// while reading would already have taken two good entries when it meets the damage.
TEST_F(TrustStoreTest, DamagedListLeavesTheTableWhole) {
    TestCa one(dir, "one", base), two(dir, "two", base), three(dir, "three", base);
    TrustStore store(&device);
    for (const TestCa* ca : {&one, &two, &three})
        EXPECT_EQ(store.addCaCertificateFile(ca->certificate().c_str()), 255);
    const std::string list = dir.file("caCertsList");
    EXPECT_EQ(store.saveCaList(list.c_str()), 255);
    Bytes damaged = readFile(list);
    // The third entry's subject is no OCTET STRING any more.
    const std::string parsed = runOk({"openssl", "asn1parse", "-inform", "DER", "-i", "-in", list});
    std::vector<size_t> entries;
    // Elements at depth 1 are the list's entries. Each holds a certificate, which makes it long
    // enough for a header of 4 bytes, and the number captured is its offset in the file.
    const std::regex entry("(\\d+):d=1  hl=4");
    for (auto m = std::sregex_iterator(parsed.begin(), parsed.end(), entry);
         m != std::sregex_iterator(); ++m)
        entries.push_back(std::stoul((*m)[1]));
    ASSERT_EQ(entries.size(), 3u);
    // Past the entry's header and its NULL in place of a URI.
    const size_t offset = entries[2] + 4 + 2;
    // 0x04 is the OCTET STRING tag. Checking it first proves that the offset is right before the
    // byte is changed.
    ASSERT_EQ(damaged[offset], 0x04);
    // 0x13 is PrintableString. The length byte after it is untouched, so the file is still
    // well-formed DER and only the expected type is missing.
    damaged[offset] = 0x13;
    writeFile(dir / "damaged", damaged);
    TrustStore::initGlobals();
    EXPECT_EQ(store.addCaCertificateFile(one.certificate().c_str()), 255);
    // The call reports 255 although the file is damaged, so the count on the next line is what
    // shows the outcome: still the one entry added above, and not the two that could be read. A
    // missing file, by contrast, gives 0.
    EXPECT_EQ(store.loadCaList(dir.file("damaged").c_str()), 255);
    EXPECT_EQ(store.getCaCount(), 1);
    EXPECT_EQ(store.loadCaList(dir.file("missing").c_str()), 0);
    // A link is never followed.
    std::filesystem::create_symlink(list, dir / "link");
    EXPECT_EQ(store.loadCaList(dir.file("link").c_str()), 0);
    // Saving refuses the link as well, so the list it points to stays intact and can be loaded
    // next.
    EXPECT_EQ(store.saveCaList(dir.file("link").c_str()), 0);
    EXPECT_EQ(store.loadCaList(list.c_str()), 255);
    EXPECT_EQ(store.getCaCount(), 3);
}

// The outer vector holds providers, the inner ones the base64 certificates of their services.
// {{A}, {B, C}} gives two providers with one and two services. The single word "none" gives a
// provider with no TSPServices element, whereas an empty inner vector gives an empty one.
std::string trustedList(const std::vector<std::vector<std::string>>& providers) {
    std::string xml = "<?xml version=\"1.0\"?>\n<TrustServiceStatusList><TrustServiceProviderList>";
    for (const auto& services : providers) {
        xml += "<TrustServiceProvider><TSPInformation/>";
        // Emptiness is tested first, as services[0] must not be read from an empty vector. "none"
        // counts only in first place; elsewhere it would be written as certificate text.
        if (!services.empty() && services[0] == "none") {
            xml += "</TrustServiceProvider>";
            continue;
        }
        xml += "<TSPServices>";
        for (const std::string& certificate : services)
            xml +=
                "<TSPService><ServiceInformation><ServiceTypeIdentifier>x</ServiceTypeIdentifier>"
                "<ServiceDigitalIdentity><DigitalId><X509Certificate>" +
                certificate +
                "</X509Certificate></DigitalId></ServiceDigitalIdentity></ServiceInformation>"
                "</TSPService>";
        xml += "</TSPServices></TrustServiceProvider>";
    }
    return xml + "</TrustServiceProviderList></TrustServiceStatusList>\n";
}

// Removes only the BEGIN and END markers. The line breaks inside the base64 remain, so the import
// has to cope with white space in the element's text.
std::string base64Body(const std::string& pem) {
    std::string text = readFile<std::string>(pem);
    text = std::regex_replace(text, std::regex("-----[A-Z ]+-----"), "");
    return text;
}

// The list names "two" in one provider and "three" and "one" in the next, so reading only the
// first provider, or only the first service of each, would miss a CA.
TEST_F(TrustStoreTest, TrustedListsAddEveryService) {
    TestCa one(dir, "one", base), two(dir, "two", base), three(dir, "three", base);
    TrustStore store(&device);
    EXPECT_EQ(store.addCaCertificateFile(one.certificate().c_str()), 255);
    writeFile(dir / "tl.xml",
              trustedList({{base64Body(two.certificate())},
                           {base64Body(three.certificate()), base64Body(one.certificate())}}));
    EXPECT_EQ(store.addTrustedListFile(dir.file("tl.xml").c_str()), 255);
    EXPECT_EQ(store.getCaCount(), 3);
    // "one" was already there from its PEM file. The same certificate is added to its entry a
    // second time, so duplicates are counted and not dropped.
    EXPECT_EQ(store.getCaCertificateCount(0), 2);
    // Replacing discards the old table, so the order is now that of the list: two, three, one.
    // That is why index 0 is "two" below, where adding had left "one" in front.
    EXPECT_EQ(store.replaceWithTrustedListFile(dir.file("tl.xml").c_str()), 255);
    EXPECT_EQ(store.getCaCount(), 3);
    EXPECT_EQ(store.getCaSubject(0), "O=Nexa Test,CN=two");
    // A provider without TSPServices fails the import.
    writeFile(dir / "bad.xml", trustedList({{base64Body(two.certificate())}, {"none"}}));
    EXPECT_EQ(store.replaceWithTrustedListFile(dir.file("bad.xml").c_str()), 0);
    // The root element is never closed, so this is not well-formed XML.
    writeFile(dir / "notxml", "<TrustServiceProviderList>");
    EXPECT_EQ(store.addTrustedListFile(dir.file("notxml").c_str()), 0);
}

// ---- HTTP dates ---------------------------------------------------------------------------------

TEST(ParseHttpDate, ThreeFormsAndGarbage) {
    struct Case {
        const char* text;
        const char* utc;  // null: unparsable
    } cases[] = {
        {"sun, 06 nov 1994 08:49:37 gmt", "941106084937Z"},
        {"sunday, 06-nov-94 08:49:37 gmt", "941106084937Z"},
        {"sun nov  6 08:49:37 1994", "941106084937Z"},
        {"Thu, 17 Dec 2026 19:08:35 GMT", "261217190835Z"},
        {"wed, 01 jan 2020 00:00:00 gmt", "200101000000Z"},
        {"tue, 29 feb 2000 23:59:59 gmt", "000229235959Z"},
        {"mon, 15 jun 2015 12:00:00 gmt", "150615120000Z"},
        {"mon, 15 jul 2015 12:00:00 gmt", "150715120000Z"},
        {"mon, 15 may 2015 12:00:00 gmt", "150515120000Z"},
        {"mon, 15 mar 2015 12:00:00 gmt", "150315120000Z"},
        {"mon, 15 aug 2015 12:00:00 gmt", "150815120000Z"},
        {"mon, 15 apr 2015 12:00:00 gmt", "150415120000Z"},
        {"", nullptr},
        {"garbage", nullptr},
        {"sun, 06 nov 1994 gmt", nullptr},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Time> t = TrustStore::parseHttpDate(c.text);
        if (!c.utc) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        // getText returns an array that the caller frees.
        std::unique_ptr<char[]> text(t->getText());
        EXPECT_STREQ(text.get(), c.utc) << c.text;
        // UTCTime has a two-digit year, which by the X.509 rule covers 1950 to 2049; the years in
        // the table, 1994 to 2026, all lie within it.
        EXPECT_EQ(t->getTag(), Time::tagUtcTime);
    }
    EXPECT_FALSE(TrustStore::parseHttpDate(nullptr));
}

}  // namespace

namespace {

// ---- CRLs over HTTP -----------------------------------------------------------------------------

// Seconds of an openssl text date ("Dec  7 19:15:45 2026 GMT").
time_t opensslDate(const std::string& text) {
    // Zeroed first, because strptime sets only the fields its format names.
    struct tm parts {};
    EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts), nullptr) << text;
    return timegm(&parts);
}

// With the text "Last Update: X\nNext" and the label "Last Update: " it returns "X". A missing
// label gives an empty string. On a last line without a newline, find returns npos and substr cuts
// the oversized count at the end of the text.
std::string fieldAfter(const std::string& text, const std::string& label, size_t from = 0) {
    size_t at = text.find(label, from);
    if (at == std::string::npos)
        return {};
    at += label.size();
    return text.substr(at, text.find('\n', at) - at);
}

class CrlTest : public TrustStoreTest {
protected:
    // Runs after the fixture's constructor and before the test body, so base already names the
    // live server when the first CA is made.
    void SetUp() override { startServer(); }
    // A trusted CA whose CRL is served as <name>.crl.
    std::unique_ptr<TestCa> trustedCa(const std::string& name,
                                      const std::string& usage = "critical,keyCertSign,cRLSign") {
        auto ca = std::make_unique<TestCa>(dir, name, base, usage);
        // This store goes away on return, but the CA stays on the static list for the stores that
        // tests create later.
        TrustStore store(&device);
        EXPECT_EQ(store.addCaCertificateFile(ca->certificate().c_str()), 255);
        return ca;
    }
    // The CRL is a snapshot, so revoke first and publish afterwards. It is written as DER under
    // the given name with a PEM copy beside it, ending in ".pem", which the openssl verify calls
    // read. The section selects the CRL's extensions, and options go to openssl, for instance to
    // set its dates.
    void publish(TestCa& ca, const std::string& file, const std::string& section = "crl_ext",
                 const std::vector<std::string>& options = {}) {
        ca.makeCrl(www() + "/" + file, section, options);
    }
};

// Each leaf is judged twice, by openssl verify and by the store, from the same CRL. Status, reason
// and dates are then compared with the table above and with openssl's own text of the CRL.
TEST_F(CrlTest, RevocationsAgreeWithOpensslVerify) {
    auto ca = trustedCa("one");
    struct Leaf {
        std::vector<std::string> revoke;  // empty: not revoked
        // Codes from the X.509 CRL reason list: 1 keyCompromise, 4 superseded, 6 certificateHold.
        // -crl_compromise also sets reason 1, and adds an invalidity date.
        int reason;
        std::string pem;
    } leaves[] = {
        {{"-crl_reason", "keyCompromise"}, 1, ""},
        {{"-crl_hold", "holdInstructionReject"}, 6, ""},
        {{"-crl_compromise", "20260101120000Z"}, 1, ""},
        {{"-crl_reason", "superseded"}, 4, ""},
        {{}, 0, ""},
    };
    // By reference, since the path of the issued certificate is kept for the second loop. All
    // revocations are made before the single publish, so one CRL covers the five leaves.
    for (Leaf& leaf : leaves) {
        leaf.pem = ca->issue("leaf");
        if (!leaf.revoke.empty())
            ca->revoke(leaf.pem, leaf.revoke);
    }
    publish(*ca, "one.crl");
    const std::string crlText =
        runOk({"openssl", "crl", "-inform", "DER", "-in", www() + "/one.crl", "-noout", "-text"});
    TrustStore store(&device);
    for (const Leaf& leaf : leaves) {
        Subject s = subjectOf(leaf.pem);
        ProgramResult verdict =
            run({"openssl", "verify", "-crl_check", "-CAfile", ca->certificate(), "-CRLfile",
                 www() + "/one.crl.pem", leaf.pem});
        // A nonzero status can also mean that verification failed for another reason, so the
        // store's result is compared with the table as well.
        const bool revokedByOpenssl = verdict.status != 0;
        Lookup result = lookUp(store, leaf.pem);
        EXPECT_EQ(result.result == 255, revokedByOpenssl) << leaf.pem << verdict.output;
        EXPECT_EQ(result.result == 255, !leaf.revoke.empty());
        // -1 for good leaves too: a CRL was found and used, and only then does a result of 0 mean
        // not revoked.
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.reason, leaf.reason);
        std::unique_ptr<Time> thisUpdate(store.getThisUpdate());
        ASSERT_TRUE(thisUpdate);
        EXPECT_EQ(thisUpdate->getSeconds(), opensslDate(fieldAfter(crlText, "Last Update: ")));
        std::unique_ptr<Time> nextUpdate(store.getNextUpdate());
        EXPECT_EQ(nextUpdate->getSeconds(), opensslDate(fieldAfter(crlText, "Next Update: ")));
        std::unique_ptr<Time> revoked(store.getRevocationDate());
        if (leaf.revoke.empty()) {
            EXPECT_FALSE(revoked);
            continue;
        }
        ASSERT_TRUE(revoked);
        // Searching from this serial on makes the next "Revocation Date" the one of this entry;
        // from the start of the text it would be the first entry's.
        const size_t entry = crlText.find("Serial Number: " + s.serial);
        ASSERT_NE(entry, std::string::npos) << s.serial;
        EXPECT_EQ(revoked->getSeconds(),
                  opensslDate(fieldAfter(crlText, "Revocation Date: ", entry)));
        std::unique_ptr<Time> invalid(store.getInvalidityDate());
        // The invalidity date is an entry extension that only the -crl_compromise leaf has; the
        // others must give a null pointer.
        EXPECT_EQ(bool(invalid), leaf.revoke[0] == "-crl_compromise");
        if (invalid) {
            std::unique_ptr<char[]> text(invalid->getText());
            EXPECT_STREQ(text.get(), "20260101120000Z");
        }
    }
    // Serials compare by value: case and leading zeros do not matter.
    std::string serial = subjectOf(leaves[0].pem).serial;
    for (char& c : serial)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lookUp(store, leaves[0].pem, ("000" + serial).c_str()).result, 255);
    // A serial value that is not in the CRL, looked up with the good leaf's issuer and
    // distribution point.
    EXPECT_EQ(lookUp(store, leaves[4].pem, "00").result, 0);
    // One download served the seven lookups; each later one asked for Last-Modified only (mode 2,
    // the CRL current and unchanged).
    EXPECT_EQ(requests("/one.crl"), 1 + 6);
}

// The leaves here are not revoked, so the result is 0 whether a CRL is taken or refused. What
// proves the refusal is the status, 5137 in place of -1.
TEST_F(CrlTest, CrlsThatMustNeverClearACertificate) {
    auto one = trustedCa("one");
    auto two = trustedCa("two");
    auto noSign = trustedCa("nosign", "critical,keyCertSign");
    // Same name as "one", another key, not trusted.
    TestCa evil(dir, "evil", base, "critical,keyCertSign,cRLSign", "/O=Nexa Test/CN=one");
    const std::string leaf = one->issue("leaf");
    const std::string noSignLeaf = noSign->issue("leaf");
    struct Case {
        const char* what;
        // Puts the case's file in place. It runs inside the loop, after the files of the previous
        // case are gone.
        std::function<void()> make;
        std::string leaf;
    } cases[] = {
        {"another trusted CA's CRL", [&] { two->makeCrl(www() + "/one.crl"); }, leaf},
        {"the CA's name under another key", [&] { evil.makeCrl(www() + "/one.crl"); }, leaf},
        {"a CA key without cRLSign", [&] { noSign->makeCrl(www() + "/nosign.crl"); }, noSignLeaf},
        {"a delta CRL", [&] { one->makeCrl(www() + "/one.crl", "delta_ext"); }, leaf},
        {"an unknown critical extension", [&] { one->makeCrl(www() + "/one.crl", "critical_ext"); },
         leaf},
        {"attribute certificates only", [&] { one->makeCrl(www() + "/one.crl", "attribute_ext"); },
         leaf},
        {"garbage", [&] { writeFile(www() + "/one.crl", "<html>no CRL here</html>"); }, leaf},
        {"nothing", [&] { std::filesystem::remove(www() + "/one.crl"); }, leaf},
    };
    // The CRL cache is static and not cleared between cases. Each case still starts without a
    // usable CRL, because the one before was refused; a case that was wrongly accepted would make
    // the following ones fail too.
    for (const Case& c : cases) {
        // Removing a file that does not exist is no error, so this also works on the first pass
        // and for the "nothing" case.
        std::filesystem::remove(www() + "/one.crl");
        std::filesystem::remove(www() + "/nosign.crl");
        c.make();
        TrustStore store(&device);
        Lookup result = lookUp(store, c.leaf);
        EXPECT_EQ(result.result, 0) << c.what;
        EXPECT_EQ(result.status, 5137) << c.what;
        // The slot stays without a CRL; the next lookup tries again.
        EXPECT_EQ(lookUp(store, c.leaf).status, 5137) << c.what;
    }
    // openssl itself takes the lone delta CRL as complete: the leaf would pass.
    one->makeCrl(www() + "/one.crl", "delta_ext");
    ProgramResult verdict = run({"openssl", "verify", "-crl_check", "-CAfile", one->certificate(),
                                 "-CRLfile", www() + "/one.crl.pem", leaf});
    EXPECT_EQ(verdict.status, 0) << verdict.output << verdict.error;
    // The CA's own complete CRL is taken, also in place of another CA's with a later thisUpdate.
    cases[0].make();
    TrustStore store(&device);
    EXPECT_EQ(lookUp(store, leaf).status, 5137);
    // Dated 1 January 2026, to be older than the other CA's CRL just refused. Had that one been
    // remembered as the newest, this one would lose the comparison of thisUpdate.
    one->makeCrl(www() + "/one.crl", "crl_ext", {"-crl_lastupdate", "260101000000Z"});
    runOk({"touch", "-d", "+1 hour", www() + "/one.crl"});
    EXPECT_EQ(lookUp(store, leaf).status, -1);
}

}  // namespace

namespace {

// Builds a distribution point with several URLs in the order given, so that a test can choose
// addresses other than those in the leaf's certificate.
std::unique_ptr<DistributionPointName> pointOf(const std::vector<std::string>& urls) {
    GeneralNames names;
    for (const std::string& url : urls) {
        GeneralName name;
        name.setURI(url.c_str());
        names.addCopy(&name);
    }
    auto point = std::make_unique<DistributionPointName>();
    point->setFullName(&names);
    return point;
}

// old.crl is made before the revocation and dated 1 November, new.crl after it and dated 2
// November. Only the newer lists the leaf, so choosing the wrong one would give 0 in place of 255.
TEST_F(CrlTest, LaterThisUpdateWinsAndAnEqualOneChangesNothing) {
    auto ca = trustedCa("one");
    const std::string leaf = ca->issue("leaf");
    publish(*ca, "old.crl", "crl_ext", {"-crl_lastupdate", "261101000000Z"});
    ca->revoke(leaf, {"-crl_reason", "keyCompromise"});
    publish(*ca, "new.crl", "crl_ext", {"-crl_lastupdate", "261102000000Z"});
    Subject s = subjectOf(leaf);
    TrustStore store(&device);
    const int caIndex = store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer());
    // Both orders are tried, because code that took the first or the last URL would pass with one
    // of them.
    for (const auto& urls : {std::vector<std::string>{base + "/old.crl", base + "/new.crl"},
                             std::vector<std::string>{base + "/new.crl", base + "/old.crl"}}) {
        auto point = pointOf(urls);
        store.resetResult();
        EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255);
        std::unique_ptr<Time> thisUpdate(store.getThisUpdate());
        std::unique_ptr<char[]> text(thisUpdate->getText());
        EXPECT_STREQ(text.get(), "261102000000Z");
    }
    // Fetched again with the same thisUpdate: the cache has not changed.
    TrustStore::clearCacheChanged();
    // This mode downloads although the CRL held is current, which is needed to meet the same
    // thisUpdate a second time.
    TrustStore::setDownloadMode(TrustStore::modeAlways);
    auto point = pointOf({base + "/new.crl"});
    EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255);
    EXPECT_EQ(TrustStore::isCacheChanged(), 0);
    // One request from each pass of the loop above and one from the lookup in the always mode.
    EXPECT_EQ(requests("/new.crl"), 3);
    // One day later than the CRL held, so this time the download replaces it and the changed flag
    // goes to 255.
    publish(*ca, "new.crl", "crl_ext", {"-crl_lastupdate", "261103000000Z"});
    EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255);
    EXPECT_EQ(TrustStore::isCacheChanged(), 255);
}

// The table gives the traffic of each mode from an empty cache; the part after it follows one
// cached CRL through changes of file time, freshness query and expiry.
TEST_F(CrlTest, DownloadModes) {
    auto ca = trustedCa("one");
    const std::string leaf = ca->issue("leaf");
    publish(*ca, "one.crl");
    struct Case {
        unsigned char mode;
        int lookups;
        // In the last case the 3 are one download and two queries; in the always mode they are
        // three downloads.
        int requests;  // GETs of the CRL, Last-Modified queries included
        int status;
    } cases[] = {
        {TrustStore::modeOncePerSession, 3, 1, -1},
        {TrustStore::modeAlways, 3, 3, -1},
        {TrustStore::modeLocalOnly, 2, 0, 5137},
        // The first lookup downloads, the later ones ask for Last-Modified only.
        {TrustStore::modeWhenExpired, 3, 3, -1},
    };
    for (const Case& c : cases) {
        // Empties the CA list along with the cache, which is why the CA is added again before each
        // case's lookups.
        TrustStore::initGlobals();
        TrustStore store(&device);
        ASSERT_EQ(store.addCaCertificateFile(ca->certificate().c_str()), 255);
        TrustStore::setDownloadMode(c.mode);
        std::filesystem::remove(dir.file("requests"));
        for (int i = 0; i < c.lookups; ++i)
            EXPECT_EQ(lookUp(store, leaf).status, c.status) << int(c.mode);
        EXPECT_EQ(requests("/one.crl"), c.requests) << int(c.mode);
    }
    // Mode 2: a later Last-Modified fetches again although nextUpdate lies ahead.
    TrustStore store(&device);
    std::filesystem::remove(dir.file("requests"));
    runOk({"touch", "-d", "+1 hour", www() + "/one.crl"});
    EXPECT_EQ(lookUp(store, leaf).status, -1);
    // One query that finds the later time, then the download it leads to.
    EXPECT_EQ(requests("/one.crl"), 2);
    // Without the freshness query only nextUpdate counts.
    TrustStore::setFreshnessQuery(0);
    runOk({"touch", "-d", "+2 hour", www() + "/one.crl"});
    EXPECT_EQ(lookUp(store, leaf).status, -1);
    EXPECT_EQ(requests("/one.crl"), 2);
    // A CRL past its nextUpdate is fetched at every use.
    publish(*ca, "one.crl", "crl_ext",
            {"-crl_lastupdate", "261101000000Z", "-crl_nextupdate", "261102000000Z"});
    // Drops the current CRL, so the first lookup has to fetch the expired one just published.
    TrustStore::initGlobals();
    ASSERT_EQ(store.addCaCertificateFile(ca->certificate().c_str()), 255);
    std::filesystem::remove(dir.file("requests"));
    EXPECT_EQ(lookUp(store, leaf).status, -1);
    EXPECT_EQ(lookUp(store, leaf).status, -1);
    EXPECT_EQ(requests("/one.crl"), 2);
    // The expired CRL still gives an answer with status -1. Its age shows only in nextUpdate,
    // which the caller has to check.
    std::unique_ptr<Time> next(store.getNextUpdate());
    std::unique_ptr<char[]> text(next->getText());
    EXPECT_STREQ(text.get(), "261102000000Z");
}

// No leaf is involved: with an empty cache the addresses can only come from the certificates on
// the CA list, so both CAs have to be on it before the refresh.
TEST_F(CrlTest, RefreshFillsAnEmptyCacheFromTheCaCertificates) {
    auto one = trustedCa("one");
    auto two = trustedCa("two");
    publish(*one, "one.crl");
    publish(*two, "two.crl");
    TrustStore store(&device);
    EXPECT_EQ(store.refreshCrlCache(), 255);
    EXPECT_EQ(TrustStore::getCrlCount(), 2);
    EXPECT_EQ(requests("/one.crl"), 1);
    EXPECT_EQ(requests("/two.crl"), 1);
    // A filled cache is brought up to date: both current, only their Last-Modified asked.
    EXPECT_EQ(store.refreshCrlCache(), 255);
    EXPECT_EQ(requests("/one.crl"), 2);
    TrustStore::setDownloadMode(TrustStore::modeLocalOnly);
    // Local mode still reports success, but the count below shows that nothing was asked.
    EXPECT_EQ(store.refreshCrlCache(), 255);
    EXPECT_EQ(requests("/one.crl"), 2);
}

// The cache is written, read as plain ASN.1, loaded into empty state and written again. The leaf
// is revoked, so each lookup that gives 255 proves that the CRL itself came through and not just
// its slot.
TEST_F(CrlTest, CacheFileKeepsNineElementsAndRenumbers) {
    auto one = trustedCa("one");
    const std::string leaf = one->issue("leaf");
    one->revoke(leaf, {"-crl_reason", "keyCompromise"});
    publish(*one, "one.crl");
    TrustStore store(&device);
    // A slot without CRL first (nothing served there), then the CRL.
    auto point = pointOf({base + "/missing.crl", base + "/one.crl"});
    Subject s = subjectOf(leaf);
    const int caIndex = store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer());
    EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255);
    // The address that served nothing has a slot of its own beside the one with the CRL.
    EXPECT_EQ(TrustStore::getCrlCount(), 2);
    const std::string cache = dir.file("crlCache");
    EXPECT_EQ(store.saveCrlCache(cache.c_str()), 255);
    struct stat st {};
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string parsed =
        runOk({"openssl", "asn1parse", "-inform", "DER", "-i", "-in", cache});
    int elements = 0;
    // Depth 0 is the whole file, depth 1 an entry and depth 2 an entry's elements. A total of 9
    // therefore also shows that just one of the two slots was written; two would give 18.
    for (size_t at = parsed.find(":d=2 "); at != std::string::npos;
         at = parsed.find(":d=2 ", at + 1))
        ++elements;
    EXPECT_EQ(elements, 9) << parsed;
    EXPECT_NE(parsed.find(":" + base + "/one.crl"), std::string::npos);
    EXPECT_NE(parsed.find(":O=Nexa Test,CN=one"), std::string::npos);
    EXPECT_EQ(parsed.find("missing.crl"), std::string::npos);
    // 13 bytes is the length of YYMMDDHHMMSSZ.
    EXPECT_NE(parsed.find("d=2  hl=2 l=  13 prim:   UTCTIME"), std::string::npos);

    // Loaded in local mode: one slot, numbered 0, that answers without the network.
    TrustStore::initGlobals();
    TrustStore::setDownloadMode(TrustStore::modeLocalOnly);
    ASSERT_EQ(store.addCaCertificateFile(one->certificate().c_str()), 255);
    EXPECT_EQ(store.loadCrlCache(cache.c_str()), 255);
    EXPECT_EQ(TrustStore::getCrlCount(), 1);
    // The same two URLs as before. The slot without a CRL was not saved, so the remaining one is
    // now number 0.
    EXPECT_EQ(store.findCrl(point.get(), caIndex), 0);
    EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255);
    EXPECT_EQ(store.getRevocationReason(), 1);
    EXPECT_EQ(store.saveCrlCache(dir.file("again").c_str()), 255);
    EXPECT_EQ(readFile(dir / "again"), readFile(cache));
    // Missing is empty; a damaged file leaves the cache alone.
    EXPECT_EQ(store.loadCrlCache(dir.file("none").c_str()), 255);
    Bytes damaged = readFile(cache);
    // The byte is flipped while the size is still the full one, so it is the tenth from the
    // original end. Cutting three bytes afterwards makes the outer length run past the end of the
    // file.
    damaged[damaged.size() - 10] ^= 0xFF;
    damaged.resize(damaged.size() - 3);
    writeFile(dir / "damaged", damaged);
    // The call reports 255 here as well; the count and the lookup that follow show that the cache
    // loaded before is still in use.
    EXPECT_EQ(store.loadCrlCache(dir.file("damaged").c_str()), 255);
    EXPECT_EQ(TrustStore::getCrlCount(), 1);
    EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255);
}

// Each thread has its own store, but the two share the static cache and the device session. Both
// must get an answer while the server sees one request, so the later thread has to use the earlier
// one's download.
TEST_F(CrlTest, TwoThreadsOneUrlOneDownload) {
    auto one = trustedCa("one");
    const std::string leaf = one->issue("leaf");
    publish(*one, "one.crl");
    // In the mode the fixture sets, the second lookup would ask for Last-Modified and make the
    // count 2.
    TrustStore::setDownloadMode(TrustStore::modeOncePerSession);
    Subject s = subjectOf(leaf);
    int results[2] = {0, 0};
    auto lookup = [&](int i) {
        TrustStore store(&device);
        const int caIndex = store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer());
        store.checkRevocation(s.point.get(), caIndex, s.serial.c_str());
        // Each thread writes its own element, and the test reads them only after both joins, so no
        // lock is needed.
        results[i] = store.getStatus();
    };
    std::thread a(lookup, 0), b(lookup, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(requests("/one.crl"), 1);
    EXPECT_EQ(TrustStore::getCrlCount(), 1);
}

}  // namespace

namespace {

// ---- CRLs over LDAP -----------------------------------------------------------------------------

TEST_F(TrustStoreTest, CrlsFromSlapd) {
    TestCa ca(dir, "one", base);
    const std::string leaf = ca.issue("leaf");
    ca.revoke(leaf, {"-crl_hold", "holdInstructionReject"});
    ca.makeCrl(dir.file("one.crl"));
    TrustStore store(&device);
    ASSERT_EQ(store.addCaCertificateFile(ca.certificate().c_str()), 255);
    // Takes the CRL as a file, so it has to be written before the server is started.
    SlapdPeer slapd(dir.file("one.crl"), "one");
    Subject s = subjectOf(leaf);
    const int caIndex = store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer());
    // The three URLs reach the same entry in different ways: by its own name with no attribute
    // given, by a subtree search for cn=one below o=test, and by a one-level search that names the
    // attribute without ";binary".
    for (const std::string& url :
         {slapd.url() + "/cn=one,o=test",
          slapd.url() + "/o=test?certificateRevocationList;binary?sub?cn=one",
          slapd.url() + "/o=test?certificateRevocationList?one?cn"}) {
        // Without this, the CRL from the first URL would still be cached for the later ones.
        // caIndex stays valid, since the one CA is added back to an empty list.
        TrustStore::initGlobals();
        ASSERT_EQ(store.addCaCertificateFile(ca.certificate().c_str()), 255);
        auto point = pointOf({url});
        store.resetResult();
        EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 255) << url;
        EXPECT_EQ(store.getRevocationReason(), 6) << url;
    }
    // modifyTimestamp is an operational attribute, which a directory returns only when it is asked
    // for by name.
    const std::string listed = runOk({"ldapsearch", "-LLL", "-x", "-H", slapd.url(), "-b",
                                      "cn=one,o=test", "-s", "base", "modifyTimestamp"});
    std::unique_ptr<Time> modified =
        store.queryCrlModificationTime((slapd.url() + "/cn=one,o=test").c_str());
    ASSERT_TRUE(modified);
    std::unique_ptr<char[]> text(modified->getText());
    EXPECT_EQ(fieldAfter(listed, "modifyTimestamp: "), text.get());
}

// The leaf is not revoked, so 0 would also be the answer with a CRL; the status 5137 is what shows
// that none was obtained. The third argument adds the slapd directive that turns anonymous binds
// away.
TEST_F(TrustStoreTest, SlapdRefusingAnonymousBindGivesNoCrl) {
    TestCa ca(dir, "one", base);
    const std::string leaf = ca.issue("leaf");
    ca.makeCrl(dir.file("one.crl"));
    TrustStore store(&device);
    ASSERT_EQ(store.addCaCertificateFile(ca.certificate().c_str()), 255);
    SlapdPeer slapd(dir.file("one.crl"), "one", "disallow bind_anon\n");
    Subject s = subjectOf(leaf);
    auto point = pointOf({slapd.url() + "/cn=one,o=test"});
    const int caIndex = store.findCaEntry(s.certificate->peekTbsCertificate()->peekIssuer());
    EXPECT_EQ(store.checkRevocation(point.get(), caIndex, s.serial.c_str()), 0);
    EXPECT_EQ(store.getStatus(), 5137);
}

}  // namespace

namespace {

// Runs the probe as a process of its own. It shares no static state with the test, so it has to be
// given the CA certificate as an argument.
std::string probe(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {std::string(NEXA_BINARY_DIR) +
                                     "/verifier/tests/revocation_probe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runOk(argv);
}

// Covers four outcomes: revoked with its reason code, good, good by a CRL past its nextUpdate, and
// the bare status when there is no CRL.
TEST_F(CrlTest, RevocationProbePrintsOneLine) {
    auto ca = trustedCa("one");
    const std::string revoked = ca->issue("revoked");
    const std::string good = ca->issue("good");
    ca->revoke(revoked, {"-crl_hold", "holdInstructionReject"});
    publish(*ca, "one.crl");
    EXPECT_EQ(probe({"crl", ca->certificate(), revoked}), "revoked 6\n");
    // The leaf is passed as DER here and as PEM in the other calls; the probe takes both.
    EXPECT_EQ(probe({"crl", ca->certificate(), derOf(good, dir)}), "good\n");
    publish(*ca, "one.crl", "crl_ext",
            {"-crl_lastupdate", "261101000000Z", "-crl_nextupdate", "261102000000Z"});
    EXPECT_EQ(probe({"crl", ca->certificate(), good}), "good expired\n");
    std::filesystem::remove(www() + "/one.crl");
    EXPECT_EQ(probe({"crl", ca->certificate(), good}), "status 5137\n");
}

}  // namespace

namespace {

// The CRL is already past its nextUpdate when it is loaded from the file, and its replacement is
// the same expired one. A mode that looked only at expiry would fetch three times for the three
// lookups; once per session stops after the first.
TEST_F(CrlTest, OnceAPerSessionRefetchesAnOutOfDateCrlFromTheFileOnce) {
    auto one = trustedCa("one");
    const std::string leaf = one->issue("leaf");
    publish(*one, "one.crl", "crl_ext",
            {"-crl_lastupdate", "261101000000Z", "-crl_nextupdate", "261102000000Z"});
    TrustStore store(&device);
    EXPECT_EQ(lookUp(store, leaf).status, -1);
    const std::string cache = dir.file("crlCache");
    ASSERT_EQ(store.saveCrlCache(cache.c_str()), 255);
    // Clears what the first lookup downloaded, so the CRL used from here on is the one loaded from
    // the cache file.
    TrustStore::initGlobals();
    ASSERT_EQ(store.addCaCertificateFile(one->certificate().c_str()), 255);
    ASSERT_EQ(store.loadCrlCache(cache.c_str()), 255);
    TrustStore::setDownloadMode(TrustStore::modeOncePerSession);
    std::filesystem::remove(dir.file("requests"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lookUp(store, leaf).status, -1);
    EXPECT_EQ(requests("/one.crl"), 1);
}

}  // namespace

namespace {

// The leaf really is revoked in the published CRL, yet the result is 0. A caller that ignored the
// status would take it for good.
TEST_F(CrlTest, AnEcCaGivesNoCrl) {
    // Made directly, because trustedCa expects the store to accept the certificate, and here it
    // must refuse it.
    TestCa ec(dir, "ec", base, "critical,keyCertSign,cRLSign", "",
              {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const std::string leaf = ec.issue("leaf");
    ec.revoke(leaf, {"-crl_reason", "keyCompromise"});
    publish(ec, "ec.crl");
    TrustStore store(&device);
    // The list takes no EC key, so nothing can vouch for the CRL.
    EXPECT_EQ(store.addCaCertificateFile(ec.certificate().c_str()), 0);
    Lookup result = lookUp(store, leaf);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.status, 5137);
}

}  // namespace

namespace {

// The list is written by hand because adding a certificate file always brings a certificate with
// the entry. The entry has the CA's name but no key with which to check the CRL's signature.
TEST_F(CrlTest, AListEntryWithoutCertificatesVouchesForNothing) {
    TestCa one(dir, "one", base);
    const std::string leaf = one.issue("leaf");
    // Without an authority key identifier the signer is searched among the entry's certificates.
    one.makeCrl(www() + "/one.crl", "bare_ext");
    Buffer list;
    const std::string subject = "O=Nexa Test,CN=one";
    // DER puts lengths before contents, so the total is worked out first: 2 for the NULL, 2 + 18
    // for the subject and 2 for the empty SEQUENCE make 24. The SET then holds 26 bytes and the
    // file 28.
    const uint32_t entry =
        list.nullEncodedLength() +
        list.octetStringCharsEncodedLength(subject.data(), uint32_t(subject.size())) +
        list.sequenceEncodedLength(0);
    list.writeSetHeader(list.sequenceEncodedLength(entry));
    list.writeSequenceHeader(entry);
    list.writeNull();
    list.writeOctetStringChars(subject.data(), uint32_t(subject.size()));
    list.writeSequenceHeader(0);
    writeFile(dir / "caCertsList", Bytes(list.getData(), list.getData() + list.getLength()));
    TrustStore store(&device);
    ASSERT_EQ(store.loadCaList(dir.file("caCertsList").c_str()), 255);
    ASSERT_EQ(store.getCaCount(), 1);
    EXPECT_EQ(store.getCaCertificateCount(0), 0);
    // An index beyond the entry's certificates gives a null pointer, so callers have to test it.
    EXPECT_EQ(store.getCaCertificate(0, 0), nullptr);
    Lookup result = lookUp(store, leaf);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.status, 5137);
}

}  // namespace
