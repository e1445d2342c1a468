#pragma once
// MD5 (RFC 1321).

#include "impl/StreamingDigest.h"

namespace nexa {

class MD5 final : public impl::StreamingDigest<impl::Md5Algorithm> {
public:
    MD5() = default;
};

}  // namespace nexa
