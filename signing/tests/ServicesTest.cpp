// The service classes over softhsm2 (seeded by pkcs11-tool), the PAdES layer, the time-stamp
// service stand-in and the verification engine's stand-in, judged by pdfsig, qpdf, openssl,
// pkcs11-tool, python3's email parser and asn1crypto.
#include "CssmLayer.h"
#include "SignUtilities.h"
#include "SigningTestSupport.h"
#include "cvCertificateText.h"
#include "cvCrypto.h"
#include "desktopSettings.h"
#include "padesUtilities.h"
#include "platformCrypto.h"
#include "rvpades.h"
#include "serviceFolders.h"
#include "testing/peerkit/launcher.h"

#include <sys/stat.h>

#include <QVariantMap>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace {

constexpr const char* tsaUser = "utente prova";
constexpr const char* tsaPassword = "segreto";
// In the slash form that openssl req takes for -subj. Surname and given name stand in fields of
// their own beside the common name, and "Mario Rossi" is the name expected from them.
constexpr const char* holderSubject = "/C=IT/O=Prove di firma/SN=ROSSI/GN=MARIO/CN=ROSSI MARIO";

// The process's settings and temporary folder live in a folder of the test.
const peerkit::TempDir& processFolder() {
    // A static local is built on the first call, so the folder exists when the initializer below
    // asks for it before main, and it is removed when the process ends.
    static const peerkit::TempDir folder;
    return folder;
}

// Initializing this constant runs the lambda before main, and so before a test can read the
// settings or the temporary folder. The value itself carries no information.
const bool environmentSet = [] {
    setenv("XDG_CONFIG_HOME", (processFolder() / "config").c_str(), 1);
    // With the temporary folder moved here, the checks for leftover work files are not disturbed
    // by other programs on the machine.
    setenv("TMPDIR", processFolder().path().c_str(), 1);
    setenv("OSTREL_STUB_LOG", (processFolder() / "ostrel.log").c_str(), 1);
    return true;
}();

// Lists one level, without descending, and in no particular order. A folder that does not exist
// makes the iterator throw.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class ServicesTest : public testing::Test {
protected:
    // The members are built before SetUp, so the server is already running when its credentials
    // are written.
    void SetUp() override {
        peerkit::writeFile(tsa.folder() + "/credentials",
                           std::string(tsaUser) + "\n" + tsaPassword + "\n");
        // The port belongs to this test's server, so the address has to be set again for each
        // test.
        setenv("NEXA_TSA_URL", url().c_str(), 1);
    }

    std::string file(const std::string& name) const { return token.file(name); }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/cdie/DtsService";
    }
    void setMode(const std::string& mode) const {
        peerkit::writeFile(tsa.folder() + "/mode", mode);
    }

    // A key on the token under the CKA_ID with a certificate of the test CA for the subject;
    // the certificate's DER file.
    std::string holder(const std::string& idHex, const std::string& subject) {
        return holderOn(token, idHex, subject);
    }
    // Takes the token as an argument so that a test can fill one other than the fixture's. Key and
    // certificate go onto the token under the same CKA_ID, which is what ties them together there.
    std::string holderOn(SigningToken& token, const std::string& idHex,
                         const std::string& subject) {
        const std::string usage = "nonRepudiation,digitalSignature";
        // The counter keeps holders apart: it is passed on to the key and goes into the file names
        // and the serial number. The first holder of a test has the number 1, the files holder1.*
        // and the serial 101.
        const std::string key = token.key(2048, ++keys);
        const std::string base = token.file("holder" + std::to_string(keys));
        peerkit::writeFile(base + ".ext", "keyUsage=critical," + usage + "\n");
        // Without -utf8 openssl would not read the subject as UTF-8, and a name like the one with
        // an accent in the certificate list would be stored wrongly.
        peer({"openssl", "req", "-new", "-key", key, "-subj", subject, "-utf8", "-out",
              base + ".csr"});
        // openssl x509 -req does not take extensions over from the request by default, so the key
        // usage has to come from the extension file.
        peer({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", token.caCertificate(),
              "-CAkey", token.file("ca.key"), "-set_serial", std::to_string(100 + keys), "-days",
              "30", "-extfile", base + ".ext", "-outform", "DER", "-out", base + ".der"});
        token.writeKey(idHex, key);
        token.writeCertificate(idHex, base + ".der");
        return base + ".der";
    }

    std::string pdf(const std::string& name) const {
        const std::string path = file(name);
        peer({"/usr/bin/python3", NEXA_SOURCE_DIR "/testing/pdf/make_fixtures.py", "seed", path});
        return path;
    }

    // Signs with values that suit most tests and leaves the time stamp and the PIN to the caller.
    // A new CssmLayer per call keeps the state of one signature out of the next.
    QString pades(const std::string& in, const std::string& out, bool marked = false,
                  const std::string& pin = userPin) {
        CssmLayer cssm;
        return padesUtilities::signPadesFile(
            QString::fromStdString(in), QString::fromStdString(out), QString::fromStdString(pin),
            softhsmModule, tsaUser, tsaPassword, "Approvazione", "Roma", {}, -1, -1, marked, &cssm);
    }

    SigningToken token;
    TsaStandIn tsa{token.file("tsa")};
    peerkit::Peer server{
        {"/usr/bin/python3", TsaStandIn::script(), "serve", "{port}", tsa.folder()}};
    int keys = 0;
};

// The whole service folder has to be empty, so a file left by an earlier test in the same process
// fails this as well.
bool noWorkFilesLeft() {
    return entriesOf(serviceTemporaryFolder()).empty();
}

TEST_F(ServicesTest, PadesSignaturesAreValidAndLeaveNoWorkFiles) {
    holder("01", holderSubject);
    const std::string in = pdf("doc.pdf");
    const std::string out = file("doc-firmato.pdf");
    EXPECT_EQ(pades(in, out).toStdString(), "OK");
    const std::string report = peer({"pdfsig", out});
    // pdfsig judges the signature and the trust in the certificate separately; this line is about
    // the signature. The next one shows that the signed range spans the whole document, with
    // nothing appended after signing.
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
    // qpdf also exits with a nonzero status for mere warnings, so 0 means a structure it has no
    // complaint about.
    EXPECT_EQ(peerkit::run({"qpdf", "--check", out}).status, 0);
    EXPECT_TRUE(noWorkFilesLeft());
}

TEST_F(ServicesTest, MarkedPadesSignaturesCarryTheServicesToken) {
    holder("01", holderSubject);
    const std::string out = file("marcato.pdf");
    ASSERT_EQ(pades(pdf("doc.pdf"), out, true).toStdString(), "OK");
    EXPECT_NE(peer({"pdfsig", out}).find("Signature is Valid."), std::string::npos);
    ASSERT_EQ(rv_pades_extract_cms(out.c_str(), nullptr, file("padded.der").c_str(), 0), 0);
    // The signature as it stands in /Contents, without the zeros that pad it.
    std::vector<unsigned char> cms = fileBytes(file("padded.der"));
    ASSERT_GT(cms.size(), 4u);
    // In DER a second byte of 0x82 says that the length takes the next two bytes. The trimming
    // below relies on this form and would cut at the wrong place for another.
    ASSERT_EQ(cms[1], 0x82);
    // The whole size is four header bytes plus the length. A header 30 82 1A 2B gives 0x1A2B, or
    // 6699, and so 6703 bytes; what follows is padding. The shift binds tighter than the bitwise
    // or, so the two bytes combine as intended.
    cms.resize(4 + size_t(cms[2] << 8 | cms[3]));
    peerkit::writeFile(file("sig.der"), std::string(cms.begin(), cms.end()));
    const std::vector<std::string> lines =
        linesOf(peerScript({"timestamps", file("sig.der"), file("stamp")}));
    // One line stands for one time stamp found in the signature. The line is indexed below, so the
    // test has to stop here if there is none.
    ASSERT_EQ(lines.size(), 1u);
    // Takes the 64 characters after the first space at or beyond index 7: a digest of 32 bytes in
    // hex, which the token written to stamp-0-0.der must match.
    const std::string digest = lines[0].substr(lines[0].find(' ', 7) + 1, 64);
    EXPECT_TRUE(tsa.tokenVerifies(file("stamp-0-0.der"), digest));
    EXPECT_TRUE(noWorkFilesLeft());
}

TEST_F(ServicesTest, PadesFailuresWriteNothingAndSayWhy) {
    holder("01", holderSubject);
    const std::string in = pdf("doc.pdf");
    // Kept to show at the end that the failures left the input as it was.
    const std::vector<unsigned char> before = fileBytes(in);
    const std::string out = file("out.pdf");

    // The service fails while the signature is being stamped. The first eight characters, "ERRORE:
    // ", are compared and the rest of the message is left open.
    setMode("errno");
    EXPECT_EQ(pades(in, out, true).left(8).toStdString(), "ERRORE: ");
    // Back to good replies, so that the wrong PIN is the one cause of the next failure.
    setMode("normal");
    EXPECT_EQ(pades(in, out, false, "0000").toStdString(), "ERRORE: PIN errato");
    const std::string encrypted = file("cifrato.pdf");
    // The file needs the password "u" to be opened. Its message is expected without the "ERRORE: "
    // that starts the other two.
    peer({"qpdf", "--encrypt", "u", "o", "256", "--", in, encrypted});
    EXPECT_EQ(pades(encrypted, out).toStdString(), "Il file e' protetto da password");

    // The three failing calls share this output path, so one check at the end covers them.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(fileBytes(in), before);
    EXPECT_TRUE(noWorkFilesLeft());
}

TEST_F(ServicesTest, ASignatureTooLargeForItsRoomWritesNothing) {
    CertificateProfile profile;
    profile.padding = 4000;  // a signer certificate that alone nearly fills the room
    token.addSigner("01", profile);
    const std::string out = file("out.pdf");
    EXPECT_EQ(pades(pdf("doc.pdf"), out), padesUtilities::errorMessageFromErrorNum(-6));
    // Guards the comparison above: if the number had no message, two empty texts would be equal
    // and the test would pass without a word for the user.
    EXPECT_FALSE(padesUtilities::errorMessageFromErrorNum(-6).isEmpty());
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(noWorkFilesLeft());
}

TEST_F(ServicesTest, AKeyThatMayNotSignAsksForActivation) {
    holder("01", holderSubject);
    // The key has to be on the token before the script can take away its permission to sign, so
    // this follows holder.
    peerScript({"forbid-sign", softhsmModule, userPin, "01"});
    EXPECT_EQ(pades(pdf("doc.pdf"), file("out.pdf")),
              QString::fromUtf8("\u00c8 necessario attivare la Smart Card/Drovanex per poter "
                                "firmare!"));
    // The user gets the request to activate the card, while the last error keeps the PKCS#11 name
    // of the cause. Code that needs the reason must read it there and not from the message.
    EXPECT_EQ(SignUtilities::lastErrDesc().toStdString(), "CKR_KEY_FUNCTION_NOT_PERMITTED");
    EXPECT_TRUE(noWorkFilesLeft());
}

TEST_F(ServicesTest, TheHoldersNameIsReadWhateverTheSubjectsOrder) {
    // The order of the fields and the order within the common name both vary, and the third
    // subject has a serial number between given name and surname. The answer stays given name
    // first, with capitals reduced: ROSSI and MARIO become "Mario Rossi".
    const std::vector<std::string> subjects = {
        "/C=IT/SN=ROSSI/GN=MARIO/CN=ROSSI MARIO",
        "/C=IT/GN=MARIO/SN=ROSSI/CN=MARIO ROSSI",
        "/C=IT/GN=MARIO/serialNumber=TINIT-RSSMRA80A01H501U/SN=ROSSI/CN=ROSSI MARIO",
    };
    for (const std::string& subject : subjects) {
        SCOPED_TRACE(subject);
        // A token of its own for each subject; on a shared one certName would meet several
        // certificates and the result would not belong to the subject under test.
        SigningToken own;
        holderOn(own, "01", subject);
        EXPECT_EQ(SignUtilities::certName(softhsmModule).toStdString(), "Mario Rossi");
    }
}

TEST_F(ServicesTest, CertificatesAreListedWithTheirTrust) {
    const std::string first = holder("01", "/C=IT/CN=Andr\xc3\xa8 Verdi");
    const std::string second = holder("0a00ff", holderSubject);
    const std::string data = file("data");
    // The service looks for trusted authorities in the data folder. With the test CA in
    // caCertsList, both certificates have to come out as "trusted"; the variable must point there
    // before the listing is asked for.
    std::filesystem::create_directories(data);
    peerkit::writeFile(data + "/caCertsList",
                       peerkit::readFile<std::string>(token.caCertificate()));
    setenv("NEXA_DATA_DIR", data.c_str(), 1);

    const QVariantList entries = SignUtilities::showAllCertificates(softhsmModule);
    ASSERT_EQ(entries.size(), 2);
    // Printable IDs print as their bytes, the others in hex.
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"0x01", {"01", first}}, {"0x0a00ff", {"0a00ff", second}}};
    // Two entries with the same ID would pass the checks in the loop one by one. The set shows
    // that both expected IDs were really seen.
    std::set<std::string> seen;
    for (const QVariant& item : entries) {
        const QVariantMap entry = item.toMap();
        const std::string id = entry["ckaid"].toString().toStdString();
        ASSERT_EQ(expected.count(id), 1u) << id;
        seen.insert(id);
        EXPECT_EQ(entry["isTrusted"].toString(), "trusted");
        // The certificate is compared twice, with what pkcs11-tool reads from the token and with
        // the file it was made from, so a fault in writing it to the token would show apart from a
        // fault in the listing.
        const std::string der = entry["certificate"].toByteArray().toStdString();
        const std::string read = peer({"pkcs11-tool", "--module", softhsmModule, "--read-object",
                                       "--type", "cert", "--id", expected.at(id).first});
        EXPECT_TRUE(der == read) << id;
        EXPECT_TRUE(der == peerkit::readFile<std::string>(expected.at(id).second)) << id;
        // The accented letter is two bytes, C3 A8, in the certificate. Converted to Latin-1 the
        // expected subject has the single byte E8, so the text was decoded on the way and not
        // passed on as raw bytes.
        EXPECT_EQ(entry["subject"].toString().toLatin1().toStdString(),
                  id == "0x01" ? "Andr\xe8 Verdi" : "ROSSI MARIO");
    }
    EXPECT_EQ(seen.size(), 2u);
    // The environment belongs to the process; left set, the variable would send later tests to a
    // folder that goes away with this one.
    unsetenv("NEXA_DATA_DIR");
}

TEST_F(ServicesTest, ListingsLongerThanTheRoomAreCutAndTerminated) {
    // The IDs run from "10" to "21". Starting at 10 keeps them at two digits, which is one whole
    // byte when read as hex.
    constexpr int count = 12;
    for (int i = 0; i < count; ++i)
        holder(std::to_string(10 + i), holderSubject);
    OpenSession session(false);
    std::vector<char> big(1 << 16);
    size_t size = big.size();
    // size is the room on the way in and the length used on the way out. The return value is the
    // number of certificates.
    ASSERT_EQ(cvFindCertsInfo(big.data(), &size), count);
    // A length below the room means that nothing was cut, so this listing can serve as the
    // reference for the short one.
    ASSERT_LT(size, big.size());
    EXPECT_GT(size, 4096u);  // beyond the service class's first room
    // Filled with a letter so that a missing terminator cannot hide behind zeros that were there
    // before.
    std::vector<char> small(100, 'x');
    size_t smallSize = small.size();
    // The count stays 12 although the text is cut, and the size comes back equal to the room. That
    // pair tells the caller to ask again with more.
    EXPECT_EQ(cvFindCertsInfo(small.data(), &smallSize), count);
    EXPECT_EQ(smallSize, small.size());
    // Of the 100 bytes, 99 hold the start of the full listing and the last holds the terminator.
    EXPECT_EQ(std::string(small.data()), std::string(big.data(), 99));
    // The direct use of the library ends here, before showAllCertificates is handed the module and
    // starts by itself.
    cvFinalize();
    // The service class asks again with more room until the whole listing fits.
    const QVariantList entries = SignUtilities::showAllCertificates(softhsmModule);
    // value(0) gives an invalid QVariant for an empty list where at(0) would fail, so the message
    // can be built even when nothing was listed.
    EXPECT_EQ(entries.size(), count) << entries.value(0).toString().toStdString();
}

// The value pkcs11-tool prints after the label (its blanks and colon skipped) on the first line
// holding the label.
std::string toolField(const std::string& report, const std::string& label) {
    // Later lines with the same label are ignored, so when several slots are listed the first one
    // counts.
    for (const std::string& line : linesOf(report)) {
        const size_t at = line.find(label);
        if (at == std::string::npos)
            continue;
        // For the line "  token label  : prova" and the label "token label" this skips the blanks
        // and the colon and returns "prova". A colon inside the value stays. A label with nothing
        // behind it gives an empty string, as does a label that is not found.
        const size_t value = line.find_first_not_of(" :", at + label.size());
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return {};
}

// The field of our report after its "> Name:" and blanks, trailing blanks removed.
std::string reportField(const std::string& report, const std::string& block,
                        const std::string& name) {
    // "Manufacturer Id" stands in both the library's block and the token's, so the search for the
    // field starts at the block's heading. If the heading is missing, from is npos and the second
    // search finds nothing either.
    const size_t from = report.find(block);
    const size_t at = report.find("> " + name, from);
    if (from == std::string::npos || at == std::string::npos)
        return {};
    const std::string line = linesOf(report.substr(at))[0];
    // The 2 stands for the "> " before the name. In "> Model: ABC  " the search starts at index 7
    // and the value at 9; the last character that is not a blank is at 11, so three characters are
    // returned.
    const size_t value = line.find_first_not_of(" :", name.size() + 2);
    const size_t end = line.find_last_not_of(' ');
    return value == std::string::npos ? std::string() : line.substr(value, end + 1 - value);
}

TEST_F(ServicesTest, TheCardReportMatchesPkcs11Tool) {
    holder("01", holderSubject);
    const std::string report = SignUtilities::getCardInfo(softhsmModule).toStdString();
    // The expected values come from pkcs11-tool at run time, the library's with -I and the token's
    // with -L, so a new softhsm release does not break the test.
    const std::string info = peer({"pkcs11-tool", "--module", softhsmModule, "-I"});
    const std::string slotList = peer({"pkcs11-tool", "--module", softhsmModule, "-L"});
    const std::vector<std::tuple<std::string, std::string, std::string>> fields = {
        {"Library Information", "Cryptoki Version", toolField(info, "Cryptoki version")},
        {"Library Information", "Manufacturer Id", toolField(info, "Manufacturer")},
        {"Token Information", "Label", toolField(slotList, "token label")},
        {"Token Information", "Manufacturer Id", toolField(slotList, "token manufacturer")},
        {"Token Information", "Model", toolField(slotList, "token model")},
        {"Token Information", "Serial Number", toolField(slotList, "serial num")},
        {"Token Information", "Hardware Version", toolField(slotList, "hardware version")},
        {"Token Information", "Firmware Version", toolField(slotList, "firmware version")},
    };
    for (const auto& [block, name, expected] : fields) {
        // reportField returns an empty string for a field it cannot find, so an empty expected
        // value would match a missing field. This check rules that out.
        EXPECT_FALSE(expected.empty()) << name;
        EXPECT_EQ(reportField(report, block, name), expected) << block << " " << name;
    }
    // Fixes the layout as well as the content: the indentation before the name and the blanks that
    // fill the column after it.
    EXPECT_NE(report.find("            > Max R/W sessions      "), std::string::npos) << report;
    EXPECT_NE(report.find("CKF_LOGIN_REQUIRED CKF_USER_PIN_INITIALIZED"), std::string::npos);
    EXPECT_EQ(report.find("Library Information:\n"), 0u);
}

TEST_F(ServicesTest, TokenSignaturesVerifyAndFailuresKeepTheirText) {
    holder("01", holderSubject);
    const std::string doc = token.document("doc.txt", "contenuto da firmare\n");
    // Tells whether openssl accepts the signature and its chain to the test CA. A detached
    // signature holds no document, so openssl has to be given it with -content.
    const auto verifies = [&](const std::string& envelope, bool detached) {
        std::vector<std::string> argv = {
            "openssl", "cms",           "-verify", "-binary", "-inform",
            "DER",     "-in",           envelope,  "-CAfile", token.caCertificate(),
            "-out",    file("verified")};
        if (detached)
            argv.insert(argv.end(), {"-content", doc});
        return peerkit::run(argv).status == 0;
    };
    const QString d = QString::fromStdString(doc);
    EXPECT_EQ(SignUtilities::signFile(d, d + ".p7m", userPin, softhsmModule, false), 0);
    EXPECT_TRUE(verifies(doc + ".p7m", false));
    // Paths are taken whole, however long.
    std::string folder = file("lunga");
    // Adds 101 characters a round until the path has at least 1100. Single names stay at 100
    // characters, within the 255 that common file systems allow, so it is the length of the whole
    // path that is put to the test.
    while (folder.size() < 1100)
        folder += "/" + std::string(100, 'c');
    std::filesystem::create_directories(folder);
    const std::string deep = folder + "/doc.p7m";
    EXPECT_EQ(
        SignUtilities::signFile(d, QString::fromStdString(deep), userPin, softhsmModule, false), 0);
    EXPECT_TRUE(verifies(deep, false));
    // Same arguments as signFile, but the result holds the signature alone, so the check gets the
    // document separately.
    EXPECT_EQ(SignUtilities::signFileDetached(d, d + ".p7s", userPin, softhsmModule, false), 0);
    EXPECT_TRUE(verifies(doc + ".p7s", true));
    CssmLayer cssm;
    // This form needs the account of the time-stamp service and a CssmLayer besides the PIN. The
    // result is still checked as an ordinary CMS signature; the stamp itself is examined in other
    // tests.
    EXPECT_EQ(SignUtilities::signFileCadesT(d, d + ".t.p7m", tsaUser, tsaPassword, userPin,
                                            softhsmModule, &cssm, false),
              0);
    EXPECT_TRUE(verifies(doc + ".t.p7m", false));

    EXPECT_NE(SignUtilities::signFile(d, d + ".x", "0000", softhsmModule, false), 0);
    EXPECT_EQ(SignUtilities::lastErrDesc().toStdString(), "PIN errato");
    // One digit over the limit. The PKCS#11 code is the return value itself here, while for the
    // wrong PIN above the test settles for a nonzero result and the text.
    const QString longPin(SignUtilities::pinMaxLength + 1, '1');
    EXPECT_EQ(SignUtilities::signFile(d, d + ".x", longPin, softhsmModule, false),
              int(CKR_PIN_LEN_RANGE));
    EXPECT_EQ(SignUtilities::lastErrDesc().toStdString(), "CKR_PIN_LEN_RANGE");
    // Both failing calls aim at this path, so neither may have created it.
    EXPECT_FALSE(std::filesystem::exists(doc + ".x"));
}

// Each of the two runs the spy once: it is loaded once per process (see keepSpyLoaded).
TEST_F(ServicesTest, AFailedSignatureUnloadsWithoutClosingTheSession) {
    holder("01", holderSubject);
    peerScript({"forbid-sign", softhsmModule, userPin, "01"});
    const std::string log = file("spy.log");
    // The spy must be held in memory and told its target and log before signFile loads it as the
    // module. signFile gets the spy's path, while softhsm does the work behind it.
    keepSpyLoaded();
    spyOn(softhsmModule, log);
    const QString doc = QString::fromStdString(token.document("doc.txt", "testo\n"));
    EXPECT_NE(SignUtilities::signFile(doc, doc + ".p7m", userPin, spyModule, false), 0);
    EXPECT_EQ(SignUtilities::lastErrDesc().toStdString(), "CKR_KEY_FUNCTION_NOT_PERMITTED");
    const std::vector<SpyCall> calls = readSpyLog(log);
    // Shows that the run got as far as signing. Without this, the zero counts below would also
    // hold for a run that failed before it reached the token's session.
    EXPECT_GE(countCalls(calls, "C_SignInit") + countCalls(calls, "C_Sign"), 1u);
    // After a refused signature neither the session is closed nor the module finalized through
    // PKCS#11. A change that adds such a call to the failure path will fail here.
    EXPECT_EQ(countCalls(calls, "C_CloseSession"), 0u);
    EXPECT_EQ(countCalls(calls, "C_Finalize"), 0u);
}

TEST_F(ServicesTest, AnOverlongPinNeverReachesTheToken) {
    holder("01", holderSubject);
    const std::string log = file("spy.log");
    keepSpyLoaded();
    spyOn(softhsmModule, log);
    const QString doc = QString::fromStdString(token.document("doc.txt", "testo\n"));
    const QString pin(SignUtilities::pinMaxLength + 1, '1');
    EXPECT_EQ(SignUtilities::signFile(doc, doc + ".p7m", pin, spyModule, false),
              int(CKR_PIN_LEN_RANGE));
    EXPECT_EQ(SignUtilities::lastErrDesc().toStdString(), "CKR_PIN_LEN_RANGE");
    // The length is checked before the login. A card may count a wrong PIN against the tries it
    // has left, so turning an impossible one away first costs the user nothing.
    EXPECT_EQ(countCalls(readSpyLog(log), "C_Login"), 0u);
    EXPECT_FALSE(std::filesystem::exists(doc.toStdString() + ".p7m"));
}

TEST_F(ServicesTest, UnsignedFilesGetACheckedReplyOrNothing) {
    const std::string doc = token.document("atto.txt", "atto da marcare\n");
    const std::string tsr = doc + ".tsr";
    CssmLayer cssm;
    ASSERT_EQ(
        SignUtilities::markFileNotSigned(QString::fromStdString(doc), QString::fromStdString(tsr),
                                         tsaUser, tsaPassword, &cssm),
        0);
    // The reply is stored as base64 text, while openssl ts reads DER, so it is decoded first.
    peer({"openssl", "base64", "-d", "-in", tsr, "-out", file("reply.der")});
    // openssl checks the reply against the document itself. -untrusted supplies the service's
    // certificate, which links the signature to the CA.
    EXPECT_EQ(peerkit::run({"openssl", "ts", "-verify", "-data", doc, "-in", file("reply.der"),
                            "-CAfile", tsa.caCertificate(), "-untrusted", tsa.certificate()})
                  .status,
              0);
    for (const char* mode : {"errno", "http500", "otherdigest", "garbage"}) {
        SCOPED_TRACE(mode);
        setMode(mode);
        // A separate output name per mode, so a file that should not exist can be traced to the
        // mode that left it.
        const std::string other = doc + "." + mode;
        EXPECT_EQ(SignUtilities::markFileNotSigned(QString::fromStdString(doc),
                                                   QString::fromStdString(other), tsaUser,
                                                   tsaPassword, &cssm),
                  -1);
        EXPECT_FALSE(std::filesystem::exists(other));
    }
}

// The file's part and the reply's text of a .m7m, as python3's email parser splits it.
std::pair<std::string, std::string> m7mParts(const std::string& m7m) {
    // The script fails unless the message has exactly two parts. decode=True undoes the transfer
    // encoding of the first part, the file; the second, the reply, is taken as the text it is.
    const std::string script =
        "import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
        "p=m.get_payload()\n"
        "assert m.is_multipart() and len(p)==2\n"
        "open(sys.argv[2],'wb').write(p[0].get_payload(decode=True))\n"
        "open(sys.argv[3],'w').write(p[1].get_payload())\n";
    const std::string first = m7m + ".part0", second = m7m + ".part1";
    peer({"/usr/bin/python3", "-c", script, m7m, first, second});
    return {peerkit::readFile<std::string>(first), peerkit::readFile<std::string>(second)};
}

TEST_F(ServicesTest, FilesAreStampedIntoM7mEnvelopes) {
    const std::string content = "atto da marcare\nseconda riga\n";
    const std::string doc = token.document("atto.txt", content);
    const std::string m7m = file("atto.m7m");
    CssmLayer cssm;
    ASSERT_EQ(cssm.marcaturaTemporaleFile(doc.c_str(), m7m.c_str(), tsaUser, tsaPassword, true), 0);
    // The object keeps the results of its last call: digest() gives the SHA-1 of the stamped file
    // in hex, and temporalMark() the reply as it went into the envelope.
    EXPECT_EQ(cssm.digest(), peerkit::firstWord(peer({"sha1sum", doc})));
    const auto [body, reply] = m7mParts(m7m);
    EXPECT_EQ(body, content);
    EXPECT_EQ(reply, cssm.temporalMark());
    peerkit::writeFile(file("reply.b64"), reply);
    peer({"openssl", "base64", "-d", "-in", file("reply.b64"), "-out", file("reply.der")});
    EXPECT_EQ(peerkit::run({"openssl", "ts", "-verify", "-data", doc, "-in", file("reply.der"),
                            "-CAfile", tsa.caCertificate(), "-untrusted", tsa.certificate()})
                  .status,
              0);

    // Without the flag the signed envelope kept for the file goes into the .m7m.
    const std::string kept = CssmLayer::tempFilep7mOfFile(doc);
    // The file is atto.txt, yet the name holds the extension and not "atto". Another .txt file
    // would therefore share this path, and an envelope kept for one could be met by the other.
    EXPECT_EQ(kept, serviceTemporaryFolder() + "sefiraTempMarca.txt.p7m");
    const std::string beside = m7m + ".busta";
    EXPECT_EQ(cssm.marcaturaTemporaleFile(doc.c_str(), beside.c_str(), tsaUser, tsaPassword, false),
              28)
        << "no envelope kept";
    EXPECT_FALSE(std::filesystem::exists(beside));
    // The same call that gave 28 succeeds once an envelope lies at the expected path, and the
    // first part of the .m7m is then that envelope and not the document.
    peerkit::writeFile(kept, "busta firmata\n");
    EXPECT_EQ(cssm.marcaturaTemporaleFile(doc.c_str(), beside.c_str(), tsaUser, tsaPassword, false),
              0);
    // The temporary folder is shared by the tests of this process, and noWorkFilesLeft would find
    // the file if it stayed.
    std::filesystem::remove(kept);
    EXPECT_EQ(m7mParts(beside).first, "busta firmata\n");

    // The codes separate the causes: 26 for an input that is not there, 27 for a reply that cannot
    // be used and 28 for a destination that cannot be written. 28 also stands for the kept
    // envelope missing above.
    EXPECT_EQ(cssm.marcaturaTemporaleFile(file("missing").c_str(), m7m.c_str(), tsaUser,
                                          tsaPassword, true),
              26);
    EXPECT_EQ(cssm.marcaturaTemporaleFile(doc.c_str(), file("no/such/folder.m7m").c_str(), tsaUser,
                                          tsaPassword, true),
              28);
    // "grantednotoken" comes on top of the modes tried for markFileNotSigned. Here too a useless
    // reply must leave no file behind.
    for (const char* mode : {"errno", "http500", "otherdigest", "garbage", "grantednotoken"}) {
        SCOPED_TRACE(mode);
        setMode(mode);
        const std::string other = doc + "." + mode + ".m7m";
        EXPECT_EQ(
            cssm.marcaturaTemporaleFile(doc.c_str(), other.c_str(), tsaUser, tsaPassword, true),
            27);
        EXPECT_FALSE(std::filesystem::exists(other));
    }
}

TEST_F(ServicesTest, OpensslEnvelopesGetASignatureTimeStamp) {
    const SignerFiles signer = token.addSigner("01");
    const std::string doc = token.document("doc.txt", "firmato da openssl\n");
    const std::string envelope = file("doc.p7m");
    // The envelope comes from openssl and not from this library, so the stamping has to cope with
    // a CAdES signature laid out by another program.
    peer({"openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-in", doc, "-signer",
          signer.certificatePem, "-inkey", signer.key, "-outform", "DER", "-out", envelope});
    CssmLayer cssm;
    const QString e = QString::fromStdString(envelope);
    // Input and output are the same path: the envelope is replaced by its stamped form.
    EXPECT_EQ(
        SignUtilities::markFileCadesT(e, softhsmModule, e, tsaUser, tsaPassword, false, &cssm), 0);
    const std::vector<std::string> lines =
        linesOf(peerScript({"timestamps", envelope, file("st")}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].back(), '1');
}

TEST_F(ServicesTest, TheEngineStartsOncePerLaunchAndChecksWithoutOcsp) {
    const std::string log = processFolder() / "ostrel.log";
    // The log is shared by the process, so lines from earlier tests would upset the comparison of
    // the whole file below.
    std::filesystem::remove(log);
    {
        // The block ends the life of the settings object, and its destructor writes the value out
        // before the service reads it.
        QSettings settings = desktopSettings();
        settings.setValue("isFirstLaunch", "YES");
    }
    const SignerFiles signer = token.addSigner("01");
    const std::string doc = token.document("doc.txt", "da verificare\n");
    peer({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in", doc, "-signer",
          signer.certificatePem, "-inkey", signer.key, "-outform", "DER", "-out", file("doc.p7m")});
    // The flag switches the three CRL checks on, 1 in the log for this call and 0 for the next.
    // The results differ because of the files: the first is a signed envelope, the second plain
    // text.
    EXPECT_EQ(SignUtilities::verifyCryptedFile(QString::fromStdString(file("doc.p7m")), true), 1);
    EXPECT_EQ(SignUtilities::verifyCryptedFile(QString::fromStdString(doc), false), 0);
    const std::string tmp = serviceTemporaryFolder();
    // The order counts as well as the content. The first call gives seven lines with the start of
    // the engine, the second gives six without it, and both set the OCSP check to 0 before the
    // file is verified.
    const std::vector<std::string> expected = {
        "ostrelInit " + serviceDataFolder() + " " + tmp + " " + tmp + "log.xml 2",
        "ostrelSetReportPath " + tmp + "output.xml",
        "ostrelSetCrlCheckPkcs7 1",
        "ostrelSetCrlCheckTimeStamp 1",
        "ostrelSetCaCrlCheck 1",
        "ostrelSetOcspCheck 0",
        "ostrelVerifyFile " + file("doc.p7m") + " " + tmp + " 1",
        "ostrelSetReportPath " + tmp + "output.xml",
        "ostrelSetCrlCheckPkcs7 0",
        "ostrelSetCrlCheckTimeStamp 0",
        "ostrelSetCaCrlCheck 0",
        "ostrelSetOcspCheck 0",
        "ostrelVerifyFile " + doc + " " + tmp + " 1",
    };
    EXPECT_EQ(linesOf(peerkit::readFile<std::string>(log)), expected);
    // The first verification has turned the flag from YES to NO, in step with the single
    // ostrelInit in the log.
    EXPECT_EQ(desktopSettings().value("isFirstLaunch").toString(), "NO");
}

std::pair<int, std::string> servicesTool(const std::vector<std::string>& arguments,
                                         const std::string& input,
                                         const std::vector<std::string>& environment) {
    return testProgram("services_tool", arguments, input, environment);
}

TEST_F(ServicesTest, TheToolSignsAndVerifiesAsTheDesktopProgramDoes) {
    holder("01", holderSubject);
    const std::string log = file("tool-ostrel.log");
    // The tool runs as its own process with its own settings, temporary folder and log, so what
    // this test process has already started or stored does not count for it.
    const std::vector<std::string> environment = {
        "XDG_CONFIG_HOME=" + file("config"), "TMPDIR=" + token.dir().path().string(),
        "OSTREL_STUB_LOG=" + log, "NEXA_TSA_URL=" + url()};
    const std::string out = file("tool.pdf");
    // The secrets travel on standard input, one per line, in the order PIN, user, password. The
    // sign command further down gets the PIN alone, and certname gets nothing.
    EXPECT_EQ(servicesTool({"pades", softhsmModule, pdf("doc.pdf"), out, "--marked", "--reason",
                            "Visto", "--pos", "200", "300"},
                           std::string(userPin) + "\n" + tsaUser + "\n" + tsaPassword + "\n",
                           environment),
              std::make_pair(0, std::string("OK")));
    EXPECT_NE(peer({"pdfsig", out}).find("Signature is Valid."), std::string::npos);
    EXPECT_EQ(servicesTool({"certname", softhsmModule}, "", environment),
              std::make_pair(0, std::string("Mario Rossi")));
    const std::string envelope = file("doc.p7m");
    EXPECT_EQ(servicesTool({"sign", softhsmModule, file("doc.pdf"), envelope},
                           std::string(userPin) + "\n", environment),
              std::make_pair(0, std::string("OK")));
    EXPECT_EQ(servicesTool({"verify", envelope, envelope, "--crl"}, "", environment).first, 0);
    const std::string account = std::string(tsaUser) + "\n" + tsaPassword + "\n";
    // The order matters. marknotsigned writes the doc.tsr that is packed later, and markcadest
    // rewrites the envelope before it is packed, so the unpacked file is compared with the stamped
    // envelope. unpack needs the doc.m7m that pack made.
    const std::vector<std::vector<std::string>> commands = {
        {"certs", softhsmModule},
        {"cardinfo", softhsmModule},
        {"marknotsigned", file("doc.pdf"), file("doc.tsr")},
        {"markcadest", softhsmModule, envelope, envelope},
        {"m7m", "pack", envelope, file("doc.tsr"), file("doc.m7m")},
        {"m7m", "unpack", file("doc.m7m"), file("back.p7m"), file("back.tsr")},
        {"cssmverify", envelope, file("content")},
        {"signers", envelope},
        {"digest", file("doc.pdf")},
    };
    for (const std::vector<std::string>& command : commands)
        EXPECT_EQ(servicesTool(command, account, environment), std::make_pair(0, std::string("OK")))
            << command[0];
    // Packing and unpacking must return both parts byte for byte, and the content taken out of the
    // envelope must be the PDF that was signed.
    EXPECT_EQ(fileBytes(file("back.p7m")), fileBytes(envelope));
    EXPECT_EQ(fileBytes(file("back.tsr")), fileBytes(file("doc.tsr")));
    EXPECT_EQ(fileBytes(file("content")), fileBytes(file("doc.pdf")));
    const std::string calls = peerkit::readFile<std::string>(log);
    size_t inits = 0;
    // A search from the end limited to position 0 is a test for the start of the line; its result
    // adds 1 or 0 to the count.
    for (const std::string& line : linesOf(calls))
        inits += line.rfind("ostrelInit ", 0) == 0;
    EXPECT_EQ(inits, 1u) << calls;
    // The temporary folders of the launches are gone with them.
    for (const std::string& name : entriesOf(token.dir().path().string()))
        EXPECT_EQ(name.rfind("sefira-", 0), std::string::npos) << name;
}

// ---- The service object ------------------------------------------------------------------------

class CssmLayerTest : public testing::Test {
protected:
    std::string file(const std::string& name) const { return (dir / name).string(); }
    // Makes what a signature needs but does not sign: a key in name.key, a self-signed certificate
    // in name.pem and the document in name.txt, whose path it returns. The tests rely on these
    // file names when they call openssl.
    std::string signedBy(const std::string& name, const std::string& content) {
        const std::string key = file(name + ".key"), cert = file(name + ".pem");
        peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
              "/C=IT/O=Ente/CN=" + name, "-days", "30", "-out", cert});
        const std::string doc = file(name + ".txt");
        peerkit::writeFile(doc, content);
        return doc;
    }
    peerkit::TempDir dir;
};

TEST_F(CssmLayerTest, EnvelopesAreCheckedAndTheirContentWritten) {
    const std::string doc = signedBy("Firmatario", "contenuto\n");
    const std::string envelope = file("doc.p7m");
    peer({"openssl", "smime", "-sign", "-nodetach", "-binary", "-in", doc, "-signer",
          file("Firmatario.pem"), "-inkey", file("Firmatario.key"), "-outform", "DER", "-out",
          envelope});
    CssmLayer cssm;
    // Two answers are kept apart: the return value tells whether the envelope could be read and
    // its content written, and verified() tells whether the signature holds.
    EXPECT_EQ(cssm.verify(envelope.c_str(), file("out").c_str()), 0);
    EXPECT_EQ(cssm.verified(), 1);
    EXPECT_EQ(fileBytes(file("out")), fileBytes(doc));

    std::vector<unsigned char> bytes = fileBytes(envelope);
    // One bit of the signature changes and no length does, so the envelope still parses. verify
    // therefore returns 0 and writes the content, while verified() drops to 0; a caller that looks
    // at the return value alone would miss the damage.
    bytes[bytes.size() - 10] ^= 0x01;  // inside the signature value, the envelope's last field
    peerkit::writeFile(envelope, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(cssm.verify(envelope.c_str(), file("out2").c_str()), 0);
    EXPECT_EQ(cssm.verified(), 0);
    EXPECT_EQ(fileBytes(file("out2")), fileBytes(doc));

    // 5 stands for a file that cannot be found and 21 for one that is no envelope. In neither case
    // is the output created.
    EXPECT_EQ(cssm.verify(file("missing").c_str(), file("out3").c_str()), 5);
    EXPECT_EQ(cssm.verify(doc.c_str(), file("out4").c_str()), 21);
    EXPECT_FALSE(std::filesystem::exists(file("out3")));
    EXPECT_FALSE(std::filesystem::exists(file("out4")));
}

TEST_F(CssmLayerTest, EverySignerOfAnEnvelopeIsListed) {
    const std::string doc = signedBy("Primo", "due firme\n");
    // The document of the second signer is not used, so it is left empty; its key and certificate
    // are what counts.
    signedBy("Secondo", "");
    peer({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in", doc, "-signer",
          file("Primo.pem"), "-inkey", file("Primo.key"), "-outform", "DER", "-out",
          file("a.p7m")});
    // -resign adds a signer to the existing envelope and keeps the first, so b.p7m holds two
    // signatures over the same content.
    peer({"openssl", "cms", "-resign", "-binary", "-inform", "DER", "-in", file("a.p7m"), "-signer",
          file("Secondo.pem"), "-inkey", file("Secondo.key"), "-outform", "DER", "-out",
          file("b.p7m")});
    CssmLayer cssm;
    ASSERT_EQ(cssm.getCertificateInfo(file("b.p7m").c_str()), 0);
    // The signers are read by index from 0, so the test must stop here if there are fewer than
    // two.
    ASSERT_EQ(cssm.signersNum(), 2);
    EXPECT_EQ(cssm.subjectCN(0), "Primo");
    EXPECT_EQ(cssm.subjectCN(1), "Secondo");
    EXPECT_EQ(cssm.organizzazione(1), "Ente");
    EXPECT_EQ(cssm.paese(0), "IT");
    peer({"openssl", "x509", "-in", file("Secondo.pem"), "-outform", "DER", "-out", file("s.der")});
    // The bytes handed out for a signer are its certificate in DER, the same that openssl writes
    // from the PEM file.
    EXPECT_EQ(cssm.certificateAtIndex(1), fileBytes(file("s.der")));
    EXPECT_TRUE(entriesOf(dir.path().string()).size() > 0);
}

TEST_F(CssmLayerTest, DigestsEqualSha1sum) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    // The empty file covers a digest over no data at all; the file of 1048576 bytes is larger than
    // a read buffer of common size, so it checks that the parts are joined correctly.
    for (size_t size : {size_t(0), size_t(1) << 20}) {
        const std::string path = file("data" + std::to_string(size));
        peerkit::writeFile(path, peerkit::randomBytes<std::string>(rng, size));
        CssmLayer cssm;
        // The overload with a path computes the digest and returns a status; the one without
        // arguments returns the result, 40 hex digits as in the first column of sha1sum.
        ASSERT_EQ(cssm.digest(path.c_str()), 0);
        EXPECT_EQ(cssm.digest(), peer({"sha1sum", path}).substr(0, 40));
    }
}

TEST_F(CssmLayerTest, M7mFilesReadAsMimeBothWays) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    // The content ends with a line that opens with two hyphens, as a MIME delimiter does. A reader
    // that took such a line for a boundary would cut the envelope short.
    const std::string envelope = file("doc.p7m");
    // Python's parser reads line ends as "\n": the envelope's bytes hold none for it to change.
    std::string bytes = peerkit::randomBytes<std::string>(rng, 5000) + "\n--Sefir";
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\r'), bytes.end());
    peerkit::writeFile(envelope, bytes);
    CssmLayer cssm;
    // The reply holds a line end of its own, which has to survive packing and unpacking.
    cssm.setTemporalMark("MIIB\r\nrisposta del servizio");
    ASSERT_EQ(cssm.MIMEPack(envelope.c_str(), file("doc.m7m").c_str()), 0);
    const std::string script =
        "import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
        "p=m.get_payload()\n"
        "open(sys.argv[2],'wb').write(p[0].get_payload(decode=True))\n"
        "sys.stdout.write(p[1].get_payload())\n";
    EXPECT_EQ(peer({"/usr/bin/python3", "-c", script, file("doc.m7m"), file("py.p7m")}),
              "MIIB\nrisposta del servizio");
    EXPECT_EQ(peerkit::readFile<std::string>(file("py.p7m")), bytes);

    CssmLayer reader;
    // A new object reads the file, so the reply can only have come from the .m7m. The library's
    // reader keeps the CR LF inside the reply, where Python's gave a bare line feed.
    ASSERT_EQ(reader.MIMEUnpack(file("doc.m7m").c_str(), file("back.p7m").c_str()), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(file("back.p7m")), bytes);
    EXPECT_EQ(reader.temporalMark(), "MIIB\r\nrisposta del servizio");

    // The other direction: Python encodes the application part in base64 by default and ends lines
    // with a bare line feed, so MIMEUnpack has to undo the encoding and accept both kinds of line
    // end.
    const std::string writer =
        "import email.mime.multipart as mm, email.mime.application as ma, email.mime.text as mt\n"
        "import sys\n"
        "m=mm.MIMEMultipart()\n"
        "m.attach(ma.MIMEApplication(open(sys.argv[1],'rb').read(),'pkcs7-mime'))\n"
        "m.attach(mt.MIMEText('risposta','plain'))\n"
        "open(sys.argv[2],'wb').write(m.as_bytes())\n";
    peer({"/usr/bin/python3", "-c", writer, envelope, file("py.m7m")});
    CssmLayer other;
    ASSERT_EQ(other.MIMEUnpack(file("py.m7m").c_str(), file("py-back.p7m").c_str()), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(file("py-back.p7m")), bytes);
    EXPECT_EQ(other.temporalMark(), "risposta");

    // One message is multipart but has a single part, the other is not multipart at all. Both give
    // 21, the code verify uses for a file that is no envelope.
    peerkit::writeFile(file("one.m7m"),
                       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                       "--b\r\n\r\nsolo\r\n--b--\r\n");
    peerkit::writeFile(file("none.m7m"), "Content-Type: text/plain\r\n\r\ntesto\r\n");
    for (const char* bad : {"one.m7m", "none.m7m"})
        EXPECT_EQ(other.MIMEUnpack(file(bad).c_str(), file("x.p7m").c_str()), 21) << bad;
    EXPECT_EQ(other.MIMEUnpack(file("missing").c_str(), file("x.p7m").c_str()), 5);
    EXPECT_FALSE(std::filesystem::exists(file("x.p7m")));
}

TEST_F(CssmLayerTest, OriginsReplaceTheirDestinationWhole) {
    const std::string source = file("source");
    peerkit::writeFile(source, "contenuto estratto");
    const std::string target = file("target");
    peerkit::writeFile(target, "vecchio");
    CssmLayer cssm;
    // The destination comes first and the source second.
    EXPECT_EQ(cssm.saveOriginAtPath(target.c_str(), source.c_str()), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(target), "contenuto estratto");
    // A folder as destination and a missing source give the same code, 25. The last check shows
    // that the missing source was noticed before the old content of the target was lost.
    EXPECT_EQ(cssm.saveOriginAtPath(dir.path().c_str(), source.c_str()), 25);
    EXPECT_EQ(cssm.saveOriginAtPath(target.c_str(), file("missing").c_str()), 25);
    EXPECT_EQ(peerkit::readFile<std::string>(target), "contenuto estratto");
}

TEST_F(CssmLayerTest, WholeFilesAreReadAndWrittenSafely) {
    FileBytes bytes;
    // Starts at a value other than 0, so the 0 after the failed read shows that readFile sets the
    // length itself.
    size_t length = 7;
    EXPECT_EQ(readFile(file("missing").c_str(), &bytes, &length), ENOENT);
    EXPECT_FALSE(bytes);
    EXPECT_EQ(length, 0u);
    peerkit::writeFile(file("empty"), "");
    // An empty file is a success with length 0; the return value, not the length, separates it
    // from a missing one.
    EXPECT_EQ(readFile(file("empty").c_str(), &bytes, &length), 0);
    EXPECT_EQ(length, 0u);

    const unsigned char data[] = {1, 2, 3};
    EXPECT_EQ(writeFile(file("new").c_str(), data, 3), 0);
    struct stat st {};
    ASSERT_EQ(stat(file("new").c_str(), &st), 0);
    // A new file may be read and written by its owner and by nobody else. The mask removes the
    // bits that hold the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(file("new").c_str(), &bytes, &length), 0);
    EXPECT_EQ(std::vector<unsigned char>(bytes.get(), bytes.get() + length),
              std::vector<unsigned char>(data, data + 3));

    peerkit::writeFile(file("victim"), "intatto");
    std::filesystem::create_symlink(file("victim"), file("link"));
    // The write refuses a symbolic link as its last path component instead of following it, so the
    // file behind the link keeps its content.
    EXPECT_EQ(writeFile(file("link").c_str(), data, 3), ELOOP);
    EXPECT_EQ(peerkit::readFile<std::string>(file("victim")), "intatto");
    long handle = -1;
    EXPECT_EQ(cspAttach(&handle), 0);
    // Attaching again with the same handle variable succeeds as well.
    EXPECT_EQ(cspAttach(&handle), 0);
}

// ---- Texts --------------------------------------------------------------------------------------

std::string parsed(std::string text) {
    // The text is reduced in place, hence the copy taken by value. The string's own length does
    // not follow, so the result is rebuilt up to the new terminator.
    cvParseCertText(text.data());
    return text.c_str();
}

TEST(CertificateTextTest, PrintedCertificatesAreReduced) {
    const std::string head =
        "Certificate:\n    Data:\n        Issuer: C=IT, O=Ente, CN=CA\n        Validity\n"
        "            Not Before: Jan  1 00:00:00 2020 GMT\n"
        "            Not After : Jan  1 00:00:00 2030 GMT\n"
        "        Subject: C=IT, SN=ROSSI, GN=MARIO/serialNumber=X, CN=ROSSI MARIO\n"
        "        X509v3 extensions:\n";
    const std::string tail = "    Signature Algorithm: sha256WithRSAEncryption\n    ab:cd\n";
    // What remains of the head: the indentation is gone, runs of blanks shrink to one, and the
    // heading "Validity" is set before each of its two dates.
    const std::string dates =
        "Issuer: C=IT, O=Ente, CN=CA\nValidity Not Before: Jan 1 00:00:00 "
        "2020 GM\nValidity Not After : Jan 1 00:00:00 2030 GM\nSubject: "
        "C=IT, SN=ROSSI, GN=MARIO/serialNumber=X, CN=ROSSI MARIO\n";
    // An authority key identifier is kept, without its "keyid:", when that prefix is there, and
    // dropped when it is not. Basic constraints go too. The other extensions lose "X509v3 " and
    // their indentation but keep their order.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + tail, dates},
        {head + "            X509v3 Authority Key Identifier: \n                keyid:0A:0B\n\n" +
             "            X509v3 Basic Constraints: \n" + tail,
         dates + "Authority Key Identifier: 0A:0B\n"},
        {head + "            X509v3 Authority Key Identifier: \n                0A:0B\n" + tail,
         dates},
        {head +
             "            X509v3 Key Usage: critical\n                Key Encipherment, Data "
             "Encipherment\n            X509v3 CRL Distribution Points: \n                Full "
             "Name:\n                  URI:http://crl.example/ca.crl\n            X509v3 "
             "Extended Key Usage: \n                E-mail Protection\n            X509v3 "
             "Subject Key Identifier: \n                01:02\n" +
             tail,
         dates + "Key Usage: critical\nKey Encipherment, Data Encipherment\nCRL Distribution "
                 "Points: \nFull Name:\nURI:http://crl.example/ca.crl\nExtended Key Usage: "
                 "\nE-mail Protection\nSubject Key Identifier: \n01:02\n"},
    };
    for (const auto& [printed, reduced] : cases)
        EXPECT_EQ(parsed(printed), reduced) << printed;
}

TEST(CertificateTextTest, Utf8IsReadStrictly) {
    // C3 A8 decodes to E8: 3 shifted left by six is C0, plus 28. Refused are overlong forms (E0 80
    // 80, C0 80), a value above 10FFFF (F4 90 80 80), FFFE and FFFF, a five-byte form and a
    // sequence cut short. The surrogate ED A0 80 is accepted.
    const std::vector<std::pair<std::string, int>> sequences = {
        {"\xc3\xa8", 0},      {"\xe0\x80\x80", -1},         {"\xf4\x90\x80\x80", -1},
        {"\xef\xbf\xbe", -1}, {"\xef\xbf\xbf", -1},         {"\xed\xa0\x80", 0},
        {"\xc0\x80", -1},     {"\xf8\x88\x80\x80\x80", -1}, {"\xf4\x8f\xbf\xbd", 0},
        {"\xc3", -1},
    };
    for (const auto& [bytes, expected] : sequences) {
        long code = 0;
        int length = 0;
        const auto* u = reinterpret_cast<const unsigned char*>(bytes.c_str());
        // The decoder takes the first byte by value and a pointer to the rest. For the lone C3 the
        // rest is the string's terminator, which is no continuation byte, so the reading ends
        // there.
        EXPECT_EQ(cvUtf8Decode(&code, u[0], u + 1, &length), expected) << bytes;
    }
    std::string text = "Andr\xc3\xa8\xc0\x80 resto";
    size_t length = text.size();
    // Converts in place and stops at the first bad sequence, here C0 80. "Andr" and the one byte
    // E8 make five, and " resto" is dropped.
    cvUtf8ToLatin1(text.data(), &length);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(text.c_str()), "Andr\xe8");
    unsigned char out[6];
    int n = 0;
    // The reverse of the decoding above: E8 becomes the two bytes C3 A8.
    EXPECT_EQ(cvUtf8Encode(0xE8, out, &n), 0);
    EXPECT_EQ(n, 2);
    // 0x110000 is the first value beyond the Unicode range. A refused value also sets the length
    // to 0, so the 2 from the call before does not linger.
    EXPECT_EQ(cvUtf8Encode(0x110000, out, &n), -1);
    EXPECT_EQ(cvUtf8Encode(-1, out, &n), -1);
    EXPECT_EQ(n, 0);
}

TEST(CertificateTextTest, TextHelpers) {
    // Replaced text is not searched again: the two pairs in "aaaa" give "aa", where a repeated
    // search would go on to "a".
    EXPECT_EQ(cvReplaceAll("aaaa", "aa", "a"), "aa");
    EXPECT_EQ(SignUtilities::refactorAttributeName("MARIO").toStdString(), "Mario");
    EXPECT_EQ(SignUtilities::refactorAttributeName("").toStdString(), "");
    EXPECT_EQ(ckaIdText({0x41, 0x42}), "AB");
    EXPECT_EQ(ckaIdText({0x01, 0x00}), "0x0100");
    // A blank would be invisible as text, so an ID made of it is shown in hex.
    EXPECT_EQ(ckaIdText({0x20}), "0x20");
    // These four bytes are printable, but shown as "0x12" they would be read back as the single
    // byte 12. Written in hex they come back unchanged, as the next line checks.
    EXPECT_EQ(ckaIdText({'0', 'x', '1', '2'}), "0x30783132");
    EXPECT_EQ(ckaIdFromText("0x30783132"), (std::vector<unsigned char>{'0', 'x', '1', '2'}));
    EXPECT_EQ(ckaIdFromText("0x0100"), (std::vector<unsigned char>{0x01, 0x00}));
    EXPECT_EQ(CssmLayer::errorMessages().at("4"), "Pin errato!");
    EXPECT_EQ(CssmLayer::errorMessages().at("1"),
              "Attenzione!\rImpossibile trovare la libreria\r!");
}

}  // namespace
