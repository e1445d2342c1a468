#pragma once
// SHA-256 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA256 final : public impl::StreamingDigest<impl::Sha256Algorithm> {
public:
    SHA256() = default;
};

}  // namespace nexa
