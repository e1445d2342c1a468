// Validity ::= SEQUENCE { notBefore Time, notAfter Time }, each under its own tag (UTCTime or
// GeneralizedTime).
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Time;

class Validity {
public:
    Validity();
    Validity(const Validity&) = delete;
    Validity& operator=(const Validity&) = delete;
    ~Validity();

    Validity* clone() const;
    // Copies out (null when absent) and in (null clears).
    Time* getNotBefore() const;
    void setNotBefore(const Time* time);
    Time* getNotAfter() const;
    void setNotAfter(const Time* time);
    const Time* peekNotBefore() const { return notBefore.get(); }
    const Time* peekNotAfter() const { return notAfter.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<Time> notBefore;
    std::unique_ptr<Time> notAfter;
};
