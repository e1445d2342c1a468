// LDAP messages, operations, filters and values: the exact bytes of RFC 2251 encodings, every
// operation round-tripping, python3-pyasn1-modules' rfc2251 decoding what we encode and encoding
// what we decode, and malformed input failing cleanly.
#include "Buffer.h"
#include "LDAPMessage.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace peerkit;

namespace {

std::string encoded(const std::function<void(Buffer&)>& write, uint32_t expectedLength) {
    Buffer buffer;
    write(buffer);
    EXPECT_EQ(buffer.getLength(), expectedLength);
    return toHex(buffer.getData(), buffer.getLength());
}

template <class T>
std::string encodingOf(const T& object) {
    return encoded([&](Buffer& b) { object.encode(b); }, object.encodedLength());
}

std::string messageBytes(int id, const LDAPOperation& operation) {
    LDAPMessage message;
    message.setMessageID(id);
    message.setProtocolOp(&operation);
    return encodingOf(message);
}

Buffer bufferOf(const std::string& hexText) {
    const Bytes bytes = fromHex(hexText);
    Buffer buffer;
    buffer.append(bytes.data(), uint32_t(bytes.size()));
    return buffer;
}

// Decodes a message and encodes it again; "" when the decode fails.
std::string reencoded(const std::string& hexText) {
    Buffer in = bufferOf(hexText);
    LDAPMessage message;
    if (!message.decode(in))
        return "";
    return encodingOf(message);
}

LDAPFilter equality(const char* type, const char* value) {
    AttributeValueAssertion ava;
    ava.setAttributeDesc(type);
    ava.setAssertionValue(value);
    LDAPFilter filter;
    filter.setChoice(LDAPFilter::equalityMatch);
    filter.setAssertion(&ava);
    return filter;
}

LDAPFilter presence(const char* type) {
    LDAPFilter filter;
    filter.setChoice(LDAPFilter::present);
    filter.setPresentAttribute(type);
    return filter;
}

LDAPFilter combined(unsigned char choice, const std::vector<LDAPFilter>& parts) {
    LDAPFilter filter;
    filter.setChoice(choice);
    if (choice == LDAPFilter::notChoice)
        filter.setNot(&parts.at(0));
    else
        for (const auto& part : parts)
            filter.addSubFilter(part);
    return filter;
}

// One instance of every operation class, with its optional fields filled.
std::vector<std::unique_ptr<LDAPOperation>> everyOperation() {
    std::vector<std::unique_ptr<LDAPOperation>> all;
    auto bind = std::make_unique<BindRequest>();
    bind->setVersion(3);
    bind->setName("cn=admin,o=test");
    bind->setSimpleCredentials("secret");
    all.push_back(std::move(bind));
    auto sasl = std::make_unique<BindRequest>();
    sasl->setSaslCredentials({std::string("EXTERNAL"), LdapBytes{1, 2}});
    all.push_back(std::move(sasl));
    auto reserved = std::make_unique<BindRequest>();
    const unsigned char token[] = {9, 8, 7};
    reserved->setReservedCredentials(0x81, token, 3);
    all.push_back(std::move(reserved));
    auto bindResponse = std::make_unique<BindResponse>();
    bindResponse->setResultCode(14);
    bindResponse->setServerSaslCreds(token, 3);
    bindResponse->addReferral("ldap://other/");
    all.push_back(std::move(bindResponse));
    all.push_back(std::make_unique<UnbindRequest>());
    auto search = std::make_unique<SearchRequest>();
    search->setBaseObject("o=test");
    search->setScope(1);
    search->setSizeLimit(1000);
    search->setTimeLimit(30);
    SubstringFilter substrings;
    substrings.setType("cn");
    substrings.addInitial("a");
    substrings.addAny("b");
    substrings.addFinal("c");
    LDAPFilter sub;
    sub.setChoice(LDAPFilter::substringsChoice);
    sub.setSubstrings(&substrings);
    MatchingRuleAssertion rule;
    rule.matchingRule = "2.5.13.2";
    rule.type = "cn";
    rule.matchValue = "x";
    rule.dnAttributes = 0xFF;
    LDAPFilter extensible;
    extensible.setChoice(LDAPFilter::extensibleMatch);
    extensible.setExtensible(&rule);
    LDAPFilter filter = combined(
        LDAPFilter::andChoice,
        {equality("cn", "x"), combined(LDAPFilter::notChoice, {presence("sn")}), sub, extensible,
         combined(LDAPFilter::orChoice, {equality("o", "y"), presence("mail")})});
    search->setFilter(&filter);
    AttributeDescriptionList attributes;
    attributes.addWithBinary("certificateRevocationList");
    attributes.addCopy("modifyTimestamp");
    search->setAttributes(&attributes);
    all.push_back(std::move(search));
    auto entry = std::make_unique<SearchResultEntry>();
    entry->setObjectName("cn=x,o=test");
    PartialAttributeList list;
    list.addValue("cn", "x");
    list.addValue("cn", "y");
    const unsigned char der[] = {0x30, 0x00};
    list.addValueBytes("certificateRevocationList;binary", der, 2);
    entry->setAttributes(&list);
    all.push_back(std::move(entry));
    auto done = std::make_unique<SearchResultDone>();
    done->setResultCode(32);
    done->setMatchedDN("o=test");
    done->setErrorMessage("no such object");
    all.push_back(std::move(done));
    auto modify = std::make_unique<ModifyRequest>();
    modify->setObject("cn=x,o=test");
    AttributeTypeAndValues change;
    change.setType("sn");
    change.addValue("z");
    modify->addModification(ModifyRequest::replace, change);
    modify->addModification(ModifyRequest::add, change);
    all.push_back(std::move(modify));
    all.push_back(std::make_unique<ModifyResponse>());
    auto add = std::make_unique<AddRequest>();
    add->setObjectName("cn=y,o=test");
    add->setAttributes(&list);
    all.push_back(std::move(add));
    all.push_back(std::make_unique<AddResponse>());
    auto del = std::make_unique<DelRequest>();
    del->setEntry("cn=y,o=test");
    all.push_back(std::move(del));
    all.push_back(std::make_unique<DelResponse>());
    auto rename = std::make_unique<ModifyDNRequest>();
    rename->setEntry("cn=x,o=test");
    rename->setNewRdn("cn=z");
    rename->setNewSuperior("o=other");
    all.push_back(std::move(rename));
    auto renameV2 = std::make_unique<ModifyDNRequest>();
    renameV2->setEntry("cn=x,o=test");
    renameV2->setNewRdn("cn=z");
    renameV2->setVersion(2);
    all.push_back(std::move(renameV2));
    all.push_back(std::make_unique<ModifyDNResponse>());
    auto compare = std::make_unique<CompareRequest>();
    compare->setEntry("cn=x,o=test");
    AttributeValueAssertion ava;
    ava.setAttributeDesc("sn");
    ava.setAssertionValue("z");
    compare->setAva(ava);
    all.push_back(std::move(compare));
    all.push_back(std::make_unique<CompareResponse>());
    auto abandon = std::make_unique<AbandonRequest>();
    abandon->setMessageID(70000);
    all.push_back(std::move(abandon));
    auto reference = std::make_unique<SearchResultReference>();
    reference->addUrl("ldap://a/o=test");
    reference->addUrl("ldap://b/o=test");
    all.push_back(std::move(reference));
    auto extended = std::make_unique<ExtendedRequest>();
    extended->setRequestName("1.3.6.1.4.1.1466.20037");
    extended->setRequestValue(token, 3);
    all.push_back(std::move(extended));
    auto extendedResponse = std::make_unique<ExtendedResponse>();
    extendedResponse->setResponseName("1.3.6.1.4.1.1466.20037");
    extendedResponse->setResponse(token, 3);
    all.push_back(std::move(extendedResponse));
    return all;
}

std::string runPython(const std::string& script, const std::string& input = {}) {
    return runOk({"/usr/bin/python3", "-c", script}, input);
}

}  // namespace

TEST(LdapCodec, ExactEncodings) {
    BindRequest bind;
    bind.setVersion(3);
    bind.setSimpleCredentials("");
    EXPECT_EQ(messageBytes(1, bind), "30 0C 02 01 01 60 07 02 01 03 04 00 80 00");
    EXPECT_EQ(BindRequest().getVersion(), 2);
    EXPECT_EQ(messageBytes(1, UnbindRequest()), "30 05 02 01 01 42 00");
    EXPECT_EQ(encodingOf(equality("cn", "x")), "A3 07 04 02 63 6E 04 01 78");
    EXPECT_EQ(encodingOf(presence("objectclass")),
              "87 0B " + toHex(peerkit::bytesOf("objectclass")));
    EXPECT_EQ(
        encodingOf(combined(LDAPFilter::andChoice, {equality("cn", "x"), equality("sn", "y")})),
        "A0 12 A3 07 04 02 63 6E 04 01 78 A3 07 04 02 73 6E 04 01 79");
    EXPECT_EQ(encodingOf(LDAPFilter()), "");
    SearchRequest search;
    EXPECT_EQ(search.getScope(), 2);
    LDAPFilter objectclass = presence("objectclass");
    search.setFilter(&objectclass);
    // typesOnly is written even when false.
    EXPECT_EQ(encodingOf(search),
              "63 20 04 00 0A 01 02 0A 01 00 02 01 00 02 01 00 01 01 00 87 0B " +
                  toHex(peerkit::bytesOf("objectclass")) + " 30 00");
    DelRequest del;
    del.setEntry("o=x");
    EXPECT_EQ(encodingOf(del), "4A 03 6F 3D 78");
    AbandonRequest abandon;
    abandon.setMessageID(5);
    EXPECT_EQ(encodingOf(abandon), "50 01 05");
    Control control;
    control.setControlType("1.2");
    EXPECT_EQ(encodingOf(control), "30 05 04 03 31 2E 32");
    control.setCriticality(255);
    EXPECT_EQ(encodingOf(control), "30 08 04 03 31 2E 32 01 01 FF");
    AttributeDescriptionList list;
    list.addCopy("cn");
    list.addCopy("sn");
    list.remove(0);
    EXPECT_EQ(encodingOf(list), "30 06 05 00 04 02 73 6E");

    Buffer done = bufferOf("300C02010165070A010004000400");
    LDAPMessage message;
    ASSERT_EQ(message.decode(done), 1);
    EXPECT_EQ(message.getMessageID(), 1);
    EXPECT_EQ(message.getProtocolOp()->getTag(), 0x65);
    EXPECT_EQ(static_cast<const LDAPResult*>(message.peekProtocolOp())->getResultCode(), 0);
}

TEST(LdapCodec, FilterTextsAndValueLists) {
    EXPECT_EQ(equality("cn", "x").toText().value(), "( cn = x)");
    EXPECT_EQ(presence("objectclass").toText().value(), "( objectclass=* )");
    EXPECT_EQ(combined(LDAPFilter::andChoice, {equality("cn", "x"), equality("sn", "y")})
                  .toText()
                  .value(),
              "( &( ( cn = x) ( sn = y) ))");
    EXPECT_EQ(combined(LDAPFilter::notChoice, {presence("sn")}).toText().value(), "( !( sn=* ))");
    LDAPFilter ge = equality("age", "3");
    ge.setChoice(LDAPFilter::greaterOrEqual);
    EXPECT_EQ(ge.toText().value(), "( age >= 3)");
    SubstringFilter substrings;
    substrings.setType("cn");
    substrings.addInitial("a");
    substrings.addAny("b");
    substrings.addFinal("c");
    LDAPFilter sub;
    sub.setChoice(LDAPFilter::substringsChoice);
    sub.setSubstrings(&substrings);
    EXPECT_EQ(sub.toText().value(), "( cn = ( a * b * c ))");
    LDAPFilter extensible;
    extensible.setChoice(LDAPFilter::extensibleMatch);
    EXPECT_FALSE(extensible.toText());

    AttributeDescriptionList list;
    list.addWithBinary("certificateRevocationList");
    list.addCopy("modifyTimestamp");
    EXPECT_EQ(list.get(0).value(), "certificateRevocationList;binary");
    EXPECT_EQ(list.hasBinary(0), 255);
    EXPECT_EQ(list.hasBinary(1), 0);
    EXPECT_EQ(list.getWithoutBinary(0).value(), "certificateRevocationList");
    EXPECT_EQ(list.contains("MODIFYTIMESTAMP"), 255);
    EXPECT_EQ(list.contains("cn"), 0);

    PartialAttributeList attributes;
    attributes.addValue("cn", "x");
    attributes.addValue("cn", "y");
    attributes.addValue("CN", "z");
    ASSERT_EQ(attributes.count(), 2u);
    EXPECT_EQ(attributes.view(0)->valsView()->count(), 2u);
    EXPECT_EQ(attributes.view(1)->getType().value(), "CN");

    // A value set must be a SET.
    PartialAttribute attribute;
    Buffer asSet = bufferOf("300904026E6D3103040178");
    EXPECT_EQ(attribute.decode(asSet), 1);
    Buffer asSequence = bufferOf("300904026E6D3003040178");
    EXPECT_EQ(attribute.decode(asSequence), 0);
}

TEST(LdapCodec, EveryOperationRoundTrips) {
    for (const auto& operation : everyOperation()) {
        SCOPED_TRACE(operation->getTag());
        const std::string bytes = encodingOf(*operation);
        Buffer in = bufferOf(bytes);
        auto fresh = newOperationFor(operation->getTag());
        ASSERT_TRUE(fresh);
        ASSERT_EQ(fresh->decode(in), 1);
        EXPECT_EQ(in.getPosition(), in.getLength());
        EXPECT_EQ(encodingOf(*fresh), bytes);
        EXPECT_EQ(encodingOf(*fresh->clone()), bytes);
        // In a message, with and without controls.
        LDAPMessage message;
        message.setMessageID(300);
        message.setProtocolOp(operation.get());
        EXPECT_EQ(reencoded(encodingOf(message)), encodingOf(message));
        Control control;
        control.setControlType("1.2.840.113556.1.4.319");
        control.setCriticality(255);
        const unsigned char value[] = {0x30, 0x00};
        control.setControlValue(value, 2);
        std::vector<Control> controls{control, Control()};
        message.setControls(&controls);
        EXPECT_EQ(reencoded(encodingOf(message)), encodingOf(message));
    }
}

TEST(LdapCodec, SpecialDecodings) {
    // A BindResponse ending after errorMessage, followed by controls.
    LDAPMessage message;
    Buffer withControls = bufferOf("301302010161070A010004000400A00530030401 31");
    ASSERT_EQ(message.decode(withControls), 1);
    EXPECT_FALSE(static_cast<const BindResponse*>(message.peekProtocolOp())->getServerSaslCreds());
    EXPECT_EQ(message.hasControls(), 255);
    EXPECT_EQ(message.getControls()->at(0).getControlType(), "1");
    Buffer withCreds = bufferOf("301102010161 0C 0A0100040004008703010203");
    ASSERT_EQ(message.decode(withCreds), 1);
    EXPECT_EQ(
        hex(*static_cast<const BindResponse*>(message.peekProtocolOp())->getServerSaslCreds()),
        "010203");
    EXPECT_EQ(message.hasControls(), 0);
    // An ExtendedResponse with a name and no response.
    Buffer extended = bufferOf("3011020101780C0A0100040004008A03312E32");
    ASSERT_EQ(message.decode(extended), 1);
    const auto* response = static_cast<const ExtendedResponse*>(message.peekProtocolOp());
    EXPECT_EQ(response->getResponseName().value(), "1.2");
    EXPECT_FALSE(response->getResponse());
    // A reference given with blanks around its URL.
    SearchResultReference reference;
    reference.addUrl("  ldap://a/  ");
    EXPECT_EQ(reference.getUrl(0).value(), "ldap://a/");
    // A ModifyDNRequest ending after newrdn is of version 2.
    Buffer renamed = bufferOf("6C0A04036F3D7804036F3D79");
    ModifyDNRequest rename;
    ASSERT_EQ(rename.decode(renamed), 1);
    EXPECT_EQ(rename.getVersion(), 2);
    // A 7-byte message followed by another: both decode, one after the other.
    Buffer two = bufferOf(
        "30050201014200"
        "300C02010265070A010004000400");
    ASSERT_EQ(message.decode(two), 1);
    EXPECT_EQ(message.peekProtocolOp()->getTag(), 0x42);
    ASSERT_EQ(message.decode(two), 1);
    EXPECT_EQ(message.getMessageID(), 2);
    EXPECT_EQ(two.getPosition(), two.getLength());
}

TEST(LdapCodec, MalformedMessagesFailCleanly) {
    std::vector<std::string> valid;
    for (const auto& operation : everyOperation())
        valid.push_back(messageBytes(1, *operation));
    for (const std::string& bytes : valid) {
        const Bytes whole = fromHex(bytes);
        for (size_t n = 0; n < whole.size(); ++n) {
            Buffer prefix;
            prefix.append(whole.data(), uint32_t(n));
            LDAPMessage message;
            ASSERT_EQ(message.decode(prefix), 0) << bytes << " cut at " << n;
        }
        // The message's and the operation's lengths patched to claim 2 GiB.
        const size_t outer = whole[1] < 0x80 ? 2 : 2 + (whole[1] & 0x7F);
        for (size_t at : {size_t(1), outer + 4}) {
            const size_t field = whole[at] < 0x80 ? 1 : 1 + (whole[at] & 0x7F);
            Bytes patched(whole.begin(), whole.begin() + at);
            const Bytes huge = {0x84, 0x7F, 0xFF, 0xFF, 0xFF};
            patched.insert(patched.end(), huge.begin(), huge.end());
            patched.insert(patched.end(), whole.begin() + at + field, whole.end());
            Buffer in;
            in.append(patched.data(), uint32_t(patched.size()));
            LDAPMessage message;
            EXPECT_EQ(message.decode(in), 0) << bytes << " patched at " << at;
        }
    }
    const std::vector<std::string> refused = {
        "30050201017900",  // no operation of that tag
        "30800201014200"
        "0000",                            // indefinite outer length
        "300602010142010000",              // unbind with content
        "3006020500000000014200",          // message ID of 5 bytes
        "300C02010165070A02000004000400",  // ENUMERATED of two bytes
        "300D02010165080A010004000400"
        "00",  // a byte left inside the operation
        "30060201014200"
        "05",  // a byte left in the message
        "300B0201016106"
        "0A0100"
        "0400"
        "0408",  // element running past its parent
    };
    for (const std::string& bytes : refused) {
        SCOPED_TRACE(bytes);
        Buffer in = bufferOf(bytes);
        LDAPMessage message;
        EXPECT_EQ(message.decode(in), 0);
    }
}

TEST(LdapCodec, FilterNestingIsBounded) {
    // not(not(...(present sn)...)) of the given depth, as a search request in a message.
    auto nested = [](int depth) {
        LDAPFilter filter = presence("sn");
        for (int i = 1; i < depth; ++i)
            filter = combined(LDAPFilter::notChoice, {filter});
        SearchRequest search;
        search.setFilter(&filter);
        return messageBytes(1, search);
    };
    EXPECT_NE(reencoded(nested(LDAPFilter::maxDepth)), "");
    EXPECT_EQ(reencoded(nested(LDAPFilter::maxDepth + 1)), "");
    // 100,000 levels of "and", built as bytes: the decoder stops at the bound.
    const int depth = 100000;
    Bytes filter = {0x87, 0x02, 's', 'n'};
    std::vector<Bytes> headers;
    Bytes wire;
    uint64_t length = filter.size();
    for (int i = 0; i < depth; ++i) {
        Bytes header = {0xA0};
        if (length < 0x80) {
            header.push_back(uint8_t(length));
        } else {
            Bytes digits;
            for (uint64_t rest = length; rest; rest >>= 8)
                digits.insert(digits.begin(), uint8_t(rest));
            header.push_back(uint8_t(0x80 | digits.size()));
            header.insert(header.end(), digits.begin(), digits.end());
        }
        length += header.size();
        headers.push_back(header);
    }
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        wire.insert(wire.end(), it->begin(), it->end());
    wire.insert(wire.end(), filter.begin(), filter.end());
    Buffer in;
    in.append(wire.data(), uint32_t(wire.size()));
    LDAPFilter decoded;
    EXPECT_EQ(decoded.decode(in), 0);
}

TEST(LdapCodec, Pyasn1ReadsOursAndWritesWhatWeRead) {
    const char* decodeScript =
        "import sys\n"
        "from pyasn1_modules import rfc2251\n"
        "from pyasn1.codec.ber import decoder, encoder\n"
        "for line in sys.stdin:\n"
        "    data = bytes.fromhex(line)\n"
        "    try:\n"
        "        m, rest = decoder.decode(data, asn1Spec=rfc2251.LDAPMessage())\n"
        "        print(encoder.encode(m).hex() if not rest else 'rest')\n"
        "    except Exception as e:\n"
        "        print('error', e)\n";
    std::string input;
    std::vector<std::string> expected;
    for (const auto& operation : everyOperation()) {
        // rfc2251's module takes UnbindRequest, DelRequest and AbandonRequest as constructed
        // (RFC 2251 tags them implicitly, so they are primitive) and knows only the
        // simple and SASL choices of a bind; its encodings of those differ from RFC 2251. A
        // version-2 ModifyDNRequest has no place in its v3 module.
        const unsigned char tag = operation->getTag();
        if (tag == 0x42 || tag == 0x4A || tag == 0x50)
            continue;
        if (tag == 0x60 &&
            static_cast<const BindRequest&>(*operation).getAuthentication().choice == 0x81)
            continue;
        if (tag == 0x6C && static_cast<const ModifyDNRequest&>(*operation).getVersion() == 2)
            continue;
        const std::string bytes = messageBytes(5, *operation);
        Bytes raw = fromHex(bytes);
        input += hex(raw) + "\n";
        expected.push_back(hex(raw));
    }
    std::istringstream lines(runPython(decodeScript, input));
    for (const std::string& want : expected) {
        // pyasn1 writes TRUE as 01 where we write FF: our decoding of its encoding is compared.
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        if (line.rfind("error", 0) == 0) {
            ADD_FAILURE() << want << ": " << line;
            continue;
        }
        EXPECT_EQ(reencoded(line), toHex(fromHex(want))) << line;
    }
    const char* encodeScript =
        "from pyasn1_modules import rfc2251 as r\n"
        "from pyasn1.codec.ber import encoder\n"
        "def out(m): print(encoder.encode(m).hex())\n"
        "m = r.LDAPMessage(); m['messageID'] = 7\n"
        "e = m['protocolOp']['searchResEntry']; e['objectName'] = 'cn=x,o=test'\n"
        "a = e['attributes'][0]; a['type'] = 'cn'; a['vals'][0] = 'x'; a['vals'][1] = 'y'\n"
        "b = e['attributes'][1]; b['type'] = 'certificateRevocationList;binary'\n"
        "b['vals'][0] = bytes(300)\n"
        "out(m)\n"
        "m = r.LDAPMessage(); m['messageID'] = 2\n"
        "d = m['protocolOp']['searchResDone']; d['resultCode'] = 10; d['matchedDN'] = 'o=test'\n"
        "d['errorMessage'] = 'see'; d['referral'][0] = 'ldap://a/'\n"
        "out(m)\n"
        "m = r.LDAPMessage(); m['messageID'] = 3\n"
        "s = m['protocolOp']['searchRequest']; s['baseObject'] = 'o=test'; s['scope'] = 2\n"
        "s['derefAliases'] = 0; s['sizeLimit'] = 0; s['timeLimit'] = 0; s['typesOnly'] = False\n"
        "f = s['filter']['and']; f[0]['equalityMatch']['attributeDesc'] = 'cn'\n"
        "f[0]['equalityMatch']['assertionValue'] = 'x'; f[1]['not']['present'] = 'sn'\n"
        "u = f[2]['substrings']; u['type'] = 'cn'; u['substrings'][0]['initial'] = 'a'\n"
        "u['substrings'][1]['any'] = 'b'; u['substrings'][2]['final'] = 'c'\n"
        "s['attributes'][0] = 'cn'\n"
        "out(m)\n"
        "m = r.LDAPMessage(); m['messageID'] = 1\n"
        "g = m['protocolOp']['bindResponse']; g['resultCode'] = 0; g['matchedDN'] = ''\n"
        "g['errorMessage'] = ''; g['serverSaslCreds'] = b'abc'\n"
        "out(m)\n"
        "m = r.LDAPMessage(); m['messageID'] = 4\n"
        "x = m['protocolOp']['extendedResp']; x['resultCode'] = 0; x['matchedDN'] = ''\n"
        "x['errorMessage'] = ''; x['responseName'] = '1.2'\n"
        "out(m)\n";
    std::istringstream theirs(runPython(encodeScript));
    int count = 0;
    for (std::string line; std::getline(theirs, line); ++count) {
        SCOPED_TRACE(line);
        const std::string ours = reencoded(toHex(fromHex(line)));
        EXPECT_EQ(ours, toHex(fromHex(line)));
    }
    EXPECT_EQ(count, 5);
}
