#pragma once
// SHA-384 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA384 final : public impl::StreamingDigest<impl::Sha384Algorithm> {
public:
    SHA384() = default;
};

}  // namespace nexa
