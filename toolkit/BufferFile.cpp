// Whole-file input and output of Buffer, with advisory record locks, and PEM armour.
#include "Buffer.h"
#include "WipedArray.h"
#include "base64.h"
#include "largeRanges.h"
#include "primitives/base64.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns one descriptor and closes it on whichever path leaves the scope. Copying is deleted because
// two owners would close the same number twice. A negative number, as openFile gives on failure,
// is held but not closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Closes early so that the caller sees the result. Setting fd to -1 keeps the destructor from
    // closing the number again, which another thread may have been given by then.
    int close() {
        int result = ::close(fd);
        fd = -1;
        return result;
    }

private:
    int fd;
};

// Gives -1 for a null path and retries when a signal interrupts the open. O_CLOEXEC keeps the
// descriptor out of programs the process starts. The mode counts only when flags hold O_CREAT.
int openFile(const char* path, int flags, mode_t mode = 0) {
    if (!path)
        return -1;
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Blocks until the whole-file record lock of the given type is granted.
bool lockWholeFile(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 means up to the end of the file however far it grows, so bytes written later
    // are covered too.
    lock.l_len = 0;
    while (fcntl(fd, F_SETLKW, &lock) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// One read, repeated only when a signal interrupts it. It may give fewer bytes than asked, 0 at
// the end and -1 on an error, so callers have to check the count.
ssize_t readSome(int fd, void* to, size_t n) {
    ssize_t got;
    do
        got = ::read(fd, to, n);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t writeSome(int fd, const void* from, size_t n) {
    ssize_t put;
    do
        put = ::write(fd, from, n);
    while (put < 0 && errno == EINTR);
    return put;
}

// Moves on by what each write took, since a write may be partial. A write that takes nothing
// counts as a failure, so the loop cannot spin.
bool writeAll(int fd, const char* from, size_t n) {
    while (n > 0) {
        ssize_t put = writeSome(fd, from, n);
        if (put <= 0)
            return false;
        from += put;
        n -= size_t(put);
    }
    return true;
}

// Files move in reads and writes of up to this many bytes, so that a large file costs few
// system calls.
constexpr uint32_t largeIoBytes = 1u << 30;
// Reads past the size a file reported, and the read that finds the end, take this many bytes.
constexpr uint32_t spillBytes = 1u << 16;

// Bytes of a regular file from its offset on, when they are enough to be read in ranges by
// several threads; 0 otherwise.
uint64_t bytesForRanges(int fd, off_t* offset) {
    struct stat st;
    // Pipes and devices have no size to divide and cannot be read at an offset, so they are left
    // to the sequential loop.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        return 0;
    *offset = lseek(fd, 0, SEEK_CUR);
    if (*offset < 0 || *offset >= st.st_size)
        return 0;
    const uint64_t n = uint64_t(st.st_size - *offset);
    // Below two full ranges there is nothing to share between threads.
    return n >= 2 * largeRangeBytes ? n : 0;
}

bool fileSize(int fd, uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) < 0)
        return false;
    *size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    return true;
}

constexpr size_t pemLineLength = 64;
// A caller's label buffer therefore needs 64 bytes: 63 characters and the closing zero.
constexpr size_t maxLabelLength = 63;
constexpr size_t beginPrefixLength = 11;  // "-----BEGIN "

}  // namespace

// ---- Files --------------------------------------------------------------------------------------

unsigned char Buffer::readFd(int fd) {
    // Replaces the content with the bytes from the descriptor's current offset to the end. The
    // reported size only guides the allocation: whichever way the bulk was read, the loop below
    // goes on until a read returns 0, and only that is success.
    uint64_t size;
    // Lengths are held in 32 bits, so a larger file is refused before storage is reserved.
    if (fd < 0 || !fileSize(fd, &size) || size > UINT32_MAX)
        return 0;
    off_t offset = 0;
    uint64_t ranged = bytesForRanges(fd, &offset);
    // The threads reading the ranges fault their own pages in.
    if (capacity < size)
        reserveStorage(uint32_t(size), ranged == 0);
    ensureOwn(false);
    position = length = 0;
    // The size was taken twice, and the file may have grown in between. Ranges that would overrun
    // the storage are dropped for the sequential loop, which can grow it.
    if (ranged > capacity)
        ranged = 0;
    if (ranged && !readInRanges(fd, offset, uint32_t(ranged)))
        return 0;
    WipedArray<unsigned char> spill(nullptr, WipedDelete{secret ? spillBytes : 0});
    // With capacity 100 and a file of 100 bytes, the first read fills the storage, the second goes
    // to the spill and gets 0, and the call returns 255 without having grown.
    for (;;) {
        ssize_t got;
        if (length < capacity) {
            got = readSome(fd, own.get() + length, std::min(capacity - length, largeIoBytes));
            if (got > 0)
                length += uint32_t(got);
        } else {
            // More than the size said, or the end: read aside, so that the end costs no growth.
            if (!spill)
                spill.reset(new unsigned char[spillBytes]);
            got = readSome(fd, spill.get(), spillBytes);
            if (got > 0) {
                // Summed in 64 bits, as the 32-bit length would wrap.
                if (uint64_t(length) + uint64_t(got) > UINT32_MAX)
                    return 0;
                appendBytes(spill.get(), uint32_t(got));
            }
        }
        if (got == 0)
            return 255;
        if (got < 0)
            return 0;
    }
}

// Positioned reads leave the descriptor's own offset alone, so it is moved past the bytes that
// were read. The loop in readFd then continues from there, also when the ranges came up short.
unsigned char Buffer::readInRanges(int fd, off_t at, uint32_t n) {
    const RangesRead got =
        readLargeRanges(fd, at, own.get(), n, largeRangeBytes, largeRangeThreads(), ::pread);
    length = uint32_t(got.read);
    return !got.failed && lseek(fd, at + off_t(got.read), SEEK_SET) >= 0 ? 255 : 0;
}

unsigned char Buffer::loadFile(const char* path) {
    FileDescriptor fd(openFile(path, O_RDONLY));
    return fd.valid() ? readFd(fd.get()) : 0;
}

unsigned char Buffer::loadFileLocked(const char* path) {
    FileDescriptor fd(openFile(path, O_RDONLY));
    // A shared lock, so several readers can hold it while saveFileLocked waits. It lasts until the
    // descriptor closes, which is after readFd has finished.
    if (!fd.valid() || !lockWholeFile(fd.get(), F_RDLCK))
        return 0;
    return readFd(fd.get());
}

unsigned char Buffer::writeFd(int fd) {
    if (fd < 0)
        return 0;
    // The whole content is written, wherever the position stood. Afterwards the position equals
    // the number of bytes written.
    position = 0;
    // One write for an empty content too, as for any other.
    do {
        ssize_t put = writeSome(fd, data + position, std::min(length - position, largeIoBytes));
        // A write of no bytes returns 0, which is success only for an empty content. Otherwise 0
        // or a negative count is a failure.
        if (put <= 0)
            return length == 0 && put == 0 ? 255 : 0;
        position += uint32_t(put);
    } while (position < length);
    return 255;
}

unsigned char Buffer::saveFile(const char* path) {
    FileDescriptor fd(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid())
        return 0;
    unsigned char result = writeFd(fd.get());
    // A file system may report a failed write only at close, so a failing close turns a good
    // result into 0.
    return fd.close() == 0 ? result : 0;
}

unsigned char Buffer::saveFileLocked(const char* path) {
    // Truncating before the lock is held would show readers an empty file.
    FileDescriptor fd(openFile(path, O_WRONLY | O_CREAT, 0644));
    // An exclusive lock, so this waits for the readers in loadFileLocked. Closing the descriptor
    // releases it, hence the close comes after the write.
    if (!fd.valid() || !lockWholeFile(fd.get(), F_WRLCK) || ftruncate(fd.get(), 0) < 0)
        return 0;
    unsigned char result = writeFd(fd.get());
    return fd.close() == 0 ? result : 0;
}

// Returns 0 on success and -1 on failure, unlike the 255 and 0 of the other forms. A newly created
// file is open to its owner alone, and the position is left as it was.
int Buffer::saveFileBytewise(const char* path) {
    FileDescriptor fd(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd.valid())
        return -1;
    bool written = true;
    for (uint32_t i = 0; i < length && written; ++i)
        written = writeSome(fd.get(), data + i, 1) == 1;
    int closed = fd.close();
    return written ? closed : -1;
}

void Buffer::dump() const {
    for (uint32_t i = position; i < length; ++i)
        std::printf("%d ", data[i]);
    std::printf("\n");
}

unsigned char Buffer::appendFromFd(int fd, uint32_t n) {
    uint64_t size;
    // An element cannot be longer than the file that holds it, so a false length is refused before
    // storage is reserved for it.
    if (fd < 0 || !fileSize(fd, &size) || size < n || uint64_t(length) + n > UINT32_MAX)
        return 0;
    if (capacity < length + n)
        reserve(length + n);
    ensureOwn(true);
    // The caller has read one byte of the element already.
    lseek(fd, -1, SEEK_CUR);
    for (uint32_t remaining = n; remaining > 0;) {
        uint32_t chunk = std::min(remaining, largeIoBytes);
        ssize_t got = readSome(fd, own.get() + length, chunk);
        if (got > 0)
            length += uint32_t(got);
        // A short read ends the call as a failure, but the bytes that did arrive stay counted in
        // length.
        if (got != ssize_t(chunk))
            return 0;
        remaining -= chunk;
    }
    return 255;
}

// ---- PEM armour and Base64 ----------------------------------------------------------------------

unsigned char Buffer::appendBase64(const unsigned char* bytes, uint32_t n) {
    // Every group of up to 3 bytes becomes 4 characters: 10 bytes give 4 * (12 / 3) = 16. Worked
    // out in 64 bits so that the limit check cannot wrap.
    const uint64_t textLength = 4 * ((uint64_t(n) + 2) / 3);
    if (!bytes || uint64_t(length) + textLength > UINT32_MAX)
        return 0;
    // Growing replaces the storage the bytes may lie in.
    const bool inOwn = own && bytes >= own.get() && bytes < own.get() + ownSize;
    WipedArray<unsigned char> copy(nullptr, WipedDelete{secret ? n : 0});
    if (inOwn) {
        copy.reset(new unsigned char[n]);
        std::memcpy(copy.get(), bytes, n);
        bytes = copy.get();
    }
    char* text = reinterpret_cast<char*>(prepareWrite(uint32_t(textLength)));
    // Whole groups first, then the one or two bytes left over. For 10 bytes, 3 groups give 12
    // characters and the byte at offset 9 gives the last 4.
    char* end = nexa::primitives::base64EncodeGroups(bytes, n / 3, text);
    if (n % 3 != 0)
        nexa::primitives::base64EncodeTail(bytes + n - n % 3, n % 3, end);
    commitWrite(uint32_t(textLength));
    return 255;
}

unsigned char Buffer::writePemFd(int fd, const char* label) {
    if (!data)
        return 0;
    WipedArray<char> text(base64Encode(data, length));
    size_t textLength = std::strlen(text.get());
    // The length to wipe is known only once the text exists, so the deleter is told afterwards.
    text.get_deleter().bytes = secret ? textLength : 0;
    // Staged in blocks so that a large content is not held twice more. The stage never grows, so
    // that a secret one is wiped wherever it went.
    constexpr size_t stageBytes = 1024 * (pemLineLength + 2);
    // An upper bound for both armour lines: the literal counts its closing zero, and the END line
    // is two characters shorter than the BEGIN line.
    const size_t labelLines = label ? 2 * (std::strlen(label) + sizeof "-----BEGIN -----\r\n") : 0;
    std::string out;
    out.reserve(stageBytes + pemLineLength + 2 + labelLines);
    // Wipes before clearing, because clear only sets the size to 0 and leaves the characters in
    // memory. The wipe happens after a failed write as well.
    auto flush = [&] {
        const bool written = writeAll(fd, out.data(), out.size());
        if (secret)
            OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return written;
    };
    if (label)
        out.append("-----BEGIN ").append(label).append("-----\r\n");
    // 100 characters of Base64 give a line of 64 and one of 36. Without a label these lines are
    // all that is written.
    for (size_t at = 0; at < textLength; at += pemLineLength) {
        out.append(text.get() + at, std::min(pemLineLength, textLength - at)).append("\r\n");
        if (out.size() >= stageBytes && !flush())
            return 0;
    }
    if (label)
        out.append("-----END ").append(label).append("-----\r\n");
    return flush() ? 255 : 0;
}

// Without storage the file is left empty, and that is no failure.
unsigned char Buffer::savePemFile(const char* path, const char* label) {
    FileDescriptor fd(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid())
        return 0;
    unsigned char written = writePemFd(fd.get(), label);
    return (written || !data) && fd.close() == 0 ? 255 : 0;
}

unsigned char Buffer::readPemFd(int fd, char* labelOut) {
    if (fd < 0)
        return 0;
    // Text left from before, or only part of the file, is not this file's block.
    if (!readFd(fd)) {
        length = 0;
        return 0;
    }
    const char* text = (const char*)data;
    const uint32_t n = text ? length : 0;
    uint32_t i = 0;
    // Blank lines ahead of the armour are passed over. A first character other than a dash means
    // bare Base64, and labelOut is then left untouched.
    while (i < n && (text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (i < n && text[i] == '-') {
        uint32_t lineStart = i;
        while (i < n && text[i] != '\r' && text[i] != '\n')
            ++i;
        if (labelOut) {
            size_t copied = 0;
            // Takes the text between the prefix and the next dash, so "-----BEGIN
            // CERTIFICATE-----" gives "CERTIFICATE". A line shorter than the prefix gives an empty
            // label. The 64-bit index keeps the addition from wrapping.
            for (uint64_t j = uint64_t(lineStart) + beginPrefixLength; j < i && text[j] != '-'; ++j)
                if (copied < maxLabelLength)
                    labelOut[copied++] = text[j];
            labelOut[copied] = '\0';
        }
    }
    const char* body = text ? text + i : nullptr;
    // A dash is not in the Base64 alphabet, so the first one starts the END line. Without one the
    // body runs to the end.
    const void* dash = body ? std::memchr(body, '-', n - i) : nullptr;
    uint32_t bodyLength = dash ? uint32_t((const char*)dash - body) : n - i;
    uint32_t decodedLength = 0;
    WipedArray<unsigned char> decoded(base64Decode(body, bodyLength, &decodedLength));
    decoded.get_deleter().bytes = secret ? decodedLength : 0;
    ensureOwn(false);
    // A failed decode leaves the buffer empty, so that the armoured text cannot be taken for
    // decoded content.
    if (!decoded) {
        length = 0;
        return 0;
    }
    std::memcpy(own.get(), decoded.get(), decodedLength);
    length = decodedLength;
    position = 0;
    return 255;
}

unsigned char Buffer::loadPemFile(const char* path, char* labelOut) {
    FileDescriptor fd(openFile(path, O_RDONLY));
    return fd.valid() ? readPemFd(fd.get(), labelOut) : 0;
}

// Reads byte by byte and stops after the line holding the closing dash, so the descriptor is left
// at the start of what follows and a further call can read the next block.
unsigned char Buffer::readPemFdBytewise(int fd, char* labelOut) {
    uint64_t size;
    if (fd < 0 || !fileSize(fd, &size))
        return 0;
    if (capacity < size && size <= UINT32_MAX)
        reserve(uint32_t(size));
    ensureOwn(false);
    position = length = 0;
    auto next = [fd](char* c) { return readSome(fd, c, 1) == 1; };
    auto skipLine = [&next] {
        char c;
        while (next(&c) && c != '\n') {
        }
    };
    char c;
    do {
        if (!next(&c))
            return 0;
    } while (c == '\r' || c == '\n');
    if (c == '\0')
        return 0;
    if (c == '-') {
        bool lineOpen = true;
        // The first dash is already read, so ten characters remain of the prefix. A newline among
        // them ends the line early, and lineOpen then stops the body's first line from being
        // skipped.
        for (size_t k = 1; k < beginPrefixLength && lineOpen; ++k)
            lineOpen = next(&c) && c != '\n';
        size_t copied = 0;
        while (lineOpen && next(&c)) {
            if (c == '-' || c == '\r' || c == '\n') {
                // After a dash or carriage return the rest of the line is still to be skipped; a
                // newline has already ended it.
                lineOpen = c != '\n';
                break;
            }
            if (labelOut && copied < maxLabelLength)
                labelOut[copied++] = c;
        }
        if (labelOut)
            labelOut[copied] = '\0';
        if (lineOpen)
            skipLine();
    } else {
        // Without armour this first character already belongs to the Base64 text.
        appendByte((unsigned char)c);
    }
    while (next(&c)) {
        if (c == '-') {
            skipLine();
            break;
        }
        appendByte((unsigned char)c);
    }
    // base64DecodeText is given no length, so the text needs a closing zero.
    appendByte(0);
    uint32_t decodedLength = 0;
    WipedArray<unsigned char> decoded(base64DecodeText((const char*)data, &decodedLength));
    decoded.get_deleter().bytes = secret ? decodedLength : 0;
    if (!decoded)
        return 0;
    length = 0;
    appendBytes(decoded.get(), decodedLength);
    return 255;
}

unsigned char Buffer::loadPemFileBytewise(const char* path, char* labelOut) {
    FileDescriptor fd(openFile(path, O_RDONLY));
    return fd.valid() ? readPemFdBytewise(fd.get(), labelOut) : 0;
}

unsigned char Buffer::decodeBase64InPlace() {
    // Base64 of a DER SEQUENCE starts with M: the top six bits of its tag 0x30 are 001100, or 12,
    // the index of M. Other content is refused unchanged.
    if (length == 0 || !data || data[0] != 'M')
        return 0;
    ensureOwn(true);
    position = 0;
    uint32_t n = length;
    // Four characters give at most three bytes, so the output does not overtake the text still to
    // be read.
    bool decoded = base64DecodeInPlace((const char*)own.get(), own.get(), &n);
    length = n;
    return decoded ? 255 : 0;
}
