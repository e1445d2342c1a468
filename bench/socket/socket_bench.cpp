// Loopback transfers through Socket, as socat -u does them:
//   socket_bench receive PORT PIECE   connects, reads with receiveIntoBuffer in pieces until the
//                                     peer closes, writes what came to standard output
//   socket_bench send PORT FILE PIECE connects and sends the file with send, read in pieces
// The byte count goes to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Buffer.h"
#include "Socket.h"

namespace {

bool writeAll(int fd, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

int receive(Socket& socket, uint32_t piece) {
    Buffer buffer(piece);
    unsigned long long total = 0;
    for (;;) {
        buffer.clear();
        // The last piece is shorter: take one byte at a time to find where the peer stopped.
        const int rc = socket.receiveIntoBuffer(&buffer, piece);
        if (rc == 1 && buffer.getLength() < piece) {
            total += buffer.getLength();
            writeAll(1, buffer.getData(), buffer.getLength());
            break;
        }
        if (rc != 0) {
            fprintf(stderr, "receive failed: %d\n", rc);
            return 1;
        }
        total += piece;
        if (!writeAll(1, buffer.getData(), piece))
            return 1;
    }
    fprintf(stderr, "%llu\n", total);
    return 0;
}

int send(Socket& socket, const char* path, uint32_t piece) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 1;
    std::unique_ptr<unsigned char[]> area(new unsigned char[piece]);
    unsigned long long total = 0;
    ssize_t n;
    while ((n = read(fd, area.get(), piece)) > 0) {
        if (const int rc = socket.send(area.get(), uint32_t(n))) {
            fprintf(stderr, "send failed: %d\n", rc);
            return 1;
        }
        total += uint64_t(n);
    }
    close(fd);
    fprintf(stderr, "%llu\n", total);
    return n < 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: socket_bench receive PORT PIECE | send PORT FILE PIECE\n");
        return 2;
    }
    const std::string mode = argv[1];
    Socket socket;
    if (socket.connect("127.0.0.1", atoi(argv[2])) != 0) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    if (mode == "receive")
        return receive(socket, uint32_t(atol(argv[3])));
    if (mode == "send" && argc == 5)
        return send(socket, argv[3], uint32_t(atol(argv[4])));
    return 2;
}
