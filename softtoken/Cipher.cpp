/*
 * Supplies a cipher's base behaviour: initialising records the mode and returns 0, while the
 * buffer-filling encrypt and decrypt return false. The allocating overloads share one helper,
 * which turns that false into a null pointer.
 */
#include "Cipher.h"

#include <memory>

namespace nexa {

namespace {

using Transform = bool (Cipher::*)(const unsigned char*, size_t, unsigned char*) const;

// The caller owns the returned array and must release it with delete[]. It holds exactly length
// bytes, so a transform must not write more. Null data is accepted only with length 0.
unsigned char* transformed(const Cipher& cipher, Transform transform, const unsigned char* data,
                           unsigned long length) {
    if (data == nullptr && length != 0)
        return nullptr;
    std::unique_ptr<unsigned char[]> out(new unsigned char[length]);
    if (!(cipher.*transform)(data, length, out.get()))
        return nullptr;
    return out.release();
}

}  // namespace

unsigned char Cipher::initDecrypt(Key*, uint8_t newMode) {
    mode = newMode;
    return 0;
}

unsigned char Cipher::initEncrypt(Key*, uint8_t newMode) {
    mode = newMode;
    return 0;
}

unsigned char* Cipher::encrypt(const unsigned char* data, unsigned long length) const {
    return transformed(*this, static_cast<Transform>(&Cipher::encrypt), data, length);
}

unsigned char* Cipher::decrypt(const unsigned char* data, unsigned long length) const {
    return transformed(*this, static_cast<Transform>(&Cipher::decrypt), data, length);
}

bool Cipher::encrypt(const unsigned char*, size_t, unsigned char*) const {
    return false;
}

bool Cipher::decrypt(const unsigned char*, size_t, unsigned char*) const {
    return false;
}

unsigned long Cipher::outputLength(unsigned long) const {
    return 0;
}

}  // namespace nexa
