// The codec readers no other target reaches, over arbitrary bytes: SET and indefinite SEQUENCE
// headers, NULL values, one-byte and tagged long integers, octet-string texts, tagged big
// integers, RC2 keys, Base64 decoding in place and PEM files (read whole and byte by byte). The
// first byte picks the reader, the second is the tag where one is asked for. A value read is
// written again and reads back the same; no reader moves past the capacity.
#include "BigInteger.h"
#include "Buffer.h"
#include "RC2Key.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

struct Input {
    const uint8_t* data;
    size_t size;
    unsigned char tag;
};

// The input attached for reading, checked after the read.
class Reading {
public:
    explicit Reading(const Input& in) { buffer.attach(in.data, uint32_t(in.size)); }
    ~Reading() { check(buffer.getPosition() <= buffer.getCapacity()); }
    Buffer buffer;
};

void headers(const Input& in) {
    Reading r(in);
    uint32_t n = 0;
    unsigned char definite = 0;
    while (r.buffer.getPosition() < r.buffer.getCapacity()) {
        uint32_t before = r.buffer.getPosition();
        if (!r.buffer.readSetHeader(&n) && !r.buffer.readSequenceIndefiniteHeader() &&
            !r.buffer.readSetHeaderForm(&n, &definite) && !r.buffer.readNullValue())
            break;
        if (r.buffer.getPosition() == before)
            break;
    }
}

void smallInteger(const Input& in) {
    Reading r(in);
    unsigned char value;
    if (!r.buffer.readSmallInteger(&value))
        return;
    Buffer out;
    out.writeSmallInteger(value);
    check(out.getLength() == out.smallIntegerEncodedLength(value));
    unsigned char again;
    check(out.readSmallInteger(&again) == 1 && again == value);
}

void longInteger(const Input& in) {
    Reading r(in);
    int64_t value;
    if (!r.buffer.readLongIntegerTagged(&value, in.tag))
        return;
    Buffer out;
    out.writeLongIntegerTagged(value, in.tag);
    check(out.getLength() == out.longIntegerTaggedEncodedLength(value, in.tag));
    int64_t again;
    check(out.readLongIntegerTagged(&again, in.tag) == 1 && again == value);
}

void octetStringText(const Input& in) {
    Reading r(in);
    char* text = nullptr;
    if (!r.buffer.readOctetStringText(&text))
        return;
    std::unique_ptr<char[]> owned(text);
    Buffer out;
    out.writeOctetStringText(text);
    check(out.getLength() == out.octetStringTextEncodedLength(text));
    char* again = nullptr;
    check(out.readOctetStringText(&again) == 1);
    std::unique_ptr<char[]> ownedAgain(again);
    check((!text && !again) || (text && again && std::strcmp(text, again) == 0));
}

void bigInteger(const Input& in) {
    Reading r(in);
    BigInteger value;
    if (!value.decodeTagged(&r.buffer, in.tag))
        return;
    delete[] value.getText(10);
    delete[] value.getText(16);
    Buffer out;
    value.encodeTagged(&out, in.tag);
    BigInteger again;
    check(again.decodeTagged(&out, in.tag) == 1);
    check(out.getPosition() == out.getLength());
}

void rc2Key(const Input& in) {
    Reading r(in);
    RC2Key key;
    key.setKey(in.data, unsigned(in.size));
    key.setIv(in.size >= 8 ? in.data : nullptr);
    key.setEffectiveBits(in.tag * 8);
    check(key.decode(&r.buffer) != 0);
    std::unique_ptr<Key> copy(key.clone());
    std::unique_ptr<unsigned char[]> bytes(copy->getKeyBytes());
    check(copy->getKeyLength() == in.size);
    check(in.size == 0 || std::memcmp(bytes.get(), in.data, in.size) == 0);
    Buffer out;
    key.encode(&out);
    check(out.getLength() + 1 == key.encodedLength(&out));
}

void base64InPlace(const Input& in) {
    Buffer owned(uint32_t(in.size));
    owned.appendBytes(in.data, uint32_t(in.size));
    if (owned.decodeBase64InPlace())
        check(owned.getLength() <= in.size);
}

// The input as a memory file, loaded by its /proc name as any PEM file is.
void pemFile(const Input& in) {
    int fd = memfd_create("toolkit_readers_fuzzer", MFD_CLOEXEC);
    check(fd >= 0);
    check(write(fd, in.data, in.size) == ssize_t(in.size));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char label[64];
    std::memset(label, 'x', sizeof label);
    Buffer whole;
    unsigned char loaded = whole.loadPemFile(path, label);
    // A label written ends within the area; an area left alone keeps its filling.
    auto labelIntact = [&label] {
        return std::memchr(label, 0, sizeof label) || label[sizeof label - 1] == 'x';
    };
    check(labelIntact());
    check(!loaded || whole.getPosition() <= whole.getLength());
    Buffer bytewise;
    bytewise.loadPemFileBytewise(path, label);
    check(labelIntact());
    close(fd);
}

using Reader = void (*)(const Input& in);
constexpr Reader readers[] = {headers,    smallInteger, longInteger,   octetStringText,
                              bigInteger, rc2Key,       base64InPlace, pemFile};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20))
        return 0;
    readers[data[0] % std::size(readers)](Input{data + 2, size - 2, data[1]});
    return 0;
}
