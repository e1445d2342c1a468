// UDP datagrams of Socket, sent directly or through a SOCKS5 server's relay (RFC 1928 section 7).
#include "Buffer.h"
#include "Socket.h"
#include "socketSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace socketSupport;

namespace {

// The relay of the association made last; port 0 when there is none.
sockaddr_in& relay() {
    static sockaddr_in address{};
    return address;
}

// Reserved, reserved, fragment, then the destination as in a CONNECT request: the header every
// datagram to or from the relay carries; its length, or 0 for a name over 255 bytes.
uint32_t relayHeader(const char* host, int port, unsigned char* out) {
    out[0] = out[1] = out[2] = 0;
    uint32_t length = 3;
    in_addr address;
    if (Socket::isNumericAddress(host) && dottedAddress(host, &address)) {
        out[length++] = 1;
        memcpy(out + length, &address, 4);
        length += 4;
    } else {
        const size_t n = strlen(host);
        // Zero is free to mean failure, as even an empty name gives a header of 7 bytes.
        if (n > 255)
            return 0;
        out[length++] = 3;
        out[length++] = uint8_t(n);
        memcpy(out + length, host, n);
        length += uint32_t(n);
    }
    out[length++] = uint8_t(port >> 8);
    out[length++] = uint8_t(port);
    return length;
}

}  // namespace

void Socket::closeUdp() {
    if (udp < 0)
        return;
    // Harmless for a socket that was bound but not registered, since unregisterDescriptor clears
    // only an entry this Socket owns.
    unregisterDescriptor(udp);
    ::close(udp);
    udp = -1;
}

// Creates the UDP socket and stores it in udp only once it is bound. Callers first make sure that
// udp is negative, or the older descriptor would be lost. Local port 0 lets the kernel choose.
int Socket::bindUdpSocket(int localPort) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (!keep(fd))
        return 9;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuseAddress, sizeof reuseAddress);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(localPort));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before the close, which may change errno.
        const int rc = errno;
        ::close(fd);
        return rc;
    }
    udp = fd;
    return 0;
}

int Socket::bindUdp(int localPort) {
    return udp >= 0 ? 1 : bindUdpSocket(localPort);
}

// Opens the control connection, makes sure there is a UDP socket, then asks the server for a
// relay. The control connection stays open on success, because the relay ends with it.
int Socket::socksUdpAssociate(int localPort) {
    if (!socksHandshake())
        return 1;
    // A socket that already exists is kept with its port, and localPort then has no effect.
    if (udp < 0) {
        if (const int rc = bindUdpSocket(localPort)) {
            close();
            return rc;
        }
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Asks the kernel for the real port, which differs from localPort when that was 0 or the
    // socket existed before.
    getsockname(udp, reinterpret_cast<sockaddr*>(&local), &size);
    // UDP ASSOCIATE from 0.0.0.0 and the port datagrams will come from.
    unsigned char request[10] = {5, 3, 0, 1, 0, 0, 0, 0};
    // The port fills the last two of the ten bytes, after four of header and four of address, and
    // is already in network order.
    memcpy(request + 8, &local.sin_port, 2);
    sockaddr_in bound{};
    if (const int rc = socksRequest(request, sizeof request, &bound))
        return rc;
    // A relay announced as 0.0.0.0 is the server's own address.
    if (bound.sin_addr.s_addr == 0) {
        sockaddr_in server{};
        size = sizeof server;
        // The peer of the control connection is the server. Only its address is taken; the port
        // remains the one the relay announced.
        getpeername(connected, reinterpret_cast<sockaddr*>(&server), &size);
        bound.sin_addr = server.sin_addr;
    }
    relay() = bound;
    // From here pollListeners can also report this Socket, when a datagram arrives from the relay.
    registerDescriptor(udp);
    return 0;
}

int Socket::sendTo(const char* host, int port, int localPort, Buffer* buffer, uint32_t length) {
    // The first test keeps the subtraction from going below zero: position 12 in a buffer of
    // length 10 is refused before 10 - 12 is formed.
    if (buffer->getPosition() > buffer->getLength() ||
        buffer->getLength() - buffer->getPosition() < length)
        return 1;
    return sendTo(host, port, localPort, buffer->getData() + buffer->getPosition(), length);
}

// Sends straight to the host when isReachedDirectly allows it, otherwise wrapped in a header to
// the relay. A missing socket or association is made on the way, so no earlier bind is needed.
int Socket::sendTo(const char* host, int port, int localPort, const void* data, uint32_t length) {
    if (isReachedDirectly(host)) {
        if (udp < 0) {
            if (const int rc = bindUdpSocket(localPort))
                return rc;
        }
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(uint16_t(port));
        if (length > datagramArea || !lookUp(host, &destination.sin_addr))
            return 1;
        return sendto(udp, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&destination),
                      sizeof destination) < 0
                   ? errno
                   : 0;
    }
    // The association lasts as long as its control connection.
    if (connected < 0 || udp < 0 || relay().sin_port == 0) {
        if (const int rc = socksUdpAssociate(localPort))
            return rc;
    }
    std::unique_ptr<unsigned char[]> area(new unsigned char[datagramArea]);
    const uint32_t header = relayHeader(host, port, area.get());
    // Header and payload share one area, so an IPv4 destination leaves datagramArea - 10 bytes for
    // the payload. The zero test catches a name that is too long.
    if (header == 0 || length > datagramArea - header)
        return 1;
    memcpy(area.get() + header, data, length);
    // The packet is addressed to the relay; the real destination travels only in the header.
    return sendto(udp, area.get(), header + length, MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&relay()), sizeof(sockaddr_in)) < 0
               ? errno
               : 0;
}

// Zero seconds means no waiting: with nothing queued, recv returns EAGAIN at once. A datagram
// longer than size is cut and its remainder lost. The count is written only on success.
int Socket::receiveDatagram(unsigned char* area, uint32_t size, uint32_t* got, long seconds) {
    if (seconds != 0) {
        if (const int rc = waitReady(udp, POLLIN, seconds))
            return rc;
    }
    ssize_t n;
    while ((n = recv(udp, area, size, seconds == 0 ? MSG_DONTWAIT : 0)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return errno;
    *got = uint32_t(n);
    return 0;
}

// Where the payload of a datagram from the relay starts; 1 when the datagram is shorter than its
// header says.
int Socket::stripRelayHeader(const unsigned char* area, uint32_t size, uint32_t* offset) const {
    // The type is at offset 3 and a name's length at offset 4, so five bytes are needed before
    // either is read.
    if (size < 5)
        return 1;
    uint32_t header;
    // Three leading bytes, the type, the address and two bytes of port: 3 + 1 + 4 + 2 = 10 for
    // IPv4, 7 plus the length for a name, and 3 + 1 + 16 + 2 = 22 for IPv6.
    if (area[3] == 1)
        header = 10;
    else if (area[3] == 3)
        header = 7 + uint32_t(area[4]);
    else if (area[3] == 4)
        header = 22;
    else
        return 1;
    if (size < header)
        return 1;
    *offset = header;
    return 0;
}

int Socket::receiveFrom(void* memory, uint32_t size, uint32_t* received, long seconds) {
    if (udp < 0)
        return 1;
    // The datagram is read whole into an area of its own, since a relay header may precede the
    // payload and must not use up the caller's size.
    std::unique_ptr<unsigned char[]> area(new unsigned char[datagramArea]);
    uint32_t got = 0, offset = 0;
    if (const int rc = receiveDatagram(area.get(), datagramArea, &got, seconds))
        return rc;
    if (hasSocksServer()) {
        if (const int rc = stripRelayHeader(area.get(), got, &offset))
            return rc;
    }
    // Cannot go below zero, as stripRelayHeader accepts only a header that fits the datagram. With
    // 50 bytes received and a header of 10 the payload is 40; a caller with room for 32 gets the
    // first 32.
    const uint32_t payload = got - offset;
    *received = payload < size ? payload : size;
    memcpy(memory, area.get() + offset, *received);
    return 0;
}

int Socket::receiveFrom(Buffer* buffer, long seconds) {
    std::unique_ptr<unsigned char[]> area(new unsigned char[datagramArea]);
    uint32_t got = 0;
    if (const int rc = receiveFrom(area.get(), datagramArea, &got, seconds))
        return rc;
    // Reached only after success, so a failed receive leaves the buffer untouched.
    buffer->append(area.get(), got);
    return 0;
}

// Binds the socket on first use and hands over the datagram exactly as it arrived, without
// removing a relay header as receiveFrom does.
int Socket::receiveFromPort(void* memory, uint32_t size, uint32_t* received, int localPort,
                            long seconds) {
    if (udp < 0) {
        if (const int rc = bindUdpSocket(localPort))
            return rc;
    }
    std::unique_ptr<unsigned char[]> area(new unsigned char[datagramArea]);
    // The smaller limit protects both sides: recv cannot overrun the area, and the copy below
    // cannot overrun the caller's memory.
    const uint32_t room = size < datagramArea ? size : datagramArea;
    uint32_t got = 0;
    if (const int rc = receiveDatagram(area.get(), room, &got, seconds))
        return rc;
    memcpy(memory, area.get(), got);
    *received = got;
    return 0;
}

int Socket::receiveFromPort(Buffer* buffer, uint32_t size, int localPort, long seconds) {
    std::unique_ptr<unsigned char[]> area(new unsigned char[datagramArea]);
    uint32_t got = 0;
    // A size above datagramArea does no harm, because the called overload lowers it to that limit.
    if (const int rc = receiveFromPort(area.get(), size, &got, localPort, seconds))
        return rc;
    buffer->append(area.get(), got);
    return 0;
}
