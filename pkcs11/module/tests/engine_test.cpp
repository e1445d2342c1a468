// The module's engine as hosts drive it: the C harness, pkcs11-tool, PyKCS11 and openssl over the
// fake slot driver of pkcs11/lua/tests/fake_slots.lua (three slots, cards in 0 and 2, an RSA key
// made by openssl genrsa). pkcs11-tool and python3 load the sanitizer build with its runtime
// preloaded (peerkit::sanitizerEnvironment).
#include "module_copy.h"
#include "template_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One RSA key and certificate for all tests of this program, made by openssl.
struct KeyMaterial {
    // The directory holds key.pem, cert.der, pub.pem and key.txt. Paths into it are handed to each
    // FakeModule, so it has to outlive them.
    peerkit::TempDir dir;
    KeyMaterial() {
        // The checks in this constructor are EXPECT because gtest's ASSERT macros return from the
        // function, which a constructor does not allow. A failed step is therefore reported and
        // the next one still runs.
        const auto key =
            peerkit::run({"openssl", "genrsa", "-out", (dir / "key.pem").string(), "2048"});
        EXPECT_EQ(key.status, 0) << key.output;
        const auto cert =
            peerkit::run({"openssl", "req", "-x509", "-new", "-key", (dir / "key.pem").string(),
                          "-subj", "/CN=Fake signer", "-days", "30", "-outform", "DER", "-out",
                          (dir / "cert.der").string()});
        EXPECT_EQ(cert.status, 0) << cert.output;
        // The public half as PEM is for the openssl side of the tests: it verifies the card's
        // signatures and encrypts the text the card has to decrypt.
        const auto pub = peerkit::run({"openssl", "pkey", "-in", (dir / "key.pem").string(),
                                       "-pubout", "-out", (dir / "pub.pem").string()});
        EXPECT_EQ(pub.status, 0) << pub.output;
        // Prints the modulus and both exponents as name=hex lines. The option -traditional yields
        // the PKCS#1 structure that RSAPrivateKey.load parses. The length is rounded up to whole
        // bytes: a public exponent of 65537 has 17 bits, (17 + 7) // 8 is 3, and the line reads
        // e=010001.
        const auto numbers = peerkit::run(
            {"/usr/bin/python3", "-c",
             "import sys, subprocess\n"
             "from asn1crypto import keys\n"
             "der = subprocess.run(['openssl', 'rsa', '-in', sys.argv[1], '-traditional',\n"
             "                      '-outform', 'DER'], check=True, capture_output=True).stdout\n"
             "k = keys.RSAPrivateKey.load(der)\n"
             "for name, field in (('n', 'modulus'), ('e', 'public_exponent'),\n"
             "                    ('d', 'private_exponent')):\n"
             "    v = k[field].native\n"
             "    print('%s=%s' % (name, v.to_bytes((v.bit_length() + 7) // 8, 'big').hex()))\n",
             (dir / "key.pem").string()});
        EXPECT_EQ(numbers.status, 0) << numbers.output;
        peerkit::writeFile(dir / "key.txt", numbers.output);
    }
};

// The function-local static is built on the first call, so the key pair is generated once per
// process, when the first FakeModule asks for its paths, and later modules reuse it.
KeyMaterial& Keys() {
    static KeyMaterial keys;
    return keys;
}

// A module copy that runs the engine over the fake driver, with its control file and call log.
class FakeModule {
public:
    // Members are initialised in the order of their declaration, not of this list: the directory,
    // then the environment variables whose paths lie in it, then the module, and last f, which is
    // read out of the module. The variables are thus set before the module copy is made. The text
    // in conf becomes the module's settings.
    explicit FakeModule(const std::string& conf = {})
        : luac_("P11_LUAC", NEXA_P11LUAC),
          key_("FAKE_KEY", (Keys().dir / "key.txt").string()),
          cert_("FAKE_CERT", (Keys().dir / "cert.der").string()),
          log_("FAKE_LOG", (dir_ / "calls").string()),
          control_("FAKE_CONTROL", (dir_ / "control").string()),
          module(ModuleOptions()
                     .withProgram(NEXA_SOURCE_DIR "/pkcs11/lua/tests/fake_slots.lua")
                     .withConf(conf)),
          f(module.f) {}

    // Steers the fake driver while a test runs; a command such as "pull 0" takes effect on module
    // calls made after it.
    void control(const std::string& text) { peerkit::writeFile(dir_ / "control", text); }

    // The token calls logged so far, one line each (and forgets them).
    std::vector<std::string> calls() {
        // A log that does not exist gives an empty list, so a test may ask before the token has
        // been called at all.
        std::vector<std::string> lines;
        const fs::path path = dir_ / "calls";
        if (fs::exists(path)) {
            std::istringstream in(peerkit::readFile<std::string>(path));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            // Removing the file makes the next read start from nothing. Tests call this just to
            // drop earlier lines before the step they want to look at.
            fs::remove(path);
        }
        return lines;
    }
    // Counts the lines that begin with the prefix. It reads through calls() and so empties the log
    // too: two counts in a row do not look at the same lines. To check several things about one
    // step, keep the result of calls() instead.
    size_t count(const std::string& prefix) {
        const auto lines = calls();
        // Searching backwards from position 0 can match just at the start of the line. Counting
        // "verify_pin" therefore leaves out "unverify_pin", which contains the same text further
        // in.
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }

    // A failure is recorded but does not stop the test; the handle then stays at its initial 0
    // unless the module wrote one.
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // Hands back the module's code unchecked, because many callers expect a refusal. The PIN goes
    // with an explicit length and no terminator. The const_cast is there because the Cryptoki
    // signature takes a non-const pointer.
    CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin) {
        return f->C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                          pin.size());
    }
    // The handles a search with this template finds, max at a time, until none is left.
    std::vector<std::vector<CK_OBJECT_HANDLE>> find(CK_SESSION_HANDLE h, TemplateBuilder& t,
                                                    CK_ULONG max) {
        // Each inner vector is one C_FindObjects call, and the empty round that ends the search is
        // kept. Three matching objects with max 2 give rounds of 2, 1 and 0 handles, so callers
        // can check the batching as well as the handles.
        std::vector<std::vector<CK_OBJECT_HANDLE>> rounds;
        EXPECT_EQ(f->C_FindObjectsInit(h, t.data(), t.count()), CKR_OK);
        for (;;) {
            std::vector<CK_OBJECT_HANDLE> found(max);
            CK_ULONG n = 0;
            EXPECT_EQ(f->C_FindObjects(h, found.data(), max, &n), CKR_OK);
            // The vector was sized for max handles; trimming it to n drops the unused zeros, so
            // that rounds can be compared directly with expected lists.
            found.resize(n);
            rounds.push_back(found);
            // The round limit ends the loop after 11 rounds, so a search that keeps returning
            // handles fails the test instead of hanging it.
            if (n == 0 || rounds.size() > 10)
                break;
        }
        // A session holds one search at a time, so it has to be ended here before the same session
        // can start the next one.
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return rounds;
    }

    // Declared ahead of the other members because log_ and control_ build their paths from it.
    // Destruction runs in reverse, so the directory goes after the module that uses files in it.
    peerkit::TempDir dir_;

private:
    // These stand between dir_ and module on purpose: the variables are set before the module
    // exists and restored after it is gone. Moving them below module would change both.
    ScopedEnv luac_, key_, cert_, log_, control_;

public:
    // Has to stay above f, which is copied from it during construction and is of use just as long
    // as this module lives.
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f;
};

// The vendor attributes of the default key container.
constexpr CK_ATTRIBUTE_TYPE kDefaultContainerName = 0x80000003;
// Read and written as a single byte holding 0 or 1.
constexpr CK_ATTRIBUTE_TYPE kDefaultContainer = 0x80000102;

// The serial flag is mandatory in PKCS#11; opening a session without it is refused with
// CKR_SESSION_PARALLEL_NOT_SUPPORTED.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Runs pkcs11-tool as a process of its own on the same module copy. It shares no sessions or
// logins with the test, so each run that needs the private key passes its own PIN. Its token calls
// do reach the call log that m reads. Standard error is merged into the output so that failure
// messages show it.
peerkit::ProgramResult Tool(FakeModule& m, std::vector<std::string> arguments,
                            const std::string& input = {}) {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", m.module.path().string()});
    return peerkit::run(arguments, input, peerkit::sanitizerEnvironment(),
                        peerkit::StandardError::InOutput);
}

TEST(Engine, SlotsAndMechanismsFollowTheTokens) {
    FakeModule m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK) << m.module.trace();
    // Without the filter the empty slot 1 is listed too; with it, just the slots that hold a card.
    // The array has room for 4, one more than needed, and count comes back as the number really
    // written.
    for (const bool present : {false, true}) {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        ASSERT_EQ(m.f->C_GetSlotList(present, slots, &count), CKR_OK);
        const std::vector<CK_SLOT_ID> got(slots, slots + count);
        const std::vector<CK_SLOT_ID> wanted =
            present ? std::vector<CK_SLOT_ID>{0, 2} : std::vector<CK_SLOT_ID>{0, 1, 2};
        EXPECT_EQ(got, wanted);
    }
    struct Case {
        CK_SLOT_ID slot;
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_FLAGS flags;
        CK_ULONG min, max;
    };
    // The three failing rows tell apart an unknown mechanism on a present card, a known slot
    // without a card, and a slot that does not exist. Digests carry no CKF_HW flag and a key range
    // of 0 to 0.
    for (const Case& c :
         {Case{0, CKM_SHA256, CKR_OK, CKF_DIGEST, 0, 0},
          Case{0, CKM_SHA_1, CKR_OK, CKF_DIGEST, 0, 0},
          Case{0, CKM_SHA256_RSA_PKCS, CKR_OK, CKF_HW | CKF_SIGN, 1024, 2048},
          Case{2, CKM_RSA_PKCS, CKR_OK, CKF_HW | CKF_SIGN | CKF_DECRYPT, 1024, 2048},
          Case{0, CKM_MD5, CKR_MECHANISM_INVALID, 0, 0, 0},
          Case{1, CKM_SHA256, CKR_TOKEN_NOT_PRESENT, 0, 0, 0},
          Case{7, CKM_SHA256, CKR_SLOT_ID_INVALID, 0, 0, 0}}) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(m.f->C_GetMechanismInfo(c.slot, c.type, &info), c.rv) << c.type;
        if (c.rv == CKR_OK) {
            // Comparing the three fields as one vector makes a mismatch print them together.
            const std::vector<CK_ULONG> got{info.flags, info.ulMinKeySize, info.ulMaxKeySize};
            const std::vector<CK_ULONG> wanted{c.flags, c.min, c.max};
            EXPECT_EQ(got, wanted) << c.type;
        }
    }
    const auto listed = Tool(m, {"-L"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(ContainsInOrder(
        listed.output,
        {"Slot 0 (0x0): Fake reader 0", "token label        : Fake token 0",
         "Slot 1 (0x1): Fake reader 1", "(empty)", "Slot 2 (0x2): Fake reader 2", "Fake token 2"}))
        << listed.output;
}

TEST(Engine, HashMechanismsGoOnlyWhenTheSettingIsExactlyTrue) {
    // The second row differs from the first in the case of both name and value, and the mechanism
    // stays available. Plain SHA-256 digests are expected in all three rows: the setting takes
    // away hash-and-sign, not hashing.
    for (const auto& [conf, rv] :
         {std::pair<std::string, CK_RV>{"NoHashMechanisms=true\n", CKR_MECHANISM_INVALID},
          {"nohashmechanisms=TRUE\n", CKR_OK},
          {"", CKR_OK}}) {
        FakeModule m(conf);
        ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(m.f->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &info), rv) << conf;
        EXPECT_EQ(m.f->C_GetMechanismInfo(0, CKM_SHA256, &info), CKR_OK) << conf;
    }
}

TEST(Engine, SessionsAreNumberedAndDieWithTheirCard) {
    FakeModule m("waitslotevent=true\n");
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    // Handles count up from 3001 whether the session is read-only or read-write.
    EXPECT_EQ(m.open(0, kRO), 3001u);
    EXPECT_EQ(m.open(0, kRW), 3002u);
    EXPECT_EQ(m.open(0, kRO), 3003u);
    EXPECT_EQ(m.f->C_CloseSession(3002), CKR_OK);
    // The same closed handle gets two answers: CKR_SESSION_CLOSED right after its close, and
    // CKR_SESSION_HANDLE_INVALID once another session has been opened. The new session is 3004, so
    // 3002 is not handed out again.
    EXPECT_EQ(m.f->C_CloseSession(3002), CKR_SESSION_CLOSED);
    EXPECT_EQ(m.open(0, kRO), 3004u);
    EXPECT_EQ(m.f->C_CloseSession(3002), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE h = 0;
    // 0x8 is a bit outside the serial and read-write flags, and is refused as a bad argument.
    EXPECT_EQ(m.f->C_OpenSession(0, CKF_SERIAL_SESSION | 0x8, nullptr, nullptr, &h),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.f->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(m.f->C_OpenSession(1, kRO, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    const CK_SESSION_HANDLE other = m.open(2, kRO);

    m.calls();
    // The order of the next calls matters. The first session call after the card is gone reports
    // CKR_DEVICE_REMOVED, whichever session of the slot makes it; the slot's other sessions then
    // answer CKR_SESSION_CLOSED. The session on slot 2 is not touched.
    m.control("pull 0\n");
    CK_SESSION_INFO info{};
    EXPECT_EQ(m.f->C_GetSessionInfo(3003, &info), CKR_DEVICE_REMOVED);
    EXPECT_EQ(m.f->C_GetSessionInfo(3001, &info), CKR_SESSION_CLOSED);
    EXPECT_EQ(m.f->C_GetSessionInfo(3004, &info), CKR_SESSION_CLOSED);
    EXPECT_EQ(m.f->C_GetSessionInfo(other, &info), CKR_OK);
    CK_SLOT_ID slot = 99;
    // The removal is delivered as one event for slot 0 and is used up by this call, so the second
    // call finds none. CKF_DONT_BLOCK is needed there, since a blocking wait would have nothing to
    // wake it.
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // The last session of a slot to close logs its token out, once.
    const CK_SESSION_HANDLE second = m.open(2, kRW);
    m.calls();
    EXPECT_EQ(m.f->C_CloseSession(other), CKR_OK);
    EXPECT_EQ(m.count("unverify_pin"), 0u);
    EXPECT_EQ(m.f->C_CloseSession(second), CKR_OK);
    EXPECT_EQ(m.count("unverify_pin"), 1u);
}

// Each session's state follows the slot's login and its own read-write flag.
TEST(Engine, LoginStatesFollowEachSessionsOwnFlags) {
    FakeModule m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    // Both sessions share slot 0 and so share one login, while each keeps its own read-only or
    // read-write kind. The read-only one is what stands in the way of an SO login here.
    const CK_SESSION_HANDLE ro = m.open(0, kRO), rw = m.open(0, kRW);
    EXPECT_EQ(m.login(ro, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(m.state(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(m.login(ro, CKU_SO, "87654321"), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(m.login(ro, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(m.state(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(m.state(rw), CKS_RW_USER_FUNCTIONS);
    // A session opened after the login starts out logged in, without a C_Login of its own.
    EXPECT_EQ(m.state(m.open(0, kRO)), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(m.login(rw, CKU_USER, "1234"), CKR_USER_ALREADY_LOGGED_IN);
    m.calls();
    // The refusal comes from the module's own bookkeeping: the count below shows that no PIN
    // reached the card, so the attempt costs no PIN retry.
    EXPECT_EQ(m.login(rw, CKU_SO, "87654321"), CKR_SESSION_EXISTS);
    EXPECT_EQ(m.count("verify_pin"), 0u);
    // A context-specific login belongs to an operation already started on the session, and there
    // is none.
    EXPECT_EQ(m.login(rw, CKU_CONTEXT_SPECIFIC, "1234"), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m.login(rw, 77, "1234"), CKR_USER_TYPE_INVALID);
    // Logging out through one session ends the login of the whole slot, as the state of ro shows
    // next.
    EXPECT_EQ(m.f->C_Logout(rw), CKR_OK);
    EXPECT_EQ(m.state(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(m.f->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

    // SO: only beside read-write sessions, and no read-only session opens under it.
    const CK_SESSION_HANDLE so = m.open(2, kRW);
    EXPECT_EQ(m.login(so, CKU_SO, "87654321"), CKR_OK);
    EXPECT_EQ(m.state(so), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(m.f->C_OpenSession(2, kRO, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(m.login(so, CKU_USER, "1234"), CKR_SESSION_READ_WRITE_SO_EXISTS);
    const std::string pin = "4321";
    // The SO sets a new user PIN. That it took effect is shown by the user login with 4321 after
    // the SO has logged out.
    EXPECT_EQ(m.f->C_InitPIN(so, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                             pin.size()),
              CKR_OK);
    EXPECT_EQ(m.f->C_Logout(so), CKR_OK);
    EXPECT_EQ(m.login(so, CKU_USER, "4321"), CKR_OK);

    // A token that fails in verify_pin: the call fails and the transaction is closed.
    m.control("raise verify\n");
    // The logout still succeeds with the failure armed, as that strikes in verify_pin. Its own log
    // lines are dropped next, so the comparison below sees the login alone.
    EXPECT_EQ(m.f->C_Logout(so), CKR_OK);
    m.calls();
    EXPECT_EQ(m.login(so, CKU_USER, "4321"), CKR_GENERAL_ERROR);
    const auto lines = m.calls();
    // The closing "end 2" is the point: without it the card would stay locked in a transaction
    // after the failed call.
    EXPECT_EQ(lines, (std::vector<std::string>{"begin 2", "verify_pin 2 1", "end 2"}));
}

// Use it just for attributes that were filled in. After a failure ulValueLen is
// CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, which is no usable string length.
std::string Bytes(const CK_ATTRIBUTE& a) {
    return std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
}

// Gives the first handle of the class, or 0 when there is none; 0 is never a valid object handle.
// A private key is found just while the slot is logged in.
CK_OBJECT_HANDLE FindOne(FakeModule& m, CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
    TemplateBuilder t;
    t.number(CKA_CLASS, cls);
    const auto rounds = m.find(h, t, 10);
    return rounds.empty() || rounds[0].empty() ? 0 : rounds[0][0];
}

TEST(Engine, ObjectsByClassPrivateOnlyWithALogin) {
    FakeModule m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE h = m.open(0, kRO);
    // The template all stays empty, and an empty template matches each object the session may see.
    TemplateBuilder all, keys;
    keys.value(CKA_LABEL, "Fake key");
    using Rounds = std::vector<std::vector<CK_OBJECT_HANDLE>>;
    EXPECT_EQ(m.find(h, all, 2).size(), 2u);  // cert and public key, then none
    EXPECT_EQ(m.find(h, keys, 2), (Rounds{{1002}, {}}));

    // Log in: the private key appears; two, one, none over three.
    ASSERT_EQ(m.login(h, CKU_USER, "1234"), CKR_OK);
    const Rounds rounds = m.find(h, all, 2);
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[0].size(), 2u);
    EXPECT_EQ(rounds[1].size(), 1u);
    EXPECT_EQ(rounds[2].size(), 0u);
    const CK_OBJECT_HANDLE priv = FindOne(m, h, CKO_PRIVATE_KEY);
    ASSERT_NE(priv, 0u);

    // One attribute table: known, unknown type, short buffer, sensitive, size query.
    TemplateBuilder t;
    // The entries in order: a label that fits, an attribute an RSA private key does not have, a
    // buffer of 0 bytes for the ID, a secret exponent, a size query without a buffer, and a
    // number. One failing entry must not keep the later ones from being answered.
    t.buffer(CKA_LABEL, 64)
        .number(CKA_VALUE_LEN, 0)
        .buffer(CKA_ID, 0)
        .buffer(CKA_PRIVATE_EXPONENT, 8)
        .query(CKA_MODULUS)
        .buffer(CKA_KEY_TYPE, sizeof(CK_ULONG));
    // The last failing attribute's code is the call's.
    EXPECT_EQ(m.f->C_GetAttributeValue(h, priv, t.data(), t.count()), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(Bytes(t[0]), "Fake key");
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // A 2048-bit modulus takes 2048 / 8 = 256 bytes.
    EXPECT_EQ(t[4].ulValueLen, 256u);
    CK_ULONG keyType = 99;
    // Copied rather than read through a cast, because the attribute's byte buffer need not be
    // aligned for a CK_ULONG.
    memcpy(&keyType, t[5].pValue, sizeof keyType);
    EXPECT_EQ(keyType, CKK_RSA);

    // Unknown handles; private objects gone with the login.
    TemplateBuilder label;
    label.buffer(CKA_LABEL, 64);
    CK_ULONG size = 0;
    for (const CK_OBJECT_HANDLE bad : {CK_OBJECT_HANDLE(0), CK_OBJECT_HANDLE(77777)}) {
        EXPECT_EQ(m.f->C_GetAttributeValue(h, bad, label.data(), label.count()),
                  CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(m.f->C_GetObjectSize(h, bad, &size), CKR_OBJECT_HANDLE_INVALID);
    }
    ASSERT_EQ(m.f->C_Logout(h), CKR_OK);
    EXPECT_EQ(m.f->C_GetAttributeValue(h, priv, label.data(), label.count()),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m.f->C_GetObjectSize(h, priv, &size), CKR_OBJECT_HANDLE_INVALID);
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // For a private key the missing login is reported here rather than the handle, unlike in the
    // attribute calls above.
    EXPECT_EQ(m.f->C_SignInit(h, &mech, priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m.f->C_DecryptInit(h, &mech, priv), CKR_USER_NOT_LOGGED_IN);
    // Destroying needs a read-write session; on h the call would be refused as read-only before
    // the handle mattered.
    const CK_SESSION_HANDLE rw = m.open(0, kRW);
    EXPECT_EQ(m.f->C_DestroyObject(rw, priv), CKR_OBJECT_HANDLE_INVALID);

    // A lone kDefaultContainerName ignores the handle.
    TemplateBuilder name;
    name.query(kDefaultContainerName);
    // 4242 belongs to no object. The expected length is that of the name alone, 17 bytes without a
    // terminator.
    EXPECT_EQ(m.f->C_GetAttributeValue(h, 4242, name.data(), name.count()), CKR_OK);
    EXPECT_EQ(name[0].ulValueLen, std::string("default_container").size());

    const auto listed = Tool(m, {"-O"});
    EXPECT_TRUE(ContainsInOrder(
        listed.output, {"Certificate Object", "Fake certificate", "Public Key Object; RSA"}))
        << listed.output;
    EXPECT_EQ(listed.output.find("Private Key Object"), std::string::npos) << listed.output;
    const auto loggedIn = Tool(m, {"-O", "--login", "--pin", "1234"});
    EXPECT_NE(loggedIn.output.find("Private Key Object; RSA"), std::string::npos)
        << loggedIn.output;
}

TEST(Engine, SessionObjectsLiveWithTheirSession) {
    FakeModule m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE ro = m.open(0, kRO), rw = m.open(0, kRW);
    const CK_BBOOL no = CK_FALSE;
    TemplateBuilder data;
    // CKA_TOKEN false makes this a session object, owned by the session that creates it rather
    // than stored on the card.
    data.number(CKA_CLASS, CKO_DATA)
        .value(CKA_TOKEN, std::string(1, char(no)))
        .value(CKA_LABEL, "session data")
        .value(CKA_VALUE, "secret payload 0123456789");
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(m.f->C_CreateObject(ro, data.data(), data.count(), &obj), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(m.f->C_CreateObject(rw, data.data(), data.count(), &obj), CKR_OK);
    TemplateBuilder byLabel;
    byLabel.value(CKA_LABEL, "session data");
    using Rounds = std::vector<std::vector<CK_OBJECT_HANDLE>>;
    EXPECT_EQ(m.find(rw, byLabel, 5), (Rounds{{obj}, {}}));
    TemplateBuilder read;
    // CKA_PRIVATE was not in the creation template, so reading it back checks that the module
    // fills in false.
    read.buffer(CKA_VALUE, 64).buffer(CKA_PRIVATE, 1);
    ASSERT_EQ(m.f->C_GetAttributeValue(rw, obj, read.data(), read.count()), CKR_OK);
    EXPECT_EQ(Bytes(read[0]), "secret payload 0123456789");
    EXPECT_EQ(Bytes(read[1]), std::string(1, '\0'));
    EXPECT_EQ(m.f->C_DestroyObject(ro, obj), CKR_SESSION_READ_ONLY);

    // The same template again gives a second object. The first is destroyed explicitly, and this
    // one is left for C_CloseSession to remove.
    CK_OBJECT_HANDLE second = 0;
    ASSERT_EQ(m.f->C_CreateObject(rw, data.data(), data.count(), &second), CKR_OK);
    EXPECT_EQ(m.f->C_DestroyObject(rw, obj), CKR_OK);
    EXPECT_EQ(m.f->C_DestroyObject(rw, obj), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m.f->C_CloseSession(rw), CKR_OK);
    // Asked through ro, which is still open, so the error is about the vanished object and not
    // about a closed session.
    EXPECT_EQ(m.f->C_GetAttributeValue(ro, second, read.data(), read.count()),
              CKR_OBJECT_HANDLE_INVALID);
    // The secret value is traced as a length only.
    const std::string trace = m.module.trace();
    EXPECT_EQ(trace.find(peerkit::hex("secret payload")), std::string::npos);
    EXPECT_EQ(trace.find("secret payload"), std::string::npos);
}

TEST(Engine, DefaultContainerIsMarkedByADataObject) {
    FakeModule m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    // Read-write for C_SetAttributeValue, and logged in so that the private key can be found.
    const CK_SESSION_HANDLE h = m.open(0, kRW);
    ASSERT_EQ(m.login(h, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE priv = FindOne(m, h, CKO_PRIVATE_KEY);
    const CK_OBJECT_HANDLE cert = FindOne(m, h, CKO_CERTIFICATE);
    auto isDefault = [&](CK_OBJECT_HANDLE o) {
        TemplateBuilder t;
        t.buffer(kDefaultContainer, 1);
        EXPECT_EQ(m.f->C_GetAttributeValue(h, o, t.data(), t.count()), CKR_OK);
        return Bytes(t[0]) == std::string(1, '\1');
    };
    EXPECT_FALSE(isDefault(priv));
    TemplateBuilder set;
    set.value(kDefaultContainer, std::string(1, '\1'));
    ASSERT_EQ(m.f->C_SetAttributeValue(h, priv, set.data(), set.count()), CKR_OK);
    EXPECT_TRUE(isDefault(priv));
    EXPECT_TRUE(isDefault(cert));  // same CKA_ID

    // A failing creation puts the old marker back.
    m.control("fail create\n");
    const CK_OBJECT_HANDLE pub = FindOne(m, h, CKO_PUBLIC_KEY);
    // Moving the mark to another object means replacing the marker object. The creation fails with
    // the card's memory error, and the checks below find the private key still marked and exactly
    // one marker left.
    EXPECT_EQ(m.f->C_SetAttributeValue(h, pub, set.data(), set.count()), CKR_DEVICE_MEMORY);
    // Ends the forced failure, so that the checks after it run against a card that works normally.
    m.control("");
    EXPECT_TRUE(isDefault(priv));
    TemplateBuilder marker;
    marker.value(CKA_LABEL, "default_container");
    EXPECT_EQ(m.find(h, marker, 5).front().size(), 1u);

    // PyKCS11 reads the vendor attribute by number.
    const auto py =
        peerkit::run({"/usr/bin/python3", "-c",
                      "import sys, PyKCS11\n"
                      "lib = PyKCS11.PyKCS11Lib()\n"
                      "lib.load(sys.argv[1])\n"
                      "s = lib.openSession(0)\n"
                      "s.login('1234')\n"
                      "k = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])[0]\n"
                      "name = s.getAttributeValue(k, [0x80000003])[0]\n"
                      "print(bytes(name).decode(), s.getAttributeValue(k, [0x80000102])[0])\n",
                      m.module.path().string()},
                     {}, peerkit::sanitizerEnvironment());
    EXPECT_EQ(py.status, 0) << py.output;
    // Python loads the module in a process of its own and expects the attribute to be 0: the mark
    // set above in this process does not show there. PyKCS11 returns the value as a tuple of
    // bytes.
    EXPECT_EQ(py.output, "default_container (0,)\n");
}

// pkcs11-tool signs with the hash-and-sign mechanisms; openssl verifies the signatures, and the
// card received the DigestInfo of openssl's digest.
TEST(Engine, SignaturesVerifyWithOpenssl) {
    FakeModule m;
    peerkit::TempDir work;
    peerkit::writeFile(work / "data", std::string("text to sign, signed by the fake card\n"));
    struct Case {
        std::string mechanism, digest, prefix;
    };
    // The prefix is the fixed start of the DigestInfo, and its last byte is the length of the
    // digest that follows: 0x14 is 20 bytes for SHA-1, 0x40 is 64 for SHA-512. Appending openssl's
    // digest gives the full block the card should be sent.
    for (const Case& c :
         {Case{"SHA1-RSA-PKCS", "sha1", "3021300906052b0e03021a05000414"},
          Case{"SHA256-RSA-PKCS", "sha256", "3031300d060960864801650304020105000420"},
          Case{"SHA384-RSA-PKCS", "sha384", "3041300d060960864801650304020205000430"},
          Case{"SHA512-RSA-PKCS", "sha512", "3051300d060960864801650304020305000440"}}) {
        // Drops the lines of the previous mechanism, so the search below cannot match an older
        // signature.
        m.calls();
        const auto signed_ =
            Tool(m, {"--sign", "-m", c.mechanism, "--login", "--pin", "1234", "--id", "01", "-i",
                     (work / "data").string(), "-o", (work / "sig").string()});
        ASSERT_EQ(signed_.status, 0) << signed_.output;
        const auto verified = peerkit::run({"openssl", "dgst", "-" + c.digest, "-verify",
                                            (Keys().dir / "pub.pem").string(), "-signature",
                                            (work / "sig").string(), (work / "data").string()});
        EXPECT_EQ(verified.status, 0) << c.mechanism << verified.output;
        const auto digest = peerkit::run({"openssl", "dgst", "-" + c.digest, "-binary", "-out",
                                          (work / "md").string(), (work / "data").string()});
        ASSERT_EQ(digest.status, 0);
        const std::string sent =
            c.prefix + peerkit::hex(peerkit::readFile<std::string>(work / "md"));
        bool found = false;
        // Only the start of the line is compared: slot 0, the key with ID 01 and the hex of the
        // block. Whatever follows on the line is left open.
        for (const auto& line : m.calls())
            found = found || line.find("sign_buffer 0 1 " + sent) == 0;
        EXPECT_TRUE(found) << c.mechanism;
    }
}

TEST(Engine, ShortBuffersKeepTheOperation) {
    FakeModule m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE h = m.open(0, kRO);
    ASSERT_EQ(m.login(h, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE priv = FindOne(m, h, CKO_PRIVATE_KEY);
    std::string data = "abc";
    auto* in = reinterpret_cast<CK_BYTE_PTR>(data.data());

    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m.f->C_SignInit(h, &mech, priv), CKR_OK);
    CK_ULONG length = 0;
    // A null buffer asks for the size. It must not end the operation, nor may the short buffer
    // after it: the same C_SignInit still serves the third call. The successful signature ends it,
    // and the fourth call is refused.
    EXPECT_EQ(m.f->C_Sign(h, in, data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    std::string sig(256, '\0');
    length = 255;
    EXPECT_EQ(m.f->C_Sign(h, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    length = 256;
    EXPECT_EQ(m.f->C_Sign(h, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &length),
              CKR_OK);
    EXPECT_EQ(m.f->C_Sign(h, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &length),
              CKR_OPERATION_NOT_INITIALIZED);

    // SignUpdate/SignFinal give the same signature.
    ASSERT_EQ(m.f->C_SignInit(h, &mech, priv), CKR_OK);
    // The data is split as "a" and "bc". PKCS#1 v1.5 signatures have no random part, so the result
    // must equal the one-call signature byte for byte.
    EXPECT_EQ(m.f->C_SignUpdate(h, in, 1), CKR_OK);
    EXPECT_EQ(m.f->C_SignUpdate(h, in + 1, 2), CKR_OK);
    std::string final(256, '\0');
    length = 256;
    EXPECT_EQ(m.f->C_SignFinal(h, reinterpret_cast<CK_BYTE_PTR>(final.data()), &length), CKR_OK);
    EXPECT_EQ(final, sig);
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    // Plain CKM_RSA_PKCS has no hash to collect the data in, so signing in parts is refused while
    // signing in one call is not tested here.
    ASSERT_EQ(m.f->C_SignInit(h, &raw, priv), CKR_OK);
    EXPECT_EQ(m.f->C_SignUpdate(h, in, 1), CKR_FUNCTION_FAILED);

    // Digests: 19 bytes for SHA-1 answer the length, and the digest follows.
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(m.f->C_DigestInit(h, &sha1), CKR_OK);
    std::string md(20, '\0');
    length = 19;
    EXPECT_EQ(m.f->C_Digest(h, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(md.data()), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(m.f->C_Digest(h, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(md.data()), &length),
              CKR_OK);
    // The published SHA-1 test value for "abc"; it also shows that the refused short call did not
    // feed the data in twice.
    EXPECT_EQ(peerkit::hex(md), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(m.f->C_Digest(h, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(md.data()), &length),
              CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM md5{CKM_MD5, nullptr, 0};
    EXPECT_EQ(m.f->C_DigestInit(h, &md5), CKR_MECHANISM_INVALID);
}

TEST(Engine, DecryptionAndDigestsAgreeWithOpenssl) {
    FakeModule m;
    peerkit::TempDir work;
    const std::string plain = "the plain text of a message";
    peerkit::writeFile(work / "plain", plain);
    // Encryption padding is random, so the ciphertext differs on each run and the test compares
    // the decrypted text. The 27 bytes of plain text fit well below the 245 that a 2048-bit key
    // allows.
    const auto enc = peerkit::run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                   (Keys().dir / "pub.pem").string(), "-in",
                                   (work / "plain").string(), "-out", (work / "enc").string()});
    ASSERT_EQ(enc.status, 0) << enc.output;
    // After this the log holds just what the decryption run causes, and the count below demands
    // exactly one decryption on the card.
    m.calls();
    const auto dec = Tool(m, {"--decrypt", "-m", "RSA-PKCS", "--login", "--pin", "1234", "--id",
                              "01", "-i", (work / "enc").string(), "-o", (work / "out").string()});
    ASSERT_EQ(dec.status, 0) << dec.output;
    EXPECT_EQ(peerkit::readFile<std::string>(work / "out"), plain);
    EXPECT_EQ(m.count("decrypt_buffer"), 1u);

    for (const std::string digest : {"SHA-1", "SHA256", "SHA384", "SHA512"}) {
        const auto hashed = Tool(m, {"--hash", "-m", digest, "-i", (work / "plain").string(), "-o",
                                     (work / "md").string()});
        ASSERT_EQ(hashed.status, 0) << hashed.output;
        // Turns pkcs11-tool's names into openssl's. "SHA256" loses its first three letters and
        // becomes "sha256"; "SHA-1" is handled apart because the same cut would leave "sha-1".
        std::string name = digest == "SHA-1" ? "sha1" : "sha" + digest.substr(3);
        const auto ref = peerkit::run({"openssl", "dgst", "-" + name, "-binary", "-out",
                                       (work / "ref").string(), (work / "plain").string()});
        ASSERT_EQ(ref.status, 0);
        EXPECT_EQ(peerkit::readFile<std::string>(work / "md"),
                  peerkit::readFile<std::string>(work / "ref"))
            << digest;
    }

    // PINs and plain texts stay out of the trace.
    const std::string trace = m.module.trace();
    // Each secret is looked for both as text and as hex, since a trace could show bytes either
    // way; the PIN 1234 would read 31323334.
    for (const std::string secret :
         {std::string("1234"), peerkit::hex("1234"), plain, peerkit::hex(plain)})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

}  // namespace
