// Every envelope form openssl writes, made at test time: the class and version the decoders
// choose, the DER written back, the document, the signers and the certificates, each judged by
// openssl itself.
#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "CMSSignedData.h"
#include "Certificate.h"
#include "CertificateChoices.h"
#include "CertificateList.h"
#include "CertificateRevocationLists.h"
#include "CertificateSet.h"
#include "CmsTestSupport.h"
#include "ContentInfo.h"
#include "DESParameter.h"
#include "DigestAlgorithmIdentifiers.h"
#include "EncapsulatedContentInfo.h"
#include "EncryptedContentInfo.h"
#include "EncryptedData.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "IssuerAndSerialNumber.h"
#include "Name.h"
#include "PKCS7DigestedData.h"
#include "PKCS7SignedData.h"
#include "PKCS7SignerInfos.h"
#include "PlainData.h"
#include "RevocationInfoChoices.h"
#include "SignerIdentifier.h"
#include "SignerInfos.h"
#include "TimeStampToken.h"

#include <algorithm>
#include <functional>
#include <map>

using namespace peerkit;

namespace {

// Decodes envelopes that openssl makes at run time and compares what the decoders report with a
// table of expectations and with openssl's own output. The table in forms() names the cases,
// makeForm turns a name into a file, and the tests pass that file's bytes to decodeCms, copied or
// in place. Small helpers such as kindOf and certificatesOf reduce the decoded content to plain
// values, so PKCS#7 and CMS classes can be compared alike. A new form needs both a row in the
// table and a branch in makeForm.
enum class Kind { pkcs7Signed, cmsSigned, pkcs7Digested, encrypted, plain };

// One envelope form: how openssl makes it and what the decoders must make of it.
struct Form {
    // Selects the branch in makeForm and gives the stem of the file names the tests write for the
    // form.
    std::string name;
    Kind kind;
    // What versionOf must return; it stays 0 for plain data, which carries no version.
    int version;
    bool ber;          // indefinite lengths somewhere: re-encoded to DER, not byte-identical
    bool hasDocument;  // the document travels inside
    // Zero still requires a signer set to be present in signed data, because signerCount reports a
    // missing set as -1.
    int signers;
    int certificates;
    int crls;
};

// Triple DES. The toolkit's algorithm identifiers read the parameters of no other cipher, and
// read the DES IV inside a SEQUENCE: openssl's bare IV is put there before decoding.
const char* const secretKey = "00A5C20211FF2E81DCC2DF62AD19189258B82B388B741718";

// Makes the form's file with openssl; returns its path.
std::string makeForm(CmsPeers& peers, const std::string& name) {
    const std::string file = name + ".der";
    if (name == "attached")
        return peers.sign(file, {"-nodetach"});
    // Without -nodetach openssl leaves the document out of the envelope.
    if (name == "detached")
        return peers.sign(file, {});
    // Streaming makes openssl write indefinite lengths, which is why this row is marked ber.
    if (name == "stream")
        return peers.sign(file, {"-nodetach", "-stream"});
    // Naming the signer by subject key identifier calls for signer version 3 and so for signed
    // data version 3; the table therefore expects the CMS class here.
    if (name == "keyid")
        return peers.sign(file, {"-nodetach", "-keyid"});
    if (name == "cades")
        return peers.sign(file, {"-nodetach", "-cades"});
    if (name == "crlfile") {
        // openssl cms -sign has no CRL option before 3.2: the CRL is added outside the signature.
        std::string path = peers.file(file);
        // The signature does not cover the CRL list, so adding a CRL afterwards leaves it valid.
        // The inner sign call runs first and supplies the input path; the result goes to a
        // different file.
        peers.fixtures(
            {"add-crl", peers.sign("without-crl.der", {"-nodetach"}), peers.crlDer(), path});
        return path;
    }
    // Adds a second signer to an envelope that is already signed, giving two signers and two
    // certificates. The input has its own name so that openssl does not read and write the same
    // file.
    if (name == "resign") {
        std::string first = peers.sign("first.der", {"-nodetach"});
        return peers.cms(
            file, {"-resign", "-binary", "-nodetach", "-inform", "DER", "-in", first, "-signer",
                   peers.secondSignerCertificate(), "-inkey", peers.secondSignerKey()});
    }
    // A bundle with nothing signed: two certificates, one CRL, no signers and no document.
    if (name == "crl2pkcs7") {
        std::string path = peers.file(file);
        runOk({"openssl", "crl2pkcs7", "-in", peers.crlPem(), "-certfile", peers.caCertificate(),
               "-certfile", peers.signerCertificate(), "-outform", "DER", "-out", path});
        return path;
    }
    if (name == "digested")
        return peers.cms(file,
                         {"-digest_create", "-binary", "-nodetach", "-in", peers.documentPath()});
    // Both variants share the key and the cipher; -stream changes only how the lengths and the
    // ciphertext string are written.
    if (name == "encrypted" || name == "encrypted-stream") {
        std::vector<std::string> arguments = {
            "-EncryptedData_encrypt", "-des3", "-secretkey", secretKey, "-binary", "-in",
            peers.documentPath()};
        if (name == "encrypted-stream")
            arguments.push_back("-stream");
        std::string path = peers.file(file);
        // Two steps: for "encrypted" openssl writes openssl-encrypted.der, and sequence-iv turns
        // that into encrypted.der, the file the tests decode.
        peers.fixtures({"sequence-iv", peers.cms("openssl-" + file, arguments), path});
        return path;
    }
    if (name == "data")
        return peers.cms(file, {"-data_create", "-binary", "-in", peers.documentPath()});
    if (name == "token")
        return peers.timeStampToken();
    // A fatal assertion cannot be used in a function that returns a value, so an unknown name
    // records a failure and yields an empty path.
    ADD_FAILURE() << "no such form " << name;
    return {};
}

const std::vector<Form>& forms() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // Values follow the field order of Form: the crl2pkcs7 row reads as version 1, definite
    // lengths, no document, 0 signers, 2 certificates, 1 CRL.
    static const std::vector<Form> table = {
        {"attached", Kind::pkcs7Signed, 1, false, true, 1, 1, 0},
        {"detached", Kind::pkcs7Signed, 1, false, false, 1, 1, 0},
        {"stream", Kind::pkcs7Signed, 1, true, true, 1, 1, 0},
        {"keyid", Kind::cmsSigned, 3, false, true, 1, 1, 0},
        {"cades", Kind::pkcs7Signed, 1, false, true, 1, 1, 0},
        {"resign", Kind::pkcs7Signed, 1, false, true, 2, 2, 0},
        {"crlfile", Kind::pkcs7Signed, 1, false, true, 1, 1, 1},
        {"crl2pkcs7", Kind::pkcs7Signed, 1, false, false, 0, 2, 1},
        {"digested", Kind::pkcs7Digested, 0, false, true, 0, 0, 0},
        {"encrypted", Kind::encrypted, 0, false, false, 0, 0, 0},
        {"encrypted-stream", Kind::encrypted, 0, true, false, 0, 0, 0},
        {"data", Kind::plain, 0, false, true, 0, 0, 0},
        {"token", Kind::cmsSigned, 3, false, true, 1, 1, 0},
    };
    return table;
}

// The range is half open: in a buffer of 10 bytes offset 9 is inside and offset 10 is not.
bool borrowedFrom(const Buffer& buffer, const unsigned char* p) {
    return p >= buffer.getData() && p < buffer.getData() + buffer.getLength();
}

// Whatever matches none of the casts counts as plain, a null pointer included, so callers check
// for null first.
Kind kindOf(const Content* content) {
    if (dynamic_cast<const PKCS7SignedData*>(content))
        return Kind::pkcs7Signed;
    if (dynamic_cast<const CMSSignedData*>(content))
        return Kind::cmsSigned;
    if (dynamic_cast<const PKCS7DigestedData*>(content))
        return Kind::pkcs7Digested;
    if (dynamic_cast<const EncryptedData*>(content))
        return Kind::encrypted;
    return Kind::plain;
}

// The signed and digested casts go to the general classes rather than the PKCS#7 or CMS ones, so
// one branch serves both the version 1 and the version 3 rows of signed data.
int versionOf(const Content* content) {
    if (auto* signedData = dynamic_cast<const SignedData*>(content))
        return signedData->getVersion();
    if (auto* digested = dynamic_cast<const DigestedData*>(content))
        return digested->getVersion();
    if (auto* encrypted = dynamic_cast<const EncryptedData*>(content))
        return encrypted->getVersion();
    return 0;
}

// Returns -1 when signed data has no signer set at all, which keeps that case apart from an empty
// set. Content of other kinds gives 0.
int signerCount(const Content* content) {
    if (auto* s = dynamic_cast<const PKCS7SignedData*>(content))
        return s->peekSignerInfos() ? s->peekSignerInfos()->getCount() : -1;
    if (auto* s = dynamic_cast<const CMSSignedData*>(content))
        return s->peekSignerInfos() ? s->peekSignerInfos()->getCount() : -1;
    return 0;
}

// The DER of every certificate carried, in order.
std::vector<Bytes> certificatesOf(const Content* content) {
    std::vector<Bytes> found;
    if (auto* s = dynamic_cast<const PKCS7SignedData*>(content)) {
        // The list pointer is tested before each use, so an envelope without certificates gives an
        // empty result.
        for (int i = 0; s->peekCertificates() && i < s->peekCertificates()->getCount(); ++i)
            found.push_back(encodeAll(*s->peekCertificates()->peekAt(i)->peekCertificate()));
    }
    if (auto* s = dynamic_cast<const CMSSignedData*>(content)) {
        for (int i = 0; s->peekCertificates() && i < s->peekCertificates()->getCount(); ++i)
            found.push_back(encodeAll(*s->peekCertificates()->peekAt(i)->peekCertificate()));
    }
    return found;
}

std::vector<Bytes> crlsOf(const Content* content) {
    std::vector<Bytes> found;
    if (auto* s = dynamic_cast<const PKCS7SignedData*>(content)) {
        for (int i = 0; s->peekCrls() && i < s->peekCrls()->getCount(); ++i)
            found.push_back(encodeAll(*s->peekCrls()->peekAt(i)));
    }
    if (auto* s = dynamic_cast<const CMSSignedData*>(content)) {
        // The CMS list wraps each CRL in a choice, so one more peek is needed than in the PKCS#7
        // list; both branches yield the DER of the CRL itself.
        for (int i = 0; s->peekCrls() && i < s->peekCrls()->getCount(); ++i)
            found.push_back(encodeAll(*s->peekCrls()->peekAt(i)->peekCrl()));
    }
    return found;
}

// GoogleTest builds a new fixture for each test, so fixed file names such as first.der are not
// shared between tests.
class CmsForms : public ::testing::Test {
protected:
    // Must stay declared before peers, which is constructed from it; members are destroyed in
    // reverse order, so the directory also outlives peers.
    TempDir dir;
    CmsPeers peers{dir};
};

TEST_F(CmsForms, EachOpensslFormDecodesToItsClassAndIsWrittenBackAsOpensslReadsIt) {
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        // Made once per form, outside the loop below, so that both ways of decoding read the same
        // bytes.
        const Bytes file = readFile(makeForm(peers, form.name));
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace ? "in place" : "copied");
            auto decoded = decodeCms(file, inPlace);
            ASSERT_EQ(decoded->result, 1);
            // The whole file must be consumed, which for indefinite lengths includes the closing
            // end-of-contents bytes.
            EXPECT_EQ(decoded->buffer.getPosition(), file.size());
            const Content* content = decoded->info->peekContent();
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(kindOf(content), form.kind);
            EXPECT_EQ(versionOf(content), form.version);
            EXPECT_EQ(
                signerCount(content),
                form.kind == Kind::pkcs7Signed || form.kind == Kind::cmsSigned ? form.signers : 0);
            EXPECT_EQ(certificatesOf(content).size(), size_t(form.certificates));
            EXPECT_EQ(crlsOf(content).size(), size_t(form.crls));

            const Bytes again = encodeAll(*decoded->info);
            // DER has one encoding per value, so these files must come back byte for byte. The
            // continue goes on to the other way of decoding, not to the next form.
            if (!form.ber) {
                EXPECT_EQ(toHex(again), toHex(file));
                continue;
            }
            // BER is written back as DER that openssl still reads (and verifies, when signed).
            std::string rewritten = derPath(dir, form.name + "-der.der", again);
            // Of the two ber rows, "stream" is verified here and "encrypted-stream", which has no
            // signature, is only parsed. With -noverify openssl skips the certificate chain but
            // still checks the signature and the digest.
            if (form.kind == Kind::pkcs7Signed)
                runOk({"openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in", rewritten,
                       "-out", dir.file("verified.out")});
            else
                runOk({"openssl", "cms", "-cmsout", "-noout", "-inform", "DER", "-in", rewritten});
        }
    }
}

TEST_F(CmsForms, IndefiniteEncodingIsReadByOpenssl) {
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        auto decoded = decodeCms(readFile(makeForm(peers, form.name)), true);
        ASSERT_EQ(decoded->result, 1);
        Buffer out;
        decoded->info->encodeIndefinite(&out);
        // The length computed in advance must match what was written, byte for byte.
        ASSERT_EQ(decoded->info->encodedLengthIndefinite(&out), out.getLength());
        const Bytes written(out.getData(), out.getData() + out.getLength());
        // The outer SEQUENCE tag 30 followed by 80, the length byte that announces an indefinite
        // length.
        ASSERT_EQ(Bytes(written.begin(), written.begin() + 2), (Bytes{0x30, 0x80}));
        // Two end-of-contents markers of two zero bytes each: one closes the explicit [0] around
        // the content, the other the outer SEQUENCE.
        ASSERT_EQ(Bytes(written.end() - 4, written.end()), Bytes(4, 0));
        std::string path = derPath(dir, form.name + "-indefinite.der", written);
        std::string printed =
            runOk({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", path});
        EXPECT_NE(printed.find("CMS_ContentInfo"), std::string::npos);
        // And it reads back to the same DER.
        auto again = decodeCms(written, false);
        ASSERT_EQ(again->result, 1);
        // Both sides are encoded as DER because the indefinite bytes, and the ber files
        // themselves, differ from it in their lengths while holding the same values.
        EXPECT_EQ(toHex(encodeAll(*again->info)), toHex(encodeAll(*decoded->info)));
    }
}

TEST_F(CmsForms, DocumentEqualsWhatOpensslExtractsAndStaysInTheFileBuffer) {
    for (const Form& form : forms()) {
        // Skips the detached, certificate-only and encrypted forms, which have no readable
        // document to compare.
        if (!form.hasDocument)
            continue;
        SCOPED_TRACE(form.name);
        const std::string path = makeForm(peers, form.name);
        Bytes expected;
        // The signed content is taken from openssl rather than from the test document because a
        // time-stamp token carries its own structure, not the document. With -binary openssl does
        // not translate line ends.
        if (form.kind == Kind::pkcs7Signed || form.kind == Kind::cmsSigned) {
            runOk({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
                   path, "-out", dir.file("extracted")});
            expected = readFile(dir.file("extracted"));
        } else {
            // These forms were made with -binary, so the document went in unchanged.
            expected = peers.document();
        }
        const Bytes file = readFile(path);
        for (bool inPlace : {false, true}) {
            auto decoded = decodeCms(file, inPlace);
            ASSERT_EQ(decoded->result, 1);
            uint32_t length;
            const unsigned char* document = documentOf(*decoded->info, &length);
            ASSERT_NE(document, nullptr);
            EXPECT_EQ(toHex(Bytes(document, document + length)), toHex(expected));
            // In place a primitive string is read where it lies; a constructed one is joined into
            // storage of its own. A copying decode never points into the file.
            EXPECT_EQ(borrowedFrom(decoded->buffer, document), inPlace && !form.ber);
        }
    }
}

// The text after "<label>=" of an openssl x509 print.
std::string printedValue(const std::string& output, const std::string& label) {
    // The label must occur in the output. From "serial=0102030405" followed by a line end, the
    // label "serial" gives "0102030405".
    size_t at = output.find(label + "=");
    std::string value = output.substr(at + label.size() + 1);
    // When no line end follows, find returns npos and the rest of the text is taken.
    return value.substr(0, value.find('\n'));
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

// The signature of the signer's signed attributes, judged by openssl dgst with the key of the
// certificate; the identifier compared with openssl's print of that certificate.
void checkSigner(const TempDir& dir, const Attributes* signedAttrs, const unsigned char* signature,
                 uint32_t signatureLength, const std::string& certificatePem) {
    // A fatal failure returns from this helper only; the calling test goes on with its next
    // signer.
    ASSERT_NE(signedAttrs, nullptr);
    // The signature covers the attributes under the SET tag, not under the implicit [0] tag they
    // have inside the signer info, so they are encoded on their own.
    std::string attributes = derPath(dir, "attributes.der", encodeAll(*signedAttrs));
    std::string signatureFile =
        derPath(dir, "signature.bin", Bytes(signature, signature + signatureLength));
    // The key file has a fixed name and is overwritten for each signer, so it has to be extracted
    // again before each check.
    runOk({"openssl", "x509", "-in", certificatePem, "-pubkey", "-noout", "-out",
           dir.file("public.pem")});
    std::string verdict = runOk({"openssl", "dgst", "-sha256", "-verify", dir.file("public.pem"),
                                 "-signature", signatureFile, attributes});
    EXPECT_EQ(verdict, "Verified OK\n");
}

void checkIssuerAndSerial(const IssuerAndSerialNumber* id, const std::string& certificatePem) {
    ASSERT_NE(id, nullptr);
    // The multiline format puts one attribute on each line, and utf8 with -esc_msb leaves
    // non-ASCII characters unescaped, so the text can be compared with getValueUtf8.
    std::string printed = runOk({"openssl", "x509", "-in", certificatePem, "-noout", "-serial",
                                 "-issuer", "-nameopt", "multiline,utf8,-esc_msb"});
    // The text comes as a new array that the caller owns. Radix 16 matches openssl's print, and
    // upper removes any difference in letter case.
    std::unique_ptr<char[]> serial(id->getSerialNumberText(16));
    EXPECT_EQ(upper(serial.get()), upper(printedValue(printed, "serial")));
    // Cut at the issuer so that the serial line before it is not taken for a name value.
    std::vector<std::string> values = multilineValues(printed.substr(printed.find("issuer=")));
    const Name* issuer = id->peekIssuer();
    std::vector<std::string> ours;
    // Country, organization and common name, in the order the issuer holds them. The vectors are
    // compared whole, so an additional attribute or another order fails as well.
    for (const char* oid : {"2.5.4.6", "2.5.4.10", "2.5.4.3"}) {
        std::unique_ptr<char[]> value(issuer->getValueUtf8(oid));
        // Must come before the push below, since a std::string cannot be built from a null
        // pointer.
        ASSERT_NE(value, nullptr);
        ours.push_back(value.get());
    }
    EXPECT_EQ(ours, values);
}

// The hexadecimal digits of a text, upper case.
std::string hexDigits(const std::string& text) {
    // Drops colons, spaces and line ends: "0A:1b" becomes "0A1B". Letters a to f and digits inside
    // ordinary words are kept, so a caller has to cut headings away first.
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string subjectKeyIdentifier(const std::string& certificatePem) {
    std::string printed =
        runOk({"openssl", "x509", "-in", certificatePem, "-noout", "-ext", "subjectKeyIdentifier"});
    // The first line is a heading such as "X509v3 Subject Key Identifier:", whose own digits and
    // letters would otherwise end up in the result.
    return hexDigits(printed.substr(printed.find('\n') + 1));
}

TEST_F(CmsForms, EverySignerVerifiesWithOpensslAndNamesItsCertificate) {
    // Finds the certificate by the signer's serial number, so the check does not depend on the
    // order of the signers in their set. Keys are upper case with leading zeros kept.
    const std::map<std::string, std::string> serialToPem = {
        {"0102030405", peers.signerCertificate()},
        {"7F01", peers.secondSignerCertificate()},
    };
    for (const std::string name : {"attached", "stream", "cades", "resign", "crlfile", "keyid"}) {
        SCOPED_TRACE(name);
        auto decoded = decodeCms(readFile(makeForm(peers, name)), true);
        ASSERT_EQ(decoded->result, 1);
        const Content* content = decoded->info->peekContent();
        // Handles every form in the list except "keyid". "resign" passes through the loop twice,
        // once for each signer and certificate.
        if (auto* signed7 = dynamic_cast<const PKCS7SignedData*>(content)) {
            const PKCS7SignerInfos* signers = signed7->peekSignerInfos();
            for (int i = 0; i < signers->getCount(); ++i) {
                const PKCS7SignerInfo* signer = signers->peekAt(i);
                const IssuerAndSerialNumber* id = signer->peekIssuerAndSerialNumber();
                std::unique_ptr<char[]> serial(id->getSerialNumberText(16));
                // Stops with a readable message on an unknown serial; at() below would throw
                // instead.
                ASSERT_EQ(serialToPem.count(upper(serial.get())), 1u) << serial.get();
                const std::string& pem = serialToPem.at(upper(serial.get()));
                checkIssuerAndSerial(id, pem);
                // PKCS#7 calls them authenticated attributes and encrypted digest; they play the
                // same part as signed attributes and signature in CMS, so one helper checks both.
                checkSigner(dir, signer->peekAuthenticatedAttributes(),
                            signer->peekEncryptedDigest(), signer->getEncryptedDigestLength(), pem);
            }
            continue;
        }
        auto* signedCms = dynamic_cast<const CMSSignedData*>(content);
        ASSERT_NE(signedCms, nullptr);
        // The keyid form has a single signer, so the first entry is the one to check.
        const SignerInfo* signer = signedCms->peekSignerInfos()->peekAt(0);
        ASSERT_NE(signer, nullptr);
        // Version 3 goes with a subject key identifier, version 1 with issuer and serial number.
        EXPECT_EQ(signer->getVersion(), 3);
        const SignerIdentifier* sid = signer->peekSid();
        // The identifier is a choice: with the key identifier set, the other alternative must be
        // absent.
        EXPECT_EQ(sid->peekIssuerAndSerialNumber(), nullptr);
        // Both sides pass through hexDigits, so separators and letter case do not matter.
        EXPECT_EQ(
            hexDigits(toHex(sid->peekSubjectKeyIdentifier(), sid->getSubjectKeyIdentifierLength())),
            subjectKeyIdentifier(peers.signerCertificate()));
        checkSigner(dir, signer->peekSignedAttrs(), signer->peekSignature(),
                    signer->getSignatureLength(), peers.signerCertificate());
    }
}

TEST_F(CmsForms, CertificatesAndCrlsAreThoseGivenToOpenssl) {
    const Bytes signer = certificateDer(dir, peers.signerCertificate());
    const Bytes second = certificateDer(dir, peers.secondSignerCertificate());
    const Bytes ca = certificateDer(dir, peers.caCertificate());
    const Bytes crl = readFile(peers.crlDer());
    struct Case {
        std::string form;
        std::vector<Bytes> certificates;
        std::vector<Bytes> crls;
    };
    // openssl puts in the signer's certificate but not its issuer's, so the CA is expected only in
    // the bundle where it was given explicitly.
    for (const Case& c : std::vector<Case>{{"attached", {signer}, {}},
                                           {"keyid", {signer}, {}},
                                           {"resign", {signer, second}, {}},
                                           {"crlfile", {signer}, {crl}},
                                           {"crl2pkcs7", {ca, signer}, {crl}}}) {
        SCOPED_TRACE(c.form);
        auto decoded = decodeCms(readFile(makeForm(peers, c.form)), false);
        ASSERT_EQ(decoded->result, 1);
        std::vector<Bytes> certificates = certificatesOf(decoded->info->peekContent());
        std::vector<Bytes> expected = c.certificates;
        // A SET OF keeps the writer's order, which need not be the order given.
        std::sort(certificates.begin(), certificates.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(certificates, expected);
        // Compared without sorting because no form here carries more than one CRL.
        EXPECT_EQ(crlsOf(decoded->info->peekContent()), c.crls);
    }
}

TEST_F(CmsForms, EncryptedContentIsTheCiphertextOpensslDecrypts) {
    for (const std::string name : {"encrypted", "encrypted-stream"}) {
        SCOPED_TRACE(name);
        auto decoded = decodeCms(readFile(makeForm(peers, name)), true);
        ASSERT_EQ(decoded->result, 1);
        auto* encrypted = dynamic_cast<const EncryptedData*>(decoded->info->peekContent());
        ASSERT_NE(encrypted, nullptr);
        const EncryptedContentInfo* info = encrypted->peekEncryptedContentInfo();
        ASSERT_NE(info, nullptr);
        // The cast succeeds because makeForm wrapped the IV in a SEQUENCE.
        auto* parameter = dynamic_cast<const DESParameter*>(
            info->peekContentEncryptionAlgorithm()->peekParameters());
        ASSERT_NE(parameter, nullptr);
        std::unique_ptr<unsigned char[]> iv(parameter->getIv());
        // openssl decrypts the ciphertext we read with the IV we read: both came through whole.
        std::string ciphertext =
            derPath(dir, "ciphertext.bin",
                    Bytes(info->peekEncryptedContent(),
                          info->peekEncryptedContent() + info->getEncryptedContentLength()));
        // openssl takes the IV as bare hexadecimal digits, hence hexDigits. Decrypting also
        // removes the padding, so the output can be compared with the document directly.
        runOk({"openssl", "enc", "-d", "-des-ede3-cbc", "-K", secretKey, "-iv",
               hexDigits(toHex(iv.get(), parameter->getIvLength())), "-in", ciphertext, "-out",
               dir.file("decrypted")});
        // The whole document is compared because in CBC mode a wrong IV spoils only the first
        // 8-byte block, while the rest still decrypts correctly.
        EXPECT_EQ(readFile(dir.file("decrypted")), peers.document());
    }
}

TEST_F(CmsForms, TimeStampTokenReadsOpensslTokensAndCopiesAsContentInfo) {
    TimeStampToken token;
    // A new token already has the signed-data content type before anything is decoded; 255 is the
    // toolkit's value for true.
    EXPECT_EQ(token.hasContentType("1.2.840.113549.1.7.2"), 255);
    const Bytes file = readFile(peers.timeStampToken());
    Buffer in;
    in.assign(file.data(), uint32_t(file.size()));
    ASSERT_EQ(token.decodeInPlace(&in), 1);
    // The content must decode to the CMS class, as the version 3 "token" row also expects.
    auto* signedData = dynamic_cast<const CMSSignedData*>(token.peekContent());
    ASSERT_NE(signedData, nullptr);
    // The object identifier of TSTInfo, the structure a time-stamp token signs.
    EXPECT_EQ(signedData->peekEncapContentInfo()->hasEContentType("1.2.840.113549.1.9.16.1.4"),
              255);
    std::unique_ptr<ContentInfo> copy(token.clone());
    // Cloning through the token gives a plain ContentInfo, so the cast back must fail, yet the
    // copy has to encode to the same bytes as the file.
    EXPECT_EQ(dynamic_cast<TimeStampToken*>(copy.get()), nullptr);
    EXPECT_EQ(encodeAll(*copy), file);
}

}  // namespace
