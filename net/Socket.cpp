/*
 * Runs one stream connection held as a descriptor, -1 meaning none. connect chooses the direct or
 * the SOCKS way, connectDirect tries addresses through connectAddress, and finishConnect or adopt
 * stores the descriptor and peer text. Sending goes through writeAll and receiving through
 * readSome, which try the call first and wait only when it would block. close returns the object
 * to the unconnected state, so that it can connect again.
 */
#include "Socket.h"

#include "Buffer.h"
#include "socketSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace socketSupport;

namespace {

// connect answers EADDRNOTAVAIL while the local ports are used up; it is asked again this often,
// half a second apart.
constexpr int addressRetries = 10;
// Reads into a Buffer go through an area of this size.
constexpr uint32_t readPiece = 256 * 1024;

}  // namespace

Socket::Socket() = default;

// The time-out, the reuse flag and the listening descriptor are not taken over; they start at
// their defaults. Setting the source's descriptors to -1 keeps its destructor from closing what
// now belongs here.
Socket::Socket(Socket& source) : connected(source.connected), udp(source.udp) {
    memcpy(peer, source.peer, sizeof peer);
    source.connected = -1;
    source.udp = -1;
}

Socket::~Socket() {
    close();
    closeListener();
    closeUdp();
}

char* Socket::getPeerText() const {
    if (!peer[0])
        return nullptr;
    char* text = new char[strlen(peer) + 1];
    strcpy(text, peer);
    return text;
}

// Tests the characters only, so "1.2" and "999.1" pass too; connectDirect leaves the real check to
// dottedAddress.
unsigned char Socket::isNumericAddress(const char* text) {
    return strspn(text, "0123456789.") == strlen(text) ? 255 : 0;
}

// On success the descriptor belongs to this object, and close will close it; after a 1 it stays
// with the caller.
int Socket::adopt(int fd) {
    if (connected >= 0 || listening >= 0)
        return 1;
    connected = fd;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    peer[0] = '\0';
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET)
        inet_ntop(AF_INET, &address.sin_addr, peer, sizeof peer);
    else
        strcpy(peer, "unixSocket");
    return 0;
}

// ---- TCP client
// -----------------------------------------------------------------------------------

int Socket::connect(const char* host, int port) {
    if (connected >= 0 || listening >= 0)
        return 1;
    return isReachedDirectly(host) ? connectDirect(host, port) : connectViaSocks(host, port);
}

int Socket::connectDirect(const char* host, int port) {
    // Repeated from connect because callers may also come here directly.
    if (connected >= 0 || listening >= 0)
        return 1;
    peer[0] = '\0';
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (isNumericAddress(host))
        return dottedAddress(host, &address.sin_addr) ? connectAddress(address) : 1;
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list)
        return 1;
    // Frees the list on each way out, the returns inside the loop included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    int rc = 1;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        // If the first address gives ECONNREFUSED at once, the second is tried; if the first times
        // out, its 1 is returned, so the waits do not add up over the list.
        rc = connectAddress(address);
        // Only an address refused at once leads to the next one.
        if (rc == 0 || rc == 1 || rc == 9)
            return rc;
    }
    return rc;
}

// One connection attempt: 0 (connected), 1 (refused or no answer within the time-out), 9, or the
// errno of socket or connect.
int Socket::connectAddress(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (!keep(fd))
        return 9;
    // The flags are saved so that finishConnect can put the descriptor back into its former mode
    // after the non-blocking connect.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = 0;
    for (int retry = 0;; ++retry) {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                 ? 0
                 : errno;
        // Retries 0 to 10 make at most 11 attempts with 10 pauses, about 5 seconds, which are not
        // counted in the time-out.
        if (rc != EADDRNOTAVAIL || retry == addressRetries)
            break;
        usleep(500000);
    }
    // An interrupted connect goes on in the background, as one in progress.
    if (rc == EINPROGRESS || rc == EINTR) {
        sockaddr_in other{};
        socklen_t size = sizeof other;
        // A refused attempt also makes the descriptor writable; getpeername succeeds only on an
        // established connection and so tells the two apart.
        rc = waitReady(fd, POLLOUT, timeout) == 0 &&
                     getpeername(fd, reinterpret_cast<sockaddr*>(&other), &size) == 0
                 ? 0
                 : 1;
    }
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    return finishConnect(fd, flags);
}

int Socket::finishConnect(int fd, int savedFlags) {
    fcntl(fd, F_SETFL, savedFlags);
    connected = fd;
    sockaddr_in other{};
    socklen_t size = sizeof other;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&other), &size) == 0)
        inet_ntop(AF_INET, &other.sin_addr, peer, sizeof peer);
    return 0;
}

namespace {

// Writes all bytes of a connection, waiting for room at most the time-out each time; a buffer
// given advances its read position by each piece written.
int writeAll(int fd, const unsigned char* bytes, uint32_t length, long timeout, Buffer* advance) {
    uint32_t done = 0;
    while (done < length) {
        // MSG_DONTWAIT keeps this call from blocking even on a blocking descriptor, so that
        // waiting is left to waitReady and its time-out.
        const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += uint32_t(n);
            if (advance)
                advance->setPosition(advance->getPosition() + uint32_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return errno;
        if (const int rc = waitReady(fd, POLLOUT, timeout))
            return rc;
    }
    return 0;
}

// Reads up to length bytes, waiting for data at most the time-out: the count read, or -rc.
long readSome(int fd, unsigned char* into, uint32_t length, long timeout) {
    for (;;) {
        const ssize_t n = recv(fd, into, length, MSG_DONTWAIT);
        if (n > 0)
            return n;
        // The peer's close becomes -1: receive turns it into result 1, receiveSome into success
        // with a count of 0.
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -errno;
        if (const int rc = waitReady(fd, POLLIN, timeout))
            return -rc;
    }
}

}  // namespace

int Socket::send(const void* bytes, uint32_t length) {
    if (connected < 0)
        return 1;
    return writeAll(connected, static_cast<const unsigned char*>(bytes), length, timeout, nullptr);
}

int Socket::sendBuffer(Buffer* buffer, uint32_t length) {
    // The position is compared with the length first because the unsigned subtraction after it
    // would wrap round otherwise.
    if (connected < 0 || buffer->getPosition() > buffer->getLength() ||
        buffer->getLength() - buffer->getPosition() < length)
        return 1;
    return writeAll(connected, buffer->getData() + buffer->getPosition(), length, timeout, buffer);
}

int Socket::receive(void* memory, uint32_t length) {
    if (connected < 0)
        return 1;
    auto* into = static_cast<unsigned char*>(memory);
    for (uint32_t done = 0; done < length;) {
        const long n = readSome(connected, into + done, length - done, timeout);
        // Bytes read before the failure are already in the memory, but their count is not
        // reported.
        if (n < 0)
            return int(-n);
        done += uint32_t(n);
    }
    return 0;
}

int Socket::receiveIntoBuffer(Buffer* buffer, uint32_t length) {
    if (connected < 0 || buffer->getCapacity() - buffer->getLength() < length)
        return 1;
    std::unique_ptr<unsigned char[]> area(
        new unsigned char[length < readPiece ? length : readPiece]);
    for (uint32_t done = 0; done < length;) {
        // For 600 KiB the requests are at most 256 KiB each; if each is filled, they are 256, 256
        // and 88 KiB.
        const uint32_t want = length - done < readPiece ? length - done : readPiece;
        const long n = readSome(connected, area.get(), want, timeout);
        if (n < 0)
            return int(-n);
        // Each piece is appended as it arrives, so a later failure leaves the earlier ones in the
        // buffer.
        buffer->append(area.get(), uint32_t(n));
        done += uint32_t(n);
    }
    return 0;
}

int Socket::receiveSome(void* memory, uint32_t length, uint32_t* got) {
    *got = 0;
    if (connected < 0)
        return 1;
    // A read of 0 bytes would return 0 and look like a closed peer.
    if (length == 0)
        return 0;
    const long n = readSome(connected, static_cast<unsigned char*>(memory), length, timeout);
    if (n == -1)
        return 0;
    if (n < 0)
        return int(-n);
    *got = uint32_t(n);
    return 0;
}

void Socket::close() {
    if (connected < 0)
        return;
    fcntl(connected, F_SETFL, fcntl(connected, F_GETFL) | O_NONBLOCK);
    // Ends the connection for its duplicates too, such as a stream from openStream, which closing
    // this descriptor alone would not do.
    shutdown(connected, SHUT_RDWR);
    ::close(connected);
    connected = -1;
}

FILE* Socket::openStream() {
    if (connected < 0)
        return nullptr;
    // With a descriptor of its own, closing the stream leaves this socket's descriptor open.
    const int copy = fcntl(connected, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    FILE* stream = fdopen(copy, "w");
    // A failed fdopen does not take the descriptor over, so it is closed here.
    if (!stream)
        ::close(copy);
    return stream;
}

// ---- Descriptor operations
// ------------------------------------------------------------------------

void Socket::setNonBlocking() {
    if (connected >= 0)
        fcntl(connected, F_SETFL, fcntl(connected, F_GETFL) | O_NONBLOCK);
}

void Socket::clearFlags() {
    // Sets the status flags to 0 instead of removing one bit, so O_NONBLOCK goes together with
    // other settable flags.
    if (connected >= 0)
        fcntl(connected, F_SETFL, 0);
}

namespace {

int bufferSize(int fd, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    // Without a connection the descriptor is -1, the query fails and the result is -1. Linux
    // reports twice the size that was set, so 65536 reads back as 131072 when the system limit
    // allows it.
    return getsockopt(fd, SOL_SOCKET, option, &size, &length) == 0 ? size : -1;
}

}  // namespace

int Socket::getReceiveBufferSize() const {
    return bufferSize(connected, SO_RCVBUF);
}

int Socket::getSendBufferSize() const {
    return bufferSize(connected, SO_SNDBUF);
}

void Socket::setReceiveBufferSize(int size) {
    if (connected >= 0)
        setsockopt(connected, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void Socket::setSendBufferSize(int size) {
    if (connected >= 0)
        setsockopt(connected, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}
