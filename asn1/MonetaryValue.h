// ETSI MonetaryValue ::= SEQUENCE { currency Iso4217CurrencyCode, amount INTEGER, exponent
// INTEGER }: the value is amount x 10^exponent. Amount and exponent are INTEGERs of at most 4
// content bytes.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Iso4217CurrencyCode;

class MonetaryValue {
public:
    MonetaryValue();
    MonetaryValue(const MonetaryValue&) = delete;
    MonetaryValue& operator=(const MonetaryValue&) = delete;
    ~MonetaryValue();

    MonetaryValue* clone() const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setCurrency(const Iso4217CurrencyCode* code);
    Iso4217CurrencyCode* getCurrency() const;
    const Iso4217CurrencyCode* peekCurrency() const { return currency.get(); }
    void setAmount(int32_t value) { amount = value; }
    int32_t getAmount() const { return amount; }
    void setExponent(int32_t value) { exponent = value; }
    int32_t getExponent() const { return exponent; }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<Iso4217CurrencyCode> currency;
    int32_t amount = 0;
    int32_t exponent = 0;
};
