// A byte-stream compressor over memory or files, with a bit reader that takes bits most significant
// first. Subclasses supply the compression and the expansion.
//
// Results: 0 on success; -1 when the output area is full (the area is filled to its size and
// nothing is written beyond it), when the input is not valid for the expander, or when a file
// cannot be opened or written. A file form that cannot open a file writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class Compressor {
public:
    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    virtual ~Compressor();

    // *outputLength is the size of the output area on entry and the number of bytes written on
    // return.
    int compressMemory(unsigned char* output, uint64_t* outputLength, const unsigned char* input,
                       uint64_t inputLength);
    int expandMemory(unsigned char* output, uint64_t* outputLength, const unsigned char* input,
                     uint64_t inputLength);
    // Reads the input file ("rb") and writes the output file ("wb").
    int compressFile(const char* outputPath, const char* inputPath);
    int expandFile(const char* outputPath, const char* inputPath);

protected:
    // The base versions do nothing and succeed.
    virtual int compress();
    virtual int expand();

    // The next input byte, or -1 at the end of the input.
    int getByte() {
        if (inputData)
            return inputPosition < inputLength ? inputData[inputPosition++] : -1;
        return std::getc(inputFile);
    }
    // The rest of a memory input, taken whole: the input is used up. Null for file input.
    const unsigned char* takeMemoryInput(uint64_t* length) {
        if (!inputData)
            return nullptr;
        *length = inputLength - inputPosition;
        const unsigned char* rest = inputData + inputPosition;
        inputPosition = inputLength;
        return rest;
    }
    // The next n bits (n at most 16) into *value; false when the input ends before all of them.
    bool getBits(int n, unsigned* value) {
        while (inputBitCount < n) {
            const int b = getByte();
            if (b < 0)
                return false;
            inputBits = (inputBits << 8) | unsigned(b);
            inputBitCount += 8;
        }
        inputBitCount -= n;
        *value = (inputBits >> inputBitCount) & ((1u << n) - 1);
        inputBits &= (1u << inputBitCount) - 1;
        return true;
    }

    void putByte(unsigned char b) {
        if (!outputData) {
            std::putc(b, outputFile);
        } else if (outputCount < outputCapacity) {
            outputData[outputCount++] = b;
        } else {
            outputFull = true;
        }
    }
    // The n bytes of a string stacked last byte first (at bytes[n - 1] down to bytes[0]).
    void putReversed(const unsigned char* bytes, int n);
    void putBytes(const unsigned char* bytes, size_t n);
    // Once the area is full the rest of the output is lost: the work can stop.
    bool outputLost() const { return outputFull; }

private:
    void reset();
    int run(bool compressing);
    int runFiles(bool compressing, const char* outputPath, const char* inputPath);
    int runMemory(bool compressing, unsigned char* output, uint64_t* outputLength,
                  const unsigned char* input, uint64_t inputLength);

    unsigned inputBits = 0;  // the bits not yet taken, in the low end
    int inputBitCount = 0;
    const unsigned char* inputData = nullptr;  // null for file input
    uint64_t inputLength = 0;
    uint64_t inputPosition = 0;
    std::FILE* inputFile = nullptr;
    unsigned char* outputData = nullptr;  // null for file output
    uint64_t outputCapacity = 0;
    uint64_t outputCount = 0;
    bool outputFull = false;
    std::FILE* outputFile = nullptr;
};
