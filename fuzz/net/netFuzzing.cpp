/*
 * Turns a fuzz input into bytes waiting at one end of a local socket pair. The constructor sends
 * them all and shuts the writing side, so the reader meets the end of the stream after the last
 * byte. A descriptor of -1 stands for a skipped input and passes through handover and adoption as
 * such.
 */
#include "netFuzzing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "Socket.h"

namespace {

bool adoptClientEnd(Socket* socket, int fd) {
    if (fd < 0)
        return false;
    socket->setTimeout(1);
    socket->adopt(fd);
    return true;
}

}  // namespace

PeerThatSent::PeerThatSent(const uint8_t* data, size_t size) {
    if (size > largestPeerInput)
        return;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    client = pair[0];
    server = pair[1];
    // The whole input is sent before anyone reads, so without enough buffer space the blocking
    // send could wait forever.
    const int room = int(2 * largestPeerInput);
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(server, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            abort();
        done += size_t(n);
    }
    shutdown(server, SHUT_WR);
}

PeerThatSent::~PeerThatSent() {
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
}

int PeerThatSent::takeClientEnd() {
    const int fd = client;
    // Keeps the destructor from closing a descriptor the caller now owns.
    client = -1;
    return fd;
}

bool PeerThatSent::adoptInto(Socket* socket) {
    return adoptClientEnd(socket, takeClientEnd());
}

int peerThatSent(const uint8_t* data, size_t size) {
    static std::unique_ptr<PeerThatSent> latest;
    // The assignment destroys the previous pair, closing its server end.
    latest = std::make_unique<PeerThatSent>(data, size);
    return latest->takeClientEnd();
}

bool adoptPeerThatSent(Socket* socket, const uint8_t* data, size_t size) {
    return adoptClientEnd(socket, peerThatSent(data, size));
}
