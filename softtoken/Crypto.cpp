/*
 * Supplies the base engine, whose encrypt and decrypt return null and whose block length is 0
 * until a subclass overrides them.
 */
#include "Crypto.h"

#include "RandomGenerator.h"

namespace nexa {

Crypto::Crypto() = default;

Crypto::Crypto(RandomGenerator* random) : Crypto(0, random) {}

Crypto::Crypto(uint8_t algorithm, RandomGenerator* borrowed)
    : algorithm(algorithm), random(borrowed), borrowedRandom(255) {}

// Members initialise in declaration order, so random copies the pointer before ownedRandom moves
// it away; declared the other way round, random would be null.
Crypto::Crypto(uint8_t algorithm, std::unique_ptr<RandomGenerator> owned)
    : algorithm(algorithm), random(owned.get()), borrowedRandom(0), ownedRandom(std::move(owned)) {}

Crypto::~Crypto() = default;

unsigned char* Crypto::encrypt(const unsigned char*, unsigned long*, Key*) {
    return nullptr;
}

unsigned char* Crypto::decrypt(const unsigned char*, unsigned long*, Key*) {
    return nullptr;
}

int Crypto::blockLength(Key*) {
    return 0;
}

}  // namespace nexa
