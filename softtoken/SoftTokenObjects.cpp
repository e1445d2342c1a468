// Object management of the software token: the object table, its handle and access rules, and
// the PKCS#11 object functions.

#include "SoftToken.h"

namespace nexa {

namespace {

// A CK_BBOOL of a template, refused when its value is empty.
CK_RV readFlag(const CK_ATTRIBUTE& t, bool& out) {
    // Only the first byte is read, so a value longer than one CK_BBOOL is accepted and the rest of
    // it is ignored. A null pointer or a zero length would leave nothing to read.
    if (t.pValue == nullptr || t.ulValueLen < 1)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    out = *static_cast<const CK_BBOOL*>(t.pValue) != CK_FALSE;
    return CKR_OK;
}

// The storage flags a template asks for; later occurrences override earlier ones.
struct StorageFlags {
    // A template that names none of the three flags gets these values: a public session object
    // that may be modified.
    bool token = false;
    bool isPrivate = false;
    bool modifiable = true;

    // Takes one attribute at a time. Types other than the three pass with CKR_OK, so a caller can
    // feed in a whole template and leave the rest to setAttribute. A refused flag keeps its
    // earlier value.
    CK_RV take(const CK_ATTRIBUTE& t) {
        switch (t.type) {
        case CKA_TOKEN:
            return readFlag(t, token);
        case CKA_PRIVATE:
            return readFlag(t, isPrivate);
        case CKA_MODIFIABLE:
            return readFlag(t, modifiable);
        default:
            return CKR_OK;
        }
    }
};

// The disk-token directory's type of an object: its key or certificate type, 0xFFFFFFFF for data.
CK_ULONG directoryTypeOf(const PKCS11Object& object) {
    CK_ULONG type = 0xFFFFFFFF;
    // The query writes straight into the local type. Certificates are asked for their certificate
    // type and other classes for a key type; for data objects the call is skipped and the initial
    // value stands.
    CK_ATTRIBUTE t{object.getObjectClass() == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE,
                   &type, sizeof type};
    if (object.getObjectClass() != CKO_DATA)
        object.getAttribute(&t, 1);
    return type;
}

}  // namespace

// Only the two states of the normal user count. A security officer's session is not a user session
// here, so private objects stay closed to it.
bool SoftToken::isUserSession(const SoftTokenSession& s) const {
    return s.state == CKS_RO_USER_FUNCTIONS || s.state == CKS_RW_USER_FUNCTIONS;
}

// Serves new objects as well as changing or destroying existing ones. Private objects need the
// user logged in, token objects a read/write session. The login is tested first: a private token
// object asked for in a read-only public session gives CKR_USER_NOT_LOGGED_IN, not
// CKR_SESSION_READ_ONLY.
CK_RV SoftToken::creationRule(const SoftTokenSession& s, bool isPrivate, bool isToken) const {
    if (isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    if (isToken && (s.state == CKS_RO_PUBLIC_SESSION || s.state == CKS_RO_USER_FUNCTIONS))
        return CKR_SESSION_READ_ONLY;
    return CKR_OK;
}

// A handle is the index into objects, and 0 is never valid. A free entry and one of another slot
// both give nullptr. Private objects are returned too, so the login check is left to the caller.
// The pointer refers to the table itself, not to a copy.
SoftTokenObjectEntry* SoftToken::entryOf(const SoftTokenSession& s, CK_OBJECT_HANDLE hObject) {
    if (hObject == 0 || hObject >= objectEntries)
        return nullptr;
    SoftTokenObjectEntry& e = objects[hObject];
    if (!e.object || e.slotID != s.slotID)
        return nullptr;
    return &e;
}

// Takes the lowest free index, so the handle of a destroyed object is given out again: with 1, 2
// and 4 in use the result is 3. A result of 0 means the table is full. Nothing is reserved; the
// entry stays free until place fills it.
CK_ULONG SoftToken::freeEntry() const {
    for (CK_ULONG e = 1; e < objectEntries; ++e)
        if (!objects[e].object)
            return e;
    return 0;
}

// Assigning a fresh entry destroys the object it owned and resets the other fields with it, so
// whatever is still needed from the entry must be read out first.
void SoftToken::clearEntry(CK_ULONG e) {
    objects[e] = SoftTokenObjectEntry{};
}

// The last step of createObject, copyObject and adoptObject. It expects a checked session and a
// free index e, and it owns the object from here on: on failure the object is destroyed with its
// entry. The caller's handle is written only on success.
CK_RV SoftToken::place(CK_SESSION_HANDLE hSession, CK_ULONG e, std::unique_ptr<PKCS11Object> object,
                       bool isToken, bool isPrivate, bool modifiable, CK_ULONG directoryType,
                       CK_OBJECT_HANDLE_PTR phObject) {
    SoftTokenObjectEntry& entry = objects[e];
    entry = SoftTokenObjectEntry{};
    // This has to be read before the move below, which leaves object null.
    CK_OBJECT_CLASS objectClass = object->getObjectClass();
    entry.object = std::move(object);
    entry.slotID = sessions[hSession].slotID;
    // The number is used up even if storing fails below. An object that gets a reused handle still
    // has a serial of its own.
    entry.serial = nextSerial++;
    if (isToken) {
        // storeTokenObject is given the index rather than the object, so the object must already
        // sit in the table. If storing fails, clearing the entry makes the index free again.
        CK_RV rv = storeTokenObject(e, hSession, objectClass, directoryType, isPrivate, modifiable);
        if (rv != CKR_OK) {
            clearEntry(e);
            return rv;
        }
    }
    entry.owner = hSession;
    entry.isPrivate = isPrivate;
    entry.modifiable = modifiable;
    *phObject = e;
    return CKR_OK;
}

// The template is read twice: here for class, type and storage flags, then as a whole by
// setAttribute. Rights and table space are checked before the type, so a missing key type on a
// full table is reported as CKR_DEVICE_MEMORY.
CK_RV SoftToken::createObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (pTemplate == nullptr || ulCount == 0 || phObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    StorageFlags flags;
    bool hasClass = false, hasType = false, hasCertificateType = false;
    CK_ULONG objectClass = 0, certificateType = 0, keyType = 0;
    // The first refused attribute ends the scan with its own code, so template order decides which
    // error the caller sees. Of a repeated class or type, the last value counts here.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& t = pTemplate[i];
        switch (t.type) {
        case CKA_CLASS:
            rv = PKCS11Object::takeNumber(t, objectClass);
            hasClass = true;
            break;
        case CKA_CERTIFICATE_TYPE:
            rv = PKCS11Object::takeNumber(t, certificateType);
            hasCertificateType = true;
            break;
        case CKA_KEY_TYPE:
            rv = PKCS11Object::takeNumber(t, keyType);
            hasType = true;
            break;
        // These two sizes belong to key generation. An object created from given values takes its
        // size from them.
        case CKA_MODULUS_BITS:
        case CKA_VALUE_LEN:
            return CKR_TEMPLATE_INCONSISTENT;
        // Only the token determines these attributes, so they are refused whatever value they
        // carry.
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_AUTH_PIN_FLAGS:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            rv = flags.take(t);
            break;
        }
        if (rv != CKR_OK)
            return rv;
    }
    if (!hasClass)
        return CKR_TEMPLATE_INCOMPLETE;
    const SoftTokenSession& s = sessions[hSession];
    rv = creationRule(s, flags.isPrivate, flags.token);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG e = freeEntry();
    if (e == 0)
        return CKR_DEVICE_MEMORY;

    // Data objects and classes not listed below keep 0xFFFFFFFF. Whether such a class can be built
    // is left to newObjectOfClass, whose null result becomes CKR_ATTRIBUTE_VALUE_INVALID.
    CK_ULONG type = 0xFFFFFFFF;
    if (objectClass == CKO_CERTIFICATE) {
        if (!hasCertificateType)
            return CKR_TEMPLATE_INCOMPLETE;
        type = certificateType;
    } else if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY ||
               objectClass == CKO_SECRET_KEY) {
        if (!hasType)
            return CKR_TEMPLATE_INCOMPLETE;
        type = keyType;
    }
    std::unique_ptr<PKCS11Object> object(newObjectOfClass(objectClass, type));
    if (!object)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    rv = object->setAttribute(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    return place(hSession, e, std::move(object), flags.token, flags.isPrivate, flags.modifiable,
                 type, phObject);
}

// Takes in a finished object, such as a key from generateKey, and reads the storage flags from the
// object instead of a template. The object is consumed in every case: a refusal destroys it.
CK_RV SoftToken::adoptObject(CK_SESSION_HANDLE hSession, std::unique_ptr<PKCS11Storage> object,
                             CK_OBJECT_HANDLE_PTR phObject) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (!object || phObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    rv = creationRule(sessions[hSession], object->isPrivate(), object->isToken());
    if (rv != CKR_OK)
        return rv;
    CK_ULONG e = freeEntry();
    if (e == 0)
        return CKR_DEVICE_MEMORY;
    // Flags and type are copied out first because the call to place moves the object away.
    bool isToken = object->isToken(), isPrivate = object->isPrivate(),
         modifiable = object->isModifiable();
    CK_ULONG type = directoryTypeOf(*object);
    return place(hSession, e, std::move(object), isToken, isPrivate, modifiable, type, phObject);
}

CK_RV SoftToken::copyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                            CK_OBJECT_HANDLE_PTR phNewObject) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (hObject == 0 || hObject >= objectEntries)
        return CKR_OBJECT_HANDLE_INVALID;
    if (phNewObject == nullptr || (ulCount != 0 && pTemplate == nullptr))
        return CKR_ARGUMENTS_BAD;
    StorageFlags flags;
    // A flag the template leaves out falls back to its default, not to the source's value. Copying
    // a token object without CKA_TOKEN therefore gives a session object; only privacy is carried
    // over, further down.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        rv = flags.take(pTemplate[i]);
        if (rv != CKR_OK)
            return rv;
    }
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* source = entryOf(s, hObject);
    if (source == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    if (source->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    // A copy can become private but not lose privacy: a private source with CKA_PRIVATE set to
    // false in the template still gives a private copy.
    bool isPrivate = flags.isPrivate || source->isPrivate;
    rv = creationRule(s, isPrivate, flags.token);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG e = freeEntry();
    if (e == 0)
        return CKR_DEVICE_MEMORY;

    const PKCS11Object& original = *source->object;
    CK_ULONG type = directoryTypeOf(original);
    std::unique_ptr<PKCS11Object> copy(newObjectOfClass(original.getObjectClass(), type));
    if (!copy)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // The copy is made by writing the original as a record and reading that into an empty object
    // of the same class and type. The record has to stay alive while the reader works on its
    // bytes.
    SecretBytes record = serializeRecord(original);
    ObjectRecordReader reader(record.data(), record.size());
    if (!copy->deserialize(reader))
        return CKR_FUNCTION_FAILED;
    // The copy keeps its source's key material; its storage flags are the ones read above.
    static_cast<PKCS11Storage&>(*copy).settle(flags.token, isPrivate, flags.modifiable);
    // The three storage flags are settled already, so only the other attributes go through
    // setAttribute. If it refuses one, the copy is dropped before it gets a handle.
    std::vector<CK_ATTRIBUTE> rest;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].type != CKA_TOKEN && pTemplate[i].type != CKA_PRIVATE &&
            pTemplate[i].type != CKA_MODIFIABLE)
            rest.push_back(pTemplate[i]);
    rv = copy->setAttribute(rest.data(), rest.size());
    if (rv != CKR_OK)
        return rv;
    return place(hSession, e, std::move(copy), flags.token, isPrivate, flags.modifiable, type,
                 phNewObject);
}

CK_RV SoftToken::destroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (hObject == 0 || hObject >= objectEntries)
        return CKR_OBJECT_HANDLE_INVALID;
    SoftTokenObjectEntry& entry = objects[hObject];
    if (!entry.object)
        return CKR_OK;
    const SoftTokenSession& s = sessions[hSession];
    if (entry.slotID != s.slotID)
        return CKR_OBJECT_HANDLE_INVALID;
    // A non-zero directoryIndex marks an object stored on the token, so destroying it needs a
    // read/write session, and a private one needs the user's login.
    rv = creationRule(s, entry.isPrivate, entry.directoryIndex != 0);
    if (rv != CKR_OK)
        return rv;
    // Saved first because clearEntry resets the field, and the stored object could no longer be
    // located for erasing.
    uint16_t directoryIndex = entry.directoryIndex;
    clearEntry(hObject);
    return directoryIndex != 0 ? eraseTokenObject(hSession, directoryIndex) : CKR_OK;
}

CK_RV SoftToken::getObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ULONG_PTR pulSize) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (hObject == 0 || hObject >= objectEntries)
        return CKR_OBJECT_HANDLE_INVALID;
    if (pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* entry = entryOf(s, hObject);
    if (entry == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    if (entry->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    // The writer is given no destination and serves as a counter. The reported size is the length
    // of the serialized record, not the sum of the attribute values.
    ObjectRecordWriter counter;
    entry->object->serialize(counter);
    *pulSize = counter.position();
    return CKR_OK;
}

CK_RV SoftToken::getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (hObject == 0 || hObject >= objectEntries)
        return CKR_OBJECT_HANDLE_INVALID;
    if (ulCount == 0 || pTemplate == nullptr)
        return CKR_ARGUMENTS_BAD;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* entry = entryOf(s, hObject);
    if (entry == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    if (entry->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    return entry->object->getAttribute(pTemplate, ulCount);
}

CK_RV SoftToken::setAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (hObject == 0 || hObject >= objectEntries)
        return CKR_OBJECT_HANDLE_INVALID;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* entry = entryOf(s, hObject);
    // A free entry, or one this session cannot see, is no modifiable object.
    if (entry == nullptr || !entry->modifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    if (ulCount == 0 || pTemplate == nullptr)
        return CKR_ARGUMENTS_BAD;
    rv = creationRule(s, entry->isPrivate, entry->directoryIndex != 0);
    if (rv != CKR_OK)
        return rv;
    // For a token object the template goes to rewriteTokenObject; only session objects are changed
    // directly here.
    if (entry->directoryIndex != 0)
        return rewriteTokenObject(hObject, pTemplate, ulCount);
    return entry->object->setAttribute(pTemplate, ulCount);
}

CK_RV SoftToken::findObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    SoftTokenSession& s = sessions[hSession];
    s.findTemplate.clear();
    // No template with no count is the usual way of asking for every object.
    if (pTemplate == nullptr && ulCount != 0)
        return CKR_ARGUMENTS_BAD;
    // The values are copied because the search runs on into later findObjects calls, when the
    // caller's buffers may be gone. The list is built aside and moved in at the end, so a refused
    // attribute leaves no partial template in the session.
    std::vector<TemplateAttribute> copy;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& t = pTemplate[i];
        if (t.pValue == nullptr && t.ulValueLen != 0)
            return CKR_ARGUMENTS_BAD;
        const auto* p = static_cast<const unsigned char*>(t.pValue);
        copy.push_back(
            {t.type, t.ulValueLen != 0 ? SecretBytes(p, p + t.ulValueLen) : SecretBytes{}});
    }
    s.findTemplate = std::move(copy);
    // Index 1 is the first that can hold an object.
    s.findCursor = 1;
    return CKR_OK;
}

CK_RV SoftToken::findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                             CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (phObject == nullptr || ulMaxObjectCount == 0 || pulObjectCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    SoftTokenSession& s = sessions[hSession];
    // These attributes point into the session's stored template without copying, so findTemplate
    // must not change while search is in use.
    std::vector<CK_ATTRIBUTE> search;
    for (TemplateAttribute& t : s.findTemplate)
        search.push_back({t.type, t.value.empty() ? nullptr : t.value.data(), t.value.size()});
    *pulObjectCount = 0;
    // The login state is read afresh on each call, so a login or logout between two calls changes
    // whether private objects turn up. Without the user they are skipped silently rather than
    // reported as an error.
    bool user = isUserSession(s);
    CK_ULONG e = s.findCursor;
    for (; e < objectEntries; ++e) {
        const SoftTokenObjectEntry& entry = objects[e];
        if (!entry.object || entry.slotID != s.slotID || (entry.isPrivate && !user))
            continue;
        if (!entry.object->matchAttribute(search.data(), search.size()))
            continue;
        // The loop stops on the first match that no longer fits, and the cursor stays on it. With
        // matches at 2, 5 and 9 and room for two, the first call returns 2 and 5 and stops at 9;
        // the second returns 9, and a third returns none.
        if (*pulObjectCount == ulMaxObjectCount)
            break;
        phObject[(*pulObjectCount)++] = e;
    }
    s.findCursor = e;
    return CKR_OK;
}

CK_RV SoftToken::findObjectsFinal(CK_SESSION_HANDLE hSession) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    sessions[hSession].findTemplate.clear();
    sessions[hSession].findCursor = 0;
    return CKR_OK;
}

}  // namespace nexa
