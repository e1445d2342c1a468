// The BER/DER codec operations of Buffer.
#include "Buffer.h"
#include "ObjectIdentifier.h"

#include <cstring>

namespace {

constexpr unsigned char tagBoolean = 0x01;
constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagBitString = 0x03;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagNull = 0x05;
constexpr unsigned char tagObjectIdentifier = 0x06;
constexpr unsigned char tagEnumerated = 0x0A;
// SEQUENCE and SET are constructed types, so their tags carry the constructed bit 0x20: 0x10
// becomes 0x30 and 0x11 becomes 0x31. The segmented OCTET STRING tag is likewise 0x04 with that
// bit set, 0x24.
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagSet = 0x31;
constexpr unsigned char tagConstructedOctetString = 0x24;
constexpr unsigned char indefiniteLength = 0x80;
// Marker the readers store in their definite output for a length that was given outright; the
// indefinite form stores 0 there and reports a length of 0. Callers need the marker to tell an
// empty element from an indefinite one.
constexpr unsigned char definiteForm = 0xFF;

// Room for the content of 64 arcs: a first subidentifier of at most 7 groups and 62 of 5.
constexpr size_t maxOidContent = 7 + 62 * 5;

// A NULL stands for an absent string only as 05 00: content it declared would be left unread.
bool isEmptyNull(unsigned char tag, uint32_t len, unsigned char definite) {
    return tag == tagNull && len == 0 && definite == definiteForm;
}

// Counts the 7-bit groups of v. The count starts at 1, so zero still takes one byte; 127 takes one
// and 128 takes two.
size_t base128Size(uint64_t v) {
    size_t n = 1;
    while (v >>= 7)
        ++n;
    return n;
}

// Fills the groups from the last byte back to the first, because the low bits come off v first.
// Bytes before the last get the continuation bit 0x80. For 840 the low group 0x48 goes last and
// the remaining 6 goes before it, giving 86 48.
size_t putBase128(uint64_t v, unsigned char* out) {
    size_t n = base128Size(v);
    for (size_t i = n; i-- > 0; v >>= 7)
        out[i] = (unsigned char)((v & 0x7F) | (i + 1 < n ? 0x80 : 0));
    return n;
}

// The content octets of an identifier: 40 * first + second as one subidentifier (0 for fewer than
// two arcs), then the further arcs, each in base 128.
size_t oidContent(const ObjectIdentifier& oid, unsigned char* out) {
    int count = oid.getArcCount();
    uint64_t first = count >= 2 ? 40 * uint64_t(oid.getArc(0)) + oid.getArc(1) : 0;
    size_t n = putBase128(first, out);
    for (int i = 2; i < count; ++i)
        n += putBase128(oid.getArc(i), out + n);
    return n;
}

// The number of content bytes of the minimal two's-complement form in a word of width bytes.
int minimalWordBytes(int64_t value, int width) {
    int count = width;
    // Drop the top byte while the top nine bits of what remains are all equal.
    while (count > 1) {
        // The shift leaves the bits from the sign bit of the next lower byte upward. If they are
        // all 0 or all 1, the top byte merely repeats the sign and can go.
        int64_t top = value >> (8 * count - 9);
        if (top != 0 && top != -1)
            break;
        --count;
    }
    return count;
}

// The tag value is taken as its bytes in order, so leading zero bytes don't count: 0x7F21 takes
// two. Zero still takes one byte.
uint32_t tagBytes(uint32_t tagValue) {
    if (tagValue <= 0xFF)
        return 1;
    if (tagValue <= 0xFFFF)
        return 2;
    if (tagValue <= 0xFFFFFF)
        return 3;
    return 4;
}

// Returns an array the caller owns, one byte longer than the content for the terminator. The size
// is widened before adding 1 so that a 32-bit n cannot wrap to zero.
char* newText(const unsigned char* bytes, uint32_t n) {
    auto* text = new char[size_t(n) + 1];
    if (n)
        std::memcpy(text, bytes, n);
    text[n] = '\0';
    return text;
}

// Even for n of 0 this returns a non-null array, which lets callers tell an empty string from an
// absent one.
unsigned char* newBytes(const unsigned char* bytes, uint32_t n) {
    auto* out = new unsigned char[n];
    if (n)
        std::memcpy(out, bytes, n);
    return out;
}

}  // namespace

// ---- Internal readers ---------------------------------------------------------------------------

int Buffer::readLengthAt(uint32_t* pos, uint32_t* length, unsigned char* definite) const {
    unsigned char first = byteAt(*pos);
    if (*pos < capacity)
        ++*pos;
    *definite = definiteForm;
    // The short form: a first byte below 0x80 is the length itself.
    if (first < 0x80) {
        *length = first;
        return 1;
    }
    if (first == indefiniteLength) {
        *length = 0;
        *definite = 0;
        return 1;
    }
    // The long form: the low seven bits count the length bytes that follow, highest first. 82 01
    // 00 gives (1 << 8) | 0 = 256. Leading zero bytes are accepted, so 82 00 05 gives 5.
    int count = first & 0x7F;
    // More than four bytes could overflow the 32-bit length. On this failure *length is left
    // unset, while *pos has already moved past the first length byte.
    if (count > 4)
        return 0;
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | byteAt(*pos);
        if (*pos < capacity)
            ++*pos;
    }
    *length = value;
    return 1;
}

// Because zero bytes are skipped, an end-of-contents pair is invisible to this reader: 00 00 04 01
// reads as tag 04 with length 1. Code that expects the pair must look for a zero byte before
// asking for a header.
int Buffer::readHeaderAt(uint32_t* pos, unsigned char* tag, uint32_t* length,
                         unsigned char* definite) const {
    unsigned char b;
    // Zero bytes before a tag are skipped; the past-the-end value 1 ends the skipping.
    do {
        b = byteAt(*pos);
        if (*pos < capacity)
            ++*pos;
    } while (b == 0);
    *tag = b;
    return readLengthAt(pos, length, definite);
}

// Takes the content of n bytes at the position when it lies wholly within the data.
int Buffer::readContent(unsigned char expectedTag, bool acceptNull, uint32_t* n,
                        const unsigned char** content) {
    *content = nullptr;
    *n = 0;
    unsigned char tag, definite;
    uint32_t len;
    if (!readHeaderForm(&tag, &len, &definite))
        return 0;
    if (tag == expectedTag) {
        if (len > contentAvailable())
            return 0;
        *content = data + position;
        *n = len;
        position += len;
        return 1;
    }
    return acceptNull && isEmptyNull(tag, len, definite) ? 1 : 0;
}

// ---- End-of-contents and indefinite headers -----------------------------------------------------

void Buffer::writeEndOfContents() {
    appendByte(0);
    appendByte(0);
}

// Bytes are consumed even when the pair isn't found: one if the first is nonzero, otherwise two.
int Buffer::readEndOfContents() {
    if (readByte() != 0)
        return 0;
    return readByte() == 0 ? 1 : 0;
}

uint32_t Buffer::endOfContentsLength() const {
    return 2;
}

void Buffer::writeIndefiniteHeader(unsigned char tag) {
    appendByte(tag);
    appendByte(indefiniteLength);
}

// Reads two raw bytes without the zero skipping of readHeader, so the tag must be exactly at the
// position. *tag is set even when the second byte isn't 0x80.
int Buffer::readIndefiniteHeader(unsigned char* tag) {
    *tag = readByte();
    return readByte() == indefiniteLength ? 1 : 0;
}

// Restores the position whatever the outcome, so a caller can test for the indefinite form and
// then read the header normally.
int Buffer::peekIndefiniteHeader(unsigned char* tag) {
    uint32_t saved = position;
    int result = readIndefiniteHeader(tag);
    position = saved;
    return result;
}

uint32_t Buffer::indefiniteHeaderLength(unsigned char) const {
    return 2;
}

// ---- Headers and lengths ------------------------------------------------------------------------

void Buffer::writeHeader(unsigned char tag, uint32_t length) {
    appendByte(tag);
    writeLength(length);
}

uint32_t Buffer::headerLength(unsigned char, uint32_t length) const {
    return 1 + lengthFieldLength(length);
}

int Buffer::readHeader(unsigned char* tag, uint32_t* length) {
    unsigned char definite;
    return readHeaderForm(tag, length, &definite);
}

// The position moves as far as the header was parsed, even on failure. peekHeaderForm runs the
// same parser on a copy of the position and drops the result, which keeps both in agreement.
int Buffer::readHeaderForm(unsigned char* tag, uint32_t* length, unsigned char* definite) {
    uint32_t pos = position;
    int result = readHeaderAt(&pos, tag, length, definite);
    position = pos;
    return result;
}

int Buffer::peekHeader(unsigned char* tag, uint32_t* length) const {
    unsigned char definite;
    return peekHeaderForm(tag, length, &definite);
}

int Buffer::peekHeaderForm(unsigned char* tag, uint32_t* length, unsigned char* definite) const {
    uint32_t pos = position;
    return readHeaderAt(&pos, tag, length, definite);
}

// Picks the shortest form, and must agree with lengthFieldLength, from which it takes its size. A
// length of 300 has size 3: the first byte is 0x80 | 2, then come 01 2C, giving 82 01 2C.
void Buffer::writeLength(uint32_t length) {
    uint32_t size = lengthFieldLength(length);
    if (size == 1) {
        appendByte((unsigned char)length);
        return;
    }
    appendByte((unsigned char)(0x80 | (size - 1)));
    for (uint32_t i = size - 1; i-- > 0;)
        appendByte((unsigned char)(length >> (8 * i)));
}

// The first byte is included in the count: 127 needs one byte, 200 needs two (81 C8), and a value
// above 0xFFFFFF needs five.
uint32_t Buffer::lengthFieldLength(uint32_t length) const {
    if (length < 0x80)
        return 1;
    if (length < 0x100)
        return 2;
    if (length < 0x10000)
        return 3;
    if (length <= 0xFFFFFF)
        return 4;
    return 5;
}

int Buffer::readLength(uint32_t* length) {
    uint32_t pos = position;
    unsigned char definite;
    int result = readLengthAt(&pos, length, &definite);
    position = pos;
    return result;
}

// ---- SEQUENCE and SET ---------------------------------------------------------------------------

void Buffer::writeSequenceIndefiniteHeader() {
    writeIndefiniteHeader(tagSequence);
}

uint32_t Buffer::sequenceIndefiniteHeaderLength() const {
    return 2;
}

int Buffer::readSequenceIndefiniteHeader() {
    unsigned char tag;
    return readIndefiniteHeader(&tag) && tag == tagSequence ? 1 : 0;
}

void Buffer::writeSequenceHeader(uint32_t n) {
    writeHeader(tagSequence, n);
}

// Here n is the content length, and the result adds the header: n = 200 gives 1 tag byte, 2 length
// bytes and 200 content bytes, 203 in all.
uint32_t Buffer::sequenceEncodedLength(uint32_t n) const {
    return headerLength(tagSequence, n) + n;
}

// The tag is compared after the header has been consumed, so a mismatch returns 0 with the
// position already behind that header. Use peekHeader first when another type may follow.
int Buffer::readSequenceHeader(uint32_t* n) {
    unsigned char tag;
    int result = readHeader(&tag, n);
    return tag == tagSequence ? result : 0;
}

int Buffer::readSequenceHeaderForm(uint32_t* n, unsigned char* definite) {
    unsigned char tag;
    int result = readHeaderForm(&tag, n, definite);
    return tag == tagSequence ? result : 0;
}

void Buffer::writeSetHeader(uint32_t n) {
    writeHeader(tagSet, n);
}

uint32_t Buffer::setEncodedLength(uint32_t n) const {
    return headerLength(tagSet, n) + n;
}

int Buffer::readSetHeader(uint32_t* n) {
    unsigned char tag;
    int result = readHeader(&tag, n);
    return tag == tagSet ? result : 0;
}

int Buffer::readSetHeaderForm(uint32_t* n, unsigned char* definite) {
    unsigned char tag;
    int result = readHeaderForm(&tag, n, definite);
    return tag == tagSet ? result : 0;
}

// ---- BIT STRING ---------------------------------------------------------------------------------

uint32_t Buffer::bitStringEncodedLength(uint32_t n) const {
    // The content is one byte longer than the bits' bytes because the unused-bits count comes
    // first. That byte belongs in the length field too: n = 127 gives a content of 128 and so a
    // two-byte length field.
    return headerLength(tagBitString, n + 1) + n + 1;
}

void Buffer::writeBitString(const unsigned char* bytes, uint32_t n, unsigned char unusedBits) {
    writeBitStringTagged(bytes, n, unusedBits, tagBitString);
}

// Shared by the plain and the tagged reader; emptyArray sets how a string without bits comes back.
// When true, the result is a new zero-length array; when false, *bytes stays null and an unused
// count other than 0 is refused. A nonnull *bytes belongs to the caller.
int Buffer::readBitStringAs(unsigned char expectedTag, bool emptyArray, unsigned char** bytes,
                            uint32_t* n, unsigned char* unusedBits) {
    *bytes = nullptr;
    *n = 0;
    *unusedBits = 0;
    unsigned char tag;
    uint32_t len;
    if (!readHeader(&tag, &len))
        return 0;
    // A NULL element stands for an absent string and succeeds with the outputs cleared, unless
    // NULL is the very tag being asked for.
    if (tag == tagNull && tag != expectedTag)
        return 1;
    // The content holds at least the unused-bits byte, which counts 0 to 7 bits.
    if (tag != expectedTag || len == 0 || len > contentAvailable())
        return 0;
    unsigned char unused = readByte();
    if (unused > 7)
        return 0;
    uint32_t count = len - 1;
    *unusedBits = unused;
    if (count == 0) {
        if (emptyArray) {
            *bytes = new unsigned char[0];
            return 1;
        }
        return unused == 0 ? 1 : 0;
    }
    auto* out = new unsigned char[count];
    readBytes(out, count);
    // Clears the unused low bits of the last byte, so equal bit strings compare equal whatever
    // padding they arrived with. With 3 unused bits the mask is F8, and B7 becomes B0.
    out[count - 1] &= (unsigned char)(0xFF << unused);
    *bytes = out;
    *n = count;
    return 1;
}

int Buffer::readBitString(unsigned char** bytes, uint32_t* n, unsigned char* unusedBits) {
    return readBitStringAs(tagBitString, false, bytes, n, unusedBits);
}

// Writes everything before the bits themselves; the caller must append exactly n bytes afterwards
// for the length to hold.
void Buffer::writeBitStringHeader(uint32_t n, unsigned char unusedBits) {
    writeHeader(tagBitString, n + 1);
    appendByte(unusedBits);
}

// On success the position is at the first byte of the bits, and *n is the number of bytes still to
// be read, without the unused-bits byte: a length field of 4 gives *n = 3.
int Buffer::readBitStringHeader(uint32_t* n, unsigned char* unusedBits) {
    *n = 0;
    *unusedBits = 0;
    unsigned char tag;
    uint32_t len;
    if (!readHeader(&tag, &len) || len == 0 || len > contentAvailable())
        return 0;
    *n = len - 1;
    *unusedBits = readByte();
    return 1;
}

void Buffer::writeBitStringTagged(const unsigned char* bytes, uint32_t n, unsigned char unusedBits,
                                  unsigned char tag) {
    // A null pointer is written as NULL under the universal tag, not under the given one. A
    // nonnull pointer with n of 0 is written as a string holding just the unused-bits byte.
    if (!bytes) {
        writeNull();
        return;
    }
    writeHeader(tag, n + 1);
    appendByte(unusedBits);
    appendBytes(bytes, n);
}

int Buffer::readBitStringTagged(unsigned char** bytes, uint32_t* n, unsigned char* unusedBits,
                                unsigned char tag) {
    return readBitStringAs(tag, true, bytes, n, unusedBits);
}

// ---- NULL ---------------------------------------------------------------------------------------

void Buffer::writeNull() {
    writeNullTagged(tagNull);
}

uint32_t Buffer::nullEncodedLength() const {
    return 2;
}

int Buffer::readNull() {
    return readNullTagged(tagNull);
}

void Buffer::writeNullValue() {
    writeNull();
}

uint32_t Buffer::nullValueEncodedLength() const {
    return 2;
}

int Buffer::readNullValue() {
    return readNull();
}

void Buffer::writeNullTagged(unsigned char tag) {
    appendByte(tag);
    appendByte(0);
}

int Buffer::readNullTagged(unsigned char tag) {
    unsigned char found;
    uint32_t len;
    return readHeader(&found, &len) && found == tag && len == 0 ? 1 : 0;
}

// ---- One-byte values ----------------------------------------------------------------------------

int Buffer::readOneByte(unsigned char expectedTag, unsigned char* value) {
    unsigned char tag;
    uint32_t len;
    // Exactly one content byte: an empty content must not take a byte of the next element.
    if (!readHeader(&tag, &len) || tag != expectedTag || len != 1 || contentAvailable() < 1)
        return 0;
    *value = readByte();
    return 1;
}

void Buffer::writeSmallInteger(unsigned char value) {
    writeByteTagged(value, tagInteger);
}

uint32_t Buffer::smallIntegerEncodedLength(unsigned char) const {
    return 3;
}

int Buffer::readSmallInteger(unsigned char* value) {
    return readOneByte(tagInteger, value);
}

void Buffer::writeEnumerated(unsigned char value) {
    writeByteTagged(value, tagEnumerated);
}

uint32_t Buffer::enumeratedEncodedLength(unsigned char) const {
    return 3;
}

int Buffer::readEnumerated(unsigned char* value) {
    return readOneByte(tagEnumerated, value);
}

void Buffer::writeBoolean(unsigned char value) {
    writeByteTagged(value, tagBoolean);
}

uint32_t Buffer::booleanEncodedLength(unsigned char) const {
    return 3;
}

int Buffer::readBoolean(unsigned char* value) {
    return readOneByte(tagBoolean, value);
}

// The byte is written unchanged, with no normalising or sign handling, and readOneByte hands the
// same byte back. The encoding is always three bytes: tag, length 1 and value.
void Buffer::writeByteTagged(unsigned char value, unsigned char tag) {
    appendByte(tag);
    appendByte(1);
    appendByte(value);
}

uint32_t Buffer::byteTaggedEncodedLength(unsigned char, unsigned char) const {
    return 3;
}

int Buffer::readByteTagged(unsigned char* value, unsigned char tag) {
    return readOneByte(tag, value);
}

// ---- OCTET STRING and text ----------------------------------------------------------------------

void Buffer::writeOctetString(const unsigned char* bytes, uint32_t n) {
    writeOctetStringTagged(bytes, n, tagOctetString);
}

uint32_t Buffer::octetStringEncodedLength(const unsigned char* bytes, uint32_t n) const {
    return octetStringTaggedEncodedLength(bytes, n, tagOctetString);
}

// Walks the primitive segments of a constructed OCTET STRING whose header was just read, copying
// their content to out when it is not null. Every segment must lie within the data and, for the
// definite form, within the outer length.
int Buffer::scanSegments(bool definite, uint32_t outerLength, unsigned char* out, uint64_t* total) {
    *total = 0;
    // Computed in 64 bits so that the position plus a large length cannot wrap around.
    uint64_t end = uint64_t(position) + outerLength;
    for (;;) {
        // The definite form ends at the outer length, the indefinite one at a zero byte. That byte
        // must be peeked at before reading a header, which would skip zeros and run into the next
        // element.
        if (definite ? position >= end : peekByte() == 0)
            break;
        unsigned char tag, segmentForm;
        uint32_t len;
        // A segment that is itself constructed or of indefinite length is refused, so nesting
        // isn't followed.
        if (!readHeaderForm(&tag, &len, &segmentForm) || tag != tagOctetString ||
            segmentForm != definiteForm)
            return 0;
        // The second test also catches a segment whose header alone ran past the outer end, since
        // the position is then already beyond it.
        if (len > contentAvailable() || (definite && uint64_t(position) + len > end))
            return 0;
        if (out)
            std::memcpy(out + *total, data + position, len);
        position += len;
        *total += len;
    }
    return definite ? 1 : readEndOfContents();
}

int Buffer::joinSegments(bool definite, uint32_t outerLength, unsigned char** bytes, uint32_t* n) {
    // A definite outer length of 0 is refused, while an indefinite string that ends at once gives
    // an empty, nonnull array.
    if (definite && (outerLength == 0 || outerLength > contentAvailable()))
        return 0;
    // A first walk sizes the result, so nothing larger than the content is allocated.
    uint32_t start = position;
    uint64_t total;
    if (!scanSegments(definite, outerLength, nullptr, &total))
        return 0;
    // The copying walk must start at the same segment as the measuring one. Over the same bytes it
    // takes the same path, so its result needs no second check.
    position = start;
    std::unique_ptr<unsigned char[]> joined(new unsigned char[total]);
    scanSegments(definite, outerLength, joined.get(), &total);
    *bytes = joined.release();
    *n = uint32_t(total);
    return 1;
}

// Accepts a primitive string, a segmented one or an empty NULL. In the first two cases *bytes is a
// new array that the caller must release with delete[]; for NULL the call succeeds with *bytes
// null.
int Buffer::readOctetString(unsigned char** bytes, uint32_t* n) {
    *bytes = nullptr;
    *n = 0;
    unsigned char tag, definite;
    uint32_t len;
    if (!readHeaderForm(&tag, &len, &definite))
        return 0;
    switch (tag) {
    case tagOctetString:
        if (len > contentAvailable())
            return 0;
        *bytes = newBytes(data + position, len);
        *n = len;
        position += len;
        return 1;
    case tagConstructedOctetString:
        return joinSegments(definite == definiteForm, len, bytes, n);
    case tagNull:
        return isEmptyNull(tag, len, definite) ? 1 : 0;
    default:
        return 0;
    }
}

// The result tells who owns *bytes. With 1 it points into the buffer, or is null for a NULL
// element, and must not be freed; with 2 the segments had to be joined into a new array, which the
// caller must delete[]. 0 is failure.
int Buffer::readOctetStringInPlace(const unsigned char** bytes, uint32_t* n) {
    *bytes = nullptr;
    *n = 0;
    unsigned char tag, definite;
    uint32_t len;
    if (!readHeaderForm(&tag, &len, &definite))
        return 0;
    switch (tag) {
    case tagOctetString:
        if (len > contentAvailable())
            return 0;
        *bytes = data + position;
        *n = len;
        position += len;
        return 1;
    case tagConstructedOctetString: {
        unsigned char* joined = nullptr;
        if (!joinSegments(definite == definiteForm, len, &joined, n))
            return 0;
        *bytes = joined;
        return 2;
    }
    case tagNull:
        return isEmptyNull(tag, len, definite) ? 1 : 0;
    default:
        return 0;
    }
}

void Buffer::writeOctetStringTagged(const unsigned char* bytes, uint32_t n, unsigned char tag) {
    // Absent and empty differ on the wire: a null pointer gives 05 00, a nonnull one with n of 0
    // gives the tag and a zero length. octetStringTaggedEncodedLength makes the same distinction.
    if (!bytes) {
        writeNull();
        return;
    }
    writeHeader(tag, n);
    appendBytes(bytes, n);
}

uint32_t Buffer::octetStringTaggedEncodedLength(const unsigned char* bytes, uint32_t n,
                                                unsigned char tag) const {
    return bytes ? headerLength(tag, n) + n : nullEncodedLength();
}

// Unlike readOctetString, this takes the content of one element with the given tag and doesn't
// join segments. The copy belongs to the caller.
int Buffer::readOctetStringTagged(unsigned char** bytes, uint32_t* n, unsigned char tag) {
    const unsigned char* content;
    int result = readContent(tag, true, n, &content);
    *bytes = content ? newBytes(content, *n) : nullptr;
    return result;
}

int Buffer::readOctetStringTaggedInPlace(const unsigned char** bytes, uint32_t* n,
                                         unsigned char tag) {
    return readContent(tag, true, n, bytes);
}

// The terminator isn't written. Null text passes through as a null pointer and so becomes a NULL
// element.
void Buffer::writeOctetStringText(const char* text) {
    writeOctetString((const unsigned char*)text, text ? uint32_t(std::strlen(text)) : 0);
}

uint32_t Buffer::octetStringTextEncodedLength(const char* text) const {
    return octetStringEncodedLength((const unsigned char*)text,
                                    text ? uint32_t(std::strlen(text)) : 0);
}

// The length is dropped, so a zero byte inside the content makes the text appear to end there;
// readOctetStringChars returns the length as well.
int Buffer::readOctetStringText(char** text) {
    uint32_t n;
    return readOctetStringChars(text, &n);
}

void Buffer::writeOctetStringChars(const char* chars, uint32_t n) {
    writeOctetString((const unsigned char*)chars, n);
}

uint32_t Buffer::octetStringCharsEncodedLength(const char* chars, uint32_t n) const {
    return octetStringEncodedLength((const unsigned char*)chars, n);
}

int Buffer::readOctetStringChars(char** chars, uint32_t* n) {
    const unsigned char* content;
    int result = readContent(tagOctetString, true, n, &content);
    *chars = content ? newText(content, *n) : nullptr;
    return result;
}

// Null text gets the given tag with a zero length, not a NULL element, so it reads back as empty
// text. This is why textTaggedEncodedLength returns 2 for null.
void Buffer::writeTextTagged(const char* text, unsigned char tag) {
    uint32_t n = text ? uint32_t(std::strlen(text)) : 0;
    writeHeader(tag, n);
    appendBytes((const unsigned char*)text, n);
}

uint32_t Buffer::textTaggedEncodedLength(const char* text, unsigned char tag) const {
    if (!text)
        return 2;
    uint32_t n = uint32_t(std::strlen(text));
    return headerLength(tag, n) + n;
}

int Buffer::readTextTagged(char** text, unsigned char tag) {
    const unsigned char* content;
    uint32_t n;
    int result = readContent(tag, true, &n, &content);
    *text = content ? newText(content, n) : nullptr;
    return result;
}

// ---- INTEGER of a machine word ------------------------------------------------------------------

void Buffer::writeWord(unsigned char tag, int64_t value, int width) {
    int count = minimalWordBytes(value, width);
    appendByte(tag);
    writeLength(uint32_t(count));
    for (int i = count; i-- > 0;)
        appendByte((unsigned char)(uint64_t(value) >> (8 * i)));
}

uint32_t Buffer::wordEncodedLength(int64_t value, int width) const {
    // One tag byte and one length byte suffice, since a word has at most eight content bytes.
    return 2 + uint32_t(minimalWordBytes(value, width));
}

int Buffer::readWord(unsigned char expectedTag, int width, int64_t* value) {
    unsigned char tag;
    uint32_t len;
    if (!readHeader(&tag, &len))
        return 0;
    // A mismatch is stepped over as a whole. An empty content is no value at all.
    if (tag != expectedTag || len == 0 || len > uint32_t(width) || len > contentAvailable()) {
        skip(len);
        return 0;
    }
    // The first byte is sign-extended to fill the word, and later bytes shift it up. For FF 7F the
    // start is -1, and appending 7F gives -129. The work is unsigned because shifting a negative
    // value left isn't portable.
    uint64_t v = uint64_t(int64_t(int8_t(readByte())));
    for (uint32_t i = 1; i < len; ++i)
        v = (v << 8) | readByte();
    *value = int64_t(v);
    return 1;
}

void Buffer::writeInteger(int32_t value) {
    writeWord(tagInteger, value, 4);
}

uint32_t Buffer::integerEncodedLength(int32_t value) const {
    return wordEncodedLength(value, 4);
}

int Buffer::readInteger(int32_t* value) {
    return readIntegerTagged(value, tagInteger);
}

void Buffer::writeLongInteger(int64_t value) {
    writeWord(tagInteger, value, 8);
}

uint32_t Buffer::longIntegerEncodedLength(int64_t value) const {
    return wordEncodedLength(value, 8);
}

int Buffer::readLongInteger(int64_t* value) {
    return readWord(tagInteger, 8, value);
}

void Buffer::writeLongIntegerTagged(int64_t value, unsigned char tag) {
    writeWord(tag, value, 8);
}

uint32_t Buffer::longIntegerTaggedEncodedLength(int64_t value, unsigned char) const {
    return wordEncodedLength(value, 8);
}

int Buffer::readLongIntegerTagged(int64_t* value, unsigned char tag) {
    return readWord(tag, 8, value);
}

void Buffer::writeIntegerTagged(int32_t value, unsigned char tag) {
    writeWord(tag, value, 4);
}

uint32_t Buffer::integerTaggedEncodedLength(int32_t value, unsigned char) const {
    return wordEncodedLength(value, 4);
}

int Buffer::readIntegerTagged(int32_t* value, unsigned char tag) {
    int64_t wide;
    if (!readWord(tag, 4, &wide))
        return 0;
    *value = int32_t(wide);
    return 1;
}

// ---- OBJECT IDENTIFIER --------------------------------------------------------------------------

void Buffer::writeObjectIdentifier(const ObjectIdentifier* oid) {
    writeObjectIdentifierTagged(oid, tagObjectIdentifier);
}

// A null identifier counts 0, as the writer emits nothing for it. Otherwise the arcs are encoded
// into a scratch array just to learn their size, unless received content is present, whose length
// is used directly.
uint32_t Buffer::objectIdentifierEncodedLength(const ObjectIdentifier* oid) const {
    if (!oid)
        return 0;
    uint32_t n = oid->getReceivedContentLength();
    if (!oid->peekReceivedContent()) {
        unsigned char content[maxOidContent];
        n = uint32_t(oidContent(*oid, content));
    }
    return headerLength(tagObjectIdentifier, n) + n;
}

int Buffer::readObjectIdentifier(ObjectIdentifier* oid) {
    return readObjectIdentifierTagged(oid, tagObjectIdentifier);
}

void Buffer::writeObjectIdentifierTagged(const ObjectIdentifier* oid, unsigned char tag) {
    if (!oid)
        return;
    // Content kept from an earlier read is repeated byte for byte instead of being encoded again
    // from the arcs, so the output matches what was received.
    if (const unsigned char* received = oid->peekReceivedContent()) {
        writeHeader(tag, oid->getReceivedContentLength());
        appendBytes(received, oid->getReceivedContentLength());
        return;
    }
    unsigned char content[maxOidContent];
    uint32_t n = uint32_t(oidContent(*oid, content));
    writeHeader(tag, n);
    appendBytes(content, n);
}

int Buffer::readObjectIdentifierTagged(ObjectIdentifier* oid, unsigned char tag) {
    const unsigned char* content;
    uint32_t n;
    // NULL isn't accepted in place of an identifier. The position is already past the content when
    // setContent runs, so it stays there even if setContent reports failure.
    if (!oid || !readContent(tag, false, &n, &content) || !content)
        return 0;
    return oid->setContent(content, n);
}

// ---- Multi-byte tags ----------------------------------------------------------------------------

void Buffer::writeMultiByteTagged(uint32_t tagValue, uint32_t n, const unsigned char* bytes) {
    for (uint32_t i = tagBytes(tagValue); i-- > 0;)
        appendByte((unsigned char)(tagValue >> (8 * i)));
    writeLength(n);
    if (bytes)
        appendBytes(bytes, n);
}

uint32_t Buffer::multiByteTaggedEncodedLength(uint32_t tagValue, uint32_t n) const {
    return multiByteTaggedHeaderLength(tagValue, n) + n;
}

uint32_t Buffer::multiByteTaggedHeaderLength(uint32_t tagValue, uint32_t n) const {
    return tagBytes(tagValue) + lengthFieldLength(n);
}
