/*
 * Keeps deep copies of algorithm identifiers in an owned list and converts them to and from a SET,
 * leaving the elements themselves to the list.
 */
#include "DigestAlgorithmIdentifiers.h"

#include "derElement.h"

DigestAlgorithmIdentifiers::DigestAlgorithmIdentifiers() = default;

DigestAlgorithmIdentifiers::DigestAlgorithmIdentifiers(const AlgorithmIdentifier* element) {
    addCopy(element);
}

DigestAlgorithmIdentifiers::~DigestAlgorithmIdentifiers() = default;

DigestAlgorithmIdentifiers* DigestAlgorithmIdentifiers::clone() const {
    return new DigestAlgorithmIdentifiers(*this);
}

void DigestAlgorithmIdentifiers::addCopy(const AlgorithmIdentifier* element) {
    items.addCopy(element);
}

AlgorithmIdentifier* DigestAlgorithmIdentifiers::getCopy(int i) const {
    return items.getCopy(i);
}

uint32_t DigestAlgorithmIdentifiers::encodedLength(Buffer* b) const {
    return b->setEncodedLength(items.contentLength(b));
}

void DigestAlgorithmIdentifiers::encode(Buffer* b) const {
    b->writeSetHeader(items.contentLength(b));
    items.encodeContent(b);
}

int DigestAlgorithmIdentifiers::decode(Buffer* b) {
    uint32_t n;
    unsigned char definite;
    // Cleared before reading, so elements of an earlier value do not mix with the new ones.
    items.clear();
    if (!b->readSetHeaderForm(&n, &definite))
        return 0;
    if (definite) {
        // The comparison comes before the addition below, so a length larger than the data cannot
        // push the end past it.
        if (n > bytesLeft(b))
            return 0;
        return items.decodeUntil(b, b->getPosition() + n);
    }
    // Elements up to the end-of-contents octets.
    while (b->peekByte() != 0) {
        if (!items.decodeOne(b))
            return 0;
    }
    // The loop only peeks at the zero byte; the octets are consumed here.
    return b->readEndOfContents();
}
