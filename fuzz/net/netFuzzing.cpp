#include "netFuzzing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "Socket.h"

int peerThatSent(const uint8_t* data, size_t size) {
    if (size > largestPeerInput)
        return -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int room = int(2 * largestPeerInput);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(pair[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(pair[1]);
    if (done < size)
        abort();
    return pair[0];
}

bool adoptPeerThatSent(Socket* socket, const uint8_t* data, size_t size) {
    const int fd = peerThatSent(data, size);
    if (fd < 0)
        return false;
    socket->setTimeout(1);
    socket->adopt(fd);
    return true;
}
