// Helpers the engine's time-stamp readers share.
#pragma once

#include <vector>

namespace timeStampSupport {

// The DER token of a time-stamp reply, or the bytes themselves when they are no reply (a bare
// token); empty with 5167 for a reply that was not granted or holds no token.
std::vector<unsigned char> tokenOf(const std::vector<unsigned char>& bytes, int* code);

}  // namespace timeStampSupport
