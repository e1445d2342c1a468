/*
 * Turns a mode number and key bytes into key schedules, a shape and an IV, then runs whole
 * messages through them. The key-object inits choose the key class by the mode's key length, copy
 * its bytes and IV, and end in the raw init. Both encrypt and decrypt go to process, which
 * branches on the shape. It only reads the members set at init, so one message leaves no state
 * behind for the next.
 */
#include "DES.h"

#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "SecretBytes.h"
#include "primitives/bytes.h"

#include <cstring>
#include <memory>

namespace nexa {

using namespace primitives;

namespace {

// Key bytes and IV of a key of the class K, read through the class's own getters; false for a
// key of another class or with a part absent.
template <class K>
bool keyMaterial(Key* key, SecretBytes& bytes, uint8_t (&iv)[8]) {
    // The cast gives null for a null key as well as for a key of another class, so both are
    // refused here.
    auto* typed = dynamic_cast<K*>(key);
    if (typed == nullptr)
        return false;
    std::unique_ptr<unsigned char[]> raw(typed->getKeyBytes());
    if (!raw)
        return false;
    bytes.assign(raw.get(), raw.get() + typed->getKeyLength());
    // Freeing the array does not erase it, so the copy of the key is wiped while it is still
    // owned.
    wipe(raw.get(), typed->getKeyLength());
    for (int i = 0; i < 8; ++i)
        iv[i] = typed->getIvByte(i);
    return true;
}

}  // namespace

DES::~DES() {
    clear();
}

void DES::clear() {
    wipe(&k1, sizeof k1);
    wipe(&k2, sizeof k2);
    wipe(&k3, sizeof k3);
    std::memset(iv, 0, sizeof iv);
    // With ready down, process refuses every call until an init succeeds.
    ready = false;
}

size_t DES::keyLengthOfMode(uint8_t mode) {
    switch (mode) {
    case 1:
    case 2:
    case 3:
        return 8;
    case 5:
    case 6:
    case 7:
        return 16;
    case 8:
    case 9:
    case 10:
        return 24;
    default:
        return 0;
    }
}

bool DES::init(uint8_t newMode, const unsigned char* key, size_t keyLength,
               const unsigned char* newIv) {
    // Clearing first keeps an earlier key from staying usable after a refused init. The mode is
    // stored even then, so getMode reports the refused number.
    clear();
    mode = newMode;
    size_t wanted = keyLengthOfMode(mode);
    if (wanted == 0 || key == nullptr || keyLength != wanted)
        return false;
    triple = wanted > 8;
    switch (mode) {
    case 1:
    case 5:
    case 8:
        shape = Shape::Ecb;
        break;
    case 2:
    case 6:
    case 9:
        shape = Shape::Cbc;
        break;
    case 3:
        shape = Shape::Cfb8;
        break;
    // Only modes 7 and 10 arrive here, because numbers without a key length have already returned.
    default:
        shape = Shape::ThreeCfb8;
        break;
    }
    desKeySchedule(key, k1);
    if (triple) {
        desKeySchedule(key + 8, k2);
        // K3 is bytes 16 to 23 of a 24-byte key; a 16-byte key uses its first 8 bytes again.
        desKeySchedule(wanted == 24 ? key + 16 : key, k3);
    }
    // Without a new IV the zeros left by clear stand.
    if (newIv != nullptr)
        std::memcpy(iv, newIv, 8);
    ready = true;
    return true;
}

unsigned char DES::initEncrypt(Key* key, uint8_t newMode) {
    SecretBytes bytes;
    uint8_t keyIv[8] = {};
    bool typed = false;
    // The key length selects the class: mode 6 gives 16 and so needs a DES2Key, while mode 4 gives
    // 0 and leaves typed false.
    switch (keyLengthOfMode(newMode)) {
    case 8:
        typed = keyMaterial<DESKey>(key, bytes, keyIv);
        break;
    case 16:
        typed = keyMaterial<DES2Key>(key, bytes, keyIv);
        break;
    case 24:
        typed = keyMaterial<DES3Key>(key, bytes, keyIv);
        break;
    default:
        break;
    }
    // The raw init is not reached on this path, so the old schedules must be cleared here.
    if (!typed) {
        clear();
        mode = newMode;
        return 0;
    }
    return init(newMode, bytes.data(), bytes.size(), keyIv) ? 255 : 0;
}

unsigned char DES::initDecrypt(Key* key, uint8_t newMode) {
    // The schedules are the same for both directions; process picks the direction at each call.
    return initEncrypt(key, newMode);
}

DesBlock DES::encryptBlock(DesBlock b) const {
    return triple ? des3Encrypt(b, k1, k2, k3) : desEncrypt(b, k1);
}

DesBlock DES::decryptBlock(DesBlock b) const {
    return triple ? des3Decrypt(b, k1, k2, k3) : desDecrypt(b, k1);
}

// CFB-8 with DES encryption as the block function: the shift register takes in each ciphertext
// byte, the output when encrypting and the input when decrypting.
void DES::cfb8(const uint32_t* k, const unsigned char* in, size_t length, unsigned char* out,
               bool encrypting) const {
    // The register is a local copy of the IV, so every pass over the message starts afresh.
    uint64_t shift = load64be(iv);
    for (size_t i = 0; i < length; ++i) {
        // Each byte costs one block encryption, of which only the top output byte is used; a
        // 3-byte message takes three, and no length needs padding.
        DesBlock o =
            desEncrypt({static_cast<uint32_t>(shift >> 32), static_cast<uint32_t>(shift)}, k);
        // The input byte is held in x before out[i] is written, which lets in and out be the same
        // array.
        uint8_t x = in[i];
        uint8_t y = x ^ static_cast<uint8_t>(o.left >> 24);
        out[i] = y;
        shift = (shift << 8) | (encrypting ? y : x);
    }
}

bool DES::process(const unsigned char* in, size_t length, unsigned char* out,
                  bool encrypting) const {
    if (!ready)
        return false;
    switch (shape) {
    case Shape::Ecb:
        // A length of 12 is refused before any output is written; 0 passes and writes nothing.
        if (length % 8 != 0)
            return false;
        for (size_t i = 0; i < length; i += 8)
            desStore(encrypting ? encryptBlock(desLoad(in + i)) : decryptBlock(desLoad(in + i)),
                     out + i);
        return true;
    case Shape::Cbc: {
        if (length % 8 != 0)
            return false;
        DesBlock chain = desLoad(iv);
        for (size_t i = 0; i < length; i += 8) {
            DesBlock b = desLoad(in + i);
            if (encrypting) {
                chain = encryptBlock({b.left ^ chain.left, b.right ^ chain.right});
                desStore(chain, out + i);
            } else {
                DesBlock p = decryptBlock(b);
                desStore({p.left ^ chain.left, p.right ^ chain.right}, out + i);
                // The next block needs this ciphertext, and b still has it even when the store
                // above has overwritten the input in place.
                chain = b;
            }
        }
        return true;
    }
    case Shape::Cfb8:
        cfb8(k1, in, length, out, encrypting);
        return true;
    case Shape::ThreeCfb8:
        // The first pass reads in and the other two rework out in place. Decryption undoes them
        // last to first, each with its direction flipped, so changing the order on one side alone
        // would break the round trip.
        if (encrypting) {
            cfb8(k1, in, length, out, true);
            cfb8(k2, out, length, out, false);
            cfb8(k3, out, length, out, true);
        } else {
            cfb8(k3, in, length, out, false);
            cfb8(k2, out, length, out, true);
            cfb8(k1, out, length, out, false);
        }
        return true;
    }
    return false;
}

bool DES::encrypt(const unsigned char* in, size_t length, unsigned char* out) const {
    return process(in, length, out, true);
}

bool DES::decrypt(const unsigned char* in, size_t length, unsigned char* out) const {
    return process(in, length, out, false);
}

}  // namespace nexa
