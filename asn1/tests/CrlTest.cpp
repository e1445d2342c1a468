// CRLs made by openssl ca -gencrl: v1 without entries, v2 with number, key identifier,
// distribution point and entries revoked with reasons, and a list of 50,000 entries; entry serials
// agree with openssl crl -text and with the revoked certificates.
#include "AlgorithmIdentifier.h"
#include "Asn1TestSupport.h"
#include "BitString.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "Extensions.h"
#include "Name.h"
#include "RevokedCertificates.h"
#include "TBSCertList.h"
#include "TBSCertificate.h"
#include "Time.h"
#include "ValueTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>

using namespace peerkit;

namespace {

// The @ makes openssl read the distribution point from the [idp] section. The CRL number, the
// third extension found in the version 2 test, is not set here.
const char* const crlExtensions =
    "[crl_ext]\nauthorityKeyIdentifier = keyid:always\n"
    "issuingDistributionPoint = critical, @idp\n"
    "[idp]\nfullname = URI:http://example.it/crl.der\n";

// "Serial Number: ..." and "Revocation Date: ..." of openssl crl -text, in order.
void listedEntries(const std::string& text, std::vector<std::string>* serials,
                   std::vector<std::string>* dates) {
    // Static because compiling a std::regex is slow. regex_match needs the whole line to fit, so
    // the same words inside a longer line do not count. The two lists share their indexes because
    // openssl prints one line of each kind per entry.
    static const std::regex serial(R"(^\s*Serial Number: (\S+)$)");
    static const std::regex date(R"(^\s*Revocation Date: (.+)$)");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, serial))
            serials->push_back(m[1]);
        else if (std::regex_match(line, m, date))
            dates->push_back(m[1]);
    }
}

std::unique_ptr<CertificateList> decodeCrl(const Bytes& der) {
    auto crl = std::make_unique<CertificateList>();
    EXPECT_EQ(decodeAll(*crl, der), 1);
    return crl;
}

std::vector<std::string> extensionIds(const Extensions* extensions) {
    std::vector<std::string> ids;
    for (int i = 0; extensions && i < extensions->getCount(); ++i)
        ids.push_back(ownedText(extensions->getExtnIdAt(i)));
    return ids;
}

}  // namespace

TEST(CertificateList, VersionOneWithoutEntries) {
    TempDir dir;
    TestCa ca(dir, "/C=IT/O=Test CA/CN=Empty CRL CA");
    Bytes der = ca.crl();
    auto crl = decodeCrl(der);
    EXPECT_EQ(encodeAll(*crl), der);
    const TBSCertList* body = crl->peekTbsCertList();
    // A version 1 CRL has no version field, which reads as -1 and stays distinct from a stored 0.
    // The entries are likewise absent, not an empty list.
    EXPECT_EQ(body->getVersion(), -1);
    EXPECT_EQ(body->peekRevokedCertificates(), nullptr);
    EXPECT_EQ(body->peekCrlExtensions(), nullptr);
    ASSERT_NE(body->peekNextUpdate(), nullptr);
    EXPECT_EQ(ownedText(body->peekIssuer()->toTextUtf8()),
              "    2.5.4.6: IT\n    2.5.4.10: Test CA\n    2.5.4.3: Empty CRL CA\n");
    std::string dates = runOk({"openssl", "crl", "-inform", "DER", "-in", dir.file("crl.der"),
                               "-noout", "-lastupdate", "-nextupdate", "-dateopt", "iso_8601"});
    EXPECT_EQ(
        dates,
        "lastUpdate=" + ownedText(body->peekThisUpdate()->formatGmtNew("%Y-%m-%d %H:%M:%SZ")) +
            "\nnextUpdate=" +
            ownedText(body->peekNextUpdate()->formatGmtNew("%Y-%m-%d %H:%M:%SZ")) + "\n");

    // The same body without nextUpdate ends after thisUpdate, before the outer algorithm.
    std::unique_ptr<TBSCertList> shorter(crl->getTbsCertList());
    shorter->setNextUpdate(nullptr);
    CertificateList rebuilt;
    rebuilt.setTbsCertList(shorter.get());
    std::unique_ptr<AlgorithmIdentifier> algorithm(crl->getSignatureAlgorithm());
    rebuilt.setSignatureAlgorithm(algorithm.get());
    std::unique_ptr<BitString> signature(crl->getSignature());
    rebuilt.setSignature(signature.get());
    Bytes withoutNext = encodeAll(rebuilt);
    // A UTCTime takes two bytes of tag and length and thirteen of text, 15 in all. The enclosing
    // lengths get smaller but keep their number of bytes.
    EXPECT_EQ(withoutNext.size(), der.size() - 15);
    auto again = decodeCrl(withoutNext);
    EXPECT_EQ(again->peekTbsCertList()->peekNextUpdate(), nullptr);
    EXPECT_EQ(encodeAll(*again), withoutNext);
    // The old signature no longer fits the shortened body; openssl crl prints the fields without
    // verifying it, so the file still serves for comparison.
    writeFile(dir.file("short.der"), withoutNext);
    EXPECT_EQ(runOk({"openssl", "crl", "-inform", "DER", "-in", dir.file("short.der"), "-noout",
                     "-nextupdate"}),
              "nextUpdate=NONE\n");
    // Version 2 written as INTEGER 1.
    shorter->setVersion(1);
    Bytes versioned = encodeAll(*shorter);
    // The next check counts from offset 2, which is right only while the SEQUENCE length fits in
    // one byte.
    ASSERT_LT(versioned[1], 0x80);
    EXPECT_EQ(toHex(Bytes(versioned.begin() + 2, versioned.begin() + 5)), "02 01 01");
    TBSCertList versionTwo;
    ASSERT_EQ(decodeAll(versionTwo, versioned), 1);
    EXPECT_EQ(versionTwo.getVersion(), 1);
    std::unique_ptr<TBSCertList> released(again->releaseTbsCertList());
    EXPECT_NE(released, nullptr);
    EXPECT_EQ(again->peekTbsCertList(), nullptr);
}

TEST(CertificateList, VersionTwoWithRevokedEntries) {
    TempDir dir;
    TestCa ca(dir, "/C=IT/O=Test CA/CN=Revoking CA");
    std::string compromised = ca.issue("compromised", "/CN=compromised", "0x0102030405");
    std::string dated = ca.issue("dated", "/CN=dated", "0x4D");
    std::string superseded = ca.issue("superseded", "/CN=superseded", "0x00FF00FF00FF00FF00FF");
    ca.revoke(compromised, {"-crl_reason", "keyCompromise"});
    // This option records the time of the compromise, so the entry gets an invalidity date beside
    // its reason code: the two extensions expected at index 0.
    ca.revoke(dated, {"-crl_compromise", "20240101120000Z"});
    ca.revoke(superseded, {"-crl_reason", "superseded"});
    // A serial number revoked without a reason, which gives the entry without extensions.
    ca.addRevokedSerials(0x7F, 1);
    Bytes der = ca.crl("1000", crlExtensions);
    auto crl = decodeCrl(der);
    EXPECT_EQ(encodeAll(*crl), der);
    writeFile(dir.file("ours.der"), encodeAll(*crl));
    EXPECT_EQ(run({"cmp", dir.file("ours.der"), dir.file("crl.der")}).status, 0);

    const TBSCertList* body = crl->peekTbsCertList();
    EXPECT_EQ(body->getVersion(), 1);
    EXPECT_EQ(extensionIds(body->peekCrlExtensions()),
              (std::vector<std::string>{"2.5.29.35", "2.5.29.28", "2.5.29.20"}));
    // A true BOOLEAN is reported as its DER byte 0xFF, so compare with that and not with 1.
    EXPECT_EQ(body->peekCrlExtensions()->peekAt(1)->isCritical(), 0xFF);
    const Extension* number = body->peekCrlExtensions()->peekAt(2);
    // The value is the DER inside the OCTET STRING, so tag 02 and length 02 come before the number
    // 10 00.
    EXPECT_EQ(ownedHex(number->getExtnValue(), number->getExtnValueLength()), "02 02 10 00");

    const RevokedCertificates* entries = body->peekRevokedCertificates();
    ASSERT_NE(entries, nullptr);
    std::vector<std::string> serials, dates;
    listedEntries(
        runOk({"openssl", "crl", "-inform", "DER", "-in", dir.file("crl.der"), "-noout", "-text"}),
        &serials, &dates);
    ASSERT_EQ(entries->getCount(), 4);
    ASSERT_EQ(serials.size(), 4u);
    for (int i = 0; i < entries->getCount(); ++i) {
        const RevokedCertificate* entry = entries->peekAt(i);
        EXPECT_EQ(ownedText(entry->getSerialNumberText(16)), serials[size_t(i)]);
        // %e pads the day with a space, as openssl does; %d would write a zero and differ on the
        // first nine days of a month.
        EXPECT_EQ(ownedText(entry->peekRevocationDate()->formatGmtNew("%b %e %H:%M:%S %Y GMT")),
                  dates[size_t(i)]);
    }
    // openssl lists the entries by serial: 4D, 7F, 0102030405, then the long one.
    EXPECT_EQ(extensionIds(entries->peekAt(0)->peekCrlEntryExtensions()),
              (std::vector<std::string>{"2.5.29.21", "2.5.29.24"}));
    EXPECT_EQ(entries->peekAt(1)->peekCrlEntryExtensions(), nullptr);
    EXPECT_EQ(extensionIds(entries->peekAt(2)->peekCrlEntryExtensions()),
              (std::vector<std::string>{"2.5.29.21"}));
    const Extension* reason = entries->peekAt(2)->peekCrlEntryExtensions()->peekAt(0);
    // An ENUMERATED of one byte: 1 is keyCompromise, and the 4 of the last entry is superseded.
    EXPECT_EQ(ownedHex(reason->getExtnValue(), reason->getExtnValueLength()), "0A 01 01");
    reason = entries->peekAt(3)->peekCrlEntryExtensions()->peekAt(0);
    EXPECT_EQ(ownedHex(reason->getExtnValue(), reason->getExtnValueLength()), "0A 01 04");

    // The engine finds a certificate by comparing serial texts in radix 16.
    for (const auto& [pem, index] : {std::pair{compromised, 2}, {dated, 0}, {superseded, 3}}) {
        // The index belongs to the list in serial order, not to the order of issue or revocation:
        // 4D comes first though it was issued second. c.der is overwritten in each round.
        runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir.file("c.der")});
        Certificate certificate;
        ASSERT_EQ(decodeAll(certificate, readFile(dir.file("c.der"))), 1);
        EXPECT_EQ(ownedText(certificate.peekTbsCertificate()->getSerialNumberText(16)),
                  ownedText(entries->peekAt(index)->getSerialNumberText(16)));
    }
    std::unique_ptr<CertificateList> copy(crl->clone());
    EXPECT_EQ(encodeAll(*copy), der);
}

TEST(CertificateList, FiftyThousandEntries) {
    TempDir dir;
    TestCa ca(dir, "/CN=Large CRL CA");
    ca.addRevokedSerials(0x1000, 50000);
    Bytes der = ca.crl("01");
    auto crl = decodeCrl(der);
    const RevokedCertificates* entries = crl->peekTbsCertList()->peekRevokedCertificates();
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->getCount(), 50000);
    // The last serial is 0x1000 + 49,999 = 54,095, or D34F. From 0x8000 on, at index 28,672,
    // serials need a 00 in front of the set top bit, so entries of two sizes are read; the text
    // shows no such byte.
    EXPECT_EQ(ownedText(entries->peekAt(49999)->getSerialNumberText(16)), "D34F");
    EXPECT_EQ(entries->peekAt(50000), nullptr);
    EXPECT_EQ(encodeAll(*crl), der);
}

TEST(CertificateList, EntriesEndWhereTheirSequenceEnds) {
    // Two entries, the first without extensions, the second with a reason code.
    Bytes good = fromHex(
        "30 37 30 13 02 02 00 80 17 0D 32 34 30 33 30 31 31 32 30 30 30 30 5A 30 "
        "20 02 01 05 17 0D 32 34 30 33 30 31 31 32 30 30 30 30 5A 30 0C 30 0A 06 "
        "03 55 1D 15 04 03 0A 01 01");
    // The outer length 37 covers 2 + 19 bytes for the first entry and 2 + 32 for the second, 55 in
    // all. The first has nothing after its date, so the reader must stop at the entry's own length
    // and not take the next SEQUENCE for its extensions.
    RevokedCertificates read;
    ASSERT_EQ(decodeAll(read, good), 1);
    ASSERT_EQ(read.getCount(), 2);
    EXPECT_EQ(read.peekAt(0)->peekCrlEntryExtensions(), nullptr);
    // 00 80 is a positive 128; without the leading 00 the INTEGER would be -128.
    EXPECT_EQ(ownedText(read.peekAt(0)->getSerialNumberText(10)), "128");
    EXPECT_EQ(extensionIds(read.peekAt(1)->peekCrlEntryExtensions()),
              (std::vector<std::string>{"2.5.29.21"}));
    EXPECT_EQ(encodeAll(read), good);
    // An empty extension list is kept; extensions running past their entry fail.
    Bytes empty = fromHex(
        "30 16 30 14 02 01 05 17 0D 32 34 30 33 30 31 31 32 30 30 30 30 5A 30 "
        "00");
    RevokedCertificates emptyList;
    ASSERT_EQ(decodeAll(emptyList, empty), 1);
    // Present but empty is not the same as absent: 30 00 must be written back, or the encoding
    // would change.
    ASSERT_NE(emptyList.peekAt(0)->peekCrlEntryExtensions(), nullptr);
    EXPECT_EQ(emptyList.peekAt(0)->peekCrlEntryExtensions()->getCount(), 0);
    EXPECT_EQ(encodeAll(emptyList), empty);
    // The second entry declares 1F, 31 bytes, while its fields take 32. The extensions end one
    // byte past the entry but still inside the list, so only a check against the entry's own
    // length finds it.
    Bytes overrun = fromHex(
        "30 37 30 13 02 02 00 80 17 0D 32 34 30 33 30 31 31 32 30 30 30 30 5A "
        "30 1F 02 01 05 17 0D 32 34 30 33 30 31 31 32 30 30 30 30 5A 30 0C 30 "
        "0A 06 03 55 1D 15 04 03 0A 01 01");
    RevokedCertificates bad;
    EXPECT_EQ(decodeAll(bad, overrun), 0);

    RevokedCertificate built;
    const unsigned char serial[] = {0x01, 0x02, 0x03};
    built.setSerialNumberBytes(serial, 3);
    EXPECT_EQ(ownedText(built.getSerialNumberText(16)), "010203");
    // Replaces the first serial with 2^40 - 1, five bytes FF. It is encoded below in six, because
    // a leading 00 keeps the INTEGER positive.
    built.setSerialNumberWord(0xFFFFFFFFFFull);
    EXPECT_EQ(ownedText(built.getSerialNumberText(10)), "1099511627775");
    std::unique_ptr<Time> date(read.peekAt(0)->getRevocationDate());
    built.setRevocationDate(date.get());
    EXPECT_EQ(toHex(encodeAll(built)),
              "30 17 02 06 00 FF FF FF FF FF 17 0D 32 34 30 33 30 31 31 32 30 30 30 30 5A");
    RevokedCertificates one(&built);
    EXPECT_EQ(one.getCount(), 1);
}

namespace {

// One entry of a CRL made by openssl asn1parse -genconf.
struct EntryRow {
    const char* serial;  // genconf INTEGER value
    const char* date;    // genconf UTCTIME or GENTIME
    const char* reason;  // hex of the CRLReason extension's value; null for an entry without
};

std::string entrySections(const std::vector<EntryRow>& rows) {
    std::string list = "[revoked]\n", entries;
    // Sections refer to each other by name. Row 1 becomes section e1, and if it has a reason also
    // e1x, its extension list, and e1r, the one extension in it. genconf goes by the order of the
    // lines and ignores the names left of the equals sign.
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string name = "e" + std::to_string(i);
        list += name + " = SEQUENCE:" + name + "\n";
        entries += "[" + name + "]\nserial = INTEGER:" + rows[i].serial +
                   "\ndate = " + rows[i].date + "\n";
        // The extensions line still belongs to the entry's own section, so it must come before the
        // new headings. FORMAT:HEX puts the given bytes into the OCTET STRING as they are.
        if (rows[i].reason)
            entries += "extensions = SEQUENCE:" + name + "x\n[" + name +
                       "x]\nreason = SEQUENCE:" + name + "r\n[" + name +
                       "r]\noid = OID:CRLReason\nvalue = FORMAT:HEX," +
                       "OCTETSTRING:" + rows[i].reason + "\n";
    }
    return list + entries;
}

// A v2 CRL (thisUpdate UTCTime, nextUpdate GeneralizedTime) with the entries; its signature is
// not checked by anything here.
std::string crlConfig(const std::vector<EntryRow>& rows) {
    // [alg] is used twice, because the algorithm inside the signed body and the one outside it
    // have to be equal.
    return "asn1 = SEQUENCE:crl\n[crl]\ntbs = SEQUENCE:tbs\nalgorithm = SEQUENCE:alg\n"
           "signature = FORMAT:HEX,BITSTRING:00FF\n"
           "[tbs]\nversion = INTEGER:1\nalgorithm = SEQUENCE:alg\nissuer = SEQUENCE:issuer\n"
           "thisUpdate = UTCTIME:240301120000Z\nnextUpdate = GENTIME:20510101000000Z\n"
           "revoked = SEQUENCE:revoked\n"
           "[alg]\noid = OID:sha256WithRSAEncryption\nparameters = NULL\n"
           "[issuer]\nrdn = SET:rdn\n[rdn]\ncn = SEQUENCE:cn\n"
           "[cn]\noid = OID:commonName\nvalue = UTF8:Table CA\n" +
           entrySections(rows);
}

}  // namespace

// Serials of every length around the inline storage (with and without the 00 in front of a set top
// bit, zero, negative ones), UTCTime and GeneralizedTime dates sharing days and not, entries with
// and without extensions: the CRL re-encodes byte for byte and every entry's fields are those
// openssl crl -text lists.
TEST(CertificateList, EntryTableAgreesWithOpensslText) {
    // Two digits make a byte, so 44 give 22 and 46 give 23. With 80 in front and the 00 that keeps
    // the number positive, at24 takes 24 bytes of content and at25 takes 25. long30 is 7F and 29
    // bytes, and needs no 00.
    const std::string b22(44, 'A'), b23(46, 'B');
    const std::string at24 = "0x80" + b22, at25 = "0x80" + b23,
                      long30 = "0x7F" + std::string(58, 'C');
    // The lowest value that fits in 19 bytes, so it is encoded as 80 and eighteen zero bytes, with
    // no sign byte added.
    const std::string negativeLong = "-0x80" + std::string(36, '0');
    // The rows store pointers into the strings above, which must live as long as they do. Some
    // neighbours lie on both sides of a size step: 7F takes one byte and 80 two, -128 one and -129
    // two. Year 50 in a UTCTime means 1950, and 49 means 2049.
    const std::vector<EntryRow> rows = {
        {"0x01", "UTCTIME:240301120000Z", nullptr},
        {"0", "UTCTIME:240301120001Z", "0A0101"},
        {"0x7F", "UTCTIME:240229235959Z", nullptr},
        {"0x80", "UTCTIME:240229000000Z", "0A0104"},
        {"0x00FF00FF00FF00FF00FF", "UTCTIME:500101000000Z", nullptr},
        {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "UTCTIME:491231235959Z", nullptr},
        {at24.c_str(), "GENTIME:20510301120000Z", nullptr},
        {at25.c_str(), "GENTIME:20510301120000.25Z", "0A0101"},
        {long30.c_str(), "GENTIME:99991231235959Z", nullptr},
        {"-1", "GENTIME:19000101000000Z", nullptr},
        {"-128", "UTCTIME:240301120000Z", "0A0100"},
        {"-129", "UTCTIME:240301120000Z", nullptr},
        {negativeLong.c_str(), "UTCTIME:991231235959Z", nullptr},
    };
    TempDir dir;
    Bytes der = opensslGenconf(dir, crlConfig(rows));
    writeFile(dir.file("table.der"), der);
    std::vector<std::string> serials, dates;
    listedEntries(runOk({"openssl", "crl", "-inform", "DER", "-in", dir.file("table.der"), "-noout",
                         "-text"}),
                  &serials, &dates);
    ASSERT_EQ(serials.size(), rows.size());
    ASSERT_EQ(dates.size(), rows.size());

    auto crl = decodeCrl(der);
    EXPECT_EQ(encodeAll(*crl), der);
    std::unique_ptr<CertificateList> copy(crl->clone());
    EXPECT_EQ(encodeAll(*copy), der);
    const RevokedCertificates* entries = crl->peekTbsCertList()->peekRevokedCertificates();
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->getCount(), int(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const RevokedCertificate* entry = entries->peekAt(int(i));
        std::string hex = ownedText(entry->getSerialNumberText(16));
        // openssl writes zero as "00", BigInteger as "0".
        EXPECT_EQ(hex, serials[i] == "00" ? "0" : serials[i]) << rows[i].serial;
        BigInteger serial = entry->getSerialNumber();
        EXPECT_EQ(ownedText(serial.getText(16)), hex) << rows[i].serial;
        // The expected number is parsed from the row, so it does not depend on the decoder.
        // setText gets the sign and the digits without 0x, so -0x80 becomes -80, and it reports
        // success as 255.
        BigInteger expected;
        std::string given = rows[i].serial;
        bool negative = given[0] == '-';
        std::string digits = given.substr(negative ? 1 : 0);
        if (digits.rfind("0x", 0) == 0)
            EXPECT_EQ(expected.setText(((negative ? "-" : "") + digits.substr(2)).c_str(), 16),
                      255);
        else
            EXPECT_EQ(expected.setText(given.c_str(), 10), 255);
        EXPECT_EQ(serial.compare(expected), 0) << rows[i].serial;
        EXPECT_EQ(ownedText(entry->getSerialNumberText(10)), ownedText(expected.getText(10)));
        EXPECT_EQ(ownedText(entry->peekRevocationDate()->formatGmtNew("%b %e %H:%M:%S %Y GMT")),
                  dates[i])
            << rows[i].date;
        // The kind of time must be kept as read, since the two are written with different tags and
        // year lengths.
        EXPECT_EQ(entry->peekRevocationDate()->getTag(),
                  std::string(rows[i].date).rfind("GENTIME", 0) == 0 ? Time::tagGeneralizedTime
                                                                     : Time::tagUtcTime);
        const Extensions* extensions = entry->peekCrlEntryExtensions();
        ASSERT_EQ(extensions != nullptr, rows[i].reason != nullptr) << rows[i].serial;
        if (extensions) {
            const Extension* reason = extensions->peekAt(0);
            EXPECT_EQ(ownedHex(reason->getExtnValue(), reason->getExtnValueLength()),
                      toHex(fromHex(rows[i].reason)));
        }
        // An entry rebuilt through the setters encodes as the one read.
        RevokedCertificate rebuilt;
        // The setters take what the getters returned, so this shows that nothing of the entry gets
        // lost on the way through BigInteger, Time and Extensions. An entry without an extension
        // list must come out without one.
        rebuilt.setSerialNumber(serial);
        std::unique_ptr<Time> date(entry->getRevocationDate());
        rebuilt.setRevocationDate(date.get());
        std::unique_ptr<Extensions> list(entry->getCrlEntryExtensions());
        rebuilt.setCrlEntryExtensions(list.get());
        EXPECT_EQ(encodeAll(rebuilt), encodeAll(*entry)) << rows[i].serial;
    }
}
