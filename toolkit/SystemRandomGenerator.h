// Random bytes from the kernel's cryptographically secure source (getrandom(2)).
#pragma once

#include "RandomGenerator.h"

class SystemRandomGenerator : public RandomGenerator {
public:
    SystemRandomGenerator();

    // Two random 32-bit values, in bytes 0-3 and 4-7.
    unsigned char* nextBlock() override;
    int32_t nextInt() override;
    // One nextBlock per whole 8 bytes, and one more for a shorter tail; a class that replaces
    // nextBlock changes what fill produces.
    void fill(unsigned char* area, uint32_t n) override;
};
