// The token session over softhsm2: module loading and slot choice (the OpenSC spy shows the calls,
// the forwarding module hides the token or grows the slot list), logins and PINs (pkcs11-tool
// logs in with what was set).
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The slot of the initialised token and its description, as PyKCS11 lists them.
struct TokenSlot {
    CK_SLOT_ID id = 0;
    std::string description;
};

// Only the first line of the listing counts, cut at its first tab: "5\tReader A" gives id 5 and
// description "Reader A". An empty listing leaves id 0 and an empty description, so tests assert
// on one or the other before relying on the slot.
TokenSlot firstTokenSlot() {
    const std::vector<std::string> lines = linesOf(peerScript({"slots", softhsmModule}));
    TokenSlot slot;
    if (!lines.empty()) {
        const size_t tab = lines[0].find('\t');
        slot.id = std::stoul(lines[0].substr(0, tab));
        slot.description = lines[0].substr(tab + 1);
    }
    return slot;
}

// Lowercase hex without padding, as the spy's log shows slot ids (26 becomes 0x1a), so the two can
// be compared as text.
std::string hexOf(CK_ULONG value) {
    char text[32];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// nth goes down only when the name matches, since && stops before the decrement otherwise: 0 asks
// for the first call of that name, 1 for the second. The pointer leads into the caller's vector,
// which must outlive it, and is null when there are too few matches.
const SpyCall* findCall(const std::vector<SpyCall>& calls, const std::string& name, int nth = 0) {
    for (const SpyCall& call : calls) {
        if (call.name == name && nth-- == 0)
            return &call;
    }
    return nullptr;
}

// The slot C_OpenSession was given in the spy's log, with the session opened through the spy.
std::string openedSlot(const std::string& filter, int* result) {
    peerkit::TempDir dir;
    const std::string log = (dir / "spy.log").string();
    spyOn(softhsmModule, log);
    keepSpyLoaded();
    *result = cvInitialize(filter.c_str(), spyModule, 0);
    if (*result != 0) {
        EXPECT_EQ(cvGetLastError(), 0x90000044u);
    }
    cvFinalize();
    const std::vector<SpyCall> calls = readSpyLog(log);
    // Without a C_OpenSession in the log no slot was accepted, and the caller gets an empty string
    // instead of an id.
    const SpyCall* open = findCall(calls, "C_OpenSession");
    if (!open)
        return "";
    // The prefix is 14 characters long, so substr(14) keeps the bare value: "[in] slotID = 0x1a"
    // gives "0x1a", the form hexOf makes.
    for (const std::string& line : open->lines) {
        if (line.rfind("[in] slotID = ", 0) == 0)
            return line.substr(14);
    }
    return "";
}

// pkcs11-tool runs in a process of its own and so has no share in a login made through cvLogin. A
// refused PIN is an ordinary answer here: it shows as a non-zero exit status and comes back as
// false.
bool peerLogsInWith(SoftHsmToken& token, const std::string& pin) {
    return token.toolResult({"--login", "--pin", pin, "--list-objects"}).status == 0;
}

}  // namespace

// Each run uses the spy once: it is loaded once per process (see keepSpyLoaded).
class SessionFlagsTest : public testing::TestWithParam<int> {};

TEST_P(SessionFlagsTest, OpensTheSessionOnTheTokenSlotWithTheFlagsAsked) {
    const int readOnly = GetParam();
    SoftHsmToken token;
    const TokenSlot slot = firstTokenSlot();
    // An id of 0 is what firstTokenSlot returns when nothing was listed; going on would compare
    // the log with a default value.
    ASSERT_NE(slot.id, 0u);
    peerkit::TempDir dir;
    const std::string log = (dir / "spy.log").string();
    spyOn(softhsmModule, log);
    keepSpyLoaded();
    ASSERT_EQ(cvInitialize(nullptr, spyModule, readOnly), 0) << cvGetErrorText();
    cvFinalize();
    std::vector<SpyCall> calls = readSpyLog(log);
    // Fetching the function list is part of loading the module, so these entries are dropped
    // before the order of the remaining calls is checked.
    std::erase_if(calls, [](const SpyCall& call) { return call.name == "C_GetFunctionList"; });
    const std::vector<std::string> names = callNames(calls);
    // Taking at most three names keeps the range inside a shorter log, which then fails the
    // comparison instead of being read past its end.
    const std::vector<std::string> start(names.begin(),
                                         names.begin() + std::min<size_t>(3, names.size()));
    EXPECT_EQ(start, (std::vector<std::string>{"C_Initialize", "C_GetSlotList", "C_GetSlotList"}));
    ASSERT_GE(calls.size(), 3u);
    EXPECT_TRUE(calls[0].has("pInitArgs = (nil)"));
    // The slot list is first asked for with tokenPresent false, then with true, which leaves out
    // slots that hold no token.
    EXPECT_TRUE(calls[1].has("tokenPresent = 0x0"));
    EXPECT_TRUE(calls[2].has("tokenPresent = 0x1"));
    const SpyCall* tokenInfo = findCall(calls, "C_GetTokenInfo");
    const SpyCall* open = findCall(calls, "C_OpenSession");
    ASSERT_TRUE(tokenInfo && open);
    EXPECT_TRUE(tokenInfo->has("slotID = " + hexOf(slot.id)));
    EXPECT_TRUE(open->has("slotID = " + hexOf(slot.id)));
    // PKCS#11 requires CKF_SERIAL_SESSION (0x4) for a session; CKF_RW_SESSION (0x2) is added for
    // read-write, giving 0x6.
    EXPECT_TRUE(open->has(readOnly ? "flags = 0x4" : "flags = 0x6"));
    EXPECT_EQ(open->rv, CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(ReadWriteAndReadOnly, SessionFlagsTest, testing::Values(0, 1));

enum class Filter { DescriptionAndTwoWords, WordsAroundDescription, PartOfDescription };

class SlotFilterTest : public testing::TestWithParam<Filter> {};

TEST_P(SlotFilterTest, ChoosesTheSlotWhoseDescriptionTheFilterHolds) {
    SoftHsmToken token;
    const TokenSlot slot = firstTokenSlot();
    // With 12 characters or fewer, the PartOfDescription filter would be the whole description and
    // would be accepted.
    ASSERT_GT(slot.description.size(), 12u);
    // The filter must hold the description, not the other way round.
    const std::string filter =
        GetParam() == Filter::DescriptionAndTwoWords   ? slot.description + " due parole"
        : GetParam() == Filter::WordsAroundDescription ? "Lettore " + slot.description + "   "
                                                       : slot.description.substr(0, 12);
    const bool chosen = GetParam() != Filter::PartOfDescription;
    int result = -1;
    // openedSlot fills result, so it has to run before the next check. A partial description opens
    // no session: the slot text is empty and result is 1.
    EXPECT_EQ(openedSlot(filter, &result), chosen ? hexOf(slot.id) : "");
    EXPECT_EQ(result, chosen ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Filters, SlotFilterTest,
                         testing::Values(Filter::DescriptionAndTwoWords,
                                         Filter::WordsAroundDescription,
                                         Filter::PartOfDescription));

TEST(SessionTest, ReportsModulesThatCannotServe) {
    SoftHsmToken token;
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_NO_TOKEN", "1", 1);
    struct Case {
        std::string module;
        uint64_t code;
        const char* text;
    };
    // The rows fail at successive stages: no file to load, then a real library without the PKCS#11
    // entry point, then a module that loads but offers no token.
    const Case cases[] = {
        {"/nonexistent/libnexapki.so", 0x90000064, "Errore nella funzione 'dlopen'"},
        {"/lib/x86_64-linux-gnu/libm.so.6", 0x90000065, "Errore nella funzione 'dlsym'"},
        {forwardModule, 0x90000044, "Nessun dispositivo di firma rilevato"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(cvInitialize(nullptr, c.module.c_str(), 0), 1);
        EXPECT_EQ(cvGetLastError(), c.code);
        EXPECT_STREQ(cvGetErrorText(), c.text);
        // A failed start is finalised too, so the error checked in the next row cannot be left
        // over from this one.
        cvFinalize();
    }
    // The environment belongs to the whole process; left set, the variable would reach later tests
    // that load the forwarding module.
    unsetenv("NEXA_FORWARD_NO_TOKEN");
}

TEST(SessionTest, ASecondStartLeavesTheOpenSessionAlone) {
    SoftHsmToken token;
    OpenSession session(false);
    EXPECT_EQ(cvInitialize(nullptr, softhsmModule, 0), 1);
    EXPECT_EQ(cvGetLastError(), 0x90000066u);
    EXPECT_STREQ(cvGetErrorText(), "Token già inizializzato");
    // This login needs the first session still open: without a session cvLogin returns -1.
    EXPECT_EQ(cvLogin(userPin), 0);
}

TEST(SessionTest, ASlotListThatGrowsBetweenTheCallsIsAskedAgain) {
    SoftHsmToken token;
    forwardTo(softhsmModule);
    // PKCS#11 callers usually ask for the slot count first and the ids second, so a list can
    // outgrow the array made for it. The login afterwards shows that the session obtained is
    // usable.
    setenv("NEXA_FORWARD_GROWING_SLOTS", "1", 1);
    EXPECT_EQ(cvInitialize(nullptr, forwardModule, 0), 0) << cvGetErrorText();
    EXPECT_EQ(cvLogin(userPin), 0);
    cvFinalize();
    unsetenv("NEXA_FORWARD_GROWING_SLOTS");
}

TEST(SessionTest, WithoutASessionLoginsAndPinsAreRefused) {
    SoftHsmToken token;
    EXPECT_EQ(cvLogout(), 255);
    struct Case {
        const char* name;
        long result;
    };
    // The calls run while the array is being filled, in row order; the loop only compares stored
    // results. The last error read after it therefore belongs to cvSetPin, the final row.
    const Case cases[] = {
        {"cvLogin", cvLogin(userPin)},
        {"cvLoginSO", cvLoginSO(soPin, 8)},
        {"cvInitPin", cvInitPin("5678", 4)},
        {"cvSetPin", cvSetPin(userPin, 4, "5678", 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.name;
    }
    EXPECT_EQ(cvGetLastError(), 0x90000036u);
    EXPECT_STREQ(cvGetErrorText(), "Procedura non inizializzata");
    // cvChangePIN answers differently from the calls above: it returns 1 and leaves the last error
    // at 0.
    EXPECT_EQ(cvChangePIN(userPin, "5678"), 1);
    EXPECT_EQ(cvGetLastError(), 0u);
}

TEST(SessionTest, LoginKeepsTheModulesAnswer) {
    SoftHsmToken token;
    OpenSession session(false);
    EXPECT_EQ(cvLogin("0000"), long(CKR_PIN_INCORRECT));
    EXPECT_STREQ(cvGetErrorText(), "PIN errato");
    EXPECT_EQ(cvLogin(userPin), 0);
    // A successful login resets the error left by the wrong PIN.
    EXPECT_EQ(cvGetLastError(), 0u);
    EXPECT_EQ(cvLogout(), 0);
}

TEST(SessionTest, FinalizeClearsTheLastFailureAndUnloadKeepsIt) {
    SoftHsmToken token;
    struct Case {
        int (*end)();
        uint64_t left;
    };
    for (const Case& c : {Case{cvFinalize, 0}, Case{cvUnload, CKR_PIN_INCORRECT}}) {
        ASSERT_EQ(cvInitialize(nullptr, softhsmModule, 0), 0);
        EXPECT_EQ(cvLogin("0000"), long(CKR_PIN_INCORRECT));
        EXPECT_EQ(c.end(), 0);
        // Read before the next cvLogin, which fails for lack of a session and could put its own
        // error in place of this one.
        EXPECT_EQ(cvGetLastError(), c.left);
        EXPECT_EQ(cvLogin(userPin), -1) << "the session is gone";
    }
}

TEST(SessionTest, AModuleLeftInitialisedByUnloadStartsAfresh) {
    SoftHsmToken token;
    // softhsm2 stays resident after dlclose, still initialised and with the user logged in.
    ASSERT_EQ(cvInitialize(nullptr, softhsmModule, 0), 0);
    ASSERT_EQ(cvLogin(userPin), 0);
    cvUnload();
    ASSERT_EQ(cvInitialize(nullptr, softhsmModule, 0), 0) << cvGetErrorText();
    // Had the first login survived, PKCS#11 would answer CKR_USER_ALREADY_LOGGED_IN; 0 shows that
    // the second start began with nobody logged in.
    EXPECT_EQ(cvLogin(userPin), 0) << cvGetErrorText();
    cvFinalize();
}

TEST(SessionTest, SecurityOfficerLoginTakesAtMostTheGivenLength) {
    SoftHsmToken token;
    struct Case {
        const char* text;
        size_t length;
        long result;
    };
    // The PIN ends at the given length or at the terminator, whichever comes first. "1234567890"
    // with 8 and "12345678" with 20 both give the right 12345678; 7 cuts it to 1234567, and 9 lets
    // the wrong ninth digit through.
    const Case cases[] = {
        {"1234567890", 8, CKR_OK},
        {"12345678", 20, CKR_OK},
        {"12345678", 7, CKR_PIN_INCORRECT},
        {"123456789", 9, CKR_PIN_INCORRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char text[16] = {};
        std::strcpy(text, c.text);
        // Opened afresh for each row and finalised at the end of the loop body, so an officer
        // logged in by one row is not still logged in for the next.
        OpenSession session(false);
        EXPECT_EQ(cvLoginSO(text, c.length), c.result);
        EXPECT_STREQ(text, c.text) << "the caller's text is not written";
    }
}

// Each block closes its session before pkcs11-tool tries the PINs, and both the new and the
// replaced PIN are tried after the first two changes.
TEST(SessionTest, PinsSetHereAreThoseThePeerLogsInWith) {
    SoftHsmToken token;
    {
        OpenSession session(false);
        ASSERT_EQ(cvLoginSO(soPin, 8), 0);
        // Only the first 4 characters count, so the user PIN becomes 5678. PKCS#11 lets only the
        // security officer set it this way, hence the cvLoginSO before.
        EXPECT_EQ(cvInitPin("56781234", 4), 0);
    }
    EXPECT_TRUE(peerLogsInWith(token, "5678"));
    EXPECT_FALSE(peerLogsInWith(token, userPin));
    {
        OpenSession session(false);
        ASSERT_EQ(cvLogin("5678"), 0);
        EXPECT_EQ(cvChangePIN("5678", "24680"), 0);
    }
    EXPECT_TRUE(peerLogsInWith(token, "24680"));
    EXPECT_FALSE(peerLogsInWith(token, "5678"));
    {
        OpenSession session(false);
        ASSERT_EQ(cvLogin("24680"), 0);
        // Both lengths are 5, so the dashes are left out and 24680 is replaced by 13579. The wrong
        // old PIN on the next line must then change nothing, which the last peer login confirms.
        EXPECT_EQ(cvSetPin("24680--", 5, "13579--", 5), 0);
        EXPECT_EQ(cvSetPin("0000", 4, "1111", 4), long(CKR_PIN_INCORRECT));
        EXPECT_STREQ(cvGetErrorText(), "PIN errato");
    }
    EXPECT_TRUE(peerLogsInWith(token, "13579"));
}
