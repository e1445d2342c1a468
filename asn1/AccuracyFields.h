// The three values of a time-stamp accuracy, whose absent markers each form chooses: seconds,
// millis and micros as plain integers without range checks (RFC 3161 allows 1 to 999 for millis
// and micros; nothing here enforces it).
#pragma once

#include <cstdint>

class AccuracyFields {
public:
    AccuracyFields& operator=(const AccuracyFields&) = delete;

    void setSeconds(int32_t value) { seconds = value; }
    int32_t getSeconds() const { return seconds; }
    void setMillis(int32_t value) { millis = value; }
    int32_t getMillis() const { return millis; }
    void setMicros(int32_t value) { micros = value; }
    int32_t getMicros() const { return micros; }

protected:
    AccuracyFields(int32_t initialSeconds, int32_t initialMillis, int32_t initialMicros)
        : seconds(initialSeconds), millis(initialMillis), micros(initialMicros) {}
    AccuracyFields(const AccuracyFields&) = default;
    ~AccuracyFields() = default;

    int32_t seconds;
    int32_t millis;
    int32_t micros;
};
