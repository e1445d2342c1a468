// Splits arbitrary bytes as a MIME file, read from a memory file, into parts as the verification
// engine does. The reader must stay within its line areas and the file, whatever the lines say.
#include "Buffer.h"
#include "MimeReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("mime", MFD_CLOEXEC);
    check(fd >= 0 && write(fd, data, size) == ssize_t(size));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        MimeReader reader;
        check(reader.open(path.c_str()) == 255);
        size_t total = 0;
        for (int part = 0; part < 8 && reader.nextPart(); ++part) {
            Buffer b;
            reader.readPart(&b);
            total += b.getLength();
            check(reader.isBase64() == 0 || reader.isBase64() == 1 || reader.isBase64() == 255);
        }
        check(total <= size);
    }
    close(fd);
    return 0;
}
