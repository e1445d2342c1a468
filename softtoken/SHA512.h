#pragma once
// SHA-512 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA512 final : public impl::StreamingDigest<impl::Sha512Algorithm> {
public:
    SHA512() = default;
};

}  // namespace nexa
