/*
 * Wraps primitives::Sha1 in the shared streaming digest, adding no state.
 */
#pragma once
// SHA-1 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA1 final : public impl::StreamingDigest<primitives::Sha1, true> {
public:
    SHA1() : StreamingDigest(3, "1.3.14.3.2.26") {}
};

}  // namespace nexa
