// Arbitrary-precision signed integer over an OpenSSL BIGNUM, with the toolkit's DER INTEGER codec,
// text forms and random generation for RSA primes.
//
// An INTEGER read leniently with redundant leading sign bytes (some tokens write RSA components
// with extra leading 00 bytes) remembers how many there were and is written back byte for byte.
// Copy construction drops that memory (the copy encodes minimally); assignment keeps it. Every
// operation that stores a new value makes the integer minimal again.
//
// Arithmetic stores its result in this object and returns 255, or 0 when OpenSSL refuses (a zero
// divisor or modulus, no inverse). The value is wiped when it is freed or replaced.
#pragma once

#include <atomic>
#include <cstdint>

typedef struct bignum_st BIGNUM;

class Buffer;
class RandomGenerator;

class BigInteger {
public:
    // Zero.
    BigInteger();
    BigInteger(const BigInteger& other);
    explicit BigInteger(unsigned long word);
    ~BigInteger();
    // Copies the value and the redundant-sign-byte memory.
    BigInteger& operator=(const BigInteger& other);

    // ---- Arithmetic -----------------------------------------------------------------------------

    unsigned char add(const BigInteger& a, const BigInteger& b);
    unsigned char sub(const BigInteger& a, const BigInteger& b);
    unsigned char mul(const BigInteger& a, const BigInteger& b);
    // Remainder of a / m, with the sign of a.
    unsigned char mod(const BigInteger& a, const BigInteger& m);
    // Quotient a / d; the remainder goes into r.
    unsigned char divide(BigInteger& r, const BigInteger& a, const BigInteger& d);
    unsigned char modExp(const BigInteger& base, const BigInteger& exponent,
                         const BigInteger& modulus);
    unsigned char modMul(const BigInteger& a, const BigInteger& b, const BigInteger& m);
    unsigned char gcd(const BigInteger& a, const BigInteger& b);
    // The inverse of a modulo m, in 0..m-1; 0 and the value 0 when there is none.
    unsigned char modInverse(const BigInteger& a, const BigInteger& m);
    unsigned char subWord(const BigInteger& a, unsigned long w);
    unsigned char mulWord(const BigInteger& a, unsigned long w);
    // In place: this + w.
    unsigned char addWord(unsigned long w);
    // This mod w; (unsigned long)-1 for w = 0.
    unsigned long modWord(unsigned long w) const;
    void setWord(unsigned long w);
    // The magnitude as one word; all bits set when it does not fit.
    unsigned long getWord() const;
    // Unsigned big-endian bytes.
    void setBytes(const unsigned char* bytes, uint32_t n);

    // ---- Tests and sizes ------------------------------------------------------------------------

    // Negative, 0 or positive as this is below, equal to or above other.
    int compare(const BigInteger& other) const;
    // For w = 0: 255 when nonzero. Otherwise 255 unless the value is exactly the positive w.
    unsigned char differsFrom(unsigned long w) const;
    unsigned char isZero() const;
    unsigned char isOdd() const;
    // 255 when the top bit of the highest 64-bit word is set (the value fills its words).
    unsigned char isTopBitSet() const;
    // 1 when probably prime, else 0. OpenSSL's own round count for the size is used; it is at
    // least as strong as any count callers pass.
    int isProbablePrime(int rounds) const;
    unsigned char isMinimal() const { return minimal; }
    // Redundant leading sign bytes written back when not minimal.
    unsigned char getExtraSignBytes() const { return extraSignBytes; }
    unsigned char isNegative() const;
    // (number of bits + 7) / 8 of the magnitude.
    uint32_t byteLength() const;

    // ---- Conversions ----------------------------------------------------------------------------

    // Radix 16 or 10, an optional leading "-"; 255 when digits were read. Other radixes change
    // nothing and give 0.
    unsigned char setText(const char* text, int radix);
    // New text (delete[]) as OpenSSL writes it: upper-case hexadecimal in whole bytes ("0102" for
    // 258) or decimal, "-" in front of negatives; null for other radixes.
    char* getText(int radix) const;
    // New array (delete[]) of the magnitude big-endian, zero-padded at the front to whole 64-bit
    // words; n = 8 x words. Zero gives null and n = 0. The sign is not represented.
    void getPaddedBytes(unsigned char** bytes, uint32_t* n) const;
    // Byte-swaps each 64-bit word of the magnitude in place.
    void swapWordBytes();
    // For a negative value with w words of magnitude: the value becomes 2^(64w) - |value|, the
    // words' two's complement, positive.
    void toTwosComplement();
    // A random odd number of exactly 64 x ceil(n / 8) bits: one generator fill of 8 bytes per
    // 64-bit word from the least significant up, each word's bytes little-endian, then bit 0 and
    // the two top bits set. 0 (value unchanged) for n < 1 or no generator.
    unsigned char randomize(int n, RandomGenerator* generator);

    // ---- DER ------------------------------------------------------------------------------------

    void encode(Buffer* b) const;
    void encodeTagged(Buffer* b, unsigned char tag) const;
    uint32_t encodedLength(Buffer* b) const;
    // Minimal INTEGERs only: a redundant leading sign byte fails with the content unread. An empty
    // content, a wrong tag or a content beyond the data fail with the position after the header.
    int decode(Buffer* b);
    int decodeTagged(Buffer* b, unsigned char tag);
    // Accepts redundant leading sign bytes (at most 255) and remembers them.
    int decodeLenient(Buffer* b);
    int decodeLenientTagged(Buffer* b, unsigned char tag);
    // The content octets of an INTEGER that decode accepts, referenced where they lie in the
    // buffer; the position moves past them. 1, or 0 with the position as decode leaves it.
    static int readContent(Buffer* b, const unsigned char** content, uint32_t* n);
    // The value of n two's-complement content octets (n > 0), stored minimal.
    void setContent(const unsigned char* content, uint32_t n);

    // The BIGNUM itself, still owned by this object, for code that calls OpenSSL directly.
    const BIGNUM* peekValue() const { return value; }
    // A copy of an OpenSSL value; 255, or 0 when it could not be copied.
    unsigned char setValue(const BIGNUM* bn);

private:
    int decodeContent(Buffer* b, unsigned char tag, bool lenient);
    uint32_t contentLength() const;
    uint32_t countContentLength() const;
    // After an operation that stored a new value.
    unsigned char stored(int ok);
    // Takes ownership of result; on success it becomes the value.
    unsigned char adopt(BIGNUM* result, int ok);

    unsigned char minimal;
    unsigned char extraSignBytes;
    // The content length of the DER form once counted, 0 until then; every change of the value
    // resets it. Atomic so that readers of a shared const value may fill it at the same time.
    mutable std::atomic<uint32_t> knownContentLength;
    BIGNUM* value;
};
