// Envelopes beyond what openssl cms writes: BER rewrites of its streamed output, a version 5 signed
// data carrying every certificate and revocation format (built with asn1crypto), copies that
// outlive the file they were read from, and damaged input of every kind.
#include "AttributeCertificate.h"
#include "AttributeCertificateV1.h"
#include "Attributes.h"
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateList.h"
#include "CertificateRevocationLists.h"
#include "CertificateSet.h"
#include "CmsTestSupport.h"
#include "ContentInfo.h"
#include "DigestAlgorithmIdentifiers.h"
#include "EncapsulatedContentInfo.h"
#include "EncryptedContentInfo.h"
#include "EncryptedData.h"
#include "ExtendedCertificate.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "OtherCertificateFormat.h"
#include "OtherRevocationInfoFormat.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfos.h"
#include "PlainData.h"
#include "RevocationInfoChoices.h"
#include "SignerInfos.h"
#include "ValueTestSupport.h"

using namespace peerkit;

namespace {

const char* const signatureTimeStamp = "1.2.840.113549.1.9.16.2.14";
const char* const ocspResponseFormat = "1.3.6.1.5.5.7.16.2";

class CmsBer : public ::testing::Test {
protected:
    TempDir dir;
    CmsPeers peers{dir};

    std::string document(const std::string& name) {
        runOk({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", name,
               "-out", dir.file("extracted")});
        return dir.file("extracted");
    }
};

// Every signer of a CMS signed data carries the time-stamp token as an unsigned attribute.
void expectTimeStampedSigners(const CMSSignedData& signedData, int signers) {
    ASSERT_NE(signedData.peekSignerInfos(), nullptr);
    ASSERT_EQ(signedData.peekSignerInfos()->getCount(), signers);
    for (int i = 0; i < signers; ++i) {
        const Attributes* unsignedAttrs =
            signedData.peekSignerInfos()->peekAt(i)->peekUnsignedAttrs();
        ASSERT_NE(unsignedAttrs, nullptr);
        ASSERT_EQ(unsignedAttrs->getCount(), 1);
        EXPECT_EQ(unsignedAttrs->hasTypeAt(0, signatureTimeStamp), 255);
    }
}

// Rewrites of `openssl cms -sign -stream -keyid` output, each with the time-stamp token added to
// the signer: every list, signer info and encapsulated content read in either length form keeps
// all it holds, and the DER written back still verifies with openssl.
TEST_F(CmsBer, BerRewritesKeepEverySignerAttributeAndCertificate) {
    const std::string streamed = peers.sign("streamed.der", {"-nodetach", "-stream", "-keyid"});
    const std::string prefix = dir.file("ber");
    peers.fixtures({"ber-variants", streamed, peers.timeStampToken(), prefix});
    const Bytes signer = certificateDer(dir, peers.signerCertificate());
    for (const std::string variant :
         {"signer-set", "signer-info", "explicit-certificates", "encapsulated"}) {
        SCOPED_TRACE(variant);
        const Bytes file = readFile(prefix + "-" + variant + ".der");
        for (bool inPlace : {false, true}) {
            auto decoded = decodeCms(file, inPlace);
            ASSERT_EQ(decoded->result, 1);
            EXPECT_EQ(decoded->buffer.getPosition(), file.size());
            auto* signedData = dynamic_cast<const CMSSignedData*>(decoded->info->peekContent());
            ASSERT_NE(signedData, nullptr);
            expectTimeStampedSigners(*signedData, 1);
            ASSERT_NE(signedData->peekCertificates(), nullptr);
            ASSERT_EQ(signedData->peekCertificates()->getCount(), 1);
            EXPECT_EQ(encodeAll(*signedData->peekCertificates()->peekAt(0)->peekCertificate()),
                      signer);
            uint32_t length;
            const unsigned char* content = documentOf(*decoded->info, &length);
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(Bytes(content, content + length), peers.document());

            std::string rewritten = derPath(dir, variant + ".der", encodeAll(*decoded->info));
            EXPECT_EQ(readFile(document(rewritten)), peers.document());
            std::string printed =
                runOk({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", rewritten});
            EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
        }
    }
}

// A version 5 signed data whose certificates hold every choice and whose crls hold a CRL and an
// OCSP response: every element is read in step and written back unchanged.
TEST_F(CmsBer, VersionFiveWithEveryCertificateAndRevocationFormatRoundTrips) {
    const std::string v1 = dir.file("v1.der"), v2 = dir.file("v2.der");
    const std::string extended = dir.file("extended.der"), out = dir.file("v5.der");
    peers.fixtures({"attribute-certificates", peers.caCertificate(), peers.caKey(),
                    peers.signerCertificate(), v1, v2});
    peers.fixtures({"extended-certificate", peers.caKey(), peers.signerCertificate(), extended});
    peers.fixtures({"version-five", peers.signerCertificate(), peers.signerKey(), v1, v2, extended,
                    peers.crlDer(), peers.ocspResponse(), peers.timeStampToken(), out});
    const Bytes file = readFile(out);
    for (bool inPlace : {false, true}) {
        auto decoded = decodeCms(file, inPlace);
        ASSERT_EQ(decoded->result, 1);
        EXPECT_EQ(decoded->buffer.getPosition(), file.size());
        auto* signedData = dynamic_cast<const CMSSignedData*>(decoded->info->peekContent());
        ASSERT_NE(signedData, nullptr);
        EXPECT_EQ(signedData->getVersion(), 5);
        EXPECT_EQ(encodeAll(*decoded->info), file);

        const CertificateSet* certificates = signedData->peekCertificates();
        ASSERT_NE(certificates, nullptr);
        ASSERT_EQ(certificates->getCount(), 5);
        EXPECT_EQ(encodeAll(*certificates->peekAt(0)->peekCertificate()),
                  certificateDer(dir, peers.signerCertificate()));
        // asn1crypto writes the SET OF in DER order: by tag.
        ASSERT_NE(certificates->peekAt(1)->peekExtendedCertificate(), nullptr);
        EXPECT_EQ(encodeAll(*certificates->peekAt(1)->peekExtendedCertificate()),
                  readFile(extended));
        ASSERT_NE(certificates->peekAt(2)->peekV1AttrCert(), nullptr);
        EXPECT_EQ(encodeAll(*certificates->peekAt(2)->peekV1AttrCert()), readFile(v1));
        ASSERT_NE(certificates->peekAt(3)->peekV2AttrCert(), nullptr);
        EXPECT_EQ(encodeAll(*certificates->peekAt(3)->peekV2AttrCert()), readFile(v2));
        EXPECT_EQ(certificates->peekAt(3)->peekCertificate(), nullptr);
        const OtherCertificateFormat* other = certificates->peekAt(4)->peekOther();
        ASSERT_NE(other, nullptr);
        std::unique_ptr<char[]> otherFormat(other->getOtherCertFormatText());
        EXPECT_STREQ(otherFormat.get(), "1.3.6.1.4.1.99999.1");
        EXPECT_EQ(Bytes(other->peekValue(), other->peekValue() + other->getValueLength()),
                  fromHex("3006020101040141"));

        const RevocationInfoChoices* crls = signedData->peekCrls();
        ASSERT_NE(crls, nullptr);
        ASSERT_EQ(crls->getCount(), 2);
        ASSERT_NE(crls->peekAt(0)->peekCrl(), nullptr);
        EXPECT_EQ(encodeAll(*crls->peekAt(0)->peekCrl()), readFile(peers.crlDer()));
        const OtherRevocationInfoFormat* ocsp = crls->peekAt(1)->peekOther();
        ASSERT_NE(ocsp, nullptr);
        std::unique_ptr<char[]> format(ocsp->getOtherRevInfoFormatText());
        EXPECT_STREQ(format.get(), ocspResponseFormat);
        std::unique_ptr<unsigned char[]> response(ocsp->getOtherRevInfo());
        EXPECT_EQ(Bytes(response.get(), response.get() + ocsp->getOtherRevInfoLength()),
                  readFile(peers.ocspResponse()));
        expectTimeStampedSigners(*signedData, 1);

        // Clones and the list copies carry the same bytes.
        std::unique_ptr<ContentInfo> copy(decoded->info->clone());
        EXPECT_EQ(encodeAll(*copy), file);
    }
}

// Forms signing products write and openssl reads, each made from an openssl envelope by the
// fixture script and judged by openssl first.

// Version 1 with an OCSP response among its crls, as another revocation format: the field is read
// whole, in order, and written back unchanged.
TEST_F(CmsBer, VersionOneWithAnOcspResponseAmongItsCrls) {
    const std::string signedFile = peers.sign("cades.der", {"-nodetach", "-cades"});
    const std::string out = dir.file("with-ocsp.der");
    peers.fixtures({"add-revocation-info", signedFile, peers.crlDer(), peers.ocspResponse(), out});
    runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", out, "-CAfile",
           peers.caCertificate(), "-out", dir.file("verified")});
    const Bytes file = readFile(out);
    for (bool inPlace : {false, true}) {
        auto decoded = decodeCms(file, inPlace);
        ASSERT_EQ(decoded->result, 1) << inPlace;
        auto* signedData = dynamic_cast<const PKCS7SignedData*>(decoded->info->peekContent());
        ASSERT_NE(signedData, nullptr);
        EXPECT_EQ(signedData->getVersion(), 1);
        EXPECT_EQ(signedData->peekCrls(), nullptr);
        const RevocationInfoChoices* revocation = signedData->peekRevocationInfo();
        ASSERT_NE(revocation, nullptr);
        ASSERT_EQ(revocation->getCount(), 2);
        ASSERT_NE(revocation->peekAt(0)->peekCrl(), nullptr);
        EXPECT_EQ(encodeAll(*revocation->peekAt(0)->peekCrl()), readFile(peers.crlDer()));
        const OtherRevocationInfoFormat* ocsp = revocation->peekAt(1)->peekOther();
        ASSERT_NE(ocsp, nullptr);
        EXPECT_EQ(ownedText(ocsp->getOtherRevInfoFormatText()), ocspResponseFormat);
        EXPECT_EQ(Bytes(ocsp->peekValue(), ocsp->peekValue() + ocsp->getValueLength()),
                  readFile(peers.ocspResponse()));
        ASSERT_NE(signedData->peekSignerInfos(), nullptr);
        EXPECT_EQ(signedData->peekSignerInfos()->getCount(), 1);
        EXPECT_EQ(encodeAll(*decoded->info), file);
        std::unique_ptr<ContentInfo> copy(decoded->info->clone());
        EXPECT_EQ(encodeAll(*copy), file);
    }
    // Set in place of one another, the two forms of the field write one [1].
    PKCS7SignedData built;
    CertificateRevocationLists lists;
    built.setCrls(&lists);
    RevocationInfoChoices choices;
    built.setRevocationInfo(&choices);
    EXPECT_EQ(built.peekCrls(), nullptr);
    EXPECT_NE(built.peekRevocationInfo(), nullptr);
    built.setCrls(&lists);
    EXPECT_EQ(built.peekRevocationInfo(), nullptr);
}

// Version 1 around a content of another type than data (the time-stamp token rewritten to version
// 1, as some authorities issue it, and a private type): the content's type and octets are kept,
// in place when decoded in place.
TEST_F(CmsBer, VersionOneOfAnotherContentTypeKeepsItsOctets) {
    struct Case {
        std::string what;
        std::string signedFile;
        std::string type;
        std::vector<std::string> check;  // openssl's verification, extracting the content
    } cases[] = {
        {"time-stamp token",
         peers.timeStampToken(),
         "1.2.840.113549.1.9.16.1.4",
         {"openssl", "ts", "-verify", "-token_in", "-data", peers.documentPath(), "-CAfile",
          peers.file("tsa.pem"), "-in"}},
        {"private type",
         peers.sign("private.der", {"-nodetach", "-econtent_type", "1.3.6.1.4.1.99999.3"}),
         "1.3.6.1.4.1.99999.3",
         {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-CAfile",
          peers.caCertificate(), "-in"}},
    };
    for (const Case& c : cases) {
        // The content as the CMS form carries it, extracted by openssl.
        runOk({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
               c.signedFile, "-out", dir.file("content")});
        const Bytes content = readFile(dir.file("content"));
        const std::string out = dir.file("version-one.der");
        peers.fixtures({"set-version", c.signedFile, "1", out});
        std::vector<std::string> check = c.check;
        check.push_back(out);
        runOk(check);
        const Bytes file = readFile(out);
        for (bool inPlace : {false, true}) {
            auto decoded = decodeCms(file, inPlace);
            ASSERT_EQ(decoded->result, 1) << c.what;
            auto* signedData = dynamic_cast<const PKCS7SignedData*>(decoded->info->peekContent());
            ASSERT_NE(signedData, nullptr) << c.what;
            EXPECT_EQ(signedData->getVersion(), 1);
            const ContentInfo* inner = signedData->peekContentInfo();
            EXPECT_EQ(ownedText(inner->getContentType()), c.type) << c.what;
            auto* octets = dynamic_cast<const PlainData*>(inner->peekContent());
            ASSERT_NE(octets, nullptr) << c.what;
            EXPECT_EQ(Bytes(octets->peekData(), octets->peekData() + octets->getLength()), content)
                << c.what;
            EXPECT_EQ(octets->isDataBorrowed(), inPlace) << c.what;
            ASSERT_NE(signedData->peekSignerInfos(), nullptr) << c.what;
            EXPECT_EQ(signedData->peekSignerInfos()->getCount(), 1) << c.what;
            EXPECT_EQ(encodeAll(*decoded->info), file) << c.what;
        }
    }
}

// A time-stamp token whose certificates hold a version 2 attribute certificate under [1], the
// layout of RFC 3369, beside a version 1 one: both are read as what they are, the signer is read,
// and both are written back under [1].
TEST_F(CmsBer, VersionTwoAttributeCertificateUnderOne) {
    const std::string v1 = dir.file("v1.der"), v2 = dir.file("v2.der");
    peers.fixtures({"attribute-certificates", peers.caCertificate(), peers.caKey(),
                    peers.signerCertificate(), v1, v2});
    const std::string withV2 = dir.file("token-v2.der"), withBoth = dir.file("token-both.der");
    peers.fixtures({"add-certificate", peers.timeStampToken(), v2, withV2, "A1"});
    peers.fixtures({"add-certificate", withV2, v1, withBoth, "A1"});
    runOk({"openssl", "cms", "-verify", "-binary", "-purpose", "any", "-inform", "DER", "-in",
           withBoth, "-CAfile", peers.file("tsa.pem"), "-out", dir.file("tstinfo")});
    const Bytes file = readFile(withBoth);
    for (bool inPlace : {false, true}) {
        auto decoded = decodeCms(file, inPlace);
        ASSERT_EQ(decoded->result, 1) << inPlace;
        auto* signedData = dynamic_cast<const CMSSignedData*>(decoded->info->peekContent());
        ASSERT_NE(signedData, nullptr);
        const CertificateSet* certificates = signedData->peekCertificates();
        ASSERT_NE(certificates, nullptr);
        ASSERT_EQ(certificates->getCount(), 3);
        EXPECT_NE(certificates->peekAt(0)->peekCertificate(), nullptr);
        ASSERT_NE(certificates->peekAt(1)->peekV2AttrCert(), nullptr);
        EXPECT_EQ(certificates->peekAt(1)->peekV1AttrCert(), nullptr);
        EXPECT_EQ(encodeAll(*certificates->peekAt(1)->peekV2AttrCert()), readFile(v2));
        ASSERT_NE(certificates->peekAt(2)->peekV1AttrCert(), nullptr);
        EXPECT_EQ(encodeAll(*certificates->peekAt(2)->peekV1AttrCert()), readFile(v1));
        ASSERT_NE(signedData->peekSignerInfos(), nullptr);
        EXPECT_EQ(signedData->peekSignerInfos()->getCount(), 1);
        EXPECT_EQ(encodeAll(*decoded->info), file);
        std::unique_ptr<CertificateChoices> copy(certificates->getCopy(1));
        Buffer out;
        copy->encode(&out);
        EXPECT_EQ(out.getData()[0], 0xA1);
        copy->setV2AttrCert(copy->peekV2AttrCert());
        out.clear();
        copy->encode(&out);
        EXPECT_EQ(out.getData()[0], 0xA2);
    }
}

// A copy of what an in-place decode left in the file buffer owns its octets, so that it can
// outlive that buffer: the document, the encapsulated content and the encrypted content.
TEST_F(CmsBer, CopiesOfInPlaceContentOutliveTheFileBuffer) {
    const std::string encryptedOpenssl =
        peers.cms("encrypted-openssl.der", {"-EncryptedData_encrypt", "-des3", "-secretkey",
                                            "000102030405060708090A0B0C0D0E0F1011121314151617",
                                            "-binary", "-in", peers.documentPath()});
    peers.fixtures({"sequence-iv", encryptedOpenssl, dir.file("encrypted.der")});
    for (const std::string& path :
         {peers.sign("attached.der", {"-nodetach"}),
          peers.sign("keyid.der", {"-nodetach", "-keyid"}),
          peers.cms("data.der", {"-data_create", "-binary", "-in", peers.documentPath()}),
          dir.file("encrypted.der")}) {
        SCOPED_TRACE(path);
        const Bytes file = readFile(path);
        auto decoded = decodeCms(file, true);
        ASSERT_EQ(decoded->result, 1);
        std::unique_ptr<ContentInfo> infoCopy(decoded->info->clone());
        std::unique_ptr<Content> contentCopy(decoded->info->getContent());
        decoded.reset();
        // Had the copies kept pointers into the freed buffer, the sanitizer would stop here.
        EXPECT_EQ(encodeAll(*infoCopy), file);
        Buffer out;
        contentCopy->encode(&out);
        EXPECT_EQ(out.getLength(), contentCopy->encodedLength(&out));
        uint32_t length;
        if (const unsigned char* content = documentOf(*infoCopy, &length)) {
            EXPECT_EQ(Bytes(content, content + length), peers.document());
        }
    }
}

// openssl -stream encrypted data: every indefinite header has its end-of-contents read, so the
// content ends exactly where openssl's does and the envelope around it closes.
TEST_F(CmsBer, StreamedEncryptedDataEndsInStep) {
    const std::string encryptedOpenssl =
        peers.cms("encrypted-openssl.der", {"-EncryptedData_encrypt", "-des3", "-secretkey",
                                            "000102030405060708090A0B0C0D0E0F1011121314151617",
                                            "-binary", "-stream", "-in", peers.documentPath()});
    peers.fixtures({"sequence-iv", encryptedOpenssl, dir.file("encrypted.der")});
    const Bytes file = readFile(dir.file("encrypted.der"));
    // 30 80 06 09 <oid> A0 80: the EncryptedData starts at 15 and ends before the last 4 bytes.
    for (bool inPlace : {false, true}) {
        Buffer in;
        in.assign(file.data(), uint32_t(file.size()));
        in.setPosition(15);
        EncryptedData encrypted;
        ASSERT_EQ(inPlace ? encrypted.decodeInPlace(&in) : encrypted.decode(&in), 1);
        EXPECT_EQ(in.getPosition(), file.size() - 4);
    }
}

// The bytes of the file with the content of its first [0] at the given depth replaced by bytes
// that are no certificate.
Bytes withGarbageCertificates(const std::string& path, int depth) {
    Bytes file = readFile(path);
    for (const Asn1Line& line : asn1parse(path)) {
        if (line.depth == depth && line.text.find("cont [ 0 ]") != std::string::npos) {
            std::fill(file.begin() + line.offset + line.headerLength,
                      file.begin() + line.offset + line.headerLength + line.length, 0x05);
            return file;
        }
    }
    ADD_FAILURE() << "no certificates in " << path;
    return file;
}

TEST_F(CmsBer, UnreadableCertificatesGiveTwoWithTheContentComplete) {
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"attached", {"-nodetach"}},
             {"keyid", {"-nodetach", "-keyid"}},
             {"stream", {"-nodetach", "-stream"}}}) {
        SCOPED_TRACE(name);
        const Bytes file = withGarbageCertificates(peers.sign(name + ".der", extra), 3);
        for (bool inPlace : {false, true}) {
            auto decoded = decodeCms(file, inPlace);
            EXPECT_EQ(decoded->result, 2);
            auto* signedData = dynamic_cast<const SignedData*>(decoded->info->peekContent());
            ASSERT_NE(signedData, nullptr);
            ASSERT_NE(signedData->peekDigestAlgorithms(), nullptr);
            EXPECT_EQ(signedData->peekDigestAlgorithms()->getCount(), 1);
            uint32_t length;
            const unsigned char* content = documentOf(*decoded->info, &length);
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(Bytes(content, content + length), peers.document());
            if (auto* cms = dynamic_cast<const CMSSignedData*>(signedData)) {
                EXPECT_EQ(cms->peekSignerInfos(), nullptr);
                EXPECT_EQ(cms->peekCrls(), nullptr);
            }
            if (auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(signedData)) {
                EXPECT_EQ(pkcs7->peekSignerInfos(), nullptr);
                EXPECT_EQ(pkcs7->peekCrls(), nullptr);
            }
        }
    }
}

// The certificates of streamed envelopes rewritten to indefinite length (A0 80 ... 00 00, the same
// size as A0 82 ...): the whole file decodes with every certificate, and a copy cut anywhere inside
// them fails rather than giving 2.
TEST_F(CmsBer, IndefiniteCertificatesCutShortFail) {
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"stream", {"-nodetach", "-stream"}},
             {"stream-keyid", {"-nodetach", "-stream", "-keyid"}}}) {
        SCOPED_TRACE(name);
        const std::string path = peers.sign(name + ".der", extra);
        const Bytes file = readFile(path);
        Bytes rewritten;
        uint32_t start = 0, end = 0;
        for (const Asn1Line& line : asn1parse(path)) {
            if (line.depth == 3 && line.text.find("cont [ 0 ]") != std::string::npos) {
                ASSERT_EQ(line.headerLength, 4u);
                start = line.offset;
                end = line.offset + line.headerLength + line.length;
                rewritten.assign(file.begin(), file.begin() + start);
                rewritten.insert(rewritten.end(), {0xA0, 0x80});
                rewritten.insert(rewritten.end(), file.begin() + start + 4, file.begin() + end);
                rewritten.insert(rewritten.end(), {0x00, 0x00});
                rewritten.insert(rewritten.end(), file.begin() + end, file.end());
                break;
            }
        }
        ASSERT_EQ(rewritten.size(), file.size());
        for (bool inPlace : {false, true}) {
            auto whole = decodeCms(rewritten, inPlace);
            EXPECT_EQ(whole->result, 1);
            auto original = decodeCms(file, inPlace);
            EXPECT_EQ(encodeAll(*whole->info), encodeAll(*original->info));
            for (uint32_t cut = start + 2; cut < end; ++cut) {
                const Bytes prefix(rewritten.begin(), rewritten.begin() + cut);
                auto decoded = decodeCms(prefix, inPlace);
                ASSERT_EQ(decoded->result, 0) << cut;
            }
        }
    }
}

// ContentInfo { type, [0] { content } } of the hexadecimal identifier and content.
Bytes contentInfoOf(const std::string& oidHex, const std::string& contentHex) {
    Bytes oid = fromHex(oidHex), content = fromHex(contentHex);
    Bytes explicitTag = {0xA0, uint8_t(content.size())};
    explicitTag.insert(explicitTag.end(), content.begin(), content.end());
    Bytes body = {0x06, uint8_t(oid.size())};
    body.insert(body.end(), oid.begin(), oid.end());
    body.insert(body.end(), explicitTag.begin(), explicitTag.end());
    Bytes info = {0x30, uint8_t(body.size())};
    info.insert(info.end(), body.begin(), body.end());
    return info;
}

TEST(CmsDispatch, VersionsAndTypesWithoutAClassFailWithTheTypeKept) {
    const std::string signedOid = "2A864886F70D010702", digestedOid = "2A864886F70D010705";
    struct Case {
        const char* what;
        std::string oid;
        const char* content;
        const char* type;
    } cases[] = {
        {"signed data version 2", signedOid, "3003020102", "1.2.840.113549.1.7.2"},
        {"signed data version 0", signedOid, "3003020100", "1.2.840.113549.1.7.2"},
        {"digested data version 1", digestedOid, "3003020101", "1.2.840.113549.1.7.5"},
        {"digested data version 3", digestedOid, "3003020103", "1.2.840.113549.1.7.5"},
        {"enveloped data", "2A864886F70D010703", "3003020100", "1.2.840.113549.1.7.3"},
        {"a private type", "2A0304", "0500", "1.2.3.4"},
        {"no version", signedOid, "3000", "1.2.840.113549.1.7.2"},
    };
    for (const Case& c : cases) {
        for (bool inPlace : {false, true}) {
            auto decoded = decodeCms(contentInfoOf(c.oid, c.content), inPlace);
            EXPECT_EQ(decoded->result, 0) << c.what;
            EXPECT_EQ(decoded->info->peekContent(), nullptr) << c.what;
            EXPECT_EQ(decoded->info->hasContentType(c.type), 255) << c.what;
        }
    }
    // Without [0] any type decodes, definite or indefinite, with no content.
    for (const char* hex : {"300506032A0304", "308006032A03040000"}) {
        auto decoded = decodeCms(fromHex(hex), false);
        EXPECT_EQ(decoded->result, 1) << hex;
        EXPECT_EQ(decoded->info->peekContent(), nullptr);
        EXPECT_EQ(decoded->buffer.getPosition(), fromHex(hex).size());
    }
}

// The given number of indefinite envelope levels, each opened by the level's bytes and closed by
// its trailer, around a ContentInfo of data without content.
Bytes nestedEnvelope(const std::string& levelHex, const std::string& trailerHex, int levels) {
    const Bytes level = fromHex(levelHex), trailer = fromHex(trailerHex),
                innermost = fromHex("300B06092A864886F70D010701");
    Bytes out;
    for (int i = 0; i < levels; ++i)
        out.insert(out.end(), level.begin(), level.end());
    out.insert(out.end(), innermost.begin(), innermost.end());
    for (int i = 0; i < levels; ++i)
        out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// Envelopes wrapped in envelopes decode up to 32 ContentInfo levels; deeper ones fail instead of
// exhausting the stack.
TEST(CmsDispatch, NestedEnvelopesAreReadUpToADepthLimit) {
    struct Case {
        const char* what;
        const char* level;
        const char* trailer;
    } cases[] = {
        {"digested data", "308006092A864886F70D010705A0803080020100300D06096086480165030402010500",
         "0400000000000000"},
        {"signed data",
         "308006092A864886F70D010702A0803080020101"
         "3100",
         "3100000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto [levels, result] : {std::pair{1, 1}, {31, 1}, {32, 0}, {20000, 0}}) {
            const Bytes der = nestedEnvelope(c.level, c.trailer, levels);
            for (bool inPlace : {false, true}) {
                auto decoded = decodeCms(der, inPlace);
                EXPECT_EQ(decoded->result, result) << levels;
                if (result == 1) {
                    EXPECT_EQ(decoded->buffer.getPosition(), der.size());
                }
            }
        }
    }
}

// Counts the headers read at one position of the data.
class HeaderCountingBuffer : public Buffer {
public:
    explicit HeaderCountingBuffer(uint32_t watchedPosition) : watched(watchedPosition) {}
    int readHeaderForm(unsigned char* tag, uint32_t* length, unsigned char* definite) override {
        if (getPosition() == watched)
            ++reads;
        return Buffer::readHeaderForm(tag, length, definite);
    }
    int reads = 0;

private:
    uint32_t watched;
};

// When the certificates of an inner PKCS#7 signed data cannot be read, the envelopes around it
// stop there with 2: they do not read the inner certificates again as their own.
TEST(CmsDispatch, UnreadableInnerCertificatesAreReadOnce) {
    const std::string level =
        "308006092A864886F70D010702A0803080020101"
        "3100";
    const Bytes garbageCertificates = fromHex("A003050505");
    std::vector<int> reads;
    for (int levels : {1, 6}) {
        Bytes der = nestedEnvelope(level, "3100000000000000", levels);
        // The innermost signed data gets the certificates after its data.
        const uint32_t at = uint32_t(levels * fromHex(level).size() + 13);
        der.insert(der.begin() + at, garbageCertificates.begin(), garbageCertificates.end());
        HeaderCountingBuffer in(at);
        in.assign(der.data(), uint32_t(der.size()));
        ContentInfo info;
        EXPECT_EQ(info.decode(&in), 2) << levels;
        reads.push_back(in.reads);
    }
    EXPECT_GT(reads[0], 0);
    EXPECT_EQ(reads[1], reads[0]);
}

// Every prefix of the envelopes openssl writes fails, and random changes of single bytes never
// make a decoder read outside the data (the sanitizers watch).
TEST_F(CmsBer, TruncatedAndDamagedEnvelopesAreRefusedSafely) {
    std::vector<std::string> paths = {
        peers.sign("attached.der", {"-nodetach"}),
        peers.sign("stream.der", {"-nodetach", "-stream"}),
        peers.sign("keyid.der", {"-nodetach", "-keyid"}),
        peers.timeStampToken(),
    };
    auto random = seededGenerator();
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Bytes file = readFile(path);
        for (size_t n = 0; n < file.size(); ++n) {
            for (bool inPlace : {false, true}) {
                auto decoded = decodeCms(Bytes(file.begin(), file.begin() + n), inPlace);
                ASSERT_EQ(decoded->result, 0) << n;
            }
        }
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = file;
            damaged[random() % damaged.size()] ^= uint8_t(1 + random() % 255);
            auto decoded = decodeCms(damaged, round % 2 == 1);
            if (decoded->result == 1) {
                // What decodes is written and read back the same.
                auto again = decodeCms(encodeAll(*decoded->info), false);
                EXPECT_EQ(again->result, 1);
            }
        }
    }
}

}  // namespace
