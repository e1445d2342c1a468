// The multi-byte character strings: DER as openssl writes it, UTF-8 as iconv converts it,
// comparisons, the locale text, and hostile encodings.
#include "Buffer.h"
#include "ISO10646.h"
#include "UTF8.h"
#include "Unicode.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

using namespace peerkit;

namespace {

// Each call also checks that encodedLength predicts the size encode writes, so a test that encodes
// through this helper covers both. The bytes are copied out because the Buffer ends with the call.
Bytes encoded(ISO10646& s) {
    Buffer b;
    s.encode(&b);
    EXPECT_EQ(s.encodedLength(&b), b.getLength());
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// The result of decode is passed on unchanged, and the position is reported after a failure as
// well as after a success.
int decodeBytes(const Bytes& der, ISO10646* s, uint32_t* position = nullptr) {
    Buffer b;
    b.assign(der.data(), uint32_t(der.size()));
    int result = s->decode(&b);
    if (position)
        *position = b.getPosition();
    return result;
}

// A null text and an empty text both come back as an empty wstring. Tests that must tell them
// apart look at peekText directly.
std::wstring wide(const ISO10646& s) {
    return s.peekText() ? std::wstring(s.peekText()) : std::wstring();
}

// UCS-4 characters from iconv's UTF-32BE output.
std::wstring fromUtf32be(const std::string& bytes) {
    std::wstring out;
    // Four bytes make one character, so 00 00 20 AC gives 0x20AC. The condition i + 3 < size
    // leaves an incomplete group at the end unread.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        uint32_t c = 0;
        // Without the cast to unsigned char, a byte such as AC would be sign-extended where char
        // is signed, and its ones would overwrite the bits already collected.
        for (size_t k = 0; k < 4; ++k)
            c = (c << 8) | (unsigned char)bytes[i + k];
        // This needs a wchar_t of 32 bits; with 16 bits a character such as 0x1F600 would be cut.
        out += wchar_t(c);
    }
    return out;
}

// Writes the most significant byte first and no byte order mark, which is what the encoding name
// UTF-32BE means to iconv. The euro sign becomes 00 00 20 AC.
std::string toUtf32be(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        for (int k = 3; k >= 0; --k)
            out += char((uint32_t(c) >> (8 * k)) & 0xFF);
    return out;
}

// The command names no file, so iconv converts what arrives on its standard input.
std::string iconv(const std::string& from, const std::string& to, const std::string& input) {
    return runOk({"iconv", "-f", from, "-t", to}, input);
}

// Takes over an array made with new char[] and frees it. A null pointer turns into "(null)", so a
// comparison with "" still fails for it.
std::string taken(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned ? std::string(owned.get()) : std::string("(null)");
}

// A text of count random Unicode scalar values, weighted to reach every UTF-8 length.
std::wstring randomText(std::mt19937_64& rng, size_t count) {
    // One of four upper limits is picked first, then a value up to it. A single draw up to
    // 0x10FFFF would give four-byte characters nearly every time. Zero is left out because the
    // texts are passed on as null-terminated strings.
    const uint32_t limits[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    std::wstring out;
    while (out.size() < count) {
        uint32_t c = std::uniform_int_distribution<uint32_t>(1, limits[rng() % 4])(rng);
        // Surrogates are not scalar values and iconv would reject them. The loop runs on the size
        // of the text, so a skipped draw is made up for.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        out += wchar_t(c);
    }
    return out;
}

// Changes LC_ALL in the environment for one block. The constructor does not call setlocale itself;
// the variable takes effect once setlocale is called with an empty locale name.
struct LocaleScope {
    explicit LocaleScope(const char* lcAll) {
        const char* old = std::getenv("LC_ALL");
        // had tells a variable that was unset from one set to an empty string, so the destructor
        // can restore either state. The value is copied because setenv may invalidate the pointer
        // from getenv.
        had = old != nullptr;
        saved = old ? old : "";
        setenv("LC_ALL", lcAll, 1);
    }
    ~LocaleScope() {
        if (had)
            setenv("LC_ALL", saved.c_str(), 1);
        else
            unsetenv("LC_ALL");
        // The environment alone does not undo a setlocale made during the scope, so the process
        // locale is put back to "C", the one a C program starts in.
        std::setlocale(LC_ALL, "C");
    }
    bool had;
    std::string saved;
};

}  // namespace

// Each text is encoded as every string type that can hold it and compared with the DER openssl
// generates; then openssl's DER is decoded and encoded again.
TEST(CharacterString, EncodesAsOpensslDoes) {
    // The texts cover the empty string and UTF-8 sequences of one to four bytes, up to the last
    // code point U+10FFFF.
    const char* texts[] = {"",
                           "AB",
                           "Caf\xC3\xA9",
                           "\xE2\x82\xAC 100",
                           "Citt\xC3\xA0 di \xC3\x9C",
                           "\xE2\x98\x83\xEF\xBF\xBD",
                           "\xF0\x9F\x98\x80 astral",
                           "\xF4\x8F\xBF\xBF"};
    for (const char* text : texts) {
        UTF8 utf8(text);
        std::wstring chars = wide(utf8);
        // A BMPString has 16 bits per character, so the two texts with characters above 0xFFFF are
        // not tried as one. Unicode would keep just their low 16 bits.
        bool bmp = true;
        for (wchar_t c : chars)
            bmp = bmp && c <= 0xFFFF;
        std::vector<std::pair<std::string, std::unique_ptr<ISO10646>>> strings;
        // The same string is built once from UTF-8 bytes and once from wide characters, and both
        // must give the same DER.
        strings.emplace_back("UTF8String", std::make_unique<UTF8>(text));
        strings.emplace_back("UTF8String", std::make_unique<UTF8>(chars.c_str()));
        strings.emplace_back("UNIVERSALSTRING", std::make_unique<ISO10646>(chars.c_str()));
        if (bmp)
            strings.emplace_back("BMPSTRING", std::make_unique<Unicode>(chars.c_str()));
        for (auto& [type, s] : strings) {
            std::string what = type + " of \"" + text + "\"";
            // FORMAT:UTF8 tells openssl how to read the text after the last colon; by default it
            // would take the bytes as single characters.
            Bytes der = opensslGenstr("FORMAT:UTF8," + type + ":" + text);
            EXPECT_EQ(toHex(encoded(*s)), toHex(der)) << what;
            // Decoding gives the characters back, and re-encoding the same bytes.
            std::unique_ptr<ISO10646> back(s->clone());
            // The clone has the right class for the type being decoded, and the text set here
            // makes a decode that leaves the old characters in place fail.
            back->setText(L"previous");
            uint32_t position = 0;
            ASSERT_EQ(decodeBytes(der, back.get(), &position), 1) << what;
            EXPECT_EQ(position, der.size()) << what;
            EXPECT_TRUE(wide(*back) == chars) << what;
            // getLength counts characters, not bytes: the euro sign followed by " 100" is 5,
            // though it takes 7 bytes in UTF-8.
            EXPECT_EQ(back->getLength(), chars.size()) << what;
            EXPECT_EQ(toHex(encoded(*back)), toHex(der)) << what;
        }
    }
}

// Both directions are checked against iconv, so an error that cancels itself out in a round trip
// would still be seen.
TEST(CharacterString, Utf8AgreesWithIconv) {
    auto rng = seededGenerator();
    std::vector<std::wstring> texts = {L"plain ASCII", L"\u00E9\u00E8\u00E0", L"\u20AC\uFFFD",
                                       L"\U0001F600\U0010FFFF\U00010000"};
    for (int i = 0; i < 8; ++i)
        texts.push_back(randomText(rng, 200));
    for (const auto& chars : texts) {
        std::string utf8 = iconv("UTF-32BE", "UTF-8", toUtf32be(chars));
        UTF8 fromChars(chars.c_str());
        // The result of encodeUtf8 is compared and left alone, whereas the array from getUtf8
        // below is released through taken.
        EXPECT_EQ(fromChars.encodeUtf8(), utf8);
        EXPECT_EQ(fromChars.getUtf8Length(), utf8.size());

        UTF8 fromBytes(utf8.c_str());
        EXPECT_TRUE(wide(fromBytes) == fromUtf32be(iconv("UTF-8", "UTF-32BE", utf8)));
        EXPECT_EQ(taken(fromBytes.getUtf8()), utf8);
    }
}

// The cases sit on the edges where the sequence grows by a byte. 0x7FF still fits two bytes as DF
// BF, and 0x800 needs three, E0 A0 80.
TEST(CharacterString, SixByteUtf8OfRfc2279) {
    struct Case {
        uint32_t c;
        const char* hex;
    } cases[] = {
        {0x7F, "7F"},
        {0x80, "C2 80"},
        {0x7FF, "DF BF"},
        {0x800, "E0 A0 80"},
        {0x10000, "F0 90 80 80"},
        {0x1FFFFF, "F7 BF BF BF"},
        {0x200000, "F8 88 80 80 80"},
        {0x3FFFFFF, "FB BF BF BF BF"},
        {0x4000000, "FC 84 80 80 80 80"},
        {0x7FFFFFFF, "FD BF BF BF BF BF"},
    };
    for (const auto& c : cases) {
        // The letters on both sides show that conversion picks up again correctly after a long
        // sequence.
        wchar_t text[] = {L'a', wchar_t(c.c), L'b', 0};
        UTF8 s(text);
        EXPECT_EQ(toHex(bytesOf(s.encodeUtf8())), "61 " + std::string(c.hex) + " 62") << c.hex;
        Bytes bytes = fromHex(std::string("61 ") + c.hex + " 62");
        std::string utf8(bytes.begin(), bytes.end());
        UTF8 back(utf8.c_str());
        EXPECT_TRUE(wide(back) == std::wstring(text)) << c.hex;
    }
    // Characters of 0x80000000 and above have no UTF-8 form and are left out.
    wchar_t high[] = {L'a', wchar_t(0x80000000u), L'b', 0};
    UTF8 s(high);
    EXPECT_STREQ(s.encodeUtf8(), "ab");
    // The lead byte FE counts as a six-byte lead carrying one bit.
    UTF8 fe("\xFE\x81\x80\x80\x80\x80");
    // The lead's own bit is 0 here. The first continuation byte 81 carries the value 1, which five
    // continuation bytes of six bits place at bit 24, giving 0x01000000.
    EXPECT_TRUE(wide(fe) == std::wstring(1, wchar_t(0x01000000)));
}

// A fault ends the text: the characters before it are kept and the rest is dropped, even where
// valid characters follow.
TEST(CharacterString, BrokenUtf8) {
    struct Case {
        const char* what;
        // Literals in the table are split after a hex escape because a, b and c are hex digits;
        // "\x80" and "abc" written as one piece would be read as a single escape.
        const char* bytes;
        const wchar_t* kept;
    } cases[] = {
        {"continuation first",
         "\x80"
         "abc",
         L""},
        {"stray continuation",
         "ab\x80"
         "c",
         L"ab"},
        {"cut by the end", "a\xE2\x82", L"a"},
        {"cut six-byte lead", "xy\xFC\x80", L"xy"},
        {"overlong NUL",
         "a\xC0\x80"
         "b",
         L"a"},
    };
    for (const auto& c : cases) {
        UTF8 s(c.bytes);
        EXPECT_TRUE(wide(s) == c.kept) << c.what;
        // getUtf8 must give the shortened text and not the bytes passed in, so it is compared with
        // an object built from the kept characters.
        EXPECT_EQ(taken(s.getUtf8()), taken(UTF8(c.kept).getUtf8())) << c.what;

        Buffer b;
        // writeTextTagged puts the broken bytes into an otherwise well-formed element, so the
        // failure below comes from the UTF-8 and not from the header.
        b.writeTextTagged(c.bytes, UTF8::tagUtf8String);
        b.setPosition(0);
        UTF8 decoded(L"old");
        // The decode reports failure, yet the object holds the characters before the fault and no
        // longer the old text.
        EXPECT_EQ(decoded.decode(&b), 0) << c.what;
        EXPECT_TRUE(wide(decoded) == c.kept) << c.what;
    }
    // The continuation bytes' top bits are not checked.
    UTF8 loose("\xC3\x29");
    // C3 contributes 3, shifted to C0, and 29 contributes its low six bits, 29; together they make
    // E9.
    EXPECT_TRUE(wide(loose) == std::wstring(1, wchar_t(0xE9)));
}

TEST(CharacterString, SmallForms) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        const char* hex;
    } cases[] = {
        {"Unicode AB",
         [] {
             Unicode s(L"AB");
             return encoded(s);
         },
         "1E 04 00 41 00 42"},
        {"ISO10646 A",
         [] {
             ISO10646 s(L"A");
             return encoded(s);
         },
         "1C 04 00 00 00 41"},
        {"UTF8 none",
         [] {
             // A UTF8 without text is written as an empty string of its own type, while the two
             // other classes write a NULL.
             UTF8 s;
             return encoded(s);
         },
         "0C 00"},
        {"ISO10646 none",
         [] {
             ISO10646 s;
             return encoded(s);
         },
         "05 00"},
        {"Unicode none",
         [] {
             Unicode s;
             return encoded(s);
         },
         "05 00"},
        {"Unicode empty",
         [] {
             // An empty text is not an absent one: it keeps the tag 1E with length 0.
             Unicode s(L"");
             return encoded(s);
         },
         "1E 00"},
        {"Unicode low 16 bits",
         [] {
             Unicode s(L"\U0001F600");
             return encoded(s);
         },
         "1E 02 F6 00"},
        {"ISO10646 of Latin-1 bytes",
         [] {
             // Narrow characters are widened as unsigned values. Sign extension would turn E9 into
             // FF FF FF E9.
             ISO10646 s("\xE9");
             return encoded(s);
         },
         "1C 04 00 00 00 E9"},
        {"Unicode of Latin-1 bytes",
         [] {
             Unicode s("\xFF");
             return encoded(s);
         },
         "1E 02 00 FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(c.make()), c.hex) << c.what;

    ISO10646 e9("\xE9");
    EXPECT_EQ(e9.peekText()[0], wchar_t(0xE9));

    // An odd last byte is ignored, when decoding and when constructing.
    Unicode odd;
    ASSERT_EQ(decodeBytes(fromHex("1E 03 00 41 00"), &odd), 1);
    EXPECT_TRUE(wide(odd) == L"A");
    const unsigned char bytes[] = {0x00, 0x41, 0x20, 0xAC, 0x42};
    // The second argument counts bytes. Five of them give 0041 and 20AC, and the 42 left over is
    // dropped.
    EXPECT_TRUE(wide(Unicode(bytes, 5)) == L"A\u20AC");
    EXPECT_EQ(Unicode(nullptr, 4).peekText(), nullptr);
    ISO10646 three;
    // Seven bytes hold one four-byte character and three bytes that are ignored.
    ASSERT_EQ(decodeBytes(fromHex("1C 07 00 00 00 41 00 00 00"), &three), 1);
    EXPECT_TRUE(wide(three) == L"A");

    // A NULL in place of the string gives no text.
    for (ISO10646* s :
         std::initializer_list<ISO10646*>{new ISO10646(L"x"), new UTF8(L"x"), new Unicode(L"x")}) {
        // The list holds bare pointers from new, so each object gets its owner at the start of its
        // turn.
        std::unique_ptr<ISO10646> owned(s);
        EXPECT_EQ(decodeBytes(fromHex("05 00"), s), 1);
        EXPECT_EQ(s->peekText(), nullptr);
    }
}

TEST(CharacterString, Ucs2ForPasswords) {
    Unicode a(L"A");
    std::unique_ptr<uint16_t[]> units(a.getUcs2());
    // The units are compared as bytes because they are stored big-endian whatever the host's order
    // is. The count of 4 takes in the zero unit that ends the array.
    EXPECT_EQ(toHex(reinterpret_cast<unsigned char*>(units.get()), 4), "00 41 00 00");
    Unicode euro(L"\u20AC\U0001F600");
    units.reset(euro.getUcs2());
    EXPECT_EQ(toHex(reinterpret_cast<unsigned char*>(units.get()), 6), "20 AC F6 00 00 00");
    units.reset(Unicode().getUcs2());
    EXPECT_EQ(units, nullptr);
}

// The expected values show the rules: results are 0 or 255, and % stands for exactly one
// character, so "C%" matches "CN" but not "CNX". It is a wildcard just on the side of the object
// asked, and just in matches. Order is decided at the first difference, so "b" is greater than
// "abc".
TEST(CharacterString, Comparisons) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        unsigned char equal, match, differ, greater, greaterOrEqual, less, lessOrEqual;
    } cases[] = {
        {L"C%", L"CN", 0, 255, 255, 0, 0, 255, 255}, {L"C%", L"CNX", 0, 0, 255, 0, 0, 255, 255},
        {L"CN", L"C%", 0, 0, 255, 255, 255, 0, 0},   {L"IT", L"IT", 255, 255, 0, 0, 255, 0, 255},
        {L"%%", L"ab", 0, 255, 255, 0, 0, 255, 255}, {L"b", L"abc", 0, 0, 255, 255, 255, 0, 0},
        {L"", nullptr, 255, 255, 0, 0, 255, 0, 255},
    };
    for (const auto& c : cases) {
        // In the last case c.b is null, which gives an object without text; it compares equal to
        // one with an empty text.
        ISO10646 a(c.a), b(c.b);
        EXPECT_EQ(a.equals(&b), c.equal);
        EXPECT_EQ(a.matches(&b), c.match);
        EXPECT_EQ(a.differs(&b), c.differ);
        EXPECT_EQ(a.greater(&b), c.greater);
        EXPECT_EQ(a.greaterOrEqual(&b), c.greaterOrEqual);
        EXPECT_EQ(a.less(&b), c.less);
        EXPECT_EQ(a.lessOrEqual(&b), c.lessOrEqual);
    }
    ISO10646 x(L"x");
    // A null pointer in place of the other object is answered with 0.
    EXPECT_EQ(x.equals(nullptr), 0);
    EXPECT_EQ(x.matches(nullptr), 0);
}

TEST(CharacterString, CopiesAndReplacements) {
    UTF8 s("Citt\xC3\xA0");
    // The copy is made through the base class and must still be a UTF8, or it would be encoded
    // under another tag.
    std::unique_ptr<ISO10646> copy(static_cast<ISO10646&>(s).clone());
    ASSERT_NE(dynamic_cast<UTF8*>(copy.get()), nullptr);
    EXPECT_EQ(toHex(encoded(*copy)), toHex(encoded(s)));
    std::unique_ptr<wchar_t[]> text(s.getText());
    EXPECT_TRUE(std::wstring(text.get()) == L"Citt\u00E0");

    // Replacing the characters replaces what is written, also through the base class.
    static_cast<ISO10646&>(s).setText("Roma");
    // s has been encoded before with its first text, so bytes remembered from that would show up
    // here.
    EXPECT_EQ(toHex(encoded(s)), toHex(opensslGenstr("UTF8String:Roma")));
    s.setText(L"\u20AC");
    EXPECT_EQ(taken(s.getUtf8()), "\xE2\x82\xAC");
    // The cast selects the wide overload; setText also takes narrow text, and a bare nullptr would
    // fit both.
    s.setText(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(toHex(encoded(s)), "0C 00");
    EXPECT_EQ(s.getUtf8(), nullptr);
    EXPECT_EQ(s.getUtf8Length(), 0u);

    Unicode u(L"AB");
    std::unique_ptr<ISO10646> ucopy(static_cast<ISO10646&>(u).clone());
    EXPECT_EQ(toHex(encoded(*ucopy)), "1E 04 00 41 00 42");
}

TEST(CharacterString, Latin1ToUtf8AgreesWithIconv) {
    std::string latin1;
    // Zero is left out since it would end the string. The bytes from 80 up become two each, for
    // example E9 becomes C3 A9.
    for (int c = 1; c < 256; ++c)
        latin1 += char(c);
    EXPECT_EQ(taken(UTF8::latin1ToUtf8(latin1.c_str())), iconv("ISO-8859-1", "UTF-8", latin1));
    EXPECT_EQ(UTF8::latin1ToUtf8(nullptr), nullptr);
}

TEST(CharacterString, LocaleText) {
    {
        LocaleScope scope("C.UTF-8");
        auto rng = seededGenerator();
        std::wstring chars = L"Citt\u00E0 \u20AC" + randomText(rng, 50);
        ISO10646 s(chars.c_str());
        EXPECT_EQ(taken(s.toMultibyte()), iconv("UTF-32BE", "UTF-8", toUtf32be(chars)));
        // At most three bytes per character: a four-byte character that does not fit ends it.
        ISO10646 astral(L"\U0001F600");
        EXPECT_EQ(taken(astral.toMultibyte()), "");
        // Four characters allow 12 bytes and this text needs 7, so the four-byte character fits
        // here, unlike when it stands alone.
        ISO10646 mixed(L"abc\U0001F600");
        EXPECT_EQ(taken(mixed.toMultibyte()), "abc\xF0\x9F\x98\x80");
    }
    {
        // ASCII only: IPA letters and combining marks fall back to their low byte; a character
        // still not expressible ends the text.
        LocaleScope scope("C");
        // U+0251 falls back to 51, "Q", and U+0341 to 41, "A". U+02E9 falls back to E9, which is
        // not ASCII, and U+0300 to 0, so both end the text. U+00E9 and U+20AC have no fallback.
        struct Case {
            const wchar_t* text;
            const char* out;
        } cases[] = {
            {L"plain", "plain"},       {L"a\u0251b\u0341", "aQbA"},
            {L"a\u0251\u00E9z", "aQ"}, {L"a\u0251\u02E9z", "aQ"},
            {L"\u20AC", ""},           {L"x\u0300y", "x"},
        };
        for (const auto& c : cases) {
            ISO10646 s(c.text);
            EXPECT_EQ(taken(s.toMultibyte()), c.out);
        }
    }
    // Without text the result is null, not the empty string that an inexpressible text gives.
    EXPECT_EQ(ISO10646().toMultibyte(), nullptr);
}

TEST(CharacterString, HostileEncodingsFailCleanly) {
    struct Fixture {
        const char* genstr;
        std::function<ISO10646*()> make;
    } fixtures[] = {
        {"FORMAT:UTF8,UTF8String:Citt\xC3\xA0 \xE2\x82\xAC", [] { return new UTF8; }},
        {"FORMAT:UTF8,BMPSTRING:Citt\xC3\xA0", [] { return new Unicode; }},
        {"FORMAT:UTF8,UNIVERSALSTRING:Citt\xC3\xA0", [] { return new ISO10646; }},
    };
    for (const auto& f : fixtures) {
        Bytes der = opensslGenstr(f.genstr);
        std::vector<std::pair<std::string, Bytes>> bad;
        // Covers every shorter prefix, from no bytes at all to all but the last one.
        for (size_t n = 0; n < der.size(); ++n)
            bad.push_back(
                {"cut to " + std::to_string(n), Bytes(der.begin(), der.begin() + long(n))});
        // The contents are shorter than 128 bytes, so the header is two bytes long and the content
        // starts at offset 2. Just the length field is replaced.
        Bytes huge = {der[0], 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
        huge.insert(huge.end(), der.begin() + 2, der.end());
        bad.push_back({"length 0x7FFFFFFF", huge});
        Bytes wrongTag = der;
        wrongTag[0] = 0x04;
        bad.push_back({"wrong tag", wrongTag});
        // A zero character would end the text early and hide the rest from every reader.
        Bytes zeroed = der;
        // Four zero bytes make at least one whole zero character in each type: four in UTF-8, two
        // in a BMPString, one in a UniversalString.
        std::fill(zeroed.begin() + 2, zeroed.begin() + 6, 0);
        bad.push_back({"zero character", zeroed});
        for (const auto& [what, bytes] : bad) {
            std::unique_ptr<ISO10646> s(f.make());
            // The old text must be gone after a failed decode, so a caller who ignores the result
            // does not read it as the new value.
            s->setText(L"old");
            EXPECT_EQ(decodeBytes(bytes, s.get()), 0) << f.genstr << " " << what;
            EXPECT_EQ(s->getLength(), 0u) << f.genstr << " " << what;
        }
    }
}
