// The content type data (1.2.840.113549.1.7.1): an OCTET STRING, read primitive, constructed
// (segments joined) or as NULL for no data, which is written back as 05 00. decodeInPlace leaves
// primitive data inside the decoded Buffer; clones own their data.
#pragma once

#include "Content.h"
#include "ContentOctets.h"

#include <cstdint>

class PlainData : public Content {
public:
    PlainData();
    ~PlainData() override;

    PlainData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

    // Keeps an owned copy; null leaves none.
    void setData(const unsigned char* bytes, uint32_t n) { data.set(bytes, n); }
    // New copy (delete[]), null when absent.
    unsigned char* getData() const { return data.copy(); }
    // The octets themselves: inside the decoded Buffer when borrowed.
    const unsigned char* peekData() const { return data.peek(); }
    uint32_t getLength() const { return data.size(); }
    bool isDataBorrowed() const { return data.isBorrowed(); }

private:
    PlainData(const PlainData& other);

    ContentOctets data;
};
