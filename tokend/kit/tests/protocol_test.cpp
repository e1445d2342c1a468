// The request line form: texts and bytes survive the trip, malformed lines are refused.
#include "tokend/kit/Protocol.h"
#include "tokend/kit/Host.h"

#include <gtest/gtest.h>

using namespace nexa::tokend;

namespace {

TEST(Protocol, TextsWithControlBytesAndSlashesTravelAsOneWord) {
    // Explicit lengths keep the bytes after an embedded NUL, which a plain literal would cut off.
    // The percent sign checks that the escape character is itself escaped, and the empty text that
    // it survives as an empty word.
    for (std::string text : {std::string("CNS 1234"), std::string("a/b\nc", 5),
                             std::string("nul\0here", 8), std::string("100% é"), std::string()}) {
        std::string word = percentEncode(text);
        // The length 4 makes NUL one of the bytes searched for.
        EXPECT_EQ(word.find_first_of(std::string(" \n/\0", 4)), std::string::npos) << word;
        EXPECT_EQ(percentDecode(word), text);
    }
}

TEST(Protocol, MalformedWordsAndLinesAreRefused) {
    for (const char* word : {"%", "%4", "%G0", "a b", "a/b"})
        EXPECT_THROW(percentDecode(word), Security::UnixError) << word;
    // Two have an odd number of digits, one has a letter outside hex.
    for (const char* word : {"0", "0G", "abc"})
        EXPECT_THROW(hexDecode(word), Security::UnixError) << word;
    // Covers the empty line, stray spaces in front, behind and doubled, and the control bytes tab,
    // DEL and NUL.
    for (std::string line :
         {std::string(), std::string(" list"), std::string("list "), std::string("read  a"),
          std::string("read a\tb"), std::string("read \x7f"), std::string("read a\0b", 8)})
        EXPECT_THROW(parseRequest(line), Security::UnixError) << line;
    Request r = parseRequest("sign Key%20A 8 0011 class=2 tag=PIN1");
    EXPECT_EQ(r.command, "sign");
    // Arguments stay percent-encoded after parsing, while words of the form name=value become
    // options.
    EXPECT_EQ(r.args, (std::vector<std::string>{"Key%20A", "8", "0011"}));
    EXPECT_EQ(r.options.at("tag"), "PIN1");
    EXPECT_THROW(Request::number("12x"), Security::UnixError);
    EXPECT_EQ(Request::number("0x80"), 0x80);
}

TEST(Protocol, AclEntriesRoundTrip) {
    Tokend::AclEntry e = Tokend::pinEntry(Tokend::CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD, 2);
    // The prompt holds a colon, the separator of the entry's own fields, so it survives only if it
    // is encoded.
    e.prompt = "PIN: firma";
    e.state = 0x40000000;
    Tokend::AclEntry back = parseAclWord(aclWord(e));
    EXPECT_EQ(back.subjectType, e.subjectType);
    EXPECT_EQ(back.prompt, e.prompt);
    EXPECT_EQ(back.authorizations, e.authorizations);
    EXPECT_EQ(back.tag, "PIN2");
    EXPECT_EQ(back.state, e.state);
    EXPECT_THROW(parseAclWord("1:0:x"), Security::UnixError);
}

}  // namespace
