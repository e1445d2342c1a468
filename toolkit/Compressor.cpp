/*
 * Runs a subclass's compress() or expand() over memory or files. The public calls lead to
 * runMemory or runFiles, which reset the stream state, attach the input and output and go through
 * run(). The put methods choose by outputData: memory when it is set, the file when it is null.
 * That state belongs to the object, so one object can do only one run at a time.
 */
#include "Compressor.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

}  // namespace

Compressor::~Compressor() = default;

int Compressor::compress() {
    return 0;
}

int Compressor::expand() {
    return 0;
}

void Compressor::reset() {
    inputBits = 0;
    inputBitCount = 0;
    inputData = outputData = nullptr;
    inputLength = inputPosition = outputCapacity = outputCount = 0;
    inputFile = outputFile = nullptr;
    outputFull = false;
}

int Compressor::run(bool compressing) {
    return compressing ? compress() : expand();
}

int Compressor::runMemory(bool compressing, unsigned char* output, uint64_t* outputLength,
                          const unsigned char* input, uint64_t inputLength) {
    reset();
    static const unsigned char nothing = 0;
    // Null would select file input, so an absent input gets a real address with length 0.
    inputData = input ? input : &nothing;
    this->inputLength = input ? inputLength : 0;
    static unsigned char noRoom;
    // Likewise for the output: with capacity 0 the first byte put sets outputFull, and the call
    // returns -1.
    outputData = output ? output : &noRoom;
    outputCapacity = output ? *outputLength : 0;
    int result = run(compressing);
    *outputLength = outputCount;
    inputData = outputData = nullptr;
    return outputFull ? -1 : result;
}

int Compressor::compressMemory(unsigned char* output, uint64_t* outputLength,
                               const unsigned char* input, uint64_t inputLength) {
    return runMemory(true, output, outputLength, input, inputLength);
}

int Compressor::expandMemory(unsigned char* output, uint64_t* outputLength,
                             const unsigned char* input, uint64_t inputLength) {
    return runMemory(false, output, outputLength, input, inputLength);
}

int Compressor::runFiles(bool compressing, const char* outputPath, const char* inputPath) {
    reset();
    File input(inputPath ? std::fopen(inputPath, "rb") : nullptr);
    if (!input)
        return -1;
    // Opened only after the input, because "wb" empties an existing file.
    File output(outputPath ? std::fopen(outputPath, "wb") : nullptr);
    if (!output)
        return -1;
    inputFile = input.get();
    outputFile = output.get();
    int result = run(compressing);
    inputFile = outputFile = nullptr;
    // Buffered output may fail only when fclose flushes it, so its result counts. release() keeps
    // the deleter from closing the file twice.
    if (std::ferror(input.get()) || std::ferror(output.get()) || std::fclose(output.release()))
        return -1;
    return result;
}

int Compressor::compressFile(const char* outputPath, const char* inputPath) {
    return runFiles(true, outputPath, inputPath);
}

int Compressor::expandFile(const char* outputPath, const char* inputPath) {
    return runFiles(false, outputPath, inputPath);
}

void Compressor::putReversed(const unsigned char* bytes, int n) {
    if (!outputData) {
        while (n > 0)
            std::putc(bytes[--n], outputFile);
        return;
    }
    const uint64_t room = outputCapacity - outputCount;
    const int fitting = int(std::min<uint64_t>(room, uint64_t(n)));
    unsigned char* out = outputData + outputCount;
    // With n = 3 and room for 2, bytes[2] and bytes[1] are stored and outputFull is set.
    for (int i = 0; i < fitting; ++i)
        out[i] = bytes[n - 1 - i];
    outputCount += uint64_t(fitting);
    if (fitting < n)
        outputFull = true;
}

void Compressor::putBytes(const unsigned char* bytes, size_t n) {
    if (!outputData) {
        std::fwrite(bytes, 1, n, outputFile);
        return;
    }
    const size_t fitting = size_t(std::min<uint64_t>(outputCapacity - outputCount, n));
    std::memcpy(outputData + outputCount, bytes, fitting);
    outputCount += fitting;
    if (fitting < n)
        outputFull = true;
}
