// RFC 3161 PKIFreeText ::= SEQUENCE SIZE (1..MAX) OF UTF8String. Each string keeps its octets as
// received (a NUL inside included) and is written back so; texts handed out end at a NUL. An empty
// SEQUENCE reads as an empty list. Definite lengths only.
#pragma once

#include "TextOctets.h"

#include <cstdint>
#include <vector>

class Buffer;

class PKIFreeText {
public:
    PKIFreeText();
    // A list holding a copy of the text.
    explicit PKIFreeText(const char* text);
    PKIFreeText(const PKIFreeText&) = delete;
    PKIFreeText& operator=(const PKIFreeText&) = delete;
    ~PKIFreeText();

    PKIFreeText* clone() const;
    // Appends a copy of the text; null adds nothing.
    void addCopy(const char* text);
    // New copy (delete[]) of text i, null when out of range.
    char* getCopy(int i) const;
    int getCount() const { return int(texts.size()); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::vector<TextOctets> texts;
};
