/*
 * Wraps an OpenSSL BIGNUM with arithmetic, conversions and the INTEGER encoding. Results built in
 * a fresh BIGNUM go through adopt, which swaps them in on success; changes made on the value in
 * place end in stored. Both reset the encoding state (minimal, extraSignBytes and the remembered
 * content length), which must describe the current number. Decoding runs from locateContent
 * through setContent and records redundant sign bytes last, so that encodeTagged can write the
 * number back at the length it was read with.
 */
#include "BigInteger.h"

#include "Buffer.h"
#include "RandomGenerator.h"
#include "derElement.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr unsigned char tagInteger = 0x02;

struct BnDeleter {
    // Wipes the digits before freeing them, as the number may be part of a key.
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct CtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxDeleter>;

BIGNUM* allocBignum() {
    BIGNUM* bn = BN_new();
    if (!bn)
        throw std::bad_alloc();
    return bn;
}

// A fresh context per operation: freeing it wipes the temporaries it held.
Ctx newCtx() {
    Ctx ctx(BN_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    return ctx;
}

// Byte area for one INTEGER's content: on the stack up to 2048-bit values, wiped when done
// because the value may be a key component.
class Scratch {
public:
    explicit Scratch(size_t n) : size(n) {
        if (n > sizeof inline_)
            heap.resize(n);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // The vector is still alive in the destructor's body, so this reaches heap and inline storage
    // alike. A plain memset before release could be optimised away.
    ~Scratch() { OPENSSL_cleanse(data(), size); }
    unsigned char* data() { return heap.empty() ? inline_ : heap.data(); }

private:
    size_t size;
    // A 2048-bit value needs up to 257 content bytes, with the 0x00 in front, and fits; a 4096-bit
    // one needs up to 513 and goes to the heap.
    unsigned char inline_[264];
    std::vector<unsigned char> heap;
};

bool isPowerOfTwo(const BIGNUM* magnitude) {
    int bits = BN_num_bits(magnitude);
    // The top bit is set by definition of the bit count, so only the bits below it are tested.
    // Zero has no bits and gives false.
    for (int i = 0; i < bits - 1; ++i)
        if (BN_is_bit_set(magnitude, i))
            return false;
    return bits > 0;
}

// Content bytes of the minimal two's-complement form of -magnitude.
uint32_t negativeContentLength(const BIGNUM* magnitude) {
    auto bits = uint32_t(BN_num_bits(magnitude));
    // A power of two needs no extra sign bit: -128 has 8 bits and takes one byte, 80. -129 also
    // has 8 bits but takes 8 / 8 + 1 = 2 bytes, FF 7F.
    return isPowerOfTwo(magnitude) ? (bits + 7) / 8 : bits / 8 + 1;
}

// Two's complement of n big-endian bytes in place.
void negateBytes(unsigned char* bytes, uint32_t n) {
    // Inverts and adds one from the last byte upwards: 00 80 becomes FF 7F, then FF 80 as the
    // carry moves on.
    unsigned carry = 1;
    for (uint32_t i = n; i-- > 0;) {
        // The cast drops the high bits that ~ sets in the promoted int; with them the carry taken
        // from v >> 8 would be wrong.
        unsigned v = (unsigned char)~bytes[i] + carry;
        bytes[i] = (unsigned char)v;
        carry = v >> 8;
    }
}

// Counts 64-bit words, rounded up: 9 bytes make 2 words, and zero makes none.
uint32_t wordCount(const BIGNUM* bn) {
    return (uint32_t(BN_num_bytes(bn)) + 7) / 8;
}

// The content of an INTEGER with the tag at the position, left unread: 1, or 0 with the position
// after the header (after the content's start only when nothing of it is read). An empty content
// is no number: it must not take the first byte of the next element. Redundant leading sign bytes
// are counted; they fail unless lenient, with at most 255 (the count must fit the byte that
// reproduces it).
int locateContent(Buffer* b, unsigned char tag, bool lenient, const unsigned char** content,
                  uint32_t* n, uint32_t* redundant) {
    unsigned char found;
    if (!b->readHeader(&found, n) || found != tag || *n == 0 || *n > bytesLeft(b))
        return 0;
    const unsigned char* c = b->getData() + b->getPosition();
    uint32_t count = 0;
    // Stops before the last byte, so a lone 00 remains as the number zero. 00 00 05 counts 2
    // redundant bytes; 00 80 counts none, because its 00 keeps the number positive.
    while (count + 1 < *n && ((c[count] == 0x00 && c[count + 1] < 0x80) ||
                              (c[count] == 0xFF && c[count + 1] >= 0x80)))
        ++count;
    if (count && (!lenient || count > 255))
        return 0;
    *content = c;
    *redundant = count;
    return 1;
}

}  // namespace

BigInteger::BigInteger()
    : minimal(255), extraSignBytes(0), knownContentLength(0), value(allocBignum()) {}

BigInteger::BigInteger(const BigInteger& other) : BigInteger() {
    if (!BN_copy(value, other.value))
        throw std::bad_alloc();
    // The new object starts as minimal, so a length that includes extra sign bytes must not be
    // taken over. Assignment differs: it carries the extra bytes along with their length.
    if (other.minimal)
        knownContentLength.store(other.knownContentLength.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

BigInteger::BigInteger(unsigned long word) : BigInteger() {
    setWord(word);
}

BigInteger::~BigInteger() {
    BN_clear_free(value);
}

BigInteger& BigInteger::operator=(const BigInteger& other) {
    if (this != &other) {
        if (!BN_copy(value, other.value))
            throw std::bad_alloc();
        minimal = other.minimal;
        extraSignBytes = other.extraSignBytes;
        knownContentLength.store(other.knownContentLength.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    }
    return *this;
}

unsigned char BigInteger::stored(int ok) {
    minimal = 255;
    extraSignBytes = 0;
    // 0 stands for a length not yet known. It cannot be mistaken for a real one, as even the
    // number zero takes one content byte.
    knownContentLength.store(0, std::memory_order_relaxed);
    return ok ? 255 : 0;
}

// Results are made in a fresh BIGNUM and take the place of the value only on success, so
// operands may be this object itself.
unsigned char BigInteger::adopt(BIGNUM* result, int ok) {
    if (!ok) {
        BN_clear_free(result);
        return 0;
    }
    std::swap(value, result);
    // After the swap this is the old value, which is wiped here.
    BN_clear_free(result);
    return stored(1);
}

// ---- Arithmetic ---------------------------------------------------------------------------------

unsigned char BigInteger::add(const BigInteger& a, const BigInteger& b) {
    BIGNUM* r = allocBignum();
    return adopt(r, BN_add(r, a.value, b.value));
}

unsigned char BigInteger::sub(const BigInteger& a, const BigInteger& b) {
    BIGNUM* r = allocBignum();
    return adopt(r, BN_sub(r, a.value, b.value));
}

unsigned char BigInteger::mul(const BigInteger& a, const BigInteger& b) {
    Ctx ctx = newCtx();
    BIGNUM* r = allocBignum();
    return adopt(r, BN_mul(r, a.value, b.value, ctx.get()));
}

unsigned char BigInteger::mod(const BigInteger& a, const BigInteger& m) {
    Ctx ctx = newCtx();
    BIGNUM* r = allocBignum();
    // The remainder takes the sign of a: -7 mod 3 gives -1, not 2. modMul, in contrast, gives a
    // result that is not negative.
    return adopt(r, BN_mod(r, a.value, m.value, ctx.get()));
}

unsigned char BigInteger::divide(BigInteger& r, const BigInteger& a, const BigInteger& d) {
    Ctx ctx = newCtx();
    Bn remainder(allocBignum());
    BIGNUM* q = allocBignum();
    // Both results are computed before either object changes, so a and d may be this object or r.
    // 17 / 5 stores 3 here and then 2 in r; on failure neither is changed.
    if (!adopt(q, BN_div(q, remainder.get(), a.value, d.value, ctx.get())))
        return 0;
    BIGNUM* rest = remainder.release();
    return r.adopt(rest, 1);
}

unsigned char BigInteger::modExp(const BigInteger& base, const BigInteger& exponent,
                                 const BigInteger& modulus) {
    Ctx ctx = newCtx();
    BIGNUM* r = allocBignum();
    return adopt(r, BN_mod_exp(r, base.value, exponent.value, modulus.value, ctx.get()));
}

unsigned char BigInteger::modMul(const BigInteger& a, const BigInteger& b, const BigInteger& m) {
    Ctx ctx = newCtx();
    BIGNUM* r = allocBignum();
    return adopt(r, BN_mod_mul(r, a.value, b.value, m.value, ctx.get()));
}

unsigned char BigInteger::gcd(const BigInteger& a, const BigInteger& b) {
    Ctx ctx = newCtx();
    BIGNUM* r = allocBignum();
    return adopt(r, BN_gcd(r, a.value, b.value, ctx.get()));
}

unsigned char BigInteger::modInverse(const BigInteger& a, const BigInteger& m) {
    Ctx ctx = newCtx();
    BIGNUM* r = allocBignum();
    if (adopt(r, BN_mod_inverse(r, a.value, m.value, ctx.get()) != nullptr))
        return 255;
    // OpenSSL leaves an error on its queue for a missing inverse; it is reported by the result.
    ERR_clear_error();
    // Unlike the other operations built on adopt, a failure here changes the object: the value
    // becomes 0. For 3 modulo 7 the result is 5; 2 modulo 4 has no inverse and ends here.
    setWord(0);
    return 0;
}

unsigned char BigInteger::subWord(const BigInteger& a, unsigned long w) {
    // BN_sub_word works in place, so it is given a duplicate; a stays as it is and the result can
    // go through adopt.
    BIGNUM* r = BN_dup(a.value);
    if (!r)
        throw std::bad_alloc();
    return adopt(r, BN_sub_word(r, w));
}

unsigned char BigInteger::mulWord(const BigInteger& a, unsigned long w) {
    BIGNUM* r = BN_dup(a.value);
    if (!r)
        throw std::bad_alloc();
    return adopt(r, BN_mul_word(r, w));
}

unsigned char BigInteger::addWord(unsigned long w) {
    return stored(BN_add_word(value, w));
}

unsigned long BigInteger::modWord(unsigned long w) const {
    return BN_mod_word(value, w);
}

void BigInteger::setWord(unsigned long w) {
    stored(BN_set_word(value, w));
}

unsigned long BigInteger::getWord() const {
    // A value too large for one word comes back with all bits set, and the sign is lost.
    return BN_get_word(value);
}

void BigInteger::setBytes(const unsigned char* bytes, uint32_t n) {
    // Null bytes count as an empty string, which sets the value to 0.
    if (!bytes)
        n = 0;
    stored(BN_bin2bn(bytes, int(n), value) != nullptr);
    // The bytes are a magnitude only, so a sign left by an earlier negative value must not
    // survive.
    BN_set_negative(value, 0);
}

unsigned char BigInteger::setValue(const BIGNUM* bn) {
    return stored(bn && BN_copy(value, bn));
}

// ---- Tests and sizes ----------------------------------------------------------------------------

int BigInteger::compare(const BigInteger& other) const {
    return BN_cmp(value, other.value);
}

unsigned char BigInteger::differsFrom(unsigned long w) const {
    if (w == 0)
        return BN_is_zero(value) ? 0 : 255;
    return BN_is_word(value, w) ? 0 : 255;
}

unsigned char BigInteger::isZero() const {
    return BN_is_zero(value) ? 255 : 0;
}

unsigned char BigInteger::isOdd() const {
    return BN_is_odd(value) ? 255 : 0;
}

unsigned char BigInteger::isTopBitSet() const {
    int bits = BN_num_bits(value);
    // Tells whether the value fills its highest 64-bit word: true for 64 or 128 bits, false for 63
    // or 65. Zero is excluded first, since 0 % 64 is 0 too.
    return bits > 0 && bits % 64 == 0 ? 255 : 0;
}

int BigInteger::isProbablePrime(int) const {
    Ctx ctx = newCtx();
    // The argument is ignored and OpenSSL chooses the number of rounds. An error, reported as -1,
    // counts as not prime.
    return BN_check_prime(value, ctx.get(), nullptr) == 1 ? 1 : 0;
}

unsigned char BigInteger::isNegative() const {
    return BN_is_negative(value) ? 255 : 0;
}

uint32_t BigInteger::byteLength() const {
    return uint32_t(BN_num_bytes(value));
}

// ---- Conversions --------------------------------------------------------------------------------

unsigned char BigInteger::setText(const char* text, int radix) {
    if (!text || (radix != 16 && radix != 10))
        return 0;
    // The result counts the characters parsed, sign included: "-15" gives 3, and 0 means that no
    // number was found.
    int read = radix == 16 ? BN_hex2bn(&value, text) : BN_dec2bn(&value, text);
    if (read == 0)
        return 0;
    return stored(1);
}

char* BigInteger::getText(int radix) const {
    if (radix != 16 && radix != 10)
        return nullptr;
    char* text = radix == 16 ? BN_bn2hex(value) : BN_bn2dec(value);
    if (!text)
        return nullptr;
    // Copied into a new[] array so that the caller can use delete[]; OpenSSL's own string must go
    // back through OPENSSL_free.
    size_t n = std::strlen(text) + 1;
    auto* copy = new char[n];
    std::memcpy(copy, text, n);
    OPENSSL_free(text);
    return copy;
}

// Writes the magnitude big-endian, padded in front to whole 8-byte words: a 5-byte value gives 8
// bytes, three of them leading zeros. Zero gives a null pointer and length 0. The caller owns the
// array, and the sign is not passed on.
void BigInteger::getPaddedBytes(unsigned char** bytes, uint32_t* n) const {
    *n = 8 * wordCount(value);
    *bytes = nullptr;
    if (*n == 0)
        return;
    *bytes = new unsigned char[*n];
    BN_bn2binpad(value, *bytes, int(*n));
}

// Reverses the bytes within each 64-bit word and keeps the order of the words: 0x0102 becomes
// 0x0201000000000000.
void BigInteger::swapWordBytes() {
    uint32_t n = 8 * wordCount(value);
    if (n == 0)
        return;
    // The byte form holds only the magnitude, so the sign is saved here and put back at the end.
    bool negative = BN_is_negative(value);
    Scratch words(n);
    BN_bn2lebinpad(value, words.data(), int(n));
    for (uint32_t i = 0; i < n; i += 8)
        std::reverse(words.data() + i, words.data() + i + 8);
    BN_lebin2bn(words.data(), int(n), value);
    BN_set_negative(value, negative);
    stored(1);
}

void BigInteger::toTwosComplement() {
    if (!BN_is_negative(value))
        return;
    BN_set_negative(value, 0);
    stored(1);
    BIGNUM* r = allocBignum();
    // Subtracts the magnitude from 2 to the power of its width in whole words, so -1 becomes 2^64
    // - 1. The sign had to be cleared first, or BN_sub would add the magnitude.
    adopt(r, BN_set_bit(r, int(64 * wordCount(value))) && BN_sub(r, r, value));
}

unsigned char BigInteger::randomize(int n, RandomGenerator* generator) {
    if (n < 1 || !generator)
        return 0;
    // n counts bytes and is rounded up to whole words: 20 gives 3 words, a number of 192 bits.
    uint32_t words = (uint32_t(n) + 7) / 8;
    Scratch bytes(8 * words);
    // A generator that fills nothing leaves zeros, never stale memory.
    std::memset(bytes.data(), 0, 8 * words);
    for (uint32_t i = 0; i < words; ++i)
        generator->fill(bytes.data() + 8 * i, 8);
    BN_lebin2bn(bytes.data(), int(8 * words), value);
    BN_set_negative(value, 0);
    int top = int(64 * words);
    // The low bit makes the number odd. The top two bits give it its full length and make the
    // product of two such numbers of equal size exactly twice as long, since 0.75 * 0.75 is above
    // 0.5.
    return stored(BN_set_bit(value, 0) && BN_set_bit(value, top - 1) && BN_set_bit(value, top - 2));
}

// ---- DER ----------------------------------------------------------------------------------------

uint32_t BigInteger::contentLength() const {
    // Relaxed order is enough: concurrent readers of an unchanged number can at worst each compute
    // the same length and store it again.
    uint32_t n = knownContentLength.load(std::memory_order_relaxed);
    if (n == 0) {
        n = countContentLength();
        knownContentLength.store(n, std::memory_order_relaxed);
    }
    return n;
}

uint32_t BigInteger::countContentLength() const {
    uint32_t extra = minimal ? 0 : extraSignBytes;
    // Zero has a bit count of 0 but is written as one 00 byte.
    if (BN_is_zero(value))
        return 1 + extra;
    if (BN_is_negative(value))
        return negativeContentLength(value) + extra;
    // A top bit set in the first byte needs a 0x00 in front to stay positive.
    auto bits = uint32_t(BN_num_bits(value));
    // 0x7F has 7 bits and takes 1 byte; 0x80 has 8 bits and takes 1 + 1 = 2, being written as 00
    // 80.
    return (bits + 7) / 8 + (bits % 8 == 0 ? 1 : 0) + extra;
}

uint32_t BigInteger::encodedLength(Buffer* b) const {
    uint32_t n = contentLength();
    return b->headerLength(tagInteger, n) + n;
}

void BigInteger::encode(Buffer* b) const {
    encodeTagged(b, tagInteger);
}

void BigInteger::encodeTagged(Buffer* b, unsigned char tag) const {
    uint32_t n = contentLength();
    b->writeHeader(tag, n);
    bool negative = BN_is_negative(value);
    uint32_t extra = minimal ? 0 : extraSignBytes;
    for (uint32_t i = 0; i < extra; ++i)
        b->appendByte(negative ? 0xFF : 0x00);
    // For 00 00 05 read leniently n is 3 and extra is 2, which leaves one byte for the number
    // itself.
    uint32_t rest = n - extra;
    Scratch bytes(rest);
    // The magnitude right-aligned in the remaining bytes, which supplies the 0x00 a positive value
    // may need in front; a negative value then becomes its two's complement.
    BN_bn2binpad(value, bytes.data(), int(rest));
    // For -129 the two bytes 00 81 turn into FF 7F.
    if (negative)
        negateBytes(bytes.data(), rest);
    b->appendBytes(bytes.data(), rest);
}

int BigInteger::decode(Buffer* b) {
    return decodeContent(b, tagInteger, false);
}

int BigInteger::decodeTagged(Buffer* b, unsigned char tag) {
    return decodeContent(b, tag, false);
}

int BigInteger::decodeLenient(Buffer* b) {
    return decodeContent(b, tagInteger, true);
}

int BigInteger::decodeLenientTagged(Buffer* b, unsigned char tag) {
    return decodeContent(b, tag, true);
}

int BigInteger::readContent(Buffer* b, const unsigned char** content, uint32_t* n) {
    uint32_t redundant;
    if (!locateContent(b, tagInteger, false, content, n, &redundant))
        return 0;
    // Passes over the number without converting it. The content pointer leads into the buffer's
    // own data, so it must be used while that data stays in place.
    b->setPosition(b->getPosition() + *n);
    return 1;
}

void BigInteger::setContent(const unsigned char* content, uint32_t n) {
    // Reads the first byte unchecked, so n must be at least 1, which locateContent ensures. FF 7F
    // has its sign bit set, is negated to 00 81 and becomes -129.
    if (content[0] & 0x80) {
        Scratch magnitude(n);
        std::memcpy(magnitude.data(), content, n);
        negateBytes(magnitude.data(), n);
        BN_bin2bn(magnitude.data(), int(n), value);
        BN_set_negative(value, 1);
    } else {
        BN_bin2bn(content, int(n), value);
        BN_set_negative(value, 0);
    }
    stored(1);
}

int BigInteger::decodeContent(Buffer* b, unsigned char tag, bool lenient) {
    const unsigned char* content;
    uint32_t n, redundant;
    // A refused element leaves the number and its encoding state as they were.
    if (!locateContent(b, tag, lenient, &content, &n, &redundant))
        return 0;
    setContent(content, n);
    b->setPosition(b->getPosition() + n);
    // Must come after setContent, which ends in stored and would reset these fields.
    minimal = redundant ? 0 : 255;
    extraSignBytes = (unsigned char)redundant;
    // The value is written back as it was read.
    knownContentLength.store(n, std::memory_order_relaxed);
    return 1;
}
