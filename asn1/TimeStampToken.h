// An RFC 3161 time-stamp token: a ContentInfo whose type starts out as signed data. Its clone is
// a plain ContentInfo.
#pragma once

#include "ContentInfo.h"

class TimeStampToken : public ContentInfo {
public:
    TimeStampToken();
    ~TimeStampToken() override;
};
