#pragma once
// A public-key engine: encryption and decryption with block formatting, under a key object. The
// random generator that feeds the padding is borrowed from the caller or owned by the engine.

#include <cstdint>
#include <memory>

class Key;
class RandomGenerator;

namespace nexa {

class Crypto {
public:
    // No generator.
    Crypto();
    // Borrows the generator; the caller keeps it alive and frees it.
    explicit Crypto(RandomGenerator* random);
    virtual ~Crypto();
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    // length is in and out: the input length, and on success the output length. The result is a
    // new array (delete[] by the caller); null is failure. Nothing here.
    virtual unsigned char* encrypt(const unsigned char* data, unsigned long* length, Key* key);
    virtual unsigned char* decrypt(const unsigned char* data, unsigned long* length, Key* key);
    // Bytes of one block under the key; 0 here.
    virtual int blockLength(Key* key);
    // 0 here, 1 for RSA.
    uint8_t getAlgorithm() const { return algorithm; }

protected:
    Crypto(uint8_t algorithm, RandomGenerator* borrowed);
    Crypto(uint8_t algorithm, std::unique_ptr<RandomGenerator> owned);

    uint8_t algorithm = 0;
    RandomGenerator* random = nullptr;
    // 255 when random belongs to the caller, 0 when the engine owns it.
    unsigned char borrowedRandom = 0;

private:
    std::unique_ptr<RandomGenerator> ownedRandom;
};

}  // namespace nexa
