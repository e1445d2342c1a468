// Hostile certificates and CRLs: every prefix, every element made to overrun the element that
// holds it, lengths patched huge, and definite elements turned into unterminated indefinite ones
// all fail with 0 (the suite runs under AddressSanitizer and UndefinedBehaviorSanitizer), also when
// the storage beyond the written data still holds the rest of the original. The same holds for the
// decoders that digest the body through the built-in token: nothing past the written data is
// digested. Terminated indefinite forms are BER: read in certificates and around a CRL wherever
// they still fit the definite lengths around them.
#include "Asn1TestSupport.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "DeviceTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace peerkit;

namespace {

struct Fixture {
    std::string name;
    Bytes der;
    std::function<int(Buffer&)> decode;
    // The decoder digests, through a buffer bound to the built-in token.
    bool digesting = false;
    // Inner elements may have the indefinite length form.
    bool readsBer = false;
};

template <class T>
std::function<int(Buffer&)> decoderOf() {
    return [](Buffer& b) {
        T value;
        return value.decode(&b);
    };
}

template <class T>
std::function<int(Buffer&)> digestingDecoderOf() {
    return [](Buffer& b) {
        auto* secure = dynamic_cast<SecureBuffer*>(&b);
        EXPECT_NE(secure, nullptr);
        T value;
        return secure ? value.decodeWithTbsDigest(secure) : 0;
    };
}

BuiltInDevice* builtIn = nullptr;

std::unique_ptr<Buffer> newBuffer(const Fixture& f) {
    if (f.digesting)
        return std::make_unique<SecureBuffer>(&builtIn->device);
    return std::make_unique<Buffer>();
}

// A definite element of the fixture: header position and size, content size, and the end of the
// element that holds it.
struct Element {
    uint32_t offset;
    uint32_t headerLength;
    uint32_t length;
    uint32_t parentEnd;
    bool constructed;
};

// Every element inside the outermost one, descending into constructed elements.
void listElements(const Bytes& der, uint32_t from, uint32_t to, std::vector<Element>* out) {
    Buffer b;
    b.attach(der.data(), uint32_t(der.size()));
    b.setPosition(from);
    while (b.getPosition() < to) {
        uint32_t offset = b.getPosition();
        unsigned char tag;
        uint32_t length;
        ASSERT_EQ(b.readHeader(&tag, &length), 1);
        uint32_t content = b.getPosition();
        out->push_back({offset, content - offset, length, to, (tag & 0x20) != 0});
        if (tag & 0x20)
            listElements(der, content, content + length, out);
        b.setPosition(content + length);
    }
}

Bytes withHeader(const Bytes& der, const Element& e, const Bytes& header, const Bytes& tail = {}) {
    Bytes out(der.begin(), der.begin() + e.offset);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), der.begin() + e.offset + e.headerLength,
               der.begin() + e.offset + e.headerLength + e.length);
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), der.begin() + e.offset + e.headerLength + e.length, der.end());
    return out;
}

Bytes relength(const Bytes& der, const Element& e, uint32_t length) {
    Buffer header;
    header.writeHeader(der[e.offset], length);
    return withHeader(der, e, Bytes(header.getData(), header.getData() + header.getLength()));
}

void expectResult(const Fixture& f, const Bytes& bytes, int result, const std::string& what) {
    std::unique_ptr<Buffer> attached = newBuffer(f);
    attached->attach(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(f.decode(*attached), result) << f.name << ": " << what;
    std::unique_ptr<Buffer> reused = newBuffer(f);
    reused->assign(f.der.data(), uint32_t(f.der.size()));
    reused->clear();
    reused->appendBytes(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(f.decode(*reused), result) << f.name << ": " << what << " (rest in storage)";
    if (result) {
        EXPECT_EQ(reused->getPosition(), bytes.size()) << f.name << ": " << what;
    }
}

void expectFailure(const Fixture& f, const Bytes& bytes, const std::string& what) {
    expectResult(f, bytes, 0, what);
}

class Malformed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        TestCa ca(*dir, "/C=IT/O=Test CA/CN=Hostile Root");
        std::string leaf =
            ca.issue("leaf", "/C=IT/O=Org/CN=Leaf", "0x0A0B0C",
                     "[v3]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = digitalSignature\n"
                     "subjectAltName = email:a@b.it, DNS:b.it, dirName:dir, "
                     "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:a@b.it\n"
                     "authorityKeyIdentifier = keyid\n[dir]\nCN = Dir\n",
                     "v3");
        ca.revoke(leaf, {"-crl_reason", "keyCompromise"});
        ca.addRevokedSerials(0x99, 2);
        Bytes crl = ca.crl("07", "[crl_ext]\nauthorityKeyIdentifier = keyid:always\n");
        runOk({"openssl", "x509", "-in", leaf, "-outform", "DER", "-out", dir->file("leaf.der")});
        Bytes certificate = readFile(dir->file("leaf.der"));
        fixtures = new std::vector<Fixture>{
            {"certificate", certificate, decoderOf<Certificate>(), false, true},
            {"CRL", crl, decoderOf<CertificateList>()},
            {"certificate with digest", certificate, digestingDecoderOf<Certificate>(), true, true},
            {"CRL with digest", crl, digestingDecoderOf<CertificateList>(), true},
        };
        builtIn = new BuiltInDevice();
    }
    static void TearDownTestSuite() {
        delete builtIn;
        delete fixtures;
        delete dir;
    }
    static TempDir* dir;
    static std::vector<Fixture>* fixtures;
};

TempDir* Malformed::dir = nullptr;
std::vector<Fixture>* Malformed::fixtures = nullptr;

}  // namespace

TEST_F(Malformed, FixturesDecodeWhole) {
    for (const Fixture& f : *fixtures) {
        std::unique_ptr<Buffer> b = newBuffer(f);
        b->attach(f.der.data(), uint32_t(f.der.size()));
        EXPECT_EQ(f.decode(*b), 1) << f.name;
        EXPECT_EQ(b->getPosition(), f.der.size()) << f.name;
    }
}

TEST_F(Malformed, EveryPrefixFails) {
    for (const Fixture& f : *fixtures)
        for (size_t n = 0; n < f.der.size(); ++n)
            expectFailure(f, Bytes(f.der.begin(), f.der.begin() + long(n)),
                          "prefix of " + std::to_string(n));
}

TEST_F(Malformed, ElementsOverrunningTheirContainerFail) {
    for (const Fixture& f : *fixtures) {
        std::vector<Element> elements;
        listElements(f.der, 0, uint32_t(f.der.size()), &elements);
        ASSERT_GT(elements.size(), 20u) << f.name;
        for (const Element& e : elements) {
            uint32_t end = e.offset + e.headerLength + e.length;
            std::string at = " at " + std::to_string(e.offset);
            expectFailure(f, relength(f.der, e, e.length + (e.parentEnd - end) + 1),
                          "overrun" + at);
            expectFailure(f, relength(f.der, e, 0xFFFFFFF0u), "huge length" + at);
            if (!e.constructed || e.offset == 0)
                continue;
            Bytes indefinite = {f.der[e.offset], 0x80};
            expectFailure(f, withHeader(f.der, e, indefinite), "unterminated indefinite" + at);
            // In place of a long-form header the terminated form keeps the size, so the
            // definite lengths around it still hold.
            Bytes terminated = withHeader(f.der, e, indefinite, {0, 0});
            expectResult(f, terminated, f.readsBer && terminated.size() == f.der.size(),
                         "indefinite" + at);
        }
    }
}

TEST_F(Malformed, OuterHeaderPatched) {
    for (const Fixture& f : *fixtures) {
        Element outer{0, 0, 0, 0, true};
        Buffer b;
        b.attach(f.der.data(), uint32_t(f.der.size()));
        unsigned char tag;
        b.readHeader(&tag, &outer.length);
        outer.headerLength = b.getPosition();
        expectFailure(f, relength(f.der, outer, outer.length + 1), "outer length + 1");
        expectFailure(f, relength(f.der, outer, 0xFFFFFFFFu), "outer length huge");
        expectFailure(f, withHeader(f.der, outer, {0x30, 0x80}), "unterminated outer");
        expectResult(f, withHeader(f.der, outer, {0x30, 0x80}, {0, 0}), 1, "indefinite outer");
    }
}
