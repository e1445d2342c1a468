// Base64 of a whole file with the toolkit's encoder and lenient decoder, for comparison with
// coreutils base64. "encode" and "decode" take the file in one call; the "-stream" forms feed it
// through in blocks, as coreutils does, so that memory is reused instead of first touched.
//   toolkit_base64_bench encode|decode|encode-stream|decode-stream <in> <out>
#include "Buffer.h"
#include "base64.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t blockBytes = 3 * 16384;

bool writeAll(int fd, const void* data, size_t n) {
    Buffer block;
    block.attach(static_cast<const unsigned char*>(data), uint32_t(n));
    return block.writeFd(fd) == 255;
}

const struct AlphabetTable {
    unsigned char is[256] = {};
    AlphabetTable() {
        for (const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; *c;
             ++c)
            is[(unsigned char)*c] = 1;
    }
} alphabetTable;

bool isAlphabet(char c) {
    return alphabetTable.is[(unsigned char)c];
}

int wholeFile(bool encode, const char* in, const char* out) {
    Buffer input;
    if (input.loadFile(in) != 255)
        return 1;
    Buffer output;
    std::unique_ptr<unsigned char[]> result;
    uint32_t n = 0;
    if (encode) {
        result.reset((unsigned char*)base64Encode(input.getData(), input.getLength()));
        n = result ? uint32_t(std::strlen((const char*)result.get())) : 0;
    } else {
        result.reset(base64Decode((const char*)input.getData(), input.getLength(), &n));
    }
    if (!result)
        return 1;
    output.attach(result.get(), n);
    return output.saveFile(out) == 255 ? 0 : 1;
}

int streamed(bool encode, int in, int out) {
    std::string pending;
    std::unique_ptr<char[]> block(new char[blockBytes * 2]);
    for (;;) {
        ssize_t got = read(in, block.get(), blockBytes);
        if (got < 0)
            return 1;
        pending.append(block.get(), size_t(got));
        bool last = got == 0;
        // Encode whole groups of three bytes, decode whole groups of four characters; the rest
        // waits for the next block.
        size_t cut = pending.size();
        if (!last && encode) {
            cut -= cut % 3;
        } else if (!last) {
            size_t alphabet = 0;
            for (char c : pending)
                alphabet += isAlphabet(c);
            size_t keep = alphabet % 4;
            while (keep > 0 && cut > 0)
                keep -= isAlphabet(pending[--cut]) ? 1 : 0;
        }
        if (cut > 0) {
            if (encode) {
                std::unique_ptr<char[]> text(
                    base64Encode((const unsigned char*)pending.data(), uint32_t(cut)));
                if (!writeAll(out, text.get(), std::strlen(text.get())))
                    return 1;
            } else {
                uint32_t n = 0;
                std::unique_ptr<unsigned char[]> bytes(
                    base64Decode(pending.data(), uint32_t(cut), &n));
                if (bytes && !writeAll(out, bytes.get(), n))
                    return 1;
            }
            pending.erase(0, cut);
        }
        if (last)
            return pending.empty() || !encode ? 0 : 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc == 4 ? argv[1] : "";
    if (mode == "encode" || mode == "decode")
        return wholeFile(mode == "encode", argv[2], argv[3]);
    if (mode == "encode-stream" || mode == "decode-stream") {
        int in = open(argv[2], O_RDONLY);
        int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int result = in >= 0 && out >= 0 ? streamed(mode == "encode-stream", in, out) : 1;
        if (in >= 0)
            close(in);
        if (out >= 0 && close(out) != 0)
            result = 1;
        return result;
    }
    std::fprintf(stderr, "usage: %s encode|decode|encode-stream|decode-stream in out\n", argv[0]);
    return 2;
}
