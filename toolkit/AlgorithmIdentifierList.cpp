/*
 * Wraps an OwnedList of identifiers in a SEQUENCE header. Elements built here are handed over with
 * adopt, while an element of the caller goes in through addCopy and stays the caller's. Encoding
 * asks the list for its content length before writing anything.
 */
#include "AlgorithmIdentifierList.h"

#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

AlgorithmIdentifierList::AlgorithmIdentifierList() = default;

AlgorithmIdentifierList::AlgorithmIdentifierList(const AlgorithmIdentifier* element) {
    addCopy(element);
}

AlgorithmIdentifierList::AlgorithmIdentifierList(const char* oidText, int flag) {
    add(oidText, flag);
}

AlgorithmIdentifierList::AlgorithmIdentifierList(const ObjectIdentifier* oid, int flag) {
    add(oid, flag);
}

AlgorithmIdentifierList::~AlgorithmIdentifierList() = default;

AlgorithmIdentifierList* AlgorithmIdentifierList::clone() const {
    // The copy constructor is private, so code outside the class has to copy through clone.
    return new AlgorithmIdentifierList(*this);
}

void AlgorithmIdentifierList::addCopy(const AlgorithmIdentifier* element) {
    items.addCopy(element);
}

void AlgorithmIdentifierList::add(const char* oidText, int flag) {
    items.adopt(new AlgorithmIdentifier(oidText, flag));
}

void AlgorithmIdentifierList::add(const ObjectIdentifier* oid, int flag) {
    items.adopt(new AlgorithmIdentifier(oid, flag));
}

AlgorithmIdentifier* AlgorithmIdentifierList::getCopy(int i) const {
    return items.getCopy(i);
}

uint32_t AlgorithmIdentifierList::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(items.contentLength(b));
}

void AlgorithmIdentifierList::encode(Buffer* b) const {
    b->writeSequenceHeader(items.contentLength(b));
    items.encodeContent(b);
}

int AlgorithmIdentifierList::decode(Buffer* b) {
    uint32_t end;
    // The old elements are dropped first, so a failed decode does not bring them back.
    items.clear();
    // The && keeps decodeUntil from running with an unset end when the header is refused.
    return readElementHeader(b, tagSequence, &end) && items.decodeUntil(b, end);
}
