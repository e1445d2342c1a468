/*
 * Gives inert defaults, null, 0 or untouched memory, so random bytes come only from overriding
 * classes.
 */
#include "RandomGenerator.h"

RandomGenerator::~RandomGenerator() = default;

unsigned char* RandomGenerator::nextBlock() {
    return nullptr;
}

int32_t RandomGenerator::nextInt() {
    return 0;
}

int RandomGenerator::fillVariant(unsigned char*, uint32_t) {
    return 0;
}

void RandomGenerator::fill(unsigned char*, uint32_t) {}
