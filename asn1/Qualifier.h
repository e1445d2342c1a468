// The qualifier of RFC 5280 PolicyQualifierInfo: CHOICE { cPSuri IA5String, userNotice
// UserNotice }. The element's tag decides the alternative (22 is a CPS URI, whatever the
// qualifier's identifier says); one alternative at a time, each setter drops both first.
#pragma once

#include "TextOctets.h"

#include <cstdint>
#include <memory>

class Buffer;
class UserNotice;

class Qualifier {
public:
    Qualifier();
    Qualifier(const Qualifier&) = delete;
    Qualifier& operator=(const Qualifier&) = delete;
    ~Qualifier();

    Qualifier* clone() const;
    // Copy of the text in (null clears both) and out (delete[]; null when absent).
    void setCPSuri(const char* uri);
    char* getCPSuri() const { return cPSuri.newText(); }
    // Copy in (null clears both) and out (delete by the caller; null when absent).
    void setUserNotice(const UserNotice* notice);
    UserNotice* getUserNotice() const;
    const UserNotice* peekUserNotice() const { return userNotice.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    TextOctets cPSuri;
    std::unique_ptr<UserNotice> userNotice;
};
