// The disk tokens of slots 1 to 4: one file each (DiskTokenFormat.h). Blocks are read and written
// at 4096 × their directory index, whatever offset a damaged entry claims. Slot 0 keeps its token
// in memory and has no file.

#include "DiskTokenFile.h"
#include "PKCS11Certificate.h"
#include "PKCS11Key.h"
#include "PKCS11SecretKeys.h"
#include "SoftToken.h"

#include <cstring>

namespace nexa {

namespace {

using Access = DiskTokenFile::Access;

// A new empty object of the class a directory entry names; null for those the token does not
// keep. Certificates of any type read back through one class, whose record holds the type.
std::unique_ptr<PKCS11Storage> emptyObject(CK_OBJECT_CLASS objectClass, CK_ULONG type) {
    if (objectClass == CKO_CERTIFICATE)
        return std::make_unique<PKCS11PublicKeyCertificate>();
    if (objectClass == CKO_SECRET_KEY && type == CKK_RC2)
        return std::make_unique<PKCS11RC2SecretKey>();
    return std::unique_ptr<PKCS11Storage>(
        static_cast<PKCS11Storage*>(newObjectOfClass(objectClass, type)));
}

std::unique_ptr<PKCS11Storage> emptyObjectLike(const PKCS11Object& object) {
    const auto* key = dynamic_cast<const PKCS11Key*>(&object);
    return emptyObject(object.getObjectClass(), key != nullptr ? key->getKeyType() : 0);
}

// What stands for a private token object while its record is not open: an empty object of its
// class that shows the storage flags the token keeps for it.
std::unique_ptr<PKCS11Storage> placeholder(std::unique_ptr<PKCS11Storage> object, bool modifiable) {
    object->settle(true, true, modifiable);
    return object;
}

std::unique_ptr<PKCS11Storage> placeholderLike(const PKCS11Object& object, bool modifiable) {
    return placeholder(emptyObjectLike(object), modifiable);
}

// The object a stored record reads back as, with the storage flags the token keeps for it; null
// when the record does not read back within its length.
std::unique_ptr<PKCS11Storage> readBack(std::unique_ptr<PKCS11Storage> object,
                                        const unsigned char* record, size_t length, bool isPrivate,
                                        bool modifiable) {
    ObjectRecordReader reader(record, length);
    if (!object->deserialize(reader))
        return nullptr;
    object->settle(true, isPrivate, modifiable);
    return object;
}

// The slot's master key over a private record (DES mode 10, with the salt as IV): the output is
// as long as the input. False without a master key.
bool runMasterKey(const SoftTokenSlot& slot, bool encrypting, const unsigned char* in,
                  size_t length, unsigned char* out) {
    if (!slot.masterKey)
        return false;
    DES des;
    std::array<unsigned char, 8> iv = slot.record.salt();
    if (!des.init(10, slot.masterKey->data(), slot.masterKey->size(), iv.data()))
        return false;
    return encrypting ? des.encrypt(in, length, out) : des.decrypt(in, length, out);
}

// A file that cannot be opened any more: the slot's record and objects are read again next time.
CK_RV fileGone(SoftTokenSlot& slot) {
    slot.recordLoaded = false;
    slot.objectsLoaded = false;
    return CKR_TOKEN_NOT_PRESENT;
}

template <size_t N>
void copyField(unsigned char (&to)[N], const unsigned char (&from)[N]) {
    std::memcpy(to, from, N);
}

}  // namespace

void SoftToken::takeRecord(CK_SLOT_ID slotID, const TokenRecord& record) {
    SoftTokenSlot& slot = slots[slotID];
    slot.record = record;
    CK_TOKEN_INFO& info = tokenInfos[slotID];
    copyField(info.label, record.label);
    copyField(info.manufacturerID, record.manufacturerID);
    copyField(info.model, record.model);
    copyField(info.serialNumber, record.serialNumber);
    info.flags = record.flags;
    slot.recordLoaded = true;
}

CK_RV SoftToken::readTokenRecord(CK_SLOT_ID slotID) {
    SoftTokenSlot& slot = slots[slotID];
    DiskTokenFile file(slot.path, Access::Read);
    if (!file.isOpen())
        return CKR_TOKEN_NOT_PRESENT;
    unsigned char head[tokenRecordEnd];
    TokenRecord record;
    if (!file.readAt(0, head, sizeof head) || !record.decode(head)) {
        tokenInfos[slotID].flags = 0;
        slot.recordLoaded = false;
        return CKR_DEVICE_ERROR;
    }
    takeRecord(slotID, record);
    return CKR_OK;
}

CK_RV SoftToken::writeTokenRecord(CK_SLOT_ID slotID, const TokenRecord& record) {
    SoftTokenSlot& slot = slots[slotID];
    unsigned char head[tokenRecordEnd];
    record.encode(head);
    DiskTokenFile file(slot.path, Access::Write);
    if (!file.isOpen()) {
        slot.recordLoaded = false;
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!file.writeAt(0, head, sizeof head) || !file.close())
        return CKR_DEVICE_ERROR;
    takeRecord(slotID, record);
    return CKR_OK;
}

CK_RV SoftToken::createTokenFile(CK_SLOT_ID slotID, const TokenRecord& record) {
    TokenBlock header = newTokenHeader(record);
    DiskTokenFile file(slots[slotID].path, Access::Create);
    if (!file.isOpen())
        return CKR_TOKEN_NOT_PRESENT;
    // Blocks of an earlier token go with it.
    if (!file.writeAt(0, header.data(), header.size()) || !file.truncate(header.size()) ||
        !file.close())
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

namespace {

// The header block of the file, and its directory; CKR_DEVICE_ERROR when either is damaged.
CK_RV readDirectory(DiskTokenFile& file, std::vector<TokenDirectoryEntry>& directory) {
    TokenBlock header;
    if (!file.readAt(0, header.data(), header.size()))
        return CKR_DEVICE_ERROR;
    std::optional<std::vector<TokenDirectoryEntry>> entries = decodeDirectory(header);
    if (!entries)
        return CKR_DEVICE_ERROR;
    directory = std::move(*entries);
    return CKR_OK;
}

}  // namespace

void SoftToken::dropTokenObjects(CK_SLOT_ID slotID) {
    for (CK_ULONG e = 1; e < objectEntries; ++e)
        if (objects[e].object && objects[e].slotID == slotID && objects[e].directoryIndex != 0)
            clearEntry(e);
}

CK_RV SoftToken::loadTokenObjects(CK_SESSION_HANDLE hSession) {
    CK_SLOT_ID slotID = sessions[hSession].slotID;
    SoftTokenSlot& slot = slots[slotID];
    DiskTokenFile file(slot.path, Access::Read);
    if (!file.isOpen())
        return fileGone(slot);
    std::vector<TokenDirectoryEntry> directory;
    CK_RV rv = readDirectory(file, directory);
    if (rv != CKR_OK)
        return rv;
    // A load after a failed write replaces what an earlier one brought.
    dropTokenObjects(slotID);
    std::vector<CK_ULONG> placed;
    auto undo = [&](CK_RV failure) {
        for (CK_ULONG e : placed)
            clearEntry(e);
        return failure;
    };
    for (uint16_t j = 1; j < directory.size(); ++j) {
        const TokenDirectoryEntry& d = directory[j];
        if (d.length == 0)
            continue;
        SecretBytes block(d.length);
        if (!file.readAt(tokenBlockSize * j, block.data(), block.size()))
            return undo(CKR_DEVICE_ERROR);
        std::unique_ptr<PKCS11Storage> object = emptyObject(d.objectClass, d.type);
        if (!object)
            continue;
        if (d.isPrivate)
            object = placeholder(std::move(object), d.modifiable);
        else
            object = readBack(std::move(object), block.data(), block.size(), false, d.modifiable);
        // A public record that does not read back is left out; its entry stays taken.
        if (!object)
            continue;
        CK_ULONG e = freeEntry();
        if (e == 0)
            return undo(CKR_DEVICE_MEMORY);
        SoftTokenObjectEntry& entry = objects[e];
        entry.object = std::move(object);
        entry.owner = hSession;
        entry.isPrivate = d.isPrivate;
        entry.modifiable = d.modifiable;
        entry.directoryIndex = j;
        entry.slotID = slotID;
        entry.serial = nextSerial++;
        placed.push_back(e);
        if (d.isPrivate) {
            entry.encryptedImage.assign(block.begin(), block.end());
            if (slot.masterKey)
                openPrivateObject(e);
        }
    }
    slot.directory = std::move(directory);
    slot.objectsLoaded = true;
    return CKR_OK;
}

void SoftToken::openPrivateObject(CK_ULONG e) {
    SoftTokenObjectEntry& entry = objects[e];
    SecretBytes record(entry.encryptedImage.size());
    std::unique_ptr<PKCS11Storage> object;
    if (runMasterKey(slots[entry.slotID], false, entry.encryptedImage.data(), record.size(),
                     record.data()))
        object = readBack(emptyObjectLike(*entry.object), record.data(), record.size(), true,
                          entry.modifiable);
    entry.object = object ? std::move(object) : placeholderLike(*entry.object, entry.modifiable);
}

CK_RV SoftToken::reloadDirectory(CK_SLOT_ID slotID) {
    SoftTokenSlot& slot = slots[slotID];
    DiskTokenFile file(slot.path, Access::Read);
    if (!file.isOpen())
        return CKR_TOKEN_NOT_PRESENT;
    return readDirectory(file, slot.directory);
}

std::optional<SecretBytes> SoftToken::sealRecord(CK_SLOT_ID slotID, SecretBytes record,
                                                 bool isPrivate) const {
    if (isPrivate &&
        !runMasterKey(slots[slotID], true, record.data(), record.size(), record.data()))
        return std::nullopt;
    return record;
}

CK_RV SoftToken::storeTokenObject(CK_OBJECT_HANDLE hObject, CK_SESSION_HANDLE hSession,
                                  CK_OBJECT_CLASS objectClass, CK_ULONG type, bool isPrivate,
                                  bool modifiable) {
    CK_SLOT_ID slotID = sessions[hSession].slotID;
    // The memory token keeps no file.
    if (slotID == 0)
        return CKR_TOKEN_NOT_PRESENT;
    SoftTokenSlot& slot = slots[slotID];
    if (isPrivate && !slot.masterKey)
        return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = reloadDirectory(slotID);
    if (rv != CKR_OK)
        return rv;
    SecretBytes record = serializeRecord(*objects[hObject].object);
    if (record.size() > tokenBlockSize)
        return CKR_DEVICE_MEMORY;
    uint16_t i = 1;
    while (i < slot.directory.size() && slot.directory[i].length != 0)
        ++i;
    if (i >= slot.directory.size())
        return CKR_DEVICE_MEMORY;
    std::optional<SecretBytes> stored = sealRecord(slotID, std::move(record), isPrivate);
    if (!stored)
        return CKR_USER_NOT_LOGGED_IN;
    TokenDirectoryEntry d{objectClass, type, modifiable, isPrivate,
                          static_cast<uint16_t>(stored->size())};
    rv = writeTokenObject(slotID, i, d, *stored);
    if (rv != CKR_OK)
        return rv;
    SoftTokenObjectEntry& entry = objects[hObject];
    entry.directoryIndex = i;
    if (isPrivate)
        entry.encryptedImage.assign(stored->begin(), stored->end());
    return CKR_OK;
}

CK_RV SoftToken::rewriteTokenObject(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                                    CK_ULONG ulCount) {
    SoftTokenObjectEntry& entry = objects[hObject];
    const std::vector<TokenDirectoryEntry>& directory = slots[entry.slotID].directory;
    if (entry.directoryIndex >= directory.size())
        return CKR_DEVICE_ERROR;
    SecretBytes before = serializeRecord(*entry.object);
    std::unique_ptr<PKCS11Storage> changed =
        readBack(emptyObjectLike(*entry.object), before.data(), before.size(), entry.isPrivate,
                 entry.modifiable);
    if (!changed)
        return CKR_FUNCTION_FAILED;
    // What the object accepted is stored, even when a later triple was refused.
    CK_RV answer = changed->setAttribute(pTemplate, ulCount);
    SecretBytes record = serializeRecord(*changed);
    if (record.size() > tokenBlockSize)
        return CKR_DEVICE_MEMORY;
    std::optional<SecretBytes> stored =
        sealRecord(entry.slotID, std::move(record), entry.isPrivate);
    if (!stored)
        return CKR_USER_NOT_LOGGED_IN;
    const TokenDirectoryEntry& old = directory[entry.directoryIndex];
    TokenDirectoryEntry d{old.objectClass, old.type, entry.modifiable, entry.isPrivate,
                          static_cast<uint16_t>(stored->size())};
    CK_RV rv = writeTokenObject(entry.slotID, entry.directoryIndex, d, *stored);
    if (rv != CKR_OK)
        return rv;
    entry.object = std::move(changed);
    if (entry.isPrivate)
        entry.encryptedImage.assign(stored->begin(), stored->end());
    return answer;
}

CK_RV SoftToken::writeTokenObject(CK_SLOT_ID slotID, uint16_t i, const TokenDirectoryEntry& entry,
                                  const SecretBytes& data) {
    SoftTokenSlot& slot = slots[slotID];
    DiskTokenFile file(slot.path, Access::Write);
    if (!file.isOpen())
        return fileGone(slot);
    // The record, then zeros to the end of the block.
    SecretBytes block(tokenBlockSize);
    std::copy(data.begin(), data.end(), block.begin());
    unsigned char bytes[tokenDirectoryEntrySize];
    entry.encode(i, bytes);
    if (!file.writeAt(tokenBlockSize * i, block.data(), block.size()) ||
        !file.writeAt(tokenDirectoryOffset + tokenDirectoryEntrySize * i, bytes, sizeof bytes) ||
        !file.close())
        return CKR_DEVICE_ERROR;
    if (i < slot.directory.size())
        slot.directory[i] = entry;
    return CKR_OK;
}

CK_RV SoftToken::eraseTokenObject(CK_SESSION_HANDLE hSession, uint16_t i) {
    return writeTokenObject(sessions[hSession].slotID, i, TokenDirectoryEntry{}, SecretBytes{});
}

}  // namespace nexa
