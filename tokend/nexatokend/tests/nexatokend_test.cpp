// NEXATOKEND's token over a stub of the module's token-daemon interface: configuration and module
// binding, probe and identity, records, key operations, PINs and ACLs, and its debug log.
#include "testing/peerkit/peerkit.h"
#include "tokend/nexatokend/NEXAFILError.h"
#include "tokend/nexatokend/NEXAFILLog.h"
#include "tokend/nexatokend/NEXAFILRecord.h"
#include "tokend/nexatokend/NEXAFILToken.h"
#include "tokend/nexatokend/tests/tc_stub.h"
#include "tokend/nexatokend/tests/uid_reference.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

using namespace peerkit;
using namespace Tokend;
namespace fs = std::filesystem;

namespace {

// The log of this test process goes to a folder of its own.
class LogFolder : public ::testing::Environment {
public:
    // Runs before the first test, so the directory is in the environment by the time any test body
    // makes the token log. TearDown drops the folder after the last test.
    void SetUp() override {
        folder = std::make_unique<TempDir>();
        setenv("NEXA_TRACE_DIR", folder->path().c_str(), 1);
    }
    void TearDown() override { folder.reset(); }
    static fs::path file() {
        // The name carries the process id as eight upper-case hex digits, padded with zeros:
        // process 4660 gives nexafil.tokend.pid_00001234.log.bin. It must match the name the
        // logger builds, or text() has nothing to read.
        char name[64];
        std::snprintf(name, sizeof name, "nexafil.tokend.pid_%08X.log.bin", unsigned(getpid()));
        return folder->path() / name;
    }
    // Deciphers the complete file on each call, so a search may also match lines that earlier
    // tests of the same process wrote. A text searched for should therefore be specific to its
    // test.
    static std::string text() { return decipherTraceLog(file(), NEXA_LOG_KEY, NEXA_LOG_IV); }
    static std::unique_ptr<TempDir> folder;
};
std::unique_ptr<TempDir> LogFolder::folder;
// The variable exists for its initializer, which registers the environment before the tests are
// run. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* logEnvironment = ::testing::AddGlobalTestEnvironment(new LogFolder);

// Each call ends in a newline, the last one too, so an expected text needs its closing "\n". An
// empty list gives an empty string.
std::string join(const std::vector<std::string>& calls) {
    std::string all;
    for (auto& c : calls)
        all += c + "\n";
    return all;
}

// The modulus bytes of a key of that size (the stub only counts them).
Bytes modulusOf(size_t bytes) {
    return Bytes(bytes, 0xC5);
}

class Nexa : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture is built anew for each test, so this replaces the directory the preceding
        // test left in the environment.
        setenv("NEXA_TOKEND_RESOURCES", resources.path().c_str(), 1);
        fs::create_directory(folder);
    }

    // The stub as the folder's tc.so; a path of its own gives each test a fresh image.
    TcStubState& installStub(const fs::path& path) {
        fs::copy_file(TC_STUB, path, fs::copy_options::overwrite_existing);
        // The mode must not let the group or others write: a module with mode 0664 or 0646 is
        // refused, and the copy should not depend on the mode of the built stub.
        chmod(path.c_str(), 0644);
        // The token later loads the same path, and the loader then hands out the image already
        // mapped here. That is why the state returned below is the one the token's calls change.
        // The handle is never closed, so the reference stays valid even after a token has let go
        // of the module. RTLD_LOCAL keeps the equally named symbols of several copies apart.
        void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(image, nullptr) << dlerror();
        return *static_cast<TcStubState*>(dlsym(image, "tc_stub"));
    }
    TcStubState& installStub() { return installStub(folder / "tc.so"); }

    void conf(const std::string& name, const std::string& text) {
        writeFile(folder / name, text);
        // Set explicitly because the umask might leave the file writable for the group, and a
        // .conf file others could change is ignored.
        chmod((folder / name).c_str(), 0644);
    }

    // A key handle of 0 means a certificate without a private key, so the modulus stays empty. The
    // default of 256 modulus bytes stands for a 2048-bit key, and the exponent bytes 1, 0, 1 are
    // 65537.
    static TcStubItem item(uint32_t key, uint32_t always, const std::string& cert,
                           size_t modulus = 256) {
        TcStubItem i;
        i.keyHandle = key;
        i.alwaysAuthenticate = always;
        i.cert = bytesOf(cert);
        if (key)
            i.modulus = modulusOf(modulus);
        i.exponent = {1, 0, 1};
        return i;
    }

    // Probe and establish with an AUTH key (handle 1) and a SIGN key (handle 2).
    TcStubState& twoKeys(NEXAFILToken& token) {
        // The order matters: the stub must be in place and its items set before probe() fetches
        // them, and establish() builds the records from what probe() got. The call list already
        // holds the probe's calls afterwards, so tests clear it before they compare.
        TcStubState& stub = installStub();
        stub.items = {item(1, 0, "auth certificate"), item(2, 1, "sign certificate")};
        std::string uid;
        EXPECT_EQ(token.probe(0, uid), 300u);
        token.establish();
        return stub;
    }

    // The local pointer ends with the function, so the returned reference relies on the token
    // still holding the record. A description that belongs to a certificate makes the reference
    // cast throw std::bad_cast.
    static NEXAFILKeyRecord& key(NEXAFILToken& token, const std::string& description) {
        Relation* relation = nullptr;
        auto record = token.findRecord(description, &relation);
        EXPECT_TRUE(record);
        return dynamic_cast<NEXAFILKeyRecord&>(*record);
    }

    // The handle is made from the token's address and a reference to its record, so the token has
    // to outlive it.
    static std::unique_ptr<KeyHandle> handle(NEXAFILToken& token, const std::string& description) {
        return token.schema()->keyHandleFactory()->makeKeyHandle(&token, key(token, description));
    }

    // Must stay declared before folder, whose initializer uses it; members are initialized in the
    // order of their declaration.
    TempDir resources;
    fs::path folder = resources / "NEXATOKEND";
};

// Returns 0 when nothing is thrown, so a case that expects an error also fails if the call
// succeeds. Exceptions of other types pass through and fail the test.
uint32_t cssmCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const Security::CommonError& e) {
        return uint32_t(e.code());
    }
    return 0;
}

// ---- configuration and module binding ----

std::string encipherPath(const std::string& path, const std::string& keyHex) {
    Bytes plain = bytesOf(path);
    // One 0x80 byte and then zeros up to a multiple of 8, the block size of triple DES.
    // "/opt/upper.so" has 13 bytes, becomes 14 with the marker and 16 with two zeros. The marker
    // is added even to a path that already fills its blocks.
    plain.push_back(0x80);
    while (plain.size() % 8)
        plain.push_back(0);
    return hex(opensslEnc({"-des-ede3-cbc", "-K", keyHex, "-iv", "0000000000000000"}, plain));
}

// Walks through the sources of the module path: the built-in default, the plain tclibpathd, and
// the enciphered tclibpath with its optional tclibkey. Later lines win over earlier ones and
// b.conf wins over a.conf. Hex digits are taken in either case, and an odd one at the end, like
// the added 7, has no effect. In the last case the key stands in a later file than the path it
// deciphers, so the result must not depend on the key being read first.
TEST_F(Nexa, ModulePathComesFromTheResourcesAndTheConfFiles) {
    const std::string upper = [] {
        std::string h = encipherPath("/opt/upper.so", NEXA_NEXATOKEND_TCLIBKEY);
        for (auto& c : h)
            c = char(toupper(c));
        return h;
    }();
    const std::string lower = encipherPath("/opt/lower.so", NEXA_NEXATOKEND_TCLIBKEY);
    const std::string otherKey = "00112233445566778899aabbccddeeff0011223344556677";
    struct Case {
        std::string confA, confB, expected;
    } cases[] = {
        {"", "", NEXA_NEXATOKEND_MODULE},
        {"tclibpathd = /opt/plain.so\n", "", "/opt/plain.so"},
        {"tclibpath=" + upper + "\n", "", "/opt/upper.so"},
        {"tclibpath=" + lower + "\n", "", "/opt/lower.so"},
        {"tclibpath=" + lower + "7\n", "", "/opt/lower.so"},
        // A non-hex digit counts as 0: the text no longer deciphers to a padded path.
        {"tclibpathd=/opt/plain.so\ntclibpath=" + lower.substr(0, lower.size() - 1) + "g\n", "",
         "/opt/plain.so"},
        {"tclibpathd=/opt/a.so\n", "tclibpathd=/opt/b.so\n", "/opt/b.so"},
        // A path that deciphers to nothing before its NUL leaves the one there is.
        {"tclibpathd=/opt/plain.so\ntclibpath=" +
             encipherPath(std::string("\0/x.so", 6), NEXA_NEXATOKEND_TCLIBKEY) + "\n",
         "", "/opt/plain.so"},
        {"tclibpathd=/opt/a.so\ntclibpathd=/opt/c.so\n", "", "/opt/c.so"},
        {"# tclibpathd=/opt/a.so\n; tclibpathd=/opt/b.so\nnoequals\n", "", NEXA_NEXATOKEND_MODULE},
        {"tclibpath=" + encipherPath("/opt/key.so", otherKey) + "\n", "tclibkey=" + otherKey + "\n",
         "/opt/key.so"},
    };
    for (auto& c : cases) {
        // Emptying the folder keeps a b.conf of one case from reaching the next, and the new token
        // below starts without a path from before.
        fs::remove_all(folder);
        fs::create_directory(folder);
        if (!c.confA.empty())
            conf("a.conf", c.confA);
        if (!c.confB.empty())
            conf("b.conf", c.confB);
        NEXAFILToken token;
        token.ReadConf();
        EXPECT_EQ(token.modulePath(), c.expected) << c.confA << c.confB;
    }
}

TEST_F(Nexa, CachedDsPinIsExactlyYes) {
    // Blanks around the equals sign are dropped, but a carriage return stays part of the value,
    // and the comparison respects case. So "yes\r" and "Yes" both leave the caching off.
    for (auto [text, expected] : {std::pair{"cachedspin = yes\n", true},
                                  {"cachedspin=yes\r\n", false},
                                  {"cachedspin=Yes\n", false}}) {
        conf("a.conf", text);
        NEXAFILToken token;
        token.ReadConf();
        EXPECT_EQ(token.cacheDsPin(), expected) << text;
    }
}

TEST_F(Nexa, TcSoOfTheResourcesIsTheModuleAndAnUnreadableOneFallsBack) {
    installStub();
    NEXAFILToken token;
    token.ReadConf();
    EXPECT_EQ(token.modulePath(), (folder / "tc.so").string());
    // Mode 0 does not keep root from reading a file, so the fallback can be observed only as
    // another user.
    if (geteuid() != 0) {
        chmod((folder / "tc.so").c_str(), 0);
        NEXAFILToken other;
        other.ReadConf();
        EXPECT_EQ(other.modulePath(), NEXA_NEXATOKEND_MODULE);
    }
}

TEST_F(Nexa, AModuleOthersCouldChangeIsNeverLoaded) {
    // This copy at tc.so is a module the token would accept. It serves as the witness: its call
    // list shows whether a refused path silently leads back to it.
    TcStubState& stub = installStub();
    const fs::path elsewhere = resources / "module.so";
    fs::copy_file(TC_STUB, elsewhere);
    struct Case {
        std::string conf;
        std::function<void()> prepare;
    } cases[] = {
        {"tclibpathd=tc.so\n", [] {}},
        {"tclibpathd=" + elsewhere.string() + "\n", [&] { chmod(elsewhere.c_str(), 0664); }},
        {"tclibpathd=" + elsewhere.string() + "\n", [&] { chmod(elsewhere.c_str(), 0646); }},
        {"tclibpathd=" + elsewhere.string() + "\n",
         [&] {
             chmod(elsewhere.c_str(), 0644);
             if (geteuid() == 0) {
                 EXPECT_EQ(chown(elsewhere.c_str(), 65534, 65534), 0);
             }
         }},
        {"tclibpathd=" + resources.path().string() + "\n", [] {}},
    };
    for (auto& c : cases) {
        c.prepare();
        conf("a.conf", c.conf);
        NEXAFILToken token;
        std::string uid;
        EXPECT_EQ(token.probe(0, uid), 0u) << c.conf;
    }
    // No call arrived, so a configured module that is refused scores zero and is not replaced by
    // the usable tc.so beside the .conf file.
    EXPECT_TRUE(stub.calls.empty()) << join(stub.calls);
    EXPECT_NE(LogFolder::text().find("not a file of this user"), std::string::npos);

    // A .conf file others could change is not read.
    conf("a.conf", "tclibpathd=/opt/x.so\n");
    // Has to follow conf(), which sets the mode to 0644. With the file ignored, the path is the
    // one found without any configuration, tc.so of the folder.
    chmod((folder / "a.conf").c_str(), 0666);
    NEXAFILToken token;
    token.ReadConf();
    EXPECT_EQ(token.modulePath(), (folder / "tc.so").string());
}

TEST_F(Nexa, MissingModuleOrEntryPointScoresZero) {
    // A file of ours that is no library.
    writeFile(resources / "none.so", "not a library");
    chmod((resources / "none.so").c_str(), 0644);
    conf("a.conf", "tclibpathd=" + (resources / "none.so").string() + "\n");
    NEXAFILToken token;
    std::string uid;
    EXPECT_EQ(token.probe(0, uid), 0u);
    // The same token probes again after a.conf has changed. The second log line can only appear if
    // probe() reads the configuration itself each time instead of keeping the first path. This
    // library loads, but lacks the entry point.
    conf("a.conf", "tclibpathd=" + std::string(TC_NO_ENTRY) + "\n");
    EXPECT_EQ(token.probe(0, uid), 0u);
    const std::string log = LogFolder::text();
    EXPECT_NE(log.find("probe(): unable to load DLL: " + (resources / "none.so").string()),
              std::string::npos);
    EXPECT_NE(log.find("probe(): unable to get C_GetTInterface procedure from DLL: "),
              std::string::npos);
}

// ---- probe, identity and records ----

TEST_F(Nexa, ProbeScoresAndNamesTheToken) {
    TcStubState& stub = installStub();
    stub.items = {item(1, 0, "first certificate"), item(2, 1, "second one")};
    NEXAFILToken token;
    // The reader has to be set before probe(), which passes it on when it initializes the module.
    token.setReader("Virtual PCD 00 01");
    std::string uid;
    EXPECT_EQ(token.probe(0, uid), 300u);
    // The fingerprint covers the serial number and the certificates in their order, which is why
    // swapping two items below must give another one.
    EXPECT_EQ(uid, expectedUid("1234567890ABCDEF", {"first certificate", "second one"}));
    EXPECT_EQ(token.name(), "SmartCard 1234567890ABCDEF");
    // The module serves the reader the host gave the daemon.
    EXPECT_EQ(stub.calls.at(0), "init Virtual PCD 00 01");

    // Swapping the items changes the fingerprint.
    std::swap(stub.items[0], stub.items[1]);
    std::string swapped;
    EXPECT_EQ(token.probe(0, swapped), 300u);
    EXPECT_NE(swapped, uid);

    // Without items the module still counts as present, with the lower score 200, and the uid is
    // built from the serial number alone. The log shows that score in hex: 200 is 0xC8.
    stub.items.clear();
    EXPECT_EQ(token.probe(0, uid), 200u);
    EXPECT_EQ(uid, "nexafil-1234567890ABCDEF");
    EXPECT_NE(LogFolder::text().find("returning score=0x000000C8"), std::string::npos);
}

TEST_F(Nexa, AFirstItemWithoutCertificateGivesOneUidEveryTime) {
    TcStubState& stub = installStub();
    // The first item has neither key nor certificate. It still takes part in the fingerprint, as
    // an empty certificate, as the expected uid at the end shows.
    stub.items = {item(0, 0, ""), item(1, 0, "later certificate")};
    std::string first, second;
    {
        // This token is gone before the second one probes, so equal uids cannot come from
        // something a token remembered.
        NEXAFILToken token;
        EXPECT_EQ(token.probe(0, first), 300u);
    }
    NEXAFILToken token;
    EXPECT_EQ(token.probe(0, second), 300u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, expectedUid("1234567890ABCDEF", {"", "later certificate"}));
}

TEST_F(Nexa, FailingModuleCallsScoreZero) {
    TcStubState& stub = installStub();
    stub.initResult = 0x80000001;
    NEXAFILToken token;
    std::string uid;
    EXPECT_EQ(token.probe(0, uid), 0u);
    // A token whose probe failed keeps its "CNS" name with a serial of zeros.
    EXPECT_EQ(token.name(), "CNS 0000000000000000");
    stub.initResult = 0;
    stub.itemsResult = 0x80000001;
    // Here the initialization succeeds and delivers the real serial number, and only the fetching
    // of the items fails. The name must still be the one with zeros, so a half-finished probe does
    // not rename the token.
    EXPECT_EQ(token.probe(0, uid), 0u);
    EXPECT_EQ(token.name(), "CNS 0000000000000000");
    const std::string log = LogFolder::text();
    EXPECT_NE(log.find("probe(): TC_Initialize error: 0x80000001"), std::string::npos);
    EXPECT_NE(log.find("probe(): TC_GetItems error: 0x80000001"), std::string::npos);
}

TEST_F(Nexa, RecordsFollowTheItems) {
    TcStubState& stub = installStub();
    // The numbers in the descriptions are positions in this list, not key handles: handle 5 at
    // position 1 becomes "Private Key 1". The item with handle 0 gives a certificate record but no
    // key record. The second argument of item() decides between AUTH and SIGN.
    stub.items = {item(0, 0, "cert without key"), item(5, 0, "auth cert"),
                  item(6, 1, "sign cert", 128)};
    NEXAFILToken token;
    std::string uid;
    ASSERT_EQ(token.probe(0, uid), 300u);
    EXPECT_EQ(token.establish(), "SmartCard 1234567890ABCDEF");
    std::vector<std::string> names;
    for (auto& relation : token.schema()->relations())
        for (auto& record : relation.records())
            names.push_back(record->description());
    EXPECT_EQ(names, (std::vector<std::string>{"Certificate 0 - AUTH", "Certificate 1 - AUTH",
                                               "Certificate 2 - SIGN", "Private Key 1 - AUTH",
                                               "Private Key 2 - SIGN"}));
    // Records keep copies: the items may change under them.
    stub.items.clear();
    std::string again;
    // Probes again with no items left, without another establish(), so the checks below read
    // records made from the earlier list.
    token.probe(0, again);
    Relation* relation = nullptr;
    auto cert = token.findRecord("Certificate 2 - SIGN", &relation);
    EXPECT_EQ(cert->getDataAttribute(&token), bytesOf("sign cert"));
    Relation* keys = token.schema()->findRelation(CSSM_DL_DB_RECORD_PRIVATE_KEY);
    // The key size comes from the modulus length: 256 bytes times 8 are 2048 bits, and 128 bytes
    // give 1024. The SIGN key reports that it cannot decrypt.
    EXPECT_EQ(keys->attribute(key(token, "Private Key 1 - AUTH"), "keySizeInBits"), 2048u);
    EXPECT_EQ(keys->attribute(key(token, "Private Key 2 - SIGN"), "keySizeInBits"), 1024u);
    EXPECT_EQ(keys->attribute(key(token, "Private Key 2 - SIGN"), "decrypt"), 0u);
    EXPECT_EQ(key(token, "Private Key 1 - AUTH").linkedRecord()->description(),
              std::string("Certificate 1 - AUTH"));
}

// ---- keys, PINs and access control ----

Context signing(const AccessCredentials* credentials = nullptr) {
    // With null credentials no PIN is verified, so the call lists of such operations hold only the
    // operation itself. Credentials that are present but empty are another case, in which a cached
    // PIN may be used.
    Context c;
    c.credentials = credentials;
    return c;
}

TEST_F(Nexa, SigningPassesPrefixAndDigestInAModulusSizedBuffer) {
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    stub.output = Bytes(256, 0x5A);
    auto auth = handle(token, "Private Key 0 - AUTH");
    SecretBytes signature;
    stub.calls.clear();
    auth->generateSignature(signing(), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    // The numbers are key handle, input length and room for the output. The DigestInfo prefix for
    // SHA-1 has 15 bytes, which with the 20 of the digest makes 35. For MD5 it is 18 and 16, so
    // 34. CSSM_ALGID_NONE adds no prefix, and its 256 bytes arrive unchanged.
    EXPECT_EQ(join(stub.calls), "sign 1 35 256\n");
    EXPECT_EQ(Bytes(signature.begin(), signature.end()), stub.output);
    stub.calls.clear();
    auth->generateSignature(signing(), CSSM_ALGID_MD5, Bytes(16, 1), signature);
    auth->generateSignature(signing(), CSSM_ALGID_NONE, Bytes(256, 1), signature);
    EXPECT_EQ(join(stub.calls), "sign 1 34 256\nsign 1 256 256\n");

    // Each case departs from a valid request in one point: a digest length that does not fit its
    // algorithm, raw data one byte longer than the 256-byte modulus, an unknown digest, a padding,
    // a wrong class or a wrong algorithm.
    struct Case {
        uint32_t digest;
        size_t length;
        std::optional<uint32_t> padding;
        uint32_t algorithmClass, algorithm, expected;
    } cases[] = {
        {CSSM_ALGID_SHA1, 19, {}, CSSM_ALGCLASS_SIGNATURE, CSSM_ALGID_RSA, 0x8001094d},
        {CSSM_ALGID_MD5, 20, {}, CSSM_ALGCLASS_SIGNATURE, CSSM_ALGID_RSA, 0x8001094d},
        {CSSM_ALGID_NONE, 257, {}, CSSM_ALGCLASS_SIGNATURE, CSSM_ALGID_RSA, 0x8001094d},
        {99, 20, {}, CSSM_ALGCLASS_SIGNATURE, CSSM_ALGID_RSA, 0x80010955},
        {CSSM_ALGID_SHA1, 20, 1u, CSSM_ALGCLASS_SIGNATURE, CSSM_ALGID_RSA, 0x8001093c},
        {CSSM_ALGID_SHA1, 20, {}, CSSM_ALGCLASS_ASYMMETRIC, CSSM_ALGID_RSA, 0x80010930},
        {CSSM_ALGID_SHA1, 20, {}, CSSM_ALGCLASS_SIGNATURE, 3, 0x80010931},
    };
    stub.calls.clear();
    for (auto& c : cases) {
        Context context = signing();
        context.padding = c.padding;
        context.algorithmClass = c.algorithmClass;
        context.algorithm = c.algorithm;
        EXPECT_EQ(cssmCode([&] {
                      auth->generateSignature(context, c.digest, Bytes(c.length, 1), signature);
                  }),
                  c.expected)
            << c.digest << " " << c.length;
    }
    // All of these must be refused by the token's own checks, before the module is asked.
    EXPECT_TRUE(stub.calls.empty()) << join(stub.calls);

    // The module's own statuses come back as they are.
    stub.signResult = 0x150;
    EXPECT_EQ(cssmCode([&] {
                  auth->generateSignature(signing(), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
              }),
              0x150u);
}

TEST_F(Nexa, DecryptionReturnsTheModulesResultAndRefusesTheSignKeyBeforeAnyPin) {
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    stub.output = bytesOf("clear text");
    Context context;
    context.algorithmClass = CSSM_ALGCLASS_ASYMMETRIC;
    SecretBytes clear;
    stub.calls.clear();
    handle(token, "Private Key 0 - AUTH")->decrypt(context, Bytes(256, 7), clear);
    // The module got room for 256 bytes but reports a length of 10, and the result must be cut to
    // that.
    EXPECT_EQ(std::string(clear.begin(), clear.end()), "clear text");
    EXPECT_EQ(join(stub.calls), "decrypt 1 256 256\n");

    // With credentials given, the sign-only key still refuses before verifying the PIN.
    AccessCredentials credentials;
    credentials.samples.push_back(
        {CSSM_ACL_SUBJECT_TYPE_PASSWORD, SecretBytes{'1', '2', '3', '4', '5', '6', '7', '8'}});
    context.credentials = &credentials;
    stub.calls.clear();
    EXPECT_EQ(cssmCode([&] {
                  handle(token, "Private Key 1 - SIGN")->decrypt(context, Bytes(256, 7), clear);
              }),
              0x80010914u);
    // This key may decrypt, but 257 bytes exceed its modulus. The credentials are still set, so
    // the empty call list below shows that the length, too, is checked before the PIN is sent.
    EXPECT_EQ(cssmCode([&] {
                  handle(token, "Private Key 0 - AUTH")->decrypt(context, Bytes(257, 7), clear);
              }),
              0x8001094du);
    EXPECT_TRUE(stub.calls.empty()) << join(stub.calls);
    stub.decryptResult = 0x80000001;
    // Without credentials no PIN is verified, so the error that comes back is the status of the
    // decryption itself.
    context.credentials = nullptr;
    EXPECT_EQ(cssmCode([&] {
                  handle(token, "Private Key 0 - AUTH")->decrypt(context, Bytes(256, 7), clear);
              }),
              0x80000001u);
}

SecretBytes secret(const std::string& text) {
    return SecretBytes(text.begin(), text.end());
}

TEST_F(Nexa, PinsGoThroughVerifyPinAndSetTheStatuses) {
    {
        NEXAFILToken unbound;
        // No probe has bound a module yet, so there is nothing to send the PIN to, and the call
        // throws instead of reaching for it.
        EXPECT_EQ(cssmCode([&] { unbound.verifyPIN(1, bytesOf("1234").data(), 4); }), 1u);
    }
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    // 0xFFFFFFFF marks a PIN that has not been tried. After a try the status is whatever the
    // module answered: 0xA0 for the wrong PIN, 0 for the right one.
    EXPECT_EQ(token.pinStatus(1), 0xFFFFFFFFu);
    EXPECT_TRUE(token.isLocked());
    EXPECT_EQ(cssmCode([&] { token.verifyPIN(1, bytesOf("0000").data(), 4); }), 0xA0u);
    EXPECT_EQ(token.pinStatus(1), 0xA0u);
    EXPECT_TRUE(token.isLocked());
    token.verifyPIN(1, bytesOf("12345678").data(), 8);
    EXPECT_EQ(token.pinStatus(1), 0u);
    EXPECT_FALSE(token.isLocked());
    // One verified PIN is enough to unlock the token, while the status of the other stays
    // untouched.
    EXPECT_EQ(token.pinStatus(2), 0xFFFFFFFFu);
    // -1 resets all PINs at once. It must succeed and clear the statuses although the stub's
    // unverify would answer with an error.
    token.unverifyPIN(-1);
    EXPECT_TRUE(token.isLocked());
    EXPECT_EQ(token.pinStatus(1), 0xFFFFFFFFu);

    // Resetting a single PIN, asking for a PIN number other than 1 or 2, and changing a PIN are
    // all refused with the same code.
    EXPECT_EQ(cssmCode([&] { token.unverifyPIN(1); }), 0x29u);
    EXPECT_EQ(cssmCode([&] { token.pinStatus(3); }), 0x29u);
    EXPECT_EQ(cssmCode([&] { token.changePIN(1, nullptr, 0, nullptr, 0); }), 0x29u);
    EXPECT_EQ(cssmCode([&] { token.getAcl("PIN1"); }), 0x2eu);
    EXPECT_EQ(cssmCode([&] { token.getAcl("PIN1?"); }), 0x2eu);

    // A PIN that cannot reach the module as the text it is: refused before any call.
    stub.calls.clear();
    // The module takes the PIN as a C string, so the 9 bytes of withNul would arrive as just
    // "1234". The length limit is 127: 128 bytes are refused here, while 127 below reach the
    // module, which then answers that the PIN is wrong.
    Bytes tooLong(128, '1'), withNul = {'1', '2', '3', '4', 0, '5', '6', '7', '8'};
    EXPECT_EQ(cssmCode([&] { token.verifyPIN(1, tooLong.data(), tooLong.size()); }), 0x28u);
    EXPECT_EQ(cssmCode([&] { token.verifyPIN(1, withNul.data(), withNul.size()); }), 0x28u);
    EXPECT_TRUE(stub.calls.empty()) << join(stub.calls);
    Bytes longest(127, '1');
    EXPECT_EQ(cssmCode([&] { token.verifyPIN(1, longest.data(), longest.size()); }), 0xA0u);
    EXPECT_EQ(join(stub.calls), "verify 1\n");
}

TEST_F(Nexa, CredentialsOfAKeyOperationAreVerifiedFirst) {
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    stub.output = Bytes(256, 1);
    AccessCredentials credentials;
    credentials.samples.push_back({CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD, secret("12345678")});
    SecretBytes signature;
    stub.calls.clear();
    handle(token, "Private Key 1 - SIGN")
        ->generateSignature(signing(&credentials), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    // The SIGN key has handle 2 and uses PIN2, hence "verify 2". The verification must come right
    // before the signature that needs it.
    EXPECT_EQ(join(stub.calls), "verify 2\nsign 2 35 256\n");
    EXPECT_EQ(token.pinStatus(2), 0u);
}

TEST_F(Nexa, ACachedPinIsVerifiedOnceAndNeverResentAfterARefusal) {
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    stub.output = Bytes(256, 1);
    // Credentials without a PIN sample: the cached PIN stands in.
    const AccessCredentials none;
    AccessCredentials cache;
    cache.samples.push_back({CSSM_ACL_SUBJECT_TYPE_PASSWORD, secret("12345678")});
    // These credentials have no tag. Their PIN is kept and sent only when a key operation needs
    // it, as the single "verify 2" below shows.
    token.authenticate(0, &cache);
    SecretBytes signature;
    stub.calls.clear();
    auto sign = handle(token, "Private Key 1 - SIGN");
    sign->generateSignature(signing(&none), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    // The prompted key consumed the PIN: the next signature goes without one.
    sign->generateSignature(signing(&none), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    EXPECT_EQ(join(stub.calls), "verify 2\nsign 2 35 256\nsign 2 35 256\n");

    AccessCredentials wrong;
    wrong.samples.push_back({CSSM_ACL_SUBJECT_TYPE_PASSWORD, secret("99999999")});
    token.authenticate(0, &wrong);
    stub.calls.clear();
    auto auth = handle(token, "Private Key 0 - AUTH");
    // The refused PIN is dropped from the cache together with the error. Otherwise each further
    // operation would send it again, and cards commonly block a PIN after a few wrong tries. The
    // stub signs without a PIN, so the next signature succeeds and its list shows no second
    // "verify 1".
    EXPECT_EQ(cssmCode([&] {
                  auth->generateSignature(signing(&none), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
              }),
              0xA0u);
    auth->generateSignature(signing(&none), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    EXPECT_EQ(join(stub.calls), "verify 1\nsign 1 35 256\n");

    // The cache goes with the card.
    token.authenticate(0, &cache);
    // Ends the session right after a good PIN was cached. The signature that follows must show no
    // verification, which proves that the cache is empty.
    token.didEnd();
    stub.calls.clear();
    auth->generateSignature(signing(&none), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    EXPECT_EQ(join(stub.calls), "sign 1 35 256\n");
}

TEST_F(Nexa, AuthenticateVerifiesTheTaggedPin) {
    conf("a.conf", "cachedspin=yes\n");
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    AccessCredentials credentials;
    // The tag selects the PIN, and with it authenticate() verifies at once. So of the two "verify
    // 2" entries below, the first belongs to authenticate() and the second to the signature.
    credentials.tag = "PIN2";
    credentials.samples.push_back({CSSM_ACL_SUBJECT_TYPE_PROTECTED_PASSWORD, secret("12345678")});
    stub.calls.clear();
    token.authenticate(0, &credentials);
    EXPECT_EQ(token.pinStatus(2), 0u);
    // Cached too, with cachedspin: the next prompted signature verifies it again.
    stub.output = Bytes(256, 1);
    SecretBytes signature;
    const AccessCredentials none;
    handle(token, "Private Key 1 - SIGN")
        ->generateSignature(signing(&none), CSSM_ALGID_SHA1, Bytes(20, 1), signature);
    EXPECT_EQ(join(stub.calls), "verify 2\nverify 2\nsign 2 35 256\n");

    // Two samples leave open which PIN is meant and are refused. A single sample of a type that
    // carries no password gets another code.
    credentials.samples.push_back(credentials.samples[0]);
    EXPECT_EQ(cssmCode([&] { token.authenticate(0, &credentials); }), 0x28u);
    credentials.samples = {{CSSM_ACL_SUBJECT_TYPE_ANY, secret("12345678")}};
    EXPECT_EQ(cssmCode([&] { token.authenticate(0, &credentials); }), 0x29u);
    // A reset needs no credentials and returns PIN2 to the untried state.
    token.authenticate(CSSM_DB_ACCESS_RESET, nullptr);
    EXPECT_EQ(token.pinStatus(2), 0xFFFFFFFFu);
}

TEST_F(Nexa, AccessControlLists) {
    NEXAFILToken token;
    twoKeys(token);
    AclEntries tokenAcl = token.getAcl(nullptr);
    ASSERT_EQ(tokenAcl.size(), 7u);
    EXPECT_EQ(tokenAcl[0].authorizations, std::vector<uint32_t>{CSSM_ACL_AUTHORIZATION_DB_READ});
    EXPECT_EQ(tokenAcl[4].tag, "PIN2");
    EXPECT_EQ(tokenAcl[4].subjectType, uint32_t(CSSM_ACL_SUBJECT_TYPE_PASSWORD));
    EXPECT_EQ(token.getOwner().subjectType, uint32_t(CSSM_ACL_SUBJECT_TYPE_PIN));

    // An AUTH key allows decrypting and signing to whoever has satisfied PIN1. A SIGN key allows
    // only signing, and its prompted subject type asks for PIN2 anew.
    AclEntries auth = key(token, "Private Key 0 - AUTH").getAcl(nullptr);
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_EQ(auth[1].subjectType, uint32_t(CSSM_ACL_SUBJECT_TYPE_PIN));
    EXPECT_EQ(auth[1].pinNumber, 1u);
    EXPECT_EQ(auth[1].authorizations,
              (std::vector<uint32_t>{CSSM_ACL_AUTHORIZATION_DECRYPT, CSSM_ACL_AUTHORIZATION_SIGN}));
    EXPECT_EQ(auth[1].tag, "PIN1");
    AclEntries sign = key(token, "Private Key 1 - SIGN").getAcl(nullptr);
    EXPECT_EQ(sign[1].subjectType, uint32_t(CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD));
    EXPECT_EQ(sign[1].authorizations, std::vector<uint32_t>{CSSM_ACL_AUTHORIZATION_SIGN});
    EXPECT_EQ(sign[1].tag, "PIN2");

    // An operation the key handle does not support throws code 7 and still leaves its name in the
    // log.
    EXPECT_EQ(cssmCode([&] { handle(token, "Private Key 0 - AUTH")->getKeySize(); }), 7u);
    EXPECT_NE(LogFolder::text().find("] crypto: getKeySize\n"), std::string::npos);
}

// ---- debug log ----

TEST(NexaLog, LinesAreEncipheredInOneStreamWithoutPins) {
    const fs::path file = LogFolder::file();
    // A link planted at the log's name is not followed.
    const fs::path target = LogFolder::folder->path() / "target";
    writeFile(target, "untouched");
    fs::remove(file);
    fs::create_symlink(target, file);
    print_message("NEXATOKEND.tokend", "through a link %d", 1);
    EXPECT_EQ(readFile<std::string>(target), "untouched");
    // With the link gone, the next message creates a regular file. The file is new, so its text
    // must start with the header line checked below.
    fs::remove(file);

    print_message("NEXATOKEND.tokend", "first %s", "line");
    print_message(nullptr, "second");
    const unsigned char bytes[] = {0x01, 0xAB};
    print_dump(bytes, sizeof bytes);
    // One character more than a message can hold: 4094 of the 4095 are kept, and the line still
    // gets its newline.
    print_message("t", "%s", std::string(4095, 'x').c_str());
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    // Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile<std::string>(file).substr(0, 8), "Salted__");

    const std::string text = LogFolder::text();
    // rfind() with position 0 can match only at the very start, so this tests for a prefix. A
    // second header further on would not be noticed here.
    EXPECT_EQ(text.rfind("Log file initialized...System: Linux\nPid=", 0), 0u) << text;
    EXPECT_NE(text.find("date: "), std::string::npos);
    const std::string who = " unknown[" + std::to_string(getpid()) + "] ";
    EXPECT_NE(text.find(who + "NEXATOKEND.tokend: first line\n"), std::string::npos) << text;
    EXPECT_NE(text.find(who + ": second\n"), std::string::npos);
    EXPECT_NE(text.find("0x01 0xAB \n"), std::string::npos);
    EXPECT_NE(text.find(who + "t: " + std::string(4094, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(4095, 'x')), std::string::npos);
    EXPECT_EQ(text.find("through a link"), std::string::npos);
}

TEST_F(Nexa, PinsNeverReachTheLog) {
    NEXAFILToken token;
    TcStubState& stub = twoKeys(token);
    stub.output = Bytes(256, 1);
    token.verifyPIN(1, bytesOf("12345678").data(), 8);
    EXPECT_EQ(cssmCode([&] { token.verifyPIN(2, bytesOf("87654321").data(), 8); }), 0xA0u);
    const std::string text = LogFolder::text();
    // Shows that the attempt was logged, by its length and result only. Without this check the
    // searches below would also pass on an empty log.
    EXPECT_NE(text.find("_verifyPIN(): pinNum=1 length=8 result 0x00000000"), std::string::npos);
    // Looks for the PINs as plain text and as dumps of their ASCII codes, in which "1234" is 31 32
    // 33 34, with blanks, with 0x prefixes or run together.
    for (const char* pin : {"12345678", "87654321", "31 32 33 34", "0x31 0x32", "3132333435"})
        EXPECT_EQ(text.find(pin), std::string::npos) << pin;
}

TEST(NexaDaemon, MainLogsItsStartAndEnd) {
    TempDir logs;
    // The daemon is a process of its own with another process id, so it gets a separate log
    // folder, and exactly one file is expected there. Its argument count of 1 is the program name
    // alone.
    ProgramResult r = run({NEXA_BINARY_DIR "/tokend/nexatokend/NEXATOKEND"}, {},
                          {"NEXA_TRACE_DIR=" + logs.path().string()});
    EXPECT_EQ(r.status, 2);
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(logs.path()))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("nexafil.tokend.pid_", 0), 0u);
    const std::string text = decipherTraceLog(files[0], NEXA_LOG_KEY, NEXA_LOG_IV);
    EXPECT_NE(text.find("] NEXATOKEND.tokend: main starting with 1 arguments\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("NEXATOKEND.tokend: about to start...\n"), std::string::npos);
    EXPECT_NE(text.find("NEXATOKEND.tokend: about exit: 2\n"), std::string::npos);
}

TEST(NexaDaemon, LogKeysComeFromTheDaemonsSettings) {
    // Two directories, so that the listing of logs contains the log file and not the configuration
    // as well.
    TempDir logs, resources;
    fs::create_directory(resources / "NEXATOKEND");
    const std::string key = "0123456789abcdeffedcba987654321000112233445566ff";
    const std::string iv = "0011223344556677", salt = "8899aabbccddeeff";
    writeFile(resources / "NEXATOKEND" / "log.conf",
              "logkey = " + key + "\nlogiv=" + iv + "\nlogsalt=" + salt + "\n");
    chmod((resources / "NEXATOKEND" / "log.conf").c_str(), 0644);
    ProgramResult r = run({NEXA_BINARY_DIR "/tokend/nexatokend/NEXATOKEND"}, {},
                          {"NEXA_TRACE_DIR=" + logs.path().string(),
                           "NEXA_TOKEND_RESOURCES=" + resources.path().string()});
    EXPECT_EQ(r.status, 2);
    fs::path file = fs::directory_iterator(logs.path())->path();
    // The file starts with 16 bytes, which are 32 hex digits: the eight characters "Salted__" and
    // then the eight bytes of the configured salt.
    EXPECT_EQ(hex(readFile(file)).substr(0, 32), hex("Salted__") + salt);
    EXPECT_NE(decipherTraceLog(file, key, iv).find("about exit: 2\n"), std::string::npos);
}

}  // namespace
