#pragma once
// SHA-1 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA1 final : public impl::StreamingDigest<impl::Sha1Algorithm> {
public:
    SHA1() = default;
};

}  // namespace nexa
