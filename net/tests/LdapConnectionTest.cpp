// The LDAP client connection against a private slapd (bind, search, unbind for a CRL, compared with
// what `ldapsearch -x -tt` fetches) and a python3 stand-in that sends answers no real server sends:
// closing after the bind, two messages in one piece, cut and oversized messages.
#include "Buffer.h"
#include "LDAPConnection.h"
#include "Logger.h"
#include "net/tests/CrlFixture.h"
#include "net/tests/RecordingSink.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"
#include "testing/peerkit/slapd.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace peerkit;

namespace {

const char* const entryDn = "cn=Root CA,o=test";

// A message of ID 1 holding an anonymous simple bind of version 3.
void putBind(LDAPMessage* message) {
    message->setMessageID(1);
    BindRequest bind;
    bind.setVersion(3);
    bind.setSimpleCredentials("");
    message->setProtocolOp(&bind);
}

using Values = std::map<std::string, std::vector<Bytes>>;

// The engine's dialogue: anonymous bind, one search, the entries up to SearchResultDone, unbind;
// every request in the same message of ID 1. False when the bind or a receive failed.
bool searchEntry(LDAPConnection& connection, const std::vector<std::string>& attributes,
                 Values* values) {
    if (!connection.connect())
        return false;
    LDAPMessage message;
    putBind(&message);
    connection.sendMessage(message);
    auto answer = connection.receiveMessage();
    if (!answer || answer->peekProtocolOp()->getTag() != 0x61 ||
        static_cast<const LDAPResult*>(answer->peekProtocolOp())->getResultCode() != 0) {
        connection.close();
        return false;
    }
    SearchRequest search;
    search.setBaseObject(entryDn);
    search.setScope(0);
    LDAPFilter filter;
    filter.setChoice(LDAPFilter::present);
    filter.setPresentAttribute("objectclass");
    search.setFilter(&filter);
    AttributeDescriptionList list;
    for (const auto& a : attributes)
        list.addCopy(a.c_str());
    search.setAttributes(&list);
    message.setProtocolOp(&search);
    connection.sendMessage(message);
    for (;;) {
        answer = connection.receiveMessage();
        if (!answer) {
            connection.close();
            return false;
        }
        const LDAPOperation* operation = answer->peekProtocolOp();
        if (operation->getTag() == 0x65)
            break;
        if (operation->getTag() != 0x64)
            continue;
        const auto& found = static_cast<const SearchResultEntry*>(operation)->attributesView();
        for (size_t i = 0; i < found.count(); ++i) {
            const PartialAttribute* attribute = found.view(i);
            for (size_t v = 0; attribute->valsView() && v < attribute->valsView()->count(); ++v)
                (*values)[attribute->getType().value_or("")].push_back(
                    attribute->valsView()->view(v)->bytesView());
        }
    }
    UnbindRequest unbind;
    message.setProtocolOp(&unbind);
    connection.sendMessage(message);
    connection.close();
    return true;
}

// What `ldapsearch -x -tt` writes for each attribute of the entry.
Values ldapsearchValues(int port, const std::vector<std::string>& attributes) {
    TempDir files;
    std::vector<std::string> argv = {"ldapsearch",
                                     "-x",
                                     "-LLL",
                                     "-o",
                                     "ldif-wrap=no",
                                     "-tt",
                                     "-T",
                                     files.path().string(),
                                     "-H",
                                     "ldap://127.0.0.1:" + std::to_string(port),
                                     "-b",
                                     entryDn,
                                     "-s",
                                     "base",
                                     "(objectclass=*)"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    std::istringstream out(runOk(argv));
    Values values;
    for (std::string line; std::getline(out, line);) {
        const size_t mark = line.find(":< file://");
        if (mark != std::string::npos)
            values[line.substr(0, mark)].push_back(readFile(line.substr(mark + 10)));
    }
    return values;
}

}  // namespace

TEST(LdapConnection, CrlFromSlapdEqualsLdapsearch) {
    TempDir dir;
    const Bytes crl = makeCrl(dir, 400);
    ASSERT_GT(crl.size(), 4096u);
    SlapdPeer slapd(dir.file("crl.der"));
    const std::vector<std::string> attributes = {"certificateRevocationList;binary",
                                                 "modifyTimestamp"};
    const Values expected = ldapsearchValues(slapd.port(), attributes);
    ASSERT_EQ(expected.at("certificateRevocationList;binary").at(0), crl);
    ASSERT_EQ(expected.at("modifyTimestamp").size(), 1u);

    Buffer lent(4096);
    Values values;
    {
        LDAPConnection connection(&lent, "127.0.0.1", uint16_t(slapd.port()));
        connection.setTimeout(20);
        ASSERT_TRUE(searchEntry(connection, attributes, &values));
    }
    EXPECT_EQ(values, expected);
    // The lent buffer grew for the entry and outlives the connection.
    EXPECT_GT(lent.getCapacity(), crl.size());
    lent.append(crl.data(), 4);
    EXPECT_EQ(lent.getLength(), 4u);

    // The modification time alone, on a connection with its own buffer.
    LDAPConnection own("127.0.0.1", uint16_t(slapd.port()));
    Values time;
    ASSERT_TRUE(searchEntry(own, {"modifyTimestamp"}, &time));
    EXPECT_EQ(time, ldapsearchValues(slapd.port(), {"modifyTimestamp"}));
}

TEST(LdapConnection, StandInAnswers) {
    const std::string bindOk = "300C02010161070A010004000400";
    const std::string done = "300C02010165070A010004000400";
    RecordingSink sink;
    Logger::setSink(&sink);
    Logger::configure("test", LOG_USER, nullptr, nullptr);
    Logger logger(7);
    struct Case {
        std::vector<std::string> answers;
        std::vector<int> tags;  // of the messages received in turn, then a null
        const char* logged;     // the failure's line
    };
    const std::vector<Case> cases = {
        // Closes after the bind answer: the next receive gives null.
        {{bindOk}, {0x61}, "004 ricezione intestazione 127.0.0.1"},
        // A 7-byte message and another in one piece: each receive takes exactly one.
        {{"30050201014200" + done}, {0x42, 0x65}, "004 ricezione intestazione 127.0.0.1"},
        // A message shorter than 10 bytes alone.
        {{"30050201014200"}, {0x42}, "004 ricezione intestazione 127.0.0.1"},
        // Cut short by the peer.
        {{"300C02010165070A0100"}, {}, "004 ricezione messaggio 127.0.0.1"},
        // A length beyond the bound, and an indefinite one.
        {{"30847FFFFFFF02010165"}, {}, "004 ricezione intestazione 127.0.0.1"},
        {{"30800201014200"
          "0000"},
         {},
         "004 ricezione intestazione 127.0.0.1"},
        // Complete but malformed: null without a read failure.
        {{"30050201017900"}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers[0]);
        std::vector<std::string> argv = {"/usr/bin/python3", standIn("ldap_stand_in.py"), "{port}"};
        argv.insert(argv.end(), c.answers.begin(), c.answers.end());
        Peer peer(argv);
        LDAPConnection connection("127.0.0.1", uint16_t(peer.port()));
        connection.setTimeout(20);
        connection.setLogger(&logger);
        ASSERT_EQ(connection.connect(), 255);
        LDAPMessage message;
        putBind(&message);
        ASSERT_EQ(connection.sendMessage(message), 255);
        for (int tag : c.tags) {
            auto received = connection.receiveMessage();
            ASSERT_TRUE(received);
            EXPECT_EQ(received->peekProtocolOp()->getTag(), tag);
        }
        sink.messages.clear();
        EXPECT_FALSE(connection.receiveMessage());
        if (c.logged) {
            ASSERT_EQ(sink.messages.size(), 1u);
            EXPECT_EQ(sink.messages[0].second, c.logged);
            EXPECT_EQ(sink.messages[0].first, 3);
        } else {
            EXPECT_TRUE(sink.messages.empty());
        }
    }
    Logger::setSink(nullptr);
}

TEST(LdapConnection, RemainingLength) {
    struct Case {
        const char* first;
        uint32_t rest;
        uint32_t content;
    };
    const Case cases[] = {
        {"30 05 02 01 01 42 00", 0, 5},           {"30 08 02 01 01 42 00 00 00 00", 0, 8},
        {"30 0C 02 01 01 65 07 0A 01 00", 4, 12}, {"30 82 13 88 02 01 01 64 82 13", 5000 - 6, 5000},
        {"30 80 02 01 01 42 00 00 00 00", 0, 0},  {"31 05 02 01 01 42 00 00 00 00", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const Bytes bytes = fromHex(c.first);
        Buffer buffer;
        buffer.append(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(LDAPMessage::remainingLength(buffer), c.rest);
        EXPECT_EQ(LDAPMessage::contentLength(buffer), c.content);
        EXPECT_EQ(buffer.getPosition(), 0u);
    }
}

TEST(Connection, HostsBuffersAndConnecting) {
    Buffer lent(16);
    {
        Connection connection(&lent, std::string(128, 'h').c_str(), 389);
        // A host that does not fit is left empty: nothing is connected to a cut name.
        EXPECT_STREQ(connection.getHost(), "");
        EXPECT_EQ(connection.connect(), 0);
        Buffer second(8);
        connection.setBuffer(&second);
        EXPECT_EQ(connection.getBuffer(), &second);
        connection.setBuffer(nullptr);
        EXPECT_EQ(connection.getBuffer(), &second);
    }
    lent.append(reinterpret_cast<const unsigned char*>("kept"), 4);
    EXPECT_EQ(lent.getLength(), 4u);

    Peer echo({"socat", "TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "PIPE"});
    Connection connection("127.0.0.1", uint16_t(echo.port()), 64);
    EXPECT_EQ(connection.getBuffer()->getCapacity(), 64u);
    connection.setTimeout(7);
    EXPECT_EQ(connection.getTimeout(), 7);
    connection.getBuffer()->append(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(connection.connect(), 255);
    EXPECT_EQ(connection.getBuffer()->getLength(), 0u);
    EXPECT_EQ(connection.connect(), 255);
    connection.close();
    Connection unnamed;
    EXPECT_EQ(unnamed.connect(), 0);
    EXPECT_EQ(unnamed.connectTo(std::string(128, 'h').c_str()), 0);
    EXPECT_STREQ(unnamed.getHost(), "");
}
