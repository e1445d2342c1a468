// Algorithm identifiers, their parameter classes and lists: the identifiers of openssl's
// certificates, PKCS#8 files and CMS signatures re-encode byte for byte.
#include "AlgorithmIdentifier.h"
#include "AlgorithmIdentifierList.h"
#include "BigInteger.h"
#include "Buffer.h"
#include "DESParameter.h"
#include "DigestAlgorithmIdentifiers.h"
#include "ObjectIdentifier.h"
#include "PBEParameter.h"
#include "PBMParameter.h"
#include "RSAParameter.h"
#include "ValueTestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// Own storage holding exactly the given bytes.
struct Der {
    // The buffer is assigned from the member, not from the argument, so the address it is given
    // stays valid for the life of the Der. Members are destroyed in reverse order, so bytes also
    // outlives buffer.
    explicit Der(const Bytes& from) : bytes(from) {
        buffer.assign(bytes.data(), uint32_t(bytes.size()));
    }
    explicit Der(const std::string& hex) : Der(fromHex(hex)) {}
    Bytes bytes;
    Buffer buffer;
};

// Decodes a value at the position and expects the bytes it consumed to be written back.
template <class T>
std::unique_ptr<T> roundTrip(Buffer& b, const std::string& what) {
    // Starts wherever the caller has moved the position, so an identifier can be checked in the
    // middle of a certificate. The input must be in the form the encoder writes: an indefinite
    // length would come back definite and fail the comparison. The checks are EXPECT, so a
    // non-null value is returned even after a failed decode.
    auto value = std::make_unique<T>();
    uint32_t start = b.getPosition();
    EXPECT_EQ(value->decode(&b), 1) << what;
    std::string consumed = toHex(b.getData() + start, b.getPosition() - start);
    EXPECT_EQ(encodedHex(*value), consumed) << what;
    return value;
}

// readHeader leaves the position at the content, and adding the content length steps over it with
// all it nests: for 02 01 05 the position goes to 2 and then to 3. A failed ASSERT leaves this
// helper but not the test that called it.
void skipElement(Buffer& b) {
    unsigned char tag;
    uint32_t n;
    ASSERT_EQ(b.readHeader(&tag, &n), 1);
    b.setPosition(b.getPosition() + n);
}

// Reads the header alone, so that the position stands at the first inner element. Calling it
// repeatedly descends one level each time.
void enter(Buffer& b) {
    unsigned char tag;
    uint32_t n;
    ASSERT_EQ(b.readHeader(&tag, &n), 1);
}

// What one certificate must yield. The flag is 255 where NULL parameters were read and 0 where
// they were absent. With spkiDecodes false the key's identifier is still expected to be readable,
// although its decode returns 0.
struct CertificateIdentifiers {
    std::string signature;  // of the to-be-signed part
    int signatureFlag;
    std::string spki;
    bool spkiDecodes;
};

}  // namespace

// The flag decides whether 05 00 follows the identifier. The RSA identifier takes 11 bytes with
// its header, so the sequence length is 0D (11 + 2) with NULL and 0B without it.
TEST(AlgorithmIdentifier, WritesNullParametersUnlessTheFlagIsOff) {
    AlgorithmIdentifier id;
    EXPECT_EQ(id.getParametersFlag(), 255);
    id.setAlgorithm("1.2.840.113549.1.1.1");
    EXPECT_EQ(encodedHex(id), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    id.setParametersFlag(0);
    EXPECT_EQ(encodedHex(id), "30 0B 06 09 2A 86 48 86 F7 0D 01 01 01");
    // Setting the algorithm puts the flag back to 255, even for the same identifier. Code that
    // wants the field left out must clear the flag after this call, or pass both through
    // setAlgorithmWithFlag.
    id.setAlgorithm("1.2.840.113549.1.1.1");
    EXPECT_EQ(id.getParametersFlag(), 255);
    id.setAlgorithmWithFlag("1.3.101.112", 0);
    EXPECT_EQ(encodedHex(id), "30 05 06 03 2B 65 70");
    EXPECT_EQ(encodedHex(AlgorithmIdentifier("1.3.14.3.2.26", 0)), "30 07 06 05 2B 0E 03 02 1A");
    ObjectIdentifier sha1("1.3.14.3.2.26");
    EXPECT_EQ(encodedHex(AlgorithmIdentifier(&sha1)), "30 09 06 05 2B 0E 03 02 1A 05 00");
    EXPECT_EQ(encodedHex(AlgorithmIdentifier(&sha1, 0)), "30 07 06 05 2B 0E 03 02 1A");

    for (const char* der : {"30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00",
                            "30 0B 06 09 2A 86 48 86 F7 0D 01 01 01"}) {
        Der in{std::string(der)};
        auto back = roundTrip<AlgorithmIdentifier>(in.buffer, der);
        // The length of the hex text tells the two forms apart: 15 bytes print as 44 characters
        // and 13 bytes as 38, so 40 lies between them.
        EXPECT_EQ(back->getParametersFlag(), std::string(der).size() > 40 ? 255 : 0);
        // NULL parameters create no parameter object; after decoding, the flag is what
        // distinguishes NULL from an absent field.
        EXPECT_EQ(back->peekParameters(), nullptr);
        EXPECT_EQ(ownedText(back->getAlgorithmText()), "1.2.840.113549.1.1.1");
        EXPECT_EQ(back->hasAlgorithm("1.2.840.113549.1.1.1"), 255);
        // A proper prefix of the identifier is no match, so whole identifiers are compared.
        EXPECT_EQ(back->hasAlgorithm("1.2.840.113549.1.1"), 0);
        // After setAlgorithm the parameters field is written again.
        back->setAlgorithm("1.2.840.113549.1.1.1");
        EXPECT_EQ(encodedHex(*back), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    }
}

TEST(AlgorithmIdentifier, AccessorsCopyAndCompare) {
    // With no algorithm set the getters return null and the comparison answers 0, so callers must
    // test the result before using it.
    AlgorithmIdentifier empty;
    EXPECT_EQ(empty.getAlgorithm(), nullptr);
    EXPECT_EQ(empty.getAlgorithmText(), nullptr);
    EXPECT_EQ(empty.hasAlgorithm("1.2"), 0);
    EXPECT_EQ(empty.getParameters(), nullptr);

    AlgorithmIdentifier pbe("1.2.840.113549.1.12.1.3");
    PBEParameter params;
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    params.setSalt8(salt);
    params.setIterationCount(2048);
    // The flag is switched off first to show that setting a parameter object turns it back to 255;
    // otherwise the parameters would be left out when writing.
    pbe.setParametersFlag(0);
    pbe.setParameters(&params);
    EXPECT_EQ(pbe.getParametersFlag(), 255);
    std::unique_ptr<AlgorithmIdentifier> copy(pbe.clone());
    EXPECT_EQ(encodedHex(*copy), encodedHex(pbe));
    EXPECT_EQ(copy->sameAlgorithm(&pbe), 255);
    // The get methods hand out objects the caller must delete, hence the unique_ptr. Results of
    // the peek methods still belong to the identifier and are not wrapped.
    std::unique_ptr<ObjectIdentifier> oid(copy->getAlgorithm());
    EXPECT_EQ(pbe.hasOid(oid.get()), 255);
    std::unique_ptr<AlgorithmParameter> got(copy->getParameters());
    auto* gotPbe = dynamic_cast<PBEParameter*>(got.get());
    ASSERT_NE(gotPbe, nullptr);
    EXPECT_EQ(gotPbe->getIterationCount(), 2048);

    AlgorithmIdentifier other("1.2.840.113549.1.12.1.4");
    EXPECT_EQ(other.sameAlgorithm(&pbe), 0);
    EXPECT_EQ(other.sameAlgorithm(nullptr), 0);
    // Null clears the identifier, leaving the object without an algorithm.
    other.setAlgorithm(nullptr);
    EXPECT_EQ(other.peekAlgorithm(), nullptr);
    // Taking the parameters away leaves the flag at 255, so NULL is written in their place: 12
    // bytes of identifier and 2 of NULL give the length 0E.
    pbe.setParameters(nullptr);
    EXPECT_EQ(encodedHex(pbe), "30 0E 06 0A 2A 86 48 86 F7 0D 01 0C 01 03 05 00");
}

// The identifiers of certificates made by openssl: NULL parameters, absent parameters, and the
// elliptic-curve key whose named-curve parameters this toolkit does not read.
TEST(AlgorithmIdentifier, CertificatesFromOpenssl) {
    TempDir dir;
    struct Case {
        std::vector<std::string> keyArgs;
        CertificateIdentifiers expected;
    } cases[] = {
        {{"-newkey", "rsa:1024", "-sha256"},
         {"1.2.840.113549.1.1.11", 255, "1.2.840.113549.1.1.1", true}},
        {{"-newkey", "rsa:1024", "-sha1"},
         {"1.2.840.113549.1.1.5", 255, "1.2.840.113549.1.1.1", true}},
        {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha384"},
         {"1.2.840.10045.4.3.3", 0, "1.2.840.10045.2.1", false}},
        {{"-newkey", "ed25519"}, {"1.3.101.112", 0, "1.3.101.112", true}},
    };
    for (const auto& c : cases) {
        // Each case makes a fresh self-signed certificate over the same two files; the key and
        // digest arguments appended below are all that differs.
        std::vector<std::string> args = {"openssl",  "req",
                                         "-x509",    "-nodes",
                                         "-keyout",  dir.file("key.pem"),
                                         "-outform", "DER",
                                         "-out",     dir.file("cert.der"),
                                         "-subj",    "/CN=Alg Test",
                                         "-days",    "1"};
        args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
        runOk(args);
        std::string serial = runOk({"openssl", "x509", "-inform", "DER", "-in",
                                    dir.file("cert.der"), "-noout", "-serial"});
        Der cert(readFile(dir.file("cert.der")));
        Buffer& b = cert.buffer;
        const std::string what = c.expected.signature;
        // The calls from here on follow the field order of an X.509 certificate and share one
        // position, so none can be moved or dropped without misreading all that follows.
        enter(b);        // Certificate
        enter(b);        // TBSCertificate
        skipElement(b);  // [0] version
        BigInteger serialNumber;
        ASSERT_EQ(serialNumber.decode(&b), 1);
        // openssl prints the serial in whole bytes, as getText does.
        EXPECT_EQ("serial=" + ownedText(serialNumber.getText(16)) + "\n", serial);
        auto signature = roundTrip<AlgorithmIdentifier>(b, what);
        EXPECT_EQ(ownedText(signature->getAlgorithmText()), c.expected.signature);
        EXPECT_EQ(signature->getParametersFlag(), c.expected.signatureFlag);
        for (int i = 0; i < 3; ++i)
            skipElement(b);  // issuer, validity, subject
        enter(b);            // SubjectPublicKeyInfo
        AlgorithmIdentifier spki;
        // The start is noted by hand because roundTrip expects every decode to succeed, which the
        // elliptic-curve case must not.
        uint32_t start = b.getPosition();
        EXPECT_EQ(spki.decode(&b), c.expected.spkiDecodes ? 1 : 0) << what;
        // Checked even after a refused decode: the identifier comes before its parameters and
        // stays in the object when the parameters cannot be read.
        EXPECT_EQ(ownedText(spki.getAlgorithmText()), c.expected.spki);
        if (c.expected.spkiDecodes) {
            EXPECT_EQ(encodedHex(spki), toHex(cert.bytes.data() + start, b.getPosition() - start));
        }
        // The outer signature algorithm follows the to-be-signed part.
        Buffer outer;
        // A second buffer starts again from the first byte, so this part does not depend on where
        // a refused key decode left the first one. Entering the certificate and skipping its first
        // element lands on the outer algorithm.
        outer.assign(cert.bytes.data(), uint32_t(cert.bytes.size()));
        enter(outer);
        skipElement(outer);
        auto outerSignature = roundTrip<AlgorithmIdentifier>(outer, what);
        // X.509 requires the algorithm inside the signed part and the one outside it to be the
        // same.
        EXPECT_EQ(encodedHex(*outerSignature), encodedHex(*signature));
    }
}

// PKCS#8 files encrypted with the PKCS#5 v1 and PKCS#12 password-based schemes.
TEST(AlgorithmIdentifier, PasswordBasedEncryptionFromOpenssl) {
    TempDir dir;
    runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           dir.file("key.pem")});
    struct Case {
        const char* scheme;
        const char* oid;
    } cases[] = {{"PBE-SHA1-3DES", "1.2.840.113549.1.12.1.3"},
                 {"PBE-SHA1-RC2-40", "1.2.840.113549.1.12.1.6"},
                 {"PBE-MD5-DES", "1.2.840.113549.1.5.3"}};
    for (const auto& c : cases) {
        // Here -v1 selects the older password-based schemes. RC2-40 and single DES live in
        // OpenSSL's legacy provider, and naming any provider stops the default one from loading by
        // itself, so both are named.
        runOk({"openssl", "pkcs8", "-topk8", "-provider", "legacy", "-provider", "default", "-v1",
               c.scheme, "-in", dir.file("key.pem"), "-outform", "DER", "-out", dir.file("key.p8"),
               "-passout", "pass:secret"});
        Der p8(readFile(dir.file("key.p8")));
        // The algorithm identifier is the first element of the encrypted key's outer sequence, so
        // one step inward reaches it.
        enter(p8.buffer);
        auto id = roundTrip<AlgorithmIdentifier>(p8.buffer, c.scheme);
        EXPECT_EQ(ownedText(id->getAlgorithmText()), c.oid);
        // The decoder picks the parameter class from the algorithm, and all three schemes must
        // give a PBEParameter. The object belongs to id, so it is not deleted here.
        auto* params = dynamic_cast<const PBEParameter*>(id->peekParameters());
        ASSERT_NE(params, nullptr) << c.scheme;
        EXPECT_EQ(params->getSaltLength(), 8u);
        EXPECT_EQ(params->getIterationCount(), 2048);
        // The parameters end the identifier: 30 0E 04 08 <salt> 02 02 08 00.
        std::unique_ptr<unsigned char[]> salt(params->getSalt());
        Bytes expected = fromHex("30 0E 04 08");
        expected.insert(expected.end(), salt.get(), salt.get() + 8);
        for (unsigned char byte : fromHex("02 02 08 00"))
            expected.push_back(byte);
        EXPECT_EQ(encodedHex(*params), toHex(expected));
        // The position now stands just past the identifier. The parameters take 2 bytes of header,
        // 10 of salt and 4 of count, so they begin 16 bytes back; the count 08 00 is 2048.
        EXPECT_EQ(toHex(p8.bytes.data() + p8.buffer.getPosition() - 16, 16), toHex(expected));
    }
}

TEST(AlgorithmParameter, RsaKeySize) {
    // A key size that was never set is written as the INTEGER 0, which still takes one content
    // byte. 1024 is 0x0400 and takes two.
    RSAParameter zero;
    EXPECT_EQ(encodedHex(zero), "02 01 00");
    RSAParameter size;
    size.setKeySize(1024);
    EXPECT_EQ(encodedHex(size), "02 02 04 00");
    TempDir dir;
    // The size is a bare INTEGER after the identifier, without a sequence of its own.
    Bytes der =
        opensslGenconf(dir, "asn1=SEQUENCE:alg\n[alg]\noid=OID:2.5.8.1.1\nsize=INTEGER:2048\n");
    Der in(der);
    auto id = roundTrip<AlgorithmIdentifier>(in.buffer, "2.5.8.1.1");
    auto* params = dynamic_cast<const RSAParameter*>(id->peekParameters());
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->getKeySize(), 2048);
    // A key size of more than four bytes is refused.
    Der wide("30 0C 06 03 55 08 01 02 05 01 00 00 00 00");
    // The lengths all add up, 5 bytes of identifier and 7 of INTEGER making 0C, so the width of
    // the value, 2^32, is what causes the refusal.
    AlgorithmIdentifier refused;
    EXPECT_EQ(refused.decode(&wide.buffer), 0);
}

TEST(AlgorithmParameter, PbeAndDesForms) {
    const unsigned char salt[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    PBEParameter pbe;
    pbe.setSalt8(salt);
    pbe.setIterationCount(2048);
    EXPECT_EQ(encodedHex(pbe), "30 0E 04 08 A1 A2 A3 A4 A5 A6 A7 A8 02 02 08 00");
    // A null pointer clears the salt whatever length is passed with it. The salt is then written
    // as NULL, so the sequence holds 2 + 4 = 6 bytes.
    pbe.setSalt(nullptr, 5);
    EXPECT_EQ(pbe.getSaltLength(), 0u);
    EXPECT_EQ(pbe.getSalt(), nullptr);
    EXPECT_EQ(encodedHex(pbe), "30 06 05 00 02 02 08 00");

    // A constructed salt is joined; decoding again replaces the values.
    Der constructed("30 12 24 0C 04 04 01 02 03 04 04 04 05 06 07 08 02 02 08 00");
    // The constructed string 24 0C holds two pieces of 6 bytes each, header included; their
    // contents joined give the 8-byte salt.
    ASSERT_EQ(pbe.decode(&constructed.buffer), 1);
    std::unique_ptr<unsigned char[]> joined(pbe.getSalt());
    EXPECT_EQ(toHex(joined.get(), pbe.getSaltLength()), "01 02 03 04 05 06 07 08");
    Der again("30 0A 04 04 0A 0B 0C 0D 02 02 00 80");
    // The same object is decoded into again: the salt shrinks from 8 bytes to 4, so nothing of the
    // old one may remain. The count 00 80 is 128, its leading zero keeping the INTEGER positive.
    ASSERT_EQ(pbe.decode(&again.buffer), 1);
    EXPECT_EQ(pbe.getSaltLength(), 4u);
    EXPECT_EQ(pbe.getIterationCount(), 128);

    DESParameter des;
    // The initialization vector is written as an OCTET STRING inside a sequence: 2 + 8 bytes give
    // the length 0A.
    des.setIv8(salt);
    EXPECT_EQ(encodedHex(des), "30 0A 04 08 A1 A2 A3 A4 A5 A6 A7 A8");
    EXPECT_EQ(des.getIvLength(), 8u);
    Der desDer("30 0A 04 08 01 02 03 04 05 06 07 08");
    DESParameter back;
    ASSERT_EQ(back.decode(&desDer.buffer), 1);
    std::unique_ptr<unsigned char[]> iv(back.getIv());
    EXPECT_EQ(toHex(iv.get(), 8), "01 02 03 04 05 06 07 08");
    // The bare OCTET STRING of PKCS#5 is not this toolkit's form.
    Der bare("04 08 01 02 03 04 05 06 07 08");
    // Tag 04 stands where the sequence tag 30 is required, and the decode fails even though the
    // object was filled successfully just before.
    EXPECT_EQ(back.decode(&bare.buffer), 0);
    std::unique_ptr<AlgorithmParameter> copy(des.clone());
    EXPECT_EQ(encodedHex(*copy), encodedHex(des));

    // Both identifiers, DES and triple DES in CBC mode, must lead the decoder to the same
    // parameter class.
    for (const char* oid : {"1.3.14.3.2.7", "1.2.840.113549.3.7"}) {
        AlgorithmIdentifier id(oid);
        id.setParameters(&des);
        Buffer b;
        id.encode(&b);
        AlgorithmIdentifier read;
        // The buffer just written is read without a rewind, because encoding leaves the read
        // position at the start.
        ASSERT_EQ(read.decode(&b), 1) << oid;
        EXPECT_EQ(encodedHex(read), encodedHex(id));
        EXPECT_NE(dynamic_cast<const DESParameter*>(read.peekParameters()), nullptr);
    }
}

TEST(AlgorithmParameter, PasswordBasedMacFromGenconf) {
    TempDir dir;
    // The one-way function is given without parameters and the mac with NULL, so that the nested
    // identifiers must each keep their own flag.
    Bytes der = opensslGenconf(dir,
                               "asn1=SEQUENCE:alg\n"
                               "[alg]\n"
                               "oid=OID:1.2.840.113533.7.66.13\n"
                               "params=SEQUENCE:pbm\n"
                               "[pbm]\n"
                               "salt=FORMAT:HEX,OCTETSTRING:00112233445566778899\n"
                               "owf=SEQUENCE:owf\n"
                               "count=INTEGER:1000\n"
                               "mac=SEQUENCE:mac\n"
                               "[owf]\n"
                               "oid=OID:1.3.14.3.2.26\n"
                               "[mac]\n"
                               "oid=OID:1.3.6.1.5.5.8.1.2\n"
                               "null=NULL\n");
    Der in(der);
    auto id = roundTrip<AlgorithmIdentifier>(in.buffer, "PBMParameter");
    auto* pbm = dynamic_cast<const PBMParameter*>(id->peekParameters());
    ASSERT_NE(pbm, nullptr);
    EXPECT_EQ(pbm->getSaltLength(), 10u);
    EXPECT_EQ(pbm->getIterationCount(), 1000);
    // Both getters return copies that the caller deletes. They are checked before use, since a
    // parameter object may lack either one.
    std::unique_ptr<AlgorithmIdentifier> owf(pbm->getOwf()), mac(pbm->getMac());
    ASSERT_TRUE(owf && mac);
    EXPECT_EQ(ownedText(owf->getAlgorithmText()), "1.3.14.3.2.26");
    EXPECT_EQ(owf->getParametersFlag(), 0);
    EXPECT_EQ(ownedText(mac->getAlgorithmText()), "1.3.6.1.5.5.8.1.2");
    EXPECT_EQ(mac->getParametersFlag(), 255);

    Buffer atParams;
    // The outer header takes 2 bytes and the identifier 11, so the parameters begin at byte 13.
    // Their own 2-byte header follows, which leaves der.size() - 15 bytes of content.
    atParams.assign(der.data() + 13, uint32_t(der.size() - 13));
    EXPECT_EQ(pbm->peekSequenceLength(&atParams), der.size() - 15);
    // Peeking at the length must not consume the header, or a decode that follows would start
    // inside the sequence.
    EXPECT_EQ(atParams.getPosition(), 0u);

    // A parameter object without a mac clones without one and leaves it out of its DER.
    PBMParameter partial;
    const unsigned char salt[4] = {9, 8, 7, 6};
    partial.setSalt(salt, 4);
    partial.setOwf("1.3.14.3.2.26");
    partial.setIterationCount(500);
    std::unique_ptr<AlgorithmParameter> clone(partial.clone());
    auto* cloned = dynamic_cast<PBMParameter*>(clone.get());
    ASSERT_NE(cloned, nullptr);
    // getMac answers null for the missing mac. The DER then holds 6 bytes of salt, 11 of one-way
    // function and 4 of count, 21 in all, which is 0x15.
    EXPECT_EQ(cloned->getMac(), nullptr);
    EXPECT_EQ(encodedHex(*cloned),
              "30 15 04 04 09 08 07 06 30 09 06 05 2B 0E 03 02 1A 05 00 02 02 01 F4");
    // Null removes the one-way function from the clone, and its 11 bytes leave the DER: 21 - 11 =
    // 10, or 0A.
    cloned->setOwf(nullptr);
    EXPECT_EQ(encodedHex(*cloned), "30 0A 04 04 09 08 07 06 02 02 01 F4");

    // Decoding into a filled object replaces every value.
    Der second(der);
    PBMParameter reused;
    reused.setOwf("1.2.3");
    // Skips the outer header and the identifier, as above, because PBMParameter decodes from its
    // own sequence header.
    second.buffer.setPosition(13);
    ASSERT_EQ(reused.decode(&second.buffer), 1);
    std::unique_ptr<AlgorithmIdentifier> reusedOwf(reused.getOwf());
    EXPECT_EQ(ownedText(reusedOwf->getAlgorithmText()), "1.3.14.3.2.26");
}

TEST(AlgorithmIdentifier, RefusesWhatItCannotRead) {
    // Most inputs break one length or tag and leave the rest well formed. An outer 0A allows 10
    // bytes where the identifier needs 11; 0C allows 12 where identifier and NULL need 13. In the
    // first PBE case the inner 0C holds the 10 bytes of salt but not the 4 of the count, while the
    // outer length is right, so the inner bound itself must be checked. The length 7F FF FF FF
    // must be refused by comparison with the bytes present, before any arithmetic on positions
    // relies on it.
    struct Case {
        const char* what;
        const char* der;
    } cases[] = {
        {"named-curve parameters",
         "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"},
        {"unknown algorithm with a sequence", "30 09 06 03 2A 03 04 30 02 05 00"},
        {"an element after the parameters", "30 0F 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 05 00"},
        {"identifier past the sequence", "30 0A 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"},
        {"parameters past the sequence", "30 0C 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"},
        {"PBE salt past its sequence",
         "30 1C 06 0A 2A 86 48 86 F7 0D 01 0C 01 03 30 0C 04 08 01 02 03 04 05 06 07 08 "
         "02 02 08 00"},
        {"PBE parameters with an extra element",
         "30 1E 06 0A 2A 86 48 86 F7 0D 01 0C 01 03 30 10 04 08 01 02 03 04 05 06 07 08 "
         "02 02 08 00 05 00"},
        {"sequence longer than the data", "30 84 7F FF FF FF 06 03 2A 03 04"},
        {"indefinite length without its end", "30 80 06 03 2A 03 04 05 00"},
        {"end of contents in place of the identifier", "30 80 00 00 06 03 2A 03 04 00 00"},
        {"not a sequence", "31 07 06 03 2A 03 04 05 00"},
        {"no identifier", "30 02 05 00"},
    };
    for (const auto& c : cases) {
        Der in{std::string(c.der)};
        // A new object for each case, so that no value from an earlier input can affect the
        // result.
        AlgorithmIdentifier id;
        EXPECT_EQ(id.decode(&in.buffer), 0) << c.what;
    }
    // The indefinite form, which BER allows and signed files use, is read and written definite.
    for (const char* hex : {"30 80 06 03 2A 03 04 05 00 00 00", "30 80 06 03 2A 03 04 00 00"}) {
        Der indefinite{std::string(hex)};
        AlgorithmIdentifier read;
        // In the second input 00 00 directly follows the identifier: it is the end of contents and
        // must not be taken for parameters.
        ASSERT_EQ(read.decode(&indefinite.buffer), 1) << hex;
        // The closing 00 00 has to be consumed too, or whatever is read next from the buffer would
        // start at it.
        EXPECT_EQ(indefinite.buffer.getPosition(), indefinite.buffer.getLength()) << hex;
        EXPECT_EQ(ownedText(read.getAlgorithmText()), "1.2.3.4") << hex;
    }
    Der tagged("A1 07 06 03 2A 03 04 05 00");
    AlgorithmIdentifier id;
    // The given tag A1 takes the place of the sequence tag 30, as with implicit tagging; length
    // and content are unchanged.
    ASSERT_EQ(id.decodeTagged(0xA1, &tagged.buffer), 1);
    Buffer out;
    id.encodeTagged(0xA1, &out);
    EXPECT_EQ(toHex(out.getData(), out.getLength()), "A1 07 06 03 2A 03 04 05 00");
    Der wrongTag("A1 07 06 03 2A 03 04 05 00");
    // The tag passed in must match the one in the data, so A2 does not read an element tagged A1.
    EXPECT_EQ(id.decodeTagged(0xA2, &wrongTag.buffer), 0);
}

TEST(AlgorithmIdentifierList, KeepsItsOrder) {
    // The list is filled in four ways: by the constructor's text, by text with a flag, from an
    // ObjectIdentifier and from a copied identifier. Each appends, so the indices follow the order
    // of the calls.
    AlgorithmIdentifierList list("1.3.14.3.2.26");
    list.add("2.16.840.1.101.3.4.2.1", 0);
    ObjectIdentifier md5("1.2.840.113549.2.5");
    list.add(&md5);
    AlgorithmIdentifier sha384("2.16.840.1.101.3.4.2.2");
    list.addCopy(&sha384);
    EXPECT_EQ(list.getCount(), 4);
    // Indices run from 0 to count - 1; with four entries both 4 and -1 give null.
    EXPECT_EQ(list.getCopy(4), nullptr);
    EXPECT_EQ(list.getCopy(-1), nullptr);
    std::string written = encodedHex(list);
    std::unique_ptr<AlgorithmIdentifierList> copy(list.clone());
    EXPECT_EQ(encodedHex(*copy), written);
    Der in{written};
    auto back = roundTrip<AlgorithmIdentifierList>(in.buffer, "list");
    ASSERT_EQ(back->getCount(), 4);
    std::unique_ptr<AlgorithmIdentifier> second(back->getCopy(1));
    EXPECT_EQ(ownedText(second->getAlgorithmText()), "2.16.840.1.101.3.4.2.1");
    // The flag given to add survives writing and reading, because an entry with flag 0 is written
    // without NULL and is read back as such.
    EXPECT_EQ(second->getParametersFlag(), 0);

    // An element running past the end of the list fails the whole.
    Der overrun("30 08 30 07 06 03 2A 03 04 05 00");
    AlgorithmIdentifierList refused;
    // The list declares 8 bytes but its element takes 9. All 9 are present in the buffer, so the
    // refusal has to come from the list's own end and not from the end of the data.
    EXPECT_EQ(refused.decode(&overrun.buffer), 0);
    EXPECT_EQ(encodedHex(AlgorithmIdentifierList()), "30 00");
}

TEST(DigestAlgorithmIdentifiers, ReadsBothLengthFormsAndWritesInListOrder) {
    Der indefinite("31 80 30 09 06 05 2B 0E 03 02 1A 05 00 00 00");
    DigestAlgorithmIdentifiers set;
    ASSERT_EQ(set.decode(&indefinite.buffer), 1);
    EXPECT_EQ(set.getCount(), 1);
    // The whole input is used up, the end of contents included; written again, the set gets the
    // definite length 0B for its one element of 11 bytes.
    EXPECT_EQ(indefinite.buffer.getPosition(), indefinite.bytes.size());
    EXPECT_EQ(encodedHex(set), "31 0B 30 09 06 05 2B 0E 03 02 1A 05 00");

    AlgorithmIdentifier sha256("2.16.840.1.101.3.4.2.1");
    AlgorithmIdentifier sha1("1.3.14.3.2.26");
    DigestAlgorithmIdentifiers unsorted(&sha256);
    // Sorting by encoding would put sha1 first, since 30 09 is less than 30 0D. Adding it second
    // makes list order and sorted order differ. The lengths 15 + 11 give 1A.
    unsorted.addCopy(&sha1);
    // SET OF is written as listed, not sorted by encoding.
    EXPECT_EQ(encodedHex(unsorted),
              "31 1A 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 "
              "30 09 06 05 2B 0E 03 02 1A 05 00");
    std::unique_ptr<DigestAlgorithmIdentifiers> copy(unsorted.clone());
    EXPECT_EQ(encodedHex(*copy), encodedHex(unsorted));
    std::unique_ptr<AlgorithmIdentifier> first(copy->getCopy(0));
    EXPECT_EQ(first->sameAlgorithm(&sha256), 255);

    // The first input lacks its end of contents, the second stops inside the object identifier,
    // and the third declares 12 bytes where 11 are present.
    for (const char* broken : {"31 80 30 09 06 05 2B 0E 03 02 1A 05 00", "31 80 30 09 06 05 2B 0E",
                               "31 0C 30 09 06 05 2B 0E 03 02 1A 05 00"}) {
        Der in{std::string(broken)};
        DigestAlgorithmIdentifiers refused;
        EXPECT_EQ(refused.decode(&in.buffer), 0) << broken;
    }
}

// The digest algorithms of a streamed CMS signature made by openssl.
TEST(DigestAlgorithmIdentifiers, StreamedCmsFromOpenssl) {
    TempDir dir;
    TestSigner signer = makeTestSigner(dir);
    writeFile(dir.file("content"), "content to sign\n");
    // With -stream openssl writes the outer layers with indefinite lengths. The digest is not a
    // default of the test, so finding sha384 below shows that the set was really read from this
    // signature.
    runOk({"openssl", "cms", "-sign", "-stream", "-binary", "-md", "sha384", "-outform", "DER",
           "-in", dir.file("content"), "-signer", signer.certificate, "-inkey", signer.key, "-out",
           dir.file("signed.der")});
    Der cms(readFile(dir.file("signed.der")));
    Buffer& b = cms.buffer;
    // The outer headers may be indefinite, so they are entered and never skipped; the elements
    // skipped are the short primitive ones between them.
    enter(b);        // ContentInfo
    skipElement(b);  // contentType
    enter(b);        // [0]
    enter(b);        // SignedData
    skipElement(b);  // version
    // The digest set itself has a definite length even here, as roundTrip needs in order to find
    // the same bytes again.
    auto set = roundTrip<DigestAlgorithmIdentifiers>(b, "digestAlgorithms");
    ASSERT_EQ(set->getCount(), 1);
    std::unique_ptr<AlgorithmIdentifier> sha384(set->getCopy(0));
    EXPECT_EQ(ownedText(sha384->getAlgorithmText()), "2.16.840.1.101.3.4.2.2");
}
