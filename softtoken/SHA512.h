/*
 * Wraps primitives::Sha512 in the shared streaming digest, adding no further state.
 */
#pragma once
// SHA-512 (FIPS 180-4).

#include "impl/StreamingDigest.h"

namespace nexa {

class SHA512 final : public impl::StreamingDigest<primitives::Sha512, true> {
public:
    SHA512() : StreamingDigest(7, "2.16.840.1.101.3.4.2.3") {}
};

}  // namespace nexa
