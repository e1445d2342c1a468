#pragma once
// RIPEMD-160 (the RIPEMD-160 paper).

#include "impl/StreamingDigest.h"

namespace nexa {

class RIPEMD160 final : public impl::StreamingDigest<impl::Ripemd160Algorithm> {
public:
    RIPEMD160() = default;
};

}  // namespace nexa
