// The HTTP client against python3's http.server (CRLs served as DER and as Base64), tinyproxy with
// basic authentication, and a recording stand-in (testing/netpeers/http_peer.py) that answers from
// a table and keeps every request's bytes: redirects, links, statuses, bodies, header bounds and
// the exact request lines.
#include "Buffer.h"
#include "HttpClient.h"
#include "HttpHeaderBlock.h"
#include "HttpsClient.h"
#include "Socket.h"
#include "net/tests/CrlFixture.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace peerkit;

namespace {

Bytes contentOf(const Buffer& buffer) {
    return Bytes(buffer.getData(), buffer.getData() + buffer.getLength());
}

std::string base(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The recording stand-in with its answer table.
struct Recorder {
    TempDir dir;
    std::unique_ptr<Peer> peer;

    explicit Recorder(const std::string& table) {
        writeFile(dir / "table.json", table);
        writeFile(dir / "record", std::string());
        peer = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/python3", standIn("http_peer.py"), "{port}",
                                     dir.file("record"), dir.file("table.json")});
    }
    std::string url(const std::string& path) const { return base(peer->port()) + path; }
    // The requests received so far, as text.
    std::vector<std::string> requests() const {
        std::istringstream in(readFile<std::string>(dir / "record"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(fromHex<std::string>(line.substr(0, line.find(' '))) +
                          (line.find(' ') == std::string::npos ? "" : line.substr(line.find(' '))));
        return out;
    }
};

std::string hexOf(const Bytes& bytes) {
    return hex(bytes);
}

// A table entry: status line, header lines, body as hex.
std::string entry(const std::string& target, const std::string& status,
                  const std::vector<std::string>& headers, const std::string& body = "",
                  const std::string& extra = "") {
    std::string json = "\"" + target + "\": {\"status\": \"" + status + "\", \"headers\": [";
    for (size_t i = 0; i < headers.size(); ++i)
        json += (i ? ", \"" : "\"") + headers[i] + "\"";
    return json + "], \"body\": \"" + body + "\"" + extra + "}";
}

std::string table(const std::vector<std::string>& entries) {
    std::string json = "{";
    for (size_t i = 0; i < entries.size(); ++i)
        json += (i ? ",\n" : "\n") + entries[i];
    return json + "\n}";
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpClient::setTimeout(20);
        HttpClient::setVersion(1);
        HttpClient::setProxy(nullptr, 0, nullptr, nullptr);
        HttpClient::setCredentials(nullptr, nullptr);
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST(HttpUrl, Parsing) {
    struct Case {
        const char* url;
        int ok;
        int scheme;
        const char* host;
        int port;
        const char* path;
        size_t query;
    };
    const Case cases[] = {
        {"http://h", 255, 1, "h", 80, "", 8},
        {"http://h:8080/a%20b?q=1", 255, 1, "h", 8080, "/a b", 19},
        {"HTTP://Host/X", 255, 1, "Host", 80, "/X", 13},
        {"http://h/a:b", 255, 1, "h", 80, "/a:b", 12},
        {"ldap://h/o=x%2Cc=it?crl", 255, 2, "h", 389, "o=x,c=it", 19},
        {"ldap://h:1389", 255, 2, "h", 1389, "", 13},
        {"https://h:443/p", 255, 3, "h", 443, "/p", 15},
        {"ftp://h/x", 0},
        {"xhttp://h/", 0},
        {" http://h/", 0},
        {"http://h:0/", 0},
        {"http://h:65536/", 0},
        {"http://h:8x/", 0},
        {"http://h:/", 0},
        {"http://:80/", 0},
        {"http:///x", 0},
        {"http://", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        int scheme = 0, port = 0;
        std::string host, path;
        size_t query = 0;
        ASSERT_EQ(HttpClient::parseUrl(c.url, &scheme, &host, &port, &path, &query), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(query, c.query);
    }
    EXPECT_EQ(HttpClient::parseUrl("http://h/x", nullptr, nullptr, nullptr, nullptr, nullptr), 255);
    EXPECT_EQ(HttpClient::urlDecode("a+b%41%4%0D%0Ax%zz%"), std::string("a bA\x04\nx%zz%"));
}

TEST(HttpUrl, AuthorisationLines) {
    EXPECT_EQ(HttpClient::buildBasicAuthLine(false, "u", "p").value(), "Authorization: Basic dTpw");
    EXPECT_EQ(HttpClient::buildBasicAuthLine(true, "Aladdin", "open sesame").value(),
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_FALSE(HttpClient::buildBasicAuthLine(true, "u", nullptr));
    EXPECT_FALSE(HttpClient::buildBasicAuthLine(false, nullptr, "p"));
    // Built whole, however long.
    const std::string user(100, 'u');
    const auto line = HttpClient::buildBasicAuthLine(false, user.c_str(), "p").value();
    const std::string encoded = line.substr(std::strlen("Authorization: Basic "));
    EXPECT_EQ(runOk({"base64", "-d"}, encoded + "\n"), user + ":p");
    EXPECT_EQ(HttpClient::setProxy("127.0.0.1", 0, "u", "p"), 0);
    EXPECT_EQ(HttpClient::setProxy(std::string(128, 'h').c_str(), 80, "u", "p"), 0);
    EXPECT_EQ(HttpClient::setCredentials("u", nullptr), 0);
    EXPECT_EQ(HttpClient::setVersion(3), 0);
}

TEST_F(HttpClientTest, CrlFromHttpServerAsDerAndBase64) {
    TempDir dir;
    const Bytes crl = makeCrl(dir, 3);
    TempDir served;
    writeFile(served / "crl.der", crl);
    writeFile(served / "crl.b64", runOk({"base64", "-w", "0", dir.file("crl.der")}));
    writeFile(served / "crl.pem.b64", runOk({"base64", "-w", "64", dir.file("crl.der")}));
    writeFile(served / "page.html", std::string("<html>no link</html>"));
    Peer server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                 served.path().string(), "{port}"});
    for (const char* name : {"/crl.der", "/crl.b64", "/crl.pem.b64"}) {
        SCOPED_TRACE(name);
        Buffer buffer;
        std::optional<std::string> lastModified;
        ASSERT_EQ(
            HttpClient::download((base(server.port()) + name).c_str(), &buffer, &lastModified),
            255);
        EXPECT_EQ(hexOf(contentOf(buffer)), hexOf(crl));
        const std::string headers = runOk({"curl", "-s", "-I", base(server.port()) + name});
        const size_t at = headers.find("Last-Modified: ");
        ASSERT_NE(at, std::string::npos);
        std::string expected = headers.substr(at + 15, headers.find('\r', at) - at - 15);
        for (char& c : expected)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lastModified.value(), expected);
        Buffer work;
        EXPECT_EQ(HttpClient::getLastModified((base(server.port()) + name).c_str(), &work).value(),
                  expected);
    }
    // A body of a megabyte: Base64 lines fall across every piece the client reads.
    Bytes large = {0x30, 0x83, 0x0F, 0xFF, 0xFC};
    const Bytes random = randomBytes(0xFFFFC);
    large.insert(large.end(), random.begin(), random.end());
    writeFile(served / "large.der", large);
    writeFile(served / "large.b64", runOk({"base64", "-w", "77", served.file("large.der")}));
    for (const char* name : {"/large.der", "/large.b64"}) {
        Buffer body;
        ASSERT_EQ(HttpClient::download((base(server.port()) + name).c_str(), &body, nullptr), 255);
        EXPECT_TRUE(contentOf(body) == large) << name;
    }
    Buffer buffer;
    EXPECT_EQ(HttpClient::download((base(server.port()) + "/missing").c_str(), &buffer, nullptr),
              0);
    EXPECT_EQ(HttpClient::download((base(server.port()) + "/page.html").c_str(), &buffer, nullptr),
              0);
    Buffer work;
    EXPECT_FALSE(HttpClient::getLastModified((base(server.port()) + "/missing").c_str(), &work));
}

TEST_F(HttpClientTest, RedirectsLinksAndStatuses) {
    const std::string der =
        "308201"
        "00" +
        std::string(512, 'a') + std::string(88, 'b');
    const std::string small = "3003020105";
    Recorder peer(table({
        entry("/CRL/Start", "HTTP/1.0 301 Moved",
              {"Location:  http://127.0.0.1:{port}/CRL/Root.crl "}),
        entry("/Temp", "HTTP/1.1 302 Found", {"LOCATION: http://127.0.0.1:{port}/CRL/Root.crl"}),
        entry("/CRL/Root.crl", "HTTP/1.0 200 OK", {}, small),
        entry("/crl/root.crl", "HTTP/1.0 200 OK", {}, "3003020107"),
        entry("/relative", "HTTP/1.0 302 Found", {"Location: /CRL/Root.crl"}),
        entry("/secure", "HTTP/1.0 302 Found", {"Location: https://127.0.0.1:{port}/CRL/Root.crl"}),
        entry("/html/slash", "HTTP/1.0 200 OK", {"Content-Type: text/html"}, "",
              ", \"text\": \"<a HREF='/CRL/Root.crl'>x</a>\""),
        entry("/html/rel", "HTTP/1.0 200 OK", {"Content-type: Text/HTML; charset=x"}, "",
              ", \"text\": \"<a href='rel.crl'>\""),
        entry("/html/rel/rel.crl", "HTTP/1.0 200 OK", {}, small),
        entry("/html/abs", "HTTP/1.0 200 OK", {"Content-Type: text/html"}, "",
              ", \"text\": \"<a href=\\\"http://127.0.0.1:{port}/CRL/Root.crl\\\">\""),
        entry("/html/mailto", "HTTP/1.0 200 OK", {"Content-Type: text/html"}, "",
              ", \"text\": \"<a href='mailto:ca@example.test'>\""),
        entry("/html/https", "HTTP/1.0 200 OK", {"Content-Type: text/html"}, "",
              ", \"text\": \"<a href='https://127.0.0.1/x'>\""),
        entry("/html/none", "HTTP/1.0 200 OK", {"Content-Type: text/html"}, "",
              ", \"text\": \"<p>nothing</p>\""),
        entry("/loop", "HTTP/1.0 302 Found", {"Location: http://127.0.0.1:{port}/loop"}),
        entry("/401", "HTTP/1.0 401 No", {}, small),
        entry("/403", "HTTP/1.0 403 No", {}, small),
        entry("/407", "HTTP/1.0 407 No", {}, small),
        entry("/500", "HTTP/1.0 500 Error", {}, small),
        entry("/long", "HTTP/1.0 200 OK", {}, der),
        entry("/ocsp", "HTTP/1.0 200 OK", {"Content-Length: 5"}, "30030a0101"),
        entry("/short-cl", "HTTP/1.0 200 OK", {"Content-Length: 10"},
              "3012" + std::string(36, '0')),
        entry("/cut", "HTTP/1.0 200 OK", {}, "30820100" + std::string(40, '1')),
        entry("/big", "HTTP/1.0 200 OK", {"Content-Length: 999999999999"}, small),
        entry("/indefinite", "HTTP/1.0 200 OK", {},
              "3080020105"
              "0000"),
        entry("/empty64", "HTTP/1.0 200 OK", {}, "2a2a2a"),
        entry("/badstatus", "HTTP/1.0 2x0 OK", {}, small),
    }));
    struct Case {
        const char* path;
        int result;
        std::string body;  // hex
    };
    const std::vector<Case> cases = {
        {"/CRL/Start", 255, small},
        {"/Temp", 255, small},
        {"/relative", 0, ""},
        {"/secure", 0, ""},
        {"/html/slash", 255, small},
        {"/html/rel", 255, small},
        {"/html/abs", 255, small},
        {"/html/mailto", 0, ""},
        {"/html/https", 0, ""},
        {"/html/none", 0, ""},
        {"/401", 0, ""},
        {"/403", 0, ""},
        {"/404", 0, ""},
        {"/407", 0, ""},
        {"/500", 255, small},
        {"/long", 255, der.substr(0, 520)},
        {"/ocsp", 255, "30030a0101"},
        {"/short-cl", 0, ""},
        {"/cut", 0, ""},
        {"/big", 0, ""},
        {"/indefinite", 0, ""},
        {"/empty64", 0, ""},
        {"/badstatus", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Buffer buffer;
        std::optional<std::string> lastModified;
        ASSERT_EQ(HttpClient::download(peer.url(c.path).c_str(), &buffer, &lastModified), c.result);
        EXPECT_EQ(hex(contentOf(buffer)), c.body);
        EXPECT_EQ(lastModified.has_value(), c.result == 255);
        if (c.result == 255)
            EXPECT_EQ(*lastModified, HttpClient::neverModified);
    }
    Buffer work;
    EXPECT_EQ(HttpClient::getLastModified(peer.url("/Temp").c_str(), &work).value(),
              "thu, 01 jan 1970 00:00:01 gmt");
    EXPECT_FALSE(HttpClient::getLastModified(peer.url("/loop").c_str(), &work));
}

TEST_F(HttpClientTest, RedirectChainsAreBounded) {
    Recorder peer(
        table({entry("/loop", "HTTP/1.0 302 Found", {"Location: http://127.0.0.1:{port}/loop"}),
               entry("/post", "HTTP/1.0 301 Moved", {"Location: http://127.0.0.1:{port}/post"})}));
    Buffer buffer;
    EXPECT_EQ(HttpClient::download(peer.url("/loop").c_str(), &buffer, nullptr), 0);
    EXPECT_EQ(peer.requests().size(), size_t(HttpClient::maxRedirects + 1));
    const unsigned char body[] = "x";
    EXPECT_EQ(HttpClient::post(peer.url("/post").c_str(), nullptr, body, 1, nullptr), 301);
    EXPECT_EQ(peer.requests().size(), size_t(2 * (HttpClient::maxRedirects + 1)));
}

TEST_F(HttpClientTest, HeaderSectionsAreBounded) {
    std::vector<std::string> forty;
    for (int i = 0; i < 38; ++i)
        forty.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(30, 'v'));
    forty.push_back("X-Long: " + std::string(300, 'L'));
    forty.push_back("Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT");
    std::vector<std::string> tooMany(HttpHeaderBlock::maxLines, "X-A: b");
    std::vector<std::string> tooLong{"X-Long: " + std::string(HttpHeaderBlock::maxBytes, 'L')};
    Recorder peer(table({
        entry("/forty", "HTTP/1.0 200 OK", forty, "3003020105"),
        entry("/many", "HTTP/1.0 200 OK", tooMany, "3003020105"),
        entry("/huge", "HTTP/1.0 200 OK", tooLong, "3003020105"),
        entry("/redirect", "HTTP/1.0 302 Found",
              {"X-Long: " + std::string(300, 'L'),
               "Location: http://127.0.0.1:{port}/Forty?Case=Kept"}),
        entry("/Forty?Case=Kept", "HTTP/1.0 200 OK", forty, "3003020106"),
    }));
    Buffer buffer;
    std::optional<std::string> lastModified;
    ASSERT_EQ(HttpClient::download(peer.url("/forty").c_str(), &buffer, &lastModified), 255);
    EXPECT_EQ(lastModified.value(), "wed, 21 oct 2015 07:28:00 gmt");
    EXPECT_EQ(hex(contentOf(buffer)), "3003020105");
    EXPECT_EQ(HttpClient::download(peer.url("/many").c_str(), &buffer, nullptr), 0);
    EXPECT_EQ(HttpClient::download(peer.url("/huge").c_str(), &buffer, nullptr), 0);
    ASSERT_EQ(HttpClient::download(peer.url("/redirect").c_str(), &buffer, nullptr), 255);
    EXPECT_EQ(hex(contentOf(buffer)), "3003020106");
}

TEST_F(HttpClientTest, RequestsGoOutAsSpecifiedLines) {
    Recorder peer(table({
        entry("/a%20b?q=1&r", "HTTP/1.0 200 OK", {}, "3003020105"),
        entry("/ocsp", "HTTP/1.0 200 OK", {"Content-Length: 5"}, "30030a0101"),
        entry("/", "HTTP/1.0 201 Created", {"Content-Type: text/html"}, "",
              ", \"text\": \"<p>done</p>\""),
    }));
    const std::string host = "127.0.0.1";
    Buffer buffer;
    ASSERT_EQ(HttpClient::download(peer.url("/a b?q=1&r").c_str(), &buffer, nullptr), 255);
    ASSERT_EQ(HttpClient::setCredentials("user", "secret"), 255);
    const unsigned char body[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    Buffer response;
    EXPECT_EQ(
        HttpClient::post(peer.url("/ocsp").c_str(), "application/ocsp-request", body, 5, &response),
        200);
    EXPECT_EQ(hex(contentOf(response)), "30030a0101");
    EXPECT_EQ(HttpClient::put((base(peer.peer->port())).c_str(), nullptr, body, 5), 201);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "GET /a%20b?q=1&r HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible)\r\nAccept: "
              "*/*\r\nHost: " +
                  host + "\r\nConnection: Keep-Alive\r\nCache-control: no-cache\r\n\r\n");
    EXPECT_EQ(requests[1],
              "POST /ocsp HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible)\r\nHost: " + host +
                  "\r\nAccept: */*\r\nContent-Type: application/ocsp-request\r\nContent-Length: "
                  "5\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n" +
                  std::string(reinterpret_cast<const char*>(body), 5));
    EXPECT_EQ(requests[2],
              "PUT / HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible)\r\nHost: " + host +
                  "\r\nAccept: */*\r\nContent-Length: 5\r\nAuthorization: Basic "
                  "dXNlcjpzZWNyZXQ=\r\n\r\n" +
                  std::string(reinterpret_cast<const char*>(body), 5));
}

TEST_F(HttpClientTest, BodyRequestStatusesAndRedirects) {
    const std::string small = "3003020105";
    Recorder peer(table({
        entry("/moved", "HTTP/1.0 301 Moved", {"Location: http://127.0.0.1:{port}/Here"}),
        entry("/Here", "HTTP/1.0 200 OK", {}, small),
        entry("/found", "HTTP/1.0 302 Found", {"Location: http://127.0.0.1:{port}/Here"}),
        entry("/relative", "HTTP/1.0 301 Moved", {"Location: /Here"}),
        entry("/error", "HTTP/1.0 500 Error", {}, small),
        entry("/nocontent", "HTTP/1.0 204 No Content", {}),
    }));
    const unsigned char body[] = "abc";
    struct Case {
        const char* path;
        int status;
        std::string response;
    };
    const Case cases[] = {{"/moved", 200, small}, {"/found", 302, ""},     {"/relative", 301, ""},
                          {"/error", 500, small}, {"/nocontent", 204, ""}, {"/missing", 404, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Buffer response;
        EXPECT_EQ(HttpClient::post(peer.url(c.path).c_str(), nullptr, body, 3, &response),
                  c.status);
        EXPECT_EQ(hex(contentOf(response)), c.response);
    }
    EXPECT_EQ(HttpClient::post(base(freePort()).c_str(), nullptr, body, 3, nullptr), 11);
}

TEST_F(HttpClientTest, RefusedUrlsSendNothing) {
    Recorder peer(table({entry("/x", "HTTP/1.0 200 OK", {}, "3003020105")}));
    const std::string port = std::to_string(peer.peer->port());
    const std::vector<std::string> refused = {
        "http://127.0.0.1:" + port + "/x\r\nX-Injected: 1",
        "http://127.0.0.1:" + port + "/x\nGET /y HTTP/1.0",
        "http://127.0.0.1:" + port + "/x\x7f",
        "http://127.0.0.1:" + port + "/" + std::string(256, 'x'),
        "http://" + std::string(72, 'h') + ":" + port + "/x",
        "https://127.0.0.1:" + port + "/x",
        "ldap://127.0.0.1:" + port + "/x",
    };
    const unsigned char body[] = "abc";
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        Buffer buffer;
        EXPECT_EQ(HttpClient::download(url.c_str(), &buffer, nullptr), 0);
        EXPECT_EQ(HttpClient::post(url.c_str(), nullptr, body, 3, &buffer), 10);
    }
    EXPECT_EQ(
        HttpClient::post(peer.url("/x").c_str(), std::string(64, 't').c_str(), body, 3, nullptr),
        10);
    EXPECT_EQ(HttpClient::post(peer.url("/x").c_str(), "text/plain\r\nX: y", body, 3, nullptr), 10);
    EXPECT_TRUE(peer.requests().empty());
    // Exactly at the bounds: 255 characters, a 71-character host is only looked up.
    Buffer buffer;
    const std::string longest = peer.url("/") + std::string(255 - peer.url("/").size(), 'x');
    EXPECT_EQ(HttpClient::download(longest.c_str(), &buffer, nullptr), 0);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(HttpClientTest, ContinueUnderVersionTwo) {
    Recorder peer(table({entry("/c", "HTTP/1.1 200 OK", {"Content-Length: 5"}, "3003020105",
                               ", \"continue\": true")}));
    const unsigned char body[] = "payload";
    ASSERT_EQ(HttpClient::setVersion(2), 255);
    Buffer response;
    EXPECT_EQ(HttpClient::post(peer.url("/c").c_str(), "application/x", body, 7, &response), 200);
    EXPECT_EQ(hex(contentOf(response)), "3003020105");
    ASSERT_EQ(HttpClient::setVersion(1), 255);
    EXPECT_EQ(HttpClient::post(peer.url("/c").c_str(), "application/x", body, 7, nullptr), 200);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("POST /c HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Expect: 100-continue\r\n\r\npayload early=0"), std::string::npos);
    EXPECT_NE(requests[1].find("POST /c HTTP/1.0\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].find("Expect"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\n\r\npayload"), std::string::npos);
}

TEST_F(HttpClientTest, UploadCrlParsesAsMultipart) {
    TempDir dir;
    const Bytes crl = makeCrl(dir);
    Recorder peer(table({entry("/up", "HTTP/1.0 200 OK", {})}));
    EXPECT_EQ(HttpClient::uploadCrl(peer.url("/up").c_str(), "crlfile", crl.data(),
                                    uint32_t(crl.size()), "/var/cache/ca/Root CA.crl", "where"),
              200);
    EXPECT_EQ(HttpClient::uploadCrl(peer.url("/up").c_str(), "crlfile", crl.data(),
                                    uint32_t(crl.size()), nullptr, nullptr),
              200);
    EXPECT_EQ(HttpClient::uploadCrl(peer.url("/up").c_str(), "a\"b", crl.data(),
                                    uint32_t(crl.size()), nullptr, nullptr),
              10);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const char* script =
        "import sys, email, email.policy\n"
        "raw = sys.stdin.buffer.read()\n"
        "head, _, body = raw.partition(b'\\r\\n\\r\\n')\n"
        "ctype = [l for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-type:')][0]\n"
        "msg = email.message_from_bytes(ctype + b'\\r\\n\\r\\n' + body, policy=email.policy.HTTP)\n"
        "print(msg.get_boundary())\n"
        "for part in msg.iter_parts():\n"
        "    print(part.get_param('name', header='content-disposition'), part.get_filename(),\n"
        "          part.get_content_type(), part.get_payload(decode=True).hex())\n";
    const std::string crlHex = hex(crl);
    EXPECT_EQ(runOk({"/usr/bin/python3", "-c", script}, requests[0]),
              "durorOZE\ncrlfile Root CA.crl application/pkix-crl " + crlHex + "\nwhere None " +
                  "text/plain " + hex("/var/cache/ca/Root CA.crl") + "\n");
    EXPECT_EQ(runOk({"/usr/bin/python3", "-c", script}, requests[1]),
              "durorOZE\ncrlfile crl.crl application/pkix-crl " + crlHex + "\n");
}

TEST_F(HttpClientTest, ThroughTinyproxyAndTheRecorderAsProxy) {
    TempDir dir;
    const Bytes crl = makeCrl(dir);
    TempDir served;
    writeFile(served / "crl.der", crl);
    Peer server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                 served.path().string(), "{port}"});
    const int proxyPort = freePort();
    writeFile(dir / "tinyproxy.conf", "Port " + std::to_string(proxyPort) +
                                          "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                          "BasicAuth u p\nMaxClients 10\nLogLevel Error\n");
    Peer proxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")},
               [proxyPort](int) { return listeningOn(proxyPort); });
    const std::string url = base(server.port()) + "/crl.der";
    ASSERT_EQ(HttpClient::setProxy("127.0.0.1", proxyPort, "u", "p"), 255);
    Buffer buffer;
    ASSERT_EQ(HttpClient::download(url.c_str(), &buffer, nullptr), 255);
    EXPECT_EQ(hex(contentOf(buffer)), hex(crl));
    // tinyproxy refuses wrong credentials with 401 (others send 407): both end a GET.
    ASSERT_EQ(HttpClient::setProxy("127.0.0.1", proxyPort, "u", "wrong"), 255);
    EXPECT_EQ(HttpClient::download(url.c_str(), &buffer, nullptr), 0);

    Recorder recorder(
        table({entry("http://127.0.0.1:1/Crl/x.crl", "HTTP/1.0 200 OK", {}, "3003020105")}));
    ASSERT_EQ(HttpClient::setProxy("127.0.0.1", recorder.peer->port(), "u", "p"), 255);
    ASSERT_EQ(HttpClient::download("http://127.0.0.1:1/Crl/x.crl", &buffer, nullptr), 255);
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find('\r')),
              "GET http://127.0.0.1:1/Crl/x.crl HTTP/1.0");
    EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nProxy-Authorization: Basic dTpw\r\n\r\n"), std::string::npos);
    EXPECT_EQ(HttpClient::setProxy("127.0.0.1", recorder.peer->port(), nullptr, "p"), 255);
    ASSERT_EQ(HttpClient::download("http://127.0.0.1:1/Crl/x.crl", &buffer, nullptr), 255);
    EXPECT_EQ(recorder.requests().at(1).find("Authorization"), std::string::npos);
}

TEST(HttpsClient, FailsWithoutTouchingTheNetwork) {
    Buffer buffer;
    std::optional<std::string> lastModified = std::string("x");
    HttpsClient::setTimeout(5);
    HttpsClient::setProxy("127.0.0.1", 1, "u", "p");
    EXPECT_EQ(HttpsClient::getTimeout(), 5);
    EXPECT_EQ(HttpsClient::download("https://127.0.0.1:1/x", &buffer, &lastModified), 0);
    EXPECT_FALSE(lastModified);
    EXPECT_EQ(HttpsClient::downloadContent("https://127.0.0.1:1/x", &buffer), 0);
    const unsigned char body[] = "x";
    EXPECT_EQ(HttpsClient::post("https://127.0.0.1:1/x", nullptr, body, 1, &buffer), 11);
    EXPECT_EQ(HttpsClient::put("https://127.0.0.1:1/x", nullptr, body, 1), 11);
    EXPECT_EQ(HttpsClient::uploadCrl("https://127.0.0.1:1/x", "f", body, 1, nullptr, nullptr), 11);
    EXPECT_EQ(HttpsClient::getLastModified("https://127.0.0.1:1/x", &buffer).value(),
              "thu, 01 jan 1970 00:00:01 gmt");
}
