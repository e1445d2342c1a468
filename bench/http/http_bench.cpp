// One CRL download through HttpClient, as curl does it:
//   http_bench URL OUT   downloads the body (DER as it came, Base64 decoded) and writes it to OUT
// The byte count goes to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Buffer.h"
#include "HttpClient.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: http_bench URL OUT\n");
        return 2;
    }
    HttpClient::setTimeout(60);
    Buffer body;
    if (!HttpClient::downloadContent(argv[1], &body)) {
        fprintf(stderr, "download failed\n");
        return 1;
    }
    // One write for the whole body, as curl writes what it receives.
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    for (uint32_t done = 0; done < body.getLength();) {
        const ssize_t n = write(fd, body.getData() + done, body.getLength() - done);
        if (n <= 0)
            return 1;
        done += uint32_t(n);
    }
    close(fd);
    fprintf(stderr, "%u\n", body.getLength());
    return 0;
}
