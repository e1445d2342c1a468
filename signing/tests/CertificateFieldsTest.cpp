// The certificate field readers and the small text helpers over certificates made by openssl
// (subjects, key usage, serials, DER and PEM) and python3-cryptography (chosen dates), judged by
// openssl x509's own printing.
#include "CssmLayer.h"
#include "SigningTestSupport.h"
#include "TokenSession.h"
#include "cvCertificateFields.h"
#include "cvCertificateText.h"
#include "cvCrypto.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

// Makes certificates with chosen subjects, key usages, serials and dates, and compares what the cv
// readers return with fixed values or with openssl's own output. The fixture's made() leaves a
// key, a PEM and a DER file under one name in a temporary folder, and readWith() runs the text
// readers over those bytes with a pre-filled buffer. The holder subject carries every attribute
// the field readers look for. Its given name ends in a two-byte UTF-8 letter, so the tests can
// tell which encoding a reader returns.
constexpr const char* holder =
    "/C=IT/O=Ente di prova/SN=ROSSI/GN=NICCOL\xc3\x92/"
    "serialNumber=TINIT-RSSNCC80A01H501U/pseudonym=Nick/CN=ROSSI NICCOLO";

// The folder lives as long as one test, so names need to be distinct only inside that test. A
// second made() with the same name replaces the earlier files.
class CertificateFieldsTest : public testing::Test {
protected:
    std::string file(const std::string& name) const { return (dir / name).string(); }

    // A self-signed certificate for the subject with the key usage ("" for none) and serial; its
    // DER bytes, and the PEM file beside them.
    std::vector<unsigned char> made(const std::string& name, const std::string& subject,
                                    const std::string& usage, const std::string& serial) {
        // The -utf8 option makes openssl read the subject as UTF-8; without it the two bytes of an
        // accented letter would be taken as two characters. With -x509 the result is self-signed,
        // so issuer and subject are the same name.
        std::vector<std::string> argv = {"openssl",
                                         "req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-keyout",
                                         file(name + ".key"),
                                         "-utf8",
                                         "-subj",
                                         subject,
                                         "-set_serial",
                                         serial,
                                         "-days",
                                         "30",
                                         "-out",
                                         file(name + ".pem")};
        // Without this option the certificate has no key usage extension at all, which is a
        // different case from an extension with no matching bit.
        if (!usage.empty())
            argv.insert(argv.end(), {"-addext", "keyUsage=critical," + usage});
        peer(argv);
        peer({"openssl", "x509", "-in", file(name + ".pem"), "-outform", "DER", "-out",
              file(name + ".der")});
        return fileBytes(file(name + ".der"));
    }

    peerkit::TempDir dir;
};

using Reader = int (*)(const unsigned char*, size_t, char*, size_t);

// The reader is given the full buffer size and must end its text with a zero byte, because the
// return value is built from a plain char array.
std::string readWith(Reader reader, const std::vector<unsigned char>& bytes, int* result) {
    // The filler makes an empty result meaningful: a reader that fails without clearing the buffer
    // gives back "not touched", not "".
    char out[256] = "not touched";
    *result = reader(bytes.data(), bytes.size(), out, sizeof out);
    return out;
}

TEST_F(CertificateFieldsTest, HolderFieldsOfSigningCertificatesOnly) {
    struct Case {
        const char* usage;
        int isNew;
        // The first byte of the key usage bit string, counted from the high bit: digitalSignature
        // is 0x80, nonRepudiation 0x40 and keyEncipherment 0x20. The second case is therefore 0x80
        // + 0x40 = 0xC0 and the third 0x80 + 0x20 = 0xA0.
        int usageByte;  // -1: no key usage
    };
    // The nonRepudiation bit alone decides whether the holder fields can be read: digitalSignature
    // beside it does no harm, and digitalSignature without it is not enough.
    const Case cases[] = {
        {"nonRepudiation", 1, 0x40},
        {"digitalSignature,nonRepudiation", 1, 0xC0},
        {"digitalSignature,keyEncipherment", 0, 0xA0},
        {"", 0, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const std::vector<unsigned char> der =
            made("c" + std::to_string(++n), holder, c.usage, "7");
        // Here n already has the value raised in the call above, so this is the PEM form of the
        // same certificate.
        const std::vector<unsigned char> pem = fileBytes(file("c" + std::to_string(n) + ".pem"));
        // The readers take either encoding through the same arguments and must answer alike for
        // both.
        for (const auto* bytes : {&der, &pem}) {
            EXPECT_EQ(cvIsNewCertificate(bytes->data(), bytes->size()), c.isNew);
            EXPECT_EQ(cvIsNonRepudiation(bytes->data(), bytes->size()), c.isNew);
            // A value none of the cases uses, so the check below shows that a certificate without
            // key usage leaves the caller's byte as it was.
            unsigned char mode = 0x5A;
            EXPECT_EQ(cvGetUsageMode(bytes->data(), bytes->size(), &mode),
                      c.usageByte < 0 ? -1 : 0);
            EXPECT_EQ(mode, c.usageByte < 0 ? 0x5A : c.usageByte);
            // The given name is expected as the single Latin-1 byte 0xD2, although the certificate
            // was made from the UTF-8 pair C3 92.
            const std::pair<Reader, std::string> fields[] = {
                {cvGetFirstName, "NICCOL\xd2"},
                {cvGetLastName, "ROSSI"},
                {cvGetPseudonym, "Nick"},
                {cvGetCodFisc, "TINIT-RSSNCC80A01H501U"},
            };
            for (const auto& [reader, expected] : fields) {
                int result = 0;
                const std::string text = readWith(reader, *bytes, &result);
                // All four attributes are present in each certificate, so a failure here comes
                // from the key usage and not from a missing field.
                EXPECT_EQ(result, c.isNew ? 0 : -1);
                EXPECT_EQ(text, c.isNew ? expected : "") << "no false success";
            }
            int result = 0;
            // The issuer name does not depend on the key usage. It is the common name of the
            // holder subject, since the certificate signs itself.
            EXPECT_EQ(readWith(cvGetIssuerName, *bytes, &result), "ROSSI NICCOLO");
            EXPECT_EQ(result, 0);
        }
    }
}

TEST_F(CertificateFieldsTest, MissingAttributesAndUnreadableInput) {
    // The usage is the one the holder fields need, so only the absent attributes can make the
    // readers fail. There is no common name either, which is why the issuer reader fails too.
    const std::vector<unsigned char> bare = made("bare", "/O=Ente", "nonRepudiation", "1");
    for (Reader reader : {Reader(cvGetFirstName), Reader(cvGetLastName), Reader(cvGetPseudonym),
                          Reader(cvGetCodFisc), Reader(cvGetIssuerName)}) {
        int result = 0;
        EXPECT_EQ(readWith(reader, bare, &result), "");
        EXPECT_EQ(result, -1);
    }
    // Well-formed DER, a sequence holding the integer 5, but not a certificate: the failure has to
    // come from the structure and not from a broken length.
    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Cleared first, so that the code checked below can only come from the next call.
    tokenSession().lastError = 0;
    // An unreadable certificate gives 255, apart from the 0 and 1 of a real answer. A caller that
    // tests only for non-zero would take it for a yes.
    EXPECT_EQ(cvIsNewCertificate(junk.data(), junk.size()), 255);
    EXPECT_EQ(tokenSession().lastError, cvErrCertificateRead);
    unsigned char mode = 0;
    EXPECT_EQ(cvGetUsageMode(junk.data(), junk.size(), &mode), -1);
    EXPECT_EQ(cvX509GetSerial(junk.data(), junk.size()), -1);
    // Room for fourteen digits and the closing zero byte.
    char a[15], b[15];
    EXPECT_EQ(cvGetCertDate(junk.data(), junk.size(), a, b), -1);
    for (Reader reader :
         {Reader(cvGetFirstName), Reader(cvGetIssuerName), Reader(cvSubjectOneLine)}) {
        int result = 0;
        EXPECT_EQ(readWith(reader, junk, &result), "");
        EXPECT_EQ(result, -1);
    }
}

TEST_F(CertificateFieldsTest, SerialsUpToFourBytes) {
    // Four bytes is the limit: 0xFFFFFFFF still comes back as 4294967295, while 0x0100000000 needs
    // a fifth byte and gives -1. The two results stay apart only where long is wider than 32 bits.
    const std::pair<const char*, long> cases[] = {
        {"0", 0},
        {"0x7F", 0x7F},
        {"0x1234", 0x1234},
        {"0xFFFFFFFF", 0xFFFFFFFFL},
        {"0x0100000000", -1},
        {"0x0102030405060708", -1},
    };
    int n = 0;
    for (const auto& [serial, expected] : cases) {
        const std::vector<unsigned char> der =
            made("s" + std::to_string(++n), "/CN=Seriale", "nonRepudiation", serial);
        EXPECT_EQ(cvX509GetSerial(der.data(), der.size()), expected) << serial;
    }
}

TEST_F(CertificateFieldsTest, SubjectOnOneLineInStoredOrder) {
    // The second subject has a comma and a plus sign inside a value, which the one-line form must
    // escape. The last literal is split because the c of "ccento" would otherwise be read as
    // another hex digit of the escape before it.
    const std::string subjects[] = {
        holder,
        "/CN=Virgola\\, e \\+piu/O=Ente",
        "/C=IT/CN=\xc3\x80"
        "ccento",
    };
    int n = 0;
    for (const std::string& subject : subjects) {
        const std::string name = "o" + std::to_string(++n);
        const std::vector<unsigned char> der = made(name, subject, "nonRepudiation", "1");
        // RFC2253 prints the names in reverse, and -dn_rev switches that off to keep the stored
        // order. With -esc_msb off, accented letters stay as raw UTF-8 bytes, so this reader is
        // held to UTF-8 where the name fields give Latin-1.
        std::string expected = peer({"openssl", "x509", "-in", file(name + ".pem"), "-noout",
                                     "-subject", "-nameopt", "RFC2253,-esc_msb,-dn_rev"});
        expected = expected.substr(std::string("subject=").size());
        // Drops the newline that ends openssl's line.
        expected.pop_back();
        int result = 0;
        EXPECT_EQ(readWith(cvSubjectOneLine, der, &result), expected) << subject;
        EXPECT_EQ(result, 0);
    }
}

TEST(CertificateDatesTest, DatesAsFourteenDigits) {
    SigningToken token;
    // One key serves both certificates; only the validity dates change between them.
    const std::string key = token.key(2048);
    struct Case {
        int64_t notBefore, notAfter;
        const char *before, *after;
    };
    // Seconds since 1970 in UTC. For instance 1577836800 is midnight of 1 January 2020, and
    // 1609459199 is the last second of that year.
    const Case cases[] = {
        {1577836800, 1609459199, "20200101000000", "20201231235959"},
        // UTCTime of the last century and GeneralizedTime from 2050 on.
        {946684799, 2556144000, "19991231235959", "20510101000000"},
    };
    for (const Case& c : cases) {
        CertificateProfile profile;
        profile.notBefore = c.notBefore;
        profile.notAfter = c.notAfter;
        const std::vector<unsigned char> der = fileBytes(token.certify(key, profile).certificate);
        char before[15] = {}, after[15] = {};
        // Stops the test on failure, since the two texts would then say nothing about the dates.
        ASSERT_EQ(cvGetCertDate(der.data(), der.size(), before, after), 0);
        EXPECT_STREQ(before, c.before);
        EXPECT_STREQ(after, c.after);
    }
}

TEST(CertificateTextHelpersTest, Utf8FromAByteSource) {
    // The columns are the bytes, the result, the code point and the count reported. C3 A8 gives
    // (0x03 << 6) + 0x28 = 0xE8. An overlong form, a value above 0x10FFFF and U+FFFE are refused
    // after their whole sequence is counted, but the surrogate 0xD800 is accepted. A five-byte
    // lead is refused at its first byte. An empty source is no error: it gives 0 with the code -1.
    const std::vector<std::tuple<std::string, int, long, int>> cases = {
        {"\xc3\xa8", 0, 0xE8, 2},
        {"A", 0, 'A', 1},
        {"\xe0\x80\x80", -1, 0, 3},
        {"\xf4\x90\x80\x80", -1, 0, 4},
        {"\xef\xbf\xbe", -1, 0, 3},
        {"\xed\xa0\x80", 0, 0xD800, 3},
        {"\xf4\x8f\xbf\xbd", 0, 0x10FFFD, 4},
        {"\xf8\x88\x80\x80\x80", -1, 0, 1},
        {"", 0, -1, 1},
    };
    for (const auto& [bytes, expected, code, length] : cases) {
        std::istringstream source(bytes);
        long read = 0;
        int n = 0;
        EXPECT_EQ(cvUtf8Decode(&read, source, &n), expected) << bytes;
        EXPECT_EQ(n, length) << bytes;
        // The code point is compared only on success; for refused bytes the table's 0 is just a
        // filler.
        if (expected == 0)
            EXPECT_EQ(read, code) << bytes;
    }
    // A byte that does not continue the sequence is left for the next read.
    std::istringstream source("\xc3Z\xc3\xa8");
    long code = 0;
    int n = 0;
    EXPECT_EQ(cvUtf8Decode(&code, source, &n), -1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(cvUtf8Decode(&code, source, &n), 0);
    EXPECT_EQ(code, 'Z');
    EXPECT_EQ(cvUtf8Decode(&code, source, &n), 0);
    EXPECT_EQ(code, 0xE8);
    // At the end of the source the result is still 0, so a loop over the text must stop on the
    // code -1 and not on the result.
    EXPECT_EQ(cvUtf8Decode(&code, source, &n), 0);
    EXPECT_EQ(code, -1) << "the end";
}

TEST(CertificateTextHelpersTest, SizesConcatenationAndStartUp) {
    peerkit::TempDir dir;
    const std::string path = (dir / "dati").string();
    std::mt19937_64 rng = peerkit::seededGenerator();
    for (size_t size : {size_t(0), size_t(1), size_t(70000)}) {
        peerkit::writeFile(path, peerkit::randomBytes<std::string>(rng, size));
        EXPECT_EQ(cvFileSize(path.c_str()), std::stoull(peer({"stat", "-c", "%s", path})));
    }
    // A missing file, a folder and a null path all give 0, the same as an empty file, so the size
    // alone cannot tell a caller that something failed.
    EXPECT_EQ(cvFileSize((dir / "missing").c_str()), 0u);
    EXPECT_EQ(cvFileSize(dir.path().c_str()), 0u) << "a folder";
    EXPECT_EQ(cvFileSize(nullptr), 0u);
    EXPECT_EQ(cvConcat("Mario ", "Rossi"), "Mario Rossi");
    EXPECT_EQ(cvConcat("", ""), "");

    // The capture has to start before the object exists, because the constructor prints the line.
    testing::internal::CaptureStdout();
    CssmLayer cssm;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CssmLayer initialize\n");
}

}  // namespace
