#pragma once
// The disk-token file, all numbers big-endian:
//   0     168   token record
//   168   20    SHA-1 of the record
//   188   1600  directory: 40 entries of 40 bytes; entry 0's length field holds the entry count
//   1788  20    SHA-1 of the directory as initialised (written once, never checked)
//   4096 × i    the 4096-byte block of directory entry i: its object record (encrypted under the
//               master key for a private object), then zeros

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nexa {

constexpr size_t tokenBlockSize = 4096;
constexpr size_t tokenRecordSize = 168;
constexpr size_t tokenRecordEnd = tokenRecordSize + 20;
constexpr size_t tokenDirectoryOffset = tokenRecordEnd;
constexpr size_t tokenDirectoryEntries = 40;
constexpr size_t tokenDirectoryEntrySize = 40;
constexpr size_t tokenDirectoryChecksumOffset =
    tokenDirectoryOffset + tokenDirectoryEntries * tokenDirectoryEntrySize;

using TokenBlock = std::array<unsigned char, tokenBlockSize>;

struct TokenRecord {
    unsigned char label[32] = {};
    unsigned char manufacturerID[32] = {};
    unsigned char model[16] = {};
    // Four ASCII digits and twelve blanks.
    unsigned char serialNumber[16] = {};
    CK_FLAGS flags = 0;
    uint8_t soFailures = 0;
    uint8_t userFailures = 0;
    // The first 16 bytes of manufacturerID, padded and encrypted under the security officer's PIN.
    unsigned char soPinBlock[24] = {};
    // The 24-byte master key, padded and encrypted under the user's PIN; blanks until it is set.
    unsigned char masterKeyBlock[32] = {};
    unsigned char tail[6] = {};

    // The record and its SHA-1, as the first 188 bytes of the file.
    void encode(unsigned char* out) const;
    // False, and nothing taken, when the SHA-1 does not match.
    bool decode(const unsigned char* in);
    // The salt of the PIN keys and the master key's IV: serial byte i plus i.
    std::array<unsigned char, 8> salt() const;
};

struct TokenDirectoryEntry {
    CK_OBJECT_CLASS objectClass = 0;
    // Key or certificate type; 0xFFFFFFFF for a data object.
    CK_ULONG type = 0;
    bool modifiable = false;
    bool isPrivate = false;
    // Bytes of the block that hold the record; 0 marks a free entry.
    uint16_t length = 0;

    // The 40 bytes of entry i, whose block always lies at 4096 × i.
    void encode(size_t i, unsigned char* out) const;
};

// The entries of a header block: as many as entry 0 counts. Null for a damaged directory: a count
// above 40, or an entry in use whose length exceeds a block or whose offset is not 4096 × i.
std::optional<std::vector<TokenDirectoryEntry>> decodeDirectory(const TokenBlock& header);

// The header block of a new token: the record, a directory of 40 free entries and its SHA-1.
TokenBlock newTokenHeader(const TokenRecord& record);

}  // namespace nexa
