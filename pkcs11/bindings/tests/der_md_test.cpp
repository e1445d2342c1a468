// The libraries der and md judged by openssl (asn1parse, dgst) and python3-asn1crypto.
#include "lua_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using peerkit::hex;

// "<tag>:<value hex>" for each top-level element that `openssl asn1parse` lists at depth 0.
std::vector<std::string> opensslTopLevel(const peerkit::TempDir& dir, const std::string& der) {
    peerkit::writeFile(dir / "in.der", der);
    const std::string listing = peerkit::runOk(
        {"openssl", "asn1parse", "-inform", "DER", "-in", (dir / "in.der").string()});
    std::vector<std::string> elements;
    // Nested elements are listed at d=1 or deeper and do not match, so a SEQUENCE counts once and
    // its members stay inside its value. The groups are the element's offset, header length and
    // content length.
    const std::regex line(R"(^\s*(\d+):d=0\s+hl=\s*(\d+)\s+l=\s*(\d+))");
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line))
            continue;
        // The offset points at the identifier byte, so the contents start a header length later:
        // 128 bytes of y have hl=3 and l=128.
        const size_t offset = std::stoul(m[1]), header = std::stoul(m[2]),
                     length = std::stoul(m[3]);
        // The tag is the whole identifier byte with its class and constructed bits. Without the
        // unsigned cast, bytes from 0x80 up could come out negative. The IMPLICIT:3C string abc
        // gives "131:616263".
        elements.push_back(std::to_string((unsigned char)der[offset]) + ":" +
                           hex(der.substr(offset + header, length)));
    }
    return elements;
}

// Every element goes into one string, so der.parse has to step over each header and value
// correctly to find the next; one wrong length would spoil all that follow.
TEST(LuaDer, ParseListsWhatOpensslListsAtTheTop) {
    LuaState lua;
    lua.defineHex();
    peerkit::TempDir dir;
    // 127 bytes is the longest content with a one-byte length; 128 needs 81 80, 300 needs 82 01 2c
    // and 70000 needs 83 01 11 70. The IMPLICIT and EXPLICIT entries bring in identifier bytes
    // outside the universal class.
    const std::vector<std::string> configs = {
        "asn1=SEQUENCE:s\n[s]\na=INTEGER:5\nb=OCTETSTRING:hello\nc=UTF8String:caf\xc3\xa9\n",
        "asn1=OCTETSTRING:" + std::string(127, 'x') + "\n",
        "asn1=OCTETSTRING:" + std::string(128, 'y') + "\n",
        "asn1=IA5STRING:" + std::string(300, 'z') + "\n",
        "asn1=FORMAT:HEX,OCTETSTRING:" + hex(peerkit::randomBytes<std::string>(70000)) + "\n",
        "asn1=IMPLICIT:3C,PRINTABLESTRING:abc\n",
        "asn1=EXPLICIT:1A,BOOLEAN:TRUE\n",
        "asn1=NULL\n",
        "asn1=SET:t\n[t]\nx=OID:1.2.840.113549.1.1.11\n",
    };
    std::string all;
    for (const std::string& config : configs) {
        const auto der = peerkit::opensslGenconf(dir, config);
        all.append(der.begin(), der.end());
    }
    const std::vector<std::string> expected = opensslTopLevel(dir, all);
    // One element per config: this stops the test if the listing was misread, before a short
    // expectation is compared with the parser's answer.
    ASSERT_EQ(expected.size(), configs.size());
    lua.set("der_text", all);
    std::string listing;
    for (const std::string& e : expected)
        listing += (listing.empty() ? "" : ";") + e;
    // Joining in ipairs order makes the comparison cover the order of the elements as well as
    // their tags and values.
    EXPECT_EQ(lua.run("local t = {} for i, e in ipairs(der.parse(der_text)) do "
                      "t[i] = e.tag .. ':' .. hex(e.value) end return table.concat(t, ';')"),
              listing);
}

TEST(LuaDer, ParseErrorsAndOffsets) {
    LuaState lua;
    lua.defineHex();
    // Offsets in the errors count the offending byte itself: in 0400bf01 the bad tag is the third
    // byte, hence offset 3. The huge lengths must fail as plain truncation; in 32-bit arithmetic 6
    // + 0xfffffffe would wrap to 4 and seem to fit.
    ExpectResults(
        lua,
        {
            {"local t = der.parse(unhex('0201050400')) "
             "return #t, t[1].tag, hex(t[1].value), t[2].tag, #t[2].value",
             "2,2,05,4,0"},
            {"return #der.parse('')", "0"},
            {"return der.parse(unhex('3080'))",
             "error: unsupported undefinite length at der object offset 2"},
            {"return der.parse(unhex('1f0100'))",
             "error: unsupported high tag number at der object offset 1"},
            {"return der.parse(unhex('0400bf01'))",
             "error: unsupported high tag number at der object offset 3"},
            {"return der.parse(unhex('04850000000001'))",
             "error: unsupported long definite length greater than 4 bytes at der object offset 2"},
            {"return der.parse(unhex('0400048500'))",
             "error: unsupported long definite length greater than 4 bytes at der object offset 4"},
            {"return der.parse(unhex('040541'))", "error: unexpected end of the der object"},
            {"return der.parse(unhex('04'))", "error: unexpected end of the der object"},
            {"return der.parse(unhex('048300'))", "error: unexpected end of the der object"},
            {"return hex(der.parse(unhex('048103414243'))[1].value)", "414243"},
            // Long forms are taken where the short form would do; four length bytes near 2^32.
            {"return hex(der.parse(unhex('04840000000141'))[1].value)", "41"},
            {"return der.parse(unhex('0484ffffffff41'))",
             "error: unexpected end of the der object"},
            {"return der.parse(unhex('0484fffffffe') .. string.rep('a', 100))",
             "error: unexpected end of the der object"},
            {"return der.parse(unhex('048480000000'))", "error: unexpected end of the der object"},
        });
}

TEST(LuaDer, BuildIsReadByAsn1crypto) {
    LuaState lua;
    lua.defineHex();
    // Arguments after the tag are joined as the contents, numbers as their decimal text, so 5 and
    // 7 become 35 37. Tag 31 has all five number bits set, which marks a multi-byte tag; 300 and
    // -1 do not fit in one byte.
    ExpectResults(lua, {
                           {"return hex(der.build(4, string.rep('a', 200))):sub(1, 8)", "0481c861"},
                           {"return hex(der.build(48, 'A', 'B'))", "30024142"},
                           {"return hex(der.build(2, 5, 7))", "02023537"},
                           {"return hex(der.build(5))", "0500"},
                           {"return der.build(31, 'x')", "error: unsupported high tag number"},
                           {"return der.build(300, 'x')", "error: bad tag number"},
                           {"return der.build(-1, 'x')", "error: bad tag number"},
                       });
    struct Case {
        int tag;
        size_t length;
    };
    // The lengths sit on both sides of the points where the length field grows: 127 and 128, 255
    // and 256, 65535 and 65536. The tags cover all four classes, and 0x5E and 0xDE carry 30, the
    // highest number that fits in a single identifier byte.
    const std::vector<Case> cases = {{0x04, 0},   {0x04, 127},   {0x0C, 128},   {0x30, 255},
                                     {0xA3, 256}, {0x04, 65535}, {0x31, 65536}, {0x80, 70000},
                                     {0x5E, 1},   {0xDE, 300}};
    std::string requests, expected;
    for (const Case& c : cases) {
        const std::string content = peerkit::randomBytes<std::string>(c.length);
        lua.set("content", content);
        // One hex line per case lets a single python3 run judge them all, in the order of the
        // expected lines.
        requests += lua.run("return hex(der.build(" + std::to_string(c.tag) + ", content))") + "\n";
        static const char* kClasses[] = {"universal", "application", "context", "private"};
        // Splits the identifier byte: 0xA3 has 2 in its top bits, 0x20 set and 3 below, giving
        // "context constructed 3". Empty contents leave a trailing space, as python's print does.
        expected += std::string(kClasses[c.tag >> 6]) + " " +
                    ((c.tag & 0x20) ? "constructed" : "primitive") + " " +
                    std::to_string(c.tag & 0x1F) + " " + hex(content) + "\n";
    }
    // With strict=True the parser rejects bytes left over after the element, so a length written
    // too small fails as surely as one too large.
    const std::string judged = peerkit::runOk(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from asn1crypto import parser\n"
         "CLASSES = {0: 'universal', 1: 'application', 2: 'context', 3: 'private'}\n"
         "for line in sys.stdin:\n"
         "    data = bytes.fromhex(line.strip())\n"
         "    class_, method, tag, header, contents, trailer = parser.parse(data, strict=True)\n"
         "    assert header + contents + trailer == data\n"
         "    print(CLASSES[class_], 'constructed' if method else 'primitive', tag, "
         "contents.hex())\n"},
        requests);
    EXPECT_EQ(judged, expected);
}

TEST(LuaMd, DigestsEqualOpensslWholeAndInPieces) {
    LuaState lua;
    lua.defineHex();
    peerkit::TempDir dir;
    auto rng = peerkit::seededGenerator();
    // Sizes around the padding limits: 55 bytes plus the marker and an 8-byte length just fill a
    // 64-byte block, and 111 plus the marker and a 16-byte length fill the 128-byte block of
    // sha384 and sha512.
    std::vector<size_t> sizes = {0, 1, 55, 64, 111, 128};
    for (int i = 0; i < 3; ++i)
        sizes.push_back(std::uniform_int_distribution<size_t>(0, 1 << 20)(rng));
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string data = peerkit::randomBytes<std::string>(rng, size);
        peerkit::writeFile(dir / "data", data);
        lua.set("data", data);
        // Set as text, which the Lua chunk turns back with tonumber. A piece larger than the data
        // simply means one update.
        lua.set("piece", std::to_string(std::uniform_int_distribution<size_t>(1, 70000)(rng)));
        for (const char* variant : {"sha1", "sha224", "sha256", "sha384", "sha512"}) {
            // The -r form prints the digest before the file name, so the first word is the digest
            // alone.
            const std::string expected = peerkit::firstWord(peerkit::runOk(
                {"openssl", "dgst", std::string("-") + variant, "-r", (dir / "data").string()}));
            const std::string v = variant;
            EXPECT_EQ(lua.run("local c = md." + v + "() c:update(data) return hex(c:final())"),
                      expected)
                << variant;
            // Data of 111 bytes in pieces of 50 gives updates of 50, 50 and 11, since sub stops at
            // the end. Empty data skips the loop. The closing empty update must change nothing,
            // and tostring must give the same raw digest as final.
            EXPECT_EQ(lua.run("local c = md." + v +
                              "() local n = tonumber(piece) "
                              "for i = 1, #data, n do c:update(data:sub(i, i + n - 1)) end "
                              "c:update('') return hex(tostring(c))"),
                      expected)
                << variant;
        }
    }
}

TEST(LuaMd, ContextRules) {
    LuaState lua;
    lua.defineHex();
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Reading the digest is repeatable, but input after final is an error. Methods called on a
    // plain table or on a value from another library must be refused, and final returns raw bytes,
    // so sha1 gives 20 rather than 40.
    ExpectResults(
        lua,
        {
            {"local c = md.sha256() c:update('abc') return hex(c:final())", abc},
            {"local c = md.sha256() c:update('a') c:update('b') c:update('c') "
             "return hex(c:final()), hex(c:final()), hex(tostring(c))",
             abc + "," + abc + "," + abc},
            {"local c = md.sha256() c:update('x') c:reset() c:update('abc') return hex(c:final())",
             abc},
            {"local c = md.sha256() c:final() c:update('x')", "error: USHAInput error: 3"},
            {"local c = md.sha1() return select('#', c:update('x'))", "0"},
            {"return md.sha1().final({})", "error: bad USHACTX"},
            {"return md.sha1().update(bin.flags(1), 'x')", "error: bad USHACTX"},
            {"return #md.sha1():final(), #md.sha224():final(), #md.sha384():final(), "
             "#md.sha512():final()",
             "20,28,48,64"},
        });
}

}  // namespace
