// Digests of files and buffers, and Base64 of buffers and files, computed in memory.
#include "Buffer.h"
#include "ReplacingFile.h"
#include "TokenSession.h"
#include "base64Lines.h"
#include "cvCrypto.h"
#include "digests.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Computes digests and Base64 conversions wholly in memory before handing anything to the caller.
// Each entry point clears the session's last error, checks its arguments, builds the complete
// result in a local area and then copies it out or commits it to a file. A refused input therefore
// leaves the destination unwritten. Both Base64 functions choose the direction from a one-letter
// mode and share one conversion step, in which encoding cannot be refused but decoding can.
bool isMode(const char* mode, char lower) {
    return mode && (mode[0] == lower || mode[0] == lower - 'a' + 'A') && mode[1] == '\0';
}

// The Base64 text of the bytes (encoding) or the bytes of the text (decoding); false when the text
// does not decode.
bool recode(const unsigned char* in, size_t n, bool encoding, std::vector<unsigned char>* out) {
    if (!encoding)
        return base64FromLines(in, n, out);
    const std::string text = base64Lines(in, n);
    out->assign(text.begin(), text.end());
    return true;
}

}  // namespace

long cvDigest(const char* path, const unsigned char* buffer, size_t length, const char* algorithm,
              unsigned char* out, const char* format) {
    tokenSession().lastError = 0;
    const bool hex = format && std::strcmp(format, "HEX") == 0;
    if (!hex && !(format && std::strcmp(format, "BIN") == 0)) {
        printf("cvDigest: bad argument\n");
        return long(cvErrArgument);
    }
    openSslStart();
    const EVP_MD* md = digestByName(algorithm);
    if (!md) {
        printf("cvDigest: bad algorithm\n");
        return failWith(cvErrAlgorithm, -1L);
    }
    // A null buffer is accepted when the length is 0, which gives the digest of empty input. When
    // a path is given it wins and the buffer is ignored.
    if (!out || (!path && !buffer && length > 0))
        return failWith(cvErrArgument, -1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (path ? !digestFile(path, md, digest, &n, nullptr)
             : !digestBytes(buffer, length, md, digest, &n)) {
        printf("cvDigest: BIO_read_filename error\n");
        return failWith(cvErrReadFile, -1);
    }
    // There is no capacity argument, so out must have room for the chosen form: SHA-256 takes 32
    // bytes as "BIN" and 64 as "HEX".
    if (hex) {
        const std::string text = hexText(digest, n);
        std::memcpy(out, text.data(), text.size());
    } else {
        std::memcpy(out, digest, n);
    }
    return 0;
}

int cvBufferToBase64(const unsigned char* in, size_t length, unsigned char* out, size_t* outLength,
                     const char* mode) {
    tokenSession().lastError = 0;
    openSslStart();
    if (!outLength)
        return failWith(cvErrArgument, -1);
    // Empty input succeeds before the mode and the two buffers are looked at, so those may be null
    // or invalid here.
    if (length == 0) {
        *outLength = 0;
        return 0;
    }
    const bool encoding = isMode(mode, 'e');
    if ((!encoding && !isMode(mode, 'd')) || !in || !out)
        return failWith(cvErrArgument, -1);
    std::vector<unsigned char> result;
    if (!recode(in, length, encoding, &result)) {
        printf("cvBufferToBase64: Reading error\n");
        return failWith(cvErrInputFormat, -1);
    }
    // *outLength keeps the capacity on this failure and does not report the size needed. Encoding
    // 48 bytes needs 65: a line of 64 characters and its newline.
    if (result.size() > *outLength)
        return failWith(cvErrBufferOverflow, -1);
    std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return 0;
}

int cvBase64File(const char* inPath, const char* outPath, const char* mode) {
    openSslStart();
    tokenSession().lastError = 0;
    const bool encoding = isMode(mode, 'e');
    if ((!encoding && !isMode(mode, 'd')) || !inPath || !outPath)
        return failWith(cvErrArgument, -1);
    Buffer input;
    if (!input.loadFile(inPath))
        return failWith(cvErrReadFile, -1);
    std::vector<unsigned char> result;
    if (!recode(input.getData(), input.getLength(), encoding, &result))
        return failWith(cvErrInputFormat, -1);
    // Opened after the input has been read and converted, so a text that does not decode never
    // reaches the target. The new content takes the target's place at commit(), which is why its
    // result is checked along with the write.
    ReplacingFile output(outPath);
    if (!output.write(result.data(), result.size()) || !output.commit())
        return failWith(cvErrWriteFile, -1);
    return 0;
}
