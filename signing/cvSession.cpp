// The token session: module loading, slot choice, the one session, logins and PINs.
#include "TokenSession.h"
#include "cvCrypto.h"

#include "SecretBytes.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The module may add slots between the count and the list; a few rounds cover that.
constexpr int slotListRounds = 4;

// The function list points into the module, so the pointer is dropped together with the handle. No
// module call is made here: a caller that wants the session closed or the module finalised does so
// first, as cvFinalize does. The signer CKA_ID, the signing time, the clock and lastError are left
// alone. slotId also keeps its old value, which counts only while slotChosen is true.
void clearSession(TokenSession& s) {
    if (s.module)
        dlclose(s.module);
    s.module = nullptr;
    s.functionList = nullptr;
    s.session = 0;
    s.slotChosen = false;
    s.initialised = false;
    s.loggedIn = false;
}

// A copy of at most length characters of the text, stopping at its end; wiped when dropped.
nexa::SecretBytes secretCopy(const char* text, size_t length) {
    if (!text)
        return {};
    // strnlen bounds the read, so text given with a length needs no NUL: "1234" followed by NULs
    // with length 8 gives 4 bytes. Callers that pass SIZE_MAX rely on the terminator alone.
    return nexa::SecretBytes(text, text + strnlen(text, length));
}

// An empty PIN goes to the module as a null pointer with length 0, which in PKCS#11 leaves the PIN
// entry to the token's own protected path.
CK_UTF8CHAR_PTR pinBytes(nexa::SecretBytes& pin) {
    return pin.empty() ? nullptr : pin.data();
}

// The slots that hold a token, in the module's order; never more than the room the module was
// given, asking again while it answers that the list grew.
bool slotsWithToken(CK_FUNCTION_LIST_PTR f, std::vector<CK_SLOT_ID>* slots) {
    CK_ULONG count = 0;
    // CK_FALSE counts the slots without a token too, so the first room is normally enough for the
    // shorter list asked for below.
    CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK) {
        printf("cvInitialize: C_GetSlotList FALSE, retcode %lu\n", rv);
        return false;
    }
    // At least one element, because a null list pointer would turn the next call into another
    // count query.
    slots->assign(std::max<CK_ULONG>(count, 1), 0);
    for (int round = 0; round < slotListRounds; ++round) {
        CK_ULONG n = slots->size();
        rv = f->C_GetSlotList(CK_TRUE, slots->data(), &n);
        if (rv == CKR_OK) {
            // n is the room on the way in and the number written on the way out. The minimum keeps
            // a larger answer from adding zero entries that would pass for slots.
            slots->resize(std::min<CK_ULONG>(n, slots->size()));
            return true;
        }
        // Another round makes sense only when the module asks for more than it was given. With
        // room for 2 and an answer of 3, the list is enlarged to 3 and asked for again.
        if (rv != CKR_BUFFER_TOO_SMALL || n <= slots->size())
            break;
        slots->assign(n, 0);
    }
    printf("cvInitialize: C_GetSlotList TRUE, retcode %lu\n", rv);
    return false;
}

// The field is padded with blanks and has no NUL, so the view is built from its full size and then
// cut: "Reader 0" and 56 blanks give 8 characters. The view points into info and must not outlive
// it.
std::string_view strippedDescription(const CK_SLOT_INFO& info) {
    std::string_view text(reinterpret_cast<const char*>(info.slotDescription),
                          sizeof info.slotDescription);
    const size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

bool chooseSlot(TokenSession& s, const char* filter) {
    std::vector<CK_SLOT_ID> slots;
    if (!slotsWithToken(s.functionList, &slots))
        return false;
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info;
        CK_RV rv = s.functionList->C_GetSlotInfo(slot, &info);
        // A slot that cannot be read is skipped, so one bad reader does not hide a token in the
        // next.
        if (rv != CKR_OK) {
            printf("cvInitialize: C_GetSlotList, retcode %lu\n", rv);
            continue;
        }
        if (!(info.flags & CKF_TOKEN_PRESENT))
            continue;
        // The description is looked for inside the filter, not the reverse. The filter "Reader
        // A;Reader B" therefore accepts either reader, while "Reader" does not accept "Reader 0".
        // Without a filter the first slot with a token wins.
        if (!filter ||
            std::string_view(filter).find(strippedDescription(info)) != std::string_view::npos) {
            s.slotId = slot;
            s.slotChosen = true;
            return true;
        }
    }
    return false;
}

// Steps after loading: the function list, C_Initialize, the slot, the token and the session.
int openSession(TokenSession& s, const char* filter, bool readOnly) {
    // A step that fails returns 1 and leaves the earlier steps in place. Only the last line sets
    // initialised, so a half-made start never counts as an open session.
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(s.module, "C_GetFunctionList"));
    if (!getFunctionList) {
        printf("cvInitialize: errore dlsym pC_GetFunctionList \n");
        return failWith(cvErrNoFunctionList, 1);
    }
    CK_RV rv = getFunctionList(&s.functionList);
    if (rv != CKR_OK || !s.functionList) {
        printf("cvInitialize: pC_GetFunctionList %lu\n", rv);
        // Other functions test functionList to learn whether the module can be called, so it must
        // be null after a failure here. A module that answers CKR_OK without giving a list is
        // reported as CKR_GENERAL_ERROR.
        s.functionList = nullptr;
        return failWith(rv != CKR_OK ? rv : CKR_GENERAL_ERROR, 1);
    }
    // Null arguments tell the module that it will not be called from several threads at once.
    rv = s.functionList->C_Initialize(nullptr);
    // A module that stays resident after cvUnload (no C_Finalize) is still initialised, with the
    // old session and login: it is finalised and started afresh.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // The answer is ignored, since the second C_Initialize decides whether the start
        // succeeded.
        s.functionList->C_Finalize(nullptr);
        rv = s.functionList->C_Initialize(nullptr);
    }
    if (rv != CKR_OK) {
        printf("cvInitialize: retcode %lu\n", rv);
        return failWith(rv, 1);
    }
    if (!chooseSlot(s, filter)) {
        printf("cvInitialize: errore lettura slot\n");
        return failWith(cvErrNoToken, 1);
    }
    CK_TOKEN_INFO token;
    // The token data is not used afterwards; the call only proves that the token answers before a
    // session is opened on it.
    rv = s.functionList->C_GetTokenInfo(s.slotId, &token);
    if (rv != CKR_OK) {
        printf("cvInitialize: C_GetTokenInfo, retcode %lu\n", rv);
        return failWith(rv, 1);
    }
    // PKCS#11 requires CKF_SERIAL_SESSION in every case. A read-only session cannot be used to set
    // PINs or to log in the security officer.
    const CK_FLAGS flags = readOnly ? CKF_SERIAL_SESSION : CKF_SERIAL_SESSION | CKF_RW_SESSION;
    rv = s.functionList->C_OpenSession(s.slotId, flags, nullptr, nullptr, &s.session);
    if (rv != CKR_OK) {
        printf("cvInitialize: C_OpenSession, retcode %lu\n", rv);
        return failWith(rv, 1);
    }
    s.initialised = true;
    return 0;
}

// The session checks of the login and PIN functions: -1 with the failure stored without one.
bool sessionOpen() {
    TokenSession& s = tokenSession();
    // Cleared before the check, so a caller that goes on to succeed leaves 0 behind.
    s.lastError = 0;
    if (s.initialised)
        return true;
    s.lastError = cvErrNotInitialised;
    return false;
}

// The PIN is taken by value, so this copy is wiped on return. The module's answer goes to
// lastError even on success, and anything but CKR_OK clears loggedIn, which cvSignHash requires.
long login(CK_USER_TYPE user, nexa::SecretBytes pin, const char* logName) {
    TokenSession& s = tokenSession();
    CK_RV rv = s.functionList->C_Login(s.session, user, pinBytes(pin), pin.size());
    s.lastError = rv;
    s.loggedIn = rv == CKR_OK;
    if (rv != CKR_OK)
        printf("%s: C_Login, retcode %lu\n", logName, rv);
    return long(rv);
}

// Only a failure of the PIN functions is stored.
long pinResult(CK_RV rv, const char* call) {
    if (rv != CKR_OK) {
        tokenSession().lastError = rv;
        printf("%s, retcode %lu\n", call, rv);
    }
    return long(rv);
}

}  // namespace

// Built at the first call and kept until the process ends, so references to it stay valid and all
// callers share one session.
TokenSession& tokenSession() {
    static TokenSession session;
    return session;
}

time_t sessionNow() {
    TokenSession& s = tokenSession();
    return s.clock ? s.clock() : time(nullptr);
}

int cvInitialize(const char* slotFilter, const char* modulePath, int readOnly) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    // An open session is left untouched; cvFinalize or cvUnload has to come before a new start.
    if (s.initialised) {
        printf("cvInitialize libreria già inizializzata\n");
        return failWith(cvErrAlreadyInitialised, 1);
    }
    // A module left loaded by an earlier failed start is let go first, so its handle is not lost.
    clearSession(s);
    // RTLD_NOW resolves the module's symbols at once, so a missing function fails here and not in
    // the middle of a later call.
    s.module = modulePath ? dlopen(modulePath, RTLD_NOW) : nullptr;
    if (!s.module) {
        printf("cvInitialize: dlopen, error: %s\n", modulePath ? dlerror() : "no path");
        return failWith(cvErrLoadModule, 1);
    }
    return openSession(s, slotFilter, readOnly != 0);
}

// Returns -1 without a session and otherwise the module's code, so 0 means logged in. The PIN must
// end with a NUL.
long cvLogin(const char* pin) {
    if (!sessionOpen())
        return -1;
    return login(CKU_USER, secretCopy(pin, SIZE_MAX), "cvLogin");
}

long cvLoginSO(const char* puk, size_t length) {
    if (!sessionOpen())
        return -1;
    return login(CKU_SO, secretCopy(puk, length), "cvLoginSO");
}

// 255 means no module is loaded and 1 that the module refused. lastError stays 0 in both cases,
// and after a refusal loggedIn keeps its value.
int cvLogout() {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!s.functionList)
        return 255;
    if (s.functionList->C_Logout(s.session) != CKR_OK)
        return 1;
    s.loggedIn = false;
    return 0;
}

// PKCS#11 accepts this call only after cvLoginSO, in a read-write session.
long cvInitPin(const char* pin, size_t length) {
    if (!sessionOpen())
        return -1;
    TokenSession& s = tokenSession();
    nexa::SecretBytes copy = secretCopy(pin, length);
    return pinResult(s.functionList->C_InitPIN(s.session, pinBytes(copy), copy.size()),
                     "cvInitPin: C_Login");
}

long cvSetPin(const char* oldPin, size_t oldLength, const char* newPin, size_t newLength) {
    if (!sessionOpen())
        return -1;
    TokenSession& s = tokenSession();
    nexa::SecretBytes oldCopy = secretCopy(oldPin, oldLength);
    nexa::SecretBytes newCopy = secretCopy(newPin, newLength);
    return pinResult(s.functionList->C_SetPIN(s.session, pinBytes(oldCopy), oldCopy.size(),
                                              pinBytes(newCopy), newCopy.size()),
                     "cvSetPin: C_Login");
}

// Unlike cvSetPin it asks only for a loaded module, returning 1 without one, and takes both PINs
// up to their NUL.
long cvChangePIN(const char* oldPin, const char* newPin) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!s.functionList)
        return 1;
    nexa::SecretBytes oldCopy = secretCopy(oldPin, SIZE_MAX);
    nexa::SecretBytes newCopy = secretCopy(newPin, SIZE_MAX);
    CK_RV rv = s.functionList->C_SetPIN(s.session, pinBytes(oldCopy), oldCopy.size(),
                                        pinBytes(newCopy), newCopy.size());
    s.lastError = rv;
    if (rv != CKR_OK)
        printf("cvChangePIN: C_SetPIN, retcode:%lu\n", rv);
    return long(rv);
}

int cvFinalize() {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (s.functionList) {
        // Both calls go through the module's code, so they must come before clearSession unloads
        // it. Their answers are ignored and the state is cleared in any case.
        s.functionList->C_CloseSession(s.session);
        s.functionList->C_Finalize(nullptr);
    }
    clearSession(s);
    return 0;
}

// Lets the module go without closing the session or calling C_Finalize.
int cvUnload() {
    clearSession(tokenSession());
    return 0;
}

// A missing module or a failed query also gives 0, and lastError is not changed.
int IsTokenPresent(CK_SLOT_ID slot) {
    TokenSession& s = tokenSession();
    CK_SLOT_INFO info;
    if (!s.functionList || s.functionList->C_GetSlotInfo(slot, &info) != CKR_OK)
        return 0;
    return (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
}

uint64_t cvGetLastError() {
    return tokenSession().lastError;
}

int cvResetError() {
    tokenSession().lastError = 0;
    return 0;
}

void cvSetLastError(uint64_t code) {
    tokenSession().lastError = code;
}

int cvSetSignerCKAID(const unsigned char* id, size_t length) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    // A null id with length 0 is accepted and clears the stored value.
    if (!id && length)
        return failWith(cvErrArgument, -1);
    s.signerCkaId.assign(id, id + length);
    return 0;
}

const unsigned char* cvGetSignerCKAID(size_t* length) {
    const TokenSession& s = tokenSession();
    if (length)
        *length = s.signerCkaId.size();
    // The pointer leads into the stored bytes: it holds until the next cvSetSignerCKAID and may be
    // null when the length is 0.
    return s.signerCkaId.data();
}

int cvSetSigningTime(const char* utcTime) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    // The limit of 14 is one more than the length wanted, so longer text is refused without
    // reading further. "240131120000Z" has 13 characters and passes. The length test also comes
    // first below, which keeps a null or short text from being indexed.
    const size_t n = utcTime ? strnlen(utcTime, 14) : 0;
    if (n != 13 || utcTime[12] != 'Z' ||
        !std::all_of(utcTime, utcTime + 12, [](char c) { return c >= '0' && c <= '9'; }))
        return failWith(cvErrArgument, -1);
    s.signingTimeText.assign(utcTime, 13);
    return 0;
}

void cvSetUseSigningTime(int flag) {
    tokenSession().useSigningTimeText = flag != 0;
}

// A null clock brings back the system time in sessionNow.
void cvSetClock(time_t (*clock)()) {
    tokenSession().clock = clock;
}

// Copies the bytes into the caller's area when they fit, with a NUL after them when there is
// room; otherwise stores the overflow.
bool putOutput(const void* bytes, size_t n, void* out, size_t* outLength) {
    // outLength holds the room on entry and the bytes written on return; an overflow leaves both
    // it and the area unchanged. The NUL is not counted: 5 bytes report 5 in an area of 5, without
    // a NUL, and in one of 6, with it.
    if (n > *outLength)
        return failWith(cvErrBufferOverflow, false);
    std::memcpy(out, bytes, n);
    if (n < *outLength)
        static_cast<char*>(out)[n] = '\0';
    *outLength = n;
    return true;
}
