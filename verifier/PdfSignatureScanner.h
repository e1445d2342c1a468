// The verification engine's own minimal PDF reader. It holds the whole file, walks the
// cross-reference information from the newest revision back to the oldest (classic tables,
// cross-reference streams, object streams; Flate with PNG predictors), and records the signature
// dictionaries (/Type /Sig) of the objects in use: their ByteRange, /Contents, /SubFilter and /M.
// An object number listed by a newer revision hides its older copies. It shares no code with the
// PDF library of the signing side.
//
// Every read is bounded by the file or by the decoded area: /Prev chains end at a repeated
// offset, field widths above 4 bytes refuse the stream, lengths and object-stream offsets past
// their area are refused, and the tables grow as needed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class PdfSignatureScanner {
public:
    struct Signature {
        uint32_t objectNumber = 0;
        std::vector<unsigned char> contents;
        // The DER of /Cert (adbe.x509.rsa_sha1), from a hexadecimal or literal string.
        std::vector<unsigned char> certificate;
        uint64_t contentsStart = 0;  // the "<" of /Contents
        uint64_t contentsEnd = 0;    // just after its ">"
        std::string subFilter;
        std::string signingTime;
        uint64_t range[4] = {0, 0, 0, 0};
        bool hasRange = false;
    };

    // 255 when the cross-reference walk could be followed, else 0 (also for files of 4 GiB or
    // more).
    unsigned char scanFile(const char* path);
    unsigned char scanBytes(std::vector<unsigned char> data);

    const std::vector<unsigned char>& file() const { return bytes; }
    // Newest first: by the position of their /Contents in the file, last first.
    const std::vector<Signature>& signatures() const { return found; }
    // The ByteRange lies inside the file, ascending, around the /Contents string:
    // [0, "<", after ">", length].
    bool rangeIsSound(const Signature& s) const;
    // The signature spans the whole file, with only white space after its second range.
    bool coversWholeFile(const Signature& s) const;
    // The signature spans everything up to a "%%EOF" (plus one end of line) that ends a revision.
    bool coversRevision(const Signature& s) const;
    // The end of the revision before the first (oldest) signature: through its "%%EOF" and one
    // byte; 0 when there is none.
    uint64_t previousRevisionEnd() const;

private:
    unsigned char scan();
    bool readClassic(uint64_t position, uint64_t* prev);
    bool readXrefStream(uint64_t offset, uint64_t* prev, bool* decoded);
    void visitObject(uint32_t number, uint64_t offset);
    void visitCompressed(uint32_t number, uint32_t stream, uint32_t index);
    void readSignature(uint64_t begin, uint64_t end, const std::vector<unsigned char>& area,
                       uint32_t number, bool inFile);

    std::vector<unsigned char> bytes;
    std::vector<Signature> found;
    std::map<uint32_t, uint64_t> inUse;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> compressed;
    std::set<uint32_t> listed;
    uint32_t cachedStream = UINT32_MAX;
    std::vector<unsigned char> cachedContent;
    uint64_t cachedFirst = 0;
};
