// Token initialisation, PINs and login. The memory token of slot 0 has no PINs: its user is
// logged in from the start and stays so, and its PIN functions are not there.
//
// A disk token's security officer PIN encrypts the first 16 bytes of the manufacturer's name, the
// user PIN the 24-byte master key of the private objects: single DES in CBC mode under a key drawn
// from the PIN and the salt of the serial number. Three wrong PINs in a row lock that PIN until
// the token is initialised again.

#include "DES3Key.h"
#include "PKCS12PBE.h"
#include "SoftToken.h"
#include "WipedArray.h"

#include <algorithm>
#include <cstring>

namespace nexa {

namespace {

constexpr size_t masterKeyLength = 24;
constexpr size_t soCheckLength = 16;
// PINs longer than this would draw their key from beyond the 20 bytes of SHA-1.
constexpr CK_ULONG longestPin = 12;
constexpr uint8_t lockingFailures = 3;

// A protected block encrypted or opened under a PIN: null for a weak derived key and, when
// opening, for a wrong PIN (bad padding).
std::optional<SecretBytes> underPin(bool encrypting, const TokenRecord& record,
                                    const unsigned char* pin, CK_ULONG pinLength,
                                    const unsigned char* data, size_t length) {
    std::array<unsigned char, 8> salt = record.salt();
    PKCS12PBE pbe;
    pbe.setPassword(pin, pinLength, salt.data(), salt.size(), 3);
    DES des;
    // Carries the length of data in and the length of the result out. The deleter is built after
    // the call, so it gets the length of the result and not of what went in.
    uint64_t n = length;
    unsigned char* result = encrypting ? pbe.encryptDes(des, pbe.getSha1(), 2, data, &n)
                                       : pbe.decryptDes(des, pbe.getSha1(), 2, data, &n);
    WipedArray<unsigned char> out(result, WipedDelete{result != nullptr ? n : 0});
    if (!out)
        return std::nullopt;
    return SecretBytes(out.get(), out.get() + n);
}

// The security officer's PIN opens its block to exactly the start of the manufacturer's name.
bool soPinOpens(const TokenRecord& record, const unsigned char* pin, CK_ULONG pinLength) {
    std::optional<SecretBytes> check =
        underPin(false, record, pin, pinLength, record.soPinBlock, sizeof record.soPinBlock);
    // Good padding alone does not prove the PIN: a wrong one can produce it by chance, so the text
    // is compared as well. Testing the size first keeps the comparison to those 16 bytes.
    return check && check->size() == soCheckLength &&
           std::equal(check->begin(), check->end(), record.manufacturerID);
}

// The user's PIN opens its block to exactly a master key.
std::optional<SecretBytes> masterKeyOf(const TokenRecord& record, const unsigned char* pin,
                                       CK_ULONG pinLength) {
    std::optional<SecretBytes> key = underPin(false, record, pin, pinLength, record.masterKeyBlock,
                                              sizeof record.masterKeyBlock);
    // Here is no known text to compare, so a block that opens to any length but 24 counts as a
    // wrong PIN, just like bad padding.
    if (key && key->size() != masterKeyLength)
        key.reset();
    return key;
}

// The serial number and manufacturerID of the record must be filled in first, as the salt comes
// from the one and the encrypted text from the other. Returns false and leaves the record
// unchanged if the PIN gives a weak key.
bool setSoPin(TokenRecord& record, const unsigned char* pin, CK_ULONG pinLength) {
    std::optional<SecretBytes> block =
        underPin(true, record, pin, pinLength, record.manufacturerID, soCheckLength);
    if (!block || block->size() != sizeof record.soPinBlock)
        return false;
    std::copy(block->begin(), block->end(), record.soPinBlock);
    return true;
}

bool setMasterKeyBlock(TokenRecord& record, const SecretBytes& masterKey, const unsigned char* pin,
                       CK_ULONG pinLength) {
    std::optional<SecretBytes> block =
        underPin(true, record, pin, pinLength, masterKey.data(), masterKey.size());
    if (!block || block->size() != sizeof record.masterKeyBlock)
        return false;
    std::copy(block->begin(), block->end(), record.masterKeyBlock);
    return true;
}

// Blank-padded text without a terminating NUL.
template <size_t N>
void blankPad(unsigned char (&field)[N], const unsigned char* text, size_t length) {
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::min(N, length));
}

bool pinLengthInRange(const CK_TOKEN_INFO& info, CK_ULONG length) {
    return length >= info.ulMinPinLen && length <= info.ulMaxPinLen;
}

}  // namespace

// Counts a wrong PIN in a copy of the record and writes it out. From a counter of 0, the first
// failure sets the count-low flag, the second also the final-try flag, the third the locked flag.
// If the write fails, its error is returned in place of the PIN answer.
CK_RV SoftToken::countFailure(CK_SLOT_ID slotID, CK_USER_TYPE userType, bool lockedAnswer) {
    TokenRecord record = slots[slotID].record;
    bool user = userType == CKU_USER;
    uint8_t& counter = user ? record.userFailures : record.soFailures;
    ++counter;
    CK_FLAGS countLow = user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    CK_FLAGS finalTry = user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
    CK_FLAGS locked = user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
    record.flags |= countLow;
    if (counter == 2)
        record.flags |= finalTry;
    if (counter >= lockingFailures)
        record.flags |= locked;
    CK_RV rv = writeTokenRecord(slotID, record);
    if (rv != CKR_OK)
        return rv;
    // lockedAnswer matters only once the limit is reached: on the third failure setPIN answers
    // CKR_PIN_LOCKED, login and initToken still CKR_PIN_INCORRECT.
    return lockedAnswer && counter >= lockingFailures ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

CK_RV SoftToken::initToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                           CK_UTF8CHAR_PTR pLabel) {
    if (slotID >= slotCount)
        return CKR_SLOT_ID_INVALID;
    if (slotID == 0)
        return CKR_FUNCTION_NOT_SUPPORTED;
    for (const SoftTokenSession& s : sessions)
        if (s.flags != 0 && s.slotID == slotID)
            return CKR_SESSION_EXISTS;
    // A null PIN with length 0 gets past this test and meets the length range next; memchr is
    // called only for a nonzero length and so not with a null pointer.
    if ((pPin == nullptr && ulPinLen != 0) || pLabel == nullptr ||
        (ulPinLen != 0 && std::memchr(pPin, 0, ulPinLen) != nullptr))
        return CKR_ARGUMENTS_BAD;
    if (!pinLengthInRange(tokenInfos[slotID], ulPinLen))
        return CKR_PIN_LEN_RANGE;

    // An initialised token is only initialised again by its security officer.
    if (readTokenRecord(slotID) == CKR_OK &&
        (slots[slotID].record.flags & CKF_TOKEN_INITIALIZED) != 0) {
        const TokenRecord& old = slots[slotID].record;
        if (old.soFailures >= lockingFailures)
            return CKR_PIN_LOCKED;
        if (!soPinOpens(old, pPin, ulPinLen))
            return countFailure(slotID, CKU_SO, false);
    }

    TokenRecord record;
    // The search for a zero ends with the width of the label field, so a label filling it needs no
    // terminator and a shorter one is padded from its zero on.
    blankPad(record.label, pLabel, std::find(pLabel, pLabel + sizeof record.label, 0) - pLabel);
    std::memcpy(record.manufacturerID, slotInfos[slotID].manufacturerID,
                sizeof record.manufacturerID);
    blankPad(record.model, reinterpret_cast<const unsigned char*>("Disk Token"), 10);
    std::memset(record.serialNumber, ' ', sizeof record.serialNumber);
    for (size_t i = 0; i < 4; ++i) {
        unsigned char r = 0;
        // Rejection keeps the digits even.
        do
            random.fill(&r, 1);
        while (r >= 250);
        // 250 byte values remain, 25 for each digit: 249 gives 9, while 253 is drawn again. Taken
        // modulo 10, the values 250 to 255 would have favoured 0 to 5.
        record.serialNumber[i] = static_cast<unsigned char>('0' + r % 10);
    }
    // CKF_USER_PIN_INITIALIZED is left out, so login refuses the user until initPIN has made a
    // master key; the blanks below only fill its block until then.
    record.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    std::memset(record.masterKeyBlock, ' ', sizeof record.masterKeyBlock);
    std::memset(record.tail, ' ', sizeof record.tail);
    if (!setSoPin(record, pPin, ulPinLen))
        return CKR_FUNCTION_FAILED;

    // Comes before the slot is cleared: if the file cannot be created, the slot still holds the
    // old token's objects and key.
    CK_RV rv = createTokenFile(slotID, record);
    if (rv != CKR_OK)
        return rv;
    // The slot starts again from the new file: no object, counter or key of the old token stays.
    SoftTokenSlot& slot = slots[slotID];
    dropTokenObjects(slotID);
    slot.masterKey.reset();
    slot.directory.clear();
    slot.objectsLoaded = false;
    return readTokenRecord(slotID);
}

CK_RV SoftToken::checkPinSession(CK_SESSION_HANDLE hSession) const {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    return sessions[hSession].slotID == 0 ? CKR_FUNCTION_NOT_SUPPORTED : CKR_OK;
}

// The security officer gives the user a PIN by drawing a new master key and storing it encrypted
// under that PIN. The slot's own masterKey is not set here; it is filled when the user logs in.
CK_RV SoftToken::initPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    CK_RV rv = checkPinSession(hSession);
    if (rv != CKR_OK)
        return rv;
    const SoftTokenSession& s = sessions[hSession];
    if (s.state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    if (pPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!pinLengthInRange(tokenInfos[s.slotID], ulPinLen))
        return CKR_PIN_LEN_RANGE;
    DES3Key key;
    if (!key.generate(&random))
        return CKR_FUNCTION_FAILED;
    WipedArray<unsigned char> bytes(key.getKeyBytes(), WipedDelete{masterKeyLength});
    if (!bytes)
        return CKR_FUNCTION_FAILED;
    SecretBytes masterKey(bytes.get(), bytes.get() + masterKeyLength);
    // Private objects stored under an earlier master key cannot be opened again.
    TokenRecord record = slots[s.slotID].record;
    if (!setMasterKeyBlock(record, masterKey, pPin, ulPinLen))
        return CKR_FUNCTION_FAILED;
    record.flags |= CKF_USER_PIN_INITIALIZED;
    return writeTokenRecord(s.slotID, record);
}

// Changes the PIN of whoever is logged in to the read-write session. The old PIN is proved again
// by opening its block, even though the login has done so, and a wrong one counts towards the lock
// as in login.
CK_RV SoftToken::setPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                        CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    CK_RV rv = checkPinSession(hSession);
    if (rv != CKR_OK)
        return rv;
    const SoftTokenSession& s = sessions[hSession];
    if (pOldPin == nullptr || pNewPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The new PIN must fit the token's range; the old one only has to be no longer than 12, and a
    // longer one is refused without being counted as a failure.
    if (!pinLengthInRange(tokenInfos[s.slotID], ulNewLen) || ulOldLen > longestPin)
        return CKR_PIN_LEN_RANGE;
    TokenRecord record = slots[s.slotID].record;
    if (s.state == CKS_RW_USER_FUNCTIONS) {
        if (record.userFailures >= lockingFailures)
            return CKR_PIN_LOCKED;
        std::optional<SecretBytes> masterKey = masterKeyOf(record, pOldPin, ulOldLen);
        if (!masterKey)
            return countFailure(s.slotID, CKU_USER, true);
        // The same master key is encrypted again, so private objects stored under it remain
        // readable after the change.
        if (!setMasterKeyBlock(record, *masterKey, pNewPin, ulNewLen))
            return CKR_FUNCTION_FAILED;
        record.userFailures = 0;
        return writeTokenRecord(s.slotID, record);
    }
    if (s.state == CKS_RW_SO_FUNCTIONS) {
        if (record.soFailures >= lockingFailures)
            return CKR_PIN_LOCKED;
        if (!soPinOpens(record, pOldPin, ulOldLen))
            return countFailure(s.slotID, CKU_SO, true);
        if (!setSoPin(record, pNewPin, ulNewLen))
            return CKR_FUNCTION_FAILED;
        record.soFailures = 0;
        return writeTokenRecord(s.slotID, record);
    }
    return CKR_SESSION_READ_ONLY;
}

// Proves the PIN, then changes the whole slot: the login state, the stored private objects and the
// sessions on it, not only hSession. The record is written before any of this, so a failed write
// leaves nobody logged in.
CK_RV SoftToken::login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                       CK_ULONG ulPinLen) {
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
    // The security officer has no read-only state, so one read-only session on the slot bars this
    // login. That is also why the loop at the end turns CKS_RO_PUBLIC_SESSION into the user state
    // without asking who logs in.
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
    TokenRecord record = slot.record;
    bool user = userType == CKU_USER;
    if ((user ? record.userFailures : record.soFailures) >= lockingFailures)
        return CKR_PIN_LOCKED;
    if (user && (record.flags & CKF_USER_PIN_INITIALIZED) == 0)
        return CKR_USER_PIN_NOT_INITIALIZED;
    if (ulPinLen > longestPin)
        return CKR_PIN_LEN_RANGE;

    std::optional<SecretBytes> masterKey;
    if (user)
        masterKey = masterKeyOf(record, pPin, ulPinLen);
    if (user ? !masterKey : !soPinOpens(record, pPin, ulPinLen))
        return countFailure(slotID, userType, false);
    (user ? record.userFailures : record.soFailures) = 0;
    rv = writeTokenRecord(slotID, record);
    if (rv != CKR_OK)
        return rv;

    slot.loginState = userType;
    if (user) {
        // Set before the loop because openPrivateObject is given only the entry number. The loop
        // picks private objects with a nonzero directoryIndex, those that have a stored image.
        slot.masterKey = std::move(masterKey);
        for (CK_ULONG e = 1; e < objectEntries; ++e)
            if (objects[e].object && objects[e].slotID == slotID &&
                objects[e].directoryIndex != 0 && objects[e].isPrivate)
                openPrivateObject(e);
    }
    for (CK_ULONG h = 1; h < sessionEntries; ++h) {
        SoftTokenSession& s = sessions[h];
        if (s.flags == 0 || s.slotID != slotID)
            continue;
        if (s.state == CKS_RO_PUBLIC_SESSION)
            s.state = CKS_RO_USER_FUNCTIONS;
        else if (s.state == CKS_RW_PUBLIC_SESSION)
            s.state = user ? CKS_RW_USER_FUNCTIONS : CKS_RW_SO_FUNCTIONS;
    }
    return CKR_OK;
}

// Undoes the login of a slot but leaves the session states alone; logout resets those itself.
void SoftToken::endLogin(CK_SLOT_ID slotID) {
    SoftTokenSlot& slot = slots[slotID];
    slot.loginState = nobodyLoggedIn;
    // Dropped before the loop: the same openPrivateObject call that decrypts in login now finds no
    // master key.
    slot.masterKey.reset();
    // Decrypted private objects go back to their stored images.
    for (CK_ULONG e = 1; e < objectEntries; ++e) {
        SoftTokenObjectEntry& entry = objects[e];
        if (entry.object && entry.slotID == slotID && entry.directoryIndex != 0 && entry.isPrivate)
            openPrivateObject(e);
    }
}

// Ends the login of the slot for all its sessions, whichever one asks.
CK_RV SoftToken::logout(CK_SESSION_HANDLE hSession) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    CK_SLOT_ID slotID = sessions[hSession].slotID;
    if (slots[slotID].loginState == nobodyLoggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // Private objects with a directoryIndex of 0 are cleared rather than closed, since they have
    // no stored image to go back to.
    for (CK_ULONG e = 1; e < objectEntries; ++e) {
        const SoftTokenObjectEntry& entry = objects[e];
        if (entry.object && entry.slotID == slotID && entry.directoryIndex == 0 && entry.isPrivate)
            clearEntry(e);
    }
    // The memory token loses its private objects of that kind but stays logged in.
    if (slotID == 0)
        return CKR_OK;
    endLogin(slotID);
    for (CK_ULONG h = 1; h < sessionEntries; ++h)
        if (sessions[h].flags != 0 && sessions[h].slotID == slotID)
            sessions[h].state = sessions[h].state == CKS_RO_USER_FUNCTIONS ? CKS_RO_PUBLIC_SESSION
                                                                           : CKS_RW_PUBLIC_SESSION;
    return CKR_OK;
}

}  // namespace nexa
