// Hostile encodings: every prefix of valid files and files with lengths patched to huge values
// decode to failure, without invalid reads (the suite runs under AddressSanitizer) and without any
// allocation larger than the input.
#include "Buffer.h"
#include "base64.h"
#include "testing/derwalker/DerWalker.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace peerkit;

namespace {

// While watching, the largest single allocation made through new and new[].
bool watching = false;
size_t largestAllocation = 0;

// Both operator new forms end here. The requested size is recorded before malloc runs, so a huge
// request counts even when it fails. Nothing in this function may itself use new, or it would
// recurse.
void* allocate(size_t n) {
    if (watching)
        largestAllocation = std::max(largestAllocation, n);
    // operator new must return a non-null pointer for a size of zero, while malloc(0) may return
    // null, so one byte is asked for instead.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Watches share two globals and so cannot nest: an inner one would reset the maximum and, on its
// destruction, end the outer one's watching.
class AllocationWatch {
public:
    AllocationWatch() {
        largestAllocation = 0;
        watching = true;
    }
    ~AllocationWatch() { watching = false; }
    size_t largest() const { return largestAllocation; }
};

struct Sample {
    std::string name;
    Bytes der;
};

// A certificate, and streamed and definite CMS signatures, all made by openssl.
std::vector<Sample> makeSamples(const TempDir& dir) {
    TestSigner signer = makeTestSigner(dir);
    runOk({"openssl", "x509", "-in", signer.certificate, "-outform", "DER", "-out",
           dir.file("cert.der")});
    // The pattern is 0, 31, 62 and so on modulo 256. As 31 is odd, each run of 256 bytes holds
    // every byte value once, CR, LF and zero among them, and -binary keeps openssl from
    // translating line ends.
    Bytes content(9000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = (unsigned char)(i * 31);
    writeFile(dir.file("content"), content);
    for (const char* form : {"stream", "definite"}) {
        std::vector<std::string> args = {"openssl",  "cms",
                                         "-sign",    "-binary",
                                         "-outform", "DER",
                                         "-in",      dir.file("content"),
                                         "-signer",  signer.certificate,
                                         "-inkey",   signer.key,
                                         "-out",     dir.file(std::string(form) + ".der")};
        args.push_back(std::string(form) == "stream" ? "-stream" : "-nodetach");
        runOk(args);
    }
    return {{"certificate", readFile(dir.file("cert.der"))},
            {"cms stream", readFile(dir.file("stream.der"))},
            {"cms definite", readFile(dir.file("definite.der"))}};
}

// Walks bytes in an attached buffer and in a reused one whose storage beyond the data holds the
// rest of the original file.
void expectWalk(const Bytes& bytes, const Bytes& original, int expected, const std::string& what) {
    Buffer attached;
    attached.attach(bytes.data(), uint32_t(bytes.size()));
    {
        // This scope ends before the second buffer is filled, since storing the whole original
        // there would count as an allocation larger than a short prefix. For an empty input the
        // limit is 0, so the walk may not allocate at all.
        AllocationWatch watch;
        EXPECT_EQ(walkDer(attached), expected) << what;
        EXPECT_LE(watch.largest(), bytes.size()) << what;
    }
    Buffer reused;
    // The order matters: the original goes in first so that its tail lies behind the shorter data.
    // A walker that reads past the length would find a valid continuation there, which
    // AddressSanitizer cannot report, but the result would then differ from the expected failure.
    reused.appendBytes(original.data(), uint32_t(original.size()));
    reused.clear();
    reused.appendBytes(bytes.data(), uint32_t(bytes.size()));
    AllocationWatch watch;
    EXPECT_EQ(walkDer(reused), expected) << what << " (reused)";
    EXPECT_LE(watch.largest(), bytes.size()) << what << " (reused)";
}

// With value 0xFFFFFFFF, the header 30 82 01 00 becomes 30 84 FF FF FF FF. Content and the lengths
// of enclosing headers stay as they were. Tags are taken to be one byte long.
Bytes withLength(const Bytes& der, uint32_t headerAt, uint32_t value) {
    // Replace the length field of the header at headerAt with 84 and four bytes.
    size_t tagAt = headerAt;
    // Steps over zero bytes, such as end-of-contents octets, to the next tag. A nonzero byte must
    // follow headerAt.
    while (der[tagAt] == 0)
        ++tagAt;
    size_t lengthAt = tagAt + 1;
    // A short length such as 0x20 and the indefinite 0x80 take one byte; 0x82 takes three, itself
    // and two more.
    size_t lengthBytes = der[lengthAt] <= 0x80 ? 1 : 1 + (der[lengthAt] & 0x7F);
    Bytes out(der.begin(), der.begin() + lengthAt);
    out.insert(out.end(), {0x84, (unsigned char)(value >> 24), (unsigned char)(value >> 16),
                           (unsigned char)(value >> 8), (unsigned char)value});
    out.insert(out.end(), der.begin() + lengthAt + lengthBytes, der.end());
    return out;
}

}  // namespace

// Replacement operators must have external linkage in the global namespace, so they stand outside
// the unnamed one. As memory comes from malloc, each delete form below has to use free.
void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

// Sets the baseline: unharmed samples walk with result 1, so the failures expected below come from
// the damage done to them.
TEST(MalformedInput, ValidFilesWalkCleanly) {
    TempDir dir;
    for (const auto& s : makeSamples(dir))
        expectWalk(s.der, s.der, 1, s.name);
}

TEST(MalformedInput, EveryPrefixFails) {
    TempDir dir;
    for (const auto& s : makeSamples(dir)) {
        // The cut runs from 0, the empty input, to one byte short of the whole file, which would
        // succeed.
        for (size_t cut = 0; cut < s.der.size(); ++cut) {
            Bytes prefix(s.der.begin(), s.der.begin() + cut);
            expectWalk(prefix, s.der, 0, s.name + " cut at " + std::to_string(cut));
        }
    }
}

TEST(MalformedInput, HugeLengthsFail) {
    TempDir dir;
    for (const auto& s : makeSamples(dir)) {
        DerWalk walk;
        Buffer b;
        b.attach(s.der.data(), uint32_t(s.der.size()));
        ASSERT_EQ(walkDer(b, &walk), 1);
        // Offsets come from the walk of the intact file, so each patch starts again from s.der and
        // changes one header only.
        for (uint32_t at : walk.headerOffsets) {
            // The values are the 32-bit maximum, the sign bit alone, the largest signed value and
            // one more than the file size. Even the last exceeds what follows a header, as tag and
            // length take at least two of the original bytes.
            for (uint32_t value :
                 {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, uint32_t(s.der.size() + 1)}) {
                Bytes patched = withLength(s.der, at, value);
                expectWalk(patched, s.der, 0,
                           s.name + " header at " + std::to_string(at) + " length " +
                               std::to_string(value));
            }
        }
    }
}

TEST(MalformedInput, Base64DecodingStaysWithinTheText) {
    for (const char* text :
         {"Q", "QQ", "QQ=", "QUJD", "QUJDRA", "\r\n==\r\n", "!!!!!!!!", "Q\nU\nJ"}) {
        uint32_t n = uint32_t(std::strlen(text));
        uint32_t out = 0;
        AllocationWatch watch;
        // Only the allocation size is judged, not the decoded bytes. For "Q" the decoder may ask
        // for one byte at most. The result is freed here, and delete[] accepts null.
        delete[] base64Decode(text, n, &out);
        EXPECT_LE(watch.largest(), n) << text;
    }
}
