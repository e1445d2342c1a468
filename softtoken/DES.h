#pragma once
// DES and triple DES over whole messages, by mode number:
//   1 DES ECB, 2 DES CBC, 3 DES CFB-8                          (8-byte key)
//   5 two-key triple DES ECB, 6 CBC, 7 three CFB-8 passes        (16-byte key, K3 = K1)
//   8 three-key triple DES ECB, 9 CBC, 10 three CFB-8 passes     (24-byte key)
// Modes 7 and 10 are not CFB-8 over the triple block function: they run CFB-8 over the whole
// message three times, each pass from the IV (encrypt K1, decrypt K2, encrypt K3); the software
// token's stored private objects are in this form.

#include "Cipher.h"
#include "primitives/des_block.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nexa {

class DES : public Cipher {
public:
    DES() = default;
    ~DES() override;

    using Cipher::decrypt;
    using Cipher::encrypt;

    // From the key object: modes 1-3 take a DESKey, 5-7 a DES2Key, 8-10 a DES3Key, whose IV (zero
    // when absent) the chaining and feedback modes use. Decryption prepares the same schedules.
    unsigned char initEncrypt(Key* key, uint8_t mode) override;
    unsigned char initDecrypt(Key* key, uint8_t mode) override;

    // Stores the mode and prepares the key schedules and the IV (absent IV: zero). False, and
    // nothing to encrypt with, for a mode without algorithm (0, 4, above 10) or a key whose
    // length is not the mode's.
    bool init(uint8_t mode, const unsigned char* key, size_t keyLength, const unsigned char* iv);
    // Every call works on a whole message from the IV given at init (or by setIv); out may be in.
    // False when there is no usable init or an ECB/CBC length is not a multiple of 8.
    bool encrypt(const unsigned char* in, size_t length, unsigned char* out) const override;
    bool decrypt(const unsigned char* in, size_t length, unsigned char* out) const override;
    unsigned long outputLength(unsigned long length) const override { return length; }
    // Replaces the IV of the chaining and feedback modes, keeping the key schedules: a message
    // continued in parts starts each part from the last ciphertext block of the one before.
    void setIv(const unsigned char* newIv) { std::memcpy(iv, newIv, sizeof iv); }

    // Key bytes each mode takes; 0 for the modes without algorithm.
    static size_t keyLengthOfMode(uint8_t mode);

private:
    enum class Shape { Ecb, Cbc, Cfb8, ThreeCfb8 };
    bool process(const unsigned char* in, size_t length, unsigned char* out, bool encrypting) const;
    primitives::DesBlock encryptBlock(primitives::DesBlock b) const;
    primitives::DesBlock decryptBlock(primitives::DesBlock b) const;
    void cfb8(const uint32_t* k, const unsigned char* in, size_t length, unsigned char* out,
              bool encrypting) const;
    void clear();

    bool ready = false;
    bool triple = false;
    Shape shape = Shape::Ecb;
    uint32_t k1[primitives::desScheduleWords] = {}, k2[primitives::desScheduleWords] = {},
             k3[primitives::desScheduleWords] = {};
    uint8_t iv[8] = {};
};

}  // namespace nexa
