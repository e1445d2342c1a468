// Signatures inside envelopes. Attribute certificates (v1 and v2) and PKCS#6 extended certificates:
// those asn1crypto builds and openssl signs decode, re-encode byte for byte and verify through the
// built-in token; ours, signed with a softhsm2 key, pass openssl dgst -verify. The CRL lists of
// PKCS#7 signed data keep the digest of every CRL for its verification.
#include "AlgorithmIdentifier.h"
#include "AttCertIssuer.h"
#include "AttCertIssuerSerial.h"
#include "AttCertValidityPeriod.h"
#include "AttributeCertificate.h"
#include "AttributeCertificateV1.h"
#include "BitString.h"
#include "Certificate.h"
#include "CertificateRevocationLists.h"
#include "CmsTestSupport.h"
#include "DeviceTestSupport.h"
#include "ExtendedCertificate.h"
#include "Holder.h"
#include "TBSCertificate.h"

#include <functional>

using namespace peerkit;

namespace {

const char* const sha256WithRsa = "1.2.840.113549.1.1.11";

class AttributeCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        peers.fixtures({"attribute-certificates", peers.caCertificate(), peers.caKey(),
                        peers.signerCertificate(), dir.file("v1.der"), dir.file("v2.der")});
        peers.fixtures({"extended-certificate", peers.caKey(), peers.signerCertificate(),
                        dir.file("extended.der")});
        Certificate ca;
        ASSERT_EQ(decodeAll(ca, certificateDer(dir, peers.caCertificate())), 1);
        caKey.reset(ca.peekTbsCertificate()->getSubjectPublicKeyInfo());
    }

    TempDir dir;
    CmsPeers peers{dir};
    std::unique_ptr<SubjectPublicKeyInfo> caKey;
    BuiltInDevice builtIn;
};

// The three kinds, each checked the same way: decoded with the digest of the received info, the
// signature openssl made verifies; a copy has no digest and does not; one changed byte of the
// info fails.
template <class T>
void checkOpensslSignature(const Bytes& der, CryptoDevice* device, const SubjectPublicKeyInfo* key,
                           size_t infoByte) {
    std::unique_ptr<T> decoded = decodeWithDigest<T>(device, der);
    EXPECT_EQ(encodeAll(*decoded), der);
    EXPECT_EQ(decoded->verifySignature(device, key), 255);
    std::unique_ptr<T> copy(decoded->clone());
    EXPECT_EQ(encodeAll(*copy), der);
    EXPECT_EQ(copy->peekTbsDigest(), nullptr);
    EXPECT_EQ(copy->verifySignature(device, key), 0);

    Bytes changed = der;
    changed[infoByte] ^= 0x01;
    std::unique_ptr<T> damaged = decodeWithDigest<T>(device, changed);
    EXPECT_EQ(damaged->verifySignature(device, key), 0);

    // The same under the implicit tag a certificate set gives it.
    Bytes tagged = der;
    tagged[0] = 0xA2;
    SecureBuffer in(device, 10);
    in.assign(tagged.data(), uint32_t(tagged.size()));
    T underTag;
    ASSERT_EQ(underTag.decodeTaggedWithTbsDigest(0xA2, &in), 1);
    EXPECT_EQ(underTag.verifySignature(device, key), 255);
    Buffer out;
    underTag.encodeTagged(0xA2, &out);
    EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getLength()), tagged);
}

// The offset of the last byte of the element's first component (the info's last byte).
size_t lastInfoByte(const std::string& path) {
    for (const Asn1Line& line : asn1parse(path))
        if (line.depth == 1)
            return line.offset + line.headerLength + line.length - 1;
    ADD_FAILURE() << "no info in " << path;
    return 0;
}

TEST_F(AttributeCertificates, OpensslSignaturesVerifyOverTheReceivedInfo) {
    for (const char* name : {"v1.der", "v2.der", "extended.der"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        const Bytes der = readFile(path);
        const size_t infoByte = lastInfoByte(path);
        if (std::string(name) == "v1.der")
            checkOpensslSignature<AttributeCertificateV1>(der, &builtIn.device, caKey.get(),
                                                          infoByte);
        else if (std::string(name) == "v2.der")
            checkOpensslSignature<AttributeCertificate>(der, &builtIn.device, caKey.get(),
                                                        infoByte);
        else
            checkOpensslSignature<ExtendedCertificate>(der, &builtIn.device, caKey.get(), infoByte);
    }
}

TEST_F(AttributeCertificates, FieldsAreThoseAsn1cryptoWrote) {
    AttributeCertificate v2;
    ASSERT_EQ(decodeAll(v2, readFile(dir.file("v2.der"))), 1);
    const AttributeCertificateInfo* info = v2.peekAcinfo();
    EXPECT_EQ(info->getVersion(), 1);
    ASSERT_NE(info->peekHolder()->peekBaseCertificateID(), nullptr);
    std::unique_ptr<char[]> holderSerial(
        info->peekHolder()->peekBaseCertificateID()->getSerialText(16));
    EXPECT_STREQ(holderSerial.get(), "0102030405");
    EXPECT_EQ(info->peekHolder()->peekEntityName(), nullptr);
    // The issuer in v2Form holding only issuerName.
    EXPECT_NE(info->peekIssuer()->peekIssuerName(), nullptr);
    EXPECT_EQ(info->peekIssuer()->peekBaseCertificateID(), nullptr);
    std::unique_ptr<char[]> serial(info->getSerialNumberText(16));
    EXPECT_STREQ(serial.get(), "2A01");
    std::unique_ptr<char[]> notBefore(info->peekAttrCertValidityPeriod()->getNotBeforeTime());
    EXPECT_STREQ(notBefore.get(), "20250101000000Z");

    AttributeCertificateV1 v1;
    const Bytes v1Der = readFile(dir.file("v1.der"));
    ASSERT_EQ(decodeAll(v1, v1Der), 1);
    // Version 0 is not written: the info starts with the [1] subject.
    EXPECT_EQ(v1.peekAcInfo()->getVersion(), 0);
    const Bytes v1Info = encodeAll(*v1.peekAcInfo());
    const size_t header = v1Info[1] & 0x80 ? 2 + (v1Info[1] & 0x7F) : 2;
    EXPECT_EQ(v1Info[header], 0xA1);
    EXPECT_NE(v1.peekAcInfo()->peekSubjectName(), nullptr);
    EXPECT_EQ(v1.peekAcInfo()->peekBaseCertificateID(), nullptr);
    EXPECT_NE(v1.peekAcInfo()->peekIssuer(), nullptr);
    EXPECT_EQ(v1.peekAcInfo()->getIssuerUniqueIDLength(), 3u);
}

// The DER of what our signAndEncode wrote, split by openssl into info and signature, and the
// signature judged by openssl dgst with the signing key.
void expectOpensslAccepts(const TempDir& dir, const Bytes& written,
                          const SubjectPublicKeyInfo& key) {
    const std::string path = derPath(dir, "ours.der", written);
    std::vector<Asn1Line> lines = asn1parse(path);
    std::vector<Asn1Line> top;
    for (const Asn1Line& line : lines)
        if (line.depth == 1)
            top.push_back(line);
    ASSERT_EQ(top.size(), 3u);
    std::string info = derPath(dir, "info.der", elementBytes(written, top[0]));
    Bytes bitString = elementBytes(written, top[2]);
    // BIT STRING header and its unused-bits byte.
    std::string signature = derPath(
        dir, "signature.bin", Bytes(bitString.begin() + top[2].headerLength + 1, bitString.end()));
    std::string spki = derPath(dir, "key.der", derOf(key));
    runOk(
        {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", spki, "-out", dir.file("key.pem")});
    EXPECT_EQ(runOk({"openssl", "dgst", "-sha256", "-verify", dir.file("key.pem"), "-signature",
                     signature, info}),
              "Verified OK\n");
}

template <class T, class Info>
std::unique_ptr<T> unsignedCopy(const std::string& path,
                                const std::function<Info*(const T&)>& infoOf,
                                const std::function<void(T&, const Info*)>& setInfo) {
    T decoded;
    EXPECT_EQ(decodeAll(decoded, readFile(path)), 1);
    std::unique_ptr<Info> info(infoOf(decoded));
    auto fresh = std::make_unique<T>();
    setInfo(*fresh, info.get());
    AlgorithmIdentifier algorithm(sha256WithRsa);
    fresh->setSignatureAlgorithm(&algorithm);
    return fresh;
}

TEST_F(AttributeCertificates, OursSignedWithATokenKeyPassOpenssl) {
    SoftHsmSigner signer;
    CryptoDevice* device = signer.device.device.get();
    {
        auto v2 = unsignedCopy<AttributeCertificate, AttributeCertificateInfo>(
            dir.file("v2.der"), [](const AttributeCertificate& c) { return c.getAcinfo(); },
            [](AttributeCertificate& c, const AttributeCertificateInfo* i) { c.setAcinfo(i); });
        SecureBuffer work(device, 10);
        ASSERT_EQ(v2->signAndEncode(&work), 255);
        expectOpensslAccepts(dir, Bytes(work.getData(), work.getData() + work.getLength()),
                             *signer.key);
        // Signed once: encoding again writes the same signature without signing.
        SecureBuffer again(device, 10);
        ASSERT_EQ(v2->signAndEncode(&again), 255);
        EXPECT_EQ(Bytes(again.getData(), again.getData() + again.getLength()),
                  Bytes(work.getData(), work.getData() + work.getLength()));
    }
    {
        auto v1 = unsignedCopy<AttributeCertificateV1, AttributeCertificateInfoV1>(
            dir.file("v1.der"), [](const AttributeCertificateV1& c) { return c.getAcInfo(); },
            [](AttributeCertificateV1& c, const AttributeCertificateInfoV1* i) { c.setAcInfo(i); });
        SecureBuffer work(device, 10);
        ASSERT_EQ(v1->signAndEncodeTagged(0xA1, &work), 255);
        Bytes written(work.getData(), work.getData() + work.getLength());
        ASSERT_EQ(written[0], 0xA1);
        // Read back under its tag; as a SEQUENCE it is what openssl judges.
        AttributeCertificateV1 back;
        work.setPosition(0);
        ASSERT_EQ(back.decodeTagged(0xA1, &work), 1);
        written[0] = 0x30;
        expectOpensslAccepts(dir, written, *signer.key);
    }
    {
        auto extended = unsignedCopy<ExtendedCertificate, ExtendedCertificateInfo>(
            dir.file("extended.der"),
            [](const ExtendedCertificate& c) { return c.getExtendedCertificateInfo(); },
            [](ExtendedCertificate& c, const ExtendedCertificateInfo* i) {
                c.setExtendedCertificateInfo(i);
            });
        SecureBuffer work(device, 10);
        const Bytes before = {0x01, 0x02, 0x03};
        work.assign(before.data(), uint32_t(before.size()));
        ASSERT_EQ(extended->encodeWithSignature(&work), 255);
        // What the buffer held stays in front, and no trace of the signed info is left.
        Bytes written(work.getData(), work.getData() + work.getLength());
        ASSERT_EQ(Bytes(written.begin(), written.begin() + 3), before);
        EXPECT_EQ(written.size(), 3 + encodeAll(*extended).size());
        expectOpensslAccepts(dir, Bytes(written.begin() + 3, written.end()), *signer.key);
    }
    // Without a key that can sign for the algorithm nothing is written.
    AttributeCertificate unsignable;
    AttributeCertificateInfo info;
    unsignable.setAcinfo(&info);
    AlgorithmIdentifier unknown("1.2.3.4");
    unsignable.setSignatureAlgorithm(&unknown);
    SecureBuffer work(device, 10);
    EXPECT_EQ(unsignable.signAndEncode(&work), 0);
    EXPECT_EQ(work.getLength(), 0u);
}

TEST_F(AttributeCertificates, CrlListsKeepTheDigestOfEveryCrl) {
    const Bytes crl = readFile(peers.crlDer());
    Bytes twice = crl;
    twice.insert(twice.end(), crl.begin(), crl.end());
    ASSERT_LT(twice.size(), 0x10000u);
    Bytes definite = {0x31, 0x82, uint8_t(twice.size() >> 8), uint8_t(twice.size())};
    definite.insert(definite.end(), twice.begin(), twice.end());
    Bytes indefinite = {0xA1, 0x80};
    indefinite.insert(indefinite.end(), twice.begin(), twice.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    for (const auto& [der, tag] : {std::pair{definite, 0x31}, std::pair{indefinite, 0xA1}}) {
        SecureBuffer in(&builtIn.device, 10);
        in.assign(der.data(), uint32_t(der.size()));
        CertificateRevocationLists lists;
        ASSERT_EQ(tag == 0x31 ? lists.decodeWithTbsDigest(&in)
                              : lists.decodeTaggedWithTbsDigest(uint8_t(tag), &in),
                  1);
        EXPECT_EQ(in.getPosition(), der.size());
        ASSERT_EQ(lists.getCount(), 2);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(lists.peekAt(i)->verifySignature(&builtIn.device, caKey.get()), 255);
    }
}

}  // namespace
