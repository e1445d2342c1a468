#pragma once
// PKCS#1 v1.5 encryption blocks (RFC 8017 7.2, 8.2): 00 BT PS 00 data in k bytes, BT 1 with PS all
// 0xFF (signatures) or BT 2 with PS of nonzero random bytes (encryption), PS at least 8 bytes.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nexa::impl {

// Offset of the data in a recovered block of k bytes that must be of the given type: the first
// byte 0x00, the type byte, at least 8 padding bytes (all 0xFF for type 1, up to the first 0x00
// for type 2) and the 0x00 separator. Nothing for any other block.
std::optional<size_t> pkcs1DataOffset(const unsigned char* block, size_t k, uint8_t blockType);

}  // namespace nexa::impl
