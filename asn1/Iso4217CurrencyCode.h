// ETSI Iso4217CurrencyCode ::= CHOICE { alphabetic PrintableString (SIZE 3), numeric INTEGER }.
// A PrintableString (tag 19) is the alphabetic code; any other element is read as the numeric
// one (an INTEGER of at most 4 content bytes). Written as text when text is held.
#pragma once

#include "TextOctets.h"

#include <cstdint>

class Buffer;

class Iso4217CurrencyCode {
public:
    Iso4217CurrencyCode();
    Iso4217CurrencyCode(const Iso4217CurrencyCode&) = delete;
    Iso4217CurrencyCode& operator=(const Iso4217CurrencyCode&) = delete;
    ~Iso4217CurrencyCode();

    Iso4217CurrencyCode* clone() const;
    // Keeps a copy of the text and sets numeric to 0; null clears the text.
    void setAlphabetic(const char* code);
    // Drops the text and keeps the number.
    void setNumeric(int32_t code);
    // New copy (delete[]), null when the numeric alternative is used.
    char* getAlphabetic() const { return alphabetic.newText(); }
    int32_t getNumeric() const { return numeric; }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    TextOctets alphabetic;
    int32_t numeric = 0;
};
