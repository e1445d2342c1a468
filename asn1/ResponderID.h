// Who signed an OCSP response (RFC 6960 ResponderID): CHOICE { byName [1] EXPLICIT Name, byKey [2]
// EXPLICIT KeyHash (OCTET STRING) }. One alternative at a time: setting one frees the other.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class Name;

class ResponderID {
public:
    ResponderID();
    ResponderID(const ResponderID&) = delete;
    ResponderID& operator=(const ResponderID&) = delete;
    ~ResponderID();

    ResponderID* clone() const;

    // Deep copies in (null clears) and out (null when absent).
    void setByName(const Name* name);
    Name* getByName() const;
    const Name* peekByName() const { return byName.get(); }
    void setByKey(const unsigned char* bytes, uint32_t n);
    unsigned char* getByKey() const { return byKey.copy(); }
    const unsigned char* peekByKey() const { return byKey.get(); }
    uint32_t getByKeyLength() const { return byKey.size(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    std::unique_ptr<Name> byName;
    OwnedBytes byKey;
};
