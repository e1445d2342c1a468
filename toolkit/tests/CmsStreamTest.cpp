// Walking what openssl writes: a streamed CMS signature (indefinite lengths, the content as a
// constructed OCTET STRING of segments) and its definite-length form.
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

struct Signed {
    Bytes content;
    Bytes der;
};

// Both files have fixed names in dir, so a second call with the same dir overwrites them. The
// signed.der on disk belongs to the latest call.
Signed signContent(const TempDir& dir, const TestSigner& signer, uint32_t size, bool stream) {
    Signed s;
    s.content = randomBytes(size);
    writeFile(dir.file("content"), s.content);
    std::vector<std::string> args = {"openssl",  "cms",
                                     "-sign",    "-binary",
                                     "-outform", "DER",
                                     "-in",      dir.file("content"),
                                     "-signer",  signer.certificate,
                                     "-inkey",   signer.key,
                                     "-out",     dir.file("signed.der")};
    // -nodetach keeps the content inside the SignedData, where the definite-length test reads it
    // back.
    args.push_back(stream ? "-stream" : "-nodetach");
    runOk(args);
    s.der = readFile(dir.file("signed.der"));
    return s;
}

// Steps through ContentInfo and SignedData up to the encapsulated content's OCTET STRING, with
// the header readers only. Returns whether the outer forms were indefinite.
bool walkToContent(Buffer& b) {
    uint32_t n = 0;
    unsigned char definite = 0, tag = 0;
    EXPECT_EQ(b.readSequenceHeaderForm(&n, &definite), 1);
    // Saved at once because the later header calls overwrite definite. The value 0 means
    // indefinite.
    bool indefinite = definite == 0;
    ObjectIdentifier type;
    EXPECT_EQ(b.readObjectIdentifier(&type), 1);
    EXPECT_EQ(type.equalsText("1.2.840.113549.1.7.2"), 255);
    EXPECT_EQ(b.readHeaderForm(&tag, &n, &definite), 1);
    EXPECT_EQ(tag, 0xA0);
    EXPECT_EQ(b.readSequenceHeaderForm(&n, &definite), 1);
    int32_t version = 0;
    EXPECT_EQ(b.readInteger(&version), 1);
    EXPECT_EQ(version, 1);
    // The SET of digest algorithms is stepped over by its length. That works for a definite
    // length; an indefinite one would give n = 0 and leave the position at its content.
    EXPECT_EQ(b.readSetHeader(&n), 1);
    b.setPosition(b.getPosition() + n);
    EXPECT_EQ(b.readSequenceHeaderForm(&n, &definite), 1);
    ObjectIdentifier contentType;
    EXPECT_EQ(b.readObjectIdentifier(&contentType), 1);
    EXPECT_EQ(contentType.equalsText("1.2.840.113549.1.7.1"), 255);
    // This leaves the position at the header of the OCTET STRING, where both tests go on reading.
    EXPECT_EQ(b.readHeaderForm(&tag, &n, &definite), 1);
    EXPECT_EQ(tag, 0xA0);
    return indefinite;
}

}  // namespace

TEST(CmsStream, StreamedContentIsJoined) {
    TempDir dir;
    TestSigner signer = makeTestSigner(dir);
    // The sizes run from a single byte, across 4096, to one that needs many segments. The joined
    // result must match byte for byte.
    for (uint32_t size : {1u, 4096u, 4097u, 300001u}) {
        SCOPED_TRACE(size);
        Signed s = signContent(dir, signer, size, true);

        Buffer b;
        ASSERT_EQ(b.loadFile(dir.file("signed.der").c_str()), 255);
        ASSERT_TRUE(walkToContent(b));
        unsigned char* joined = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(b.readOctetString(&joined, &n), 1);
        std::unique_ptr<unsigned char[]> owned(joined);
        EXPECT_EQ(Bytes(joined, joined + n), s.content);
        // The ends of the [0] and of the encapsulated content's SEQUENCE follow.
        EXPECT_EQ(b.readEndOfContents(), 1);
        EXPECT_EQ(b.readEndOfContents(), 1);
        unsigned char tag = 0;
        uint32_t len = 0;
        EXPECT_EQ(b.peekHeader(&tag, &len), 1);
        EXPECT_EQ(tag, 0xA0);  // the certificates

        Buffer inPlace;
        // attach works on the bytes of s.der themselves, so s must outlive inPlace.
        inPlace.attach(s.der.data(), uint32_t(s.der.size()));
        walkToContent(inPlace);
        const unsigned char* bytes = nullptr;
        int result = inPlace.readOctetStringInPlace(&bytes, &n);
        EXPECT_EQ(Bytes(bytes, bytes + n), s.content);
        // A result of 2 means the segments were joined into a new array that the caller must
        // delete. With 1 the pointer leads into the buffer and must not be freed.
        if (result == 2)
            delete[] bytes;
        else
            ADD_FAILURE() << "streamed content should be joined, result " << result;
    }
}

TEST(CmsStream, DefiniteContentIsReadInPlace) {
    TempDir dir;
    TestSigner signer = makeTestSigner(dir);
    Signed s = signContent(dir, signer, 20000, false);
    Buffer b;
    b.attach(s.der.data(), uint32_t(s.der.size()));
    EXPECT_FALSE(walkToContent(b));
    const unsigned char* bytes = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(b.readOctetStringInPlace(&bytes, &n), 1);
    // After the read the position is at the end of the content, so going back n bytes gives its
    // start. Equal pointers prove that nothing was copied.
    EXPECT_EQ(bytes, s.der.data() + b.getPosition() - n);
    EXPECT_EQ(Bytes(bytes, bytes + n), s.content);
}
