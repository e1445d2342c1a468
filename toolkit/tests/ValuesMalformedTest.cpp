// Hostile encodings of the value types: every prefix of each fixture, lengths patched to huge
// values, and inner elements running past the element that holds them all fail cleanly (the suite
// runs under AddressSanitizer), also when the storage beyond the written data holds the rest of
// the original.
#include "AlgorithmIdentifier.h"
#include "AlgorithmIdentifierList.h"
#include "BigInteger.h"
#include "Buffer.h"
#include "DES3Key.h"
#include "DigestAlgorithmIdentifiers.h"
#include "DigestInfo.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"
#include "ValueTestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <functional>

using namespace peerkit;

namespace {

// A named encoding with the decoder that must accept it. The decoder returns 1 for success and 0
// for failure, and the tests compare with exactly these numbers.
struct Fixture {
    std::string name;
    Bytes der;
    std::function<int(Buffer&)> decode;
};

template <class T>
std::function<int(Buffer&)> decoderOf() {
    // The value lives inside the lambda, so each call decodes into a fresh object and also
    // destroys it. After a failed decode that runs the destructor on a half-filled value, where a
    // double free or a leak would show.
    return [](Buffer& b) {
        T value;
        return int(value.decode(&b));
    };
}

// One element of a fixture: where its header starts, how long header and content are, and the
// element that holds it (-1 for the outermost).
struct Element {
    uint32_t offset;
    uint32_t headerLength;
    uint32_t contentLength;
    int parent;
};

// Lists the elements, descending into constructed ones and into BIT STRINGs whose content is
// itself DER (public keys, the toolkit's key forms).
bool listElements(const Bytes& der, uint32_t from, uint32_t to, int parent,
                  std::vector<Element>* out) {
    Buffer b;
    // The buffer starts at der's first byte even for nested calls and ends at the container's end.
    // Offsets are therefore absolute at every depth, and no header is read beyond the container.
    b.attach(der.data(), to);
    b.setPosition(from);
    while (b.getPosition() < to) {
        uint32_t offset = b.getPosition();
        unsigned char tag, definite;
        uint32_t n;
        if (!b.readHeaderForm(&tag, &n, &definite) || !definite || b.getPosition() + n > to)
            return false;
        uint32_t content = b.getPosition();
        // The element goes in before its content is visited, so a container stands ahead of what
        // it holds.
        out->push_back({offset, content - offset, n, parent});
        int self = int(out->size() - 1);
        if (tag & 0x20) {
            if (!listElements(der, content, content + n, self, out))
                return false;
        } else if (tag == 0x03 && n > 2 && der[content] == 0 && (der[content + 1] & 0x20)) {
            // The leading 0 is the count of unused bits, so DER would start one byte later. A set
            // constructed bit there is only a hint: the iv of the DES3 fixtures starts F0 F1,
            // where F1 announces 113 length bytes and six follow. The elements are gathered apart
            // and taken over only if the whole content lists, and a failure here does not fail the
            // outer listing.
            std::vector<Element> inner;
            if (listElements(der, content + 1, content + n, self, &inner))
                out->insert(out->end(), inner.begin(), inner.end());
        }
        b.setPosition(content + n);
    }
    return true;
}

// The fixture with the length of one element replaced (its header rewritten in whatever form
// the new length needs); nothing else changes.
Bytes relength(const Bytes& der, const Element& e, uint32_t length) {
    Buffer header;
    header.writeHeader(der[e.offset], length);
    Bytes out(der.begin(), der.begin() + e.offset);
    out.insert(out.end(), header.getData(), header.getData() + header.getLength());
    // The tail is taken from where the old header ended, since the new header can differ in size.
    // Raising a length from 127 to 128, for example, needs a header of three bytes instead of two
    // and moves all later bytes by one.
    out.insert(out.end(), der.begin() + e.offset + e.headerLength, der.end());
    return out;
}

// Decodes bytes attached as they are, and again in a buffer whose storage beyond them holds the
// whole original fixture.
void expectFailure(const Fixture& f, const Bytes& bytes, const std::string& what) {
    Buffer attached;
    attached.attach(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(f.decode(attached), 0) << f.name << ": " << what;
    // Even a failed decode must leave the position inside the buffer, or the next read from it
    // would start out of bounds.
    EXPECT_LE(attached.getPosition(), attached.getCapacity());
    Buffer reused;
    reused.assign(f.der.data(), uint32_t(f.der.size()));
    // Clearing resets the length but keeps the stored bytes. After a cut at 10 the first ten bytes
    // are written again and the rest of the original still follows them, so a decoder bounded by
    // the storage instead of the length would succeed and be caught.
    reused.clear();
    reused.appendBytes(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(f.decode(reused), 0) << f.name << ": " << what << " (reused)";
}

// Steps over the outer header and returns the first element inside it, header included. The input
// must be a well-formed constructed element that is not empty, because the results of the header
// reads are not looked at.
Bytes extractFirstElement(const Bytes& der) {
    Buffer b;
    b.attach(der.data(), uint32_t(der.size()));
    unsigned char tag;
    uint32_t n;
    b.readHeader(&tag, &n);
    uint32_t start = b.getPosition();
    b.readHeader(&tag, &n);
    return Bytes(der.begin() + start, der.begin() + b.getPosition() + n);
}

// The commands depend on each other: opensslRsaKey leaves key.pem in dir, which the later openssl
// calls read, and sig must exist before its DigestInfo can be recovered.
std::vector<Fixture> makeFixtures(const TempDir& dir) {
    Bytes privateKey = opensslRsaKey(dir, 1024);
    runOk({"openssl", "rsa", "-in", dir.file("key.pem"), "-RSAPublicKey_out", "-outform", "DER",
           "-out", dir.file("pub.der")});
    runOk({"openssl", "pkey", "-in", dir.file("key.pem"), "-pubout", "-outform", "DER", "-out",
           dir.file("spki.der")});
    writeFile(dir.file("data"), "signed\n");
    runOk({"openssl", "dgst", "-sha256", "-sign", dir.file("key.pem"), "-out", dir.file("sig"),
           dir.file("data")});
    // Recovering an RSA signature removes the padding and leaves the DigestInfo that was signed,
    // so this fixture is openssl's own encoding.
    Bytes digestInfo = bytesOf(runOk({"openssl", "pkeyutl", "-verifyrecover", "-inkey",
                                      dir.file("key.pem"), "-in", dir.file("sig")}));
    // An encrypted PKCS#8 file starts with the AlgorithmIdentifier of its encryption, parameters
    // included. That element is cut out below.
    runOk({"openssl", "pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-in", dir.file("key.pem"),
           "-outform", "DER", "-out", dir.file("key.p8"), "-passout", "pass:secret"});
    // One algorithm carries a NULL parameter and the other has none, so the list fixtures cover
    // both forms.
    const std::string algorithms =
        "[sha1]\noid=OID:1.3.14.3.2.26\nnull=NULL\n"
        "[sha256]\noid=OID:2.16.840.1.101.3.4.2.1\n";
    const std::string des3Parts =
        "[parts]\n"
        "k1=FORMAT:HEX,BITSTRING:0101020204040707\n"
        "k2=FORMAT:HEX,BITSTRING:08080B0B0D0D0E0E\n"
        "k3=FORMAT:HEX,BITSTRING:1010131315151616\n"
        "iv=FORMAT:HEX,BITSTRING:F0F1F2F3F4F5F6F7\n";
    auto bigIntegerDecoder = [](bool lenient) {
        return [lenient](Buffer& b) {
            BigInteger v;
            return lenient ? v.decodeLenient(&b) : v.decode(&b);
        };
    };
    // 600 hex digits are 300 bytes. The first is AA, whose top bit is set, so DER puts a 00 before
    // it: 301 content bytes under the header 02 82 01 2D, which exercises the long form of the
    // length.
    std::string bigHex(600, 'A');
    return {
        {"INTEGER", opensslGenstr("INTEGER:0x" + bigHex), bigIntegerDecoder(false)},
        {"INTEGER, lenient", opensslGenstr("INTEGER:-0x" + bigHex), bigIntegerDecoder(true)},
        {"RSAPrivateKey", privateKey, decoderOf<RSAPrivateKey>()},
        {"RSAPublicKey", readFile(dir.file("pub.der")), decoderOf<RSAPublicKey>()},
        {"SubjectPublicKeyInfo", readFile(dir.file("spki.der")), decoderOf<SubjectPublicKeyInfo>()},
        {"SubjectPublicKeyInfo of a DES3 key",
         opensslGenconf(dir,
                        "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\n"
                        "key=BITWRAP,BITWRAP,SEQUENCE:parts\n"
                        "[alg]\noid=OID:1.2.840.113549.3.7\nnull=NULL\n" +
                            des3Parts),
         decoderOf<SubjectPublicKeyInfo>()},
        {"DigestInfo", digestInfo, decoderOf<DigestInfo>()},
        {"PBE AlgorithmIdentifier", extractFirstElement(readFile(dir.file("key.p8"))),
         decoderOf<AlgorithmIdentifier>()},
        {"PBM AlgorithmIdentifier",
         opensslGenconf(dir,
                        "asn1=SEQUENCE:alg\n[alg]\noid=OID:1.2.840.113533.7.66.13\n"
                        "params=SEQUENCE:pbm\n[pbm]\nsalt=FORMAT:HEX,OCTETSTRING:0011223344\n"
                        "owf=SEQUENCE:sha1\ncount=INTEGER:1000\nmac=SEQUENCE:sha256\n" +
                            algorithms),
         decoderOf<AlgorithmIdentifier>()},
        {"DES3Key", opensslGenconf(dir, "asn1=BITWRAP,SEQUENCE:parts\n" + des3Parts),
         decoderOf<DES3Key>()},
        {"AlgorithmIdentifierList",
         opensslGenconf(
             dir, "asn1=SEQUENCE:list\n[list]\na=SEQUENCE:sha1\nb=SEQUENCE:sha256\n" + algorithms),
         decoderOf<AlgorithmIdentifierList>()},
        {"DigestAlgorithmIdentifiers",
         opensslGenconf(dir,
                        "asn1=SET:list\n[list]\na=SEQUENCE:sha256\nb=SEQUENCE:sha1\n" + algorithms),
         decoderOf<DigestAlgorithmIdentifiers>()},
    };
}

// The fixtures take many openssl runs, so they are made once for the whole suite. The tests only
// read them and do not depend on each other's order.
class ValuesMalformed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        fixtures = new std::vector<Fixture>(makeFixtures(*dir));
    }
    static void TearDownTestSuite() {
        delete fixtures;
        delete dir;
    }
    static TempDir* dir;
    static std::vector<Fixture>* fixtures;
};

TempDir* ValuesMalformed::dir = nullptr;
std::vector<Fixture>* ValuesMalformed::fixtures = nullptr;

}  // namespace

// The failures the other tests expect mean something only if the untouched fixture decodes. The
// position check shows that the decoder consumed all of it, and the listing must work because two
// other tests build on it.
TEST_F(ValuesMalformed, FixturesDecodeWhole) {
    for (const auto& f : *fixtures) {
        Buffer b;
        b.attach(f.der.data(), uint32_t(f.der.size()));
        EXPECT_EQ(f.decode(b), 1) << f.name;
        EXPECT_EQ(b.getPosition(), f.der.size()) << f.name;
        std::vector<Element> elements;
        EXPECT_TRUE(listElements(f.der, 0, uint32_t(f.der.size()), -1, &elements)) << f.name;
    }
}

TEST_F(ValuesMalformed, EveryPrefixFails) {
    // The cuts run from 0, an empty input, to one byte short of the whole. The full size is left
    // out because it decodes.
    for (const auto& f : *fixtures)
        for (size_t cut = 0; cut < f.der.size(); ++cut)
            expectFailure(f, Bytes(f.der.begin(), f.der.begin() + long(cut)),
                          "cut at " + std::to_string(cut));
}

TEST_F(ValuesMalformed, HugeLengthsFail) {
    for (const auto& f : *fixtures) {
        std::vector<Element> elements;
        ASSERT_TRUE(listElements(f.der, 0, uint32_t(f.der.size()), -1, &elements));
        // The lengths sit at the edges of 32-bit arithmetic: the largest positive signed value,
        // the smallest negative one, and all bits set. A position of 4 plus 0xFFFFFFFF wraps to 3,
        // which would pass a careless end check. The last length is merely one more than the
        // fixture has.
        for (const auto& e : elements)
            for (uint32_t length :
                 {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, uint32_t(f.der.size() + 1)})
                expectFailure(f, relength(f.der, e, length),
                              "element at " + std::to_string(e.offset) + " of length " +
                                  std::to_string(length));
    }
}

// The last element of each container made one byte longer, with that byte present after the
// fixture: it now runs past its container, which must not take it.
TEST_F(ValuesMalformed, InnerElementsRunningPastTheirContainerFail) {
    for (const auto& f : *fixtures) {
        std::vector<Element> elements;
        ASSERT_TRUE(listElements(f.der, 0, uint32_t(f.der.size()), -1, &elements));
        size_t tested = 0;
        for (const auto& e : elements) {
            if (e.parent < 0)
                continue;
            const Element& parent = elements[size_t(e.parent)];
            // An element with a later sibling would just swallow that sibling's first byte and
            // stay inside the container. In 30 06 02 01 05 02 01 07 the second INTEGER ends at 5 +
            // 2 + 1 = 8, as its container does at 0 + 2 + 6, so it qualifies, while the first ends
            // at 5 and is skipped.
            if (e.offset + e.headerLength + e.contentLength !=
                parent.offset + parent.headerLength + parent.contentLength)
                continue;
            Bytes longer = relength(f.der, e, e.contentLength + 1);
            longer.push_back(0x00);
            expectFailure(f, longer, "element at " + std::to_string(e.offset) + " one longer");
            ++tested;
        }
        // The two INTEGER fixtures are single primitive elements with nothing inside, so there is
        // nothing to test. For the others a count of 0 would mean the test passed without checking
        // anything.
        if (f.name.rfind("INTEGER", 0) != 0) {
            EXPECT_GT(tested, 0u) << f.name;
        }
    }
}
