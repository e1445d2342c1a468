// SEQUENCE OF SingleResponse: the answers of an OCSP response, one per certificate asked about.
#pragma once

#include "PkiList.h"
#include "SingleResponse.h"

class SingleResponseList : public PkiList<SingleResponseList, SingleResponse, 0x30> {
public:
    SingleResponseList();
    explicit SingleResponseList(const SingleResponse* element);
    ~SingleResponseList();

    int decode(Buffer* b);
};
