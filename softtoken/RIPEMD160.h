#pragma once
// RIPEMD-160 (the RIPEMD-160 paper).

#include "impl/StreamingDigest.h"

namespace nexa {

class RIPEMD160 final : public impl::StreamingDigest<primitives::Ripemd160, false> {
public:
    RIPEMD160() : StreamingDigest(4, "1.3.36.3.2.1") {}
};

}  // namespace nexa
