// Input: a card's response to a protected command (data objects and the status word), unwrapped
// under fixed keys and nonce. Responses the codec cannot use must come back as null, the others
// with the data they carry.
#include "pkcs11/core/secure_messaging.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const unsigned char kMacKey[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static const unsigned char kEncKey[24] = {24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                              12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
    static const unsigned char kNonce[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    static const unsigned char kApdu[5] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    size_t length = 0;
    int macOk = 0, valid = 0;
    unsigned char* out = securemessaging_decode(kMacKey, kEncKey, size % 2 ? kNonce : nullptr,
                                                kApdu, data, size, &length, &macOk, &valid);
    if (out && length > size)
        abort();
    free(out);
    return 0;
}
