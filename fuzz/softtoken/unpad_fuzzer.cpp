// PKCS#5 padding removal over arbitrary bytes, alone and after PKCS#12 decryption of arbitrary
// ciphertext (what an encrypted key file or token object may hold). The first byte picks the
// path; whatever unpad accepts must be a proper prefix ending before valid padding.

#include "PKCS12PBE.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace nexa;

namespace {

void checkUnpadded(const uint8_t* data, size_t length, const std::optional<SecretBytes>& plain) {
    if (!plain)
        return;
    size_t c = length - plain->size();
    if (length == 0 || c < 1 || c > 8 || data[length - 1] != c ||
        (!plain->empty() && std::memcmp(plain->data(), data, plain->size()) != 0))
        std::abort();
    for (size_t k = plain->size(); k < length; ++k)
        if (data[k] != c)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    uint8_t path = data[0];
    ++data;
    --size;
    if (path % 3 == 0) {
        checkUnpadded(data, size, PKCS12PBE::unpad(data, size));
        return 0;
    }
    // Password-based decryption: 8 bytes of salt, then the ciphertext.
    if (size < 8)
        return 0;
    static const char* schemes[] = {"1.2.840.113549.1.12.1.3", "1.2.840.113549.1.12.1.6"};
    PKCS12PBE pbe;
    pbe.setPasswordText("fuzz");
    auto plain = pbe.pbeDecrypt(schemes[path % 3 - 1], data, 8, 1, data + 8, size - 8);
    if (plain && (plain->size() >= size - 8 || (size - 8) % 8 != 0))
        std::abort();
    return 0;
}
