// The Accuracy of time-stamp authorities that put millis and micros under the constructed tags
// 0xA0 and 0xA1 with the INTEGER's content octets right inside: SEQUENCE { seconds INTEGER,
// millis [0] OPTIONAL, micros [1] OPTIONAL } (millis 500 is A0 02 01 F4). seconds is required and
// always written; millis and micros are -1 when absent and then not written. Each value has at
// most 4 content bytes. Definite lengths only; the SEQUENCE must be used up.
#pragma once

#include "AccuracyFields.h"

#include <cstdint>

class Buffer;

class AccuracyWithConstructedTags : public AccuracyFields {
public:
    AccuracyWithConstructedTags();
    ~AccuracyWithConstructedTags();

    AccuracyWithConstructedTags* clone() const;

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    AccuracyWithConstructedTags(const AccuracyWithConstructedTags& other);
    uint32_t contentLength(Buffer* b) const;
};
