// The PC/SC slot driver and the CNS-profile token class as pkcs11-tool sees them, over pcscd,
// vsmartcard-vpcd and the card model testing/pcsc/cns_card.py of the test card lab.
#include "module_copy.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

const char* kCardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";

// The card model with the DS application's secure-messaging key that the module uses by default.
CardOptions ModelCard(std::vector<std::string> arguments = {}) {
    CardOptions options;
    options.model = kCardModel;
    options.modelArguments = {"--ds-key", NEXA_SM_KEY};
    options.modelArguments.insert(options.modelArguments.end(), arguments.begin(),
                                  arguments.end());
    return options;
}

peerkit::ProgramResult PkcsTool(const ModuleCopy& module, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module.path().string()});
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    environment.push_back(PcscLab::clientEnvironment());
    return peerkit::run(arguments, {}, environment, peerkit::StandardError::InOutput);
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
        {{"--ds-root", "3F00"}, "", {"  token label        : CNS", "  pin min/max        : 5/8"}, {}},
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
            EXPECT_TRUE(Contains(listing.output, line))
                << line << "\n" << listing.output << module.trace();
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

}  // namespace
