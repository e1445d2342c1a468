#pragma once
// Anonymous memory for large buffers. Backing it with 2 MiB pages makes mapping it hundreds of
// times cheaper than 4 KiB pages (one fault, or one populated page, per 2 MiB), but only while the
// kernel has such pages free: where memory is fragmented it would compact memory first, which is
// slower than mapping ordinary pages. So 2 MiB pages are asked for only when transparent huge
// pages are allowed for advised mappings and the page allocator holds, unsplit, well more free
// 2 MiB blocks than the mapping needs.

#include <cstddef>

namespace nexa::primitives {

// A private anonymous mapping of size bytes (whole pages), read-write, zero, its pages faulted in
// at once when populate is set; on 2 MiB boundaries and advised for 2 MiB pages when the kernel
// has them free now, else ordinary. Null when the system refuses. Released by munmap(area, size).
unsigned char* mapLargeAnonymous(size_t size, bool populate);

// Whether a mapping of size bytes would get 2 MiB pages now (exposed for tests).
bool largePagesReady(size_t size);

}  // namespace nexa::primitives
