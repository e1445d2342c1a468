/*
 * Compares, normalizes and decodes a sequence of RDNs by passing the matching
 * RelativeDistinguishedName method to PkiList's loops.
 */
#include "RDNSequence.h"

RDNSequence::RDNSequence() = default;

RDNSequence::RDNSequence(const RelativeDistinguishedName* element) : PkiList(element) {}

RDNSequence::~RDNSequence() = default;

unsigned char RDNSequence::equals(const RDNSequence* other) const {
    return allPairs(other, &RelativeDistinguishedName::equals);
}

unsigned char RDNSequence::matches(const RDNSequence* other) const {
    return allPairs(other, &RelativeDistinguishedName::matches);
}

void RDNSequence::normalize() {
    forEach(&RelativeDistinguishedName::normalize);
}

int RDNSequence::decode(Buffer* b) {
    return decodeEitherForm(b, 0x30);
}

// The tag argument is ignored: any tag octet is accepted, so a caller that cares must check it
// beforehand.
int RDNSequence::decodeTagged(unsigned char, Buffer* b) {
    return decodeEitherForm(b, anyTag);
}
