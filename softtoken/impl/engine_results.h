#pragma once
// What the token's operation functions share around their engines: the check of a caller's data
// and the taking over of the arrays the RSA engine hands out.

#include "SecretBytes.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>

namespace nexa::impl {

// Data may be absent only when empty.
inline bool missing(const void* p, CK_ULONG length) {
    return p == nullptr && length != 0;
}

// An array from the RSA engine as bytes, the array wiped and released; nothing for no result.
// The length is read after the engine has set it.
inline std::optional<SecretBytes> taken(unsigned char* bytes, const unsigned long& length) {
    std::unique_ptr<unsigned char[]> owned(bytes);
    if (bytes == nullptr)
        return std::nullopt;
    SecretBytes out(bytes, bytes + length);
    wipe(bytes, length);
    return out;
}

}  // namespace nexa::impl
