// The PC/SC slot driver and the CNS-profile token class as pkcs11-tool sees them, over pcscd,
// vsmartcard-vpcd and the card model testing/pcsc/cns_card.py of the test card lab.
#include "pcsc_card_tools.h"

#include <gtest/gtest.h>

#include <cctype>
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

}  // namespace
