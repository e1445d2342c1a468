/*
 * Reads and writes a SEQUENCE of a currency code, an amount and an exponent. The two integers are
 * stored as given and are not combined here. The currency is an owned object, deep-copied in and
 * out. Encoding leaves out a null currency, but decoding would then take the amount for a numeric
 * code, so set one first.
 */
#include "MonetaryValue.h"

#include "Buffer.h"
#include "Iso4217CurrencyCode.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

MonetaryValue::MonetaryValue() = default;

MonetaryValue::~MonetaryValue() = default;

MonetaryValue* MonetaryValue::clone() const {
    auto* copy = new MonetaryValue();
    copy->setCurrency(currency.get());
    copy->amount = amount;
    copy->exponent = exponent;
    return copy;
}

void MonetaryValue::setCurrency(const Iso4217CurrencyCode* code) {
    keepCopy(&currency, code);
}

Iso4217CurrencyCode* MonetaryValue::getCurrency() const {
    return cloneOf(currency);
}

// With EUR, 1000 and 0 this is 5 + 4 + 3 = 12.
uint32_t MonetaryValue::contentLength(Buffer* b) const {
    return (currency ? currency->encodedLength(b) : 0) + b->integerEncodedLength(amount) +
           b->integerEncodedLength(exponent);
}

uint32_t MonetaryValue::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void MonetaryValue::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (currency)
        currency->encode(b);
    b->writeInteger(amount);
    b->writeInteger(exponent);
}

int MonetaryValue::decode(Buffer* b) {
    currency.reset(new Iso4217CurrencyCode());
    uint32_t end;
    // The reads run in field order and stop at the first failure. The final comparison rejects
    // both leftover octets and integers read beyond the SEQUENCE. A failure midway can leave a new
    // amount beside the old exponent.
    return readElementHeader(b, tagSequence, &end) && b->getPosition() < end &&
                   currency->decode(b) && b->readInteger(&amount) && b->readInteger(&exponent) &&
                   b->getPosition() == end
               ? 1
               : 0;
}
