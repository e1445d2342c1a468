// The system's one wrapper of BSD sockets: a TCP client connection made directly or through a
// SOCKS5 proxy (RFC 1928 with the user-name method of RFC 1929), a listening side, UDP datagrams
// and Unix-domain streams.
//
// Results of the operations: 0 success; 1 failure without a system error (not connected, already
// connected, name not found, connection refused or timed out, peer closed, no room, SOCKS
// negotiation failed); 1-8 a SOCKS server's refusal code; 9 a descriptor of 1024 or more (closed at
// once); 60 no data (or no room to write) within the time-out; any other value the errno of the
// failing call. Predicates return 255 for true and 0 for false.
//
// Every wait is bounded by the socket's time-out (seconds, -1 for none, 120 after construction);
// the time-out bounds each wait, not a whole transfer, so a slow but steady peer is served to the
// end. Writes never raise SIGPIPE: a closed peer gives EPIPE. Interrupted calls are repeated.
//
// The SOCKS server and the table of directly reached networks are process-wide and unguarded: they
// are set up before connections are made.
#pragma once

#include <cstdint>
#include <cstdio>

class Buffer;

class Socket {
public:
    static constexpr long defaultTimeout = 120;
    static constexpr int maxDirectNetworks = 20;
    // Longest SOCKS host, user name and password kept.
    static constexpr size_t maxSocksText = 127;
    // The area every datagram goes through.
    static constexpr uint32_t datagramArea = 65536;

    Socket();
    // Takes over the source's connection, UDP socket and peer text; the source keeps neither.
    explicit Socket(Socket& source);
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    void setTimeout(long seconds) { timeout = seconds; }
    long getTimeout() const { return timeout; }
    void setReuseAddress(int flag) { reuseAddress = flag ? 1 : 0; }
    unsigned char getReuseAddress() const { return reuseAddress ? 255 : 0; }
    unsigned char isConnected() const { return connected >= 0 ? 255 : 0; }
    unsigned char isListening() const { return listening >= 0 ? 255 : 0; }
    // New copy (delete[]) of the peer's dotted address, "unixSocket", or null before a connection.
    char* getPeerText() const;
    // 255 when the text holds only digits and dots (the empty text too).
    static unsigned char isNumericAddress(const char* text);

    // Makes the descriptor, already connected, this socket's connection (a socketpair end, or one
    // handed over by another part of the program); 1 when the socket is connected or listening.
    int adopt(int fd);

    // ---- TCP client -----------------------------------------------------------------------------

    // Through the SOCKS server unless none is set or the destination's network is reached
    // directly; 1 when already connected or listening.
    int connect(const char* host, int port);
    // A dotted address, or the IPv4 addresses of a name tried in order; the connect waits for at
    // most the time-out. A failure leaves the socket unconnected and reusable.
    int connectDirect(const char* host, int port);
    // The proxy is given the host as written, so it resolves names itself. A name of more than 255
    // bytes gives 1 before anything is sent.
    int connectViaSocks(const char* host, int port);
    // The SOCKS5 greeting and CONNECT of connectViaSocks over the current connection, which leads
    // to a SOCKS server reached by other means; a failed negotiation closes it and gives 1.
    int negotiateConnect(const char* host, int port);
    // Writes all the bytes.
    int send(const void* bytes, uint32_t length);
    // Writes length bytes from the buffer's read position, which advances by what was written; 1
    // when the buffer holds fewer written bytes there.
    int sendBuffer(Buffer* buffer, uint32_t length);
    // Reads exactly length bytes; a peer that closes before gives 1.
    int receive(void* memory, uint32_t length);
    // Reads exactly length bytes and appends them at the buffer's written length; 1 without reading
    // when the buffer has fewer free bytes before its capacity.
    int receiveIntoBuffer(Buffer* buffer, uint32_t length);
    // Reads what arrives first, at most length bytes, waiting at most the time-out: 0 with *got the
    // count, which is 0 once the peer has closed.
    int receiveSome(void* memory, uint32_t length, uint32_t* got);
    void close();
    // A new output stream ("w") on a duplicate of the connection, null when not connected; the
    // caller closes it.
    FILE* openStream();

    // ---- SOCKS5 and direct networks (process-wide) ----------------------------------------------

    // Stores the server (user and password only when both are given) and enters the network of
    // every local interface as direct. 0, with nothing changed, when a text is longer than 127
    // bytes or the host is null; 0 when the interfaces cannot be listed.
    static unsigned char setSocksServer(const char* host, int port, const char* user,
                                        const char* password);
    // Appends a network, both in dotted form; 0 when the table holds 20 entries or a text is not an
    // address.
    static unsigned char addDirectNetwork(const char* address, const char* mask);
    // 255 when a connection to the host goes without SOCKS: no server set, or the host's address
    // (0.0.0.0 for a name that cannot be found) lies in a direct network.
    static unsigned char isReachedDirectly(const char* host);
    // 255 once a SOCKS server is set.
    static unsigned char hasSocksServer();

    // ---- Listening ------------------------------------------------------------------------------

    // Every local address at the port; 1 when already listening.
    int listen(int port, int backlog = 20);
    // Takes one connection from the listening descriptor; nothing when already connected.
    int accept();
    // The first listening socket, in descriptor order, that has a connection waiting, within the
    // seconds (0: no limit); null when none. Also sets SIGPIPE to be ignored for the process.
    static Socket* pollListeners(int seconds);
    void closeListener();
    // Closes the listening descriptor, reads the connection until the peer closes, then closes it.
    void drainAndClose();

    // ---- Unix-domain streams --------------------------------------------------------------------

    // A path of more than 107 bytes gives ENAMETOOLONG. The socket file gets mode 0700.
    int listenUnix(const char* path, int backlog = 20);
    int connectUnix(const char* path);

    // ---- UDP ------------------------------------------------------------------------------------

    int bindUdp(int localPort);
    // One datagram, directly or through the SOCKS server's UDP relay (associated first). The data
    // comes from memory or from the buffer's read position; more than fits the datagram area
    // (with the relay's header) gives 1.
    int sendTo(const char* host, int port, int localPort, const void* data, uint32_t length);
    int sendTo(const char* host, int port, int localPort, Buffer* buffer, uint32_t length);
    // UDP ASSOCIATE with the SOCKS server; the relay's address is kept for sendTo.
    int socksUdpAssociate(int localPort);
    // One datagram into the buffer (appended) or into memory of size bytes (*received: the bytes
    // kept); seconds 0 reads at once, -1 waits without limit. Through a SOCKS server the relay's
    // header is removed first: a datagram too short for its header gives 1. A datagram larger
    // than the room given is cut to it.
    int receiveFrom(Buffer* buffer, long seconds);
    int receiveFrom(void* memory, uint32_t size, uint32_t* received, long seconds);
    // Binds to the local port when there is no UDP socket yet, then reads one whole datagram of
    // at most size bytes (clamped to the datagram area).
    int receiveFromPort(Buffer* buffer, uint32_t size, int localPort, long seconds);
    int receiveFromPort(void* memory, uint32_t size, uint32_t* received, int localPort,
                        long seconds);

    // ---- Descriptor operations on the connection ------------------------------------------------

    void setNonBlocking();
    void clearFlags();
    // SO_RCVBUF and SO_SNDBUF; -1 when the query fails.
    int getReceiveBufferSize() const;
    int getSendBufferSize() const;
    void setReceiveBufferSize(int size);
    void setSendBufferSize(int size);

private:
    int connectAddress(const struct sockaddr_in& address);
    int finishConnect(int fd, int savedFlags);
    unsigned char socksHandshake();
    unsigned char socksNegotiate();
    // Sends the request and reads the reply of a SOCKS CONNECT or UDP ASSOCIATE; with a bound
    // address out, the reply's address and port (network order).
    int socksRequest(const unsigned char* request, uint32_t length, struct sockaddr_in* bound);
    int receiveDatagram(unsigned char* area, uint32_t size, uint32_t* got, long seconds);
    int stripRelayHeader(const unsigned char* area, uint32_t size, uint32_t* offset) const;
    int sendDatagram(const char* host, int port, int localPort, const unsigned char* data,
                     uint32_t length);
    int bindUdpSocket(int localPort);
    int listenOn(int fd, const struct sockaddr* address, unsigned size, int backlog);
    // Entries of the process-wide registry that pollListeners reads.
    void registerDescriptor(int fd);
    void unregisterDescriptor(int fd);
    void closeUdp();

    int connected = -1;
    int udp = -1;
    int listening = -1;
    long timeout = defaultTimeout;
    int reuseAddress = 0;
    char peer[129] = {};
};
