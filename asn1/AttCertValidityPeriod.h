// RFC 3281 AttCertValidityPeriod ::= SEQUENCE { notBeforeTime GeneralizedTime, notAfterTime
// GeneralizedTime }, the times kept as their received text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Buffer;

class AttCertValidityPeriod {
public:
    AttCertValidityPeriod();
    AttCertValidityPeriod(const AttCertValidityPeriod&) = delete;
    AttCertValidityPeriod& operator=(const AttCertValidityPeriod&) = delete;
    ~AttCertValidityPeriod();

    AttCertValidityPeriod* clone() const;
    // New copies of the texts (delete[]), null when absent; setters copy, null clears.
    char* getNotBeforeTime() const;
    void setNotBeforeTime(const char* text);
    char* getNotAfterTime() const;
    void setNotAfterTime(const char* text);

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::optional<std::string> notBeforeTime;
    std::optional<std::string> notAfterTime;
};
