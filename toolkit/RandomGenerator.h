// Source of random bytes passed to whatever needs randomness. This base class produces nothing;
// SystemRandomGenerator draws from the operating system.
#pragma once

#include <cstdint>

class RandomGenerator {
public:
    virtual ~RandomGenerator();

    // A new array of 8 random bytes (delete[] by the caller); null here.
    virtual unsigned char* nextBlock();
    // A random 32-bit value; 0 here.
    virtual int32_t nextInt();
    // Fills nothing and returns 0.
    virtual int fillVariant(unsigned char* area, uint32_t n);
    // Fills n bytes of area; does nothing here.
    virtual void fill(unsigned char* area, uint32_t n);
};
