#include "netFuzzing.h"

#include <sys/socket.h>
#include <unistd.h>

int peerThatSent(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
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
    if (done < size) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}
