// RFC 3161 Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] IMPLICIT INTEGER
// OPTIONAL, micros [1] IMPLICIT INTEGER OPTIONAL }, each element optional and in this order only
// (OpenSSL leaves out seconds of 0). Absent: seconds -1, millis 0, micros 0; an absent element is
// not written. Each is an INTEGER of at most 4 content bytes; nothing checks the ranges.
// Definite lengths only; the SEQUENCE must be used up.
#pragma once

#include <cstdint>

class Buffer;

class Accuracy {
public:
    Accuracy();
    Accuracy(const Accuracy&) = delete;
    Accuracy& operator=(const Accuracy&) = delete;
    ~Accuracy();

    Accuracy* clone() const;
    void setSeconds(int32_t value) { seconds = value; }
    int32_t getSeconds() const { return seconds; }
    void setMillis(int32_t value) { millis = value; }
    int32_t getMillis() const { return millis; }
    void setMicros(int32_t value) { micros = value; }
    int32_t getMicros() const { return micros; }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    int32_t seconds = -1;
    int32_t millis = 0;
    int32_t micros = 0;
};
