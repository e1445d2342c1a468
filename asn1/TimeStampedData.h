// RFC 5544 time-stamped data (1.2.840.113549.1.9.16.1.31). ContentInfo recognises the type; its
// members are not read yet, so both decoders fail with 0 and nothing is written.
#pragma once

#include "Content.h"

#include <cstdint>

class TimeStampedData : public Content {
public:
    TimeStampedData();
    ~TimeStampedData() override;

    TimeStampedData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;
};
