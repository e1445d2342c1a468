// SEQUENCE OF Request: the requests of an OCSP request.
#pragma once

#include "PkiList.h"
#include "Request.h"

class RequestList : public PkiList<RequestList, Request, 0x30> {
public:
    RequestList();
    explicit RequestList(const Request* element);
    ~RequestList();

    int decode(Buffer* b);
};
