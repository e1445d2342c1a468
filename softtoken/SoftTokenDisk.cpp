// The disk tokens of slots 1 to 4. Their files are not read or written yet: every routine answers
// as for a file that is not there.

#include "SoftToken.h"

namespace nexa {

CK_RV SoftToken::readTokenRecord(CK_SLOT_ID) {
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV SoftToken::loadTokenObjects(CK_SESSION_HANDLE hSession) {
    SoftTokenSlot& slot = slots[sessions[hSession].slotID];
    slot.recordLoaded = false;
    slot.objectsLoaded = false;
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV SoftToken::storeTokenObject(CK_OBJECT_HANDLE, CK_SESSION_HANDLE, CK_OBJECT_CLASS, CK_ULONG,
                                  bool, bool) {
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV SoftToken::writeTokenObject(CK_SESSION_HANDLE hSession, uint16_t) {
    SoftTokenSlot& slot = slots[sessions[hSession].slotID];
    slot.recordLoaded = false;
    slot.objectsLoaded = false;
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV SoftToken::eraseTokenObject(CK_SESSION_HANDLE hSession, uint16_t directoryIndex) {
    return writeTokenObject(hSession, directoryIndex);
}

}  // namespace nexa
