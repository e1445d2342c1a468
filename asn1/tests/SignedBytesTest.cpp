// What is verified is what was signed. Certificates whose subject value asn1crypto rewrote after
// the CA signed them (a NUL inside, bytes that are no UTF-8, U+0000 or a cut unit in a BMPString,
// one changed byte) never verify, whichever decoder reads them and inside CAdES and CMS envelopes
// decoded either way, while openssl verify refuses them too; the same values signed by the CA with
// openssl dgst -sign verify everywhere and are written back byte for byte. Certificates, algorithm
// identifiers and signer names in the indefinite length form, which openssl reads, are read and
// the certificates verify over their BER bodies.
#include "AlgorithmIdentifier.h"
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateSet.h"
#include "Certificates.h"
#include "CmsTestSupport.h"
#include "DeviceTestSupport.h"
#include "ExtendedCertificateOrCertificate.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "IssuerAndSerialNumber.h"
#include "Name.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfo.h"
#include "PKCS7SignerInfos.h"
#include "TBSCertificate.h"
#include "ValueTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace peerkit;

namespace {

struct Verdict {
    std::string path;
    unsigned char verified;
};

// A value written where the CA's certificate for "/CN=Fi" holds "Fi": the tag octet and the
// content octets in hex.
struct Value {
    std::string tag;
    std::string content;
};

// Each case is a value the CA signed and the value put in its place afterwards, the signature left
// as it was. The signed values are what a reading that loses bytes would make of the others.
struct Alteration {
    std::string what;
    Value signedValue;
    Value altered;
};

const Alteration alterations[] = {
    {"NUL in PrintableString", {"13", "4669"}, {"13", "466900657669 6C2E6578616D706C65"}},
    {"NUL in IA5String", {"16", "4669"}, {"16", "466900657669 6C2E6578616D706C65"}},
    {"NUL in TeletexString", {"14", "4669"}, {"14", "466900657669 6C2E6578616D706C65"}},
    {"NUL in UTF8String", {"0C", ""}, {"0C", "466900657669 6C"}},
    {"invalid byte in UTF8String", {"0C", "4669"}, {"0C", "4669FF"}},
    {"U+0000 in BMPString", {"05", ""}, {"1E", "004600690000 0078"}},
    {"odd BMPString length", {"1E", "00460069"}, {"1E", "0046006900"}},
    {"changed byte", {"0C", "4669"}, {"0C", "466A"}},
};

std::string compact(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

class SignedBytes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        ca = new TestCa(*dir, "/C=IT/O=Prove/CN=Autorita dei nomi");
        leaf = new std::string(ca->issue("fi", "/CN=Fi", "0x0F"));
        envelopesDir = new TempDir();
        peers = new CmsPeers(*envelopesDir);
        cades = new std::string(peers->sign("cades.der", {"-cades"}));
        keyid = new std::string(peers->sign("keyid.der", {"-keyid"}));
        Certificate caCertificate;
        EXPECT_EQ(decodeAll(caCertificate, certificateDer(*dir, ca->certificate())), 1);
        caKey = caCertificate.peekTbsCertificate()->getSubjectPublicKeyInfo();
    }
    static void TearDownTestSuite() {
        delete caKey;
        delete keyid;
        delete cades;
        delete peers;
        delete envelopesDir;
        delete leaf;
        delete ca;
        delete dir;
    }

    // The CA's certificate for the leaf with the value signed, and with the value put in its
    // place under the same signature.
    static std::pair<Bytes, Bytes> rewritten(const Value& signedValue, const Value& altered) {
        peers->fixtures({"rename-subject", *leaf, ca->key(), signedValue.tag,
                         compact(signedValue.content), altered.tag, compact(altered.content),
                         dir->file("signed.der"), dir->file("altered.der")});
        return {readFile(dir->file("signed.der")), readFile(dir->file("altered.der"))};
    }

    // Whether openssl reads the certificate; when it does, it is left as PEM for opensslVerify.
    static bool opensslReads(const Bytes& der) {
        writeFile(dir->file("checked.der"), der);
        return run({"openssl", "x509", "-inform", "DER", "-in", dir->file("checked.der"), "-out",
                    dir->file("checked.pem")})
                   .status == 0;
    }
    // openssl verify of the certificate against the CA: 0 when it reads and verifies it.
    static int opensslVerify(const Bytes& der) {
        if (!opensslReads(der))
            return -1;
        return run({"openssl", "verify", "-CAfile", ca->certificate(), dir->file("checked.pem")})
            .status;
    }

    void verifyAll(const std::string& path, Certificate& certificate) {
        std::unique_ptr<Certificate> copy(certificate.clone());
        verdicts.push_back(
            {path + ", over data", certificate.verifySignatureOverData(&builtIn.device, caKey)});
        verdicts.push_back({path, certificate.verifySignature(&builtIn.device, caKey)});
        verdicts.push_back({path + ", clone", copy->verifySignature(&builtIn.device, caKey)});
    }

    // The certificate as the engine reads it, alone and inside envelopes: every verdict, and the
    // certificate's DER as each decoder writes it back.
    void readEveryWay(const Bytes& der) {
        verdicts.clear();
        written.clear();
        Certificate plain;
        ASSERT_EQ(decodeAll(plain, der), 1);
        written.push_back(encodeAll(plain));
        verifyAll("decode", plain);

        auto digested = decodeWithDigest<Certificate>(&builtIn.device, der);
        written.push_back(encodeAll(*digested));
        verifyAll("decodeWithTbsDigest", *digested);

        Buffer pem;
        pem.assign(der.data(), uint32_t(der.size()));
        ASSERT_EQ(pem.savePemFile(dir->file("read.pem").c_str(), "CERTIFICATE"), 255);
        int fd = open(dir->file("read.pem").c_str(), O_RDONLY);
        SecureBuffer work(&builtIn.device, 10);
        Certificate loaded;
        ASSERT_EQ(loaded.loadPem(fd, &work), 1);
        close(fd);
        verifyAll("loadPem", loaded);

        Buffer list;
        list.writeSequenceHeader(uint32_t(der.size()));
        list.appendBytes(der.data(), uint32_t(der.size()));
        Certificates certificates;
        ASSERT_EQ(certificates.decode(&list), 1);
        verifyAll("Certificates", *certificates.peekAt(0));

        writeFile(dir->file("added.der"), der);
        for (const std::string* envelope : {cades, keyid}) {
            peers->fixtures(
                {"add-certificate", *envelope, dir->file("added.der"), dir->file("envelope.der")});
            const Bytes bytes = readFile(dir->file("envelope.der"));
            for (bool inPlace : {false, true}) {
                const std::string path = std::string(envelope == cades ? "CAdES" : "CMS keyid") +
                                         (inPlace ? " in place" : "");
                auto decoded = decodeCms(bytes, inPlace);
                ASSERT_EQ(decoded->result, 1) << path;
                const Certificate* found = lastCertificate(*decoded->info);
                ASSERT_NE(found, nullptr) << path;
                written.push_back(encodeAll(*found));
                verdicts.push_back(
                    {path + ", over data", found->verifySignatureOverData(&builtIn.device, caKey)});
                std::unique_ptr<Certificate> copy(found->clone());
                verdicts.push_back({path, copy->verifySignature(&builtIn.device, caKey)});
                // In place, the received body is a range of the envelope's buffer, not a copy.
                const unsigned char* body = found->peekReceivedBody();
                const unsigned char* data = decoded->buffer.getData();
                EXPECT_EQ(body >= data && body < data + decoded->buffer.getLength(), inPlace)
                    << path;
            }
        }
    }

    // The last certificate of a PKCS#7 or CMS signed data: the one the fixture added.
    static const Certificate* lastCertificate(const ContentInfo& info) {
        if (auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(info.peekContent())) {
            const ExtendedCertificatesAndCertificates* set = pkcs7->peekCertificates();
            return set ? set->peekAt(set->getCount() - 1)->peekCertificate() : nullptr;
        }
        auto* cms = dynamic_cast<const CMSSignedData*>(info.peekContent());
        const CertificateSet* set = cms ? cms->peekCertificates() : nullptr;
        return set ? set->peekAt(set->getCount() - 1)->peekCertificate() : nullptr;
    }

    static TempDir* dir;
    static TestCa* ca;
    static std::string* leaf;
    static TempDir* envelopesDir;
    static CmsPeers* peers;
    static std::string* cades;
    static std::string* keyid;
    static SubjectPublicKeyInfo* caKey;

    BuiltInDevice builtIn;
    std::vector<Verdict> verdicts;
    std::vector<Bytes> written;
};

TempDir* SignedBytes::dir = nullptr;
TestCa* SignedBytes::ca = nullptr;
std::string* SignedBytes::leaf = nullptr;
TempDir* SignedBytes::envelopesDir = nullptr;
CmsPeers* SignedBytes::peers = nullptr;
std::string* SignedBytes::cades = nullptr;
std::string* SignedBytes::keyid = nullptr;
SubjectPublicKeyInfo* SignedBytes::caKey = nullptr;

}  // namespace

TEST_F(SignedBytes, AlteredCertificatesNeverVerify) {
    for (const Alteration& a : alterations) {
        auto [signedDer, alteredDer] = rewritten(a.signedValue, a.altered);
        readEveryWay(signedDer);
        ASSERT_FALSE(verdicts.empty());
        for (const Verdict& v : verdicts)
            EXPECT_EQ(v.verified, 255) << a.what << ", as signed: " << v.path;
        readEveryWay(alteredDer);
        for (const Verdict& v : verdicts)
            EXPECT_EQ(v.verified, 0) << a.what << ": " << v.path;
        EXPECT_NE(opensslVerify(alteredDer), 0) << a.what;
    }
}

TEST_F(SignedBytes, UnusualValuesTheCaSignedVerifyAndAreWrittenBackUnchanged) {
    for (const Alteration& a : alterations) {
        Bytes der = rewritten(a.altered, a.altered).first;
        readEveryWay(der);
        for (const Verdict& v : verdicts)
            EXPECT_EQ(v.verified, 255) << a.what << ": " << v.path;
        for (const Bytes& back : written)
            EXPECT_EQ(back, der) << a.what;
        // openssl refuses to read an odd BMPString or a UTF8String that is no UTF-8; what it
        // reads it verifies too.
        if (opensslReads(der)) {
            EXPECT_EQ(opensslVerify(der), 0) << a.what;
        }
    }
}

// openssl's signed data, version 1 (the signer named by issuer and serial number) and version 3,
// with every constructed element of its certificate, of every AlgorithmIdentifier and of the
// signer's IssuerAndSerialNumber indefinite, the certificate body signed again by its CA.
TEST_F(SignedBytes, IndefiniteFormsAreReadAndVerifyOverTheirBerBodies) {
    Certificate signer;
    ASSERT_EQ(decodeAll(signer, certificateDer(*envelopesDir, peers->signerCertificate())), 1);
    Certificate peersCa;
    ASSERT_EQ(decodeAll(peersCa, certificateDer(*envelopesDir, peers->caCertificate())), 1);
    std::unique_ptr<SubjectPublicKeyInfo> key(
        peersCa.peekTbsCertificate()->getSubjectPublicKeyInfo());
    const Bytes signerBody = encodeAll(*signer.peekTbsCertificate());
    for (const std::string* envelope : {cades, keyid}) {
        const std::string out = dir->file("indefinite.der");
        peers->fixtures({"indefinite-forms", *envelope, peers->caKey(), out});
        runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", out, "-content",
               peers->documentPath(), "-CAfile", peers->caCertificate(), "-out",
               dir->file("verified")});
        const Bytes file = readFile(out);
        for (bool inPlace : {false, true}) {
            const std::string what = *envelope + (inPlace ? " in place" : "");
            auto decoded = decodeCms(file, inPlace);
            ASSERT_EQ(decoded->result, 1) << what;
            EXPECT_EQ(decoded->buffer.getPosition(), file.size()) << what;
            const Certificate* certificate = lastCertificate(*decoded->info);
            ASSERT_NE(certificate, nullptr) << what;
            EXPECT_EQ(encodeAll(*certificate->peekTbsCertificate()), signerBody) << what;
            EXPECT_EQ(certificate->verifySignatureOverData(&builtIn.device, key.get()), 255)
                << what;
            std::unique_ptr<Certificate> copy(certificate->clone());
            EXPECT_EQ(copy->verifySignature(&builtIn.device, key.get()), 255) << what;
            Certificate rebuilt;
            rebuilt.setTbsCertificate(certificate->peekTbsCertificate());
            rebuilt.setSignatureAlgorithm(certificate->peekSignatureAlgorithm());
            rebuilt.setSignature(certificate->peekSignature());
            EXPECT_EQ(rebuilt.verifySignature(&builtIn.device, key.get()), 0) << what;
            auto* pkcs7 = dynamic_cast<const PKCS7SignedData*>(decoded->info->peekContent());
            if (!pkcs7)
                continue;
            const PKCS7SignerInfo* signerInfo = pkcs7->peekSignerInfos()->peekAt(0);
            const IssuerAndSerialNumber* sid = signerInfo->peekIssuerAndSerialNumber();
            ASSERT_NE(sid, nullptr) << what;
            EXPECT_EQ(sid->peekIssuer()->equals(signer.peekTbsCertificate()->peekIssuer()), 255)
                << what;
            EXPECT_EQ(ownedText(sid->getSerialNumberText(16)),
                      ownedText(signer.peekTbsCertificate()->getSerialNumberText(16)))
                << what;
            std::unique_ptr<AlgorithmIdentifier> digest(signerInfo->getDigestAlgorithm());
            EXPECT_EQ(ownedText(digest->getAlgorithmText()), "2.16.840.1.101.3.4.2.1") << what;
        }
    }
}
