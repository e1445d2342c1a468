// Storage, growth, positions and raw byte operations of Buffer.
#include "Buffer.h"
#include "largeRanges.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace peerkit;

namespace {

// The length comes from strlen, so the terminating zero is not stored, and an empty string appends
// zero bytes, as some rows further down do.
void appendText(Buffer& b, const char* text) {
    b.appendBytes((const unsigned char*)text, uint32_t(std::strlen(text)));
}

}  // namespace

// A read at the end returns 1 and leaves the position where it was. Since 1 is also a valid byte
// value, the result alone does not tell a caller that the data has run out. The three failed reads
// here move nothing, so the byte appended afterwards is the first one read.
TEST(Buffer, DefaultBufferReadsPastTheEndAndGrowsBy4096) {
    Buffer b;
    EXPECT_EQ(b.getData(), nullptr);
    EXPECT_EQ(b.readByte(), 1);
    EXPECT_EQ(b.peekByte(), 1);
    EXPECT_EQ(b.peekByteAt(5), 1);
    EXPECT_EQ(b.getPosition(), 0u);
    b.appendByte(0x42);
    EXPECT_EQ(b.getCapacity(), 4096u);
    EXPECT_EQ(b.getLength(), 1u);
    EXPECT_EQ(b.readByte(), 0x42);
}

TEST(Buffer, BlockAppendsGrowExactlyAndByteAppendsBy4096) {
    Buffer b;
    unsigned char block[4096];
    std::memset(block, 7, sizeof block);
    b.appendBytes(block, 100);
    EXPECT_EQ(b.getCapacity(), 100u);
    EXPECT_EQ(b.getLength(), 100u);
    EXPECT_EQ(b.isFull(), 255);
    b.appendByte(8);
    EXPECT_EQ(b.getCapacity(), 100u + 4096u);
    EXPECT_EQ(b.isFull(), 0);
    // 101 + 50 = 151 bytes fit into 4196, so the capacity stays.
    b.appendBytes(block, 50);
    EXPECT_EQ(b.getCapacity(), 4196u);
    EXPECT_EQ(b.getLength(), 151u);
    // 151 + 4096 = 4247 exceeds 4196. A block append grows to exactly the size it needs, without
    // the extra 4096 that a single byte append adds.
    b.appendBytes(block, 4096);
    EXPECT_EQ(b.getCapacity(), 151u + 4096u);
}

TEST(Buffer, ManySmallAppendsKeepEveryByte) {
    // Multiples of 3 go in as two bytes, the others as one, so both append paths alternate across
    // many growths: 100000 * 2 + 200000 = 400000 bytes in total.
    Buffer b;
    for (uint32_t i = 0; i < 300000; ++i) {
        if (i % 3)
            b.appendByte((unsigned char)i);
        else {
            unsigned char two[2] = {(unsigned char)i, (unsigned char)(i >> 8)};
            b.appendBytes(two, 2);
        }
    }
    uint32_t expected = 0;
    for (uint32_t i = 0; i < 300000; ++i) {
        ASSERT_EQ(b.readByte(), (unsigned char)i) << i;
        if (i % 3 == 0) {
            ASSERT_EQ(b.readByte(), (unsigned char)(i >> 8));
        }
        expected += i % 3 ? 1 : 2;
    }
    EXPECT_EQ(b.getPosition(), expected);
    EXPECT_EQ(b.getLength(), expected);
}

TEST(Buffer, AppendingItsOwnBytesWhileGrowing) {
    Buffer b;
    appendText(b, "abcdef");
    // The source lies in the buffer's own storage, which is exactly full at 6 bytes, so this
    // append has to grow. The four bytes must be copied before the old storage goes away, or they
    // would be read from freed memory.
    b.appendBytes(b.getData() + 1, 4);
    ASSERT_EQ(b.getLength(), 10u);
    EXPECT_EQ(std::memcmp(b.getData(), "abcdefbcde", 10), 0);
    // Assigning from its own tail: the source must still be intact when it is moved to the front.
    b.assign(b.getData() + 6, 4);
    ASSERT_EQ(b.getLength(), 4u);
    EXPECT_EQ(std::memcmp(b.getData(), "bcde", 4), 0);
}

TEST(Buffer, SizedAndCopiedBuffers) {
    Buffer sized(64);
    EXPECT_EQ(sized.getCapacity(), 64u);
    EXPECT_EQ(sized.getLength(), 0u);
    appendText(sized, "content");
    sized.readByte();
    // A copy takes over only the capacity. Content, length and position start afresh, and the
    // storage is separate, as the differing first bytes show.
    Buffer copy(sized);
    EXPECT_EQ(copy.getCapacity(), 64u);
    EXPECT_EQ(copy.getLength(), 0u);
    EXPECT_EQ(copy.getPosition(), 0u);
    copy.appendByte('x');
    EXPECT_EQ(copy.getData()[0], 'x');
    EXPECT_EQ(sized.getData()[0], 'c');
}

TEST(Buffer, ReadsAreBoundedByCapacity) {
    Buffer b(8);
    appendText(b, "abcd");
    unsigned char out[16] = {};
    b.readBytes(out, 3);
    EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
    EXPECT_EQ(b.getPosition(), 3u);
    // Past the written length but within the capacity the storage is read on.
    b.readBytes(out, 16);
    // Only 8 - 3 = 5 of the 16 bytes asked for exist, so the read stops at the capacity.
    EXPECT_EQ(b.getPosition(), 8u);
    EXPECT_EQ(out[0], 'd');
    EXPECT_EQ(b.readByte(), 1);
    EXPECT_EQ(b.getPosition(), 8u);
    b.setPosition(2);
    // The offset counts from the position: 2 + 1 = 3 is 'd', while 2 + 6 = 8 is already the
    // capacity and gives 1.
    EXPECT_EQ(b.peekByteAt(1), 'd');
    EXPECT_EQ(b.peekByteAt(6), 1);
    // The array comes from new[] and belongs to the caller. Asking for 100 bytes moves the
    // position only by the 6 that remain.
    std::unique_ptr<unsigned char[]> rest(b.readBytesNew(100));
    EXPECT_EQ(rest[0], 'c');
    EXPECT_EQ(b.getPosition(), 8u);
}

TEST(Buffer, PositionsAndLengthsAreClamped) {
    Buffer b(10);
    b.setPosition(11);
    EXPECT_EQ(b.getPosition(), 10u);
    b.setLength(50);
    EXPECT_EQ(b.getLength(), 10u);
    EXPECT_EQ(b.atEnd(), 255);
    b.setPosition(3);
    EXPECT_EQ(b.atEnd(), 0);
    b.clear();
    EXPECT_EQ(b.getPosition(), 0u);
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_EQ(b.getCapacity(), 10u);
    // The capacity is still 10 here, so atEnd() compares the position with the length and not with
    // the capacity.
    EXPECT_EQ(b.atEnd(), 255);
}

TEST(Buffer, ReserveAndLimitCapacity) {
    Buffer b(100);
    appendText(b, "keep");
    // reserve() only grows and limitCapacity() only shrinks; a value on the wrong side of the
    // current capacity changes nothing.
    b.reserve(50);
    EXPECT_EQ(b.getCapacity(), 100u);
    b.limitCapacity(10);
    EXPECT_EQ(b.getCapacity(), 10u);
    EXPECT_EQ(b.readByte(), 'k');
    b.setPosition(10);
    EXPECT_EQ(b.readByte(), 1);
    b.limitCapacity(1000);
    EXPECT_EQ(b.getCapacity(), 100u);
    b.reserve(5000);
    EXPECT_EQ(b.getCapacity(), 5000u);
    EXPECT_EQ(std::memcmp(b.getData(), "keep", 4), 0);
}

TEST(Buffer, AssignAndAppendIgnoreNullSources) {
    Buffer b;
    appendText(b, "abc");
    b.readByte();
    // A null source is ignored even with a nonzero length: neither the length nor the position
    // changes. A real assign() replaces the content and sets the position back to 0.
    b.assign(nullptr, 5);
    b.append(nullptr, 5);
    EXPECT_EQ(b.getLength(), 3u);
    EXPECT_EQ(b.getPosition(), 1u);
    b.assign((const unsigned char*)"xy", 2);
    EXPECT_EQ(b.getLength(), 2u);
    EXPECT_EQ(b.getPosition(), 0u);
    b.append((const unsigned char*)"z", 1);
    EXPECT_EQ(std::memcmp(b.getData(), "xyz", 3), 0);
}

TEST(Buffer, AttachedMemoryIsReadInPlaceAndNeverWritten) {
    unsigned char caller[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const Bytes original(caller, caller + sizeof caller);
    Buffer b(16);
    appendText(b, "old");
    // Attaching drops the earlier content and capacity and reads straight from the caller's array,
    // which must therefore outlive the attachment.
    b.attach(caller, sizeof caller);
    EXPECT_EQ(b.getData(), caller);
    EXPECT_EQ(b.getCapacity(), 5u);
    EXPECT_EQ(b.getLength(), 5u);
    EXPECT_EQ(b.getPosition(), 0u);
    EXPECT_EQ(b.readByte(), 0x30);
    // The first write moves the content to storage of the buffer's own, keeping the read position,
    // and then grows as any byte append does: 5 + 4096.
    b.appendByte(0xAA);
    EXPECT_NE(b.getData(), caller);
    EXPECT_EQ(b.getLength(), 6u);
    EXPECT_EQ(b.getCapacity(), 5u + 4096u);
    EXPECT_EQ(b.getPosition(), 1u);
    EXPECT_EQ(toHex(b.getData(), 6), "30 03 02 01 05 AA");
    EXPECT_EQ(Bytes(caller, caller + sizeof caller), original);

    // Refilling an attached buffer does not touch the caller's memory either.
    b.attach(caller, sizeof caller);
    b.assign((const unsigned char*)"new", 3);
    EXPECT_EQ(std::memcmp(b.getData(), "new", 3), 0);
    EXPECT_EQ(Bytes(caller, caller + sizeof caller), original);
    b.attach(caller, sizeof caller);
    b.clear();
    // Two bytes would fit into the five attached ones, so having room must not be taken as leave
    // to write in place.
    appendText(b, "zz");
    EXPECT_EQ(Bytes(caller, caller + sizeof caller), original);
}

TEST(Buffer, CopyOutBothLengthForms) {
    Buffer b(32);
    appendText(b, "hello");
    b.readByte();
    unsigned char* out = nullptr;
    uint32_t n32 = 0;
    // The copy starts at the first byte whatever the position is, and leaves the position alone.
    // The caller owns the new[] array, so it goes to a unique_ptr before out is reused.
    b.copyOut(&out, &n32);
    std::unique_ptr<unsigned char[]> first(out);
    EXPECT_EQ(n32, 5u);
    EXPECT_EQ(std::memcmp(out, "hello", 5), 0);
    unsigned long n64 = 0;
    b.copyOut(&out, &n64);
    std::unique_ptr<unsigned char[]> second(out);
    EXPECT_EQ(n64, 5ul);
    EXPECT_EQ(b.getPosition(), 1u);
}

TEST(Buffer, DumpPrintsFromThePosition) {
    Buffer b;
    unsigned char bytes[] = {1, 200, 3};
    b.appendBytes(bytes, 3);
    b.readByte();
    testing::internal::CaptureStdout();
    b.dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "200 3 \n");
}

TEST(Buffer, PreparedWritesCountOnlyWhenCommitted) {
    // The prepared count is what the test asks for and fills; the committed count is what it then
    // reports. The capacity follows the commit: preparing 100 and committing 40 leaves 40, and
    // committing 5000 after preparing 10 counts as 10. With 3 bytes in a capacity of 16, adding 8
    // gives length 11 and no growth.
    struct Row {
        const char* name;
        uint32_t initialCapacity;
        const char* initialText;
        uint32_t prepared;
        uint32_t committed;
        uint32_t length;
        uint32_t capacity;
    };
    const Row rows[] = {
        {"empty, all committed", 0, "", 100, 100, 100, 100},
        {"empty, part committed", 0, "", 100, 40, 40, 40},
        {"fits the capacity", 16, "abc", 8, 8, 11, 16},
        {"grows past the capacity", 16, "abc", 1000, 1000, 1003, 1003},
        {"commit beyond what was prepared", 0, "", 10, 5000, 10, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Buffer b(row.initialCapacity);
        appendText(b, row.initialText);
        const uint32_t before = b.getLength();
        unsigned char* into = b.prepareWrite(row.prepared);
        ASSERT_NE(into, nullptr);
        EXPECT_EQ(b.getLength(), before);
        std::memset(into, 0xAB, row.prepared);
        b.commitWrite(row.committed);
        EXPECT_EQ(b.getLength(), row.length);
        EXPECT_EQ(b.getCapacity(), row.capacity);
        EXPECT_EQ(std::memcmp(b.getData(), row.initialText, before), 0);
        EXPECT_EQ(Bytes(b.getData() + before, b.getData() + b.getLength()),
                  Bytes(row.length - before, 0xAB));
        // At the reported capacity a read must give 1, even where more storage was handed out and
        // filled.
        b.setPosition(b.getCapacity());
        EXPECT_EQ(b.readByte(), 1);
    }
}

TEST(Buffer, UncommittedStorageNeverBecomesReadable) {
    Buffer b(8);
    appendText(b, "ab");
    // 2 + 4096 bytes need more storage than the 8 there are, yet the reported capacity stays 8
    // after the commit.
    unsigned char* into = b.prepareWrite(4096);
    ASSERT_NE(into, nullptr);
    std::memset(into, 0xEE, 4096);
    b.commitWrite(2);
    EXPECT_EQ(b.getCapacity(), 8u);
    // A limit above the capacity must not expose the larger storage behind it.
    b.limitCapacity(5000);
    EXPECT_EQ(b.getCapacity(), 8u);
    // Growing over storage that was handed out but not committed shows zeros, not its bytes.
    b.reserve(4096);
    EXPECT_EQ(toHex(b.getData(), 4), "61 62 EE EE");
    EXPECT_EQ(Bytes(b.getData() + 8, b.getData() + 4096), Bytes(4088, 0));
    // The append continues at the length, 4, overwriting a byte that was filled but not committed.
    b.appendBytes((const unsigned char*)"z", 1);
    EXPECT_EQ(b.getLength(), 5u);
    EXPECT_EQ(b.getData()[4], 'z');
}

TEST(Buffer, PreparedWritesRefuseOverflowAndLeaveCallerMemory) {
    Buffer b;
    appendText(b, "abc");
    // 3 + UINT32_MAX wraps around to 2 in 32 bits. The call has to return null rather than pass
    // off a tiny size as enough.
    EXPECT_EQ(b.prepareWrite(UINT32_MAX), nullptr);
    EXPECT_EQ(b.getLength(), 3u);

    unsigned char caller[] = {1, 2, 3};
    b.attach(caller, sizeof caller);
    // Nothing was prepared since the attach, so this commit adds nothing.
    b.commitWrite(2);
    EXPECT_EQ(b.getLength(), 3u);
    unsigned char* into = b.prepareWrite(2);
    ASSERT_NE(into, nullptr);
    into[0] = 4;
    into[1] = 5;
    b.commitWrite(2);
    EXPECT_NE(b.getData(), caller);
    EXPECT_EQ(toHex(b.getData(), b.getLength()), "01 02 03 04 05");
    EXPECT_EQ(toHex(caller, 3), "01 02 03");

    b.markSecret();
    b.wipe();
    EXPECT_EQ(b.getLength(), 0u);
}

TEST(BufferStorage, MappedOnlyFromTheLargeSizeOn) {
    const struct Row {
        uint32_t size;
        bool mapped;
    } rows[] = {{0, false},
                {4096, false},
                {BufferStorage::largeSize - 1, false},
                {BufferStorage::largeSize, true},
                {BufferStorage::largeSize * 2 + 5, true}};
    for (const Row& row : rows) {
        BufferStorage storage(row.size);
        EXPECT_EQ(storage.mapped(), row.mapped) << row.size;
        // Zeroed content is checked for mapped storage only.
        if (row.mapped) {
            EXPECT_EQ(Bytes(storage.get(), storage.get() + row.size), Bytes(row.size, 0));
        }
        // Moving hands over the storage along with its mapped state, and the source tests false
        // afterwards, even for size 0.
        BufferStorage moved(std::move(storage));
        EXPECT_EQ(moved.mapped(), row.mapped);
        EXPECT_FALSE(storage);
    }
}

// Below and above the size from which storage is mapped, and growing across it: the content is
// kept, what lies past it reads as zero, and storage handed out but not committed never shows.
TEST(Buffer, StorageModesKeepContentAndHideUncommittedBytes) {
    constexpr uint32_t large = BufferStorage::largeSize;
    const struct Row {
        const char* name;
        uint32_t initialCapacity;
        uint32_t initialLength;
        uint32_t prepared;
        uint32_t committed;
        // The spare storage row reserves one and a half times its initial capacity: (large + 100)
        // * 3 / 2 = large * 3 / 2 + 150.
        uint32_t reserveTo;
    } rows[] = {
        {"small throughout", 8, 2, 4096, 2, 4096},
        {"growing across the large size", 1000, 1000, large, 10, large + 2000},
        {"large from the start", large + 1, 3, 4096, 1, large + 1},
        {"large, growth leaves spare storage", large + 100, large + 100, 1000, 0,
         large * 3 / 2 + 150},
        {"large, prepared within the capacity", large, 10, large - 20, 5, large + 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Buffer b(row.initialCapacity);
        const Bytes initial = randomBytes(row.initialLength);
        b.appendBytes(initial.data(), uint32_t(initial.size()));
        unsigned char* into = b.prepareWrite(row.prepared);
        ASSERT_NE(into, nullptr);
        std::memset(into, 0xEE, row.prepared);
        b.commitWrite(row.committed);
        b.reserve(row.reserveTo);
        ASSERT_GE(b.getCapacity(), row.reserveTo);
        const uint32_t end = row.initialLength + row.committed;
        EXPECT_EQ(b.getLength(), end);
        EXPECT_EQ(Bytes(b.getData(), b.getData() + row.initialLength), initial);
        EXPECT_EQ(Bytes(b.getData() + row.initialLength, b.getData() + end),
                  Bytes(row.committed, 0xEE));
        // Bytes inside the initial capacity were readable from the start and may hold the 0xEE
        // fill, so zeros are required only beyond it or beyond the committed end, whichever is
        // later. The first row ends at 4 with capacity 8, so its check starts at 8; the second
        // ends at 1010 with capacity 1000, so it starts at 1010.
        const uint32_t readable = std::max(end, row.initialCapacity);
        EXPECT_EQ(Bytes(b.getData() + readable, b.getData() + b.getCapacity()),
                  Bytes(b.getCapacity() - readable, 0));
    }
}

// A secret buffer's wipe reaches every byte that was written, committed or not, in new[] and in
// mapped storage alike.
TEST(Buffer, SecretStorageIsWipedBelowAndAboveTheLargeSize) {
    for (uint32_t n : {100u, BufferStorage::largeSize + 7, uint32_t(2 * largeRangeBytes + 7)}) {
        Buffer b;
        b.markSecret();
        const Bytes secret = randomBytes(n);
        b.appendBytes(secret.data(), n);
        unsigned char* into = b.prepareWrite(5000);
        ASSERT_NE(into, nullptr);
        std::memset(into, 0x5A, 5000);
        // 4990 of the filled bytes stay uncommitted, so a wipe that stopped at the length would
        // leave them behind.
        b.commitWrite(10);
        const unsigned char* storage = b.getData();
        b.wipe();
        EXPECT_EQ(b.getLength(), 0u);
        // The wipe must keep the same storage, which is also what makes reading through the old
        // pointer valid below.
        EXPECT_EQ(b.getData(), storage);
        EXPECT_EQ(Bytes(storage, storage + n + 5000), Bytes(n + 5000, 0)) << n;
    }
}
