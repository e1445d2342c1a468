// Splits a two-part .m7m as the verification engine does: each part read into its own buffer,
// a NUL appended and the Base64 decoded in place. Writes the decoded parts for checking.
//   toolkit_mime_bench <file.m7m> <part1 out> <part2 out>
#include "Buffer.h"
#include "MimeReader.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const auto start = std::chrono::steady_clock::now();
    MimeReader reader;
    if (reader.open(argv[1]) != 255)
        return 1;
    Buffer parts[2];
    for (Buffer& part : parts) {
        if (reader.nextPart() != 255)
            return 1;
        reader.readPart(&part);
        part.appendByte(0);
        if (part.decodeBase64InPlace() != 255)
            return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("split and decoded %u + %u bytes in %.3f s\n", parts[0].getLength(),
                parts[1].getLength(), seconds);
    return parts[0].saveFile(argv[2]) == 255 && parts[1].saveFile(argv[3]) == 255 ? 0 : 1;
}
