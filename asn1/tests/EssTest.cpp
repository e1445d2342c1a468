// ESS signing-certificate attributes as openssl ts (SHA-1 and SHA-256 certificate identifiers)
// and openssl cms -cades write them, checked against the certificate's digest, issuer and serial
// as openssl reports them; asn1crypto values with policies; the forms around the default
// algorithm; hostile input.
#include "AlgorithmIdentifier.h"
#include "CertificatePolicies.h"
#include "ContentInfo.h"
#include "ESSCertIDList.h"
#include "ESSCertIDv2List.h"
#include "GeneralName.h"
#include "GeneralNames.h"
#include "HostileInput.h"
#include "IssuerSerial.h"
#include "Name.h"
#include "PolicyQualifiers.h"
#include "Qualifier.h"
#include "SigningCertificate.h"
#include "SigningCertificateV2.h"
#include "TimeStampResp.h"
#include "TimeStampTestSupport.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

const char* const signingCertificateOid = "1.2.840.113549.1.9.16.2.12";
const char* const signingCertificateV2Oid = "1.2.840.113549.1.9.16.2.47";
const char* const fixtureScript = NEXA_SOURCE_DIR "/asn1/tests/tsd_fixtures.py";

// The certificate's DER, its digest by openssl dgst, and its issuer and serial as openssl x509
// prints them ("C=IT,O=...", hex digits).
struct Certificate {
    Bytes der;
    std::string issuer;
    std::string serial;
};

Certificate describe(const TempDir& dir, const std::string& pem) {
    Certificate c;
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir.file("described.der")});
    c.der = readFile(dir.file("described.der"));
    // The output is the label, the text and a newline, and both substr calls cut off the first and
    // the last. For "serial=2A3B\n", 12 characters less 7 for the label and 1 for the newline
    // leave "2A3B". The sep_comma_plus option joins the name parts with bare commas, the form that
    // toDnStringUtf8 is compared with below.
    std::string issuer =
        runOk({"openssl", "x509", "-in", pem, "-noout", "-issuer", "-nameopt", "sep_comma_plus"});
    c.issuer = issuer.substr(strlen("issuer="), issuer.size() - strlen("issuer=") - 1);
    std::string serial = runOk({"openssl", "x509", "-in", pem, "-noout", "-serial"});
    c.serial = serial.substr(strlen("serial="), serial.size() - strlen("serial=") - 1);
    return c;
}

// The ASSERT checks return from this helper only, so after a fatal failure here the calling test
// still runs its next lines.
void expectNamesCertificate(const IssuerSerial* issuerSerial, const Certificate& c) {
    ASSERT_NE(issuerSerial, nullptr);
    EXPECT_EQ(ownedText(issuerSerial->getSerialNumberText(16)), c.serial);
    ASSERT_EQ(issuerSerial->peekIssuer()->getCount(), 1);
    // peekIssuer() and peekAt() lend pointers that stay with issuerSerial, while
    // getDirectoryName() hands over an object that the caller must delete, hence the unique_ptr.
    std::unique_ptr<Name> issuer(issuerSerial->peekIssuer()->peekAt(0)->getDirectoryName());
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(ownedText(issuer->toDnStringUtf8(nameOidTable, nameKeyTable, nameTableRows)),
              c.issuer);
}

// Takes the core type so that one helper serves both ESSCertID and ESSCertIDv2. The bytes are
// copied, so the result does not depend on the identifier's lifetime.
Bytes hashOf(const ESSCertIDCore& id) {
    return Bytes(id.peekCertHash(), id.peekCertHash() + id.getCertHashLength());
}

class Ess : public ::testing::Test {
protected:
    // Must stay declared before tsa, which is initialised from it: members are built in
    // declaration order and destroyed in reverse, so the directory outlives its user.
    TempDir dir;
    TestTsa tsa{dir};
};

// The signing-certificate attribute (of the given type) of an openssl ts token made with the
// given ess_cert_id_alg, decoded; its received value in value. Hostile variants of the value must
// fail or round-trip.
template <class Attribute>
std::unique_ptr<Attribute> tokenAttribute(TestTsa& tsa, const std::string& algorithm,
                                          const char* oidText, Bytes* value) {
    // The configuration line decides which attribute the token carries: sha1 gives
    // SigningCertificate and sha256 gives SigningCertificateV2. The Attribute type and oidText
    // passed in must therefore agree with algorithm.
    const Bytes reply = tsa.reply({"-sha256", "-cert"}, "ess_cert_id_alg = " + algorithm + "\n");
    TimeStampResp response;
    EXPECT_EQ(decodeAll(response, reply), 1);
    auto attribute = std::make_unique<Attribute>();
    // Without a token there is nothing to look up, so the caller gets an attribute that was never
    // decoded, not a null pointer, and value keeps its former contents.
    if (!response.peekTimeStampToken())
        return attribute;
    *value = signedAttributeOf(*response.peekTimeStampToken(), oidText);
    EXPECT_EQ(decodeAll(*attribute, *value), 1);
    expectHostileInputsHandled<Attribute>(*value, algorithm);
    return attribute;
}

// openssl ts names its signer by the hash alone.
TEST_F(Ess, OpensslTokensNameTheirSigner) {
    const Certificate signer = describe(dir, tsa.certificate());
    Bytes value;
    auto first = tokenAttribute<SigningCertificate>(tsa, "sha1", signingCertificateOid, &value);
    // The first version has no algorithm field, so no default is filled in on writing and the
    // received bytes come back exactly. The second version differs, as the size check below shows.
    EXPECT_EQ(encodeAll(*first), value);
    ASSERT_EQ(first->peekCerts()->getCount(), 1);
    EXPECT_EQ(first->peekPolicies(), nullptr);
    // Goes through the owning getters, getCerts() and getCopy(), where the second half of the test
    // uses the borrowing peek calls, so both ways of access are covered.
    std::unique_ptr<ESSCertIDList> certs(first->getCerts());
    std::unique_ptr<ESSCertID> id(certs->getCopy(0));
    EXPECT_EQ(hashOf(*id), digestOf(dir, signer.der, "sha1"));
    EXPECT_EQ(id->peekIssuerSerial(), nullptr);

    auto second =
        tokenAttribute<SigningCertificateV2>(tsa, "sha256", signingCertificateV2Oid, &value);
    const ESSCertIDv2* idV2 = second->peekCerts()->peekAt(0);
    ASSERT_NE(idV2, nullptr);
    // SHA-256 is the default, which openssl leaves out; it is written out again.
    EXPECT_EQ(ownedText(idV2->getHashAlgorithmOid()), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(hashOf(*idV2), digestOf(dir, signer.der, "sha256"));
    EXPECT_EQ(idV2->peekIssuerSerial(), nullptr);
    const Bytes written = encodeAll(*second);
    // The 15 bytes are the AlgorithmIdentifier that the token omitted: a 2-byte header (30 0D) and
    // 13 bytes of content. With one 32-byte hash and no issuer serial the value grows from 40 to
    // 55 bytes. The enclosing lengths stay below 128 and still fit in one byte each, so nothing
    // else gets longer.
    EXPECT_EQ(written.size(), value.size() + 15);
    EXPECT_NE(toHex(written).find("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"),
              std::string::npos);
}

TEST_F(Ess, CadesSignatureNamesItsSigner) {
    const std::string key = dir.file("signer.key"), pem = dir.file("signer.pem");
    // The certificate is self-signed, so its issuer is the subject given here, and the fixed
    // serial number provides a known text for the last check.
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
           "/C=IT/O=Prove CAdES/CN=Firmatario", "-days", "30", "-set_serial", "0x2A3B", "-out",
           pem});
    const std::string signedPath = dir.file("signed.p7m");
    runOk({"openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-in", tsa.documentPath(),
           "-signer", pem, "-inkey", key, "-outform", "DER", "-out", signedPath});
    const Bytes file = readFile(signedPath);
    Buffer in;
    in.assign(file.data(), uint32_t(file.size()));
    ContentInfo info;
    ASSERT_EQ(info.decode(&in), 1);
    // Unlike the timestamp tokens above, this attribute also carries an issuer serial, which lets
    // the test compare the issuer name and serial number as well as the hash.
    const Bytes value = signedAttributeOf(info, signingCertificateV2Oid);
    SigningCertificateV2 attribute;
    ASSERT_EQ(decodeAll(attribute, value), 1);
    const Certificate signer = describe(dir, pem);
    const ESSCertIDv2* id = attribute.peekCerts()->peekAt(0);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(ownedText(id->getHashAlgorithmOid()), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(hashOf(*id), digestOf(dir, signer.der, "sha256"));
    expectNamesCertificate(id->peekIssuerSerial(), signer);
    // Ties the serial to the number given to openssl req. The comparison above sets two computed
    // texts against each other and would also pass if both were empty.
    EXPECT_EQ(signer.serial, "2A3B");
}

TEST_F(Ess, ValuesWithPoliciesInBothVersions) {
    const Certificate certificate = describe(dir, tsa.certificate());
    const std::string v1 = dir.file("ess-v1.der"), v2 = dir.file("ess-v2.der");
    // The script writes one attribute value of each version for the same certificate, so both can
    // be checked against a single description.
    runOk({"/usr/bin/python3", fixtureScript, "ess", tsa.certificate(), v1, v2});
    SigningCertificate first;
    ASSERT_EQ(decodeAll(first, readFile(v1)), 1);
    EXPECT_EQ(encodeAll(first), readFile(v1));
    SigningCertificateV2 second;
    ASSERT_EQ(decodeAll(second, readFile(v2)), 1);
    // The algorithm here is SHA-384, which is not the default and so is already present in the
    // file. An omitted default would be written out and break this equality.
    EXPECT_EQ(encodeAll(second), readFile(v2));
    for (const CertificatePolicies* policies : {first.peekPolicies(), second.peekPolicies()}) {
        ASSERT_NE(policies, nullptr);
        ASSERT_EQ(policies->getCount(), 1);
        EXPECT_EQ(policies->hasPolicyIdentifierAt(0, "1.3.6.1.4.1.99999.7"), 255);
        const PolicyQualifiers* qualifiers = policies->peekAt(0)->peekPolicyQualifiers();
        ASSERT_NE(qualifiers, nullptr);
        EXPECT_EQ(ownedText(qualifiers->peekAt(0)->peekQualifier()->getCPSuri()),
                  "http://cps.example.it/");
    }
    const ESSCertIDv2* id = second.peekCerts()->peekAt(0);
    EXPECT_EQ(ownedText(id->getHashAlgorithmOid()), "2.16.840.1.101.3.4.2.2");
    EXPECT_EQ(hashOf(*id), digestOf(dir, certificate.der, "sha384"));
    expectNamesCertificate(id->peekIssuerSerial(), certificate);
    expectNamesCertificate(first.peekCerts()->peekAt(0)->peekIssuerSerial(), certificate);
    // Rebuilds the attribute from copies of its parts. The unique_ptrs still own what get() passes
    // to the setters, and both copies stay alive until after the encoding is compared.
    std::unique_ptr<CertificatePolicies> copy(second.getPolicies());
    SigningCertificateV2 built;
    std::unique_ptr<ESSCertIDv2List> certs(second.getCerts());
    built.setCerts(certs.get());
    built.setPolicies(copy.get());
    EXPECT_EQ(encodeAll(built), readFile(v2));
}

TEST(EssForms, DefaultAlgorithmAndOptionalIssuerSerial) {
    // Only a hash is present: the algorithm reads as SHA-256 and is written out, so the content
    // grows from 6 to 21 bytes (0x15). The 4-byte hash is accepted although SHA-256 yields 32
    // bytes, so decoding does not check the hash length against the algorithm.
    ESSCertIDv2 bare;
    ASSERT_EQ(decodeAll(bare, fromHex("30 06 04 04 01 02 03 04")), 1);
    EXPECT_EQ(ownedText(bare.getHashAlgorithmOid()), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(bare.peekIssuerSerial(), nullptr);
    EXPECT_EQ(toHex(encodeAll(bare)),
              "30 15 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 04 01 02 03 04");
    // The same bytes read as the first version gain nothing when written, because that type has no
    // algorithm field.
    ESSCertID plain;
    ASSERT_EQ(decodeAll(plain, fromHex("30 06 04 04 01 02 03 04")), 1);
    EXPECT_EQ(plain.peekIssuerSerial(), nullptr);
    std::unique_ptr<ESSCertID> copy(plain.clone());
    EXPECT_EQ(toHex(encodeAll(*copy)), "30 06 04 04 01 02 03 04");
    // In order: no hash at all; an INTEGER where the issuer serial would stand; an algorithm whose
    // parameters are an empty OCTET STRING; and an indefinite length whose end marker has one zero
    // byte instead of two.
    for (const char* hex : {"30 00", "30 08 04 04 01 02 03 04 02 00",
                            "30 0D 30 07 06 03 2B 0E 03 04 00 04 02 01 02", "30 80 04 00 00"}) {
        ESSCertIDv2 bad;
        EXPECT_EQ(decodeAll(bad, fromHex(hex)), 0) << hex;
    }
    // An issuer serial: GeneralNames and a serial number (an issuerUID may follow).
    IssuerSerial issuerSerial;
    // The 9 content bytes are a 6-byte GeneralNames, holding one directoryName (A4) with an empty
    // Name, and the 3-byte INTEGER 7F, which is 127.
    ASSERT_EQ(decodeAll(issuerSerial, fromHex("30 09 30 04 A4 02 30 00 02 01 7F")), 1);
    EXPECT_EQ(ownedText(issuerSerial.getSerialNumberText(16)), "7F");
    EXPECT_EQ(ownedText(issuerSerial.getSerialNumberText(10)), "127");
    // A base of 8 yields a null pointer, so callers must check the result before using it as text.
    EXPECT_EQ(issuerSerial.getSerialNumberText(8), nullptr);
    std::unique_ptr<IssuerSerial> serialCopy(issuerSerial.clone());
    EXPECT_EQ(toHex(encodeAll(*serialCopy)), "30 09 30 04 A4 02 30 00 02 01 7F");
    // The certificate lists read both length forms.
    SigningCertificate indefinite;
    // The outer sequence and the list have indefinite lengths, each closed by 00 00. Writing uses
    // definite lengths: the 8-byte identifier gives 30 08 for the list and 30 0A outside.
    ASSERT_EQ(decodeAll(indefinite, fromHex("30 80 30 80 30 06 04 04 01 02 03 04 00 00 00 00")), 1);
    EXPECT_EQ(toHex(encodeAll(indefinite)), "30 0A 30 08 30 06 04 04 01 02 03 04");
    Bytes header = fromHex("30 06 04 04 01 02 03 04");
    Buffer in;
    in.assign(header.data(), uint32_t(header.size()));
    // Returns the content length from the header, without the 2 header bytes, and leaves the
    // position at 0 so that the same buffer can still be decoded from its start.
    EXPECT_EQ(ESSCertIDv2::peekSequenceLength(&in), 6u);
    EXPECT_EQ(in.getPosition(), 0u);
}

}  // namespace
