// Searches of the token's objects and reads of their attributes through the session.
#include "TokenSession.h"

#include <cstring>

// PKCS #11 allows one active search in a session, so another ObjectSearch cannot start before this
// one has finished. A search whose start failed is not active and is not finalised.
ObjectSearch::ObjectSearch(CK_ATTRIBUTE* attributes, CK_ULONG count) {
    TokenSession& s = tokenSession();
    initResult = s.functionList->C_FindObjectsInit(s.session, attributes, count);
    active = initResult == CKR_OK;
}

ObjectSearch::~ObjectSearch() {
    finish();
}

bool ObjectSearch::next(CK_OBJECT_HANDLE* object) {
    // The first failure stays: later calls give false without asking the module again, and
    // failure() still tells it from an ordinary end, where the call succeeds with found at 0.
    if (!active || findResult != CKR_OK)
        return false;
    TokenSession& s = tokenSession();
    CK_ULONG found = 0;
    findResult = s.functionList->C_FindObjects(s.session, object, 1, &found);
    return findResult == CKR_OK && found == 1;
}

CK_RV ObjectSearch::finish() {
    if (!active)
        return CKR_OK;
    // Cleared before the call, so the destructor does not finalise a second time even when the
    // module's call fails.
    active = false;
    TokenSession& s = tokenSession();
    return s.functionList->C_FindObjectsFinal(s.session);
}

CK_RV readAttributes(CK_OBJECT_HANDLE object, std::vector<AttributeArea*> areas) {
    std::vector<CK_ATTRIBUTE> attributes;
    for (AttributeArea* area : areas) {
        // The module overwrites the length with the value's own. Without this reset, an area used
        // again for the next object would offer only the size of the previous value.
        area->attribute.ulValueLen = area->bytes.size();
        attributes.push_back(area->attribute);
    }
    TokenSession& s = tokenSession();
    CK_RV rv = s.functionList->C_GetAttributeValue(s.session, object, attributes.data(),
                                                   attributes.size());
    // The module wrote the lengths into copies of the attributes. They are taken back after a
    // failure too: an attribute that cannot be given has CK_UNAVAILABLE_INFORMATION as its length,
    // which exceeds the capacity and makes valid() false.
    for (size_t i = 0; i < areas.size(); ++i)
        areas[i]->attribute.ulValueLen = attributes[i].ulValueLen;
    return rv;
}

bool answersAttributes(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

CK_RV visitObjectsWithId(const unsigned char* id, size_t idLength, const CK_OBJECT_CLASS* onlyClass,
                         const ObjectVisitor& visit) {
    static unsigned char noId;
    CK_OBJECT_CLASS wanted = onlyClass ? *onlyClass : 0;
    CK_ATTRIBUTE attributes[] = {
        {CKA_ID, id ? const_cast<unsigned char*>(id) : &noId, CK_ULONG(idLength)},
        {CKA_CLASS, &wanted, sizeof wanted}};
    // The class stands second in the template, so a count of 1 leaves it out and matches on the id
    // alone.
    ObjectSearch search(attributes, onlyClass ? 2 : 1);
    if (search.started() != CKR_OK)
        return search.started();
    AttributeArea objectClass(CKA_CLASS, sizeof(CK_OBJECT_CLASS));
    AttributeArea value(CKA_VALUE, certificateValueCapacity);
    CK_OBJECT_HANDLE object;
    while (search.next(&object)) {
        CK_RV rv = readAttributes(object, {&objectClass, &value});
        if (!answersAttributes(rv))
            return rv;
        CK_OBJECT_CLASS found = CK_UNAVAILABLE_INFORMATION;
        if (objectClass.size() == sizeof found)
            std::memcpy(&found, objectClass.data(), sizeof found);
        // Stopping here leaves failure() at CKR_OK, so a walk the visitor ends is finished like a
        // complete one.
        if (!visit(found, value))
            break;
    }
    if (search.failure() != CKR_OK)
        return search.failure();
    return search.finish();
}
