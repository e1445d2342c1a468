// The object templates and the token-class table of the Lua program (pkcs11/lua), run in the
// fixture's state. CK_ULONG and CK_BBOOL values are unpacked by python3's struct (native layout)
// and compared with the constants of <p11-kit/pkcs11.h>.
#include "lua_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// How a value must look on the Lua side: Ulong and Bool as packed strings, Text as the bare bytes,
// Pop as the very function handed to the template call, Hidden as the Lua number -1.
enum class Kind { Ulong, Bool, Text, Pop, Hidden };

// Ulong and Bool use number, Text uses text. For Pop and Hidden the kind alone settles the
// expected value.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    CK_ULONG number = 0;
    std::string text;
};

Attr U(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    return {t, Kind::Ulong, v, {}};
}
// Kept as 1 or 0, so that true is expected as "B 1", the way python3 prints the unpacked byte.
Attr B(CK_ATTRIBUTE_TYPE t, bool v) {
    return {t, Kind::Bool, v ? 1ul : 0ul, {}};
}
Attr T(CK_ATTRIBUTE_TYPE t, std::string s) {
    return {t, Kind::Text, 0, std::move(s)};
}
Attr P(CK_ATTRIBUTE_TYPE t) {
    return {t, Kind::Pop, 0, {}};
}
Attr H(CK_ATTRIBUTE_TYPE t) {
    return {t, Kind::Hidden, 0, {}};
}

using Template = std::vector<Attr>;

// The left side is a copy, so a shared list can be extended for one case. Repeated types are not
// caught here: in the comparison map the later value would win and the type would count once.
Template operator+(Template a, const Template& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the three certificate templates share. Label, id and CKA_ALWAYS_AUTHENTICATE are left to
// the cases. The P11 certificate is the modifiable one, those of CNS and DS are not.
Template certificate(bool modifiable) {
    return {U(CKA_CLASS, CKO_CERTIFICATE),
            B(CKA_TOKEN, true),
            B(CKA_PRIVATE, false),
            B(CKA_MODIFIABLE, modifiable),
            U(CKA_CERTIFICATE_TYPE, CKC_X_509),
            B(CKA_TRUSTED, true),
            U(CKA_CERTIFICATE_CATEGORY, 1),
            T(CKA_START_DATE, ""),
            T(CKA_END_DATE, ""),
            P(CKA_SUBJECT),
            P(CKA_ISSUER),
            P(CKA_SERIAL_NUMBER),
            P(CKA_VALUE),
            T(CKA_URL, ""),
            T(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, ""),
            T(CKA_HASH_OF_ISSUER_PUBLIC_KEY, ""),
            U(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0)};
}

// The half common to both key classes. CKA_PRIVATE follows priv, which is false for public keys
// and true for private ones.
Template rsaKey(CK_OBJECT_CLASS c, bool priv, bool modifiable) {
    return {U(CKA_CLASS, c),          B(CKA_TOKEN, true),
            B(CKA_PRIVATE, priv),     B(CKA_MODIFIABLE, modifiable),
            U(CKA_KEY_TYPE, CKK_RSA), T(CKA_START_DATE, ""),
            T(CKA_END_DATE, ""),      T(CKA_SUBJECT, ""),
            B(CKA_DERIVE, false),     U(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN)};
}

// Modulus, its bit count and the public exponent are expected to be the caller's function, not a
// value fixed in the template.
Template publicKey(bool modifiable) {
    return rsaKey(CKO_PUBLIC_KEY, false, modifiable) +
           Template{B(CKA_LOCAL, false),  B(CKA_VERIFY_RECOVER, false), B(CKA_WRAP, false),
                    B(CKA_ENCRYPT, true), B(CKA_VERIFY, true),          B(CKA_TRUSTED, true),
                    P(CKA_MODULUS),       P(CKA_MODULUS_BITS),          P(CKA_PUBLIC_EXPONENT)};
}

// Four bools in a row are easily swapped. The CNS key decrypts and is not local; the DS key is
// local, does not decrypt and asks for authentication each time; the P11 key is modifiable, local
// and decrypts. The secret numbers must read -1 in all three, so a template cannot hand out key
// material by itself.
Template privateKey(bool modifiable, bool local, bool decrypt, bool always) {
    return rsaKey(CKO_PRIVATE_KEY, true, modifiable) + Template{B(CKA_LOCAL, local),
                                                                B(CKA_SENSITIVE, true),
                                                                B(CKA_SIGN, true),
                                                                B(CKA_ALWAYS_SENSITIVE, true),
                                                                B(CKA_NEVER_EXTRACTABLE, true),
                                                                B(CKA_DECRYPT, decrypt),
                                                                B(CKA_SIGN_RECOVER, false),
                                                                B(CKA_UNWRAP, false),
                                                                B(CKA_EXTRACTABLE, false),
                                                                B(CKA_WRAP_WITH_TRUSTED, false),
                                                                B(CKA_ALWAYS_AUTHENTICATE, always),
                                                                P(CKA_MODULUS),
                                                                P(CKA_PUBLIC_EXPONENT),
                                                                H(CKA_PRIVATE_EXPONENT),
                                                                H(CKA_PRIME_1),
                                                                H(CKA_PRIME_2),
                                                                H(CKA_EXPONENT_1),
                                                                H(CKA_EXPONENT_2),
                                                                H(CKA_COEFFICIENT)};
}

// Modifiable in both the CNS and the P11 template, unlike the CNS certificate and keys.
Template dataObject() {
    return {U(CKA_CLASS, CKO_DATA), B(CKA_TOKEN, true), B(CKA_PRIVATE, false),
            B(CKA_MODIFIABLE, true), P(CKA_VALUE)};
}

// The call is Lua source that is pasted into kDump, so it can use the globals CNS, P11 and POP set
// up by the fixture.
struct Expected {
    const char* call;
    Template attributes;
    std::string fields;  // the template's own fields, "name=value" sorted, joined by ";"
};

// "<type> <kind> <payload>" lines of a template, and its fields, as the Lua side sees them.
constexpr char kDump[] = R"(
local t = CALL
local lines, fields = {}, {}
for k, v in pairs(t) do
  if type(k) == 'number' then
    local payload
    if v == POP then payload = 'pop'
    elseif type(v) == 'number' then payload = 'n' .. v
    else payload = 'x' .. hex(v) end
    lines[#lines + 1] = string.format('%.0f %s', k, payload)
  else
    fields[#fields + 1] = k .. '=' .. tostring(v)
  end
end
table.sort(lines) table.sort(fields)
return table.concat(lines, '\n'), table.concat(fields, ';')
)";

// Gives each test a Lua state with the template files loaded. hex must be defined before a dump
// runs, since kDump prints string values with it. POP is a function because Lua compares functions
// by identity, so kDump can recognise it among the values.
class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        lua.defineHex();
        // The files come straight from the source tree. A file that loads well returns nothing,
        // which reads as ""; a failed assertion here keeps the test body from running.
        for (const char* file :
             {"token-p11-objects.lua", "token-cns-objects.lua", "token-qv.lua", "tokens_table.lua"})
            ASSERT_EQ(
                lua.run(std::string("dofile('") + NEXA_SOURCE_DIR "/pkcs11/lua/" + file + "')"),
                "");
        // These are globals because each later run is a chunk of its own and would not see locals
        // of this one.
        lua.run(
            "POP = function() end CNS = require('token-cns-objects') "
            "P11 = require('token-p11-objects')");
    }
    LuaState lua;
};

// Works in three passes: dump each template through Lua, let python3 unpack the string values of
// all dumps at once, then compare case by case. The passes are tied together by order alone, so
// they must visit cases and lines in the same sequence.
TEST_F(Templates, ValuesLabelsAndFieldsAsTabled) {
    const std::vector<Expected> cases = {
        {"CNS.GetCNSCertTemplate(POP)",
         certificate(false) + Template{T(CKA_LABEL, "CNS User Certificate"), T(CKA_ID, "CNS0"),
                                       B(CKA_ALWAYS_AUTHENTICATE, false)},
         "path=11001101"},
        {"CNS.GetDSCertTemplate(POP, 2)",
         certificate(false) + Template{T(CKA_LABEL, "DS User Certificate2"), T(CKA_ID, "DS2"),
                                       B(CKA_ALWAYS_AUTHENTICATE, true)},
         ""},
        {"P11.GetP11CertTemplate(POP)", certificate(true) + Template{P(CKA_LABEL), P(CKA_ID)}, ""},
        {"CNS.GetCNSPubKeyTemplate(POP)",
         publicKey(false) + Template{T(CKA_LABEL, "CNS User Public Key"), T(CKA_ID, "CNS0"),
                                     B(CKA_ALWAYS_AUTHENTICATE, false)},
         "path=3F01"},
        {"CNS.GetDSPubKeyTemplate(POP, 7)",
         publicKey(false) + Template{T(CKA_LABEL, "DS User Public Key7"), T(CKA_ID, "DS7"),
                                     B(CKA_ALWAYS_AUTHENTICATE, true)},
         ""},
        {"P11.GetP11PubKeyTemplate(POP)", publicKey(true) + Template{P(CKA_LABEL), P(CKA_ID)}, ""},
        {"CNS.GetCNSPrivKeyTemplate(POP)",
         privateKey(false, false, true, false) +
             Template{T(CKA_LABEL, "CNS User Private Key"), T(CKA_ID, "CNS0")},
         "broadcast_sign_message=WM_CNS_SIGN;key_bits=1024;kid=1;path=;pso_dec=true;"
         "related_public_key=3F01"},
        {"CNS.GetDSPrivKeyTemplate(POP, 2)",
         privateKey(false, true, false, true) +
             Template{T(CKA_LABEL, "DS User Private Key 2"), T(CKA_ID, "DS2")},
         ""},
        {"P11.GetP11PrivKeyTemplate(POP)",
         privateKey(true, true, true, false) +
             Template{P(CKA_LABEL), P(CKA_ID), P(CKA_MODULUS_BITS)},
         ""},
        {"CNS.GetCNSPDATATemplate(POP)",
         dataObject() + Template{T(CKA_LABEL, "PDATA"), T(CKA_APPLICATION, "PDATA"),
                                 T(CKA_OBJECT_ID, "PDATA")},
         "path=11001102"},
        {"P11.GetP11DataTemplate(POP)",
         dataObject() + Template{P(CKA_LABEL), P(CKA_APPLICATION), P(CKA_OBJECT_ID)}, ""},
    };

    // Every encoded number goes to python3 in one run: "<format> <hex>" a line.
    std::vector<std::pair<std::string, std::string>> dumps;  // lines, fields
    std::string requests;
    for (const Expected& c : cases) {
        std::string chunk = kDump;
        // Puts the case's call in place of the word CALL, which stands once in kDump, in its first
        // statement.
        chunk.replace(chunk.find("CALL"), 4, c.call);
        const std::string result = lua.run(chunk);
        // The chunk returns two values and run joins them with a comma. The last comma is the
        // dividing one as long as no field holds a comma; fields are divided by ";".
        const size_t comma = result.rfind(',');
        ASSERT_NE(comma, std::string::npos) << c.call << ": " << result;
        dumps.emplace_back(result.substr(0, comma), result.substr(comma + 1));
        std::istringstream lines(dumps.back().first);
        for (std::string line; std::getline(lines, line);) {
            const std::string payload = line.substr(line.find(' ') + 1);
            // Only packed strings go to python3. "pop" and numbers such as "n-1" are compared as
            // they are. An empty string still adds a blank line, which keeps the answers in step.
            if (payload[0] == 'x')
                requests += payload.substr(1) + "\n";
        }
    }
    // The length alone decides the kind: with an 8-byte unsigned long, 8 bytes print as L, 1 byte
    // as B, anything else as T. An expected text of exactly 8 or 1 bytes would thus be taken for a
    // number, so keep labels and ids off these lengths. A blank line gives "T " with nothing after
    // it.
    const std::string unpacked = peerkit::runOk({"/usr/bin/python3", "-c",
                                                 "import struct, sys\n"
                                                 "for line in sys.stdin:\n"
                                                 "    b = bytes.fromhex(line.strip())\n"
                                                 "    if len(b) == struct.calcsize('@L'):\n"
                                                 "        print('L', struct.unpack('@L', b)[0])\n"
                                                 "    elif len(b) == struct.calcsize('@B'):\n"
                                                 "        print('B', struct.unpack('@B', b)[0])\n"
                                                 "    else:\n"
                                                 "        print('T', b.hex())\n"},
                                                requests);
    std::istringstream judged(unpacked);

    // Indexed because dumps runs parallel to cases. The two have equal length here, as a failed
    // split above ends the test.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Expected& c = cases[i];
        SCOPED_TRACE(c.call);
        std::map<CK_ATTRIBUTE_TYPE, std::string> got;
        std::istringstream lines(dumps[i].first);
        for (std::string line; std::getline(lines, line);) {
            const CK_ATTRIBUTE_TYPE type = std::stoul(line.substr(0, line.find(' ')));
            std::string payload = line.substr(line.find(' ') + 1);
            // Takes the next answer for each "x" line, the same test that chose the requests. A
            // different condition here would shift all later answers.
            if (payload[0] == 'x')
                std::getline(judged, payload);
            got[type] = payload;
        }
        // Written in the same text form as the answers, for example "L 0" for a zero Ulong and "T
        // 434e5330" for the text CNS0.
        std::map<CK_ATTRIBUTE_TYPE, std::string> want;
        for (const Attr& a : c.attributes) {
            switch (a.kind) {
            case Kind::Ulong:
                want[a.type] = "L " + std::to_string(a.number);
                break;
            case Kind::Bool:
                want[a.type] = "B " + std::to_string(a.number);
                break;
            case Kind::Text:
                want[a.type] = "T " + peerkit::hex(a.text);
                break;
            case Kind::Pop:
                want[a.type] = "pop";
                break;
            // kDump puts an "n" before plain Lua numbers, so -1 arrives as "n-1".
            case Kind::Hidden:
                want[a.type] = "n-1";
                break;
            }
        }
        // The loop below looks only for wanted types; this count is what reveals an attribute too
        // many.
        EXPECT_EQ(got.size(), want.size());
        for (const auto& [type, value] : want) {
            auto it = got.find(type);
            // Must stop the test, since the next line reads through the iterator.
            ASSERT_NE(it, got.end()) << "attribute 0x" << std::hex << type << " missing";
            EXPECT_EQ(it->second, value) << "attribute 0x" << std::hex << type;
        }
        EXPECT_EQ(dumps[i].second, c.fields);
    }
}

TEST_F(Templates, EveryCallBuildsNewTables) {
    // Changes one table and reads the other. If a template were kept and handed out again, or its
    // values shared, the change to label, token flag or prime would show up in the second one.
    ExpectResults(lua, {
                           {"local a, b = CNS.GetCNSCertTemplate(POP), CNS.GetCNSCertTemplate(POP) "
                            "a[CKA.LABEL] = 'changed' a[CKA.TOKEN] = 'x' "
                            "return a ~= b, b[CKA.LABEL], hex(b[CKA.TOKEN])",
                            "true,CNS User Certificate,01"},
                           {"local a, b = P11.GetP11PrivKeyTemplate(POP), "
                            "P11.GetP11PrivKeyTemplate(POP) a[CKA.PRIME_1] = 'x' "
                            "return b[CKA.PRIME_1]",
                            "-1"},
                       });
}

TEST_F(Templates, ClassTableEnablesOnlyItsClass) {
    // 1025 is 0x401, the single active class. The other four values tried share its 0x400 bit but
    // lack 0x01, so the mask must ask for both bits and not for just one in common.
    ExpectResults(lua, {
                           {"local t = require('tokens_table') local n = 0 "
                            "for k, v in pairs(t.active_tokens) do n = n + 1 end "
                            "return n, t.active_tokens[1025].name, t.active_tokens_mask.asnumber",
                            "1,token_cns,1025"},
                           {"local m = require('tokens_table').active_tokens_mask local r = {} "
                            "for _, c in ipairs({0x401, 0x402, 0x404, 0x480, 0x500}) do "
                            "r[#r + 1] = tostring(m[bin.flags(c)]) end return table.concat(r, ' ')",
                            "true false false false false"},
                       });
}

}  // namespace
