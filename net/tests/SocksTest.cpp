// Connections through SOCKS5: microsocks as the real proxy, a python3 stand-in that records the
// client's bytes and refuses as told, and the table that decides between direct and proxy. The
// SOCKS settings are process-wide, so these tests have their own program.
#include "Buffer.h"
#include "Socket.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace peerkit;

namespace {

// PIPE makes socat send back what it receives. Each echo server takes one connection, so a test
// that connects twice starts two.
Peer echoServer() {
    return Peer({"socat", "TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "PIPE"});
}

// The recorder's lines: what each connection sent, as hex.
std::vector<std::string> recorded(const std::string& file) {
    std::istringstream in(readFile<std::string>(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An ASSERT that fails in here leaves this helper and not the calling test, which goes on with its
// next line.
void expectEcho(Socket& socket, const std::string& text) {
    ASSERT_EQ(socket.send(text.data(), uint32_t(text.size())), 0);
    std::string got(text.size(), '\0');
    ASSERT_EQ(socket.receive(got.data(), uint32_t(got.size())), 0);
    EXPECT_EQ(got, text);
}

}  // namespace

TEST(Socks, MicrosocksReachesAnEchoServerByAddressAndByName) {
    Peer proxy({"microsocks", "-i", "127.0.0.1", "-p", "{port}", "-u", "u", "-P", "p"});
    Peer echo = echoServer();
    Peer namedEcho = echoServer();
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", proxy.port(), "u", "p"), 255);
    Socket byAddress;
    ASSERT_EQ(byAddress.connectViaSocks("127.0.0.1", echo.port()), 0);
    expectEcho(byAddress, "through the proxy");
    Socket byName;
    // The name goes to the proxy unresolved, and microsocks looks it up.
    ASSERT_EQ(byName.connectViaSocks("localhost", namedEcho.port()), 0);
    expectEcho(byName, "by name");

    // Setting the server does not check the password: a wrong one is still accepted with 255, and
    // the refusal comes when connecting.
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", proxy.port(), "u", "wrong"), 255);
    Socket refused;
    EXPECT_EQ(refused.connectViaSocks("127.0.0.1", echo.port()), 1);
    EXPECT_EQ(refused.isConnected(), 0);
}

TEST(Socks, NegotiationBytesAndRefusals) {
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        const char* user;
        const char* host;
        int result;
        std::string sent;  // hex of the client's bytes, "" to skip
    };
    // The two bytes of the port, 1f and 90, differ, so sending them in the wrong order would be
    // seen.
    const int destination = 0x1F90;
    // The login request reads as version 01, length 05 and "mario", length 06 and "s3cret". In the
    // request by name, 03 is the address type and 09 the length of "localhost"; the port follows
    // with its high byte first.
    const std::vector<Case> cases = {
        // No user: one method; a dotted host as type 1.
        {{},
         nullptr,
         "10.1.2.3",
         0,
         "050100"
         "05010001"
         "0a010203"
         "1f90"},
        // With a user: two methods and the RFC 1929 request; a name as type 3.
        {{"--user", "mario", "--password", "s3cret"},
         "mario",
         "localhost",
         0,
         "05020002"
         "01056d6172696f06733363726574"
         "0501000309" +
             hex("localhost") + "1f90"},
        {{"--method", "ff"}, nullptr, "10.1.2.3", 1, "050100"},
        {{"--reply", "5"}, nullptr, "10.1.2.3", 5, ""},
        {{"--atype", "4"}, nullptr, "10.1.2.3", 1, ""},
        {{"--atype", "3"}, nullptr, "10.1.2.3", 0, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const std::string record = dir.file("record" + std::to_string(i));
        std::vector<std::string> argv = {"/usr/bin/python3", standIn("socks5_recorder.py"),
                                         "{port}", record};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Peer recorder(argv);
        ASSERT_EQ(Socket::setSocksServer("127.0.0.1", recorder.port(), c.user,
                                         c.user ? "s3cret" : nullptr),
                  255);
        Socket socket;
        // A refusal by the server comes back as its own reply code, so reply 5 gives 5. No
        // accepted method, or a reply with address type 4, gives 1, while a reply with a name,
        // type 3, is understood.
        EXPECT_EQ(socket.connectViaSocks(c.host, destination), c.result);
        EXPECT_EQ(socket.isConnected(), c.result == 0 ? 255 : 0);
        // The reply has a variable length. If the client read too little of it, the rest would
        // appear in front of the echoed text; if it read too much, the echo would be short.
        if (c.result == 0)
            expectEcho(socket, "after the reply");
        socket.close();
        for (int wait = 0; wait < 100 && recorded(record).empty(); ++wait)
            usleep(20000);
        if (!c.sent.empty()) {
            ASSERT_EQ(recorded(record).size(), 1u);
            // Just the start is compared, because a successful case goes on to send the echo text
            // over the same connection.
            EXPECT_EQ(recorded(record)[0].substr(0, c.sent.size()), c.sent);
        }
    }
}

TEST(Socks, OverlongNamesAndSettingsAreRefused) {
    TempDir dir;
    Peer recorder(
        {"/usr/bin/python3", standIn("socks5_recorder.py"), "{port}", dir.file("record")});
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", recorder.port(), nullptr, nullptr), 255);
    Socket socket;
    // SOCKS5 gives the length of a name in one byte, so 255 characters are the most that can be
    // sent and 256 must be refused beforehand.
    EXPECT_EQ(socket.connectViaSocks(std::string(256, 'a').c_str(), 80), 1);
    usleep(200000);
    EXPECT_TRUE(recorded(dir.file("record")).empty());
    const std::string long128(128, 'h');
    EXPECT_EQ(Socket::setSocksServer(long128.c_str(), 1080, nullptr, nullptr), 0);
    EXPECT_EQ(Socket::setSocksServer("127.0.0.1", 1080, "u", long128.c_str()), 0);
    // The earlier server still stands.
    ASSERT_EQ(socket.connectViaSocks(std::string(255, 'a').c_str(), 80), 0);
}

TEST(Socks, DirectNetworksDecideBetweenDirectAndProxy) {
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", 1080, nullptr, nullptr), 255);
    EXPECT_EQ(Socket::hasSocksServer(), 255);
    Socket::addDirectNetwork("192.168.0.0", "255.255.0.0");
    struct Case {
        const char* host;
        unsigned char direct;
    };
    // Loopback addresses and localhost are direct although the test adds no network for them. A
    // name that cannot be resolved goes to the proxy, which may know it.
    for (const Case c :
         {Case{"192.168.4.5", 255}, Case{"10.0.0.1", 0}, Case{"127.0.0.1", 255},
          Case{"127.9.8.7", 255}, Case{"localhost", 255}, Case{"no-such-host.invalid", 0}})
        EXPECT_EQ(Socket::isReachedDirectly(c.host), c.direct) << c.host;
    EXPECT_EQ(Socket::addDirectNetwork("not an address", "255.0.0.0"), 0);
    int added = 0;
    // Repeated networks each take a place, so adding the same one fills the table. The count of 40
    // ends the loop if the table had no limit.
    while (Socket::addDirectNetwork("172.16.0.0", "255.240.0.0") && added < 40)
        ++added;
    EXPECT_LT(added, 20);
    EXPECT_EQ(Socket::addDirectNetwork("172.16.0.0", "255.240.0.0"), 0);
    EXPECT_EQ(Socket::isReachedDirectly("172.20.1.1"), 255);
}

TEST(Socks, DatagramsGoThroughTheRelay) {
    TempDir dir;
    // The test plays the relay itself; the stand-in announces its port.
    const int relayFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(relayFd, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
    socklen_t size = sizeof relay;
    getsockname(relayFd, reinterpret_cast<sockaddr*>(&relay), &size);
    Peer recorder({"/usr/bin/python3", standIn("socks5_recorder.py"), "{port}", dir.file("record"),
                   "--relay-port", std::to_string(ntohs(relay.sin_port))});
    ASSERT_EQ(Socket::setSocksServer("127.0.0.1", recorder.port(), nullptr, nullptr), 255);

    Socket socket;
    // This destination is in none of the direct networks of this program, so the datagram must
    // take the relay.
    ASSERT_EQ(socket.sendTo("198.51.100.7", 53, 0, "query", 5), 0);
    unsigned char area[512];
    sockaddr_in from{};
    size = sizeof from;
    // The sender's address is kept in from, since the answers below have to go back to the
    // client's own datagram socket.
    const ssize_t n =
        recvfrom(relayFd, area, sizeof area, 0, reinterpret_cast<sockaddr*>(&from), &size);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex(area, size_t(n)),
              "000000"
              "01c6336407"
              "0035" +
                  hex("query"));

    // Answers come back with the relay's header, which is taken off; a datagram shorter than its
    // header is refused.
    const std::string answer = fromHex<std::string>("0000000103030303 0035") + "answer";
    sendto(relayFd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    Buffer got;
    ASSERT_EQ(socket.receiveFrom(&got, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), got.getLength()), "answer");
    // The first ends before the address type, the second has an address but no port, and the third
    // announces a name of 10 characters but carries 2.
    for (const std::string& shortOne :
         {fromHex<std::string>("000000"), fromHex<std::string>("0000000103030303"),
          fromHex<std::string>("000000030a6162")}) {
        sendto(relayFd, shortOne.data(), shortOne.size(), 0, reinterpret_cast<sockaddr*>(&from),
               size);
        EXPECT_EQ(socket.receiveFrom(&got, 5), 1) << hex(shortOne);
    }
    close(relayFd);
}
