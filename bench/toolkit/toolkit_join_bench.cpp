// Loads a streamed CMS signature (DER), walks to its encapsulated content with the header readers
// and joins the content's segments; prints the time taken and the peak memory, and checks the
// joined bytes against the signed file.
//   toolkit_join_bench <signed.der> <content>
#include "Buffer.h"
#include "ObjectIdentifier.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Steps down the fixed nesting of a CMS SignedData and leaves the position at the encapsulated
// OCTET STRING, where readOctetString() must start. The reads depend on each other's position, so
// the short-circuit order is the order of the fields.
bool walkToContent(Buffer& b) {
    uint32_t n;
    unsigned char definite, tag;
    ObjectIdentifier type, contentType;
    int32_t version;
    if (!b.readSequenceHeaderForm(&n, &definite) || !b.readObjectIdentifier(&type) ||
        !type.equalsText("1.2.840.113549.1.7.2") || !b.readHeaderForm(&tag, &n, &definite) ||
        tag != 0xA0 || !b.readSequenceHeaderForm(&n, &definite) || !b.readInteger(&version) ||
        !b.readSetHeader(&n))
        return false;
    // n is the length of the set of digest algorithms, whose content starts at the current
    // position; adding it skips the set unread.
    b.setPosition(b.getPosition() + n);
    return b.readSequenceHeaderForm(&n, &definite) && b.readObjectIdentifier(&contentType) &&
           b.readHeaderForm(&tag, &n, &definite) && tag == 0xA0;
}

bool sameAsFile(const unsigned char* bytes, uint32_t n, const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    static unsigned char chunk[1 << 16];
    uint64_t at = 0;
    bool same = true;
    // The bound is tested before memcmp, so a longer file ends the loop without reading past the
    // joined bytes. A shorter file, or a failed read, leaves at below n and fails the last test.
    for (ssize_t got; same && (got = read(fd, chunk, sizeof chunk)) > 0; at += uint64_t(got))
        same = at + uint64_t(got) <= n && std::memcmp(bytes + at, chunk, size_t(got)) == 0;
    close(fd);
    return same && at == n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s signed.der content\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    Buffer b;
    if (b.loadFile(argv[1]) != 255 || !walkToContent(b)) {
        std::fprintf(stderr, "cannot walk %s\n", argv[1]);
        return 1;
    }
    auto loaded = std::chrono::steady_clock::now();
    unsigned char* joined = nullptr;
    uint32_t n = 0;
    if (b.readOctetString(&joined, &n) != 1) {
        std::fprintf(stderr, "cannot join the content\n");
        return 1;
    }
    std::unique_ptr<unsigned char[]> owned(joined);
    auto done = std::chrono::steady_clock::now();
    // Taken before the comparison, so reading the second file can't raise the peak.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double peak = double(usage.ru_maxrss) * 1024.0;
    using seconds = std::chrono::duration<double>;
    // The last figure relates the peak to the signed file: 210 MiB for a 100 MiB file prints 2.10.
    std::printf("load %.3f s, join %.3f s, total %.3f s; peak memory %.1f MiB = %.2f x file\n",
                seconds(loaded - start).count(), seconds(done - loaded).count(),
                seconds(done - start).count(), peak / 1048576.0, peak / double(b.getLength()));
    // Checked after the figures are printed, so a mismatch shows in the exit status and on stderr.
    if (!sameAsFile(joined, n, argv[2])) {
        std::fprintf(stderr, "joined content differs from %s\n", argv[2]);
        return 1;
    }
    return 0;
}
