// The device's state and information queries, the texts of PKCS#11 values, and the console
// utilities that list and remove the token's objects, initialise a token and change its PIN.
#include "CryptoDevice.h"

#include "CryptokiLibrary.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// ---- Listing ----------------------------------------------------------------------------------

void printLabelAndId(const OwnedBytes& label, const OwnedBytes& id) {
    // The label is written by its size because nothing here relies on a terminating zero. The
    // callers have already printed the opening quote, and the closing one follows the label.
    std::fwrite(label.get(), 1, label.size(), stdout);
    std::fputs("\"\n\t", stdout);
    // Each byte becomes two hex digits with no separator, so the bytes 0A FF print as 0AFF.
    for (uint32_t i = 0; i < id.size(); ++i)
        std::printf("%.2X", id.get()[i]);
    std::fputs("\n", stdout);
}

// withBits: the modulus size of private and public keys, as the object list shows it.
void printEntry(int number, const KeyEntry& entry, bool withBits) {
    // The name arrives as a new array that belongs to the caller, and the unique_ptr frees it once
    // the line is printed.
    std::unique_ptr<char[]> type(CryptokiLibrary::keyTypeName(entry.keyType));
    std::printf("%d:\t%s %s", number, type.get(), entry.hasCertificate ? "Certified Key" : "Key");
    if (withBits)
        std::printf(" %d bits", int(entry.modulusBits));
    std::fputs("\n\t\"", stdout);
    printLabelAndId(entry.label, entry.id);
}

void printEntry(int number, const CertificateEntry& entry, bool) {
    std::unique_ptr<char[]> type(CryptokiLibrary::certificateTypeName(entry.certificateType));
    std::printf("%d:\t%s Certificate\n\t\"", number, type.get());
    printLabelAndId(entry.label, entry.id);
}

// A data object has no type to show, and its object ID is printed where the other kinds show their
// ID.
void printEntry(int number, const DataEntry& entry, bool) {
    std::printf("%d:\t\"", number);
    printLabelAndId(entry.label, entry.objectId);
}

// A table ends at its first entry with a zero handle, or at tableSize when it is full. A null
// table counts as empty, so callers need no check of their own.
template <class Entry>
int entryCount(const Entry* table) {
    int n = 0;
    while (table && n < CryptoDevice::tableSize && table[n].handle)
        ++n;
    return n;
}

// The heading ends with its line end. Entries are numbered from first.
template <class Entry>
void printTable(const char* heading, const Entry* table, int first, bool withBits) {
    const int n = entryCount(table);
    if (!n)
        return;
    // The heading is printed only when there is an entry to go under it; an empty table leaves no
    // trace in the output.
    std::fputs(heading, stdout);
    for (int i = 0; i < n; ++i)
        printEntry(first + i, table[i], withBits);
}

// ---- Choosing ---------------------------------------------------------------------------------

// A number typed at the prompt, read as "%d" reads it: blanks, a sign, digits. False when none
// comes. Numbers beyond int are kept beyond every list.
bool readChoice(long long* choice) {
    // An int rather than a char, so that EOF stays distinct from every character.
    int c;
    do {
        c = std::getchar();
    } while (c != EOF && std::isspace(c));
    const bool negative = c == '-';
    if (c == '-' || c == '+')
        c = std::getchar();
    // No digit came, so *choice stays unset. The character goes back to the input, but blanks and
    // a sign before it are already consumed.
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF)
            std::ungetc(c, stdin);
        return false;
    }
    long long value = 0;
    // Digits beyond the limit are still read but no longer added, so the value cannot overflow a
    // long long. With 99999999999 the tenth digit makes 9999999999, which is above INT_MAX, and
    // the eleventh is dropped.
    for (; c != EOF && std::isdigit(c); c = std::getchar())
        if (value <= INT_MAX)
            value = value * 10 + (c - '0');
    // The character that ended the number, usually the line end, stays in the input; the next call
    // skips it as a blank.
    if (c != EOF)
        std::ungetc(c, stdin);
    *choice = negative ? -value : value;
    return true;
}

// Shows the table, asks for a number and destroys that object, over and over, until the table is
// empty, the user enters 0 or no number can be read. The table comes through a getter that is
// called again on each pass, so an entry pointer or count from before a removal is not used after
// it.
template <class Entry>
void removeEntries(CryptoDevice& device, const Entry* (CryptoDevice::*table)() const,
                   const char* heading) {
    for (;;) {
        const Entry* entries = (device.*table)();
        const int n = entryCount(entries);
        if (!n)
            return;
        printTable(heading, entries, 1, false);
        long long choice;
        do {
            std::fputs("\nWhich one? ", stdout);
            std::fflush(stdout);
            if (!readChoice(&choice) || choice == 0)
                return;
            // A number outside the list shows the list again and repeats the question. With three
            // entries, both 4 and -1 lead here.
            if (choice < 0 || choice > n)
                printTable(heading, entries, 1, false);
        } while (choice < 0 || choice > n);
        // The list is numbered from 1 and the table from 0, so choice 2 destroys entries[1]. The
        // result is not checked here: the next pass shows whatever the table then holds.
        device.destroyObject(entries[choice - 1].handle);
    }
}

// A new copy of a structure the library filled, or null when it failed.
template <class Info>
Info* filled(CK_RV rv, const Info& info) {
    return rv == CKR_OK ? new Info(info) : nullptr;
}

// The library's PIN parameters are not const, so the const has to be cast away to pass the
// caller's PIN without copying it.
CK_UTF8CHAR_PTR pinBytes(const CK_UTF8CHAR* pin) {
    return const_cast<CK_UTF8CHAR_PTR>(pin);
}

// Runs the operation in a session of its own on the slot, logged in as the user type, so that the
// device's session stays as it is: 255 when the operation succeeded. Every result goes to lastRv,
// but the calls that clean up after a failure keep the failing one there.
template <class Operation>
unsigned char inOwnSession(CryptokiLibrary& library, CK_SLOT_ID slot, CK_FLAGS flags,
                           CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength,
                           CK_RV& lastRv, Operation operation) {
    CK_SESSION_HANDLE own = 0;
    lastRv = library.openSession(slot, flags, nullptr, nullptr, &own);
    if (lastRv != CKR_OK)
        return 0;
    lastRv = library.login(own, user, pin, pinLength);
    if (lastRv != CKR_OK) {
        // The session is already open at this point and would leak without this call. Its result
        // is dropped so that lastRv keeps the login's error.
        library.closeSession(own);
        return 0;
    }
    lastRv = operation(own);
    const bool done = lastRv == CKR_OK;
    const CK_RV loggedOut = library.logout(own);
    const CK_RV closed = library.closeSession(own);
    // The return value follows the operation alone. If the operation succeeds and the logout then
    // fails, the caller gets 255 while lastRv holds the logout's error.
    if (done)
        lastRv = loggedOut != CKR_OK ? loggedOut : closed;
    return done ? 255 : 0;
}

}  // namespace

// ---- State and queries ------------------------------------------------------------------------

char* CryptoDevice::lastRvText() const {
    return CryptokiLibrary::resultText(lastRv);
}

char* CryptoDevice::lastRvHex() const {
    // Room for every CK_RV, not only the 32-bit ones.
    constexpr size_t size = 2 * sizeof(CK_RV) + 1;
    char* text = new char[size];
    // At least eight digits are printed, so 0x30 gives 00000030; a larger value in a 64-bit CK_RV
    // takes up to sixteen. The caller frees the text with delete[].
    std::snprintf(text, size, "%.8lX", static_cast<unsigned long>(lastRv));
    return text;
}

CK_INFO* CryptoDevice::getLibraryInfo(CK_INFO* out) const {
    if (out)
        *out = libraryInfo;
    return out;
}

// Turns an index into slotList into the library's slot ID, and is the common check of the calls
// that take a slot index. On failure lastRv is set and *slot is left alone. The wide signed
// parameter takes both the unsigned and the int indexes of the callers without changing their
// value.
bool CryptoDevice::slotAt(int64_t slotIndex, CK_SLOT_ID* slot) {
    if (!library || !slotList || slotIndex < 0 || uint64_t(slotIndex) >= slotCount) {
        lastRv = CKR_SLOT_ID_INVALID;
        return false;
    }
    *slot = slotList[slotIndex];
    return true;
}

// Answers 255 only for the two user states. A session logged in as security officer gives 0, as
// does a failed query. Without a session the answer is 0 and lastRv is not touched.
unsigned char CryptoDevice::isUserLoggedIn() {
    if (!session)
        return 0;
    CK_SESSION_INFO info{};
    if (onSession(&CryptokiLibrary::getSessionInfo, &info) != CKR_OK)
        return 0;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ? 255 : 0;
}

// Shared body of the slot queries: checks the index, calls the library method with the slot, then
// any extra arguments, then the structure to fill. The result is a new copy that the caller
// deletes, or null with the reason in lastRv.
template <class Info, class Method, class... Args>
Info* CryptoDevice::slotQuery(unsigned slotIndex, Method method, Args... args) {
    CK_SLOT_ID slot;
    if (!slotAt(slotIndex, &slot))
        return nullptr;
    Info info{};
    lastRv = (library->*method)(slot, args..., &info);
    return filled(lastRv, info);
}

CK_SLOT_INFO* CryptoDevice::getSlotInfo(unsigned slotIndex) {
    return slotQuery<CK_SLOT_INFO>(slotIndex, &CryptokiLibrary::getSlotInfo);
}

CK_TOKEN_INFO* CryptoDevice::getTokenInfo(unsigned slotIndex) {
    return slotQuery<CK_TOKEN_INFO>(slotIndex, &CryptokiLibrary::getTokenInfo);
}

// Asks the library twice, first for the number of mechanisms and then for the list itself. *count
// is written only on success, and the caller frees the list with delete[].
CK_MECHANISM_TYPE* CryptoDevice::getMechanismList(unsigned slotIndex, CK_ULONG* count) {
    CK_SLOT_ID slot;
    if (!count || !slotAt(slotIndex, &slot))
        return nullptr;
    CK_ULONG n = 0;
    lastRv = library->getMechanismList(slot, nullptr, &n);
    if (lastRv != CKR_OK)
        return nullptr;
    const CK_ULONG allocated = n;
    // A count above UINT32_MAX is treated like a failed allocation, and nothrow turns the latter
    // into null instead of an exception. A count of zero still yields a non-null array, so an
    // empty list counts as success.
    std::unique_ptr<CK_MECHANISM_TYPE[]> list(
        allocated <= UINT32_MAX ? new (std::nothrow) CK_MECHANISM_TYPE[allocated] : nullptr);
    if (!list) {
        lastRv = CKR_HOST_MEMORY;
        return nullptr;
    }
    lastRv = library->getMechanismList(slot, list.get(), &n);
    if (lastRv != CKR_OK)
        return nullptr;
    // The second call may report another number than the first. A smaller one is fine, but a
    // larger one would make the caller read past the end of the array.
    if (n > allocated) {
        lastRv = CKR_DEVICE_ERROR;
        return nullptr;
    }
    *count = n;
    return list.release();
}

CK_MECHANISM_INFO* CryptoDevice::getMechanismInfo(unsigned slotIndex, CK_MECHANISM_TYPE type) {
    return slotQuery<CK_MECHANISM_INFO>(slotIndex, &CryptokiLibrary::getMechanismInfo, type);
}

CK_SESSION_INFO* CryptoDevice::getSessionInfo() {
    CK_SESSION_INFO info{};
    // The outcome is taken from lastRv on the next line, which is why the return value is not
    // used.
    onSession(&CryptokiLibrary::getSessionInfo, &info);
    return filled(lastRv, info);
}

char* CryptoDevice::slotFlagsText(const CK_SLOT_INFO* info) {
    return CryptokiLibrary::slotFlagsText(info);
}

char* CryptoDevice::tokenFlagsText(const CK_TOKEN_INFO* info) {
    return CryptokiLibrary::tokenFlagsText(info);
}

char* CryptoDevice::mechanismFlagsText(const CK_MECHANISM_INFO* info) {
    return CryptokiLibrary::mechanismFlagsText(info);
}

char* CryptoDevice::sessionFlagsText(const CK_SESSION_INFO* info) {
    return CryptokiLibrary::sessionFlagsText(info);
}

char* CryptoDevice::sessionStateText(const CK_SESSION_INFO* info) {
    return CryptokiLibrary::sessionStateText(info);
}

char* CryptoDevice::mechanismName(CK_MECHANISM_TYPE type) {
    return CryptokiLibrary::mechanismName(type);
}

char* CryptoDevice::keyTypeName(CK_KEY_TYPE type) {
    return CryptokiLibrary::keyTypeName(type);
}

// Logs out before closing, since the logout needs the open session. Zeroing the handle makes a
// repeated call skip both steps. The object tables are dropped only with preloadObjects, and the
// answer is 255 whatever the library returned.
unsigned char CryptoDevice::closeSession() {
    if (session) {
        onSessionQuietly(&CryptokiLibrary::logout);
        onSessionQuietly(&CryptokiLibrary::closeSession);
        session = 0;
    }
    if (preloadObjects) {
        privateKeys.reset();
        publicKeys.reset();
        secretKeys.reset();
        certificates.reset();
        dataObjects.reset();
    }
    return 255;
}

CK_RV CryptoDevice::destroyObject(CK_OBJECT_HANDLE object) {
    // The result is kept in a local so that the caller gets that of the destruction itself,
    // whatever finishDestroy does to lastRv.
    const CK_RV destroyed = onSession(&CryptokiLibrary::destroyObject, object);
    finishDestroy(destroyed);
    return destroyed;
}

// Reloads the objects after a failure while lastRv goes on naming that failure instead of the
// outcome of the reload.
void CryptoDevice::refreshKeepingFailure() {
    const CK_RV failure = lastRv;
    refreshObjects();
    lastRv = failure;
}

// ---- Console utilities ------------------------------------------------------------------------

void CryptoDevice::printObjects() {
    // Numbers start at 0 here, unlike the removal lists, which start at 1 because 0 ends them.
    printTable("\nPrivate Keys\n", privateKeys.get(), 0, true);
    printTable("\nPublic Keys\n", publicKeys.get(), 0, true);
    printTable("\nSecret Keys\n", secretKeys.get(), 0, false);
    printTable("\nCertificates\n", certificates.get(), 0, false);
    printTable("\nData\n", dataObjects.get(), 0, false);
    std::fflush(stdout);
}

void CryptoDevice::removePrivateKeys() {
    removeEntries(*this, &CryptoDevice::peekPrivateKeys, "\nRemoving Private Keys\n");
}

void CryptoDevice::removePublicKeys() {
    removeEntries(*this, &CryptoDevice::peekPublicKeys, "\nRemoving Public Keys\n");
}

void CryptoDevice::removeSecretKeys() {
    removeEntries(*this, &CryptoDevice::peekSecretKeys, "\nRemoving Secret Keys\n");
}

void CryptoDevice::removeCertificates() {
    removeEntries(*this, &CryptoDevice::peekCertificates, "\nRemoving Certificates\n");
}

void CryptoDevice::removeData() {
    removeEntries(*this, &CryptoDevice::peekDataObjects, "\nRemoving Data Items\n");
}

// Destroys token objects of the four classes listed, without asking. Data objects and session
// objects are outside the search and stay.
void CryptoDevice::destroyAllTokenObjects() {
    for (CK_OBJECT_CLASS objectClass :
         {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_SECRET_KEY}) {
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                {CKA_TOKEN, &onToken, sizeof onToken}};
        // A search finds at most a table's worth: search again until nothing is left, or
        // nothing found could be destroyed.
        for (;;) {
            CK_OBJECT_HANDLE handles[tableSize];
            CK_ULONG found;
            if (!findObjects(query, 2, handles, tableSize, &found)) {
                // Earlier passes may already have destroyed objects, so the tables are reloaded
                // even though the search failed.
                refreshKeepingFailure();
                return;
            }
            int destroyed = 0;
            for (CK_ULONG i = 0; i < found; ++i)
                destroyed +=
                    onSessionQuietly(&CryptokiLibrary::destroyObject, handles[i]) == CKR_OK;
            // Objects that refuse to be destroyed would be found again forever without the second
            // test. If five are found and three destroyed, another search follows; if it finds the
            // other two and destroys neither, the loop moves on to the next class.
            if (!found || !destroyed)
                break;
        }
    }
    refreshObjects();
}

unsigned char CryptoDevice::initToken(int slotIndex, const CK_UTF8CHAR* label,
                                      const CK_UTF8CHAR* soPin, unsigned soPinLength) {
    CK_SLOT_ID slot;
    if (!slotAt(slotIndex, &slot))
        return 0;
    // PKCS#11 takes the token label as exactly 32 bytes, padded with blanks and without a
    // terminating zero. "Card" becomes four letters and 28 blanks; 32 bytes still fit, while 33
    // are refused before the token is touched.
    CK_UTF8CHAR paddedLabel[32];
    const size_t labelLength = label ? std::strlen(reinterpret_cast<const char*>(label)) : 0;
    if (!label || labelLength > sizeof paddedLabel) {
        lastRv = CKR_ARGUMENTS_BAD;
        return 0;
    }
    std::memset(paddedLabel, ' ', sizeof paddedLabel);
    std::memcpy(paddedLabel, label, labelLength);
    // With a protected authentication path the PIN is entered on the device itself, and PKCS#11
    // expects a null pointer in its place. The arguments of the caller are then ignored.
    CK_UTF8CHAR_PTR pin = protectedAuthPath ? nullptr : pinBytes(soPin);
    const CK_ULONG pinLength = protectedAuthPath ? 0 : soPinLength;

    // From here on the token has been initialised, which wipes its former objects. A later failure
    // to log in or to set the user PIN returns 0 but does not undo this.
    lastRv = library->initToken(slot, pin, pinLength, paddedLabel);
    if (lastRv != CKR_OK)
        return 0;
    // The user PIN starts as the security officer's.
    return inOwnSession(
        *library, slot, sessionFlags, CKU_SO, pin, pinLength, lastRv,
        [&](CK_SESSION_HANDLE own) { return library->initPIN(own, pin, pinLength); });
}

// The old PIN is used twice, to log in as the user and again as proof in setPIN. PKCS#11 changes a
// PIN only in a read/write session, so sessionFlags has to ask for one.
unsigned char CryptoDevice::changePin(int slotIndex, const CK_UTF8CHAR* oldPin, unsigned oldLength,
                                      const CK_UTF8CHAR* newPin, unsigned newLength) {
    CK_SLOT_ID slot;
    if (!slotAt(slotIndex, &slot))
        return 0;
    // Both PINs and both lengths switch together: on a protected path null and 0 are passed for
    // each, and the device asks for them.
    CK_UTF8CHAR_PTR oldBytes = protectedAuthPath ? nullptr : pinBytes(oldPin);
    CK_UTF8CHAR_PTR newBytes = protectedAuthPath ? nullptr : pinBytes(newPin);
    const CK_ULONG oldCount = protectedAuthPath ? 0 : oldLength;
    const CK_ULONG newCount = protectedAuthPath ? 0 : newLength;
    return inOwnSession(*library, slot, sessionFlags, CKU_USER, oldBytes, oldCount, lastRv,
                        [&](CK_SESSION_HANDLE own) {
                            return library->setPIN(own, oldBytes, oldCount, newBytes, newCount);
                        });
}
