// Signatures of certificates and CRLs through the crypto device, on the built-in token and on
// softhsm2. What openssl signed (RSA with SHA-1, SHA-256, SHA-512) verifies over the digest of the
// body as received, BER bodies included, and fails after any change; what we sign with a token key
// passes openssl verify and openssl crl; our PEM files are read by openssl.
#include "AlgorithmIdentifier.h"
#include "Asn1TestSupport.h"
#include "BitString.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "CryptoDevice.h"
#include "DeviceTestSupport.h"
#include "DigestInfo.h"
#include "Extensions.h"
#include "Name.h"
#include "RevokedCertificates.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "Time.h"
#include "Validity.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace peerkit;

namespace {

const char* const sha256WithRsa = "1.2.840.113549.1.1.11";
const char* const sha512WithRsa = "1.2.840.113549.1.1.13";
const char* const caCommonName = "Signing Root";

template <class T>
unsigned char verifyReceived(CryptoDevice* device, const Bytes& der,
                             const SubjectPublicKeyInfo* key) {
    return decodeWithDigest<T>(device, der)->verifySignature(device, key);
}

// Certificates and CRLs side by side in tables.
struct Kind {
    std::string name;
    unsigned char (*verify)(CryptoDevice*, const Bytes&, const SubjectPublicKeyInfo*);
};
const Kind certificateKind{"certificate", verifyReceived<Certificate>};
const Kind crlKind{"CRL", verifyReceived<CertificateList>};

Bytes pemToDer(const TempDir& dir, const std::string& pem) {
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir.file("from-pem.der")});
    return readFile(dir.file("from-pem.der"));
}

std::unique_ptr<SubjectPublicKeyInfo> publicKeyOf(const TempDir& dir, const std::string& keyPem) {
    runOk({"openssl", "pkey", "-in", keyPem, "-pubout", "-outform", "DER", "-out",
           dir.file("pub.der")});
    return publicKeyInfoOf(readFile(dir.file("pub.der")));
}

// The to-be-signed body of a certificate or CRL, cut where openssl asn1parse lists it.
Bytes tbsOf(const TempDir& dir, const Bytes& der) {
    writeFile(dir.file("signed.der"), der);
    for (const Asn1Line& line : asn1parse(dir.file("signed.der")))
        if (line.depth == 1)
            return elementBytes(der, line);
    ADD_FAILURE() << "no body";
    return {};
}

// The body signed again by openssl dgst -sign, under the given signature algorithm.
Bytes signedByOpenssl(const TempDir& dir, const Bytes& tbs, const std::string& keyPem,
                      const std::string& digest, const char* algorithmOid) {
    writeFile(dir.file("tbs.der"), tbs);
    runOk({"openssl", "dgst", "-" + digest, "-sign", keyPem, "-out", dir.file("sig.bin"),
           dir.file("tbs.der")});
    Bytes signatureBytes = readFile(dir.file("sig.bin"));
    Buffer content;
    content.appendBytes(tbs.data(), uint32_t(tbs.size()));
    AlgorithmIdentifier(algorithmOid).encode(&content);
    BitString(signatureBytes.data(), unsigned(signatureBytes.size())).encode(&content);
    Buffer out;
    out.writeSequenceHeader(content.getLength());
    out.appendBytes(content.getData(), content.getLength());
    return Bytes(out.getData(), out.getData() + out.getLength());
}

// The body with the length of its first INTEGER (a CRL's version, a certificate's serial) in the
// long form, which BER allows and DER does not.
Bytes withLongFormInteger(const Bytes& tbs) {
    Buffer b;
    b.assign(tbs.data(), uint32_t(tbs.size()));
    unsigned char tag;
    uint32_t length;
    b.readHeader(&tag, &length);
    const uint32_t content = b.getPosition();
    while (b.getPosition() < tbs.size()) {
        const uint32_t at = b.getPosition();
        b.readHeader(&tag, &length);
        if (tag == 0x02 && b.getPosition() - at == 2) {
            Bytes inner(tbs.begin() + content, tbs.end());
            inner.insert(inner.begin() + (at + 1 - content), 0x81);
            Buffer out;
            out.writeSequenceHeader(uint32_t(inner.size()));
            out.appendBytes(inner.data(), uint32_t(inner.size()));
            return Bytes(out.getData(), out.getData() + out.getLength());
        }
        b.setPosition(b.getPosition() + length);
    }
    ADD_FAILURE() << "no INTEGER in the body";
    return tbs;
}

// A copy with one letter of the CA's common name in the other case: still a valid body.
Bytes withNameChanged(const Bytes& der) {
    Bytes out = der;
    const std::string name = caCommonName;
    auto at = std::search(out.begin(), out.end(), name.begin(), name.end());
    EXPECT_NE(at, out.end());
    if (at != out.end())
        *at ^= 0x20;
    return out;
}

// The DER with the signature value replaced by the given bytes.
template <class T>
Bytes withSignatureValue(const Bytes& der, const Bytes& value) {
    T decoded;
    EXPECT_EQ(decodeAll(decoded, der), 1);
    BitString replaced(value.data(), unsigned(value.size()));
    decoded.setSignature(&replaced);
    return encodeAll(decoded);
}

// a + b over big-endian bytes of the same length (the carry out of the top byte is dropped).
Bytes sumOf(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    unsigned carry = 0;
    for (size_t i = a.size(); i-- > 0;) {
        unsigned sum = a[i] + b[i] + carry;
        out[i] = (unsigned char)sum;
        carry = sum >> 8;
    }
    return out;
}

Bytes digestByOpenssl(const TempDir& dir, const Bytes& data, const std::string& digest) {
    writeFile(dir.file("digested"), data);
    runOk({"openssl", "dgst", "-" + digest, "-binary", "-out", dir.file("digest.bin"),
           dir.file("digested")});
    return readFile(dir.file("digest.bin"));
}

// A CA whose key has 2047 bits, so that a signature value plus the modulus still fits the
// signature's 256 bytes; certificates it signed itself with each digest, a leaf it issued, and a
// CRL per digest.
class SignatureWithOpenssl : public ::testing::Test {
protected:
    struct Signed {
        std::string name;
        const Kind* kind;
        std::string digest;  // openssl's name
        std::string digestOid;
        Bytes der;
    };

    static void SetUpTestSuite() {
        dir = new TempDir();
        ca = new TestCa(*dir, std::string("/C=IT/O=Test CA/CN=") + caCommonName, 2047);
        caKey = publicKeyOf(*dir, ca->key()).release();
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
               "-out", dir->file("other.key")});
        otherKey = publicKeyOf(*dir, dir->file("other.key")).release();
        std::string modulus = runOk({"openssl", "rsa", "-in", ca->key(), "-noout", "-modulus"});
        caModulus = new Bytes(fromHex(modulus.substr(modulus.find('=') + 1)));
        ca->revoke(ca->issue("revoked", "/CN=Revoked", "0x0102"), {"-crl_reason", "superseded"});

        signedItems = new std::vector<Signed>();
        const std::pair<std::string, std::string> digests[] = {
            {"sha1", "1.3.14.3.2.26"},
            {"sha256", "2.16.840.1.101.3.4.2.1"},
            {"sha512", "2.16.840.1.101.3.4.2.3"}};
        for (const auto& [digest, oid] : digests) {
            std::string pem = dir->file("self-" + digest + ".pem");
            runOk({"openssl", "req", "-x509", "-new", "-key", ca->key(), "-subj",
                   std::string("/C=IT/O=Test CA/CN=") + caCommonName, "-" + digest, "-days", "30",
                   "-out", pem});
            signedItems->push_back(
                {"certificate " + digest, &certificateKind, digest, oid, pemToDer(*dir, pem)});
            signedItems->push_back(
                {"CRL " + digest, &crlKind, digest, oid, ca->crl("", "", {"-md", digest})});
        }
        signedItems->push_back(
            {"issued leaf", &certificateKind, "sha256", "2.16.840.1.101.3.4.2.1",
             pemToDer(*dir, ca->issue("leaf", "/C=IT/O=Leaf/CN=Leaf", "0x0A0B0C"))});
        signedItems->push_back({"CRL v2 with entries", &crlKind, "sha256", "2.16.840.1.101.3.4.2.1",
                                ca->crl("10", "[crl_ext]\nauthorityKeyIdentifier = keyid\n")});
    }
    static void TearDownTestSuite() {
        delete signedItems;
        delete caModulus;
        delete otherKey;
        delete caKey;
        delete ca;
        delete dir;
    }

    static TempDir* dir;
    static TestCa* ca;
    static SubjectPublicKeyInfo* caKey;
    static SubjectPublicKeyInfo* otherKey;
    static Bytes* caModulus;
    static std::vector<Signed>* signedItems;
};

TempDir* SignatureWithOpenssl::dir = nullptr;
TestCa* SignatureWithOpenssl::ca = nullptr;
SubjectPublicKeyInfo* SignatureWithOpenssl::caKey = nullptr;
SubjectPublicKeyInfo* SignatureWithOpenssl::otherKey = nullptr;
Bytes* SignatureWithOpenssl::caModulus = nullptr;
std::vector<SignatureWithOpenssl::Signed>* SignatureWithOpenssl::signedItems = nullptr;

}  // namespace

// On both tokens: the kept digest is openssl's digest of the body as cut by asn1parse, and the
// signature verifies with the CA's key only.
TEST_F(SignatureWithOpenssl, OpensslSignaturesVerifyOverTheReceivedBody) {
    BuiltInDevice builtIn;
    SoftHsmSigner softhsm;
    for (CryptoDevice* device : {&builtIn.device, softhsm.device.device.get()}) {
        for (const Signed& s : *signedItems) {
            const std::string what = s.name + (device == &builtIn.device ? " (built-in)" : "");
            EXPECT_EQ(s.kind->verify(device, s.der, caKey), 255) << what;
            EXPECT_EQ(s.kind->verify(device, s.der, otherKey), 0) << what;
            EXPECT_EQ(s.kind->verify(device, s.der, nullptr), 0) << what;

            auto certificate =
                s.kind == &certificateKind ? decodeWithDigest<Certificate>(device, s.der) : nullptr;
            auto crl =
                s.kind == &crlKind ? decodeWithDigest<CertificateList>(device, s.der) : nullptr;
            const DigestInfo* kept =
                certificate ? certificate->peekTbsDigest() : crl->peekTbsDigest();
            ASSERT_NE(kept, nullptr) << what;
            EXPECT_EQ(ownedText(kept->getAlgorithmText()), s.digestOid) << what;
            EXPECT_EQ(Bytes(kept->peekDigest(), kept->peekDigest() + kept->getDigestLength()),
                      digestByOpenssl(*dir, tbsOf(*dir, s.der), s.digest))
                << what;
            EXPECT_EQ(certificate
                          ? certificate->verifySignatureOverData(device, caKey)
                          : crl->verifySignatureOverData(device, crl->peekTbsCertList(), caKey),
                      255)
                << what;
        }
    }
}

// Decoded without a digest, a certificate or CRL digests the body's received octets when it is
// verified and keeps that digest; one built here verifies only over its body's DER, a CRL not at
// all.
TEST_F(SignatureWithOpenssl, WithoutAKeptDigest) {
    BuiltInDevice builtIn;
    for (const Signed& s : *signedItems) {
        if (s.kind == &certificateKind) {
            Certificate certificate;
            ASSERT_EQ(decodeAll(certificate, s.der), 1);
            EXPECT_EQ(certificate.peekTbsDigest(), nullptr);
            EXPECT_EQ(certificate.verifySignature(&builtIn.device, caKey), 255) << s.name;
            ASSERT_NE(certificate.peekTbsDigest(), nullptr) << s.name;
            EXPECT_EQ(toHex(certificate.peekTbsDigest()->peekDigest(),
                            certificate.peekTbsDigest()->getDigestLength()),
                      toHex(digestByOpenssl(*dir, tbsOf(*dir, s.der), s.digest)));
            Certificate built;
            built.setTbsCertificate(certificate.peekTbsCertificate());
            built.setSignatureAlgorithm(certificate.peekSignatureAlgorithm());
            built.setSignature(certificate.peekSignature());
            EXPECT_EQ(built.verifySignature(&builtIn.device, caKey), 255) << s.name;
        } else {
            CertificateList crl;
            ASSERT_EQ(decodeAll(crl, s.der), 1);
            EXPECT_EQ(crl.verifySignatureOverData(&builtIn.device, crl.peekTbsCertList(), caKey),
                      255)
                << s.name;
            EXPECT_EQ(crl.verifySignature(&builtIn.device, caKey), 255) << s.name;
            ASSERT_NE(crl.peekTbsDigest(), nullptr) << s.name;
            EXPECT_EQ(
                toHex(crl.peekTbsDigest()->peekDigest(), crl.peekTbsDigest()->getDigestLength()),
                toHex(digestByOpenssl(*dir, tbsOf(*dir, s.der), s.digest)));
            EXPECT_EQ(crl.verifySignatureOverData(&builtIn.device, nullptr, caKey), 0);
            CertificateList built;
            built.setTbsCertList(crl.peekTbsCertList());
            built.setSignatureAlgorithm(crl.peekSignatureAlgorithm());
            built.setSignature(crl.peekSignature());
            EXPECT_EQ(built.verifySignature(&builtIn.device, caKey), 0) << s.name;
            EXPECT_EQ(built.verifySignatureOverData(&builtIn.device, crl.peekTbsCertList(), caKey),
                      255)
                << s.name;
        }
    }
}

// One changed body byte, a signature value of n or more (also the true value plus n, which a
// check reducing modulo n would take), or another key: 0, on both tokens.
TEST_F(SignatureWithOpenssl, AnyChangeFailsTheSignature) {
    BuiltInDevice builtIn;
    SoftHsmSigner softhsm;
    ASSERT_EQ(caModulus->size(), 256u);
    ASSERT_LT((*caModulus)[0], 0x80);
    for (CryptoDevice* device : {&builtIn.device, softhsm.device.device.get()}) {
        for (const Signed& s : *signedItems) {
            const bool isCertificate = s.kind == &certificateKind;
            Certificate certificate;
            CertificateList crl;
            ASSERT_EQ(isCertificate ? decodeAll(certificate, s.der) : decodeAll(crl, s.der), 1);
            const BitString* signature =
                isCertificate ? certificate.peekSignature() : crl.peekSignature();
            Bytes value(signature->peekBytes(), signature->peekBytes() + signature->getLength());
            ASSERT_EQ(value.size(), 256u);
            auto replaced = [&](const Bytes& v) {
                return isCertificate ? withSignatureValue<Certificate>(s.der, v)
                                     : withSignatureValue<CertificateList>(s.der, v);
            };
            struct Case {
                std::string change;
                Bytes der;
                const SubjectPublicKeyInfo* key;
            } cases[] = {
                {"unchanged", s.der, caKey},
                {"body byte", withNameChanged(s.der), caKey},
                {"other key", s.der, otherKey},
                {"value n", replaced(*caModulus), caKey},
                {"value s + n", replaced(sumOf(value, *caModulus)), caKey},
                {"value all FF", replaced(Bytes(256, 0xFF)), caKey},
                {"value all 00", replaced(Bytes(256, 0)), caKey},
            };
            for (const Case& c : cases)
                EXPECT_EQ(s.kind->verify(device, c.der, c.key), c.change == "unchanged" ? 255 : 0)
                    << s.name << ": " << c.change;
        }
    }
}

// Bodies in BER forms that DER forbids, signed by openssl dgst -sign: whichever decoder read them,
// the received octets verify, while the re-encoded (DER) body does not.
TEST_F(SignatureWithOpenssl, BerBodyVerifiesThroughTheReceivedBytes) {
    BuiltInDevice builtIn;
    // An extension with an explicit critical FALSE.
    Bytes genconfTbs = opensslGenconf(
        *dir,
        "asn1=SEQUENCE:tbs\n"
        "[tbs]\nver=EXPLICIT:0,INTEGER:2\nserial=INTEGER:5\nalg=SEQUENCE:alg\n"
        "issuer=SEQUENCE:name\nvalidity=SEQUENCE:validity\nsubject=SEQUENCE:name\n"
        "spki=SEQUENCE:spki\next=EXPLICIT:3,SEQUENCE:ext\n"
        "[alg]\na=OID:sha256WithRSAEncryption\np=NULL\n"
        "[name]\nr=SET:r\n[r]\na=SEQUENCE:a\n[a]\nt=OID:commonName\nv=UTF8String:BER body\n"
        "[validity]\nnb=UTCTIME:240131230000Z\nna=GENTIME:20500101000000Z\n"
        "[spki]\nalg=SEQUENCE:rsa\nkey=BITWRAP,SEQUENCE:key\n"
        "[rsa]\na=OID:rsaEncryption\np=NULL\n"
        "[key]\nn=INTEGER:0x00C0FFEE0123456789ABCDEF01\ne=INTEGER:65537\n"
        "[ext]\ne=SEQUENCE:bc\n[bc]\noid=OID:2.5.29.19\ncritical=BOOLEAN:FALSE\n"
        "v=FORMAT:HEX,OCTETSTRING:3000\n");
    const Bytes opensslCertificate = signedItems->at(2).der;  // certificate sha256
    const Bytes opensslCrl = signedItems->back().der;
    struct Case {
        std::string name;
        bool isCertificate;
        Bytes der;
    } cases[] = {
        {"explicit FALSE", true,
         signedByOpenssl(*dir, genconfTbs, ca->key(), "sha256", sha256WithRsa)},
        {"long-form serial", true,
         signedByOpenssl(*dir, withLongFormInteger(tbsOf(*dir, opensslCertificate)), ca->key(),
                         "sha512", sha512WithRsa)},
        {"long-form version", false,
         signedByOpenssl(*dir, withLongFormInteger(tbsOf(*dir, opensslCrl)), ca->key(), "sha256",
                         sha256WithRsa)},
    };
    for (const Case& c : cases) {
        if (c.isCertificate) {
            auto received = decodeWithDigest<Certificate>(&builtIn.device, c.der);
            EXPECT_NE(encodeAll(*received), c.der) << c.name;
            EXPECT_EQ(received->verifySignature(&builtIn.device, caKey), 255) << c.name;
            EXPECT_EQ(received->verifySignatureOverData(&builtIn.device, caKey), 255) << c.name;
            Certificate plain;
            ASSERT_EQ(decodeAll(plain, c.der), 1);
            EXPECT_EQ(plain.verifySignatureOverData(&builtIn.device, caKey), 255) << c.name;
            EXPECT_EQ(plain.verifySignature(&builtIn.device, caKey), 255) << c.name;
            Certificate rebuilt;
            rebuilt.setTbsCertificate(plain.peekTbsCertificate());
            rebuilt.setSignatureAlgorithm(plain.peekSignatureAlgorithm());
            rebuilt.setSignature(plain.peekSignature());
            EXPECT_EQ(rebuilt.verifySignature(&builtIn.device, caKey), 0) << c.name;
            EXPECT_EQ(rebuilt.verifySignatureOverData(&builtIn.device, caKey), 0) << c.name;
        } else {
            auto received = decodeWithDigest<CertificateList>(&builtIn.device, c.der);
            EXPECT_NE(encodeAll(*received), c.der) << c.name;
            EXPECT_EQ(received->verifySignature(&builtIn.device, caKey), 255) << c.name;
            EXPECT_EQ(received->verifySignatureOverData(&builtIn.device,
                                                        received->peekTbsCertList(), caKey),
                      255)
                << c.name;
            std::unique_ptr<TBSCertList> copy(received->getTbsCertList());
            EXPECT_EQ(received->verifySignatureOverData(&builtIn.device, copy.get(), caKey), 0)
                << c.name;
            CertificateList plain;
            ASSERT_EQ(decodeAll(plain, c.der), 1);
            EXPECT_EQ(plain.verifySignature(&builtIn.device, caKey), 255) << c.name;
        }
    }
}

// The kept digest goes with a clone and is dropped by a new body or signature algorithm (after
// which a BER certificate no longer verifies, its DER not being what was signed).
TEST_F(SignatureWithOpenssl, KeptDigestFollowsCloneAndSetters) {
    BuiltInDevice builtIn;
    CryptoDevice* device = &builtIn.device;
    const Bytes certificateDer =
        signedByOpenssl(*dir, withLongFormInteger(tbsOf(*dir, signedItems->at(2).der)), ca->key(),
                        "sha256", sha256WithRsa);
    const Bytes crlDer =
        signedByOpenssl(*dir, withLongFormInteger(tbsOf(*dir, signedItems->back().der)), ca->key(),
                        "sha256", sha256WithRsa);

    auto certificate = decodeWithDigest<Certificate>(device, certificateDer);
    std::unique_ptr<Certificate> copy(certificate->clone());
    EXPECT_EQ(copy->verifySignature(device, caKey), 255);
    std::unique_ptr<AlgorithmIdentifier> algorithm(certificate->getSignatureAlgorithm());
    std::unique_ptr<TBSCertificate> body(certificate->getTbsCertificate());
    // A new signature value keeps it.
    copy->setSignature(copy->peekSignature());
    EXPECT_NE(copy->peekTbsDigest(), nullptr);
    struct {
        std::string change;
        std::function<void(Certificate&)> apply;
    } certificateChanges[] = {
        {"same body", [&](Certificate& c) { c.setTbsCertificate(body.get()); }},
        {"same algorithm", [&](Certificate& c) { c.setSignatureAlgorithm(algorithm.get()); }},
        {"algorithm text", [&](Certificate& c) { c.setSignatureAlgorithmOid(sha256WithRsa); }},
    };
    for (const auto& change : certificateChanges) {
        std::unique_ptr<Certificate> changed(certificate->clone());
        ASSERT_NE(changed->peekTbsDigest(), nullptr);
        change.apply(*changed);
        EXPECT_EQ(changed->peekTbsDigest(), nullptr) << change.change;
        EXPECT_EQ(changed->verifySignature(device, caKey), 0) << change.change;
    }

    auto crl = decodeWithDigest<CertificateList>(device, crlDer);
    std::unique_ptr<CertificateList> crlCopy(crl->clone());
    EXPECT_EQ(crlCopy->verifySignature(device, caKey), 255);
    std::unique_ptr<TBSCertList> crlBody(crl->getTbsCertList());
    crlCopy->setTbsCertList(crlBody.get());
    EXPECT_EQ(crlCopy->peekTbsDigest(), nullptr);
    EXPECT_EQ(crlCopy->verifySignature(device, caKey), 0);
    crlCopy.reset(crl->clone());
    std::unique_ptr<AlgorithmIdentifier> crlAlgorithm(crl->getSignatureAlgorithm());
    crlCopy->setSignatureAlgorithm(crlAlgorithm.get());
    EXPECT_EQ(crlCopy->verifySignature(device, caKey), 0);
}

// A signature algorithm the device does not know (here RSASSA-PSS in place of SHA-256 with RSA)
// neither digests nor verifies, whatever an earlier check left selected on the device.
TEST_F(SignatureWithOpenssl, UnknownSignatureAlgorithmNeverVerifies) {
    BuiltInDevice builtIn;
    CryptoDevice* device = &builtIn.device;
    const Bytes pss = fromHex("06 09 2A 86 48 86 F7 0D 01 01 0A");
    const Bytes sha256 = fromHex("06 09 2A 86 48 86 F7 0D 01 01 0B");
    for (const Signed& s : *signedItems) {
        if (s.digest != "sha256")
            continue;
        ASSERT_EQ(s.kind->verify(device, s.der, caKey), 255) << s.name;
        // The outer algorithm is the last one in the structure.
        Bytes changed = s.der;
        auto at = std::find_end(changed.begin(), changed.end(), sha256.begin(), sha256.end());
        ASSERT_NE(at, changed.end());
        std::copy(pss.begin(), pss.end(), at);
        EXPECT_EQ(s.kind->verify(device, changed, caKey), 0) << s.name;
        if (s.kind == &certificateKind) {
            EXPECT_EQ(decodeWithDigest<Certificate>(device, changed)->peekTbsDigest(), nullptr);
            Certificate plain;
            ASSERT_EQ(decodeAll(plain, changed), 1);
            EXPECT_EQ(plain.verifySignature(device, caKey), 0);
            EXPECT_EQ(plain.verifySignatureOverData(device, caKey), 0);
        } else {
            EXPECT_EQ(decodeWithDigest<CertificateList>(device, changed)->peekTbsDigest(), nullptr);
        }
    }
}
