// The verification-server client against a python3 stand-in that records each request and plays
// the replies it is given: the requests' content, the report elements copied from replies, the
// status codes, and every failure counted as an unreachable server.
#include "Logger.h"
#include "Time.h"
#include "VerificationServerClient.h"
#include "XmlDocument.h"
#include "net/tests/RecordingSink.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace peerkit;

namespace {

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// One stand-in serving the given replies (files written from the texts, or "close"), a client
// pointed at it and a report whose current node is "signer".
class ServerClientTest : public testing::Test {
protected:
    void start(const std::vector<std::string>& replies) {
        std::vector<std::string> argv = {"/usr/bin/python3", standIn("verification_server.py"),
                                         "{port}", dir.file("")};
        for (size_t i = 0; i < replies.size(); ++i) {
            // Two forms are not plain reply files: "close" is passed on as a word, and a text
            // starting with "half:" keeps that prefix in front of its file name. The rfind with
            // position 0 is a test for the prefix.
            if (replies[i] == "close" || replies[i].rfind("half:", 0) == 0) {
                if (replies[i] == "close") {
                    argv.push_back("close");
                    continue;
                }
                // Five characters are dropped, the length of "half:", so that the file holds just
                // the reply.
                writeFile(dir / ("reply" + std::to_string(i)), replies[i].substr(5));
                argv.push_back("half:" + dir.file("reply" + std::to_string(i)));
                continue;
            }
            writeFile(dir / ("reply" + std::to_string(i)), replies[i]);
            argv.push_back(dir.file("reply" + std::to_string(i)));
        }
        server = std::make_unique<Peer>(argv);
        client.setHost("127.0.0.1");
        client.setPort(server->port());
        // The client writes below the current node, so the signer element has to exist before the
        // report is handed over.
        report.addElement("signer");
        client.setReport(&report);
    }
    std::string request(int n) {
        return readFile<std::string>(dir / ("request-" + std::to_string(n) + ".xml"));
    }
    std::string reportText() { return report.serialize(); }

    TempDir dir;
    std::unique_ptr<Peer> server;
    VerificationServerClient client;
    XmlDocument report{nullptr};
};

// The error code is hexadecimal text: "1408" is 0x1408, which is 5128 in the engine's message
// table, and "140c" is 5132.
std::string checkReply(const std::string& code, const std::string& elements = "") {
    return "<ostrelReply><errorCode>" + code + "</errorCode>" + elements + "</ostrelReply>";
}

}  // namespace

TEST_F(ServerClientTest, HelloSetsReleaseAndDownloadMode) {
    // The first three calls of hello take one reply each, and the fourth gets the last reply
    // again.
    start({"<ostrelReply release='2.4' downloadCRL='3'/>",
           "<ostrelReply release='2.5' downloadCRL='7'/>",
           "<ostrelReply release='2.6' downloadCRL='5'/>"});
    // 255 means success and 0 failure, for hello as for checkCertificate.
    EXPECT_EQ(client.hello(), 255);
    EXPECT_EQ(request(1),
              declaration + "<ostrelRequest>\n  <opCode>100</opCode>\n</ostrelRequest>\n");
    XmlDocument seven(nullptr);
    seven.addElement("ostrel");
    client.setReport(&seven);
    // Mode 7 has no text, so only the release is written. The new report was set before the call,
    // which leaves the first one as it was for the last comparison of this test.
    EXPECT_EQ(client.hello(), 255);
    EXPECT_EQ(std::string(seven.serialize()), declaration + "<ostrel serverRelease=\"2.5\"/>\n");
    // Mode 5 is written only while a CRL check is on.
    XmlDocument five(nullptr), fiveOff(nullptr);
    five.addElement("ostrel");
    fiveOff.addElement("ostrel");
    client.setReport(&five);
    EXPECT_EQ(client.hello(), 255);
    // With both CRL checks off, the same mode 5 reply adds only the release.
    client.setCheckCrl(0);
    client.setCheckCaCrl(0);
    client.setReport(&fiveOff);
    EXPECT_EQ(client.hello(), 255);
    EXPECT_EQ(std::string(five.serialize()),
              declaration +
                  "<ostrel serverRelease=\"2.6\" downloadCRL=\"Il controllo delLe CRL e' "
                  "disabilitato\"/>\n");
    EXPECT_EQ(std::string(fiveOff.serialize()), declaration + "<ostrel serverRelease=\"2.6\"/>\n");
    EXPECT_EQ(reportText(), declaration +
                                "<signer serverRelease=\"2.4\" downloadCRL=\"scarica sempre dalla "
                                "rete\"/>\n");
}

TEST_F(ServerClientTest, CheckRequestsNameOnlyTheSwitchesThatAreOff) {
    start({checkReply("0")});
    // The second argument chooses the operation: 0 sends opCode 101 and 255 sends 102.
    EXPECT_EQ(client.checkCertificate("MIIB", 0), 255);
    // -1 is the status when there is no error.
    EXPECT_EQ(client.getStatusCode(), -1);
    EXPECT_EQ(request(1), declaration +
                              "<ostrelRequest>\n  <opCode>101</opCode>\n  <cert>MIIB</cert>\n"
                              "</ostrelRequest>\n");
    // The first request carried no skip element, so these four checks start switched on. Each one
    // turned off adds its own empty element ahead of the certificate, in a fixed order.
    client.setCheckCrl(0);
    client.setCheckCaCrl(0);
    client.setCheckOcsp(0);
    client.setCheckValidity(0);
    EXPECT_EQ(client.checkCertificate("MIIC", 255), 255);
    EXPECT_EQ(request(2),
              declaration +
                  "<ostrelRequest>\n  <opCode>102</opCode>\n"
                  "  <skipCheckCRL></skipCheckCRL>\n  <skipCheckCACRL></skipCheckCACRL>\n"
                  "  <skipOCSP></skipOCSP>\n"
                  "  <skipCertValidityCheck></skipCertValidityCheck>\n"
                  "  <cert>MIIC</cert>\n</ostrelRequest>\n");
    // A good answer without dates leaves the report untouched, even after two checks.
    EXPECT_EQ(reportText(), declaration + "<signer/>\n");
}

TEST_F(ServerClientTest, RevokedCertificateDatesAreCopied) {
    // The reply lists the dates in another order than the report, which shows that the client
    // writes them in its own fixed order. The ocspThisUpdate year is shortened from 2013 to 13 on
    // the way, while expiredCertsOnCRL keeps its four digits.
    start({checkReply("1408",
                      "<expiredCertsOnCRL>20130101000000Z</expiredCertsOnCRL>"
                      "<crlRevocationDate>130512093000Z</crlRevocationDate>"
                      "<ocspThisUpdate>20131022153005Z</ocspThisUpdate>"
                      "<crlThisUpdate>131020000000Z</crlThisUpdate>")});
    // A revoked certificate is an answer, not a failed check: the call returns 255, the status
    // becomes 5128, and no errorMessage or status element is written.
    EXPECT_EQ(client.checkCertificate("MIIB", 0), 255);
    EXPECT_EQ(client.getStatusCode(), 5128);
    EXPECT_EQ(reportText(), declaration +
                                "<signer>\n  <crlThisUpdate>131020000000Z</crlThisUpdate>\n"
                                "  <ocspThisUpdate>131022153005Z</ocspThisUpdate>\n"
                                "  <crlRevocationDate>130512093000Z</crlRevocationDate>\n"
                                "  <expiredCertsOnCRL>20130101000000Z</expiredCertsOnCRL>\n"
                                "</signer>\n");
    // Both getters hand over objects that the caller has to delete.
    std::unique_ptr<Time> revoked(client.getRevocationDate());
    std::unique_ptr<Time> expired(client.getExpiredCertsOnCrlDate());
    ASSERT_TRUE(revoked && expired);
    // 130512093000Z is 12 May 2013, 09:30 UTC: 131 days and 34200 seconds after the start of 2013
    // at 1356998400, which gives 1368351000.
    EXPECT_EQ(revoked->getSeconds(), 1368351000);
    EXPECT_EQ(expired->getSeconds(), 1356998400);
}

TEST_F(ServerClientTest, ExpiredCrlFailsOnlyWhenItIsAnError) {
    const std::string reply = checkReply("0", "<crlExpired>131001000000Z</crlExpired>");
    start({reply});
    // An expired CRL counts as an error unless switched off, so the check fails although the
    // server's own code is 0.
    EXPECT_EQ(client.checkCertificate("MIIB", 0), 0);
    EXPECT_EQ(client.getStatusCode(), 5156);
    client.setExpiredCrlIsError(0);
    // The second check succeeds and the status returns to -1, so nothing of the earlier failure is
    // carried over. The crlExpired element is written both times, the errorMessage and KO only the
    // first time.
    EXPECT_EQ(client.checkCertificate("MIIB", 0), 255);
    EXPECT_EQ(client.getStatusCode(), -1);
    EXPECT_EQ(reportText(), declaration +
                                "<signer>\n  <crlExpired>131001000000Z</crlExpired>\n"
                                "  <errorMessage>Almeno una delle CRL utilizzate nella verifica "
                                "e' scaduta</errorMessage>\n  <status>KO</status>\n"
                                "  <crlExpired>131001000000Z</crlExpired>\n</signer>\n");
}

TEST_F(ServerClientTest, FailuresAndServerCodes) {
    RecordingSink sink;
    // The logger keeps a pointer to this local sink, so the pointer is cleared again at the end of
    // the test, before the sink goes out of scope.
    Logger::setSink(&sink);
    Logger::configure("test", 0, nullptr, nullptr);
    struct Case {
        std::string reply;
        int status;
        const char* message;
    };
    // Broken connections, cut or malformed replies, unusable codes and badly written dates all end
    // as 5174. FFFFFFFF is eight digits like a proper code, but as a 32-bit int it is -1, the
    // value that stands for no error. A crlHoldDate with a four-digit year is refused, although
    // ocspThisUpdate accepts that form.
    const Case cases[] = {
        {"close", 5174, "ostrelServer non e' raggiungibile"},
        {"half:" + checkReply("0"), 5174, "ostrelServer non e' raggiungibile"},
        {"<ostrelReply/>", 5174, "ostrelServer non e' raggiungibile"},
        {checkReply("zz"), 5174, "ostrelServer non e' raggiungibile"},
        {checkReply("123456789"), 5174, "ostrelServer non e' raggiungibile"},
        {checkReply(""), 5174, "ostrelServer non e' raggiungibile"},
        {checkReply("FFFFFFFF"), 5174, "ostrelServer non e' raggiungibile"},
        {checkReply("0", "<ocspThisUpdate>2013-10-22</ocspThisUpdate>"), 5174,
         "ostrelServer non e' raggiungibile"},
        {checkReply("1408", "<crlHoldDate>20131022153005Z</crlHoldDate>"), 5174,
         "ostrelServer non e' raggiungibile"},
        {"not xml", 5174, "ostrelServer non e' raggiungibile"},
        {checkReply("1401"), 5121, "Manca l'argomento, prova ostrel -h"},
        {checkReply("140c"), 5132, "Certificato di CA non verificato"},
        // Outside the table: the text of 5120, the code kept.
        {checkReply("ffff"), 0xFFFF, "Errore interno"},
    };
    // Reply and case share one order, one reply per check. A client that repeated a failed request
    // would use up the next case's reply and shift the rest.
    std::vector<std::string> replies;
    for (const Case& c : cases)
        replies.push_back(c.reply);
    start(replies);
    client.setLogLevel(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        XmlDocument signer(nullptr);
        signer.addElement("signer");
        client.setReport(&signer);
        // Cleared for each case, so that the last message belongs to this check.
        sink.messages.clear();
        EXPECT_EQ(client.checkCertificate("MIIB", 0), 0);
        EXPECT_EQ(client.getStatusCode(), c.status);
        EXPECT_EQ(std::string(signer.serialize()),
                  declaration + "<signer>\n  <errorMessage>" + c.message +
                      "</errorMessage>\n  <status>KO</status>\n</signer>\n");
        // Eight digits and the terminating zero. Status 5174 gives "00001436", so the logged line
        // begins with "Maj 00001436".
        char code[9];
        snprintf(code, sizeof code, "%.8X", unsigned(c.status));
        ASSERT_FALSE(sink.messages.empty());
        EXPECT_EQ(sink.messages.back(),
                  std::make_pair(3, std::string("Maj ") + code + " " + c.message));
    }
    // Nothing listens any more: unreachable too, and without a report nothing is written.
    server.reset();
    client.setReport(nullptr);
    // Without its logger the client must leave the sink empty, though the call still fails and
    // sets the status.
    client.dropLogger();
    sink.messages.clear();
    EXPECT_EQ(client.hello(), 0);
    EXPECT_EQ(client.getStatusCode(), 5174);
    EXPECT_TRUE(sink.messages.empty());
    Logger::setSink(nullptr);
}
