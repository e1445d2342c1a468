// The device itself: construction, vendor rules, the session, the object tables and the
// session-bound PKCS#11 calls.
#include "CryptoDevice.h"

#include "CryptokiLibrary.h"
#include "Time.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Words searched in the 32 blank-padded bytes of manufacturerID, in this order.
struct VendorRule {
    const char* word;
    unsigned char type;
};
constexpr VendorRule vendorRules[] = {
    {"Chrysalis", CryptoDevice::vendorChrysalis},
    {"Eracom", CryptoDevice::vendorEracom},
    {"AEP", CryptoDevice::vendorAep},
    {"Talmira", CryptoDevice::vendorTalmira},
};

// An empty prefix matches everything.
bool startsWith(const OwnedBytes& bytes, const OwnedBytes& prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.get(), prefix.get() + prefix.size(), bytes.get());
}

// Midnight UTC of a CK_DATE, or 0 when the date is not 8 characters or begins with a blank.
time_t dateSeconds(const CK_DATE& date, CK_ULONG length) {
    if (length != sizeof(CK_DATE) || date.year[0] == ' ')
        return 0;
    // CK_DATE holds 8 characters without an end mark; the extra byte supplies the closing zero.
    char text[sizeof(CK_DATE) + 1] = {};
    std::memcpy(text, &date, sizeof(CK_DATE));
    Time time;
    time.setGeneralizedDateText(text);
    return time.getSeconds();
}

}  // namespace

// The second of the two C_GetAttributeValue calls that read an entry: arrays of the lengths the
// first call gave, and fixed-size values. A length no array can hold makes the entry unreadable.
class CryptoDevice::AttributeValues {
public:
    // An array for a value of the given length; none for an empty value.
    void add(CK_ATTRIBUTE_TYPE type, CK_ULONG length) {
        // The entry fields take 32-bit lengths, so a longer value is recorded as a failure and
        // replaced by an empty one. The caller learns of it through allocated().
        if (length > UINT32_MAX) {
            failed = true;
            length = 0;
        }
        if (length) {
            values[count].reset(new (std::nothrow) unsigned char[length]);
            failed |= !values[count];
        }
        // Kept apart from the attribute because the token overwrites ulValueLen with its own
        // answer; fit() and moveTo() compare the two.
        capacity[count] = values[count] ? length : 0;
        attributes[count] = CK_ATTRIBUTE{type, values[count].get(), capacity[count]};
        ++count;
    }
    // The storage stays the caller's and must outlive the read. No array is kept for it, so the
    // caller reads its own variable instead of using moveTo().
    void addFixed(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
        capacity[count] = length;
        attributes[count] = CK_ATTRIBUTE{type, value, length};
        ++count;
    }
    bool allocated() const { return !failed; }
    // No value the token reported is longer than its array.
    bool fit() const {
        for (CK_ULONG i = 0; i < count; ++i) {
            // The mark for an unavailable value is the largest CK_ULONG, so it fails here too
            // unless readAttributes has turned it into 0.
            if (attributes[i].ulValueLen > capacity[i])
                return false;
        }
        return true;
    }
    CK_ATTRIBUTE* get() { return attributes; }
    CK_ULONG size() const { return count; }
    // The value as read (absent when empty) into the entry's field; never more than its array.
    void moveTo(int i, OwnedBytes& field) {
        const CK_ULONG length = std::min(attributes[i].ulValueLen, capacity[i]);
        // Ownership of the array passes to the field, so a value can be moved out only once.
        if (values[i] && length)
            field.adopt(values[i].release(), uint32_t(length));
        else
            field.clear();
    }

private:
    // Neither add() nor addFixed() checks this bound. A certificate uses all four places: value,
    // ID, label and type.
    CK_ATTRIBUTE attributes[4];
    std::unique_ptr<unsigned char[]> values[4];
    CK_ULONG capacity[4];
    CK_ULONG count = 0;
    bool failed = false;
};

CryptoDevice::CryptoDevice(CryptokiLibrary* library)
    : workBuffer(std::make_unique<Buffer>(4096)), library(library) {
    // Without a library the object can still be built; openSession then refuses.
    if (!library)
        return;
    // The first call, with a null list, only asks for the number of slots. The second fills the
    // array and sets slotCount to the number delivered.
    lastRv = library->getSlotList(CK_FALSE, nullptr, &slotCount);
    if (lastRv != CKR_OK) {
        slotCount = 0;
        return;
    }
    slotList = std::make_unique<CK_SLOT_ID[]>(slotCount);
    lastRv = library->getSlotList(CK_FALSE, slotList.get(), &slotCount);
    // List and count are cleared together, so that openSession finds no slot to index.
    if (lastRv != CKR_OK) {
        slotList.reset();
        slotCount = 0;
        return;
    }
    // When this fails the slots stay usable, but no vendor rule is applied.
    lastRv = library->getInfo(&libraryInfo);
    if (lastRv != CKR_OK)
        return;

    // The field is padded with blanks and has no closing zero, so its length has to be given.
    std::string_view manufacturer(reinterpret_cast<const char*>(libraryInfo.manufacturerID),
                                  sizeof libraryInfo.manufacturerID);
    // The word may stand anywhere in the field, and the first rule that matches wins.
    for (const VendorRule& rule : vendorRules) {
        if (manufacturer.find(rule.word) != std::string_view::npos) {
            vendorType = rule.type;
            break;
        }
    }
    // These settings steer later calls: protectedAuthPath makes openSession log in without a PIN,
    // readObjectIds makes readDataEntries leave out CKA_OBJECT_ID, and sessionFlags decides
    // whether a read-write session is requested.
    switch (vendorType) {
    case vendorChrysalis:
        protectedAuthPath = true;
        break;
    case vendorAep:
        signViaDigest = true;
        readObjectIds = false;
        vendorOption = 4;
        sessionFlags |= CKF_RW_SESSION;
        break;
    case vendorEracom:
    case vendorTalmira:
        sessionFlags |= CKF_RW_SESSION;
        break;
    default:
        break;
    }
}

CryptoDevice::~CryptoDevice() {
    releaseCipherIv();
    forgetPassword();
    // Logout needs a live session, so it comes before the close. A session of 0 means none is
    // open.
    if (library && session) {
        library->logout(session);
        library->closeSession(session);
    }
}

// Removes the object from the token when the scope ends, whichever return is taken. A handle of 0
// means there is nothing to destroy.
CryptoDevice::TemporaryObject::~TemporaryObject() {
    if (handle)
        device.onSessionQuietly(&CryptokiLibrary::destroyObject, handle);
}

// PKCS#11 takes its input through non-const pointers, hence the cast. Null becomes the address of
// a static byte, which goes with a length of 0.
CK_BYTE_PTR CryptoDevice::inBytes(const unsigned char* data) {
    static unsigned char nothing;
    return const_cast<CK_BYTE_PTR>(data ? data : &nothing);
}

// A null pointer or a length of 0 counts as all zero as well.
bool CryptoDevice::allZero(const unsigned char* bytes, CK_ULONG length) {
    return !bytes || std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

int CryptoDevice::reserved1() {
    return 0;
}

int CryptoDevice::reserved2() {
    return 0;
}

int CryptoDevice::reserved3() {
    return 0;
}

int CryptoDevice::reserved4() {
    return 0;
}

int CryptoDevice::reserved5() {
    return 0;
}

// Gives null and leaves the length unset, so a caller has to test the pointer before it reads the
// length.
unsigned char* CryptoDevice::sealData(const unsigned char*, CK_ULONG, CK_ULONG*) {
    return nullptr;
}

unsigned char* CryptoDevice::unsealData(const unsigned char*, CK_ULONG, CK_ULONG*) {
    return nullptr;
}

// ---- Session --------------------------------------------------------------------------------

unsigned char CryptoDevice::openSession(int slotIndex, const CK_UTF8CHAR* pin, CK_ULONG pinLength) {
    // The sign is tested before the cast, since a negative index would become a huge unsigned one.
    if (!library || !slotList || slotIndex < 0 || CK_ULONG(slotIndex) >= slotCount)
        return 0;
    const CK_SLOT_ID slot = slotList[slotIndex];
    lastRv = library->openSession(slot, sessionFlags, nullptr, nullptr, &session);
    // This vendor gets a second try without CKF_RW_SESSION, so the session obtained may be
    // read-only and lastRv reports the second attempt.
    if (lastRv != CKR_OK && vendorType == vendorTalmira)
        lastRv = library->openSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (lastRv != CKR_OK) {
        session = 0;
        return 0;
    }

    CK_TOKEN_INFO tokenInfo{};
    lastRv = library->getTokenInfo(slot, &tokenInfo);
    if (lastRv != CKR_OK)
        return 0;
    // Either flag alone is enough to make the login necessary.
    if (tokenInfo.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED)) {
        // With a protected authentication path the PIN is entered at the token itself, and PKCS#11
        // wants a null PIN for that.
        lastRv = protectedAuthPath
                     ? library->login(session, CKU_USER, nullptr, 0)
                     : library->login(session, CKU_USER, const_cast<CK_UTF8CHAR*>(pin), pinLength);
        // A session without login is not kept. Setting it to 0 stops the destructor from closing
        // it again.
        if (lastRv != CKR_OK) {
            library->closeSession(session);
            session = 0;
            return 0;
        }
    }

    // Without preloading, tables from an earlier session are kept with their entries instead of
    // being replaced by empty ones.
    if (!preloadObjects && hasTables())
        return 255;
    allocateTables();
    return preloadObjects ? refreshObjects() : 255;
}

// All five tables have the same fixed size. make_unique value-initialises the entries, and the
// loops over the tables take the first handle of 0 as the end.
void CryptoDevice::allocateTables() {
    privateKeys = std::make_unique<KeyEntry[]>(tableSize);
    publicKeys = std::make_unique<KeyEntry[]>(tableSize);
    secretKeys = std::make_unique<KeyEntry[]>(tableSize);
    certificates = std::make_unique<CertificateEntry[]>(tableSize);
    dataObjects = std::make_unique<DataEntry[]>(tableSize);
}

// Tables are made only after openSession has got past the login, so their absence is reported as a
// missing login.
bool CryptoDevice::requireTables() {
    if (hasTables())
        return true;
    lastRv = CKR_USER_NOT_LOGGED_IN;
    return false;
}

CK_OBJECT_HANDLE CryptoDevice::privateKeyHandleById(const unsigned char* id, unsigned idLength) {
    if (!requireTables())
        return 0;
    const KeyEntry* key = found(rsaKeyById(privateKeys.get(), id, idLength));
    return key ? key->handle : 0;
}

// The token's answer is saved first, because the refresh makes session calls of its own. The
// tables are read again even when the creation failed, and the outcome of the refresh is not
// returned.
CK_RV CryptoDevice::createObject(CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                 CK_OBJECT_HANDLE_PTR object) {
    CK_RV rv = onSession(&CryptokiLibrary::createObject, attributes, count, object);
    refreshObjects();
    return rv;
}

CK_RV CryptoDevice::copyObject(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR newObject) {
    CK_RV rv = onSession(&CryptokiLibrary::copyObject, object, attributes, count, newObject);
    refreshObjects();
    return rv;
}

// ---- Object tables ----------------------------------------------------------------------------

unsigned char CryptoDevice::refreshObjects() {
    if (!requireTables())
        return 0;
    // Private keys come first: readKeyDates walks their table, and readCertificateEntries marks
    // hasCertificate in it. Reading them after the certificates would erase the marks. A failure
    // stops here, leaving the tables already read new and the later ones old. The arrays are
    // refilled in place, so an entry pointer taken earlier may show another key afterwards.
    if (!readKeyEntries(CKO_PRIVATE_KEY, privateKeys.get()))
        return 0;
    readKeyDates();
    if (!readKeyEntries(CKO_PUBLIC_KEY, publicKeys.get()) || !readCertificateEntries() ||
        !readKeyEntries(CKO_SECRET_KEY, secretKeys.get()) || !readDataEntries())
        return 0;
    return 255;
}

// Makes a single search call, so objects beyond maxCount are not seen. The count the token reports
// is cut to maxCount, which keeps the callers' loops inside their handle arrays.
bool CryptoDevice::findObjects(CK_ATTRIBUTE_PTR query, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                               CK_ULONG maxCount, CK_ULONG* found) {
    *found = 0;
    if (onSession(&CryptokiLibrary::findObjectsInit, query, count) != CKR_OK)
        return false;
    CK_RV searched = onSession(&CryptokiLibrary::findObjects, handles, maxCount, found);
    *found = std::min(*found, maxCount);
    // Ended even after a failed search, so that the session can search again.
    CK_RV ended = onSession(&CryptokiLibrary::findObjectsFinal);
    // The finishing call came after the search, so the search's error is put back into lastRv.
    if (searched != CKR_OK) {
        lastRv = searched;
        *found = 0;
        return false;
    }
    return ended == CKR_OK;
}

// Values longer than the token said they would be: the token is not to be trusted.
bool CryptoDevice::fitted(const AttributeValues& values) {
    if (values.fit())
        return true;
    lastRv = CKR_DEVICE_ERROR;
    return false;
}

// Asks for the lengths with null pointers, then for the values. It takes at most four types, and
// values needs a place for each. Nothing is stored there until both calls have succeeded, and
// unlike readAttributes it fails as a whole when one attribute is unavailable.
bool CryptoDevice::readValues(CK_OBJECT_HANDLE handle,
                              std::initializer_list<CK_ATTRIBUTE_TYPE> types, OwnedBytes* values) {
    CK_ATTRIBUTE lengths[4];
    CK_ULONG count = 0;
    for (CK_ATTRIBUTE_TYPE type : types)
        lengths[count++] = CK_ATTRIBUTE{type, nullptr, 0};
    if (onSession(&CryptokiLibrary::getAttributeValue, handle, lengths, count) != CKR_OK)
        return false;
    AttributeValues read;
    for (CK_ULONG i = 0; i < count; ++i)
        read.add(lengths[i].type, lengths[i].ulValueLen);
    // No token call has failed at this point, so lastRv has to be set by hand.
    if (!read.allocated()) {
        lastRv = CKR_DEVICE_ERROR;
        return false;
    }
    if (onSession(&CryptokiLibrary::getAttributeValue, handle, read.get(), count) != CKR_OK ||
        !fitted(read))
        return false;
    for (CK_ULONG i = 0; i < count; ++i)
        read.moveTo(int(i), values[i]);
    return true;
}

// A token that cannot give some attributes (an EC key's CKA_MODULUS, a sensitive value) answers
// 0x11 or 0x12 and marks them with an unavailable length; they are read as empty and the others
// as given.
bool CryptoDevice::readAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes,
                                  CK_ULONG count) {
    CK_RV rv = onSession(&CryptokiLibrary::getAttributeValue, handle, attributes, count);
    if (rv == CKR_OK)
        return true;
    if (rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return false;
    // With a length of 0, add() makes no array and moveTo() clears the field, so an unavailable
    // attribute ends up like an empty one.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            attributes[i].ulValueLen = 0;
    }
    return true;
}

bool CryptoDevice::readKeyEntries(CK_OBJECT_CLASS objectClass, KeyEntry* table) {
    CK_ATTRIBUTE query{CKA_CLASS, &objectClass, sizeof objectClass};
    CK_OBJECT_HANDLE handles[tableSize] = {};
    CK_ULONG found;
    if (!findObjects(&query, 1, handles, tableSize, &found))
        return false;
    // Cleared only after the search succeeded, so a failed search leaves the old table. The
    // entries not filled below keep their empty state and mark the end.
    std::fill(table, table + tableSize, KeyEntry{});

    // A secret key has no modulus, so only the ID and label lengths are asked for.
    const bool withModulus = objectClass != CKO_SECRET_KEY;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE lengths[] = {
            {CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
        if (!readAttributes(handles[i], lengths, withModulus ? 3 : 2))
            return false;
        // If the token cannot give the type, this value stays, and the RSA lookups pass over the
        // entry.
        CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
        AttributeValues values;
        values.add(CKA_ID, lengths[0].ulValueLen);
        values.add(CKA_LABEL, lengths[1].ulValueLen);
        values.addFixed(CKA_KEY_TYPE, &keyType, sizeof keyType);
        if (!values.allocated() || !readAttributes(handles[i], values.get(), values.size()) ||
            !fitted(values))
            return false;

        KeyEntry& entry = table[i];
        values.moveTo(0, entry.id);
        values.moveTo(1, entry.label);
        entry.keyType = keyType;
        // Only the length of the modulus is needed, not its bytes: 256 bytes mean 2048 bits. An EC
        // key, which has none, gets 0.
        if (withModulus)
            entry.modulusBits = uint32_t(8 * lengths[2].ulValueLen);
        // Set after the reads have succeeded, so that when one fails the table ends just before
        // that key.
        entry.handle = handles[i];
    }
    return true;
}

void CryptoDevice::readKeyDates() {
    for (int i = 0; i < tableSize && privateKeys[i].handle; ++i) {
        CK_DATE start{}, end{};
        CK_ATTRIBUTE dates[] = {{CKA_START_DATE, &start, sizeof start},
                                {CKA_END_DATE, &end, sizeof end}};
        // Dates are optional: a key whose dates cannot be read keeps the cleared times and the
        // loop goes on.
        if (onSession(&CryptokiLibrary::getAttributeValue, privateKeys[i].handle, dates, 2) !=
            CKR_OK)
            continue;
        privateKeys[i].startTime = dateSeconds(start, dates[0].ulValueLen);
        privateKeys[i].endTime = dateSeconds(end, dates[1].ulValueLen);
    }
}

bool CryptoDevice::readCertificateEntries() {
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE query{CKA_CLASS, &objectClass, sizeof objectClass};
    CK_OBJECT_HANDLE handles[tableSize] = {};
    CK_ULONG found;
    if (!findObjects(&query, 1, handles, tableSize, &found))
        return false;
    std::fill(certificates.get(), certificates.get() + tableSize, CertificateEntry{});

    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE lengths[] = {
            {CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
        if (!readAttributes(handles[i], lengths, 3))
            return false;
        CK_CERTIFICATE_TYPE type = CK_UNAVAILABLE_INFORMATION;
        AttributeValues values;
        // The order of this array fixes the indexes moveTo() uses below: 0 for the value, 1 for
        // the ID, 2 for the label.
        for (const CK_ATTRIBUTE& attribute : lengths)
            values.add(attribute.type, attribute.ulValueLen);
        values.addFixed(CKA_CERTIFICATE_TYPE, &type, sizeof type);
        if (!values.allocated() || !readAttributes(handles[i], values.get(), values.size()) ||
            !fitted(values))
            return false;

        CertificateEntry& entry = certificates[i];
        values.moveTo(0, entry.value);
        values.moveTo(1, entry.id);
        values.moveTo(2, entry.label);
        entry.certificateType = type;
        entry.handle = handles[i];
        // Marks the first private key whose ID begins with the certificate's ID: a certificate
        // with ID 01 02 marks a key with ID 01 02 03. This needs the private key table to be
        // filled already.
        for (int k = 0; k < tableSize && privateKeys[k].handle; ++k) {
            if (privateKeys[k].id.present() && startsWith(privateKeys[k].id, entry.id)) {
                privateKeys[k].hasCertificate = 1;
                break;
            }
        }
    }

    // Subjects are read in a pass of their own, so a certificate that gives none keeps the fields
    // stored above.
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE length{CKA_SUBJECT, nullptr, 0};
        if (onSession(&CryptokiLibrary::getAttributeValue, handles[i], &length, 1) != CKR_OK)
            continue;
        AttributeValues subject;
        subject.add(CKA_SUBJECT, length.ulValueLen);
        if (onSession(&CryptokiLibrary::getAttributeValue, handles[i], subject.get(), 1) != CKR_OK)
            return false;
        subject.moveTo(0, certificates[i].subject);
    }
    return true;
}

bool CryptoDevice::readDataEntries() {
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_ATTRIBUTE query{CKA_CLASS, &objectClass, sizeof objectClass};
    CK_OBJECT_HANDLE handles[tableSize] = {};
    CK_ULONG found;
    if (!findObjects(&query, 1, handles, tableSize, &found))
        return false;
    std::fill(dataObjects.get(), dataObjects.get() + tableSize, DataEntry{});

    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE lengths[] = {
            {CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}, {CKA_OBJECT_ID, nullptr, 0}};
        if (!readAttributes(handles[i], lengths, readObjectIds ? 3 : 2))
            return false;
        // When the object ID is not asked for, its length stays 0. An absent or empty one is left
        // out of the second read, so index 2 exists only under this condition.
        const bool withObjectId = readObjectIds && lengths[2].ulValueLen;
        AttributeValues values;
        for (int k = 0; k < (withObjectId ? 3 : 2); ++k)
            values.add(lengths[k].type, lengths[k].ulValueLen);
        if (!values.allocated() || !readAttributes(handles[i], values.get(), values.size()) ||
            !fitted(values))
            return false;

        DataEntry& entry = dataObjects[i];
        values.moveTo(0, entry.label);
        values.moveTo(1, entry.value);
        if (withObjectId)
            values.moveTo(2, entry.objectId);
        entry.handle = handles[i];
    }
    return true;
}

// Asks the token instead of the tables, so it works without them and for any object class. With
// room for one handle, several matches give whichever the token names first; 0 means none was
// found or the search failed.
CK_OBJECT_HANDLE CryptoDevice::tokenHandleById(CK_OBJECT_CLASS objectClass, const unsigned char* id,
                                               unsigned idLength) {
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_ID, const_cast<unsigned char*>(id), idLength}};
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    if (!findObjects(query, 2, &handle, 1, &found) || found != 1)
        return 0;
    return handle;
}

// The ID must match in full, and the first match wins. An idLength of 0 finds an RSA key without
// an ID, and memcmp is skipped then because the pointers may be null. A null table gives null.
const KeyEntry* CryptoDevice::rsaKeyById(const KeyEntry* table, const unsigned char* id,
                                         unsigned idLength) {
    for (int i = 0; table && i < tableSize && table[i].handle; ++i) {
        const KeyEntry& entry = table[i];
        if (entry.keyType == CKK_RSA && entry.id.size() == idLength &&
            (idLength == 0 || std::memcmp(entry.id.get(), id, idLength) == 0))
            return &entry;
    }
    return nullptr;
}

// Matches when the text begins with the label, not the reverse: the text "signing-2" finds a key
// labelled "signing". The first such entry wins, so an earlier short label hides a later, longer
// one.
const KeyEntry* CryptoDevice::rsaKeyByLabel(const KeyEntry* table, const char* text) {
    const size_t textLength = text ? std::strlen(text) : 0;
    for (int i = 0; table && text && i < tableSize && table[i].handle; ++i) {
        const KeyEntry& entry = table[i];
        if (entry.keyType == CKK_RSA && entry.label.size() <= textLength &&
            std::memcmp(entry.label.get(), text, entry.label.size()) == 0)
            return &entry;
    }
    return nullptr;
}

// Passes the entry through and touches lastRv only when there is none: bad arguments if the tables
// exist, otherwise not logged in.
const KeyEntry* CryptoDevice::found(const KeyEntry* entry) {
    if (!entry)
        lastRv = hasTables() ? CKR_ARGUMENTS_BAD : CKR_USER_NOT_LOGGED_IN;
    return entry;
}

// The refresh runs after a failed destroy too. Its own calls may change lastRv, so the error of
// the destroy is put back afterwards.
unsigned char CryptoDevice::finishDestroy(CK_RV destroyed) {
    refreshObjects();
    if (destroyed != CKR_OK) {
        lastRv = destroyed;
        return 0;
    }
    return 255;
}

// ---- Session-bound calls ----------------------------------------------------------------------

// The arguments after the session handle, each after a comma.
#define CRYPTO_DEVICE_COMMA_AFTER_SESSION(session, ...) __VA_OPT__(, ) __VA_ARGS__
// Builds a method that forwards to the library through onSession, which supplies the session
// handle itself. The first name in args is therefore dropped: (session, a, b) becomes ", a, b",
// and (session) alone becomes nothing, without a stray comma.
#define CRYPTO_DEVICE_SESSION_CALL(Name, method, params, args)                             \
    CK_RV CryptoDevice::session##Name CRYPTO_DEVICE_AFTER_SESSION params {                 \
        return onSession(&CryptokiLibrary::method CRYPTO_DEVICE_COMMA_AFTER_SESSION args); \
    }
// Expands to one forwarding method for each row of the list, so signatures are changed in the list
// and not here.
CRYPTO_DEVICE_SESSION_CALLS(CRYPTO_DEVICE_SESSION_CALL)
#undef CRYPTO_DEVICE_SESSION_CALL
#undef CRYPTO_DEVICE_COMMA_AFTER_SESSION
