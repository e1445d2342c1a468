/*
 * Answers the library, slot, token and session calls of a PKCS#11 module. The constructor lays out
 * slot 0 as a token in memory and one further slot for each disk path; slotInfos, tokenInfos and
 * slots are all indexed by slot number. Sessions and operations are indexed by session handle, and
 * a session entry with zero flags is free. openSession loads a token's objects on first need and
 * raises the session counts in tokenInfos, which the close calls lower again, ending the login
 * when the last session of a disk slot goes.
 */
#include "SoftToken.h"

#include <algorithm>
#include <cstring>

namespace nexa {

namespace {

// Flag sets for the table below. A joins E and R for the mechanisms that both encrypt and sign; S
// leaves out the recover variants, which the hashing signatures and the MACs do not offer.
constexpr CK_FLAGS E = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS R = CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
constexpr CK_FLAGS A = E | R;
constexpr CK_FLAGS S = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS G = CKF_GENERATE;
constexpr CK_FLAGS P = CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS D = CKF_DIGEST;

// Blank-padded text without a terminating NUL.
template <size_t N>
void pad(unsigned char (&field)[N], const char* text) {
    // The blanks go in first, so short text keeps them as its tail and text longer than the field
    // is cut at N. "Virtual Token" is 13 characters and leaves 3 blanks in the 16-byte model
    // field.
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

constexpr const char* manufacturer = "Talmira S.p.A.";

}  // namespace

// Rows are type, smallest and largest key size, and flags, and getMechanismList reports them in
// this order. The size unit depends on the mechanism: RSA rows count bits (512 to 2048), DES rows
// bytes (8). The row count has to match mechanismCount, since missing rows would be zero-filled
// and still listed.
const SoftTokenMechanism SoftToken::mechanisms[mechanismCount] = {
    {CKM_MD5, 0, 0, D},
    {CKM_SHA_1, 0, 0, D},
    {CKM_DES_ECB, 8, 8, E},
    {CKM_DES_CBC, 8, 8, E},
    {CKM_DES_CBC_PAD, 8, 8, E},
    {CKM_DES3_ECB, 16, 24, E},
    {CKM_DES3_CBC, 16, 24, E},
    {CKM_DES3_CBC_PAD, 16, 24, E},
    {CKM_RC2_CBC, 1, 128, E},
    {CKM_RC2_CBC_PAD, 1, 128, E},
    {CKM_RC2_ECB, 1, 128, E},
    {CKM_RSA_PKCS, 512, 2048, A},
    {CKM_RSA_X_509, 512, 2048, A},
    {CKM_RSA_9796, 512, 2048, R},
    {CKM_MD5_RSA_PKCS, 512, 2048, S},
    {CKM_SHA1_RSA_PKCS, 512, 2048, S},
    {CKM_GENERIC_SECRET_KEY_GEN, 0, 1024, G},
    {CKM_DES_KEY_GEN, 8, 8, G},
    {CKM_DES2_KEY_GEN, 16, 16, G},
    {CKM_DES3_KEY_GEN, 24, 24, G},
    {CKM_RC2_KEY_GEN, 1, 128, G},
    {CKM_RIPEMD160, 0, 0, D},
    {CKM_MD5_HMAC, 0, 16, S},
    {CKM_SHA_1_HMAC, 0, 20, S},
    {CKM_RIPEMD160_HMAC, 0, 20, S},
    {CKM_RC2_MAC, 0, 20, S},
    {CKM_PBE_MD5_DES_CBC, 8, 8, G},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, P},
    {CKM_PBE_SHA1_DES2_EDE_CBC, 16, 16, G},
    {CKM_PBE_SHA1_DES3_EDE_CBC, 24, 24, G},
    {CKM_PBE_SHA1_RC2_40_CBC, 5, 5, G},
    {CKM_PBE_SHA1_RC2_128_CBC, 16, 16, G},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, 20, 20, G},
    {CKM_PKCS5_PBKD2, 0, 24, G},
    {CKM_SHA256, 0, 0, D},
    {CKM_SHA256_RSA_PKCS, 512, 2048, S},
    {CKM_SHA384, 0, 0, D},
    {CKM_SHA384_RSA_PKCS, 512, 2048, S},
    {CKM_SHA512, 0, 0, D},
    {CKM_SHA512_RSA_PKCS, 512, 2048, S},
};

// The extra slot is the memory token at index 0, so diskPaths[i] belongs to slot i + 1; two paths
// give slots 0, 1 and 2.
SoftToken::SoftToken(const std::vector<std::string>& diskPaths) : slotCount(diskPaths.size() + 1) {
    info.cryptokiVersion = {2, 0};
    pad(info.manufacturerID, manufacturer);
    pad(info.libraryDescription, "PKCS #11 DOZE11DuvareZo");
    info.libraryVersion = {2, 0};

    CK_SLOT_INFO slotInfo{};
    pad(slotInfo.slotDescription, "Crypto Software Module");
    pad(slotInfo.manufacturerID, manufacturer);
    slotInfo.flags = CKF_TOKEN_PRESENT;
    slotInfo.hardwareVersion = {1, 0};
    slotInfo.firmwareVersion = {1, 0};
    // Every slot starts with the token-present flag, which the token and mechanism queries below
    // test.
    slotInfos.assign(slotCount, slotInfo);

    CK_TOKEN_INFO tokenInfo{};
    tokenInfo.flags = CKF_RNG;
    // openSession enforces these two limits: at most four sessions on a token, of which one may be
    // read-write.
    tokenInfo.ulMaxSessionCount = 4;
    tokenInfo.ulMaxRwSessionCount = 1;
    tokenInfo.ulMaxPinLen = 8;
    tokenInfo.ulMinPinLen = 5;
    tokenInfo.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.hardwareVersion = {1, 0};
    tokenInfo.firmwareVersion = {1, 0};
    // No clock: the time is blank.
    std::memset(tokenInfo.utcTime, ' ', sizeof tokenInfo.utcTime);
    // Disk slots keep this template, without label or initialized flag, until their record is
    // read; slot 0 is completed right below.
    tokenInfos.assign(slotCount, tokenInfo);
    CK_TOKEN_INFO& memory = tokenInfos[0];
    memory.flags = CKF_RNG | CKF_TOKEN_INITIALIZED;
    pad(memory.label, "Not Persistent Token");
    pad(memory.manufacturerID, manufacturer);
    pad(memory.model, "Virtual Token");
    // The serial number is filled with the character '0', not with zero bytes.
    std::memset(memory.serialNumber, '0', sizeof memory.serialNumber);

    slots.resize(slotCount);
    SoftTokenSlot& memorySlot = slots[0];
    // Both loaded flags are set because there is no disk record or object file behind slot 0:
    // getTokenInfo and openSession then skip their loading steps. The user login is preset, so its
    // sessions open directly in a user state.
    memorySlot.recordLoaded = true;
    memorySlot.objectsLoaded = true;
    memorySlot.loginState = CKU_USER;
    memorySlot.path = "Virtual Slot";
    for (size_t i = 0; i < diskPaths.size(); ++i)
        slots[i + 1].path = diskPaths[i];

    // All algorithm sets draw on the same random source by pointer, so it has to outlive them.
    for (auto& a : algorithms)
        a = std::make_unique<SoftTokenAlgorithms>(&random);
}

SoftToken::~SoftToken() = default;

// ---- Library ------------------------------------------------------------------------------------

CK_RV SoftToken::initialize(CK_VOID_PTR pInitArgs) {
    // Arguments are optional; when given, only pReserved is examined, which PKCS#11 requires to be
    // null.
    if (pInitArgs != nullptr && static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs)->pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV SoftToken::finalize(CK_VOID_PTR pReserved) {
    return pReserved != nullptr ? CKR_ARGUMENTS_BAD : CKR_OK;
}

CK_RV SoftToken::getInfo(CK_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pInfo = info;
    return CKR_OK;
}

CK_RV SoftToken::getFunctionStatus(CK_SESSION_HANDLE hSession) {
    return checkSession(hSession);
}

CK_RV SoftToken::cancelFunction(CK_SESSION_HANDLE hSession) {
    return checkSession(hSession);
}

// Slots never change, so there is never an event: a caller that would wait is told the function
// is not there rather than left to spin on a success without a slot.
CK_RV SoftToken::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    return (flags & CKF_DONT_BLOCK) != 0 ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
}

namespace {
// Common answer of the four dual-function calls. A session error takes precedence over a null
// pointer, and valid arguments still end in CKR_FUNCTION_NOT_SUPPORTED, with no data processed and
// no length written.
CK_RV dualFunction(CK_RV session, CK_BYTE_PTR pPart, CK_ULONG_PTR pulOutPartLen) {
    if (session != CKR_OK)
        return session;
    return pPart != nullptr && pulOutPartLen != nullptr ? CKR_FUNCTION_NOT_SUPPORTED
                                                        : CKR_ARGUMENTS_BAD;
}
}  // namespace

CK_RV SoftToken::digestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG,
                                     CK_BYTE_PTR, CK_ULONG_PTR pulEncryptedPartLen) {
    return dualFunction(checkSession(hSession), pPart, pulEncryptedPartLen);
}

CK_RV SoftToken::decryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
    return dualFunction(checkSession(hSession), pEncryptedPart, pulPartLen);
}

CK_RV SoftToken::signEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG,
                                   CK_BYTE_PTR, CK_ULONG_PTR pulEncryptedPartLen) {
    return dualFunction(checkSession(hSession), pPart, pulEncryptedPartLen);
}

CK_RV SoftToken::decryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
    return dualFunction(checkSession(hSession), pEncryptedPart, pulPartLen);
}

// ---- Slots and tokens ---------------------------------------------------------------------------

namespace {

// The list convention of C_GetSlotList and C_GetMechanismList.
template <class T, class Item>
CK_RV fillList(T* list, CK_ULONG_PTR pulCount, CK_ULONG count, Item item) {
    // A null list asks only for the count. With three slots and room for two, *pulCount becomes 3
    // and the list stays untouched, so the caller can allocate and repeat the call. pulCount
    // itself must already have been checked for null.
    if (list == nullptr) {
        *pulCount = count;
        return CKR_OK;
    }
    if (*pulCount < count) {
        *pulCount = count;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < count; ++i)
        list[i] = item(i);
    *pulCount = count;
    return CKR_OK;
}

}  // namespace

CK_RV SoftToken::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                             CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    // Only the value 1 restricts the list to slots with a token; any other value lists them all.
    // The collected ids keep ascending slot order.
    for (CK_SLOT_ID s = 0; s < slotCount; ++s)
        if (tokenPresent != 1 || (slotInfos[s].flags & CKF_TOKEN_PRESENT) != 0)
            ids.push_back(s);
    return fillList(pSlotList, pulCount, ids.size(), [&](CK_ULONG i) { return ids[i]; });
}

CK_RV SoftToken::getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pInfo = slotInfos[slotID];
    return CKR_OK;
}

CK_RV SoftToken::getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    if ((slotInfos[slotID].flags & CKF_TOKEN_PRESENT) == 0)
        return CKR_TOKEN_NOT_PRESENT;
    // The record of a disk token is read only when its information is first wanted. If that fails,
    // the error is returned and *pInfo stays as it was.
    if (!slots[slotID].recordLoaded) {
        CK_RV rv = readTokenRecord(slotID);
        if (rv != CKR_OK)
            return rv;
    }
    *pInfo = tokenInfos[slotID];
    return CKR_OK;
}

CK_RV SoftToken::getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                  CK_ULONG_PTR pulCount) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    if (pulCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    if ((slotInfos[slotID].flags & CKF_TOKEN_PRESENT) == 0)
        return CKR_TOKEN_NOT_PRESENT;
    return fillList(pMechanismList, pulCount, mechanismCount,
                    [](CK_ULONG i) { return mechanisms[i].type; });
}

CK_RV SoftToken::getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                  CK_MECHANISM_INFO_PTR pInfo) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A linear search is enough for this small fixed table. The mechanisms are the same for every
    // slot, so slotID is only validated.
    for (const SoftTokenMechanism& m : mechanisms)
        if (m.type == type) {
            *pInfo = {m.ulMinKeySize, m.ulMaxKeySize, m.flags};
            return CKR_OK;
        }
    return CKR_MECHANISM_INVALID;
}

// ---- Sessions -----------------------------------------------------------------------------------

CK_RV SoftToken::checkSession(CK_SESSION_HANDLE hSession) const {
    // Tells an impossible handle from an unused one: beyond the table it is invalid, while an
    // entry with zero flags counts as closed. Handle 0 passes the range test, but openSession does
    // not give it out.
    if (hSession >= sessionEntries)
        return CKR_SESSION_HANDLE_INVALID;
    return sessions[hSession].flags == 0 ? CKR_SESSION_CLOSED : CKR_OK;
}

CK_RV SoftToken::openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                             CK_SESSION_HANDLE_PTR phSession) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    if (phSession == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Besides following PKCS#11, this test guarantees that the flags stored below are nonzero,
    // which is what marks an entry as in use.
    if ((flags & CKF_SERIAL_SESSION) == 0)
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    bool readWrite = (flags & CKF_RW_SESSION) != 0;
    if (!readWrite)
        for (CK_ULONG h = 1; h < sessionEntries; ++h)
            if (sessions[h].flags != 0 && sessions[h].state == CKS_RW_SO_FUNCTIONS)
                return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // Takes the lowest free entry, so the handle of a closed session is used again. The table is
    // shared by all slots; when it is full the call fails even if the token's own limits would
    // allow another session.
    CK_ULONG h = 1;
    while (h < sessionEntries && sessions[h].flags != 0)
        ++h;
    if (h == sessionEntries)
        return CKR_SESSION_COUNT;

    CK_TOKEN_INFO& token = tokenInfos[slotID];
    CK_ULONG loginState = slots[slotID].loginState;
    CK_STATE state;
    // A read-write session counts against both limits. With the constructor's values, a second one
    // is refused while the first is open, although three read-only sessions would still fit.
    if (readWrite) {
        if (token.ulRwSessionCount == token.ulMaxRwSessionCount ||
            token.ulSessionCount == token.ulMaxSessionCount)
            return CKR_SESSION_COUNT;
        // A new session takes over the login already in force on its slot, so it need not log in
        // again.
        state = loginState == CKU_SO     ? CKS_RW_SO_FUNCTIONS
                : loginState == CKU_USER ? CKS_RW_USER_FUNCTIONS
                                         : CKS_RW_PUBLIC_SESSION;
    } else {
        if (token.ulSessionCount == token.ulMaxSessionCount)
            return CKR_SESSION_COUNT;
        state = loginState == CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    // The entry is filled in before the objects are loaded because loadTokenObjects works through
    // the session handle. The counts are raised only after that succeeds, so the failure path just
    // has to empty the entry.
    SoftTokenSession& s = sessions[h];
    s.slotID = slotID;
    s.state = state;
    s.flags = flags;
    s.deviceError = 0;
    if (!slots[slotID].objectsLoaded) {
        CK_RV rv = loadTokenObjects(h);
        if (rv != CKR_OK) {
            emptySession(h);
            return rv;
        }
    }
    if (readWrite)
        ++token.ulRwSessionCount;
    ++token.ulSessionCount;
    *phSession = h;
    return CKR_OK;
}

// Frees the handle by zeroing its flags and drops any operation in progress. Session counts and
// objects are left alone, so callers have to deal with those themselves.
void SoftToken::emptySession(CK_SESSION_HANDLE hSession) {
    sessions[hSession] = SoftTokenSession{};
    SoftTokenOperation& op = operations[hSession];
    op = SoftTokenOperation{};
}

// Clears the objects this session owns that have no directory index; those with one stay in the
// table after the session ends. Entry 0 is not used for objects.
void SoftToken::destroySessionObjects(CK_SESSION_HANDLE hSession) {
    for (CK_ULONG e = 1; e < objectEntries; ++e)
        if (objects[e].object && objects[e].owner == hSession && objects[e].directoryIndex == 0)
            clearEntry(e);
}

CK_RV SoftToken::closeSession(CK_SESSION_HANDLE hSession) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    // This must come before the handle is freed: objects are matched by owner handle, and the next
    // openSession may hand out the same number.
    destroySessionObjects(hSession);
    const SoftTokenSession& s = sessions[hSession];
    CK_TOKEN_INFO& token = tokenInfos[s.slotID];
    // The read-write count is lowered according to the state, which has to be read before
    // emptySession resets it.
    if (s.state == CKS_RW_PUBLIC_SESSION || s.state == CKS_RW_USER_FUNCTIONS ||
        s.state == CKS_RW_SO_FUNCTIONS)
        --token.ulRwSessionCount;
    // s refers to the entry that emptySession overwrites, so the slot number is copied out first.
    CK_SLOT_ID slotID = s.slotID;
    emptySession(hSession);
    // Closing the last session logs the token out. Slot 0 is exempt because its user login is
    // preset by the constructor and would not be restored.
    if (--token.ulSessionCount == 0 && slotID != 0)
        endLogin(slotID);
    return CKR_OK;
}

CK_RV SoftToken::closeAllSessions(CK_SLOT_ID slotID) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    // Each session of the slot loses its objects before its handle is freed, as in closeSession.
    // The counts are then set to 0 in one step, and a disk slot is logged out even if it had no
    // open session.
    for (CK_ULONG h = 1; h < sessionEntries; ++h)
        if (sessions[h].flags != 0 && sessions[h].slotID == slotID) {
            destroySessionObjects(h);
            emptySession(h);
        }
    tokenInfos[slotID].ulSessionCount = 0;
    tokenInfos[slotID].ulRwSessionCount = 0;
    if (slotID != 0)
        endLogin(slotID);
    return CKR_OK;
}

CK_RV SoftToken::getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    // The session is checked before the pointer, so a bad handle is reported even when pInfo is
    // null as well.
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    const SoftTokenSession& s = sessions[hSession];
    *pInfo = {s.slotID, s.state, s.flags, s.deviceError};
    return CKR_OK;
}

// No operation state can be saved or restored: the operations hold keys and algorithm objects.
CK_RV SoftToken::getOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR,
                                   CK_ULONG_PTR pulOperationStateLen) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    return pulOperationStateLen == nullptr ? CKR_ARGUMENTS_BAD : CKR_STATE_UNSAVEABLE;
}

CK_RV SoftToken::setOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                   CK_ULONG, CK_OBJECT_HANDLE hEncryptionKey,
                                   CK_OBJECT_HANDLE hAuthenticationKey) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (pOperationState == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Only the upper bound is tested, so 0, meaning no key, passes. Since getOperationState does
    // not hand out a state, whatever is offered here ends in CKR_SAVED_STATE_INVALID.
    if (hEncryptionKey >= objectEntries || hAuthenticationKey >= objectEntries)
        return CKR_KEY_HANDLE_INVALID;
    return CKR_SAVED_STATE_INVALID;
}

}  // namespace nexa
