/*
 * Waits on descriptors with a time limit, turns away descriptors that are too high, and resolves
 * host names to IPv4 addresses. The functions keep no state between calls.
 */
#include "socketSupport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace socketSupport {

int waitReady(int fd, short events, long seconds) {
    using Clock = std::chrono::steady_clock;
    // Fixed once before the loop, so a poll repeated after EINTR waits only for the time left.
    // Zero seconds still polls once, without blocking.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    for (;;) {
        int wait = -1;
        if (seconds >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, wait);
        if (n > 0)
            return 0;
        if (n == 0)
            return 60;
        if (errno != EINTR)
            return errno;
    }
}

bool keep(int fd) {
    if (fd < descriptorLimit)
        return true;
    // After a false result the number is no longer the caller's to use or close.
    close(fd);
    return false;
}

bool dottedAddress(const char* text, in_addr* address) {
    return inet_pton(AF_INET, text, address) == 1;
}

bool lookUp(const char* host, in_addr* address) {
    if (dottedAddress(host, address))
        return true;
    addrinfo hints{};
    // IPv4 only, as the result is read as a sockaddr_in; one socket type keeps an address from
    // being listed once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list)
        return false;
    *address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return true;
}

}  // namespace socketSupport
