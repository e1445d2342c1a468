// Walks a BER/DER encoding element by element with the codec readers of Buffer, descending into
// constructed elements of both length forms. Used by the tests and the fuzz target to drive every
// reader over whole files, valid or hostile.
#pragma once

#include "Buffer.h"

#include <cstdint>
#include <vector>

struct DerWalk {
    size_t elements = 0;
    // Offset of every header read, in order.
    std::vector<uint32_t> headerOffsets;
};

// Reads elements from the position up to the written length; 1 when every element was read
// cleanly and the walk ended exactly there, else 0.
int walkDer(Buffer& buffer, DerWalk* walk = nullptr);
