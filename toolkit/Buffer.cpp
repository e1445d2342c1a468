// Storage, raw byte operations, growth and positions of Buffer.
#include "Buffer.h"
#include "WipedArray.h"
#include "largeRanges.h"

#include "primitives/large_pages.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace {

constexpr uint32_t byteGrowthStep = 4096;
constexpr unsigned char pastTheEnd = 1;

// Fresh storage of size bytes, all of them zero.
BufferStorage zeroedStorage(uint32_t size) {
    BufferStorage storage(size);
    if (!storage.mapped())
        std::memset(storage.get(), 0, size);
    return storage;
}

}  // namespace

// ---- Storage ------------------------------------------------------------------------------------

BufferStorage::BufferStorage(uint32_t size, bool populate) {
    if (size >= largeSize) {
        // Faulted in at once when asked to, on 2 MiB pages when the kernel has them free.
        bytes = nexa::primitives::mapLargeAnonymous(size, populate);
        if (bytes) {
            // mappedSize decides how release frees the bytes. If the mapping fails it stays 0 and
            // the request falls through to new[], whose bytes arrive uninitialised.
            mappedSize = size;
            return;
        }
    }
    bytes = new unsigned char[size];
}

BufferStorage::BufferStorage(BufferStorage&& other) noexcept
    : bytes(other.bytes), mappedSize(other.mappedSize) {
    other.bytes = nullptr;
    other.mappedSize = 0;
}

BufferStorage& BufferStorage::operator=(BufferStorage&& other) noexcept {
    if (this != &other) {
        release();
        bytes = other.bytes;
        mappedSize = other.mappedSize;
        other.bytes = nullptr;
        other.mappedSize = 0;
    }
    return *this;
}

BufferStorage::~BufferStorage() {
    release();
}

void BufferStorage::release() {
    if (mappedSize) {
        // A large mapping's pages go back to the system by several threads at once; unmapping
        // alone would return them one after another.
        if (mappedSize >= 2 * largeRangeBytes)
            forEachLargeRange(mappedSize, largeRangeBytes, largeRangeThreads(),
                              [this](size_t from, size_t to) {
                                  madvise(bytes + from, to - from, MADV_DONTNEED);
                              });
        munmap(bytes, mappedSize);
    } else
        delete[] bytes;
    bytes = nullptr;
    mappedSize = 0;
}

// ---- Buffer -------------------------------------------------------------------------------------

Buffer::Buffer() = default;

Buffer::Buffer(uint32_t n) {
    growStorage(n);
    allocatedSize = capacity = n;
}

Buffer::Buffer(const Buffer& other) : secret(other.secret) {
    growStorage(other.allocatedSize);
    allocatedSize = other.allocatedSize;
    capacity = other.capacity;
}

Buffer::~Buffer() {
    wipeOwnIfSecret();
}

void Buffer::wipeOwnIfSecret() {
    if (secret)
        cleanseOwn();
}

// Bytes past both bounds were never handed out: they are zero, and in a mapping touching them
// would only fault their pages in.
void Buffer::cleanseOwn() {
    if (own)
        cleanseLargeRange(own.get(), std::min(ownSize, std::max(defined, prepared)),
                          largeRangeBytes, largeRangeThreads());
}

// Callers that may hold attached memory run ensureOwn first, because the kept bytes are copied
// from own and not from data. With 4096 bytes owned, asking for 4097 allocates 6144; asking for
// 5000 with 6144 owned allocates nothing.
void Buffer::growStorage(uint32_t n, bool zeroTail, bool populate) {
    if (ownSize >= n) {
        if (zeroTail)
            defineUpTo(n);
        return;
    }
    // Grow by half again at least, so that many small growths copy a linear amount in total.
    uint64_t grown = std::max<uint64_t>(n, uint64_t(ownSize) + ownSize / 2);
    uint32_t size = uint32_t(std::min<uint64_t>(grown, UINT32_MAX));
    BufferStorage fresh(size, populate);
    uint32_t kept = own ? std::min(length, ownSize) : 0;
    if (kept)
        std::memcpy(fresh.get(), own.get(), kept);
    // Raw reads may go past the written length up to the capacity, so bytes up to allocatedSize
    // are zeroed even when the caller declines a zeroed tail.
    const uint32_t zeroEnd = zeroTail ? size : std::max(kept, allocatedSize);
    // A mapping is zero already.
    if (!fresh.mapped())
        std::memset(fresh.get() + kept, 0, zeroEnd - kept);
    // Has to come before the move, which frees the old storage, and before ownSize, defined and
    // prepared stop describing it.
    wipeOwnIfSecret();
    own = std::move(fresh);
    ownSize = size;
    defined = zeroEnd;
    prepared = 0;
    if (!attached)
        data = own.get();
}

void Buffer::defineUpTo(uint32_t n) {
    if (defined >= n)
        return;
    // In a mapping, bytes past what was ever handed out are still the kernel's zeros.
    const uint32_t dirtyEnd = own.mapped() ? std::min(n, std::max(defined, prepared)) : n;
    // In a mapping with defined 100 and prepared 300, defineUpTo(1000) clears only bytes 100 to
    // 299 and leaves the untouched pages alone.
    std::memset(own.get() + defined, 0, dirtyEnd - defined);
    defined = n;
}

void Buffer::ensureOwn(bool keepContent) {
    if (!attached)
        return;
    const unsigned char* callerMemory = data;
    if (ownSize < allocatedSize) {
        own = zeroedStorage(allocatedSize);
        ownSize = defined = allocatedSize;
        prepared = 0;
    }
    defineUpTo(allocatedSize);
    attached = false;
    data = own.get();
    if (keepContent && length)
        std::memcpy(own.get(), callerMemory, length);
}

unsigned char Buffer::byteAt(uint64_t index) const {
    return index < capacity ? data[index] : pastTheEnd;
}

// A position beyond the end, possible after setLength or limitCapacity, gives 0 instead of
// wrapping the subtraction.
uint32_t Buffer::contentAvailable() const {
    uint32_t end = std::min(capacity, length);
    return position < end ? end - position : 0;
}

void Buffer::skip(uint64_t n) {
    position = uint32_t(std::min<uint64_t>(uint64_t(position) + n, capacity));
}

// ---- Raw byte operations ------------------------------------------------------------------------

void Buffer::appendByte(unsigned char b) {
    // Capacity moves in steps of 4096 while growStorage enlarges the real storage by half, so a
    // later step may find its room already allocated. Within 4096 bytes of the 4 GiB limit a full
    // buffer drops the byte.
    if (length >= capacity) {
        if (length > UINT32_MAX - byteGrowthStep)
            return;
        reserve(length + byteGrowthStep);
    }
    // Attached memory shortened by setLength has room without any reserve, so this call is what
    // keeps the write out of the caller's bytes.
    ensureOwn(true);
    own[length++] = b;
}

unsigned char Buffer::readByte() {
    if (position >= capacity)
        return pastTheEnd;
    return data[position++];
}

unsigned char Buffer::peekByte() const {
    return byteAt(position);
}

unsigned char Buffer::peekByteAt(uint32_t k) const {
    return byteAt(uint64_t(position) + k);
}

void Buffer::appendBytes(const unsigned char* src, uint32_t n) {
    if (!src || n == 0)
        return;
    uint64_t end = uint64_t(length) + n;
    if (end > UINT32_MAX)
        return;
    // The source may lie in our own storage, which growing replaces.
    WipedArray<unsigned char> copy(nullptr, WipedDelete{secret ? n : 0});
    if (own && src >= own.get() && src < own.get() + ownSize && end > capacity) {
        copy.reset(new unsigned char[n]);
        std::memcpy(copy.get(), src, n);
        src = copy.get();
    }
    if (end >= capacity)
        reserve(uint32_t(end));
    ensureOwn(true);
    // The source may overlap the target when it lies in own storage and no growth forced a copy,
    // hence memmove.
    std::memmove(own.get() + length, src, n);
    length = uint32_t(end);
}

void Buffer::readBytes(unsigned char* dst, uint32_t n) {
    // Bounded by capacity, not length. limitCapacity can leave the position above the capacity, so
    // that is tested before subtracting. With capacity 10, position 7 and n 5, three bytes are
    // copied and the position becomes 10.
    uint32_t remaining = position < capacity ? capacity - position : 0;
    uint32_t count = std::min(n, remaining);
    if (count)
        std::memcpy(dst, data + position, count);
    position += count;
}

unsigned char* Buffer::readBytesNew(uint32_t n) {
    uint32_t remaining = position < capacity ? capacity - position : 0;
    uint32_t count = std::min(n, remaining);
    auto* out = new unsigned char[count];
    readBytes(out, count);
    return out;
}

// ---- Growth and filling -------------------------------------------------------------------------

void Buffer::reserve(uint32_t n) {
    reserveStorage(n, true);
}

void Buffer::reserveStorage(uint32_t n, bool populate) {
    if (capacity >= n)
        return;
    ensureOwn(true);
    growStorage(n, true, populate);
    allocatedSize = capacity = n;
}

unsigned char* Buffer::prepareWrite(uint32_t n) {
    if (uint64_t(length) + n > UINT32_MAX)
        return nullptr;
    ensureOwn(true);
    growStorage(length + n, false);
    // Remembered so that wiping and zeroing also cover bytes that were written here but never
    // committed.
    prepared = std::max(prepared, length + n);
    return own.get() + length;
}

void Buffer::commitWrite(uint32_t n) {
    if (attached || !own)
        return;
    // With ownSize 6144 and length 6000, committing 500 adds only 144. Raising defined together
    // with the capacity keeps the capacity within initialised bytes.
    length += std::min(n, ownSize - std::min(length, ownSize));
    defined = std::max(defined, length);
    allocatedSize = std::max(allocatedSize, length);
    capacity = std::max(capacity, length);
}

void Buffer::append(const unsigned char* src, uint32_t n) {
    appendBytes(src, n);
}

void Buffer::assign(const unsigned char* src, uint32_t n) {
    if (!src)
        return;
    // With length reset to 0 below, a growth would carry no old bytes over, so a source inside own
    // storage is copied out first.
    WipedArray<unsigned char> copy(nullptr, WipedDelete{secret ? n : 0});
    if (own && src >= own.get() && src < own.get() + ownSize) {
        copy.reset(new unsigned char[n]);
        std::memcpy(copy.get(), src, n);
        src = copy.get();
    }
    // Reset before reserve, so that the outgoing content is not copied into new storage.
    position = length = 0;
    reserve(n);
    appendBytes(src, n);
}

void Buffer::attach(const unsigned char* p, uint32_t n) {
    // Own storage is set aside, not freed, so a secret buffer's old content is zeroed now and the
    // storage can serve ensureOwn later.
    wipeOwnIfSecret();
    if (!p)
        n = 0;
    data = p;
    attached = true;
    allocatedSize = capacity = length = n;
    position = 0;
}

void Buffer::copyOut(unsigned char** array, uint32_t* n) const {
    *array = new unsigned char[length];
    if (length)
        std::memcpy(*array, data, length);
    *n = length;
}

void Buffer::copyOut(unsigned char** array, unsigned long* n) const {
    uint32_t count = 0;
    copyOut(array, &count);
    *n = count;
}

// ---- Positions and lengths ----------------------------------------------------------------------

void Buffer::setLength(uint32_t n) {
    // The position stays put and may end up past the new length; atEnd and contentAvailable then
    // both give 0.
    length = std::min(n, capacity);
}

void Buffer::setPosition(uint32_t n) {
    position = std::min(n, capacity);
}

void Buffer::clear() {
    // The old bytes remain, and raw reads up to the capacity still return them until they are
    // overwritten or wiped.
    position = length = 0;
}

void Buffer::wipe() {
    cleanseOwn();
    clear();
}

unsigned char Buffer::atEnd() const {
    return position == length ? 255 : 0;
}

unsigned char Buffer::isFull() const {
    return length >= capacity ? 255 : 0;
}

void Buffer::limitCapacity(uint32_t n) {
    // Measured against allocatedSize, so a limit can be raised again: with 100 allocated, 40 and
    // then 80 gives 80. Length and position are not lowered.
    capacity = std::min(allocatedSize, n);
}
