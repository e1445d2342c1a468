/*
 * Computes a truncated CBC MAC by keying a borrowed cipher for mode 2 and passing each message to
 * cbcMac.
 */
#include "CipherMac.h"

#include "cbc_mac.h"

#include <memory>

namespace nexa {

unsigned char CipherMac::init(Key* key, unsigned newMacLength) {
    macLength = newMacLength;
    if (cipher == nullptr)
        return 0;
    return cipher->initEncrypt(key, 2);
}

unsigned char* CipherMac::mac(const unsigned char* data, unsigned long length) const {
    // One block gives at most 8 bytes, so a length of 9 is refused before allocation.
    if (cipher == nullptr || macLength > 8)
        return nullptr;
    std::unique_ptr<unsigned char[]> out(new unsigned char[macLength]);
    if (!cbcMac(*cipher, data, length, macLength, out.get()))
        return nullptr;
    return out.release();
}

}  // namespace nexa
