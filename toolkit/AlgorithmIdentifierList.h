// SEQUENCE OF AlgorithmIdentifier; the list owns its elements.
#pragma once

#include "AlgorithmIdentifier.h"
#include "OwnedList.h"

class AlgorithmIdentifierList {
public:
    AlgorithmIdentifierList();
    // Holding one element: a copy, or one made from dotted text or an identifier.
    explicit AlgorithmIdentifierList(const AlgorithmIdentifier* element);
    explicit AlgorithmIdentifierList(const char* oidText, int flag = 255);
    explicit AlgorithmIdentifierList(const ObjectIdentifier* oid, int flag = 255);
    AlgorithmIdentifierList& operator=(const AlgorithmIdentifierList&) = delete;
    ~AlgorithmIdentifierList();

    AlgorithmIdentifierList* clone() const;
    void addCopy(const AlgorithmIdentifier* element);
    void add(const char* oidText, int flag = 255);
    void add(const ObjectIdentifier* oid, int flag = 255);
    // Deep copy of element i, null when out of range.
    AlgorithmIdentifier* getCopy(int i) const;
    const AlgorithmIdentifier* peek(int i) const { return items.peek(i); }
    int getCount() const { return items.getCount(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Elements up to the end of the SEQUENCE; the first that fails fails the whole.
    int decode(Buffer* b);

private:
    AlgorithmIdentifierList(const AlgorithmIdentifierList&) = default;

    OwnedList<AlgorithmIdentifier> items;
};
