#pragma once
// The CBC MAC of a block cipher that it borrows (DES or RC2): init keys the cipher for CBC (mode
// 2) and sets the MAC length; mac pads the data with zero bytes to whole blocks (cbc_mac.h).

#include "Cipher.h"

class Key;

namespace nexa {

class CipherMac {
public:
    CipherMac() = default;
    CipherMac(const CipherMac&) = delete;
    CipherMac& operator=(const CipherMac&) = delete;

    void setCipher(Cipher* newCipher) { cipher = newCipher; }
    unsigned getMacLength() const { return macLength; }
    // Stores the MAC length and keys the cipher, when one is set, for CBC encryption. 255, or 0
    // without a cipher or when the cipher refuses the key.
    unsigned char init(Key* key, unsigned newMacLength);
    // A new array of getMacLength() bytes (delete[] by the caller): the start of the last CBC
    // block. Null without a keyed cipher or for a MAC length above one block.
    unsigned char* mac(const unsigned char* data, unsigned long length) const;

private:
    Cipher* cipher = nullptr;
    unsigned macLength = 0;
};

}  // namespace nexa
