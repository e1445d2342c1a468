// Token initialisation, PINs and login. The memory token of slot 0 has no PINs: its user is
// logged in from the start and stays so. The disk tokens' PIN blocks and master key are not
// served yet: their functions answer CKR_FUNCTION_NOT_SUPPORTED.

#include "SoftToken.h"

namespace nexa {

CK_RV SoftToken::initToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftToken::initPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftToken::setPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftToken::login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                       CK_ULONG) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (pPin == nullptr || userType > CKU_USER)
        return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID slotID = sessions[hSession].slotID;
    SoftTokenSlot& slot = slots[slotID];
    if (slot.loginState != nobodyLoggedIn)
        return slot.loginState == userType ? CKR_USER_ALREADY_LOGGED_IN
                                           : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (userType == CKU_SO)
        for (CK_ULONG h = 1; h < sessionEntries; ++h)
            if (sessions[h].flags != 0 && sessions[h].slotID == slotID &&
                sessions[h].state == CKS_RO_PUBLIC_SESSION)
                return CKR_SESSION_READ_ONLY_EXISTS;
    if (!slot.recordLoaded) {
        rv = readTokenRecord(slotID);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftToken::logout(CK_SESSION_HANDLE hSession) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    CK_SLOT_ID slotID = sessions[hSession].slotID;
    if (slots[slotID].loginState == nobodyLoggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    for (CK_ULONG e = 1; e < objectEntries; ++e) {
        const SoftTokenObjectEntry& entry = objects[e];
        if (entry.object && entry.slotID == slotID && entry.directoryIndex == 0 && entry.isPrivate)
            clearEntry(e);
    }
    if (slotID == 0)
        return CKR_OK;
    slots[slotID].loginState = nobodyLoggedIn;
    for (CK_ULONG h = 1; h < sessionEntries; ++h)
        if (sessions[h].flags != 0 && sessions[h].slotID == slotID)
            sessions[h].state = sessions[h].state == CKS_RO_USER_FUNCTIONS ? CKS_RO_PUBLIC_SESSION
                                                                           : CKS_RW_PUBLIC_SESSION;
    return CKR_OK;
}

}  // namespace nexa
