/*
 * Wraps primitives::Sha256 in the shared streaming digest, adding no further state.
 */
#pragma once
// SHA-256 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA256 final : public impl::StreamingDigest<primitives::Sha256, true> {
public:
    SHA256() : StreamingDigest(5, "2.16.840.1.101.3.4.2.1") {}
};

}  // namespace nexa
