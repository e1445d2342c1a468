// Base64 of a whole file with the toolkit's encoder and lenient decoder, for comparison with
// coreutils base64. "encode" loads the file into a Buffer and appends its Base64 text (without
// line breaks) to another, written in one go; "encode-out-stream" loads the file the same way and
// writes its text in blocks through one reused Buffer; "decode" takes the file in one call; the
// "-stream" forms feed it through in blocks, as coreutils does, so that memory is reused.
//   toolkit_base64_bench encode|encode-out-stream|decode|encode-stream|decode-stream <in> <out>
#include "Buffer.h"
#include "base64.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t blockBytes = 3 * 16384;
// Input bytes per block of streamed output: 256 KiB of text, which stays in the cache.
constexpr uint32_t textBlockInput = 3 * 65536;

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
    if (encode) {
        if (output.appendBase64(input.getData(), input.getLength()) != 255)
            return 1;
        return output.saveFile(out) == 255 ? 0 : 1;
    }
    uint32_t n = 0;
    std::unique_ptr<unsigned char[]> result(
        base64Decode((const char*)input.getData(), input.getLength(), &n));
    if (!result)
        return 1;
    output.attach(result.get(), n);
    return output.saveFile(out) == 255 ? 0 : 1;
}

// The whole file in one Buffer, its text made and written in blocks through another that is
// reused, so that the output never takes more memory than a block.
int encodeWholeInStreamedOut(const char* in, int out) {
    Buffer input;
    if (input.loadFile(in) != 255)
        return 1;
    Buffer text;
    text.reserve(textBlockInput / 3 * 4);
    for (uint32_t at = 0; at < input.getLength(); at += textBlockInput) {
        const uint32_t n = std::min(textBlockInput, input.getLength() - at);
        text.clear();
        if (text.appendBase64(input.getData() + at, n) != 255 || text.writeFd(out) != 255)
            return 1;
    }
    return 0;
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
    if (mode == "encode-out-stream" || mode == "encode-stream" || mode == "decode-stream") {
        int in = open(argv[2], O_RDONLY);
        int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int result = in < 0 || out < 0             ? 1
                     : mode == "encode-out-stream" ? encodeWholeInStreamedOut(argv[2], out)
                                                   : streamed(mode == "encode-stream", in, out);
        if (in >= 0)
            close(in);
        if (out >= 0 && close(out) != 0)
            result = 1;
        return result;
    }
    std::fprintf(stderr,
                 "usage: %s encode|encode-out-stream|decode|encode-stream|decode-stream in out\n",
                 argv[0]);
    return 2;
}
