// Drives the PKCS#8 decoders with arbitrary bytes: a plain private key (RSA, DES and triple-DES key
// objects) and an encrypted one. Whatever decodes must round-trip.
#include "EncryptedPrivateKeyInfo.h"
#include "PrivateKeyInfo.h"
#include "pkiFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    decodeAndRoundTrip<PrivateKeyInfo>(data, size);
    decodeAndRoundTrip<EncryptedPrivateKeyInfo>(data, size);
    return 0;
}
