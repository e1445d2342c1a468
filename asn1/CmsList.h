// The typed lists of the CMS family (signer infos, certificate sets, revocation lists, ESS
// certificate identifiers, time-stamp evidence): a SET OF or SEQUENCE OF owned elements under one
// outer tag. A list derives from CmsList<itself, element, outer tag>.
//
// Every list reads both length forms: an indefinite list of a BER envelope decodes with all its
// elements up to its end-of-contents octets, never as an empty list. DER is written.
#pragma once

#include "PkiList.h"

template <class List, class T, unsigned char listTag>
class CmsList : public PkiList<List, T, listTag> {
public:
    // The list under its own tag, definite or indefinite.
    int decode(Buffer* b) { return this->decodeEitherForm(b, listTag); }
    // The same under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b) { return this->decodeEitherForm(b, tag); }
    // decode and decodeTagged with every element read by its decodeInPlace.
    int decodeInPlace(Buffer* b) { return decodeTaggedInPlace(listTag, b); }
    int decodeTaggedInPlace(unsigned char tag, Buffer* b) {
        return this->decodeEitherFormWith(b, tag,
                                          [b](T* element) { return element->decodeInPlace(b); });
    }

protected:
    CmsList() = default;
    explicit CmsList(const T* element) : PkiList<List, T, listTag>(element) {}
    ~CmsList() = default;
};
