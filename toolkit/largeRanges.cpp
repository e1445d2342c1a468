#include "largeRanges.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t pageBytes = 4096;
constexpr unsigned threadLimit = 4;

}  // namespace

unsigned largeRangeThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, threadLimit);
}

void forEachLargeRange(size_t n, size_t minRange, unsigned threads,
                       const std::function<void(size_t, size_t)>& work) {
    const size_t ranges = std::clamp<size_t>(minRange ? n / minRange : 1, 1, std::max(threads, 1u));
    if (ranges == 1) {
        work(0, n);
        return;
    }
    const size_t perRange = ((n + ranges - 1) / ranges + pageBytes - 1) / pageBytes * pageBytes;
    // Started threads are joined however this ends: one left running would use the caller's
    // memory after it is gone, and a joinable thread destroyed ends the process.
    struct Joined {
        std::vector<std::thread> threads;
        ~Joined() {
            for (auto& thread : threads)
                thread.join();
        }
    } started;
    // The ranges from here on are the caller's. A thread fails to start with system_error, or with
    // bad_alloc for its state: neither may leave a range undone, and no more are tried.
    size_t leftFrom = perRange;
    try {
        started.threads.reserve(ranges - 1);
        for (; leftFrom < n; leftFrom += perRange)
            started.threads.emplace_back(work, leftFrom, std::min(n, leftFrom + perRange));
    } catch (const std::exception&) {
    }
    work(0, std::min(n, perRange));
    for (size_t from = leftFrom; from < n; from += perRange)
        work(from, std::min(n, from + perRange));
}

void cleanseLargeRange(unsigned char* p, size_t n, size_t minRange, unsigned threads) {
    forEachLargeRange(n, minRange, threads,
                      [p](size_t from, size_t to) { OPENSSL_cleanse(p + from, to - from); });
}

RangesRead readLargeRanges(int fd, off_t at, unsigned char* into, size_t n, size_t minRange,
                           unsigned threads, ReadAt readAt) {
    struct Range {
        size_t from = 0;
        size_t to = 0;
        size_t read = 0;
        bool failed = false;
    };
    std::vector<Range> ranges;
    ranges.reserve(std::max(threads, 1u));
    std::mutex noted;
    forEachLargeRange(n, minRange, threads, [&](size_t from, size_t to) {
        Range range{from, to};
        while (range.from + range.read < to) {
            const ssize_t got = readAt(fd, into + from + range.read, to - from - range.read,
                                       at + off_t(from + range.read));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                range.failed = got < 0;
                break;
            }
            range.read += size_t(got);
        }
        std::lock_guard<std::mutex> hold(noted);
        ranges.push_back(range);
    });
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.from < b.from; });
    RangesRead result;
    bool ended = false;
    for (const Range& range : ranges) {
        if (ended) {
            // One read after another would not have come this far.
            OPENSSL_cleanse(into + range.from, range.read);
            continue;
        }
        result.read += range.read;
        if (range.read < range.to - range.from) {
            result.failed = range.failed;
            ended = true;
        }
    }
    return result;
}
