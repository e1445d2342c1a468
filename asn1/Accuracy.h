// RFC 3161 Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] IMPLICIT INTEGER
// OPTIONAL, micros [1] IMPLICIT INTEGER OPTIONAL }, each element optional and in this order only
// (OpenSSL leaves out seconds of 0). Absent: seconds -1, millis 0, micros 0; an absent element is
// not written. Each is an INTEGER of at most 4 content bytes; nothing checks the ranges.
// Definite lengths only; the SEQUENCE must be used up.
#pragma once

#include "AccuracyFields.h"

#include <cstdint>

class Buffer;

class Accuracy : public AccuracyFields {
public:
    Accuracy();
    ~Accuracy();

    Accuracy* clone() const;

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    Accuracy(const Accuracy& other);
    uint32_t contentLength(Buffer* b) const;
};
