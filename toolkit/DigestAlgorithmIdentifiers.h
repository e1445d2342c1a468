// The SET OF digest algorithms of CMS signed data; written in list order, not sorted. Reads the
// definite and the indefinite length form.
#pragma once

#include "AlgorithmIdentifier.h"
#include "OwnedList.h"

class DigestAlgorithmIdentifiers {
public:
    DigestAlgorithmIdentifiers();
    // Holding one deep copy.
    explicit DigestAlgorithmIdentifiers(const AlgorithmIdentifier* element);
    DigestAlgorithmIdentifiers& operator=(const DigestAlgorithmIdentifiers&) = delete;
    ~DigestAlgorithmIdentifiers();

    DigestAlgorithmIdentifiers* clone() const;
    void addCopy(const AlgorithmIdentifier* element);
    // Deep copy of element i, null when out of range.
    AlgorithmIdentifier* getCopy(int i) const;
    const AlgorithmIdentifier* peek(int i) const { return items.peek(i); }
    int getCount() const { return items.getCount(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    DigestAlgorithmIdentifiers(const DigestAlgorithmIdentifiers&) = default;

    OwnedList<AlgorithmIdentifier> items;
};
