/*
 * Converts the token record and directory of the header block between structs and their fixed byte
 * layout. A record is followed by its SHA-1, which decode compares before it changes a field; the
 * directory is checked by its count, lengths and offsets instead. Encoder and decoder must take
 * the fields in the same order, since nothing in the bytes names them.
 */
#include "DiskTokenFormat.h"

#include "ObjectRecord.h"
#include "SHA1.h"

#include <cstring>

namespace nexa {

namespace {

void sha1Of(const unsigned char* data, size_t length, unsigned char* out) {
    SHA1 sha1;
    sha1.digest(data, length, out);
}

void be16(ObjectRecordWriter& out, uint16_t value) {
    out.flag(static_cast<uint8_t>(value >> 8));
    out.flag(static_cast<uint8_t>(value));
}

uint16_t be16(ObjectRecordReader& in) {
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order.
    uint16_t high = in.flag();
    return static_cast<uint16_t>(high << 8 | in.flag());
}

}  // namespace

// The fields fill exactly 168 bytes: 96 of text, 8 of flags, 2 counters, blocks of 24 and 32, and
// a tail of 6. A changed field size would shift all that follow.
void TokenRecord::encode(unsigned char* out) const {
    ObjectRecordWriter w(out, tokenRecordSize);
    w.raw(label, sizeof label);
    w.raw(manufacturerID, sizeof manufacturerID);
    w.raw(model, sizeof model);
    w.raw(serialNumber, sizeof serialNumber);
    w.be64(flags);
    w.flag(soFailures);
    w.flag(userFailures);
    w.raw(soPinBlock, sizeof soPinBlock);
    w.raw(masterKeyBlock, sizeof masterKeyBlock);
    w.raw(tail, sizeof tail);
    sha1Of(out, tokenRecordSize, out + tokenRecordSize);
}

bool TokenRecord::decode(const unsigned char* in) {
    unsigned char checksum[20];
    sha1Of(in, tokenRecordSize, checksum);
    if (std::memcmp(checksum, in + tokenRecordSize, sizeof checksum) != 0)
        return false;
    ObjectRecordReader r(in, tokenRecordSize);
    r.raw(label, sizeof label);
    r.raw(manufacturerID, sizeof manufacturerID);
    r.raw(model, sizeof model);
    r.raw(serialNumber, sizeof serialNumber);
    flags = r.be64();
    soFailures = r.flag();
    userFailures = r.flag();
    r.raw(soPinBlock, sizeof soPinBlock);
    r.raw(masterKeyBlock, sizeof masterKeyBlock);
    r.raw(tail, sizeof tail);
    return true;
}

std::array<unsigned char, 8> TokenRecord::salt() const {
    std::array<unsigned char, 8> s;
    // Each sum is cut to one byte; serial digits "1234" give 0x31, 0x33, 0x35, 0x37.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<unsigned char>(serialNumber[i] + i);
    return s;
}

void TokenDirectoryEntry::encode(size_t i, unsigned char* out) const {
    const unsigned char zero[6] = {};
    ObjectRecordWriter w(out, tokenDirectoryEntrySize);
    w.be64(objectClass);
    w.be64(type);
    w.flag(modifiable ? 1 : 0);
    w.flag(isPrivate ? 1 : 0);
    w.raw(zero, 6);
    // Entry 3 in use gets offset 12288; a free entry gets 0.
    w.be64(length != 0 ? tokenBlockSize * i : 0);
    be16(w, length);
    w.raw(zero, 6);
}

std::optional<std::vector<TokenDirectoryEntry>> decodeDirectory(const TokenBlock& header) {
    const unsigned char* area = header.data() + tokenDirectoryOffset;
    // The length field of entry 0 starts at byte 32, after 8 + 8 + 1 + 1 + 6 + 8 bytes.
    ObjectRecordReader first(area + 32, 2);
    uint16_t count = be16(first);
    // This bound keeps the loop's reads inside the 1600-byte directory.
    if (count > tokenDirectoryEntries)
        return std::nullopt;
    std::vector<TokenDirectoryEntry> entries(count);
    // Entry 0 only carries the count, so entries[0] keeps its defaults; a count of 0 gives an
    // empty vector.
    for (size_t i = 1; i < count; ++i) {
        ObjectRecordReader r(area + tokenDirectoryEntrySize * i, tokenDirectoryEntrySize);
        TokenDirectoryEntry& e = entries[i];
        e.objectClass = r.be64();
        e.type = r.be64();
        e.modifiable = r.flag() != 0;
        e.isPrivate = r.flag() != 0;
        unsigned char reserved[6];
        r.raw(reserved, sizeof reserved);
        uint64_t offset = r.be64();
        e.length = be16(r);
        // A free entry is accepted whatever its offset says.
        if (e.length != 0 && (e.length > tokenBlockSize || offset != tokenBlockSize * i))
            return std::nullopt;
    }
    return entries;
}

TokenBlock newTokenHeader(const TokenRecord& record) {
    TokenBlock header{};
    record.encode(header.data());
    TokenDirectoryEntry head;
    // Only entry 0 is encoded; the zeros of the other 39 already read as free entries.
    head.length = tokenDirectoryEntries;
    unsigned char* directory = header.data() + tokenDirectoryOffset;
    head.encode(0, directory);
    sha1Of(directory, tokenDirectoryChecksumOffset - tokenDirectoryOffset,
           header.data() + tokenDirectoryChecksumOffset);
    return header;
}

}  // namespace nexa
