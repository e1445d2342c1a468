// The Accuracy of time-stamp authorities that put millis and micros under the constructed tags
// 0xA0 and 0xA1 with the INTEGER's content octets right inside: SEQUENCE { seconds INTEGER,
// millis [0] OPTIONAL, micros [1] OPTIONAL } (millis 500 is A0 02 01 F4). seconds is required and
// always written; millis and micros are -1 when absent and then not written. Each value has at
// most 4 content bytes. Definite lengths only; the SEQUENCE must be used up.
#pragma once

#include <cstdint>

class Buffer;

class AccuracyWithConstructedTags {
public:
    AccuracyWithConstructedTags();
    AccuracyWithConstructedTags(const AccuracyWithConstructedTags&) = delete;
    AccuracyWithConstructedTags& operator=(const AccuracyWithConstructedTags&) = delete;
    ~AccuracyWithConstructedTags();

    AccuracyWithConstructedTags* clone() const;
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

    int32_t seconds = 0;
    int32_t millis = -1;
    int32_t micros = -1;
};
