/*
 * Decodes the request entries as a definite-length SEQUENCE through PkiList.
 */
#include "RequestList.h"

RequestList::RequestList() = default;

RequestList::RequestList(const Request* element) : PkiList(element) {}

RequestList::~RequestList() = default;

int RequestList::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
