// The listening side of Socket, its process-wide registry, and Unix-domain streams.
#include "Socket.h"

#include "socketSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace socketSupport;

namespace {

// The socket owning each registered descriptor.
struct Registry {
    Socket* owner[descriptorLimit] = {};
    // Grows but does not shrink when a descriptor is unregistered, so scans up to it must skip
    // null owners. The -1 makes such a scan empty before the first registration.
    int highest = -1;
};

Registry& registry() {
    static Registry r;
    return r;
}

// sun_path holds 108 bytes with the terminator.
constexpr size_t maxUnixPath = sizeof(sockaddr_un::sun_path) - 1;

// A Unix-domain stream socket and the address of the path; -errno on failure (ENAMETOOLONG for a
// path that does not fit).
int unixSocket(const char* path, sockaddr_un* address) {
    // Tested before the strcpy below, which has no bound of its own: 107 characters still leave
    // room for the terminator, 108 are refused.
    if (strlen(path) > maxUnixPath)
        return -ENAMETOOLONG;
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    strcpy(address->sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
}

}  // namespace

void Socket::registerDescriptor(int fd) {
    Registry& r = registry();
    r.owner[fd] = this;
    if (fd > r.highest)
        r.highest = fd;
}

void Socket::unregisterDescriptor(int fd) {
    Registry& r = registry();
    // The owner test keeps a Socket from clearing an entry that another one has since taken. A
    // negative descriptor is ignored.
    if (fd >= 0 && r.owner[fd] == this)
        r.owner[fd] = nullptr;
}

// Takes over a fresh descriptor: on success it becomes the registered listener, and a failed bind,
// chmod or listen closes it and returns its errno.
int Socket::listenOn(int fd, const sockaddr* address, unsigned size, int backlog) {
    if (!keep(fd))
        return 9;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuseAddress, sizeof reuseAddress);
    int rc = 0;
    // The order matters: bind creates the file of a Unix path, chmod then narrows it to its owner,
    // and clients can connect only after listen. The chain stops at the first failure, so errno is
    // still that call's.
    if (bind(fd, address, size) != 0 ||
        (address->sa_family == AF_UNIX &&
         chmod(reinterpret_cast<const sockaddr_un*>(address)->sun_path, 0700) != 0) ||
        ::listen(fd, backlog) != 0)
        rc = errno;
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    listening = fd;
    registerDescriptor(fd);
    return 0;
}

int Socket::listen(int port, int backlog) {
    if (listening >= 0)
        return 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return listenOn(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, backlog);
}

int Socket::listenUnix(const char* path, int backlog) {
    if (listening >= 0)
        return 1;
    sockaddr_un address;
    const int fd = unixSocket(path, &address);
    // unixSocket returns its error negated, and callers get it back as a positive errno.
    if (fd < 0)
        return -fd;
    return listenOn(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, backlog);
}

int Socket::connectUnix(const char* path) {
    if (connected >= 0 || listening >= 0)
        return 1;
    sockaddr_un address;
    const int fd = unixSocket(path, &address);
    if (fd < 0)
        return -fd;
    if (!keep(fd))
        return 9;
    int rc;
    while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0) {
        rc = errno;
        ::close(fd);
        return rc;
    }
    connected = fd;
    strcpy(peer, "unixSocket");
    return 0;
}

// An existing connection counts as success, so it must be closed before the next client can be
// taken.
int Socket::accept() {
    if (connected >= 0)
        return 0;
    if (listening < 0)
        return 1;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int fd;
    while ((fd = accept4(listening, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC)) <
               0 &&
           errno == EINTR) {
    }
    if (fd < 0)
        return errno;
    if (!keep(fd))
        return 9;
    connected = fd;
    // The storage fits any address family, and only an IPv4 peer has an address to print.
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, peer, sizeof peer);
    else
        strcpy(peer, "unixSocket");
    return 0;
}

// Waits on all registered descriptors and returns the owner of the lowest ready one, or null on
// timeout or failure. Zero or negative seconds wait without limit; 5 becomes 5000 milliseconds.
Socket* Socket::pollListeners(int seconds) {
    Registry& r = registry();
    std::vector<pollfd> fds;
    for (int fd = 0; fd <= r.highest; ++fd)
        if (r.owner[fd])
            fds.push_back(pollfd{fd, POLLRDNORM, 0});
    int n;
    while ((n = poll(fds.data(), fds.size(), seconds > 0 ? seconds * 1000 : -1)) < 0 &&
           errno == EINTR) {
    }
    // Process-wide: writing to a connection the peer has closed then fails with EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    for (const pollfd& p : fds)
        if (n > 0 && p.revents)
            return r.owner[p.fd];
    return nullptr;
}

void Socket::closeListener() {
    if (listening < 0)
        return;
    // Comes before the close, because the kernel may give the freed number to another socket at
    // once.
    unregisterDescriptor(listening);
    fcntl(listening, F_SETFL, fcntl(listening, F_GETFL) | O_NONBLOCK);
    shutdown(listening, SHUT_RDWR);
    ::close(listening);
    listening = -1;
}

// Reads and discards what the peer still sends, until it ends the stream, an error occurs or a
// wait fails. Closing TCP with unread input sends a reset, which can destroy data the peer has not
// read yet.
void Socket::drainAndClose() {
    closeListener();
    unsigned char area[4096];
    while (connected >= 0 && waitReady(connected, POLLIN, timeout) == 0) {
        // MSG_DONTWAIT turns a false readiness report into EAGAIN, which returns to the timed wait
        // instead of blocking here.
        const ssize_t n = recv(connected, area, sizeof area, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    close();
}
