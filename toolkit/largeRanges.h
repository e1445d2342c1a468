// Work on large byte ranges shared out among threads: reading a file into memory and wiping
// memory. Each range is a contiguous run of whole pages, so that the page faults and copies of
// different threads meet no common page; every byte lies in exactly one range.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

// Contents of at least twice this many bytes are shared out, each range at least this long.
inline constexpr size_t largeRangeBytes = size_t(16) << 20;

// Threads to share out work among, the caller's included: the processors, at most 4.
unsigned largeRangeThreads();

// Runs work(from, to) over [0, n) in up to `threads` ranges of at least minRange bytes, the first
// in the calling thread, and returns when all are done. A thread that cannot be started leaves its
// range, and the ranges after it, to the calling thread.
void forEachLargeRange(size_t n, size_t minRange, unsigned threads,
                       const std::function<void(size_t, size_t)>& work);

// OPENSSL_cleanse of every byte of [p, p + n), shared out as above.
void cleanseLargeRange(unsigned char* p, size_t n, size_t minRange, unsigned threads);

using ReadAt = ssize_t (*)(int fd, void* to, size_t n, off_t at);

// What reading the ranges of a file gave, as one read after another from the first byte would
// have seen it: the bytes read before the first range that came back short or failed (that range's
// bytes included), and whether that range failed.
struct RangesRead {
    size_t read = 0;
    bool failed = false;
};

// Reads n bytes of fd from offset `at` into `into`, shared out as above, each range by repeated
// readAt (interrupted calls repeated). What the ranges after a short or failed one read is zeroed,
// so that nothing one read after another would not have read stays in memory.
RangesRead readLargeRanges(int fd, off_t at, unsigned char* into, size_t n, size_t minRange,
                           unsigned threads, ReadAt readAt);
