// TCP client sockets against real peers on 127.0.0.1: socat and a python3 peer that sends or reads
// slowly. Reads are exact, closings and silences give their codes, writes reach a slow reader
// whole, and a write to a closed peer is an error, not the end of the process.
#include "Buffer.h"
#include "Socket.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

using namespace peerkit;

namespace {

// A peer that sends the file's bytes in pieces, pausing after each, then closes.
Peer slowSender(const std::string& file, int piece, const char* pause = "0.002") {
    return Peer({"/usr/bin/python3", standIn("stream_peer.py"), "send", "{port}", file, "--piece",
                 std::to_string(piece), "--pause", pause});
}

// socat sending the file on the first connection, then closing.
Peer socatSending(const std::string& file) {
    // Without the fork option socat serves one connection and ends, so a test needs a new peer for
    // each connection it wants to succeed.
    return Peer({"socat", "-u", "OPEN:" + file, "TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"});
}

}  // namespace

TEST(Socket, ExactReadsFromSlowSenders) {
    TempDir dir;
    const Bytes data = randomBytes(10000);
    writeFile(dir / "data", data);
    struct Case {
        int piece;
        uint32_t readSize;
    };
    // Piece and read sizes are chosen not to line up. One read of 10000 gathers single bytes; 333
    // is 47 pieces of 7 and 4 bytes more, so a read ends inside a piece; 4096 spans several pieces
    // of 1500.
    for (const Case c : {Case{1, 10000}, Case{7, 333}, Case{1500, 4096}}) {
        SCOPED_TRACE(c.piece);
        // Single bytes go without a pause, since 10000 pauses of 0.0005 seconds would alone take
        // five seconds.
        Peer peer = slowSender(dir.file("data"), c.piece, c.piece == 1 ? "0" : "0.0005");
        Socket socket;
        ASSERT_EQ(socket.connect("127.0.0.1", peer.port()), 0);
        Bytes got(data.size());
        for (uint32_t at = 0; at < got.size(); at += c.readSize) {
            // The last read asks for what is left, because receive waits for the full count: with
            // 333, thirty reads take 9990 bytes and the last one takes 10.
            const uint32_t n = std::min<uint32_t>(c.readSize, uint32_t(got.size() - at));
            ASSERT_EQ(socket.receive(got.data() + at, n), 0) << at;
        }
        EXPECT_EQ(got, data);
        // getPeerText hands over an array that the caller must release with delete[].
        std::unique_ptr<char[]> peerText(socket.getPeerText());
        EXPECT_STREQ(peerText.get(), "127.0.0.1");
    }
}

TEST(Socket, ReceiveIntoBufferAppendsExactlyAndRefusesWithoutRoom) {
    TempDir dir;
    const Bytes data = randomBytes(3000);
    writeFile(dir / "data", data);
    Peer peer = slowSender(dir.file("data"), 512);
    Socket socket;
    ASSERT_EQ(socket.connect("127.0.0.1", peer.port()), 0);
    Buffer small(100);
    small.appendBytes(data.data(), 10);
    // 91 bytes do not fit behind the 10 already written: nothing is read.
    EXPECT_EQ(socket.receiveIntoBuffer(&small, 91), 1);
    EXPECT_EQ(small.getLength(), 10u);
    // 10 and 90 fill the 100 bytes exactly; the limit itself is still accepted.
    EXPECT_EQ(socket.receiveIntoBuffer(&small, 90), 0);
    Buffer rest(4096);
    EXPECT_EQ(socket.receiveIntoBuffer(&rest, 2910), 0);
    // The first 10 bytes were put there by the test. The 90 received after them and the 2910 in
    // the second buffer make up the 3000 sent, which also proves that the refused call took
    // nothing from the stream.
    Bytes got(small.getData() + 10, small.getData() + 100);
    got.insert(got.end(), rest.getData(), rest.getData() + rest.getLength());
    EXPECT_EQ(got, data);
}

TEST(Socket, PeerClosingEarlyAndSilentPeer) {
    TempDir dir;
    writeFile(dir / "four", std::string("abcd"));
    {
        Peer peer = socatSending(dir.file("four"));
        Socket socket;
        ASSERT_EQ(socket.connect("127.0.0.1", peer.port()), 0);
        char area[10];
        // The peer closes after 4 of the 10 bytes: the code is 1, and the bytes that did arrive
        // are already in the area.
        EXPECT_EQ(socket.receive(area, 10), 1);
        EXPECT_EQ(std::string(area, 4), "abcd");
    }
    // socat waits for input that never comes: nothing is sent.
    Peer silent({"socat", "-u", "STDIN", "TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"});
    Socket socket;
    socket.setTimeout(1);
    ASSERT_EQ(socket.connect("127.0.0.1", silent.port()), 0);
    const auto start = std::chrono::steady_clock::now();
    char byte;
    // 60 is the code for a time-out, as opposed to 1 for a closed connection.
    EXPECT_EQ(socket.receive(&byte, 1), 60);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The connection stays; the caller decides.
    EXPECT_EQ(socket.isConnected(), 255);
    // socat never reads from this connection: once the buffers are full, a write waits no longer
    // than the time-out either.
    const Bytes lots(64 << 20);
    EXPECT_EQ(socket.send(lots.data(), uint32_t(lots.size())), 60);
}

TEST(Socket, RefusedConnectionLeavesTheSocketReusable) {
    TempDir dir;
    writeFile(dir / "x", std::string("x"));
    Socket socket;
    EXPECT_EQ(socket.getTimeout(), 120);
    // Nothing listens on this port, so connect must fail; the test accepts either the system's
    // error number or the general code 1.
    const int rc = socket.connect("127.0.0.1", freePort());
    EXPECT_TRUE(rc == ECONNREFUSED || rc == 1) << rc;
    EXPECT_EQ(socket.isConnected(), 0);
    Peer peer = socatSending(dir.file("x"));
    ASSERT_EQ(socket.connect("127.0.0.1", peer.port()), 0);
    // A second connect keeps the first connection.
    EXPECT_EQ(socket.connect("127.0.0.1", peer.port()), 1);
    char byte = 0;
    // Receiving the byte shows that the refused second connect left the first connection and its
    // data untouched.
    EXPECT_EQ(socket.receive(&byte, 1), 0);
    EXPECT_EQ(byte, 'x');
    // By name: localhost is looked up.
    socket.close();
    EXPECT_EQ(socket.isConnected(), 0);
    // Without a connection both directions give 1 at once and do not touch a descriptor.
    EXPECT_EQ(socket.receive(&byte, 1), 1);
    EXPECT_EQ(socket.send("x", 1), 1);
    Peer named = socatSending(dir.file("x"));
    ASSERT_EQ(socket.connect("localhost", named.port()), 0);
    EXPECT_EQ(socket.receive(&byte, 1), 0);
    // Names under .invalid are reserved and never resolve, so this is a failed lookup, not a
    // refused connection.
    Socket unknown;
    EXPECT_EQ(unknown.connect("no-such-host.invalid", 80), 1);
}

TEST(Socket, WritingToAClosedPeerIsAnErrorNotTheEnd) {
    TempDir dir;
    writeFile(dir / "empty", std::string());
    Peer peer = socatSending(dir.file("empty"));
    Socket socket;
    ASSERT_EQ(socket.connect("127.0.0.1", peer.port()), 0);
    char byte;
    // Code 1 here tells that the peer has closed, so the writes below start from a known state.
    EXPECT_EQ(socket.receive(&byte, 1), 1);
    int rc = 0;
    // The first write after the peer's close can still succeed, because the system learns of the
    // closed end only from the answer to it. The loop retries for about a second until the error
    // shows. If SIGPIPE were not held off, the whole test program would end here.
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = socket.send("data", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, EPIPE);
}

TEST(Socket, EightMegabytesReachASlowReader) {
    TempDir dir;
    const Bytes data = randomBytes(8 << 20);
    Peer reader({"/usr/bin/python3", standIn("stream_peer.py"), "receive", "{port}",
                 dir.file("got"), "--piece", "65536", "--pause", "0.005"});
    Socket socket;
    // The time-out has to outlast the pauses of the reader, which takes 128 pieces of 65536 bytes
    // with 5 milliseconds after each, at least 0.64 seconds in all.
    socket.setTimeout(5);
    ASSERT_EQ(socket.connect("127.0.0.1", reader.port()), 0);
    // Half from memory, half from a Buffer whose read position follows the writes.
    const uint32_t half = uint32_t(data.size() / 2);
    ASSERT_EQ(socket.send(data.data(), half), 0);
    Buffer buffer;
    buffer.appendBytes(data.data() + half, half);
    // One byte more than the buffer holds is refused with 1 and nothing is sent; a partial write
    // would show up in the file compared at the end.
    EXPECT_EQ(socket.sendBuffer(&buffer, half + 1), 1);
    ASSERT_EQ(socket.sendBuffer(&buffer, half), 0);
    EXPECT_EQ(buffer.getPosition(), half);
    // The reader learns from the closing that no more comes, so this has to happen before waiting
    // for its exit.
    socket.close();
    EXPECT_EQ(reader.waitForExit(), 0);
    EXPECT_TRUE(readFile(dir / "got") == data);
}

TEST(Socket, AdoptedSocketpairAndUnixStreams) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket a;
    ASSERT_EQ(a.adopt(pair[0]), 0);
    // A socket that already has a connection refuses another descriptor, and pair[1] stays with
    // the test, which goes on writing to it and closes it.
    EXPECT_EQ(a.adopt(pair[1]), 1);
    ASSERT_EQ(write(pair[1], "hello", 5), 5);
    char got[5];
    EXPECT_EQ(a.receive(got, 5), 0);
    EXPECT_EQ(std::string(got, 5), "hello");
    std::unique_ptr<char[]> peerText(a.getPeerText());
    EXPECT_STREQ(peerText.get(), "unixSocket");
    close(pair[1]);

    TempDir dir;
    Socket listener, client;
    // On Linux a unix socket path has room for 108 bytes with the terminator, so 108 characters
    // are one too many.
    EXPECT_EQ(listener.listenUnix(std::string(108, 'x').c_str()), ENAMETOOLONG);
    ASSERT_EQ(listener.listenUnix(dir.file("s").c_str()), 0);
    // Just the owner has rights on the socket file, which keeps other users from connecting.
    EXPECT_EQ(std::filesystem::status(dir / "s").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(client.connectUnix(std::string(108, 'x').c_str()), ENAMETOOLONG);
    // The connect succeeds before accept is called, because the system queues it at the listener;
    // this lets one thread play both sides.
    ASSERT_EQ(client.connectUnix(dir.file("s").c_str()), 0);
    EXPECT_EQ(Socket::pollListeners(5), &listener);
    ASSERT_EQ(listener.accept(), 0);
    EXPECT_EQ(client.send("ping", 4), 0);
    EXPECT_EQ(listener.receive(got, 4), 0);
    EXPECT_EQ(std::string(got, 4), "ping");
    // A served connection moved to its own object; the listener keeps listening.
    Socket served(listener);
    EXPECT_EQ(listener.isConnected(), 0);
    EXPECT_EQ(listener.isListening(), 255);
    EXPECT_EQ(served.send("pong", 4), 0);
    EXPECT_EQ(client.receive(got, 4), 0);
    EXPECT_EQ(std::string(got, 4), "pong");
    listener.closeListener();
    // With its listener closed, the socket must no longer be among those polled, so nothing is
    // found.
    EXPECT_EQ(Socket::pollListeners(1), nullptr);
}

TEST(Socket, DatagramsGoDirectlyWithoutASocksServer) {
    Socket receiver, sender;
    const int port = freePort();
    Buffer got;
    // The datagram is sent from a second thread after 100 milliseconds, because receiveFromPort
    // first has to open the port and then blocks; a datagram sent earlier would be lost.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sender.sendTo("127.0.0.1", port, 0, "datagram", 8);
    });
    EXPECT_EQ(receiver.receiveFromPort(&got, 4, port, 5), 0);
    // The thread uses sender too, so it must have ended before sender is used again below.
    later.join();
    // Cut to the size asked for.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), got.getLength()), "data");
    EXPECT_EQ(sender.sendTo("127.0.0.1", port, 0, "second", 6), 0);
    char area[16];
    uint32_t n = 0;
    // The receiver keeps its port from the first call. The cut-off "gram" is gone with its
    // datagram, so the next read starts with "second".
    EXPECT_EQ(receiver.receiveFrom(area, sizeof area, &n, 5), 0);
    EXPECT_EQ(std::string(area, n), "second");
    // A wait of 0 does not block: with nothing queued the answer is EAGAIN. A socket without a
    // port gives 1 instead.
    EXPECT_EQ(receiver.receiveFrom(area, sizeof area, &n, 0), EAGAIN);
    Socket none;
    EXPECT_EQ(none.receiveFrom(area, sizeof area, &n, 0), 1);
}

TEST(Socket, NumericAddressesAndStreams) {
    struct Case {
        const char* text;
        unsigned char numeric;
    };
    // The whole text must be an IPv4 address: one trailing letter or an IPv6 address gives 0. An
    // empty text counts as numeric.
    for (const Case c : {Case{"10.1.2.3", 255}, Case{"", 255}, Case{"localhost", 0},
                         Case{"10.1.2.3a", 0}, Case{"::1", 0}})
        EXPECT_EQ(Socket::isNumericAddress(c.text), c.numeric) << c.text;
    Socket socket;
    // Without a connection these calls report failure by value, null or -1.
    EXPECT_EQ(socket.openStream(), nullptr);
    EXPECT_EQ(socket.getPeerText(), nullptr);
    EXPECT_EQ(socket.getReceiveBufferSize(), -1);
}
