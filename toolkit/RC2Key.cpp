/*
 * Keeps an RC2 key's bytes and IV as owned arrays, copied in by the setters or drawn from a random
 * generator.
 */
#include "RC2Key.h"

#include "RandomGenerator.h"

namespace {
constexpr unsigned ivBytes = 8;
}

RC2Key::RC2Key() : Key(rc2KeyType), effectiveBits(0) {}

void RC2Key::setKey(const unsigned char* bytes, unsigned n) {
    key.set(bytes, n);
}

void RC2Key::setIv(const unsigned char* bytes) {
    iv.set(bytes, ivBytes);
}

unsigned char RC2Key::generate(RandomGenerator* random, unsigned n) {
    if (!random)
        return 0;
    // The old IV goes first, so a new key is not paired with it.
    iv.clear();
    // The member takes the array before it is filled, so the random bytes land directly in their
    // final place.
    key.adopt(new unsigned char[n](), n);
    random->fill(key.get(), n);
    return 255;
}

unsigned char RC2Key::isValid() const {
    return 255;
}

unsigned char* RC2Key::getKeyBytes() const {
    return key.copy();
}

unsigned RC2Key::getKeyLength() const {
    return key.size();
}

Key* RC2Key::clone() const {
    return new RC2Key(*this);
}

void RC2Key::encode(Buffer*) const {}

unsigned RC2Key::encodedLength(Buffer*) const {
    return 1;
}

unsigned char RC2Key::decode(Buffer*) {
    return 1;
}
