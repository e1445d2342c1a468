/*
 * Gives the MD5 primitive its type number and object identifier within the streaming digest.
 */
#pragma once
// MD5 (RFC 1321).

#include "impl/StreamingDigest.h"

namespace nexa {

class MD5 final : public impl::StreamingDigest<primitives::Md5, false> {
public:
    MD5() : StreamingDigest(2, "1.2.840.113549.2.5") {}
};

}  // namespace nexa
