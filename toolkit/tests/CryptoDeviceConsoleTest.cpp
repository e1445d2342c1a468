// The texts of PKCS#11 values, the device's queries and its console utilities, on softhsm2 tokens
// seeded by pkcs11-tool and PyKCS11, with pkcs11-tool, the p11-kit header and the OpenSC spy as
// judges and the forwarding module posing as other vendors.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

using namespace peerkit;

namespace {

// Handed to initToken together with a literal length of 8, so a PIN of another length needs those
// calls changed too.
const char* const soPin = "12345678";

// Takes ownership of the array: unique_ptr<char[]> frees it with delete[] once it is copied, so a
// pointer must be passed here only once. A null comes back as "(null)", because building a
// std::string from null is undefined and the comparison would not get to report anything.
std::string text(char* newText) {
    std::unique_ptr<char[]> owned(newText);
    return owned ? std::string(owned.get()) : std::string("(null)");
}

// Only a cast: nothing is copied, so the result is valid just as long as the string it points
// into.
const CK_UTF8CHAR* utf8(const char* s) {
    return reinterpret_cast<const CK_UTF8CHAR*>(s);
}

// A blank-padded field of a PKCS#11 structure, without its padding.
template <size_t n>
std::string trimmed(const CK_UTF8CHAR (&field)[n]) {
    // Takes all n characters by count, since these fields carry no terminating null to stop at.
    std::string s(reinterpret_cast<const char*>(field), n);
    // For an all-blank field find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// ---- Texts --------------------------------------------------------------------------------------

TEST(CryptokiTexts, ResultCodesReadInItalian) {
    struct Row {
        CK_RV rv;
        const char* text;
    };
    // Besides known codes, the rows take a gap (0x4), the value next to the vendor one
    // (0x80000001) and a code with only bit 63 set. Cut to 32 bits, that last one would be 0 and
    // read "OK", so it shows that the full width is looked at.
    for (const Row& row :
         {Row{0x0, "OK"}, Row{0x3, "identificatore dello slot non valido"},
          Row{0x9, "e' necessario creare threads"}, Row{0x50, "funzione  cancellata"},
          Row{0x51, "nessuna funzione parallella"}, Row{0xA0, "PIN non corretto"},
          Row{0xB4, "sessione parallella non supportata"},
          Row{0xB8, "una sessione di lettura/scrittuta esiste gia'"},
          Row{0xF1, "lunghezza della chiave di unwrapping non vaida"},
          Row{0x1A1, "mutex non bloccato"}, Row{0x80000000, "definito dal produttore"},
          Row{0x4, "errore sconosciuto"}, Row{0x80000001, "errore sconosciuto"},
          Row{0x8000000000000000, "errore sconosciuto"}})
        EXPECT_EQ(text(CryptokiLibrary::resultText(row.rv)), row.text) << std::hex << row.rv;

    int known = 0;
    // Each code whose text is not the fallback adds 1, since the comparison yields a bool.
    for (CK_RV rv = 0; rv < 0x400; ++rv)
        known += text(CryptokiLibrary::resultText(rv)) != "errore sconosciuto";
    // The extra 1 stands for 0x80000000, which lies above the scanned range, so 83 texts are
    // expected below 0x400. A text added to or dropped from the table has to change this total.
    EXPECT_EQ(known + 1, 84);
}

// The CKM_ macros of p11-kit's PKCS#11 header, by name.
std::map<std::string, CK_ULONG> headerMechanisms() {
    // If the header cannot be opened the content stays empty and so does the map; the caller's
    // check on the map's size catches that.
    std::ifstream header("/usr/include/p11-kit-1/p11-kit/pkcs11.h");
    std::stringstream content;
    content << header.rdbuf();
    const std::string s = content.str();
    std::map<std::string, CK_ULONG> macros;
    const std::regex plain(R"(#define\s+(CKM_\w+)\s+\((0x[0-9a-fA-F]+|\d+)UL\))");
    // Base 0 lets stoul pick hexadecimal or decimal from the prefix, as the pattern accepts both.
    for (std::sregex_iterator i(s.begin(), s.end(), plain), end; i != end; ++i)
        macros[(*i)[1]] = std::stoul((*i)[2], nullptr, 0);
    // Macros written as a shift need a pattern of their own. An exponent of 31, for instance,
    // gives 1UL << 31 = 0x80000000, the code tested beyond the contiguous range.
    const std::regex shifted(R"(#define\s+(CKM_\w+)\s+\(\(unsigned long\) \(1UL << (\d+)\)\))");
    for (std::sregex_iterator i(s.begin(), s.end(), shifted), end; i != end; ++i)
        macros[(*i)[1]] = 1UL << std::stoul((*i)[2]);
    return macros;
}

// Every name is a macro of the header for its code (either name where the header has two); only
// the rows the table gives in full carry "CKM_".
TEST(CryptokiTexts, MechanismNamesAreThoseOfTheHeader) {
    const std::map<std::string, CK_ULONG> macros = headerMechanisms();
    // Stops here when the header is absent or is no longer written the way the two patterns
    // expect; otherwise the first lookup below would fail and blame a mechanism name.
    ASSERT_GT(macros.size(), 300u);
    const std::set<CK_ULONG> withPrefix = {0xB,    0xD,    0x251,  0x252,  0x261, 0x262,
                                           0x271,  0x272,  0x393,  0x394,  0x395, 0x1080,
                                           0x1081, 0x1082, 0x1083, 0x1084, 0x1085};
    std::vector<CK_ULONG> codes;
    // Scans the whole range rather than a list of known codes, so a name given to a wrong code
    // shows up as well.
    for (CK_ULONG code = 0; code < 0x3000; ++code)
        codes.push_back(code);
    codes.push_back(0x80000000);
    int named = 0;
    for (CK_ULONG code : codes) {
        const std::string name = text(CryptokiLibrary::mechanismName(code));
        if (name == "Unknown Mechanism")
            continue;
        // Counted before the special case below, so 0x3A1 is part of the total.
        ++named;
        if (code == 0x3A1) {
            EXPECT_EQ(name, "PBE_MD5_DES_CBPBE_MD5_DES_CBC");
            continue;
        }
        // Compares two truth values, so it fails both when a listed code lacks the prefix and when
        // an unlisted one has it.
        EXPECT_EQ(name.rfind("CKM_", 0) == 0, withPrefix.count(code) == 1) << name;
        const std::string macro = name.rfind("CKM_", 0) == 0 ? name : "CKM_" + name;
        // Looks up by name and then compares the code. Going from code to name would be ambiguous,
        // as two macros may share one value.
        auto found = macros.find(macro);
        // Has to be an ASSERT: the next line dereferences the iterator, which must not be end().
        ASSERT_NE(found, macros.end()) << macro;
        EXPECT_EQ(found->second, code) << macro;
    }
    EXPECT_EQ(named, 172);
    // The loop above accepts either of two macros with the same value; these rows fix which one is
    // returned. 0x1040, for example, could also be EC_KEY_PAIR_GEN. The last row is a code without
    // a name.
    for (const auto& [code, name] : std::map<CK_ULONG, std::string>{{0x220, "SHA_1"},
                                                                    {0x1085, "CKM_AES_CBC_PAD"},
                                                                    {0x320, "CAST5_KEY_GEN"},
                                                                    {0x3A4, "PBE_MD5_CAST128_CBC"},
                                                                    {0x3A5, "PBE_SHA1_CAST5_CBC"},
                                                                    {0x1040, "ECDSA_KEY_PAIR_GEN"},
                                                                    {0x80000000, "VENDOR_DEFINED"},
                                                                    {0x361, "Unknown Mechanism"}})
        EXPECT_EQ(text(CryptokiLibrary::mechanismName(code)), name);
}

TEST(CryptokiTexts, NamesStatesAndFlags) {
    EXPECT_EQ(text(CryptokiLibrary::keyTypeName(0x2)), "HD");
    EXPECT_EQ(text(CryptokiLibrary::keyTypeName(0x1E)), "CDMF");
    // AES has no name in this table. expectedEntries relies on the same answer when it builds the
    // text of a secret key.
    EXPECT_EQ(text(CryptokiLibrary::keyTypeName(CKK_AES)), "Unknown type");
    EXPECT_EQ(text(CryptokiLibrary::keyTypeName(0x80000000)), "VENDOR DEFINED");
    EXPECT_EQ(text(CryptokiLibrary::certificateTypeName(1)), "X509 Attribute");
    EXPECT_EQ(text(CryptokiLibrary::certificateTypeName(3)), "Unknown type");
    CK_SESSION_INFO session{};
    session.state = CKS_RW_SO_FUNCTIONS;
    // 0x100 is no session flag, and the text below must leave it out without a trace.
    session.flags = CKF_RW_SESSION | CKF_SERIAL_SESSION | 0x100;
    EXPECT_EQ(text(CryptokiLibrary::sessionStateText(&session)), "RW_SO_FUNCTIONS");
    EXPECT_EQ(text(CryptokiLibrary::sessionFlagsText(&session)), "RW_SESSION SERIAL_SESSION ");
    // One past CKS_RW_SO_FUNCTIONS, the highest state, so it tests the upper end of the range.
    session.state = 5;
    EXPECT_EQ(text(CryptokiLibrary::sessionStateText(&session)), "Unknown State");

    CK_TOKEN_INFO token{};
    // 0x405 is 0x400 + 0x4 + 0x1, that is TOKEN_INITIALIZED, LOGIN_REQUIRED and RNG, and the text
    // lists them from the lowest bit up.
    token.flags = 0x405;
    EXPECT_EQ(text(CryptokiLibrary::tokenFlagsText(&token)),
              "RNG LOGIN_REQUIRED TOKEN_INITIALIZED ");
    // A bit without a name gives an empty string, not null; text() would turn null into "(null)".
    token.flags = 0x10;
    EXPECT_EQ(text(CryptokiLibrary::tokenFlagsText(&token)), "");
    // Every flag at once fits, each name once, in ascending order.
    token.flags = ~CK_FLAGS(0);
    const std::string all = text(CryptokiLibrary::tokenFlagsText(&token));
    // Each name is followed by one blank, the last included, so 18 blanks mean 18 names.
    EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 18);
    EXPECT_EQ(all.rfind("RNG WRITE_PROTECTED LOGIN_REQUIRED ", 0), 0u);
    // 35 is the length of the last two names with their blanks: 14 for SO_PIN_LOCKED and 21 for
    // SO_PIN_TO_BE_CHANGED.
    EXPECT_EQ(all.substr(all.size() - 35), "SO_PIN_LOCKED SO_PIN_TO_BE_CHANGED ");
    CK_SLOT_INFO slot{};
    slot.flags = ~CK_FLAGS(0);
    EXPECT_EQ(text(CryptokiLibrary::slotFlagsText(&slot)),
              "TOKEN_PRESENT REMOVABLE_DEVICE HW_SLOT ");
    CK_MECHANISM_INFO mechanism{};
    // 0x80000001 joins the lowest flag, HW, with the highest, EXTENSION; the key pair flag lies
    // between them and must come out between them.
    mechanism.flags = 0x80000001 | CKF_GENERATE_KEY_PAIR;
    EXPECT_EQ(text(CryptokiLibrary::mechanismFlagsText(&mechanism)),
              "HW GENERATE_KEY_PAIR EXTENSION ");
}

// ---- State and queries --------------------------------------------------------------------------

TEST(CryptoDeviceState, LastResultInTextAndHex) {
    // Declared before the device, here and in the tests below, so that it is destroyed after it.
    SoftHsmToken token;
    DeviceOver d(softhsmModule);
    // The device has not been opened, so the lookup returns handle 0 and leaves 0x101 as the last
    // result, which the hex text pads to eight digits.
    EXPECT_EQ(d->privateKeyHandleById(utf8("\x01"), 1), 0u);
    EXPECT_EQ(text(d->lastRvHex()), "00000101");
    EXPECT_EQ(text(d->lastRvText()), "utente non loggato");

    // Vendor-defined results may use all 64 bits.
    DeviceOver wide(NEXA_VENDOR_RESULT_MODULE);
    // The result is already there after construction, without a further call. In hex it takes
    // sixteen digits where smaller values take eight, so nothing of the upper half is lost.
    EXPECT_EQ(wide->getLastRv(), 0x8000000000000123u);
    EXPECT_EQ(text(wide->lastRvHex()), "8000000000000123");
    EXPECT_EQ(text(wide->lastRvText()), "errore sconosciuto");
}

// pkcs11-tool -I, -L and -M in the key: value form it prints.
struct ToolView {
    // Keyed by the words the tool puts in front of each value, such as "Manufacturer".
    std::map<std::string, std::string> library;
    struct Slot {
        std::string description, label, flags;
        // True until the tool's "uninitialized" line is met, as no line is looked for that says
        // the opposite.
        bool initialized = true;
    };
    std::vector<Slot> slots;
    struct Mechanism {
        std::string name;
        // Both stay 0 when the tool prints no keySize for the mechanism, and are compared as 0
        // with the device's figures.
        CK_ULONG minKey = 0, maxKey = 0;
        std::set<std::string> flags;
    };
    std::vector<Mechanism> mechanisms;
};

// Reads the output line by line. A "Slot" line opens an entry and the token lines after it fill
// the latest entry, so they depend on a slot line having come first; lines that fit no pattern are
// ignored.
ToolView toolView(SoftHsmToken& token) {
    ToolView view;
    std::istringstream info(token.toolResult({"-I", "-L"}).output);
    std::string line;
    std::smatch m;
    while (std::getline(info, line)) {
        if (std::regex_match(line, m,
                             std::regex(R"((Cryptoki version|Manufacturer|Library)\s+(.*))")))
            view.library[m[1]] = m[2];
        else if (std::regex_match(line, m, std::regex(R"(Slot \d+ \(0x[0-9a-f]+\): (.*))")))
            view.slots.push_back({m[1], "", "", true});
        else if (std::regex_match(line, m, std::regex(R"(  token label\s+: (.*))")))
            view.slots.back().label = m[1];
        else if (std::regex_match(line, m, std::regex(R"(  token flags\s+: (.*))")))
            view.slots.back().flags = m[1];
        else if (line.find("token state:   uninitialized") != std::string::npos)
            view.slots.back().initialized = false;
    }
    std::istringstream mechanisms(token.toolResult({"-M"}).output);
    // Group 1 is the name, 3 and 4 the key sizes, 5 the flags with their leading comma. "  X,
    // keySize={16,32}, encrypt, decrypt" gives X, 16, 32 and ", encrypt, decrypt". The name stops
    // at the first comma, and lines not indented by two blanks do not match.
    const std::regex row(R"(  ([^,]+)(, keySize=\{(\d+),(\d+)\})?((, [\w ]+)*))");
    while (std::getline(mechanisms, line)) {
        if (!std::regex_match(line, m, row))
            continue;
        ToolView::Mechanism mechanism{m[1], 0, 0, {}};
        // Without this test stoul would be given an empty string and throw.
        if (m[2].matched) {
            mechanism.minKey = std::stoul(m[3]);
            mechanism.maxKey = std::stoul(m[4]);
        }
        std::istringstream flags(m[5]);
        std::string flag;
        // The text starts with a comma, so the first piece is empty; it is dropped below.
        while (std::getline(flags, flag, ',')) {
            flag.erase(0, flag.find_first_not_of(' '));
            if (!flag.empty())
                mechanism.flags.insert(flag);
        }
        view.mechanisms.push_back(mechanism);
    }
    return view;
}

// The flags pkcs11-tool names, in our words ("login required" is LOGIN_REQUIRED, "PIN
// initialized" USER_PIN_INITIALIZED).
std::set<std::string> ourWords(const std::string& toolFlags) {
    // Splits at commas and turns each piece into one of our flag names, so that the result can be
    // compared as a set with wordsOf.
    std::set<std::string> words;
    std::istringstream in(toolFlags);
    std::string word;
    while (std::getline(in, word, ',')) {
        // The blank after the comma has to go first: it would defeat the "other flags" test and
        // later become a leading underscore.
        word.erase(0, word.find_first_not_of(' '));
        // This piece holds a raw number instead of a name; the caller removes the matching name
        // from the device's side.
        if (word.rfind("other flags", 0) == 0)
            continue;
        std::transform(word.begin(), word.end(), word.begin(),
                       [](char c) { return c == ' ' ? '_' : char(std::toupper(c)); });
        words.insert(word == "PIN_INITIALIZED" ? "USER_PIN_INITIALIZED" : word);
    }
    return words;
}

// Reading with >> skips the blank that ends the flag texts, so no empty word appears. The set
// drops the order, which the tool need not share.
std::set<std::string> wordsOf(const std::string& flagsText) {
    std::set<std::string> words;
    std::istringstream in(flagsText);
    std::string word;
    while (in >> word)
        words.insert(word);
    return words;
}

// The mechanism flags both name, in pkcs11-tool's words.
const char* const mechanismFlagWords[] = {
    "hw",           "encrypt", "decrypt",        "digest",   "sign",
    "sign_recover", "verify",  "verify_recover", "generate", "generate_key_pair",
    "wrap",         "unwrap",  "derive"};

TEST(CryptoDeviceQueries, AgreeWithPkcs11Tool) {
    SoftHsmToken token;
    // Taken before the device opens its session, so the tool's view is complete before the
    // comparison starts.
    const ToolView view = toolView(token);
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());

    CK_INFO info;
    // The structure belongs to the caller; on success the same pointer comes back.
    ASSERT_EQ(d->getLibraryInfo(&info), &info);
    // at() throws if the tool's line was not recognised, so a change in its output fails the test
    // instead of comparing with an empty text.
    EXPECT_EQ(trimmed(info.manufacturerID), view.library.at("Manufacturer"));
    std::ostringstream described;
    // The version parts are unsigned chars and would be streamed as characters without the casts.
    described << trimmed(info.libraryDescription) << " (ver " << int(info.libraryVersion.major)
              << "." << int(info.libraryVersion.minor) << ")";
    EXPECT_EQ(described.str(), view.library.at("Library"));
    EXPECT_EQ(std::to_string(info.cryptokiVersion.major) + "." +
                  std::to_string(info.cryptokiVersion.minor),
              view.library.at("Cryptoki version"));

    // Must stop the test on a difference, since the loop uses one index for both lists.
    ASSERT_EQ(d->getSlotCount(), view.slots.size());
    for (unsigned i = 0; i < view.slots.size(); ++i) {
        // The device returns new structures that the caller has to delete, hence the unique_ptrs.
        std::unique_ptr<CK_SLOT_INFO> slot(d->getSlotInfo(i));
        std::unique_ptr<CK_TOKEN_INFO> tokenInfo(d->getTokenInfo(i));
        ASSERT_TRUE(slot && tokenInfo);
        EXPECT_EQ(trimmed(slot->slotDescription), view.slots[i].description);
        EXPECT_EQ(text(d->slotFlagsText(slot.get())), "TOKEN_PRESENT ");
        const std::string flags = text(d->tokenFlagsText(tokenInfo.get()));
        EXPECT_EQ(flags.find("TOKEN_INITIALIZED") != std::string::npos, view.slots[i].initialized);
        // A token that is not initialised is compared by its description and that one flag; label
        // and further flags are left aside.
        if (!view.slots[i].initialized)
            continue;
        EXPECT_EQ(trimmed(tokenInfo->label), view.slots[i].label);
        std::set<std::string> ours = wordsOf(flags);
        ours.erase("RESTORE_KEY_NOT_NEEDED");  // pkcs11-tool shows it as "other flags=0x20"
        EXPECT_EQ(ours, ourWords(view.slots[i].flags));
    }

    CK_ULONG count = 0;
    std::unique_ptr<CK_MECHANISM_TYPE[]> list(d->getMechanismList(0, &count));
    ASSERT_TRUE(list);
    ASSERT_EQ(count, view.mechanisms.size());
    // The two sides do not name all mechanisms alike, so rows are compared by key sizes and flags,
    // as in "16,32 encrypt decrypt". Several mechanisms can have equal rows; a multiset keeps
    // their number, where a set would hide a missing one.
    std::multiset<std::string> toolRows, ourRows;
    for (const ToolView::Mechanism& m : view.mechanisms) {
        std::string row = std::to_string(m.minKey) + "," + std::to_string(m.maxKey);
        // Going through the fixed list puts the flags in the same order on both sides and leaves
        // out those that only one side names.
        for (const char* flag : mechanismFlagWords)
            row += m.flags.count(flag) ? std::string(" ") + flag : "";
        toolRows.insert(row);
    }
    int sameName = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::unique_ptr<CK_MECHANISM_INFO> mechanism(d->getMechanismInfo(0, list[i]));
        ASSERT_TRUE(mechanism);
        std::string row =
            std::to_string(mechanism->ulMinKeySize) + "," + std::to_string(mechanism->ulMaxKeySize);
        const std::string flags = text(d->mechanismFlagsText(mechanism.get()));
        for (const char* flag : mechanismFlagWords) {
            std::string upper = flag;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            // The blanks on both sides make it a match of whole words: " SIGN " is not found in "
            // SIGN_RECOVER ".
            row += (" " + flags).find(" " + upper + " ") != std::string::npos
                       ? std::string(" ") + flag
                       : "";
        }
        ourRows.insert(row);
        // pkcs11-tool's names are the mechanism names with dashes.
        std::string name = text(d->mechanismName(list[i]));
        name.erase(0, name.rfind("CKM_", 0) == 0 ? 4 : 0);
        std::replace(name.begin(), name.end(), '_', '-');
        sameName += std::any_of(view.mechanisms.begin(), view.mechanisms.end(),
                                [&](const ToolView::Mechanism& m) { return m.name == name; });
    }
    EXPECT_EQ(ourRows, toolRows);
    // Only a lower bound, because the names need not agree for each code; it shows that the names
    // belong to the listed codes at all, which the rows cannot.
    EXPECT_GT(sameName, 20);
}

TEST(CryptoDeviceQueries, SessionStateAndLogin) {
    SoftHsmToken token;
    {
        // The block destroys this device before the second one is made over the forwarding module.
        DeviceOver d(softhsmModule);
        EXPECT_EQ(d->isUserLoggedIn(), 0);
        ASSERT_TRUE(d.open());
        // Yes is 255 in this interface, not 1, and no is 0; the calls that report success do the
        // same.
        EXPECT_EQ(d->isUserLoggedIn(), 255);
        std::unique_ptr<CK_SESSION_INFO> session(d->getSessionInfo());
        ASSERT_TRUE(session);
        EXPECT_EQ(text(d->sessionStateText(session.get())), "RO_USER_FUNCTIONS");
        EXPECT_EQ(text(d->sessionFlagsText(session.get())), "SERIAL_SESSION ");
        EXPECT_EQ(d->closeSession(), 255);
        EXPECT_EQ(d->isUserLoggedIn(), 0);
        // Once the session is closed both queries answer null, the key table too, as this device
        // preloads its objects by default.
        EXPECT_EQ(d->getSessionInfo(), nullptr);
        EXPECT_EQ(d->peekPrivateKeys(), nullptr);
    }
    // A token that asks for no login gets a public session.
    forwardTo(softhsmModule);
    // Set before the device is constructed, so the module finds it from its first call.
    setenv("NEXA_FORWARD_NO_LOGIN_FLAGS", "1", 1);
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    // open() succeeds without a login, so an open device and a logged-in user are two separate
    // things.
    EXPECT_EQ(d->isUserLoggedIn(), 0);
    // Without preloading the tables outlive the session.
    d->setPreloadObjects(false);
    EXPECT_EQ(d->closeSession(), 255);
    EXPECT_NE(d->peekPrivateKeys(), nullptr);
}

// Slot indexes outside the slot list answer null or 0 with CKR_SLOT_ID_INVALID, asking nothing.
TEST(CryptoDeviceQueries, SlotIndexOutsideTheListCallsNothing) {
    SoftHsmToken token;
    // The spy sits between the device and the module and logs the calls that pass, which is how
    // the test can tell that none was made.
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    DeviceOver d(spyModule);
    const CK_ULONG slots = d->getSlotCount();
    ASSERT_GT(slots, 0u);
    // Counted after getSlotCount, whose own calls must not weigh in the comparison at the end.
    const size_t callsBefore = readSpyLog(token.file("spy.log")).size();
    // -1 becomes the largest unsigned value, slots is the first index past the end, and INT32_MAX
    // + 1 is 0x80000000, which turns negative where an int is taken. A bounds check with the wrong
    // signedness would let one of them through.
    for (CK_ULONG index : {CK_ULONG(-1), slots, CK_ULONG(INT32_MAX) + 1}) {
        // An arbitrary value that must still be there afterwards: a refused call does not write
        // the count.
        CK_ULONG count = 7;
        EXPECT_EQ(d->getSlotInfo(unsigned(index)), nullptr);
        EXPECT_EQ(d->getTokenInfo(unsigned(index)), nullptr);
        EXPECT_EQ(d->getMechanismList(unsigned(index), &count), nullptr);
        EXPECT_EQ(count, 7u);
        EXPECT_EQ(d->getMechanismInfo(unsigned(index), CKM_SHA256), nullptr);
        EXPECT_EQ(d->initToken(int(index), utf8("label"), utf8(soPin), 8), 0);
        EXPECT_EQ(d->changePin(int(index), utf8(userPin), 4, utf8("4321"), 4), 0);
        EXPECT_EQ(d->getLastRv(), CKR_SLOT_ID_INVALID);
    }
    EXPECT_EQ(readSpyLog(token.file("spy.log")).size(), callsBefore);
}

// ---- Console utilities --------------------------------------------------------------------------

peerkit::ProgramResult console(const std::string& module, const std::string& command,
                               const std::string& input = "") {
    // Runs the utility as a program of its own, with the input as its standard input; by default
    // it gets none.
    return peerkit::run({NEXA_CONSOLE_UTILITY, module, command}, input);
}

// Entries of printObjects or of a removal list, by heading; each entry's number must count up from
// first, and is left out.
std::map<std::string, std::multiset<std::string>> entriesOf(const std::string& output, int first) {
    // Reads the list as headings, numbered first lines and tabbed lines that continue an entry.
    // Entries are kept in multisets, so the order within a section does not matter and equal
    // entries still count.
    std::map<std::string, std::multiset<std::string>> sections;
    std::istringstream in(output);
    std::string line, heading, entry;
    int expected = first;
    // Files the entry gathered so far under the current heading. It has to run before either of
    // them changes and once more at the end, or the last entry would be lost.
    auto flush = [&] {
        if (!entry.empty())
            sections[heading].insert(entry);
        entry.clear();
    };
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '\t') {
            EXPECT_FALSE(entry.empty()) << "a line outside any entry: " << line;
            entry += "\n" + line;
        } else if (std::regex_match(line, m, std::regex(R"((\d+):\t(.*))"))) {
            flush();
            // Numbers must follow one another without a gap; "0:\tRSA Key 1024 bits" is then kept
            // as "RSA Key 1024 bits", so that entries compare equal whatever their position.
            EXPECT_EQ(std::stoi(m[1]), expected++) << line;
            entry = m[2];
        } else {
            flush();
            // Anything that is neither tabbed nor numbered counts as a heading and restarts the
            // numbering. Callers with prompts in the output cut them off first.
            heading = line;
            expected = first;
        }
    }
    flush();
    return sections;
}

// The CKA_OBJECT_ID of the data object with the label, as PyKCS11 reads it.
std::string objectIdOf(const std::string& label) {
    // The label travels as a program argument, not inside the script, so it needs no Python
    // quoting. The [0] takes the first object found, so labels should be unique on the token.
    std::string hex = runOk(
        {"/usr/bin/python3", "-c",
         "import sys, PyKCS11\nfrom PyKCS11 import *\nlib = PyKCS11.PyKCS11Lib()\nlib.load('" +
             std::string(softhsmModule) +
             "')\ns = lib.openSession(lib.getSlotList(tokenPresent=True)[0])\ns.login('" + userPin +
             "')\no = s.findObjects([(CKA_CLASS, CKO_DATA), (CKA_LABEL, sys.argv[1])])[0]\n"
             "print(bytes(s.getAttributeValue(o, [CKA_OBJECT_ID])[0]).hex().upper())\n",
         label});
    // Removes the newline that print adds.
    hex.erase(hex.find_last_not_of('\n') + 1);
    return hex;
}

// What pkcs11-tool -O lists, written as the device prints its entries.
std::map<std::string, std::multiset<std::string>> expectedEntries(SoftHsmToken& token) {
    // One object as the tool lists it; fields it does not print stay empty.
    struct Object {
        std::string kind, type, label, id, bits, appId;
    };
    std::vector<Object> objects;
    std::istringstream in(token.tool({"--list-objects"}));
    std::string line;
    std::smatch m;
    // As in toolView, a line naming an object starts an entry and the label, ID and app_id lines
    // fill the latest one.
    while (std::getline(in, line)) {
        if (std::regex_match(
                line, m,
                std::regex(R"((Private Key|Public Key|Secret Key) Object; (\w+) ?(\d+ bits)?.*)")))
            objects.push_back({m[1], m[2], "", "", m[3], ""});
        else if (line.rfind("Certificate Object; type = X.509 cert", 0) == 0)
            objects.push_back({"Certificate", "X509", "", "", "", ""});
        else if (line.rfind("Data object", 0) == 0)
            objects.push_back({"Data", "", "", "", "", ""});
        else if (std::regex_match(line, m, std::regex(R"(  label:\s+'?([^']*)'?)")))
            objects.back().label = m[1];
        else if (std::regex_match(line, m, std::regex(R"(  ID:\s+(\w+))")))
            objects.back().id = m[1];
        else if (std::regex_match(line, m, std::regex(R"(  app_id:\s+([\d.]+))")))
            objects.back().appId = m[1];
    }
    auto has = [&](const std::string& kind, const std::string& id) {
        return std::any_of(objects.begin(), objects.end(),
                           [&](const Object& o) { return o.kind == kind && o.id == id; });
    };
    std::map<std::string, std::multiset<std::string>> sections;
    for (const Object& o : objects) {
        std::string id = o.id;
        std::transform(id.begin(), id.end(), id.begin(), ::toupper);
        // Follows keyTypeName, which has no name for AES.
        const std::string type = o.type == "AES" ? "Unknown type" : o.type;
        if (o.kind == "Private Key" || o.kind == "Public Key") {
            std::string bits = o.bits;
            // The size comes from the public key with the same ID, as the private key's own line
            // may lack it. A public key finds itself this way and keeps its size.
            for (const Object& pub : objects) {
                if (pub.kind == "Public Key" && pub.id == o.id)
                    bits = pub.bits;
            }
            // Only private keys are marked, and an equal ID is all it takes.
            const bool certified = o.kind == "Private Key" && has("Certificate", o.id);
            // For the seeded key with ID 01 this gives "RSA Certified Key 1024 bits", then its
            // label in quotes, then the ID, each of the latter on a tabbed line.
            sections[o.kind + "s"].insert(type + (certified ? " Certified Key " : " Key ") + bits +
                                          "\n\t\"" + o.label + "\"\n\t" + id);
        } else if (o.kind == "Secret Key") {
            sections["Secret Keys"].insert(type + " Key\n\t\"" + o.label + "\"\n\t" + id);
        } else if (o.kind == "Certificate") {
            sections["Certificates"].insert("X509 Certificate\n\t\"" + o.label + "\"\n\t" + id);
        } else {
            // Without an application ID the entry still ends in a newline and a tab, as the
            // printed one does.
            sections["Data"].insert("\"" + o.label + "\"\n\t" +
                                    (o.appId.empty() ? "" : objectIdOf(o.label)));
        }
    }
    return sections;
}

// Provides one object or more of each kind printed. Key 01 has a certificate and key 02 has none,
// so both wordings of a private key occur, and the ID a1b2 shows the change to capitals.
void seedObjects(SoftHsmToken& token) {
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "Signing key"});
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "02", "--label", "Other key"});
    // The certificate is made for a key of its own that is not written to the token here; only the
    // shared ID ties it to "Signing key".
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
           token.file("cert.key"), "-outform", "DER", "-out", token.file("cert.der"), "-subj",
           "/CN=Token Holder", "-days", "2"});
    token.tool({"--write-object", token.file("cert.der"), "--type", "cert", "--id", "01", "--label",
                "Signing cert"});
    token.tool({"--keygen", "--key-type", "AES:16", "--id", "a1b2", "--label", "Aes key"});
    writeFile(token.file("data.bin"), "hello, token\n");
    token.tool({"--write-object", token.file("data.bin"), "--type", "data", "--label", "Data one",
                "--application-id", "1.2.3.4"});
}

TEST(CryptoDeviceConsole, PrintsTheObjectsPkcs11ToolLists) {
    SoftHsmToken token;
    // An empty token prints nothing at all, not even headings.
    EXPECT_EQ(console(softhsmModule, "print").output, "");
    seedObjects(token);
    peerkit::ProgramResult r = console(softhsmModule, "print");
    ASSERT_EQ(r.status, 0);
    // The tables in their order, each heading once.
    size_t at = 0;
    for (const char* heading : {"\nPrivate Keys\n0:\t", "\nPublic Keys\n0:\t",
                                "\nSecret Keys\n0:\t", "\nCertificates\n0:\t", "\nData\n0:\t\""}) {
        const size_t found = r.output.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading;
        // The next search starts behind this heading, so headings in another order are not found.
        at = found + 1;
    }
    EXPECT_EQ(r.output.substr(r.output.size() - 19), "\"Data one\"\n\t2A0304\n");

    std::map<std::string, std::multiset<std::string>> printed = entriesOf(r.output, 0);
    std::map<std::string, std::multiset<std::string>> expected = expectedEntries(token);
    for (const char* kind : {"Private Keys", "Public Keys", "Secret Keys", "Certificates", "Data"})
        EXPECT_EQ(printed[kind], expected[kind]) << kind;

    // Closing the session lets the tables go.
    EXPECT_EQ(console(softhsmModule, "closed").output, "");
}

TEST(CryptoDeviceConsole, RemovesTheChosenObject) {
    SoftHsmToken token;
    for (const char* label : {"first", "second", "third"})
        token.tool({"--write-object", "/dev/null", "--type", "data", "--label", label});
    // Asks the token again through pkcs11-tool on each call, so it shows what is really stored and
    // not what the utility claims.
    auto labels = [&] {
        std::multiset<std::string> names;
        auto listed = expectedEntries(token);
        for (const std::string& entry : listed["Data"])
            names.insert(entry.substr(1, entry.find('"', 1) - 1));
        return names;
    };
    const std::string prompt = "\nWhich one? ";
    // Token objects are destroyed in read-write sessions.
    forwardAsTalmira();

    struct Case {
        const char* input;
        size_t listings;  // lists shown
        size_t prompts;
    };
    // End of input, a word and 0 each end the dialogue at the first prompt, and the 2 waiting
    // behind them must not be acted on. 4, -1 and a number too large for an integer are refused
    // with a new list, so with the final 0 there are four lists.
    for (const Case& c : {Case{"", 1, 1}, Case{"x\n2\n", 1, 1}, Case{"0\n2\n", 1, 1},
                          Case{"4\n-1\n99999999999999999999\n0\n", 4, 4}}) {
        peerkit::ProgramResult r = console(forwardModule, "data", c.input);
        EXPECT_EQ(r.status, 0);
        size_t listings = 0, prompts = 0;
        // The search text includes the start of the first entry, so a list counts only when it is
        // numbered from 1.
        for (size_t at = 0;
             (at = r.output.find("\nRemoving Data Items\n1:\t\"", at)) != std::string::npos; ++at)
            ++listings;
        for (size_t at = 0; (at = r.output.find(prompt, at)) != std::string::npos; ++at)
            ++prompts;
        EXPECT_EQ(listings, c.listings) << c.input;
        EXPECT_EQ(prompts, c.prompts) << c.input;
        EXPECT_EQ(labels().size(), 3u) << c.input;
    }

    peerkit::ProgramResult r = console(forwardModule, "data", "2\n0\n");
    ASSERT_EQ(r.status, 0);
    // Cut at the first prompt, which entriesOf would otherwise take for a heading.
    const std::string first = r.output.substr(0, r.output.find(prompt));
    std::map<std::string, std::multiset<std::string>> listed = entriesOf(first, 1);
    ASSERT_EQ(listed["Removing Data Items"].size(), 3u);
    // The second entry listed is the one gone.
    std::istringstream in(first);
    std::string line, second;
    while (std::getline(in, line)) {
        // The label is read from the list itself, since objects need not be listed in the order
        // they were written. '2:\t"first"' has 10 characters; leaving out the 4 in front and the
        // closing quote keeps 5.
        if (line.rfind("2:\t\"", 0) == 0)
            second = line.substr(4, line.size() - 5);
    }
    std::multiset<std::string> remaining = labels();
    EXPECT_EQ(remaining.size(), 2u);
    EXPECT_EQ(remaining.count(second), 0u) << second;
    // Listed again without it, numbered from 1, then 0 ended.
    const std::string after = r.output.substr(first.size() + prompt.size());
    EXPECT_EQ(entriesOf(after.substr(0, after.find(prompt)), 1)["Removing Data Items"].size(), 2u);
    // The output ends with the prompt, so 0 printed nothing further.
    EXPECT_EQ(r.output.substr(r.output.size() - prompt.size()), prompt);
}

// More secret keys than a table holds, key pairs, certificates and a data object: only the data
// object stays, and the tables show it.
TEST(CryptoDeviceConsole, DestroysAllTokenObjectsButData) {
    SoftHsmToken token;
    seedObjects(token);
    runOk({"/usr/bin/python3", "-c",
           "import PyKCS11\nfrom PyKCS11 import *\nlib = PyKCS11.PyKCS11Lib()\nlib.load('" +
               std::string(softhsmModule) +
               "')\ns = lib.openSession(lib.getSlotList(tokenPresent=True)[0], "
               "CKF_SERIAL_SESSION | CKF_RW_SESSION)\ns.login('" +
               userPin +
               "')\nfor i in range(130):\n"
               "    s.generateKey([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES),\n"
               "                   (CKA_VALUE_LEN, 16), (CKA_TOKEN, True), (CKA_LABEL, 'k%d' % "
               "i)])\n"});
    forwardAsTalmira();
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    // Returns no result of its own; success is read from getLastRv.
    d->destroyAllTokenObjects();
    EXPECT_EQ(d->getLastRv(), CKR_OK);

    // Read by pkcs11-tool, independently of the device, whose own tables are checked separately
    // below.
    std::map<std::string, std::multiset<std::string>> left = expectedEntries(token);
    for (const char* kind : {"Private Keys", "Public Keys", "Secret Keys", "Certificates"})
        EXPECT_TRUE(left[kind].empty()) << kind;
    EXPECT_EQ(left["Data"].size(), 1u);
    // A handle of 0 marks the end of a table, so a 0 in the first entry means an empty table. The
    // tables exist still, as they are indexed without a null check.
    EXPECT_EQ(d->peekPrivateKeys()[0].handle, 0u);
    EXPECT_EQ(d->peekPublicKeys()[0].handle, 0u);
    EXPECT_EQ(d->peekSecretKeys()[0].handle, 0u);
    EXPECT_EQ(d->peekCertificates()[0].handle, 0u);
    EXPECT_NE(d->peekDataObjects()[0].handle, 0u);
    // The entry after the only data object is the end mark, so exactly one is shown.
    EXPECT_EQ(d->peekDataObjects()[1].handle, 0u);
}

// ---- Tokens and PINs ----------------------------------------------------------------------------

// The index of softhsm2's free slot.
int freeSlot(CryptoDevice& device) {
    for (unsigned i = 0; i < device.getSlotCount(); ++i) {
        std::unique_ptr<CK_TOKEN_INFO> info(device.getTokenInfo(i));
        // Slots that give no token information are passed over; the flag is read only from a
        // structure that exists.
        if (info && !(info->flags & CKF_TOKEN_INITIALIZED))
            return int(i);
    }
    // Records the failure but does not end the test; the -1 then goes to the caller, and the
    // device refuses it as an index outside the list.
    ADD_FAILURE() << "no free slot";
    return -1;
}

// Finds the token by its label, so success proves label and PIN together.
bool toolLogsIn(SoftHsmToken& token, const std::string& label, const std::string& pin) {
    return token.toolResult({"--token-label", label, "--login", "--pin", pin, "--list-objects"})
               .status == 0;
}

// Through a read-write vendor: the new token opens with the security officer's PIN as user PIN,
// and the PIN changes. The device's own session stays open and logged in meanwhile.
TEST(CryptoDeviceTokens, InitialiseATokenAndChangeItsPin) {
    SoftHsmToken token;
    forwardAsTalmira();
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    // An index into the slot list, not a slot ID; it is used again after the initialisation for
    // the same token.
    const int slot = freeSlot(*d);

    // The label field holds 32 characters, so 33 are refused with an error instead of being cut.
    EXPECT_EQ(d->initToken(slot, utf8(std::string(33, 'L').c_str()), utf8(soPin), 8), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(d->initToken(slot, utf8("Fresh token"), utf8("87654321"), 8), 255)
        << std::hex << d->getLastRv();
    EXPECT_EQ(d->getLastRv(), CKR_OK);
    std::unique_ptr<CK_TOKEN_INFO> info(d->getTokenInfo(unsigned(slot)));
    ASSERT_TRUE(info);
    // Compared with its padding, unlike the other labels: 11 characters of text and 21 blanks fill
    // the 32.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->label), 32),
              "Fresh token" + std::string(21, ' '));
    EXPECT_TRUE(toolLogsIn(token, "Fresh token", "87654321"));

    // The refused change comes first; the next line succeeding with the old PIN shows that it left
    // the PIN alone.
    EXPECT_EQ(d->changePin(slot, utf8("00000000"), 8, utf8("13572468"), 8), 0);
    EXPECT_EQ(d->getLastRv(), CKR_PIN_INCORRECT);
    EXPECT_EQ(d->changePin(slot, utf8("87654321"), 8, utf8("13572468"), 8), 255);
    EXPECT_TRUE(toolLogsIn(token, "Fresh token", "13572468"));
    EXPECT_FALSE(toolLogsIn(token, "Fresh token", "87654321"));

    // Neither operation touched the device's session.
    EXPECT_EQ(d->isUserLoggedIn(), 255);
    EXPECT_EQ(d->refreshObjects(), 255);
    // Login is per application: a second user login on the device's token is refused.
    EXPECT_EQ(d->changePin(0, utf8(userPin), 4, utf8("4321"), 4), 0);
    EXPECT_EQ(d->getLastRv(), CKR_USER_ALREADY_LOGGED_IN);
}

// Read-only sessions cannot log the security officer in, nor set a PIN; a token with a session
// open cannot be initialised.
TEST(CryptoDeviceTokens, NeedReadWriteSessionsAndNoSessionOnTheToken) {
    SoftHsmToken token;
    DeviceOver d(softhsmModule);
    const int slot = freeSlot(*d);
    // No session is open yet, so the refusal comes from the read-only kind of session. After
    // open() the reason would be a different one, as the last call shows.
    EXPECT_EQ(d->initToken(slot, utf8("Read only"), utf8(soPin), 8), 0);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(d->changePin(0, utf8(userPin), 4, utf8("4321"), 4), 0);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_READ_ONLY);
    ASSERT_TRUE(d.open());
    EXPECT_EQ(d->initToken(0, utf8("Busy"), utf8(soPin), 8), 0);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_EXISTS);
    // The old label and PIN still work, so none of the refused calls changed the token.
    EXPECT_TRUE(toolLogsIn(token, "device test", userPin));
}

// A vendor that logs in without PINs passes none to the token.
TEST(CryptoDeviceTokens, ChrysalisPassesNullPins) {
    SoftHsmToken token;
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    // Set before the device is made, since the vendor type is already decided when the next lines
    // ask for it.
    setenv("NEXA_FORWARD_MANUFACTURER", "Chrysalis-ITS", 1);
    setenv("NEXA_FORWARD_NULL_PIN", userPin, 1);
    DeviceOver d(spyModule);
    ASSERT_EQ(d->getVendorType(), CryptoDevice::vendorChrysalis);
    // The results are ignored on purpose: what counts is which arguments reached the module, read
    // from the log below.
    d->initToken(freeSlot(*d), utf8("Chrysalis"), utf8(soPin), 8);
    d->changePin(0, utf8(userPin), 4, utf8("4321"), 4);

    std::set<std::string> seen;
    for (const SpyCall& call : readSpyLog(token.file("spy.log"))) {
        if (call.name != "C_InitToken" && call.name != "C_Login" && call.name != "C_SetPIN")
            continue;
        // Remembers which calls occurred. Without the final comparison a log with none of them
        // would pass, as the loop would check nothing.
        seen.insert(call.name);
        int pins = 0;
        for (const std::string& line : call.lines) {
            if (line.find("[in] pPin") == std::string::npos &&
                line.find("[in] pOldPin") == std::string::npos &&
                line.find("[in] pNewPin") == std::string::npos)
                continue;
            ++pins;
            // Two spellings are accepted for an absent PIN, a nil pointer with length 0 or NULL.
            EXPECT_TRUE(line.find("(nil) / 0") != std::string::npos ||
                        line.find("NULL") != std::string::npos)
                << call.name << ": " << line;
        }
        // C_SetPIN takes an old and a new PIN, the other two calls one each. The count makes sure
        // that the lines were recognised and none escaped the check above.
        EXPECT_EQ(pins, call.name == "C_SetPIN" ? 2 : 1) << call.name;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"C_InitToken", "C_Login", "C_SetPIN"}));
}

}  // namespace
