// Time-stamp protocol types: openssl ts replies (granted with every TSTInfo field, rejected with
// text and failure information) read as the verification engine reads them and checked against
// openssl's text; the tolerant TSTInfo variant; the forms openssl does not write; hostile input.
#include "Accuracy.h"
#include "AccuracyWithConstructedTags.h"
#include "AlgorithmIdentifier.h"
#include "ContentInfo.h"
#include "GeneralName.h"
#include "HostileInput.h"
#include "MessageImprint.h"
#include "Name.h"
#include "PKIFreeText.h"
#include "PKIStatusInfo.h"
#include "PolicyInformation.h"
#include "TSTInfo.h"
#include "TSTInfoWithPolicyInformation.h"
#include "Time.h"
#include "TimeStampResp.h"
#include "TimeStampTestSupport.h"
#include "TimeStampToken.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace peerkit;

namespace {

// The value after "<label>: " in openssl's text; empty when there is no such line.
std::string field(const std::string& text, const std::string& label) {
    // The search starts at a line break, so a label found inside another line is not matched, and
    // neither is one on the very first line of the text.
    const size_t at = text.find("\n" + label + ": ");
    if (at == std::string::npos)
        return {};
    // The 3 covers the line break, the colon and the space: for "Nonce" the value starts 5 + 3 = 8
    // characters after the line break.
    const size_t start = at + label.size() + 3;
    // On a last line with no line break, find gives npos and the count becomes huge; substr then
    // stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// "0x01F4"-style hexadecimal of a value, as openssl prints integers.
std::string opensslHex(int32_t value) {
    // A 32-bit value gives at most eight hexadecimal digits, so with its terminator it fits.
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    std::string digits = text;
    // openssl prints whole octets, so an odd count of digits gets a leading zero: 500 gives "1F4",
    // then "01F4", and the result is "0x01F4".
    if (digits.size() % 2)
        digits = "0" + digits;
    return "0x" + digits;
}

// Rebuilds openssl's Accuracy line from the decoded values. Accuracy marks absent seconds by -1
// but absent millis and micros by 0, hence the different tests. With 1, 500 and 100 the text is
// "0x01 seconds, 0x01F4 millis, 0x64 micros"; an absent part reads "unspecified".
std::string accuracyText(const Accuracy& accuracy) {
    auto part = [](int32_t value, bool present, const char* unit) {
        return (present ? opensslHex(value) : std::string("unspecified")) + " " + unit;
    };
    return part(accuracy.getSeconds(), accuracy.getSeconds() != -1, "seconds") + ", " +
           part(accuracy.getMillis(), accuracy.getMillis() != 0, "millis") + ", " +
           part(accuracy.getMicros(), accuracy.getMicros() != 0, "micros");
}

// The TSTInfo as the verification engine reads it: the variant first, then, rewound, TSTInfo.
std::unique_ptr<TSTInfo> engineReading(const Bytes& tstInfo) {
    // This buffer is gone once the function returns while the caller goes on using the TSTInfo, so
    // the decoded values must not depend on it.
    Buffer in;
    in.assign(tstInfo.data(), uint32_t(tstInfo.size()));
    auto variant = std::make_unique<TSTInfoWithPolicyInformation>();
    // The variant has to refuse a policy that is a plain OID; if it accepted one, the second
    // reading would never be reached in this order of attempts. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(variant->decode(&in), 0);
    // The second attempt must start at the first octet, wherever the failed one stopped.
    in.setPosition(0);
    auto info = std::make_unique<TSTInfo>();
    EXPECT_EQ(info->decode(&in), 1);
    // Success alone is not enough: the decode must also have consumed the input to its last octet.
    EXPECT_EQ(in.getPosition(), tstInfo.size());
    return info;
}

// gtest constructs the fixture anew for each test, so the tests here share no folder, key, serial
// file or configuration count.
class TimeStamps : public ::testing::Test {
protected:
    // Must stay declared before tsa: members are built in this order and destroyed in reverse, and
    // tsa uses the folder in its constructor and keeps a reference to it.
    TempDir dir;
    TestTsa tsa{dir};
};

// Asks for two granted replies and compares the decoded fields with openssl's own text of the same
// reply. The first case sets the three accuracy parts, ordering, the TSA name and fractions of a
// second; the second leaves most of them out, so the absent values are checked too.
TEST_F(TimeStamps, GrantedRepliesCarryEveryTstInfoField) {
    struct Case {
        const char* accuracy;
        bool orderingAndName;
    } cases[] = {{"secs:1,millisecs:500,microsecs:100", true}, {"secs:0,millisecs:500", false}};
    // openssl digests the document on its own here, which gives an expected imprint that does not
    // come from the classes under test.
    const Bytes digest =
        bytesOf(runOk({"openssl", "dgst", "-sha256", "-binary", tsa.documentPath()}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accuracy);
        std::string lines = std::string("accuracy = ") + c.accuracy + "\n";
        if (c.orderingAndName)
            lines += "ordering = yes\ntsa_name = yes\nclock_precision_digits = 3\n";
        // With -cert the query asks for the authority's certificate to be included in the token.
        // The query also carries a nonce, which openssl adds unless told not to; the nonce checks
        // below need it.
        const Bytes reply = tsa.reply({"-sha256", "-cert"}, lines);
        const std::string text = tsa.replyText(reply);
        TimeStampResp response;
        ASSERT_EQ(decodeAll(response, reply), 1);
        EXPECT_EQ(encodeAll(response), reply);
        // Status 0 is "granted" in RFC 3161; such a reply has a token and here neither status text
        // nor failure information.
        EXPECT_EQ(response.peekStatus()->getStatus(), 0);
        EXPECT_EQ(response.peekStatus()->peekStatusString(), nullptr);
        EXPECT_FALSE(response.peekStatus()->hasFailInfo());
        ASSERT_NE(response.peekTimeStampToken(), nullptr);
        // The dynamic type matters: the decoder must have built a TimeStampToken, not just some
        // other ContentInfo.
        EXPECT_NE(dynamic_cast<const TimeStampToken*>(response.peekTimeStampToken()), nullptr);

        const Bytes der = tstInfoOf(*response.peekTimeStampToken());
        std::unique_ptr<TSTInfo> info = engineReading(der);
        EXPECT_EQ(encodeAll(*info), der);
        EXPECT_EQ(std::to_string(info->getVersion()), field(text, "Version"));
        EXPECT_EQ(ownedText(info->getPolicy()), field(text, "Policy OID"));
        const MessageImprint* imprint = info->peekMessageImprint();
        // This is the OID of SHA-256, the digest the query was made with.
        EXPECT_EQ(ownedText(imprint->peekHashAlgorithm()->getAlgorithmText()),
                  "2.16.840.1.101.3.4.2.1");
        EXPECT_EQ(Bytes(imprint->peekHashedMessage(),
                        imprint->peekHashedMessage() + imprint->getHashedMessageLength()),
                  digest);
        // Radix 16 gives the digits without a prefix, so "0x" is added to match openssl's form;
        // the nonce is treated alike.
        EXPECT_EQ("0x" + ownedText(info->getSerialNumberText(16)), field(text, "Serial number"));
        // %e pads a one-digit day with a space, as openssl does. When the reply has a fraction,
        // openssl prints it after the seconds in this same line, so the formatted time has to
        // contain it too.
        EXPECT_EQ(ownedText(info->peekGenTime()->formatGmtNew("%b %e %H:%M:%S %Y GMT")),
                  field(text, "Time stamp"));
        ASSERT_NE(info->peekAccuracy(), nullptr);
        EXPECT_EQ(accuracyText(*info->peekAccuracy()), field(text, "Accuracy"));
        EXPECT_EQ(info->getOrdering() ? "yes" : "no", field(text, "Ordering"));
        // Presence is reported as 255, not 1, so comparing with 1 or true would fail.
        EXPECT_EQ(info->hasNonce(), 255);
        EXPECT_EQ("0x" + ownedText(info->getNonceText(16)), field(text, "Nonce"));
        if (c.orderingAndName) {
            EXPECT_EQ(info->getOrdering(), 0xFF);
            const std::string time = field(text, "Time stamp");
            const size_t dot = time.find('.');
            // Takes the digits between the dot and the next space: in "Jan  2 03:04:05.123 2025
            // GMT" the dot is at 15 and the space at 19, which leaves 19 - 15 - 1 = 3 characters,
            // "123". A time on a whole second has no dot, and then the fraction must be empty.
            EXPECT_EQ(info->peekGenTime()->peekFraction(),
                      dot == std::string::npos
                          ? ""
                          : time.substr(dot + 1, time.find(' ', dot) - dot - 1));
            ASSERT_NE(info->peekTsa(), nullptr);
            std::unique_ptr<Name> name(info->peekTsa()->getDirectoryName());
            // openssl writes "DirName:/C=IT/O=Prove TSA/CN=Marca temporale". Without the prefix
            // and with commas for slashes it becomes "C=IT,O=Prove TSA,CN=Marca temporale", the
            // form toDnStringUtf8 gives. This works because no value in the subject contains a
            // slash.
            std::string expected = field(text, "TSA").substr(strlen("DirName:/"));
            std::replace(expected.begin(), expected.end(), '/', ',');
            EXPECT_EQ(ownedText(name->toDnStringUtf8(nameOidTable, nameKeyTable, nameTableRows)),
                      expected);
        } else {
            // The configured secs:0 does not reach the token: openssl leaves the seconds out, so
            // they read as absent, -1, and not as 0.
            EXPECT_EQ(info->peekAccuracy()->getSeconds(), -1);
            EXPECT_EQ(info->peekTsa(), nullptr);
            EXPECT_EQ(field(text, "TSA"), "unspecified");
        }
        std::unique_ptr<TSTInfo> copy(info->clone());
        EXPECT_EQ(encodeAll(*copy), der);
    }
}

// Two requests the authority refuses: a policy outside its default and other policies, and a SHA-1
// imprint where its configuration lists sha256 alone. The reply is still well formed and must be
// read and written back unchanged, but without a token.
TEST_F(TimeStamps, RejectedRequestsGiveTheirTextAndFailureInfo) {
    struct Case {
        std::vector<std::string> query;
        // The whole BIT STRING in hex: tag, length, count of unused bits, then the bits. "00 01"
        // sets bit 15, unacceptedPolicy in RFC 3161; "80" with 7 unused bits sets bit 0, badAlg.
        const char* failInfo;
    } cases[] = {
        {{"-sha256", "-tspolicy", "1.2.3.4"}, "03 03 00 00 01"},
        {{"-sha1"}, "03 02 07 80"},
    };
    for (const Case& c : cases) {
        const Bytes reply = tsa.reply(c.query, "");
        SCOPED_TRACE(toHex(reply));
        TimeStampResp response;
        ASSERT_EQ(decodeAll(response, reply), 1);
        EXPECT_EQ(encodeAll(response), reply);
        EXPECT_EQ(response.peekTimeStampToken(), nullptr);
        const PKIStatusInfo* status = response.peekStatus();
        // Status 2 is "rejection".
        EXPECT_EQ(status->getStatus(), 2);
        ASSERT_NE(status->peekStatusString(), nullptr);
        EXPECT_EQ(ownedText(status->peekStatusString()->getCopy(0)),
                  field(tsa.replyText(reply), "Status description"));
        const std::string expected = c.failInfo;
        // Confirms that openssl really wrote this failure information before the decoded value is
        // compared with it.
        EXPECT_NE(toHex(reply).find(expected), std::string::npos);
        Bytes failInfo = fromHex(expected);
        // The first three octets are tag, length and unused-bit count, which getFailInfo leaves
        // out: "03 02 07 80" gives "80" and "03 03 00 00 01" gives "00 01".
        EXPECT_EQ(ownedHex(status->getFailInfo(), status->getFailInfoLength()),
                  toHex(Bytes(failInfo.begin() + 3, failInfo.end())));
    }
}

// A TSTInfo whose policy is a whole PolicyInformation, with millis under a constructed tag,
// fails TSTInfo and decodes as the variant.
TEST_F(TimeStamps, PolicyInformationVariant) {
    // openssl generates the structure from a description, with millis under the primitive tag 80
    // at first; the tag is changed afterwards in the encoded octets.
    const Bytes generated = opensslGenconf(
        dir,
        "asn1=SEQUENCE:tst\n[tst]\nversion=INTEGER:1\npolicy=SEQUENCE:policy\n"
        "imprint=SEQUENCE:imprint\nserial=INTEGER:0x0A0B\ntime=GENERALIZEDTIME:"
        "20250102030405.5Z\naccuracy=SEQUENCE:accuracy\n"
        "nonce=INTEGER:7\n[policy]\nid=OID:1.3.6.1.4.1.99999.7\nq=SEQUENCE:qualifiers\n"
        "[qualifiers]\nq1=SEQUENCE:cps\n[cps]\nid=OID:1.3.6.1.5.5.7.2.1\n"
        "uri=IA5STRING:http://cps/\n[accuracy]\ns=INTEGER:1\nm=IMPLICIT:0C,INTEGER:500\n"
        "[imprint]\nalg=SEQUENCE:alg\n"
        "digest=FORMAT:HEX,OCTETSTRING:00112233445566778899AABBCCDDEEFF00112233445566778899"
        "AABBCCDDEEFF\n[alg]\nid=OID:sha256\np=NULL\n");
    Bytes der = generated;
    // The millis under a constructed tag with the INTEGER's content octets right inside.
    const size_t millis = toHex(der).find("30 07 02 01 01 80 02 01 F4");
    ASSERT_NE(millis, std::string::npos);
    // toHex spends three characters on an octet, so millis / 3 is the octet where the accuracy
    // starts. Five octets further on, after 30 07 02 01 01, stands the 80. Replacing it by A0
    // changes no length, so the enclosing headers stay right.
    der[millis / 3 + 5] = 0xA0;
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    TSTInfo plain;
    EXPECT_EQ(plain.decode(&in), 0);
    in.setPosition(0);
    TSTInfoWithPolicyInformation variant;
    ASSERT_EQ(variant.decode(&in), 1);
    EXPECT_EQ(in.getPosition(), der.size());
    EXPECT_EQ(encodeAll(variant), der);
    EXPECT_EQ(variant.peekPolicy()->hasPolicyIdentifier("1.3.6.1.4.1.99999.7"), 255);
    const AccuracyWithConstructedTags* accuracy = variant.peekAccuracy();
    ASSERT_NE(accuracy, nullptr);
    EXPECT_EQ(accuracy->getSeconds(), 1);
    EXPECT_EQ(accuracy->getMillis(), 500);
    // This variant marks absent micros by -1, where Accuracy uses 0.
    EXPECT_EQ(accuracy->getMicros(), -1);
    EXPECT_EQ(ownedText(variant.getNonceText(10)), "7");
    EXPECT_EQ(ownedText(variant.getSerialNumberText(16)), "0A0B");
    std::unique_ptr<TSTInfoWithPolicyInformation> copy(variant.clone());
    EXPECT_EQ(encodeAll(*copy), der);
    // The variant writes no nonce of 0.
    variant.setNonce(0ul);
    EXPECT_EQ(toHex(encodeAll(variant)).find("02 01 07"), std::string::npos);
    expectHostileInputsHandled<TSTInfoWithPolicyInformation>(der, "variant");
}

// Builds a TSTInfo of the elements given (hex) after version 1, policy 1.2.3, a SHA-1 imprint of
// 20 zero bytes, serial 5 and a GeneralizedTime.
Bytes tstInfoWith(const std::string& optional, bool bareAlgorithm = false) {
    // The bare form leaves out the SEQUENCE that normally wraps the algorithm's OID.
    const std::string algorithm =
        bareAlgorithm ? "06 05 2B 0E 03 02 1A" : "30 07 06 05 2B 0E 03 02 1A";
    // The content is collected first because the outer header needs its length.
    Buffer content;
    const Bytes head = fromHex("02 01 01 06 02 2A 03");
    content.appendBytes(head.data(), uint32_t(head.size()));
    const Bytes imprintContent =
        fromHex(algorithm + " 04 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    content.writeSequenceHeader(uint32_t(imprintContent.size()));
    content.appendBytes(imprintContent.data(), uint32_t(imprintContent.size()));
    // 18 0F opens a GeneralizedTime of 15 characters, 20250102030405Z. With no optional elements
    // it ends the encoding, which the genTime check in the next test relies on.
    const Bytes rest =
        fromHex("02 01 05 18 0F 32 30 32 35 30 31 30 32 30 33 30 34 30 35 5A " + optional);
    content.appendBytes(rest.data(), uint32_t(rest.size()));
    Buffer out;
    out.writeSequenceHeader(content.getLength());
    out.appendBytes(content.getData(), content.getLength());
    return Bytes(out.getData(), out.getData() + out.getLength());
}

TEST(TimeStampTypes, TstInfoOptionalElementsInOrderOnly) {
    // The optional elements are accuracy, ordering, nonce, tsa [0] and extensions [1], in that
    // order. Beside wrong order and repetition, the failing cases have a tag that fits none of
    // them, lengths running past the end (A0 05 with four octets left), an octet left over after
    // the name, an indefinite length and a cut-off millis.
    struct Case {
        const char* optional;
        int result;
        int reencodedShorter;  // bytes the encoding leaves out
    } cases[] = {
        {"", 1, 0},
        {"30 00", 1, 0},
        {"30 04 80 02 01 F4", 1, 0},
        {"01 01 FF", 1, 0},
        {"01 01 00", 1, 3},
        {"02 01 07", 1, 0},
        {"30 03 02 01 01 01 01 FF 02 01 07 A0 04 82 02 61 62 A1 00", 1, 0},
        {"02 01 07 30 03 02 01 01", 0, 0},
        {"A0 04 82 02 61 62 01 01 FF", 0, 0},
        {"30 00 30 00", 0, 0},
        {"04 00", 0, 0},
        {"A0 05 82 02 61 62", 0, 0},
        {"A0 05 82 02 61 62 00", 0, 0},
        {"A1 80 00 00", 0, 0},
        {"30 05 02 01 01 80 01", 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes der = tstInfoWith(c.optional);
        TSTInfo info;
        ASSERT_EQ(decodeAll(info, der), c.result) << c.optional;
        if (!c.result)
            continue;
        // The sizes can be compared directly because the contents stay under 128 octets, so the
        // outer header is two octets before and after. With "01 01 00" the content goes from 63
        // octets back to 60, three fewer.
        EXPECT_EQ(encodeAll(info).size(), der.size() - size_t(c.reencodedShorter)) << c.optional;
        EXPECT_EQ(info.hasNonce(),
                  std::string(c.optional).find("02 01 07") != std::string::npos ? 255 : 0)
            << c.optional;
    }
    TSTInfo explicitFalse;
    ASSERT_EQ(decodeAll(explicitFalse, tstInfoWith("01 01 00")), 1);
    // FALSE is the default of ordering, and DER leaves defaults out, so an explicit FALSE is
    // accepted but not written.
    EXPECT_EQ(encodeAll(explicitFalse), tstInfoWith(""));
    // An algorithm given as a bare identifier is written with NULL parameters.
    TSTInfo bare;
    ASSERT_EQ(decodeAll(bare, tstInfoWith("", true)), 1);
    const Bytes written = encodeAll(bare);
    // The added NULL makes the algorithm 7 + 2 = 9 octets long and the imprint 11 + 22 = 33, hence
    // the headers 30 09 and 30 21.
    EXPECT_NE(toHex(written).find("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14"),
              std::string::npos);
    // Only the definite form is read.
    Bytes indefinite = tstInfoWith("");
    // The content is 60 octets long, so octet 1 is the entire length field and can be overwritten
    // alone; the two zeros appended next are the end-of-contents.
    indefinite[1] = 0x80;
    indefinite.insert(indefinite.end(), {0, 0});
    TSTInfo notRead;
    EXPECT_EQ(decodeAll(notRead, indefinite), 0);
    // A genTime under another tag fails.
    Bytes otherTime = tstInfoWith("");
    // The time takes 2 + 15 = 17 octets at the end, so this is its tag.
    otherTime[otherTime.size() - 17] = 0x04;
    TSTInfo withOther;
    EXPECT_EQ(decodeAll(withOther, otherTime), 0);
    expectHostileInputsHandled<TSTInfo>(
        tstInfoWith("30 07 02 01 01 80 02 01 F4 01 01 FF 02 01 07 A0 04 82 02 61 62"), "tstinfo");
}

TEST(TimeStampTypes, AccuracyAndStatusForms) {
    Accuracy none;
    ASSERT_EQ(decodeAll(none, fromHex("30 00")), 1);
    // Absent parts have different defaults: -1 for seconds, 0 for millis and micros.
    EXPECT_EQ(none.getSeconds(), -1);
    EXPECT_EQ(none.getMillis(), 0);
    EXPECT_EQ(none.getMicros(), 0);
    EXPECT_EQ(toHex(encodeAll(none)), "30 00");
    // The failing forms are micros before millis, seconds of five octets (2^32, too large for an
    // int32_t) and the unknown tag 82.
    for (const auto& [hex, result] :
         std::vector<std::pair<const char*, int>>{{"30 04 80 02 01 F4", 1},
                                                  {"30 0A 02 01 01 80 02 01 F4 81 01 64", 1},
                                                  {"30 06 81 01 64 80 01 01", 0},
                                                  {"30 07 02 05 01 00 00 00 00", 0},
                                                  {"30 03 82 01 01", 0}}) {
        Accuracy accuracy;
        ASSERT_EQ(decodeAll(accuracy, fromHex(hex)), result) << hex;
        if (result) {
            EXPECT_EQ(toHex(encodeAll(accuracy)), hex);
        }
    }
    AccuracyWithConstructedTags secondsOnly;
    ASSERT_EQ(decodeAll(secondsOnly, fromHex("30 03 02 01 01")), 1);
    // Here the absent parts are -1, and none of them is written back.
    EXPECT_EQ(secondsOnly.getMillis(), -1);
    EXPECT_EQ(secondsOnly.getMicros(), -1);
    EXPECT_EQ(toHex(encodeAll(secondsOnly)), "30 03 02 01 01");
    // Seconds are required in this variant: the empty sequence, which Accuracy reads, fails here,
    // and so does millis on its own.
    for (const char* hex : {"30 00", "30 04 A0 02 01 F4", "30 07 02 01 01 A1 01 01 A0 01 01"}) {
        AccuracyWithConstructedTags bad;
        EXPECT_EQ(decodeAll(bad, fromHex(hex)), 0) << hex;
    }

    PKIStatusInfo granted;
    ASSERT_EQ(decodeAll(granted, fromHex("30 03 02 01 00")), 1);
    EXPECT_EQ(granted.getStatus(), 0);
    EXPECT_EQ(granted.peekStatusString(), nullptr);
    EXPECT_EQ(granted.getFailInfoLength(), 0u);
    // Even with a length of 0 the call returns an array, which the caller must release with
    // delete[]; callers need the length to tell whether there is anything in it.
    std::unique_ptr<unsigned char[]> always(granted.getFailInfo());
    EXPECT_NE(always, nullptr);
    const unsigned char badAlg = 0x80, none0 = 0x00;
    // The encoder derives the unused-bit count from the last octet: 80 has seven trailing zero
    // bits, so 07 is written. A zero octet counts as fully used, 00, and a length of 0 gives an
    // empty BIT STRING that is still written. Each call replaces the value set before.
    granted.setFailInfo(&badAlg, 1);
    EXPECT_EQ(toHex(encodeAll(granted)), "30 07 02 01 00 03 02 07 80");
    granted.setFailInfo(&none0, 1);
    EXPECT_EQ(toHex(encodeAll(granted)), "30 07 02 01 00 03 02 00 00");
    granted.setFailInfo(&none0, 0);
    EXPECT_EQ(toHex(encodeAll(granted)), "30 06 02 01 00 03 01 00");
    // An unused-bit count of 8 fails, since it can be 7 at most, and so does a count of 5 with no
    // octet to apply it to. An empty failure information and an empty status text are accepted and
    // written back as read.
    for (const auto& [hex, result] :
         std::vector<std::pair<const char*, int>>{{"30 06 02 01 02 03 01 00", 1},
                                                  {"30 07 02 01 02 03 02 07 80", 1},
                                                  {"30 07 02 01 02 03 02 08 80", 0},
                                                  {"30 06 02 01 02 03 01 05", 0},
                                                  {"30 0A 02 01 02 03 02 07 80 30 00", 0},
                                                  {"30 05 02 01 02 30 00", 1}}) {
        PKIStatusInfo status;
        ASSERT_EQ(decodeAll(status, fromHex(hex)), result) << hex;
        if (result) {
            EXPECT_EQ(toHex(encodeAll(status)), hex);
        }
    }
    // The last failure octet is masked by its unused bits.
    PKIStatusInfo masked;
    // Seven unused bits leave only the top one, so FF becomes 80.
    ASSERT_EQ(decodeAll(masked, fromHex("30 07 02 01 02 03 02 07 FF")), 1);
    EXPECT_EQ(ownedHex(masked.getFailInfo(), masked.getFailInfoLength()), "80");

    PKIFreeText texts("uno");
    texts.addCopy("due");
    // The texts are written as UTF8String, tag 0C, in the order they were added.
    EXPECT_EQ(toHex(encodeAll(texts)), "30 0A 0C 03 75 6E 6F 0C 03 64 75 65");
    EXPECT_EQ(ownedText(texts.getCopy(1)), "due");
    // An index equal to the count gives null instead of a text.
    EXPECT_EQ(texts.getCopy(2), nullptr);
    PKIFreeText empty;
    ASSERT_EQ(decodeAll(empty, fromHex("30 00")), 1);
    EXPECT_EQ(empty.getCount(), 0);
    PKIFreeText wrongTag;
    // 13 is PrintableString; only UTF8String elements are accepted.
    EXPECT_EQ(decodeAll(wrongTag, fromHex("30 05 13 03 61 62 63")), 0);

    TimeStampResp statusOnly;
    ASSERT_EQ(decodeAll(statusOnly, fromHex("30 05 30 03 02 01 02")), 1);
    EXPECT_EQ(statusOnly.peekTimeStampToken(), nullptr);
    EXPECT_EQ(toHex(encodeAll(statusOnly)), "30 05 30 03 02 01 02");
    Bytes header = fromHex("30 05 30 03 02 01 02");
    Buffer in;
    in.assign(header.data(), uint32_t(header.size()));
    // Both calls return the content length of the outer header, 5, and not the 3 of the inner one.
    // They must leave the read position alone, or the second would see a different header.
    EXPECT_EQ(TimeStampResp::peekLength(&in), 5u);
    EXPECT_EQ(PKIStatusInfo::peekSequenceLength(&in), 5u);
    EXPECT_EQ(in.getPosition(), 0u);
}

TEST_F(TimeStamps, ResponsesAndTokensSurviveHostileInput) {
    const Bytes reply = tsa.reply({"-sha256", "-cert"}, "accuracy = secs:1\nordering = yes\n");
    TimeStampResp response;
    ASSERT_EQ(decodeAll(response, reply), 1);
    const Bytes der = tstInfoOf(*response.peekTimeStampToken());
    expectHostileInputsHandled<TSTInfo>(der, "openssl tstinfo");
    expectPrefixesFail<TimeStampResp>(reply, "reply");
    flipBytes<TimeStampResp>(reply, "reply", 100);
    // A token followed by anything inside the reply fails it.
    Buffer in;
    // Rebuilds the reply with one more element. readHeader leaves the position at the first
    // content octet, so the content can be copied from there under a new header whose length is 2
    // greater, for the NULL added at the end.
    in.assign(reply.data(), uint32_t(reply.size()));
    unsigned char tag;
    uint32_t length;
    ASSERT_EQ(in.readHeader(&tag, &length), 1);
    Buffer trailing;
    trailing.writeSequenceHeader(length + 2);
    trailing.appendBytes(reply.data() + in.getPosition(), length);
    trailing.appendBytes(fromHex("05 00").data(), 2);
    TimeStampResp extra;
    EXPECT_EQ(extra.decode(&trailing), 0);
    // A refused reply holds status, text and failure information but no token, so the altered
    // inputs reach the parts the granted reply does not have.
    const Bytes rejected = tsa.reply({"-sha1"}, "");
    expectHostileInputsHandled<TimeStampResp>(rejected, "rejected");
}

}  // namespace
