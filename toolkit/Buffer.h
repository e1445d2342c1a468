// Growable byte buffer with an independent read position, whole-file and PEM input/output, and the
// BER/DER codec of the toolkit as its virtual operations.
//
// Conventions shared by every operation:
// - Writes append at the written length; reads start at the read position.
// - Raw reads are bounded by the capacity: a read at or past it yields the past-the-end value 1 and
//   does not move the position. Codec readers also refuse any content that does not lie wholly
//   before the end of the written data, so a declared length never makes them read or allocate
//   beyond what exists.
// - Codec readers return 1 for success and 0 for failure; they never restore the position on
//   failure (save getPosition() and rewind with setPosition() to try alternatives). Writers return
//   nothing; the ...Length operations return the size of the whole element a writer would append
//   (header and content) unless their name says header.
// - File, predicate and PEM operations return 255 for success/true and 0 for failure/false.
// - Every array or text returned as "new" is allocated with new[] and released by the caller with
//   delete[].
// - An absent string or bit string is a NULL (05 00): writers given a null pointer write it, and
//   readers accept it in place of the value, giving a null pointer, length 0 and success. String
//   readers take only 05 00 (any length form); the bit string readers take a NULL of any length
//   and leave its content unread.
// - A buffer marked secret (markSecret) zeroes every storage it lets go of; the others never
//   spend time on wiping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

class ObjectIdentifier;

// Own storage of a Buffer. Sizes below largeSize come from new[]; larger ones are an anonymous
// mapping whose pages the kernel faults in when it is made, so that filling it takes no page
// fault per page, unless populate is false: then they are faulted in by whoever first writes them
// (several threads at once when a file is read in ranges). A mapping arrives zeroed from the
// kernel: it is never cleared again.
class BufferStorage {
public:
    static constexpr uint32_t largeSize = 4u << 20;

    BufferStorage() = default;
    explicit BufferStorage(uint32_t size, bool populate = true);
    BufferStorage(BufferStorage&& other) noexcept;
    BufferStorage& operator=(BufferStorage&& other) noexcept;
    ~BufferStorage();

    unsigned char* get() const { return bytes; }
    unsigned char& operator[](uint32_t i) const { return bytes[i]; }
    explicit operator bool() const { return bytes != nullptr; }
    // Whether the storage is mapped, hence was all zero when it was made.
    bool mapped() const { return mappedSize != 0; }

private:
    void release();

    unsigned char* bytes = nullptr;
    size_t mappedSize = 0;  // 0 for new[] storage
};

class Buffer {
public:
    // No storage: every read yields 1 until something is written.
    Buffer();
    // Own storage of n bytes; capacity n, nothing written.
    explicit Buffer(uint32_t n);
    // Fresh storage of the other's capacity, secret when the other is; the content is not copied.
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer&) = delete;
    virtual ~Buffer();

    // ---- Raw byte operations --------------------------------------------------------------------

    // Appends one byte; a full buffer grows its capacity by 4096 bytes.
    virtual void appendByte(unsigned char b);
    // The byte at the position, which advances; 1 at or past the capacity (no move).
    virtual unsigned char readByte();
    // The byte at the position without moving; 1 at or past the capacity.
    virtual unsigned char peekByte() const;
    // The byte k places after the position without moving; 1 at or past the capacity.
    virtual unsigned char peekByteAt(uint32_t k) const;
    // Appends n bytes; when they do not fit the capacity grows to exactly length + n.
    virtual void appendBytes(const unsigned char* src, uint32_t n);
    // Copies min(n, what remains up to the capacity) bytes to dst and advances past them.
    virtual void readBytes(unsigned char* dst, uint32_t n);
    // As readBytes, into a new array.
    virtual unsigned char* readBytesNew(uint32_t n);

    // ---- BER/DER codec --------------------------------------------------------------------------

    // End-of-contents and indefinite headers.
    virtual void writeEndOfContents();                      // 00 00
    virtual int readEndOfContents();                        // 1 for 00 00
    virtual uint32_t endOfContentsLength() const;           // 2
    virtual void writeIndefiniteHeader(unsigned char tag);  // tag 80
    // tag = next byte (not compared); 1 when the byte after it is 0x80. Both are consumed.
    virtual int readIndefiniteHeader(unsigned char* tag);
    virtual int peekIndefiniteHeader(unsigned char* tag);
    virtual uint32_t indefiniteHeaderLength(unsigned char tag) const;  // 2

    // Headers and lengths. Lengths are definite and minimal on the wire (at most 0x84 + 4 bytes).
    virtual void writeHeader(unsigned char tag, uint32_t length);
    virtual uint32_t headerLength(unsigned char tag, uint32_t length) const;
    // Skips 0x00 bytes, reads the tag byte and the length; the indefinite form 0x80 gives length 0.
    // Only the header is read: a length beyond the data is reported as it stands.
    virtual int readHeader(unsigned char* tag, uint32_t* length);
    // As readHeader; definite = 0 for the indefinite form, 0xFF otherwise.
    virtual int readHeaderForm(unsigned char* tag, uint32_t* length, unsigned char* definite);
    virtual int peekHeader(unsigned char* tag, uint32_t* length) const;
    virtual int peekHeaderForm(unsigned char* tag, uint32_t* length, unsigned char* definite) const;
    virtual void writeLength(uint32_t length);
    virtual uint32_t lengthFieldLength(uint32_t length) const;
    // Short form, 0x80 (length 0, success), or 0x81..0x84 with 1 to 4 bytes (minimal or not).
    virtual int readLength(uint32_t* length);

    // SEQUENCE (0x30) and SET (0x31); n is the content length.
    virtual void writeSequenceIndefiniteHeader();
    virtual uint32_t sequenceIndefiniteHeaderLength() const;
    virtual int readSequenceIndefiniteHeader();
    virtual void writeSequenceHeader(uint32_t n);
    virtual uint32_t sequenceEncodedLength(uint32_t n) const;
    virtual int readSequenceHeader(uint32_t* n);
    virtual int readSequenceHeaderForm(uint32_t* n, unsigned char* definite);
    virtual void writeSetHeader(uint32_t n);
    virtual uint32_t setEncodedLength(uint32_t n) const;
    virtual int readSetHeader(uint32_t* n);
    virtual int readSetHeaderForm(uint32_t* n, unsigned char* definite);

    // BIT STRING; n counts the content bytes after the unused-bits byte. Readers mask the unused
    // low bits of the last byte and refuse an unused-bits count above 7 or an empty content.
    virtual uint32_t bitStringEncodedLength(uint32_t n) const;
    virtual void writeBitString(const unsigned char* bytes, uint32_t n, unsigned char unusedBits);
    virtual int readBitString(unsigned char** bytes, uint32_t* n, unsigned char* unusedBits);
    // Header and unused-bits byte only; the caller writes or reads the n content bytes.
    virtual void writeBitStringHeader(uint32_t n, unsigned char unusedBits);
    virtual int readBitStringHeader(uint32_t* n, unsigned char* unusedBits);
    virtual void writeBitStringTagged(const unsigned char* bytes, uint32_t n,
                                      unsigned char unusedBits, unsigned char tag);
    // As readBitString under tag; an empty bit string gives an empty array.
    virtual int readBitStringTagged(unsigned char** bytes, uint32_t* n, unsigned char* unusedBits,
                                    unsigned char tag);

    // NULL.
    virtual void writeNull();
    virtual uint32_t nullEncodedLength() const;
    virtual int readNull();
    virtual void writeNullValue();
    virtual uint32_t nullValueEncodedLength() const;
    virtual int readNullValue();
    virtual void writeNullTagged(unsigned char tag);
    virtual int readNullTagged(unsigned char tag);

    // One-byte values (INTEGER 0x02, ENUMERATED 0x0A, BOOLEAN 0x01 - pass 0xFF for true - or any
    // tag): the content is exactly the byte, stored and returned as it stands.
    virtual void writeSmallInteger(unsigned char value);
    virtual uint32_t smallIntegerEncodedLength(unsigned char value) const;
    virtual int readSmallInteger(unsigned char* value);
    virtual void writeEnumerated(unsigned char value);
    virtual uint32_t enumeratedEncodedLength(unsigned char value) const;
    virtual int readEnumerated(unsigned char* value);
    virtual void writeBoolean(unsigned char value);
    virtual uint32_t booleanEncodedLength(unsigned char value) const;
    virtual int readBoolean(unsigned char* value);
    virtual void writeByteTagged(unsigned char value, unsigned char tag);
    virtual uint32_t byteTaggedEncodedLength(unsigned char value, unsigned char tag) const;
    virtual int readByteTagged(unsigned char* value, unsigned char tag);

    // OCTET STRING and text.
    virtual void writeOctetString(const unsigned char* bytes, uint32_t n);
    virtual uint32_t octetStringEncodedLength(const unsigned char* bytes, uint32_t n) const;
    // Primitive (0x04) copied, constructed (0x24, definite or indefinite, one level of primitive
    // segments) joined, NULL giving none.
    virtual int readOctetString(unsigned char** bytes, uint32_t* n);
    // 1: *bytes points into this buffer (valid while the storage is neither grown, refilled nor
    // destroyed), or is null for a NULL; 2: a constructed string joined into a new array.
    virtual int readOctetStringInPlace(const unsigned char** bytes, uint32_t* n);
    virtual void writeOctetStringTagged(const unsigned char* bytes, uint32_t n, unsigned char tag);
    virtual uint32_t octetStringTaggedEncodedLength(const unsigned char* bytes, uint32_t n,
                                                    unsigned char tag) const;
    // Primitive form under tag (a new array, empty for length 0), or NULL.
    virtual int readOctetStringTagged(unsigned char** bytes, uint32_t* n, unsigned char tag);
    virtual int readOctetStringTaggedInPlace(const unsigned char** bytes, uint32_t* n,
                                             unsigned char tag);
    virtual void writeOctetStringText(const char* text);
    virtual uint32_t octetStringTextEncodedLength(const char* text) const;
    virtual int readOctetStringText(char** text);
    virtual void writeOctetStringChars(const char* chars, uint32_t n);
    virtual uint32_t octetStringCharsEncodedLength(const char* chars, uint32_t n) const;
    // A new copy of the n characters followed by a NUL.
    virtual int readOctetStringChars(char** chars, uint32_t* n);
    // Text under a string tag (0x0C UTF8String, 0x13 PrintableString, 0x16 IA5String, ...); a null
    // text is written as the tag with length 0.
    virtual void writeTextTagged(const char* text, unsigned char tag);
    virtual uint32_t textTaggedEncodedLength(const char* text, unsigned char tag) const;
    virtual int readTextTagged(char** text, unsigned char tag);

    // INTEGER of a machine word: minimal two's complement; readers sign-extend, refuse an empty
    // content, and on any failure after the header leave the position after the whole element.
    virtual void writeInteger(int32_t value);
    virtual uint32_t integerEncodedLength(int32_t value) const;
    virtual int readInteger(int32_t* value);
    virtual void writeLongInteger(int64_t value);
    virtual uint32_t longIntegerEncodedLength(int64_t value) const;
    virtual int readLongInteger(int64_t* value);
    virtual void writeLongIntegerTagged(int64_t value, unsigned char tag);
    virtual uint32_t longIntegerTaggedEncodedLength(int64_t value, unsigned char tag) const;
    virtual int readLongIntegerTagged(int64_t* value, unsigned char tag);
    virtual void writeIntegerTagged(int32_t value, unsigned char tag);
    virtual uint32_t integerTaggedEncodedLength(int32_t value, unsigned char tag) const;
    virtual int readIntegerTagged(int32_t* value, unsigned char tag);

    // OBJECT IDENTIFIER. A null identifier writes nothing and has length 0. Readers refuse
    // malformed content (ObjectIdentifier::setContent); an identifier whose arcs do not fit is
    // written back as it was read.
    virtual void writeObjectIdentifier(const ObjectIdentifier* oid);
    virtual uint32_t objectIdentifierEncodedLength(const ObjectIdentifier* oid) const;
    virtual int readObjectIdentifier(ObjectIdentifier* oid);
    virtual void writeObjectIdentifierTagged(const ObjectIdentifier* oid, unsigned char tag);
    virtual int readObjectIdentifierTagged(ObjectIdentifier* oid, unsigned char tag);

    // Identifier octets of more than one byte, passed as one number (0x9F64 for [100] primitive):
    // 1 to 4 tag bytes, the length, then the n bytes when bytes is not null.
    virtual void writeMultiByteTagged(uint32_t tagValue, uint32_t n, const unsigned char* bytes);
    virtual uint32_t multiByteTaggedEncodedLength(uint32_t tagValue, uint32_t n) const;
    virtual uint32_t multiByteTaggedHeaderLength(uint32_t tagValue, uint32_t n) const;

    // ---- Growth and filling ---------------------------------------------------------------------

    // Grows the capacity to exactly n when it is smaller, keeping the written bytes.
    void reserve(uint32_t n);
    // Writable storage for at least n bytes after the written length, grown without zero-filling
    // what is new; null when length + n passes 4 GiB. The capacity and the length stay as they
    // are until commitWrite, so nothing written here is readable before it is committed. The
    // pointer is valid until the storage next changes.
    unsigned char* prepareWrite(uint32_t n);
    // Adds n bytes written through prepareWrite to the length (at most what it made available;
    // nothing while caller memory is attached), raising the capacity to the new length.
    void commitWrite(uint32_t n);
    // Null src: no change.
    void append(const unsigned char* src, uint32_t n);
    // The content becomes a copy of the n bytes, position 0. Null src: no change.
    void assign(const unsigned char* src, uint32_t n);
    // Reads the caller's n bytes in place: capacity = length = n, position 0. The memory stays the
    // caller's and must outlive the reading; anything that writes or grows first copies it into
    // own storage, so the caller's bytes are never changed.
    void attach(const unsigned char* p, uint32_t n);
    // A new array with the written bytes, and its length (the second form for PKCS#11 lengths).
    void copyOut(unsigned char** array, uint32_t* n) const;
    void copyOut(unsigned char** array, unsigned long* n) const;

    // ---- Positions and lengths ------------------------------------------------------------------

    uint32_t getLength() const { return length; }
    uint32_t getPosition() const { return position; }
    uint32_t getCapacity() const { return capacity; }
    // The stored bytes (null before any storage exists); valid until the storage changes.
    const unsigned char* getData() const { return data; }
    void setLength(uint32_t n);    // clamped to the capacity
    void setPosition(uint32_t n);  // clamped to the capacity
    void clear();                  // position = length = 0, storage kept
    unsigned char atEnd() const;   // 255 when position = length
    unsigned char isFull() const;  // 255 when length >= capacity
    void limitCapacity(uint32_t n);

    // ---- Secrets --------------------------------------------------------------------------------

    // Marks the content as key material for the rest of the buffer's life: from then on the old
    // storage of every growth, the scratch copies of appends and of the file and PEM operations,
    // the own storage when caller memory is attached, and the storage when the buffer goes are
    // zeroed before they are freed or set aside. Caller memory is never written.
    void markSecret() { secret = true; }
    // As clear, zeroing the own storage first (secret or not).
    void wipe();

    // ---- Files ----------------------------------------------------------------------------------

    // Replaces the content with everything readable from fd (position 0).
    unsigned char readFd(int fd);
    unsigned char loadFile(const char* path);
    // As loadFile under a blocking shared fcntl lock over the whole file.
    unsigned char loadFileLocked(const char* path);
    // Writes the whole content in large writes, going on after one that stops part-way; 0 when a
    // write fails.
    unsigned char writeFd(int fd);
    // Creates or truncates with mode 0644.
    unsigned char saveFile(const char* path);
    // As saveFile, truncating only once a blocking exclusive fcntl lock over the file is held, so a
    // reader under the shared lock sees the old or the new content, never a part of it.
    unsigned char saveFileLocked(const char* path);
    // One byte per write, mode 0600; the result of close (0), or -1 when the file cannot be opened.
    int saveFileBytewise(const char* path);
    // Prints the bytes from the position to the written length as "%d " and a newline.
    void dump() const;
    // When fd's file holds at least n bytes: steps the file offset back one byte and appends the
    // next n bytes; 0 when a read comes back short (what was read stays appended).
    unsigned char appendFromFd(int fd, uint32_t n);

    // ---- PEM armour and Base64
    // -------------------------------------------------------------------

    // Appends the Base64 text of the n bytes (standard alphabet, "=" padding, no line breaks),
    // encoded straight into the storage; 0, and nothing appended, for null bytes or when the
    // length would pass 4 GiB. The bytes may lie in this buffer.
    unsigned char appendBase64(const unsigned char* bytes, uint32_t n);

    // The content as Base64 in lines of 64 characters ended by "\r\n", between the lines
    // "-----BEGIN label-----" and "-----END label-----" when label is not null. 0 without storage
    // or when a write fails.
    unsigned char writePemFd(int fd, const char* label);
    unsigned char savePemFile(const char* path, const char* label);
    // Reads a PEM block or bare Base64 and replaces the content with its decoding. labelOut, when
    // not null, is an area of 64 bytes that receives the label of a BEGIN line (at most 63
    // characters and a NUL); it is left alone when there is no BEGIN line.
    unsigned char readPemFd(int fd, char* labelOut);
    unsigned char loadPemFile(const char* path, char* labelOut);
    // The same, reading one byte per read call up to the end of the block.
    unsigned char readPemFdBytewise(int fd, char* labelOut);
    unsigned char loadPemFileBytewise(const char* path, char* labelOut);
    // When the first stored byte is "M" (any Base64 DER SEQUENCE): strict Base64 decoding of the
    // content in place, position 0; the length becomes the decoded size (0 after a failure).
    unsigned char decodeBase64InPlace();

private:
    // Bytes that a codec reader may consume from the position: up to the capacity and the written
    // length, whichever comes first.
    uint32_t contentAvailable() const;
    // Moves the position forward by n, clamped to the capacity.
    void skip(uint64_t n);
    // Leaves caller memory for own storage of at least allocatedSize bytes, keeping the written
    // bytes when asked to.
    void ensureOwn(bool keepContent);
    // As reserve; a new mapping's pages are faulted in when it is made unless populate is false.
    void reserveStorage(uint32_t n, bool populate);
    // Own storage of at least n bytes keeping the written ones; what is new is zeroed unless
    // zeroTail is false, when only the bytes up to the allocated size are.
    void growStorage(uint32_t n, bool zeroTail = true, bool populate = true);
    // Zeroes the own bytes from defined up to n (n at most ownSize).
    void defineUpTo(uint32_t n);
    // Zeroes the own storage of a secret buffer before it is let go of.
    void wipeOwnIfSecret();
    // Zeroes every own byte that may have been written, large storage by several threads.
    void cleanseOwn();
    // Reads the n bytes of a large regular file from offset at into the storage by several
    // threads, then moves the file offset past what was read; 0 when a read fails.
    unsigned char readInRanges(int fd, off_t at, uint32_t n);
    int readHeaderAt(uint32_t* pos, unsigned char* tag, uint32_t* length,
                     unsigned char* definite) const;
    int readLengthAt(uint32_t* pos, uint32_t* length, unsigned char* definite) const;
    unsigned char byteAt(uint64_t index) const;
    int readContent(unsigned char expectedTag, bool acceptNull, uint32_t* n,
                    const unsigned char** content);
    int readWord(unsigned char tag, int width, int64_t* value);
    void writeWord(unsigned char tag, int64_t value, int width);
    uint32_t wordEncodedLength(int64_t value, int width) const;
    int readBitStringAs(unsigned char tag, bool emptyArray, unsigned char** bytes, uint32_t* n,
                        unsigned char* unusedBits);
    int readOneByte(unsigned char tag, unsigned char* value);
    int joinSegments(bool definite, uint32_t outerLength, unsigned char** bytes, uint32_t* n);
    int scanSegments(bool definite, uint32_t outerLength, unsigned char* out, uint64_t* total);

    const unsigned char* data = nullptr;  // what is read: own storage or the attached memory
    uint32_t allocatedSize = 0;           // size of the own storage as callers see it
    uint32_t capacity = 0;                // bound of all reads, and of writes without growth
    uint32_t position = 0;                // read position
    uint32_t length = 0;                  // written length
    // The real own storage, which may be larger than allocatedSize so that long runs of appends
    // stay linear; it is kept while caller memory is attached.
    BufferStorage own;
    uint32_t ownSize = 0;
    // Own bytes below this hold written or zeroed data; the capacity and the allocated size of
    // own storage never pass it, so uninitialised storage is never readable.
    uint32_t defined = 0;
    // The end of what prepareWrite handed out: bytes up to here may have been written.
    uint32_t prepared = 0;
    bool attached = false;
    bool secret = false;
};
