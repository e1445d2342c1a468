#include "RSAPrivateKey.h"

#include "Buffer.h"
#include "RSAPublicKey.h"
#include "SystemRandomGenerator.h"
#include "derElement.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>
#include <new>
#include <vector>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr int primalityRounds = 50;
// Attempts at a usable blinding value before giving up; a random value below n fails only when
// it shares a factor with n.
constexpr int blindingAttempts = 32;
// Uses of one blinding pair, squared in between, before a fresh one is drawn (as OpenSSL does).
constexpr int blindingUses = 32;

struct CtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct MontDeleter {
    void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxDeleter>;
using Mont = std::unique_ptr<BN_MONT_CTX, MontDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Temporaries of one private-key operation, taken from a context that wipes them when freed.
class Frame {
public:
    Frame() : ctx(BN_CTX_new()) {
        if (!ctx)
            throw std::bad_alloc();
        BN_CTX_start(ctx.get());
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { BN_CTX_end(ctx.get()); }
    BN_CTX* get() const { return ctx.get(); }
    // Null when the context cannot grow; the operations given it then fail.
    BIGNUM* next() { return BN_CTX_get(ctx.get()); }

private:
    Ctx ctx;
};

// A secret value seen by OpenSSL's constant-time code paths.
class ConstTime {
public:
    explicit ConstTime(const BIGNUM* value) : view(BN_new()) {
        if (!view)
            throw std::bad_alloc();
        BN_with_flags(view, value, BN_FLG_CONSTTIME);
    }
    ConstTime(const ConstTime&) = delete;
    ConstTime& operator=(const ConstTime&) = delete;
    // The view shares the value's words: only the shell is freed.
    ~ConstTime() { BN_free(view); }
    const BIGNUM* get() const { return view; }

private:
    BIGNUM* view;
};

Bn newBn() {
    Bn bn(BN_new());
    if (!bn)
        throw std::bad_alloc();
    return bn;
}

}  // namespace

// What the private-key operation keeps between calls, as OpenSSL keeps it for its keys: the
// Montgomery forms of n and the primes, and the blinding pair A = r^e, Ai = r^-1 mod n.
struct RSAOperationCache {
    Mont montN{nullptr};
    Mont montP{nullptr};
    Mont montQ{nullptr};
    bool blinding = false;  // false: the key offers no exponent to blind with
    Bn exponent{newBn()};
    Bn blind{newBn()};
    Bn unblind{newBn()};
    int uses = -1;  // -1 until the first pair is drawn
};

namespace {

Mont montgomery(const BIGNUM* modulus, BN_CTX* ctx) {
    ConstTime secret(modulus);
    Mont mont(BN_MONT_CTX_new());
    if (!mont || !BN_MONT_CTX_set(mont.get(), secret.get(), ctx))
        return nullptr;
    return mont;
}

// The exponent that undoes a blinding factor raised to it, into out: e, or for a key stored
// without e, the inverse of d modulo lcm(p - 1, q - 1). False when there is none.
bool blindingExponent(const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                      BIGNUM* out, Frame& f) {
    if (!BN_is_zero(e))
        return BN_copy(out, e) != nullptr;
    if (BN_is_zero(d) || BN_is_zero(p) || BN_is_zero(q))
        return false;
    BIGNUM *p1 = f.next(), *q1 = f.next(), *g = f.next(), *lambda = f.next();
    if (!lambda || !BN_sub(p1, p, BN_value_one()) || !BN_sub(q1, q, BN_value_one()) ||
        !BN_gcd(g, p1, q1, f.get()) || !BN_mul(lambda, p1, q1, f.get()) ||
        !BN_div(lambda, nullptr, lambda, g, f.get()))
        return false;
    ConstTime dc(d);
    if (!BN_mod_inverse(out, dc.get(), lambda, f.get())) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// A random r in 1..n-1 with an inverse modulo n, drawn from the system generator.
bool drawBlinding(const BIGNUM* n, BIGNUM* r, BIGNUM* rInverse, Frame& f) {
    SystemRandomGenerator random;
    std::vector<unsigned char> bytes(size_t(BN_num_bytes(n)) + 8);
    for (int attempt = 0; attempt < blindingAttempts; ++attempt) {
        random.fill(bytes.data(), uint32_t(bytes.size()));
        bool drawn = BN_bin2bn(bytes.data(), int(bytes.size()), r) && BN_nnmod(r, r, n, f.get());
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (!drawn)
            return false;
        if (BN_is_zero(r))
            continue;
        ConstTime rc(r);
        if (BN_mod_inverse(rInverse, rc.get(), n, f.get()))
            return true;
        ERR_clear_error();
    }
    return false;
}

// m = c^d mod n from the CRT components: both halves exponentiated in constant time.
bool crt(const BIGNUM* c, const BIGNUM* p, const BIGNUM* q, const BIGNUM* dP, const BIGNUM* dQ,
         const BIGNUM* qInv, const RSAOperationCache& cache, BIGNUM* m, Frame& f) {
    ConstTime pc(p), qc(q), dPc(dP), dQc(dQ), cc(c);
    BIGNUM *cp = f.next(), *cq = f.next(), *m1 = f.next(), *m2 = f.next(), *h = f.next();
    return h && BN_mod(cp, cc.get(), pc.get(), f.get()) &&
           BN_mod(cq, cc.get(), qc.get(), f.get()) &&
           BN_mod_exp_mont_consttime_x2(m1, cp, dPc.get(), pc.get(), cache.montP.get(), m2, cq,
                                        dQc.get(), qc.get(), cache.montQ.get(), f.get()) &&
           // h = (m1 - m2) qInv mod p; m = m2 + h q.
           BN_mod_sub(h, m1, m2, pc.get(), f.get()) && BN_mod_mul(h, h, qInv, pc.get(), f.get()) &&
           BN_mul(m, h, q, f.get()) && BN_add(m, m, m2);
}

// The blinding pair for this use: squared after each use, drawn afresh every 32 uses.
bool nextBlinding(RSAOperationCache& cache, const BIGNUM* n, Frame& f) {
    if (cache.uses >= 0 && ++cache.uses < blindingUses)
        return BN_mod_sqr(cache.blind.get(), cache.blind.get(), n, f.get()) &&
               BN_mod_sqr(cache.unblind.get(), cache.unblind.get(), n, f.get());
    cache.uses = 0;
    BIGNUM* r = f.next();
    return r && drawBlinding(n, r, cache.unblind.get(), f) &&
           BN_mod_exp_mont(cache.blind.get(), r, cache.exponent.get(), n, f.get(),
                           cache.montN.get());
}

// A candidate prime that passes the primality test, has gcd(p - 1, e) = 1 and differs from
// other when given; at most 100 candidates per prime bit. The cheap checks come first: a candidate
// equal to the one before or to other, and trial division, which only turns away composites. The
// candidate accepted is the one the full checks alone would accept.
bool drawPrime(BigInteger& prime, int primeBytes, const BigInteger& e, const BigInteger* other,
               RandomGenerator* random) {
    static const unsigned long smallPrimes[] = {3,  5,  7,  11, 13, 17, 19,
                                                23, 29, 31, 37, 41, 43, 47};
    // Product of the primes above, for one division of the candidate instead of fourteen.
    constexpr unsigned long product =
        3UL * 5 * 7 * 11 * 13 * 17 * 19 * 23 * 29 * 31 * 37 * 41 * 43 * 47;
    long limit = 100L * 64 * ((primeBytes + 7) / 8);
    BigInteger previous, minusOne, g;
    for (long i = 0; i < limit; ++i) {
        prime.randomize(primeBytes, random);
        if ((i > 0 && prime.compare(previous) == 0) || (other && prime.compare(*other) == 0))
            continue;
        previous = prime;
        unsigned long rest = prime.modWord(product);
        bool divisible = false;
        for (unsigned long sp : smallPrimes)
            divisible = divisible || rest % sp == 0;
        if (divisible || !prime.isProbablePrime(primalityRounds))
            continue;
        minusOne.subWord(prime, 1);
        g.gcd(minusOne, e);
        if (g.differsFrom(1))
            continue;
        return true;
    }
    return false;
}

}  // namespace

RSAPrivateKey::RSAPrivateKey() : Key(rsaPrivateKeyType), version(0) {}

RSAPrivateKey::RSAPrivateKey(const BigInteger& modulus, const BigInteger& publicExponent,
                             const BigInteger& privateExponent, const BigInteger& prime1,
                             const BigInteger& prime2, const BigInteger& exponent1,
                             const BigInteger& exponent2, const BigInteger& coefficient)
    : Key(rsaPrivateKeyType),
      version(0),
      modulus(modulus),
      publicExponent(publicExponent),
      privateExponent(privateExponent),
      prime1(prime1),
      prime2(prime2),
      exponent1(exponent1),
      exponent2(exponent2),
      coefficient(coefficient) {}

// Assignment keeps how each integer was read, so the copy encodes the same bytes.
RSAPrivateKey::RSAPrivateKey(const RSAPrivateKey& other) : Key(other), version(other.version) {
    auto to = components();
    auto from = other.components();
    for (size_t i = 0; i < to.size(); ++i)
        *to[i] = *from[i];
}

RSAPrivateKey::~RSAPrivateKey() = default;

std::array<BigInteger*, 8> RSAPrivateKey::components() {
    return {&modulus, &publicExponent, &privateExponent, &prime1,
            &prime2,  &exponent1,      &exponent2,       &coefficient};
}

std::array<const BigInteger*, 8> RSAPrivateKey::components() const {
    return {&modulus, &publicExponent, &privateExponent, &prime1,
            &prime2,  &exponent1,      &exponent2,       &coefficient};
}

RSAPublicKey* RSAPrivateKey::getPublicKey() const {
    return new RSAPublicKey(modulus, publicExponent);
}

// ---- Key-pair generation ------------------------------------------------------------------------

unsigned char RSAPrivateKey::generate(int modulusBytes, const void* exponent, int exponentLength,
                                      RandomGenerator* random) {
    if (modulusBytes < 1 || !random || !exponent || exponentLength < 1)
        return 0;
    cache.reset();
    BigInteger e;
    e.setBytes(static_cast<const unsigned char*>(exponent), uint32_t(exponentLength));
    // An even exponent shares the factor 2 with every p - 1, and 1 is no exponent at all: the
    // search would never end.
    if (!e.isOdd() || !e.differsFrom(1))
        return 0;
    int primeBytes = (modulusBytes + 1) / 2;
    BigInteger p, q, n;
    // With the two top bits of both primes set the product always fills its words; the check
    // stays as a guard.
    do {
        if (!drawPrime(p, primeBytes, e, nullptr, random) ||
            !drawPrime(q, primeBytes, e, &p, random))
            return 0;
        if (p.compare(q) < 0) {
            BigInteger larger(q);
            q = p;
            p = larger;
        }
        n.mul(p, q);
    } while (!n.isTopBitSet());
    BigInteger pMinusOne, qMinusOne, phi, d, dP, dQ, qInv;
    pMinusOne.subWord(p, 1);
    qMinusOne.subWord(q, 1);
    phi.mul(pMinusOne, qMinusOne);
    if (!d.modInverse(e, phi) || !dP.mod(d, pMinusOne) || !dQ.mod(d, qMinusOne) ||
        !qInv.modInverse(q, p))
        return 0;
    modulus = n;
    publicExponent = e;
    privateExponent = d;
    prime1 = p;
    prime2 = q;
    exponent1 = dP;
    exponent2 = dQ;
    coefficient = qInv;
    return 255;
}

unsigned char RSAPrivateKey::generate(int modulusBytes, RandomGenerator* random) {
    return generate(modulusBytes, 65537, random);
}

unsigned char RSAPrivateKey::generate(int modulusBytes, int exponent, RandomGenerator* random) {
    const unsigned char bytes[4] = {(unsigned char)(exponent >> 24),
                                    (unsigned char)(exponent >> 16), (unsigned char)(exponent >> 8),
                                    (unsigned char)exponent};
    return generate(modulusBytes, bytes, 4, random);
}

// ---- The private-key operation ------------------------------------------------------------------

BigInteger RSAPrivateKey::crtExponentiate(const BigInteger& input) const {
    BigInteger result;
    const BIGNUM* n = modulus.peekValue();
    const BIGNUM* p = prime1.peekValue();
    const BIGNUM* q = prime2.peekValue();
    const BIGNUM* d = privateExponent.peekValue();
    bool haveCrt = !BN_is_zero(p) && !BN_is_zero(q) && !BN_is_zero(exponent1.peekValue()) &&
                   !BN_is_zero(exponent2.peekValue()) && !BN_is_zero(coefficient.peekValue());
    if (BN_is_zero(n) || (!haveCrt && BN_is_zero(d)))
        return result;
    Frame f;
    if (!cache) {
        auto fresh = std::make_unique<RSAOperationCache>();
        fresh->montN = montgomery(n, f.get());
        if (haveCrt) {
            fresh->montP = montgomery(p, f.get());
            fresh->montQ = montgomery(q, f.get());
        }
        if (!fresh->montN || (haveCrt && (!fresh->montP || !fresh->montQ)))
            return result;
        fresh->blinding =
            blindingExponent(publicExponent.peekValue(), d, p, q, fresh->exponent.get(), f);
        cache = std::move(fresh);
    }
    BIGNUM *c = f.next(), *m = f.next();
    if (!m || !BN_nnmod(c, input.peekValue(), n, f.get()))
        return result;
    // Blinding: the exponentiation sees c r^e, a value unrelated to the input; r^-1 undoes it.
    bool blinded = cache->blinding;
    if (blinded &&
        (!nextBlinding(*cache, n, f) || !BN_mod_mul(c, c, cache->blind.get(), n, f.get())))
        return result;
    bool done;
    if (haveCrt) {
        done = crt(c, p, q, exponent1.peekValue(), exponent2.peekValue(), coefficient.peekValue(),
                   *cache, m, f);
    } else {
        ConstTime dc(d), nc(n);
        done = BN_mod_exp_mont_consttime(m, c, dc.get(), nc.get(), f.get(), cache->montN.get());
    }
    if (!done || (blinded && !BN_mod_mul(m, m, cache->unblind.get(), n, f.get())))
        return result;
    result.setValue(m);
    return result;
}

// ---- Key operations and DER ---------------------------------------------------------------------

unsigned char RSAPrivateKey::isValid() const {
    return 255;
}

unsigned char* RSAPrivateKey::getKeyBytes() const {
    return nullptr;
}

unsigned RSAPrivateKey::getKeyLength() const {
    return 0;
}

Key* RSAPrivateKey::clone() const {
    return new RSAPrivateKey(*this);
}

unsigned RSAPrivateKey::contentsLength(Buffer* b) const {
    unsigned n = 0;
    for (const BigInteger* v : components())
        n += v->encodedLength(b);
    return n;
}

void RSAPrivateKey::encodeContents(Buffer* b) const {
    b->markSecret();
    for (const BigInteger* v : components())
        v->encode(b);
}

unsigned char RSAPrivateKey::decodeContents(Buffer* b) {
    b->markSecret();
    cache.reset();
    for (BigInteger* v : components())
        if (!v->decode(b))
            return 0;
    return 1;
}

unsigned RSAPrivateKey::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(b->integerEncodedLength(int32_t(version)) + contentsLength(b));
}

void RSAPrivateKey::encode(Buffer* b) const {
    b->markSecret();
    b->writeSequenceHeader(b->integerEncodedLength(int32_t(version)) + contentsLength(b));
    b->writeInteger(int32_t(version));
    encodeContents(b);
}

unsigned char RSAPrivateKey::decode(Buffer* b) {
    b->markSecret();
    cache.reset();
    uint32_t end;
    int32_t v;
    if (!readElementHeader(b, tagSequence, &end) || !b->readInteger(&v) || b->getPosition() > end)
        return 0;
    version = uint32_t(v);
    for (BigInteger* c : components())
        if (!c->decodeLenient(b) || b->getPosition() > end)
            return 0;
    // A multi-prime key (version 1) carries more primes than this key can use.
    return b->getPosition() == end ? 1 : 0;
}
