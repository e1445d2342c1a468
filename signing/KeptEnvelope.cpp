/*
 * Finds the signer set of a signed-data envelope by walking DER headers, and writes the envelope
 * again with an attribute added to one signer. open tries the file itself first and then a DER
 * encoding held in memory; for either source layOut records the headers and readSigners loads and
 * decodes the set. read hides which source is in use, so the recorded offsets work the same for
 * both. writeWithUnsignedAttribute builds the grown signer, works out the new lengths from the
 * inside outwards and copies the other ranges from the source.
 */
#include "KeptEnvelope.h"

#include "Buffer.h"
#include "FileReader.h"
#include "ReplacingFile.h"
#include "SignerInfo.h"
#include "envelopeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagSet = 0x31;
constexpr unsigned char tagObjectIdentifier = 0x06;
constexpr unsigned char tagExplicit0 = 0xA0;
constexpr unsigned char tagUnsignedAttributes = 0xA1;
// 1.2.840.113549.1.7.2 as its DER element.
constexpr unsigned char signedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x07, 0x02};
// A header has a tag byte and at most nine length octets.
constexpr size_t headerRoom = 10;

using Bytes = std::vector<unsigned char>;

void append(Bytes* out, const unsigned char* from, const unsigned char* to) {
    out->insert(out->end(), from, to);
}

// The last element inside [from, to) of the bytes, every one of definite length; false when they
// do not exactly fill it.
bool lastElement(const Bytes& bytes, size_t from, size_t to, DerHeader* last) {
    if (from >= to)
        return false;
    // Each header is parsed with its own offset in bytes, so end() is an offset there too and
    // serves as the next start. Since no element may end past to, leaving the loop means the last
    // one ended exactly at it.
    for (size_t at = from; at < to; at = size_t(last->end())) {
        if (!parseDerHeader(bytes.data() + at, to - at, at, last) || !last->definite ||
            last->end() > to)
            return false;
    }
    return true;
}

}  // namespace

KeptEnvelope::KeptEnvelope() = default;

KeptEnvelope::~KeptEnvelope() {
    if (fd >= 0)
        close(fd);
}

std::unique_ptr<KeptEnvelope> KeptEnvelope::open(const char* path) {
    std::unique_ptr<KeptEnvelope> kept(new KeptEnvelope);
    struct stat st;
    kept->fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (kept->fd < 0 || fstat(kept->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    kept->size = uint64_t(st.st_size);
    // layOut accepts definite lengths only, so a failure here is not final: it sends the envelope
    // on to the full decoding below.
    if (kept->layOut() && kept->readSigners())
        return kept;
    // BER lengths or Base64 text: decoded whole and held as DER.
    EnvelopeFile decoded;
    if (!readEnvelope(path, &decoded))
        return nullptr;
    Buffer der;
    encodeEnvelope(decoded.signedData, &der);
    close(kept->fd);
    // An fd of -1 is what turns read and copy to the memory, so it has to be set before layOut
    // runs again.
    kept->fd = -1;
    kept->memory.assign(der.getData(), der.getData() + der.getLength());
    kept->size = kept->memory.size();
    // The attempt on the file may have stored some signers before it failed.
    kept->signers.clear();
    if (kept->layOut() && kept->readSigners())
        return kept;
    return nullptr;
}

bool KeptEnvelope::read(uint64_t offset, size_t n, unsigned char* into) const {
    // Comparing n with size - offset cannot overflow, as offset + n could. With a size of 100 and
    // an offset of 90, an n of 20 is refused because only 10 bytes remain.
    if (offset > size || n > size - offset)
        return false;
    if (fd < 0) {
        std::memcpy(into, memory.data() + offset, n);
        return true;
    }
    while (n > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so ranges can be
        // read in any order.
        const ssize_t got = pread(fd, into, n, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A 0 here means the file has become shorter than the size taken when it was opened.
        if (got <= 0)
            return false;
        into += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

bool KeptEnvelope::headerAt(uint64_t offset, DerHeader* header) const {
    unsigned char bytes[headerRoom];
    // Near the end fewer bytes are asked for: with a size of 100, a header at 95 is parsed from 5
    // bytes, and one at 100 gets none and fails.
    const size_t n = size_t(std::min<uint64_t>(headerRoom, offset < size ? size - offset : 0));
    return n > 0 && read(offset, n, bytes) && parseDerHeader(bytes, n, offset, header) &&
           header->definite && header->end() <= size;
}

// ContentInfo { signedData, [0] SignedData { ..., SET OF SignerInfo } } filling the whole file,
// every length on the way definite.
bool KeptEnvelope::layOut() {
    DerHeader oid;
    unsigned char oidBytes[sizeof signedDataOid];
    // The three enclosing elements must all end at size, so nothing may trail any of them. The
    // identifier is compared as a whole element, its tag and length included.
    if (!headerAt(0, &contentInfo) || contentInfo.tag != tagSequence || contentInfo.end() != size ||
        !headerAt(contentInfo.contentStart(), &oid) || oid.tag != tagObjectIdentifier ||
        oid.end() - oid.start != sizeof oidBytes || !read(oid.start, sizeof oidBytes, oidBytes) ||
        std::memcmp(oidBytes, signedDataOid, sizeof oidBytes) != 0 ||
        !headerAt(oid.end(), &explicitContent) || explicitContent.tag != tagExplicit0 ||
        explicitContent.end() != size || !headerAt(explicitContent.contentStart(), &signedData) ||
        signedData.tag != tagSequence || signedData.end() != size)
        return false;
    // The signer infos are the last element of the signed data.
    uint64_t at = signedData.contentStart();
    // The same header is overwritten at each step, so after the loop it describes the last
    // element. Each element is stepped over by its length, which is why the content is never read.
    while (at < signedData.end()) {
        if (!headerAt(at, &signerSetHeader) || signerSetHeader.end() > signedData.end())
            return false;
        at = signerSetHeader.end();
    }
    // The set must also have at least one element before it.
    return at == signedData.end() && signerSetHeader.tag == tagSet &&
           signerSetHeader.start > signedData.contentStart();
}

bool KeptEnvelope::readSigners() {
    const uint64_t n = signerSetHeader.end() - signerSetHeader.start;
    // The decoder's Buffer is attached with a 32-bit length, so a larger set could not be
    // described to it.
    if (n > UINT32_MAX)
        return false;
    signerSet.resize(size_t(n));
    if (!read(signerSetHeader.start, signerSet.size(), signerSet.data()))
        return false;
    DerHeader element;
    // Offsets here count from the start of signerSet, whose first bytes are the set's own header;
    // those in signerSetHeader count from the start of the envelope.
    for (size_t at = signerSetHeader.size; at < signerSet.size(); at = size_t(element.end())) {
        if (!parseDerHeader(signerSet.data() + at, signerSet.size() - at, at, &element) ||
            !element.definite || element.tag != tagSequence || element.end() > signerSet.size())
            return false;
        Signer s;
        s.start = at;
        s.end = size_t(element.end());
        s.info = std::make_unique<SignerInfo>();
        Buffer b;
        b.attach(signerSet.data() + at, uint32_t(s.end - at));
        // The decoder must use up the element exactly, or bytes it had not understood would pass
        // unnoticed.
        if (s.info->decode(&b) != 1 || b.getPosition() != s.end - at)
            return false;
        signers.push_back(std::move(s));
    }
    return !signers.empty();
}

bool KeptEnvelope::copy(uint64_t from, uint64_t to, ReplacingFile* out) const {
    if (fd < 0)
        return out->write(memory.data() + from, size_t(to - from));
    std::vector<unsigned char> piece(fileReadPiece);
    while (from < to) {
        const size_t n = size_t(std::min<uint64_t>(piece.size(), to - from));
        if (!read(from, n, piece.data()) || !out->write(piece.data(), n))
            return false;
        from += n;
    }
    return true;
}

// Returns the signer's whole element with the attribute as its last bytes. If the signer ends in
// unsigned attributes of length 100 and the attribute has 50 bytes, their header is made anew for
// 150, the old 100 bytes follow and then the 50. Without such an element, a header for 50 is put
// after the signer's existing content. What stands before is copied byte for byte, so the signed
// parts stay as they were.
Bytes KeptEnvelope::grownSigner(const Signer& s, const Bytes& attribute) const {
    DerHeader header, last;
    parseDerHeader(signerSet.data() + s.start, s.end - s.start, s.start, &header);
    Bytes content;
    if (lastElement(signerSet, size_t(header.contentStart()), s.end, &last) &&
        last.tag == tagUnsignedAttributes) {
        append(&content, signerSet.data() + header.contentStart(), signerSet.data() + last.start);
        const Bytes grown = derHeaderBytes(tagUnsignedAttributes, last.length + attribute.size());
        append(&content, grown.data(), grown.data() + grown.size());
        append(&content, signerSet.data() + last.contentStart(), signerSet.data() + last.end());
    } else {
        append(&content, signerSet.data() + header.contentStart(), signerSet.data() + s.end);
        const Bytes made = derHeaderBytes(tagUnsignedAttributes, attribute.size());
        append(&content, made.data(), made.data() + made.size());
    }
    append(&content, attribute.data(), attribute.data() + attribute.size());
    Bytes element = derHeaderBytes(header.tag, content.size());
    append(&element, content.data(), content.data() + content.size());
    return element;
}

KeptEnvelope::Written KeptEnvelope::writeWithUnsignedAttribute(int index, const Bytes& attribute,
                                                               const char* path) const {
    // index must be from 0 to signerCount() - 1.
    const Signer& s = signers[size_t(index)];
    const Bytes signer = grownSigner(s, attribute);
    Bytes setContent(signerSet.begin() + signerSetHeader.size, signerSet.begin() + s.start);
    append(&setContent, signer.data(), signer.data() + signer.size());
    append(&setContent, signerSet.data() + s.end, signerSet.data() + signerSet.size());
    Bytes set = derHeaderBytes(tagSet, setContent.size());
    append(&set, setContent.data(), setContent.data() + setContent.size());
    // The lengths around the signer infos grow by what the set grew.
    const uint64_t signedLength = signedData.length - signerSet.size() + set.size();
    // Each header's size depends on the length it carries, so the headers are made from the inside
    // outwards. With a signed data length of 1000 and a set growing from 300 to 420 bytes,
    // signedLength is 1120; its header takes 4 bytes, so the explicit element's length is 1124.
    const Bytes signedHeader = derHeaderBytes(tagSequence, signedLength);
    const Bytes explicitHeader = derHeaderBytes(tagExplicit0, signedHeader.size() + signedLength);
    const uint64_t oidLength = explicitContent.start - contentInfo.contentStart();
    const Bytes outerHeader = derHeaderBytes(
        tagSequence, oidLength + explicitHeader.size() + signedHeader.size() + signedLength);
    // The path may be that of the envelope being read, because the output gathers in a temporary
    // file until commit.
    ReplacingFile out(path);
    if (!out.good())
        return Written::notOpened;
    // The pieces go out in file order, and the first failure skips the rest, commit included, so
    // the target is not replaced.
    const bool written = out.write(outerHeader.data(), outerHeader.size()) &&
                         copy(contentInfo.contentStart(), explicitContent.start, &out) &&
                         out.write(explicitHeader.data(), explicitHeader.size()) &&
                         out.write(signedHeader.data(), signedHeader.size()) &&
                         copy(signedData.contentStart(), signerSetHeader.start, &out) &&
                         out.write(set.data(), set.size()) && out.commit();
    return written ? Written::yes : Written::writeFailed;
}
