/*
 * Holds a currency as either text or a number and encodes whichever is in use. Held text decides
 * the choice, so each setter resets the other alternative. decode picks the branch from the next
 * tag.
 */
#include "Iso4217CurrencyCode.h"

#include "Buffer.h"

namespace {
constexpr unsigned char tagPrintableString = 19;
}

Iso4217CurrencyCode::Iso4217CurrencyCode() = default;

Iso4217CurrencyCode::~Iso4217CurrencyCode() = default;

Iso4217CurrencyCode* Iso4217CurrencyCode::clone() const {
    auto* copy = new Iso4217CurrencyCode();
    copy->alphabetic = alphabetic;
    copy->numeric = numeric;
    return copy;
}

void Iso4217CurrencyCode::setAlphabetic(const char* code) {
    alphabetic.setText(tagPrintableString, code);
    numeric = 0;
}

// The text must go, because encode prefers it over the number. setNumeric(978) then encodes as 02
// 02 03 D2.
void Iso4217CurrencyCode::setNumeric(int32_t code) {
    alphabetic.clear();
    numeric = code;
}

uint32_t Iso4217CurrencyCode::encodedLength(Buffer* b) const {
    return alphabetic.present() ? alphabetic.encodedLength(b) : b->integerEncodedLength(numeric);
}

void Iso4217CurrencyCode::encode(Buffer* b) const {
    if (alphabetic.present())
        alphabetic.encode(b);
    else
        b->writeInteger(numeric);
}

int Iso4217CurrencyCode::decode(Buffer* b) {
    alphabetic.clear();
    numeric = 0;
    // Peeking leaves the tag in place for the read that follows.
    if (b->peekByte() == tagPrintableString)
        return alphabetic.read(b, tagPrintableString);
    return b->readInteger(&numeric);
}
