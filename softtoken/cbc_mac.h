#pragma once
// The CBC MAC of FIPS 113 over a block cipher set up for CBC (DES or RC2, mode 2, with its IV):
// the data is padded with zero bytes to whole blocks, at least one, so that a final partial
// block counts and short data has a MAC; whole-block data is MACed as it is.

#include "SecretBytes.h"

#include <cstddef>
#include <cstring>

namespace nexa {

// The first macLength (at most 8) bytes of the last ciphertext block. False when macLength is
// out of range or the cipher refuses.
template <class BlockCipher>
bool cbcMac(const BlockCipher& cipher, const unsigned char* data, size_t length, size_t macLength,
            unsigned char* mac) {
    if (macLength > 8 || (data == nullptr && length != 0))
        return false;
    size_t padded = length == 0 ? 8 : (length + 7) & ~size_t{7};
    SecretBytes block(padded, 0);
    if (length != 0)
        std::memcpy(block.data(), data, length);
    if (!cipher.encrypt(block.data(), padded, block.data()))
        return false;
    std::memcpy(mac, block.data() + padded - 8, macLength);
    return true;
}

}  // namespace nexa
