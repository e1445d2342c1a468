// LZW of a whole file with the toolkit's compressor, for comparison with compress -b 12 and with
// qpdf's LZWDecode. "pdf" wraps an LZW stream as object 3 of a PDF file for qpdf to decode.
//   toolkit_lzw_bench compress|expand <in> <out>
//   toolkit_lzw_bench pdf <stream> <out.pdf>
#include "Buffer.h"
#include "LZW.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

bool load(const char* path, Buffer& b) {
    if (b.loadFile(path) != 255) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    return true;
}

bool save(const char* path, const unsigned char* bytes, uint64_t n) {
    Buffer out;
    out.attach(bytes, uint32_t(n));
    return out.saveFile(path) == 255;
}

int run(bool compressing, const char* in, const char* out) {
    Buffer input;
    if (!load(in, input))
        return 1;
    // The compressor writes at most 12 bits a byte; an expansion gets room for a ratio of 20.
    const uint64_t capacity =
        compressing ? uint64_t(input.getLength()) * 3 / 2 + 16 : uint64_t(input.getLength()) * 20;
    // Touched first, so that the timing does not count the first faults of fresh pages.
    std::unique_ptr<unsigned char[]> area(new unsigned char[capacity]());
    uint64_t length = capacity;
    LZW lzw;
    const auto start = std::chrono::steady_clock::now();
    const int result =
        compressing ? lzw.compressMemory(area.get(), &length, input.getData(), input.getLength())
                    : lzw.expandMemory(area.get(), &length, input.getData(), input.getLength());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t plain = compressing ? input.getLength() : length;
    std::printf("%s: %llu -> %llu bytes in %.3f s (%.1f MB/s of plain data)\n",
                compressing ? "compress" : "expand", (unsigned long long)input.getLength(),
                (unsigned long long)length, seconds, plain / seconds / 1e6);
    return result == 0 && save(out, area.get(), length) ? 0 : 1;
}

int pdf(const char* streamPath, const char* out) {
    Buffer stream;
    if (!load(streamPath, stream))
        return 1;
    std::string head = "%PDF-1.4\n";
    const size_t catalog = head.size();
    head += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const size_t pages = head.size();
    head += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const size_t object = head.size();
    head += "3 0 obj\n<< /Length " + std::to_string(stream.getLength()) +
            " /Filter /LZWDecode >>\nstream\n";
    std::string tail = "\nendstream\nendobj\n";
    const size_t xref = head.size() + stream.getLength() + tail.size();
    char entries[64];
    tail += "xref\n0 4\n0000000000 65535 f \n";
    for (size_t offset : {catalog, pages, object}) {
        std::snprintf(entries, sizeof entries, "%010zu 00000 n \n", offset);
        tail += entries;
    }
    tail += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    Buffer file;
    file.append(reinterpret_cast<const unsigned char*>(head.data()), uint32_t(head.size()));
    file.append(stream.getData(), stream.getLength());
    file.append(reinterpret_cast<const unsigned char*>(tail.data()), uint32_t(tail.size()));
    return file.saveFile(out) == 255 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const std::string mode = argv[1];
    if (mode == "compress" || mode == "expand")
        return run(mode == "compress", argv[2], argv[3]);
    if (mode == "pdf")
        return pdf(argv[2], argv[3]);
    return 2;
}
