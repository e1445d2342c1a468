// Drives the codec readers, the PEM and Base64 decoders and the identifier text parser with
// arbitrary bytes. Besides the sanitizers' checks, no decoder may allocate more than its input.
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "base64.h"
#include "findNoCase.h"
#include "testing/derwalker/DerWalker.h"

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Largest single request let through, not a running total. The allocation hook reads it and
// AllocationLimit sets it.
size_t allocationLimit = 0;  // 0 while not watching

// The sanitizer runtime calls this on heap allocations, so a trap here leaves the offending
// decoder on the stack. A request equal to the limit passes. Nothing in here may allocate, or the
// hook would call itself.
void onAllocation(const volatile void*, size_t n) {
    if (allocationLimit && n > allocationLimit)
        __builtin_trap();
}

// The install call takes a pair of hooks, but a release has nothing to check.
void onRelease(const volatile void*) {}

// Installed during static initialisation, before the first input. The result is 0 on failure, and
// the entry point then runs no input, since the limits would go unchecked.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease);

// Watches allocations for one scope. The destructor sets 0 and does not restore an earlier limit,
// so scopes must not be nested. Whatever the harness itself allocates beyond the limit has to come
// before or after the scope.
class AllocationLimit {
public:
    // A limit of 0 would switch the watch off, so empty input gets 1: a one-byte request passes
    // and a two-byte request traps.
    explicit AllocationLimit(size_t limit) { allocationLimit = limit ? limit : 1; }
    ~AllocationLimit() { allocationLimit = 0; }
};

// Traps instead of asserting, so the checks also hold in builds with NDEBUG.
void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

void walk(const uint8_t* data, size_t size, bool reused) {
    Buffer b;
    if (reused) {
        // Storage beyond the written data holds earlier bytes, as in a buffer used again.
        std::vector<unsigned char> earlier(size + 64, 0x04);
        // 0x04 is the OCTET STRING tag and also a plausible length, so a reader that runs past the
        // data meets what looks like an element with four content bytes instead of an obvious end.
        b.appendBytes(earlier.data(), uint32_t(earlier.size()));
        b.clear();
        b.appendBytes(data, uint32_t(size));
    } else {
        b.attach(data, uint32_t(size));
    }
    // Starts only once the buffer is filled, as the size + 64 bytes above would exceed the limit
    // themselves.
    AllocationLimit limit(size);
    walkDer(b);
    check(b.getPosition() <= b.getCapacity());
}

// Every reader once, each from the start of the data.
void eachReader(const uint8_t* data, size_t size) {
    // The tagged readers are asked for the tag the data starts with, so they get past the tag
    // comparison and on to the length and content.
    const unsigned char tag = size ? data[0] : 0;
    // Built before any limit is set, because the table's own storage may be larger than a short
    // input.
    const std::vector<std::function<void(Buffer&)>> readers = {
        [](Buffer& b) {
            uint32_t n;
            b.readSequenceHeader(&n);
        },
        [](Buffer& b) {
            unsigned char t;
            b.readIndefiniteHeader(&t);
            b.readEndOfContents();
        },
        [](Buffer& b) {
            int32_t v;
            b.readInteger(&v);
        },
        [](Buffer& b) {
            int64_t v;
            b.readLongInteger(&v);
        },
        [](Buffer& b) {
            unsigned char v;
            b.readBoolean(&v);
        },
        [tag](Buffer& b) {
            unsigned char v;
            b.readByteTagged(&v, tag);
        },
        [](Buffer& b) { b.readNull(); },
        [](Buffer& b) {
            unsigned char* p;
            uint32_t n;
            unsigned char u;
            // p has no initial value and is deleted whether or not the read succeeds, so the
            // reader must set it on failure too.
            if (b.readBitString(&p, &n, &u))
                check(!p || u < 8);
            delete[] p;
        },
        [tag](Buffer& b) {
            unsigned char* p;
            uint32_t n;
            unsigned char u;
            b.readBitStringTagged(&p, &n, &u, tag);
            delete[] p;
        },
        [](Buffer& b) {
            uint32_t n;
            unsigned char u;
            // Added in 64 bits: position 5 plus a length of 0xFFFFFFFE would wrap to 3 in 32 bits
            // and pass.
            if (b.readBitStringHeader(&n, &u))
                check(uint64_t(b.getPosition()) + n <= b.getLength());
        },
        [](Buffer& b) {
            unsigned char* p;
            uint32_t n;
            b.readOctetString(&p, &n);
            delete[] p;
        },
        [](Buffer& b) {
            const unsigned char* p;
            uint32_t n;
            int r = b.readOctetStringInPlace(&p, &n);
            // Result 1 means p points into the buffer and must not be freed; result 2 means p is
            // an array the caller owns.
            if (r == 1 && p)
                check(p >= b.getData() && p + n <= b.getData() + b.getLength());
            if (r == 2)
                delete[] p;
        },
        [tag](Buffer& b) {
            const unsigned char* p;
            uint32_t n;
            if (b.readOctetStringTaggedInPlace(&p, &n, tag) && p)
                check(p >= b.getData() && p + n <= b.getData() + b.getLength());
        },
        [tag](Buffer& b) {
            char* t;
            b.readTextTagged(&t, tag);
            delete[] t;
        },
        [](Buffer& b) {
            char* t;
            uint32_t n;
            b.readOctetStringChars(&t, &n);
            delete[] t;
        },
        [](Buffer& b) {
            ObjectIdentifier oid;
            if (b.readObjectIdentifier(&oid))
                check(oid.getArcCount() >= 1 && oid.getArcCount() <= ObjectIdentifier::maxArcs);
        },
    };
    for (const auto& read : readers) {
        Buffer b;
        b.attach(data, uint32_t(size));
        AllocationLimit limit(size);
        read(b);
        check(b.getPosition() <= b.getCapacity());
    }
}

// Written identifiers read back to the same arcs whenever the first two arcs can be told apart.
void identifierText(const uint8_t* data, size_t size) {
    // The text may hold NUL bytes; the calls below take C strings and see it only up to the first
    // one.
    std::string text((const char*)data, size);
    ObjectIdentifier oid(text.c_str());
    delete[] oid.toText();
    oid.equalsText(text.c_str());
    oid.startsWithText(text.c_str());
    Buffer b;
    b.writeObjectIdentifier(&oid);
    check(b.getLength() == b.objectIdentifierEncodedLength(&oid));
    ObjectIdentifier back;
    // Holds for text that is no identifier as well: whatever the constructor made of it must
    // encode to something readable.
    check(b.readObjectIdentifier(&back) == 1);
    // The encoding joins the first two arcs as 40 * first + second, so 1.40 and 2.0 both give 80.
    // Below first arc 2 the second must stay under 40; under 2 it may go up to the value where
    // adding 80 still fits 32 bits.
    bool distinct = oid.getArcCount() >= 2 && oid.getArc(0) <= 2 &&
                    (oid.getArc(0) == 2 ? oid.getArc(1) <= 0xFFFFFFFFu - 80 : oid.getArc(1) < 40);
    if (distinct && oid.equals(&oid))
        check(back.equals(&oid));
    findNoCase(text.c_str(), text.c_str() + text.size() / 2);
}

void base64Text(const uint8_t* data, size_t size) {
    const char* text = (const char*)data;
    uint32_t n = 0;
    {
        // Covers this decoder alone: encoding, further down, turns 3 bytes into 4 characters and
        // would break the limit.
        AllocationLimit limit(size);
        delete[] base64Decode(text, uint32_t(size), &n);
    }
    // Source and target are the same array, so the decoder works on a copy; the fuzzer's input
    // must not be changed.
    std::vector<unsigned char> copy(data, data + size);
    uint32_t length = uint32_t(size);
    bool ok = base64DecodeInPlace((const char*)copy.data(), copy.data(), &length);
    // Four characters carry at most three bytes, so 8 characters give at most 6. A failed decode
    // must report length 0.
    check(ok ? length <= size * 3 / 4 : length == 0);
    if (ok) {
        // What decodes strictly encodes to text that decodes strictly to the same bytes.
        std::unique_ptr<char[]> again(base64Encode(copy.data(), length));
        uint32_t againLength = uint32_t(std::strlen(again.get()));
        std::vector<unsigned char> back(againLength);
        check(base64DecodeInPlace(again.get(), back.data(), &againLength));
        check(againLength == length && std::memcmp(back.data(), copy.data(), length) == 0);
    }
}

void pem(const uint8_t* data, size_t size) {
    int fd = memfd_create("pem", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, data, size) == ssize_t(size)) {
        char label[64];
        Buffer b;
        // Writing left the file offset at the end, and the first reader moves it again, so each
        // reader needs its own rewind.
        lseek(fd, 0, SEEK_SET);
        b.readPemFd(fd, label);
        lseek(fd, 0, SEEK_SET);
        // 255 means a block was read and another may follow; any other answer ends the loop.
        while (b.readPemFdBytewise(fd, label) == 255) {
        }
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The size bound keeps the casts to uint32_t lossless.
    if (size == 0 || size > (1u << 20) || !hooksInstalled)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    switch (mode % 6) {
    case 0:
        walk(data, size, false);
        break;
    case 1:
        walk(data, size, true);
        break;
    case 2:
        eachReader(data, size);
        break;
    case 3:
        identifierText(data, size);
        break;
    case 4:
        base64Text(data, size);
        break;
    default:
        pem(data, size);
        break;
    }
    return 0;
}
