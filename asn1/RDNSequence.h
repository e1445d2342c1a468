// X.501 RDNSequence ::= SEQUENCE OF RelativeDistinguishedName, in stored order.
#pragma once

#include "PkiList.h"
#include "RelativeDistinguishedName.h"

class RDNSequence : public PkiList<RDNSequence, RelativeDistinguishedName, 0x30> {
public:
    RDNSequence();
    explicit RDNSequence(const RelativeDistinguishedName* element);
    ~RDNSequence();

    // Same count and every RDN at the same index equal; 255 or 0.
    unsigned char equals(const RDNSequence* other) const;
    // As equals, with this sequence's values as patterns.
    unsigned char matches(const RDNSequence* other) const;
    void normalize();

    // Either length form.
    int decode(Buffer* b);
    // A SEQUENCE of any tag octet.
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    friend class Name;
    using PkiList::adopt;
};
