/*
 * Forwards construction to PkiList and decoding to decodeDefinite with the SEQUENCE tag 0x30.
 */
#include "SingleResponseList.h"

SingleResponseList::SingleResponseList() = default;

SingleResponseList::SingleResponseList(const SingleResponse* element) : PkiList(element) {}

SingleResponseList::~SingleResponseList() = default;

int SingleResponseList::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
