/*
 * Wraps primitives::Sha384 in the shared streaming digest, adding no further state.
 */
#pragma once
// SHA-384 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA384 final : public impl::StreamingDigest<primitives::Sha384, true> {
public:
    SHA384() : StreamingDigest(6, "2.16.840.1.101.3.4.2.2") {}
};

}  // namespace nexa
