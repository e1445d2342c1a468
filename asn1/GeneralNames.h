// GeneralNames ::= SEQUENCE OF GeneralName. An element that ends past the end of the SEQUENCE
// fails the list.
#pragma once

#include "GeneralName.h"
#include "PkiList.h"

class GeneralNames : public PkiList<GeneralNames, GeneralName, 0x30> {
public:
    GeneralNames();
    explicit GeneralNames(const GeneralName* element);
    ~GeneralNames();

    using PkiList::removeAt;
    using PkiList::replaceAt;

    int decode(Buffer* b);
    // The same under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);
};
