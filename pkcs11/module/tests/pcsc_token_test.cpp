// The PC/SC slot driver and the CNS-profile token class as pkcs11-tool sees them, over pcscd,
// vsmartcard-vpcd and the card model testing/pcsc/cns_card.py of the test card lab.
#include "pcsc_card_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using pcsccard::ExpectNotTraced;
using pcsccard::kCardModel;
using pcsccard::PkcsTool;
using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

// The card model with the DS application's secure-messaging key that the module uses by default.
CardOptions ModelCard(std::vector<std::string> arguments = {}) {
    CardOptions options;
    options.model = kCardModel;
    options.modelArguments = {"--ds-key", NEXA_SM_KEY};
    options.modelArguments.insert(options.modelArguments.end(), arguments.begin(), arguments.end());
    return options;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct ProfileCase {
    std::vector<std::string> arguments;  // the card model's
    std::string atr;                     // empty: the lab's T=1 ATR
    std::vector<std::string> expected;   // lines of `pkcs11-tool -L -T`
    std::vector<std::string> absent;
};

TEST(PcscToken, SlotsAndTokenInformationPerCardProfile) {
    PcscLab lab;
    const std::vector<ProfileCase> cases = {
        {{},
         "",
         {"Slot 0 (0x0): Virtual PCD 00 00", "Slot 1 (0x1): Virtual PCD 00 01",
          "  token label        : CNS", "  token manufacturer : N/A", "  token model        : CNS",
          "  serial num         : 1234567890123456", "  pin min/max        : 5/8",
          "login required, token initialized, PIN initialized"},
         {"rng", "Virtual PCD 00 01\n  token state"}},
        {{"--ds-root", "none", "--serial", "0000000000000042"},
         "",
         {"  token label        : CNS", "  serial num         : 0000000000000042",
          "  pin min/max        : 1/8"},
         {"rng"}},
        {{"--no-serial", "--no-cns"},
         "",
         {"  token label        : DS Crypto Smart Card", "  serial num         : 0000000000000000"},
         {}},
        {{"--no-serial", "--no-cns", "--ds-root", "none", "--p11-info", std::string(128, '0'),
          "--gdo-hex", std::string(36, 'f') + "0a1b2c3d4e5f6789" + "0000"},
         "",
         {"  token label        : FFS-PKCS11 Crypto Smart Card",
          "  serial num         : 0A1B2C3D4E5F6789"},
         {}},
        {{"--no-serial", "--no-cns", "--ds-root", "none", "--p11-info", std::string(128, '0')},
         "",
         {"  token label        : FFS-PKCS11 Crypto Smart Card",
          "  serial num         : 0000000000000000"},
         {}},
        // An information file one byte short is no object store.
        {{"--no-serial", "--no-cns", "--ds-root", "none", "--p11-info", std::string(126, '0')},
         "",
         {"  token label        : CNS\n", "  serial num         : 0000000000000000"},
         {"FFS-PKCS11"}},
        {{"--hpc"}, "", {"  token label        : CNS-HPC"}, {}},
        {{"--incard", "full"},
         "",
         {"  token manufacturer : ST Incard", "  token model        : Q&V DS\n",
          "keySize={1024,2048}"},
         {}},
        {{"--incard", "full", "--ds-main", "200321010101010101000000" + std::string(40, '0')},
         "",
         {"  token model        : Q&V DS/2048"},
         {}},
        {{"--incard", "full", "--ds-root", "none"}, "", {"  token model        : Q&V\n"}, {}},
        {{"--incard", "b0fd"},
         "",
         {"  token manufacturer : ST Incard", "  token model        : CNS\n",
          "keySize={1024,1024}"},
         {}},
        {{"--ds-root", "3F00"},
         "",
         {"  token label        : CNS", "  pin min/max        : 5/8"},
         {}},
        {{}, pcsclab::kT0Atr, {"  token label        : CNS"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? c.atr : c.arguments.front());
        CardOptions options = ModelCard(c.arguments);
        if (!c.atr.empty())
            options.atr = c.atr;
        CardEmulator card(lab, options);
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        auto listing = PkcsTool(module, {"-L"});
        listing.output += PkcsTool(module, {"-M"}).output;
        for (const auto& line : c.expected)
            EXPECT_TRUE(Contains(listing.output, line)) << line << "\n"
                                                        << listing.output << module.trace();
        for (const auto& line : c.absent)
            EXPECT_FALSE(Contains(listing.output, line)) << line << "\n" << listing.output;
    }
}

// A card without a file system this token class knows: a token is present, but unrecognised.
TEST(PcscToken, UnknownFileSystemIsPresentButNotRecognised) {
    PcscLab lab;
    CardOptions options;
    options.answers = {"00a408000410001003=9000", "00a408000414009101=9000"};
    CardEmulator card(lab, options);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(module.f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_TOKEN_INFO info;
    EXPECT_EQ(module.f->C_GetTokenInfo(slots[0], &info), CKR_TOKEN_NOT_RECOGNIZED);
}

// PINs over the card's eight characters never reach the card; a wrong one costs one try.
TEST(PcscToken, CnsPinLogin) {
    PcscLab lab;
    CardEmulator card(lab, ModelCard());
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const struct {
        std::string pin;
        std::string answer;
    } cases[] = {
        {"123456789", "CKR_PIN_LEN_RANGE"},
        {"11111111", "CKR_PIN_INCORRECT"},
        {"12345678", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        card.clearLog();
        const auto run = PkcsTool(module, {"--login", "--pin", c.pin, "-O"});
        if (c.answer.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
        } else {
            EXPECT_TRUE(Contains(run.output, c.answer)) << run.output;
        }
        bool verified = false;
        for (const auto& command : card.commands())
            verified = verified || command.rfind("00200010", 0) == 0;
        EXPECT_EQ(verified, c.pin.size() <= 8);
    }
}

// The default card's objects: without login no private key, with it the CNS and DS keys; the
// certificates read back byte for byte, the public key's modulus is the certificate's.
TEST(PcscToken, ObjectsListedAndRead) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string()}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));

    const auto open = PkcsTool(module, {"-O"});
    for (const char* label : {"label:      CNS User Certificate", "label:          'PDATA'",
                              "label:      CNS User Public Key", "label:      DS User Certificate0",
                              "label:      DS User Public Key2", "RSA 1024 bits"})
        EXPECT_TRUE(Contains(open.output, label)) << label << "\n" << open.output;
    EXPECT_FALSE(Contains(open.output, "Private Key Object")) << open.output;

    const auto all = PkcsTool(module, {"--login", "--pin", "12345678", "-O"});
    for (const char* label :
         {"label:      CNS User Private Key", "label:      DS User Private Key 1"})
        EXPECT_TRUE(Contains(all.output, label)) << label << "\n" << all.output;

    const struct {
        std::string id;
        std::string file;
    } certificates[] = {{"434e5330", "cns0.der"}, {"445330", "ds0.der"}, {"445332", "ds2.der"}};
    for (const auto& c : certificates) {
        SCOPED_TRACE(c.file);
        const auto out = dump.path() / ("read-" + c.file);
        const auto read = PkcsTool(module, {"--read-object", "--type", "cert", "--id", c.id,
                                            "--output-file", out.string()});
        ASSERT_EQ(read.status, 0) << read.output;
        EXPECT_EQ(peerkit::readFile<std::string>(out),
                  peerkit::readFile<std::string>(dump.path() / c.file));
    }

    const auto pdata = dump.path() / "read-pdata.bin";
    ASSERT_EQ(PkcsTool(module, {"--read-object", "--type", "data", "--label", "PDATA",
                                "--output-file", pdata.string()})
                  .status,
              0);
    EXPECT_EQ(peerkit::readFile<std::string>(pdata),
              peerkit::readFile<std::string>(dump.path() / "pdata.bin"));

    const auto key = dump.path() / "cns0.pub";
    ASSERT_EQ(PkcsTool(module, {"--read-object", "--type", "pubkey", "--id", "434e5330",
                                "--output-file", key.string()})
                  .status,
              0);
    const auto ours = peerkit::runOk(
        {"openssl", "rsa", "-pubin", "-inform", "DER", "-in", key.string(), "-modulus", "-noout"});
    const auto theirs = peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in",
                                        (dump.path() / "cns0.der").string(), "-modulus", "-noout"});
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(Contains(ours, "Modulus=")) << ours;
}

// A session on the lab's card with C_Login and C_SetPIN as one-liners.
class CardSession {
public:
    explicit CardSession(const ModuleCopy& module) : f_(module.f) {
        EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(
            f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
            CKR_OK);
    }
    ~CardSession() { f_->C_Finalize(nullptr); }
    CK_RV login(std::string pin, CK_USER_TYPE user = CKU_USER) {
        return f_->C_Login(session_, user, bytes(pin), pin.size());
    }
    CK_RV logout() { return f_->C_Logout(session_); }
    CK_SESSION_HANDLE handle() const { return session_; }
    CK_RV initPin(std::string pin) { return f_->C_InitPIN(session_, bytes(pin), pin.size()); }
    CK_RV setPin(std::string oldPin, std::string newPin) {
        return f_->C_SetPIN(session_, bytes(oldPin), oldPin.size(), bytes(newPin), newPin.size());
    }
    CK_FLAGS pinFlags() {
        CK_TOKEN_INFO info;
        EXPECT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    }

private:
    static CK_UTF8CHAR_PTR bytes(std::string& text) {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(text.data());
    }
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE session_ = 0;
};

std::string Counters(const peerkit::TempDir& dump) {
    return peerkit::readFile<std::string>(dump.path() / "counters");
}

// Each wrong PIN costs one try and the token flags follow the card's answers; a PIN over eight
// characters never reaches the card. A DS PIN that refuses the change (it differs from the CNS
// PIN here) puts the CNS PIN back.
TEST(PcscToken, PinTriesFlagsAndRestoredChange) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string()}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    CardSession s(module);

    EXPECT_EQ(s.login("00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(s.pinFlags(), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(Counters(dump), "pin1 2 pin2 3\n");
    EXPECT_EQ(s.login("123456789"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Counters(dump), "pin1 2 pin2 3\n");
    EXPECT_EQ(s.login("00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(s.pinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(s.login("12345678"), CKR_OK);
    EXPECT_EQ(s.pinFlags(), 0u);
    EXPECT_EQ(Counters(dump), "pin1 3 pin2 3\n");

    EXPECT_EQ(s.setPin("12345678", "24681357"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Counters(dump), "pin1 3 pin2 2\n");
    EXPECT_EQ(s.logout(), CKR_OK);
    EXPECT_EQ(s.login("12345678"), CKR_OK);
    ExpectNotTraced(module, {"00000000", "12345678", "24681357", "87654321", NEXA_SM_KEY});
}

// With equal CNS and DS PINs and no PIN dialog, C_SetPIN changes both on the card.
TEST(PcscToken, SetPinChangesBothPins) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string(), "--pin2", "12345678"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    {
        CardSession s(module);
        EXPECT_EQ(s.login("12345678"), CKR_OK);
        EXPECT_EQ(s.setPin("12345678", "24681357"), CKR_OK);
        EXPECT_EQ(s.logout(), CKR_OK);
        EXPECT_EQ(s.login("24681357"), CKR_OK);
    }
    // The change back needs the DS PIN to be the new one as well; no try was lost on the way.
    CardSession again(module);
    EXPECT_EQ(again.login("24681357"), CKR_OK);
    EXPECT_EQ(again.setPin("24681357", "12345678"), CKR_OK);
    EXPECT_EQ(Counters(dump), "pin1 3 pin2 3\n");
}

// A card pulled mid-session: no token, the session gone; put back, it is a fresh token.
TEST(PcscToken, RemovalAndReinsertion) {
    PcscLab lab;
    CardEmulator card(lab, ModelCard());
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt).withConf("waitslotevent=true\n"));
    CardSession s(module);
    CK_SLOT_ID none;
    EXPECT_EQ(module.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &none, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(s.login("12345678"), CKR_OK);
    card.pull();
    CK_SLOT_INFO slot;
    ASSERT_EQ(module.f->C_GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO info;
    EXPECT_EQ(module.f->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE other;
    EXPECT_EQ(module.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_NE(s.login("12345678"), CKR_OK);

    CK_SLOT_ID event = 99;
    EXPECT_EQ(module.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
    EXPECT_EQ(event, 0u);
    EXPECT_EQ(module.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);

    card.insert();
    ASSERT_EQ(module.f->C_GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    EXPECT_EQ(module.f->C_GetTokenInfo(0, &info), CKR_OK);
    CK_SESSION_HANDLE fresh;
    ASSERT_EQ(module.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
    CK_SESSION_INFO state;
    ASSERT_EQ(module.f->C_GetSessionInfo(fresh, &state), CKR_OK);
    EXPECT_EQ(state.state, CKS_RO_PUBLIC_SESSION);
}

// Without readers the module starts with no slot.
TEST(PcscToken, NoReaderNoSlot) {
    PcscLab lab(PcscLab::Readers::None);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 9;
    EXPECT_EQ(module.f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
}

// A blocked PIN: an SO login with the PUK and C_InitPIN give the user a new PIN, and the DS PIN
// (which follows the CNS one) is reset with it.
TEST(PcscToken, SoLoginAndInitPinUnblock) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string(), "--puk2", "11223344"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    CardSession s(module);
    EXPECT_EQ(s.login("00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(s.login("00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(s.login("00000000"), CKR_PIN_LOCKED);
    EXPECT_EQ(s.pinFlags(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(s.login("12345678"), CKR_PIN_LOCKED);
    EXPECT_EQ(Counters(dump), "pin1 0 pin2 3\n");

    EXPECT_EQ(s.login("11223344", CKU_SO), CKR_OK);
    EXPECT_EQ(s.initPin("13572468"), CKR_OK);
    EXPECT_EQ(s.logout(), CKR_OK);
    EXPECT_EQ(Counters(dump), "pin1 3 pin2 3\n");
    EXPECT_EQ(s.login("13572468"), CKR_OK);
    EXPECT_EQ(s.pinFlags(), 0u);
    ExpectNotTraced(module, {"00000000", "12345678", "11223344", "13572468"});
}

// The objects of a session, in the order a search finds them, and their attributes.
class ObjectReader {
public:
    ObjectReader(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session) : f_(f), session_(session) {}

    std::vector<CK_OBJECT_HANDLE> all() {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(f_->C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
        EXPECT_EQ(f_->C_FindObjects(session_, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(f_->C_FindObjectsFinal(session_), CKR_OK);
        found.resize(count);
        return found;
    }
    std::string bytes(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (f_->C_GetAttributeValue(session_, h, &attribute, 1) != CKR_OK)
            return "<none>";
        std::string value(attribute.ulValueLen, '\0');
        attribute.pValue = value.data();
        EXPECT_EQ(f_->C_GetAttributeValue(session_, h, &attribute, 1), CKR_OK);
        return value;
    }
    CK_ULONG number(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ULONG value = 0;
        CK_ATTRIBUTE attribute{type, &value, sizeof value};
        EXPECT_EQ(f_->C_GetAttributeValue(session_, h, &attribute, 1), CKR_OK);
        return value;
    }
    CK_ULONG size(CK_OBJECT_HANDLE h) {
        CK_ULONG value = 0;
        EXPECT_EQ(f_->C_GetObjectSize(session_, h, &value), CKR_OK);
        return value;
    }
    // The handle of the object with that label (0: none).
    CK_OBJECT_HANDLE labelled(const std::string& label) {
        for (CK_OBJECT_HANDLE h : all())
            if (bytes(h, CKA_LABEL) == label)
                return h;
        return 0;
    }

private:
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE session_;
};

std::string CertificateSubject(const std::filesystem::path& der) {
    return peerkit::runOk({"/usr/bin/python3", "-c",
                           "import sys; from cryptography import x509; "
                           "print(x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())"
                           ".subject.public_bytes().hex())",
                           der.string()});
}

// A Full-P11 object store beside the CNS and DS objects: objects listed in the order of their
// object slots after the DS slot, each read from its own files (a certificate without a subject
// file reports its certificate's, a key whose main file says 512 bits has 1024), a data object
// whose value file needs a PIN shown only after login.
TEST(PcscToken, FullP11ObjectsReadFromTheirFiles) {
    PcscLab lab;
    peerkit::TempDir dump;
    const std::string oneDsSlot =
        "110300"
        "010101" +
        std::string(52, '0');
    CardEmulator card(
        lab,
        ModelCard({"--dump", dump.path().string(), "--ds-main", oneDsSlot, "--p11-object", "cert:5",
                   "--p11-object", "priv:1:main=512", "--p11-object", "pub:2", "--p11-object",
                   "data:3:private", "--p11-object", "cert:40:id=B:no-subject", "--p11-object",
                   "pub:6:id=W:bits=2048", "--p11-object", "priv:8:id=W:bits=2048:kid=2"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));

    const auto open = PkcsTool(module, {"-O"});
    EXPECT_TRUE(Contains(open.output, "label:      Full-P11 cert 5")) << open.output;
    EXPECT_TRUE(Contains(open.output, "label:      Full-P11 pub 2")) << open.output;
    EXPECT_FALSE(Contains(open.output, "Full-P11 data 3")) << open.output;
    EXPECT_FALSE(Contains(open.output, "Full-P11 priv 1")) << open.output;

    const auto certificate = dump.path() / "read-p11.der";
    ASSERT_EQ(PkcsTool(module, {"--read-object", "--type", "cert", "--id", peerkit::hex("P11"),
                                "--output-file", certificate.string()})
                  .status,
              0);
    EXPECT_EQ(peerkit::readFile<std::string>(certificate),
              peerkit::readFile<std::string>(dump.path() / "p11-P11.der"));
    const auto key = dump.path() / "p11.pub";
    ASSERT_EQ(PkcsTool(module, {"--read-object", "--type", "pubkey", "--id", peerkit::hex("P11"),
                                "--output-file", key.string()})
                  .status,
              0);
    EXPECT_EQ(peerkit::runOk({"openssl", "rsa", "-pubin", "-inform", "DER", "-in", key.string(),
                              "-modulus", "-noout"}),
              peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in",
                              (dump.path() / "p11-P11.der").string(), "-modulus", "-noout"}));

    CardSession s(module);
    ASSERT_EQ(s.login("12345678"), CKR_OK);
    ObjectReader objects(module.f, s.handle());
    std::vector<std::string> labels;
    for (CK_OBJECT_HANDLE h : objects.all())
        labels.push_back(objects.bytes(h, CKA_LABEL));
    const std::vector<std::string> expected = {"CNS User Certificate", "PDATA",
                                               "CNS User Public Key",  "CNS User Private Key",
                                               "DS User Certificate0", "DS User Private Key 0",
                                               "DS User Public Key0",  "Full-P11 priv 1",
                                               "Full-P11 pub 2",       "Full-P11 data 3",
                                               "Full-P11 cert 5",      "Full-P11 pub 6",
                                               "Full-P11 priv 8",      "Full-P11 cert 40"};
    EXPECT_EQ(labels, expected);

    const CK_OBJECT_HANDLE priv = objects.labelled("Full-P11 priv 1");
    EXPECT_EQ(objects.number(priv, CKA_MODULUS_BITS), 1024u);
    EXPECT_EQ(objects.bytes(priv, CKA_ID), "P11");
    EXPECT_EQ(objects.size(priv), 618u);
    const CK_OBJECT_HANDLE pub = objects.labelled("Full-P11 pub 2");
    EXPECT_EQ(objects.bytes(pub, CKA_MODULUS), objects.bytes(priv, CKA_MODULUS));
    EXPECT_EQ(objects.size(pub), 384u);
    // 2048-bit keys: the public key's value file is binary, 256 bytes of modulus and 8 of exponent.
    const CK_OBJECT_HANDLE wide = objects.labelled("Full-P11 pub 6");
    const CK_OBJECT_HANDLE widePrivate = objects.labelled("Full-P11 priv 8");
    EXPECT_EQ(objects.number(wide, CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(objects.bytes(wide, CKA_MODULUS), objects.bytes(widePrivate, CKA_MODULUS));
    EXPECT_EQ(objects.bytes(wide, CKA_MODULUS).size(), 256u);
    EXPECT_EQ(objects.bytes(wide, CKA_PUBLIC_EXPONENT), std::string("\x01\x00\x01", 3));
    EXPECT_EQ(objects.size(wide), 360u);
    EXPECT_EQ(objects.size(widePrivate), 1008u);
    const CK_OBJECT_HANDLE data = objects.labelled("Full-P11 data 3");
    EXPECT_EQ(objects.bytes(data, CKA_VALUE), "Full-P11 data of slot 3");
    EXPECT_EQ(objects.bytes(data, CKA_APPLICATION), "nexa tests");
    EXPECT_EQ(objects.size(data), 32u + 23u + 10u + 5u);
    const CK_OBJECT_HANDLE cert = objects.labelled("Full-P11 cert 40");
    EXPECT_EQ(peerkit::hex(objects.bytes(cert, CKA_SUBJECT)) + "\n",
              CertificateSubject(dump.path() / "p11-B.der"));
    const std::string value = objects.bytes(cert, CKA_VALUE);
    EXPECT_EQ(value, peerkit::readFile<std::string>(dump.path() / "p11-B.der"));
    EXPECT_EQ(objects.size(cert), 32u + value.size() + objects.bytes(cert, CKA_SUBJECT).size() +
                                      objects.bytes(cert, CKA_ISSUER).size() +
                                      objects.bytes(cert, CKA_SERIAL_NUMBER).size());
    CK_ULONG dsSize = 0;
    EXPECT_EQ(
        module.f->C_GetObjectSize(s.handle(), objects.labelled("DS User Private Key 0"), &dsSize),
        CKR_OK);
    EXPECT_EQ(dsSize, CK_UNAVAILABLE_INFORMATION);
}

struct LuaCase {
    std::string chunk;  // Lua, with `token` the token of the lab's first slot
    std::string expected;
};

// Runs the chunks inside the module on the lab's card (pkcs11/lua/tests/token_cases.lua) and
// compares their results.
void ExpectTokenCases(const std::vector<LuaCase>& cases) {
    peerkit::TempDir dir;
    std::string chunks;
    for (const auto& c : cases)
        chunks += c.chunk + "\n";
    peerkit::writeFile(dir / "cases", chunks);
    ScopedEnv luac("P11_LUAC", NEXA_P11LUAC);
    ScopedEnv input("TOKEN_CASES", (dir / "cases").string());
    ScopedEnv output("TOKEN_RESULTS", (dir / "results").string());
    ModuleCopy module(
        ModuleOptions().withProgram(NEXA_SOURCE_DIR "/pkcs11/lua/tests/token_cases.lua"));
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_EQ(module.f->C_GetTokenInfo(0, &info), CKR_OK);
    const auto results = TakeLines(dir / "results");
    ASSERT_EQ(results.size(), cases.size()) << module.trace();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].chunk;
}

const char* kCert = "[CKA.CLASS] = eCK.OBJECT_CLASS(CKO.CERTIFICATE)";
const char* kPrivate = "[CKA.CLASS] = eCK.OBJECT_CLASS(CKO.PRIVATE_KEY)";
const char* kData = "[CKA.CLASS] = eCK.OBJECT_CLASS(CKO.DATA)";

std::string Call(const std::string& method, const std::string& fields,
                 const std::string& rest = "") {
    return "return token:" + method + "({" + fields + "}" + rest + ")";
}

// Handles, holes, sizes and the classification of templates for new objects, on a card with
// three complete DS slots and a Full-P11 store using object slots 0, 1, 2 and 4 and key slot 0.
TEST(PcscToken, ObjectTableAndTemplateClassification) {
    PcscLab lab;
    CardEmulator card(lab, ModelCard({"--p11-object", "priv:0:kid=0", "--p11-object", "pub:1",
                                      "--p11-object", "cert:2", "--p11-object", "data:4"}));
    const std::string cert = kCert;
    ExpectTokenCases({
        {"local t = token:get_objects() return t.min_index, t.max_index", "11001,11017"},
        {"local o = token.attributes[11014] return o.isp11, o.num, o.parent_path",
         "true,0,3F002FFF"},
        {"return token:get_object_size(11006)", "0,-1"},
        {"return token:get_object_size(11003)", "0,300"},
        {"return token:get_object_size(99999)", std::to_string(CKR_OBJECT_HANDLE_INVALID)},
        {"return token:get_attribute_value(99999, CKA.LABEL)",
         std::to_string(CKR_OBJECT_HANDLE_INVALID)},
        {"return token:get_attribute_value(11004, CKA.PRIVATE_EXPONENT)",
         std::to_string(CKR_ATTRIBUTE_SENSITIVE)},
        // Leading zero bytes of a serial number do not count.
        {"return token:get_item({}, false, {[CKA.SERIAL_NUMBER] = '\\0\\0\\2\\1\\1'})", "11001"},
        {"return require('token-qv').buildP11Fid(5, 2, 8)", "34088"},
        {Call("is_cns", cert + ", [CKA.ID] = 'CNS0'"), "true"},
        {Call("is_cns", std::string(kData) + ", [CKA.LABEL] = 'CNS0'"), "false"},
        {Call("is_cns", cert + ", [CKA.ID] = 'CNS1'"), "false"},
        {Call("is_pdata", std::string(kData) + ", [CKA.APPLICATION] = 'PDATA'"), "true"},
        {Call("is_pdata", cert + ", [CKA.LABEL] = 'PDATA'"), "false"},
        {Call("is_ds", "[CKA.ID] = 'DS7'"), "true,-1"},
        {Call("is_ds", cert + ", [CKA.ID] = 'DS1'"), "true,1"},
        {Call("is_ds", std::string(kPrivate) + ", [CKA.ID] = 'DS1'", ", 1024, true"), "true,-1"},
        {Call("is_ds", std::string(kPrivate) + ", [CKA.ID] = 'DS1'", ", 1024, false"), "true,1"},
        {Call("is_ds", std::string(kPrivate) + ", [CKA.ID] = 'DS1'", ", 2048"), "true,-1"},
        {Call("is_ds", cert + ", [CKA.ID] = 'DS'", ", 1024"), "true,-1"},
        {Call("is_ds", "[CKA.LABEL] = 'DS2'"), "true,2"},
        {Call("is_ds", "[CKA.ID] = 'DSx'"), "false,-1"},
        {"return token:look_for_free_slots(2)", "{3,5}"},
        {"return token:look_for_free_slots(61)", "nil"},
        {"return token:look_for_free_bso(false)", "1"},
        {"return token:look_for_free_bso(true)", "0"},
        {"return token:get_special_ids('CNS')", "{CNS0}"},
        {"return token:get_special_ids('DS')", "{DS0,DS1,DS2}"},
    });
}

// Absent parts of DS slots leave holes that searches skip, and the Full-P11 objects follow the
// last handle given out; a certificate template takes the first DS slot whose certificate is free.
TEST(PcscToken, DsSlotHoles) {
    PcscLab lab;
    CardEmulator card(lab, ModelCard({"--ds-main",
                                      "110300"
                                      "010101"
                                      "000001"
                                      "000000" +
                                          std::string(40, '0'),
                                      "--p11-object", "cert:5"}));
    ExpectTokenCases({
        {"token:get_objects() return token.attributes[11008] ~= nil, token.attributes[11010], "
         "token.attributes.max_index",
         "true,nil,11009"},
        {"local state, found = {}, {} repeat found[#found + 1] = token:get_item(state, true, {}) "
         "until found[#found] == 0 return found",
         "{11001,11002,11003,11004,11005,11006,11007,11008,11009,0}"},
        {"return token.attributes[11009].isp11, token.attributes[11009].num", "true,5"},
        {Call("is_ds", std::string(kCert) + ", [CKA.ID] = 'DS'", ", 1024, true"), "true,2"},
    });
}

// The enabled token classes from the global _etokens: without the CNS-profile class ("480", a
// number without a class of its own) the card is present but not recognised.
TEST(PcscToken, EnabledClassesFromEtokens) {
    PcscLab lab;
    CardEmulator card(lab, ModelCard());
    const struct {
        const char* etokens;
        CK_RV info;
    } cases[] = {{"480", CKR_TOKEN_NOT_RECOGNIZED}, {"401", CKR_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.etokens);
        ScopedEnv luac("P11_LUAC", NEXA_P11LUAC);
        ScopedEnv etokens("TOKEN_ETOKENS", c.etokens);
        ModuleCopy module(
            ModuleOptions().withProgram(NEXA_SOURCE_DIR "/pkcs11/lua/tests/token_cases.lua"));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_INFO slot;
        ASSERT_EQ(module.f->C_GetSlotInfo(0, &slot), CKR_OK);
        EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
        CK_TOKEN_INFO info;
        EXPECT_EQ(module.f->C_GetTokenInfo(0, &info), c.info);
        EXPECT_TRUE(Contains(module.trace(), "ovverriding default active tokens with:"));
    }
}

// A signature operation started on the key with that label (the context a CKU_CONTEXT_SPECIFIC
// login needs).
CK_RV SignInit(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string& label) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return f->C_SignInit(session, &mechanism, ObjectReader(f, session).labelled(label));
}

CK_RV ContextLogin(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, std::string pin) {
    return f->C_Login(session, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                      pin.size());
}

// The DS PIN by a CKU_CONTEXT_SPECIFIC login during an operation: a wrong one costs one DS try,
// the right one restores them; a card without the DS application has no such user.
TEST(PcscToken, ContextSpecificLoginVerifiesTheDsPin) {
    PcscLab lab;
    {
        peerkit::TempDir dump;
        CardEmulator card(lab, ModelCard({"--dump", dump.path().string()}));
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        CardSession s(module);
        EXPECT_EQ(ContextLogin(module.f, s.handle(), "87654321"), CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(s.login("12345678"), CKR_OK);
        ASSERT_EQ(SignInit(module.f, s.handle(), "DS User Private Key 1"), CKR_OK);
        EXPECT_EQ(ContextLogin(module.f, s.handle(), "11111111"), CKR_PIN_INCORRECT);
        EXPECT_EQ(Counters(dump), "pin1 3 pin2 2\n");
        EXPECT_EQ(ContextLogin(module.f, s.handle(), "87654321"), CKR_OK);
        EXPECT_EQ(Counters(dump), "pin1 3 pin2 3\n");
        ExpectNotTraced(module, {"11111111", "87654321", "12345678"});
    }
    CardEmulator card(lab, ModelCard({"--ds-root", "none"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    CardSession s(module);
    ASSERT_EQ(s.login("12345678"), CKR_OK);
    ASSERT_EQ(SignInit(module.f, s.handle(), "CNS User Private Key"), CKR_OK);
    EXPECT_EQ(ContextLogin(module.f, s.handle(), "12345678"), CKR_USER_TYPE_INVALID);
}

// A DS PIN that is not active yet: the token shows no initialised PIN until C_InitPIN, after an SO
// login with the PUK, activates it (plain ACTIVATE after the DS PUK) and sets it.
TEST(PcscToken, InitPinReactivatesTheDsPin) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string(), "--ds-pin-inactive", "--puk2",
                                      "11223344"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    CardSession s(module);
    CK_TOKEN_INFO info;
    ASSERT_EQ(module.f->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);

    ASSERT_EQ(s.login("11223344", CKU_SO), CKR_OK);
    card.clearLog();
    EXPECT_EQ(s.initPin("13572468"), CKR_OK);
    const auto commands = card.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "0044000002001a"), commands.end());
    ASSERT_EQ(module.f->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(s.logout(), CKR_OK);

    ASSERT_EQ(s.login("13572468"), CKR_OK);
    ASSERT_EQ(SignInit(module.f, s.handle(), "DS User Private Key 0"), CKR_OK);
    EXPECT_EQ(ContextLogin(module.f, s.handle(), "13572468"), CKR_OK);
    EXPECT_EQ(Counters(dump), "pin1 3 pin2 3\n");
}

// A cached PIN that the card refuses on re-verification (it was changed elsewhere) is dropped at
// once: what needs it answers CKR_USER_NOT_LOGGED_IN and the card never sees it again.
TEST(PcscToken, RefusedCachedPinIsNeverSentAgain) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string()}));
    const std::string notLoggedIn = std::to_string(CKR_USER_NOT_LOGGED_IN);
    ExpectTokenCases({
        {"return token:verify_pin('12345678', CKU.USER)", "0"},
        {"return token:reverify_main_pin()", "0"},
        // Another application changes the PIN, then a wrong attempt drops the card's state.
        {"return token.cns_hcard:change_pin_cns('12345678', '24681357')",
         "0,Authentication succeeded"},
        {"return (token.cns_hcard:verify_pin_cns('00000000', false))", "1"},
        {"return token:reverify_main_pin()", notLoggedIn},
        {"return token.cached_main_pin", "nil"},
        {"return token:reverify_main_pin()", notLoggedIn},
    });
    EXPECT_EQ(Counters(dump), "pin1 1 pin2 3\n");
}

// A DS PIN that refuses the change (63C2) has the CNS PIN put back; when that restore fails too
// (an error, or the card refusing the new value), the card keeps the new CNS PIN and the cache
// follows it: a re-verification after the card forgot the login sends the card's PIN, which
// passes, and never the value the card no longer has.
TEST(PcscToken, FailedRestoreCachesTheCardsPin) {
    const std::string pinIncorrect = std::to_string(CKR_PIN_INCORRECT);
    for (const std::string restoreAnswer : {"6A80", "63C1"}) {
        SCOPED_TRACE(restoreAnswer);
        PcscLab lab;
        peerkit::TempDir dump;
        CardEmulator card(lab, ModelCard({"--dump", dump.path().string()}));
        // The CNS change and the DS change go through; the restore after them fails.
        card.control("fail-after 2 24 " + restoreAnswer);
        ExpectTokenCases({
            {"return token:verify_pin('12345678', CKU.USER)", "0"},
            {"return token:change_pin('12345678', '24681357')", pinIncorrect},
            {"return token.cached_main_pin == '24681357'", "true"},
            // A wrong attempt drops the card's login; the cached PIN then verifies again.
            {"return (token.cns_hcard:verify_pin_cns('00000000', false))", "1"},
            {"return token:reverify_main_pin()", "0"},
            {"return (token.cns_hcard:verify_pin_cns('12345678', false))", "1"},
            {"return (token.cns_hcard:verify_pin_cns('24681357', false))", "0"},
        });
        EXPECT_EQ(Counters(dump), "pin1 3 pin2 2\n");
    }
}

// testing/pin-dialog's stand-in for the PIN dialog, installed beside the module: each dialog or
// message shows the answer given last; arguments() names what was shown last.
class PinDialog {
public:
    explicit PinDialog(const ModuleCopy& module)
        : script_(module.path().string() + "_pin.py"), env_("PIN_STUB_DIR", dir_.path().string()) {
        std::filesystem::copy_file(NEXA_SOURCE_DIR "/testing/pin-dialog/pin_stub.py", script_);
    }
    void answer(const std::string& text) { peerkit::writeFile(dir_ / "answer", text); }
    std::string arguments() const {
        std::string text = peerkit::readFile<std::string>(dir_ / "argv");
        text = text.substr(text.find('\n') + 1);
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }

private:
    peerkit::TempDir dir_;
    std::string script_;
    ScopedEnv env_;
};

// With the PIN dialog installed the DS PIN's values come from it: a change of both PINs, a
// cancelled dialog or a refused DS PIN putting the CNS PIN back (with the message shown), and the
// unblock dialog after an SO login.
TEST(PcscToken, PinDialogPaths) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string()}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    PinDialog dialog(module);
    CardSession s(module);
    ASSERT_EQ(s.login("12345678"), CKR_OK);

    const struct {
        std::string answer;
        std::string newPin;
        CK_RV rv;
        std::string shown;
        std::string counters;
    } changes[] = {
        {"1 87654321 24681357", "11112222", CKR_OK, "changepin", "pin1 3 pin2 3\n"},
        {"0", "33334444", CKR_FUNCTION_FAILED, "changepin", "pin1 3 pin2 3\n"},
        {"1 99999999 55556666", "33334444", CKR_PIN_INCORRECT, "message 8", "pin1 3 pin2 2\n"},
    };
    std::string pin = "12345678";
    for (const auto& c : changes) {
        SCOPED_TRACE(c.answer);
        dialog.answer(c.answer);
        EXPECT_EQ(s.setPin(pin, c.newPin), c.rv);
        EXPECT_EQ(dialog.arguments(), c.shown);
        EXPECT_EQ(Counters(dump), c.counters);
        if (c.rv == CKR_OK)
            pin = c.newPin;
        EXPECT_EQ(s.logout(), CKR_OK);
        EXPECT_EQ(s.login(pin), CKR_OK);
    }
    ASSERT_EQ(SignInit(module.f, s.handle(), "DS User Private Key 0"), CKR_OK);
    EXPECT_EQ(ContextLogin(module.f, s.handle(), "24681357"), CKR_OK);
    EXPECT_EQ(s.logout(), CKR_OK);

    dialog.answer("1 55667788 66667777");
    ASSERT_EQ(s.login("11223344", CKU_SO), CKR_OK);
    EXPECT_EQ(s.initPin("77778888"), CKR_OK);
    EXPECT_EQ(dialog.arguments(), "unblockpin");
    EXPECT_EQ(s.logout(), CKR_OK);
    ASSERT_EQ(s.login("77778888"), CKR_OK);
    ASSERT_EQ(SignInit(module.f, s.handle(), "DS User Private Key 0"), CKR_OK);
    EXPECT_EQ(ContextLogin(module.f, s.handle(), "66667777"), CKR_OK);
    ExpectNotTraced(module, {"12345678", "24681357", "11112222", "55667788", "66667777"});
}

// The dialog installed but turned off (dspinusegui=false), and dspiniscnspin unset: C_SetPIN
// changes the CNS PIN alone.
TEST(PcscToken, DialogOffLeavesTheDsPin) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string(), "--pin2", "12345678"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt).withConf("dspinusegui=false\n"));
    PinDialog dialog(module);
    CardSession s(module);
    ASSERT_EQ(s.login("12345678"), CKR_OK);
    card.clearLog();
    EXPECT_EQ(s.setPin("12345678", "24681357"), CKR_OK);
    for (const auto& command : card.commands())
        EXPECT_NE(command.rfind("0c24", 0), 0u) << command;
    ASSERT_EQ(SignInit(module.f, s.handle(), "DS User Private Key 0"), CKR_OK);
    EXPECT_EQ(ContextLogin(module.f, s.handle(), "12345678"), CKR_OK);
}

// The first listing of a token as a host makes it: token information, a session, every object
// and its value. False when a call failed.
bool ListEverything(CK_FUNCTION_LIST_PTR f) {
    CK_TOKEN_INFO info;
    CK_SESSION_HANDLE session;
    if (f->C_GetTokenInfo(0, &info) != CKR_OK ||
        f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    bool ok = f->C_FindObjectsInit(session, nullptr, 0) == CKR_OK &&
              f->C_FindObjects(session, found, 64, &count) == CKR_OK;
    f->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; ok && i < count; ++i) {
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        const CK_RV rv = f->C_GetAttributeValue(session, found[i], &value, 1);
        ok = rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return ok && count > 0;
}

// The card gone after the n-th command of the first listing (n from its first to its last
// command): an error, and the slot shows no token; the module neither crashes nor waits.
TEST(PcscToken, CardPulledAfterTheNthCommand) {
    PcscLab lab;
    size_t total = 0;
    {
        CardEmulator card(lab, ModelCard());
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        card.clearLog();
        ASSERT_TRUE(ListEverything(module.f));
        total = card.commands().size();
    }
    ASSERT_GT(total, 8u);
    for (size_t n : {size_t(0), size_t(1), total / 3, total / 2, total - 1}) {
        SCOPED_TRACE(n);
        CardEmulator card(lab, ModelCard({"--pull-after", std::to_string(n)}));
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        EXPECT_FALSE(ListEverything(module.f));
        EXPECT_TRUE(PcscLab::waitForCard(card.reader(), false));
        CK_SLOT_INFO slot;
        ASSERT_EQ(module.f->C_GetSlotInfo(0, &slot), CKR_OK);
        EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    }
}

// pcscd stopped under the module: errors, no crash; started again, the card is seen without
// C_Finalize.
TEST(PcscToken, PcscdStoppedAndStartedAgain) {
    std::optional<PcscLab> lab(std::in_place);
    std::optional<CardEmulator> card(std::in_place, *lab, ModelCard());
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(ListEverything(module.f));

    card.reset();
    lab.reset();
    CK_SLOT_INFO slot;
    const CK_RV stopped = module.f->C_GetSlotInfo(0, &slot);
    EXPECT_TRUE(stopped != CKR_OK || (slot.flags & CKF_TOKEN_PRESENT) == 0) << stopped;
    CK_TOKEN_INFO info;
    EXPECT_NE(module.f->C_GetTokenInfo(0, &info), CKR_OK);

    lab.emplace();
    card.emplace(*lab, ModelCard());
    ASSERT_EQ(module.f->C_GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    EXPECT_TRUE(ListEverything(module.f));
}

// The environment entries of peerkit::sanitizerEnvironment() for the programs started next.
class SanitizerForChildren {
public:
    SanitizerForChildren() {
        for (const auto& entry : peerkit::sanitizerEnvironment()) {
            const size_t equals = entry.find('=');
            entries_.push_back(
                std::make_unique<ScopedEnv>(entry.substr(0, equals), entry.substr(equals + 1)));
        }
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> entries_;
};

// PyKCS11 as the module's host (pkcs11/module/tests/pykcs11_card.py): PINs and their counters
// (equal CNS and DS PINs, changed together), objects and certificates, the card taken out
// mid-session (waitslotevent=true) and put back.
TEST(PcscToken, PyKcs11Host) {
    PcscLab lab;
    peerkit::TempDir dump;
    CardEmulator card(lab, ModelCard({"--dump", dump.path().string(), "--pin2", "12345678"}));
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt).withConf("waitslotevent=true\n"));
    SanitizerForChildren sanitizer;
    peerkit::ChildProcess host({"/usr/bin/python3",
                                NEXA_SOURCE_DIR "/pkcs11/module/tests/pykcs11_card.py",
                                module.path().string(), dump.path().string()});
    EXPECT_EQ(host.readLine(), "pull");
    card.pull();
    host.send("done");
    EXPECT_EQ(host.readLine(), "insert");
    card.insert();
    host.send("done");
    EXPECT_EQ(host.readLine(), "all checks passed");
    EXPECT_EQ(host.wait(), 0);
    ExpectNotTraced(module, {"13131313", "12345678", "24681357", NEXA_SM_KEY});
}

// p11-kit and NSS (through p11-kit's proxy module) as hosts, run as an unprivileged user (a user
// namespace maps this test's user to 1000: p11-kit ignores user configuration for root) whose
// private configuration (XDG_CONFIG_HOME) names the module; only this module and p11-kit's own.
// p11-kit hangs in its module loading with the address sanitizer's runtime preloaded, even
// without this module: the test runs in builds without sanitizers.
TEST(PcscToken, P11KitAndNssHosts) {
    if (!peerkit::sanitizerEnvironment().empty())
        GTEST_SKIP() << "p11-kit does not run with the sanitizer runtime preloaded";
    PcscLab lab;
    CardEmulator card(lab, ModelCard());
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    peerkit::TempDir home;
    std::filesystem::create_directories(home / "config/pkcs11/modules");
    peerkit::writeFile(home / "config/pkcs11/modules/nexapki.module",
                       "module: " + module.path().string() + "\n");
    for (const char* other : {"opensc-pkcs11", "softhsm2"})
        peerkit::writeFile(home / "config/pkcs11/modules" / (std::string(other) + ".module"),
                           "enable-in: none\n");
    std::filesystem::create_directories(home / "nss");
    const std::vector<std::string> environment = {PcscLab::clientEnvironment(),
                                                  "HOME=" + home.path().string(),
                                                  "XDG_CONFIG_HOME=" + (home / "config").string()};
    auto asUser = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(),
                    {"timeout", "120", "unshare", "--user", "--map-user=1000", "--map-group=1000"});
        return peerkit::run(argv, {}, environment, peerkit::StandardError::InOutput);
    };

    const auto modules = asUser({"p11-kit", "list-modules"});
    EXPECT_EQ(modules.status, 0) << modules.output;
    for (const char* line :
         {"nexapki: ", "    token: CNS\n", "        serial-number: 1234567890123456"})
        EXPECT_TRUE(Contains(modules.output, line)) << line << "\n" << modules.output;

    const std::string db = "sql:" + (home / "nss").string();
    std::string proxy = peerkit::runOk({"pkg-config", "--variable=proxy_module", "p11-kit-1"});
    proxy.erase(proxy.find_last_not_of('\n') + 1);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"certutil", "-N", "-d", db, "--empty-password"},
             {"modutil", "-add", "p11-kit-proxy", "-libfile", proxy, "-dbdir", db, "-force"}}) {
        const auto run = asUser(step);
        ASSERT_EQ(run.status, 0) << step.front() << "\n" << run.output;
    }
    const auto certificates = asUser({"certutil", "-L", "-h", "all", "-d", db});
    EXPECT_EQ(certificates.status, 0) << certificates.output;
    EXPECT_TRUE(Contains(certificates.output, "CNS:CNS User Certificate")) << certificates.output;
}

}  // namespace
