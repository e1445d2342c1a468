// Whole-file input and output of Buffer and its PEM armour, judged by openssl where it can, and the
// large ranges that files are read and storage is wiped in by several threads.
#include "Buffer.h"
#include "base64.h"
#include "largeRanges.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace peerkit;

namespace {

// Copies the whole content from its first byte, wherever the reading position stands.
Bytes contentOf(const Buffer& b) {
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// Masks off the file type, leaving the nine permission bits.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The mask can be read only by setting it, so it is put back at once. It belongs to the whole
// process: a file created by another thread in between would get no mask.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Closes its descriptor at the end of the scope, also when an ASSERT leaves the test early. A
// negative number from a failed open is skipped. Hand it on by reference or through get(), since a
// copy would close the same number a second time.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    int get() const { return fd; }

private:
    int fd;
};

// A certificate made by openssl, in DER and PEM.
struct Certificate {
    Bytes der;
    std::string pemPath;
};

// Both files live in dir, so the returned pemPath is good only as long as the caller keeps dir.
Certificate makeCertificate(const TempDir& dir) {
    TestSigner signer = makeTestSigner(dir);
    runOk({"openssl", "x509", "-in", signer.certificate, "-outform", "DER", "-out",
           dir.file("cert.der")});
    return {readFile(dir.file("cert.der")), signer.certificate};
}

}  // namespace

TEST(BufferFile, SaveAndLoadWholeFiles) {
    TempDir dir;
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    // An empty file, less than a page, whole pages, pages with a rest, and a size just past the
    // point where storage counts as large.
    for (uint32_t n : {0u, 100u, page, 2 * page, 3 * page + 17, BufferStorage::largeSize + 5}) {
        // One byte more is made and cut off again, so that for n = 0 the vector still has memory
        // and data() is not null.
        Bytes bytes = randomBytes(n + 1);
        bytes.resize(n);
        Buffer out;
        out.appendBytes(bytes.data(), n);
        std::string path = dir.file("file" + std::to_string(n));
        ASSERT_EQ(out.saveFile(path.c_str()), 255) << n;
        EXPECT_EQ(out.getPosition(), n);
        EXPECT_EQ(readFile(path), bytes) << n;
        EXPECT_EQ(fileMode(path), 0644 & ~currentUmask());

        // Starts with old content and an advanced position, to show that loading replaces the
        // content and goes back to position 0.
        Buffer in(7);
        in.appendByte('x');
        in.readByte();
        ASSERT_EQ(in.loadFile(path.c_str()), 255) << n;
        EXPECT_EQ(in.getPosition(), 0u);
        EXPECT_EQ(contentOf(in), bytes) << n;
        Buffer locked;
        ASSERT_EQ(locked.loadFileLocked(path.c_str()), 255) << n;
        EXPECT_EQ(contentOf(locked), bytes) << n;
    }
    // A path or descriptor that cannot be opened or read gives 0, the null path included.
    Buffer b;
    EXPECT_EQ(b.loadFile(dir.file("missing").c_str()), 0);
    EXPECT_EQ(b.loadFileLocked(dir.file("missing").c_str()), 0);
    EXPECT_EQ(b.loadFile(nullptr), 0);
    EXPECT_EQ(b.readFd(-1), 0);
    EXPECT_EQ(b.saveFile(dir.file("no/such/folder").c_str()), 0);
}

TEST(BufferFile, ShortWritesAreReported) {
    Buffer b;
    Bytes bytes = randomBytes(10000);
    b.appendBytes(bytes.data(), 10000);
    // Opening /dev/full succeeds and writing to it fails for want of space, so the result comes
    // from the write and not from the open.
    EXPECT_EQ(b.saveFile("/dev/full"), 0);
    EXPECT_EQ(b.saveFileLocked("/dev/full"), 0);
    EXPECT_EQ(b.writeFd(-1), 0);
}

TEST(BufferFile, ReadFdTakesMoreThanTheSizeSays) {
    // A pipe has no file size to go by, so the reader must go on until it meets the end, also
    // beyond the size where storage counts as large.
    for (uint32_t n : {50000u, BufferStorage::largeSize + 70000}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        Fd readEnd(fds[0]);
        Bytes bytes = randomBytes(n);
        // The pipe holds only a limited amount, so writing all of it before reading would block
        // forever. write may also take less than it is given, hence the loop.
        std::thread writer([&] {
            size_t at = 0;
            while (at < bytes.size()) {
                ssize_t put = write(fds[1], bytes.data() + at, bytes.size() - at);
                if (put <= 0)
                    break;
                at += size_t(put);
            }
            // The reader finds the end of the data only once the writing end is closed; without
            // this readFd would wait forever.
            close(fds[1]);
        });
        Buffer b(10);
        b.markSecret();
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that is not joined
        // yet, which ends the process.
        EXPECT_EQ(b.readFd(readEnd.get()), 255);
        writer.join();
        EXPECT_EQ(contentOf(b), bytes) << n;
    }
}

TEST(BufferFile, AFailedReadFails) {
    TempDir dir;
    writeFile(dir.file("f"), randomBytes(BufferStorage::largeSize + 1));
    writeFile(dir.file("large"), randomBytes(2 * largeRangeBytes + 1));
    // Each of these opens without trouble, so the failure comes from reading. The two file sizes
    // lead to different ways of reading, one after another and in ranges.
    struct Case {
        const char* name;
        std::string path;
        int flags;
    } cases[] = {
        {"a folder", dir.path().string(), O_RDONLY | O_DIRECTORY},
        {"a file open for writing only", dir.file("f"), O_WRONLY},
        {"a file read in ranges open for writing only", dir.file("large"), O_WRONLY},
    };
    for (const Case& c : cases) {
        Fd fd(open(c.path.c_str(), c.flags));
        ASSERT_GE(fd.get(), 0) << c.name;
        Buffer b;
        // The old bytes must not remain after a failed read, or a caller could take them for the
        // file's content.
        b.appendBytes((const unsigned char*)"old", 3);
        EXPECT_EQ(b.readFd(fd.get()), 0) << c.name;
        EXPECT_EQ(b.getLength(), 0u) << c.name;
    }
}

// The text is coreutils base64's without line breaks, appended after what the buffer holds, and
// the bytes may be the buffer's own.
TEST(BufferBase64, AppendedTextIsCoreutilsBase64) {
    TempDir dir;
    // The small sizes go through the three kinds of ending: one byte over gives "==", two give
    // "=", and a multiple of three gives no padding.
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 1000u, BufferStorage::largeSize + 2}) {
        const Bytes bytes = randomBytes(n);
        writeFile(dir.file("in"), bytes);
        // The option -w 0 turns off line wrapping, and with it the newline at the end, so the
        // output can be compared as it is.
        const std::string expected = runOk({"base64", "-w", "0", dir.file("in")});
        Buffer b;
        b.appendBytes((const unsigned char*)">", 1);
        // An empty vector may return a null pointer, so the empty case passes a valid pointer to
        // nothing instead.
        const unsigned char* from = n ? bytes.data() : (const unsigned char*)"";
        ASSERT_EQ(b.appendBase64(from, n), 255) << n;
        EXPECT_EQ(std::string((const char*)b.getData(), b.getLength()), ">" + expected) << n;

        if (n == 0)
            continue;
        Buffer own;
        own.markSecret();
        own.appendBytes(bytes.data(), n);
        // The source lies in the very storage that has to grow for the text. Its bytes must stay
        // readable until they are encoded, even if growing moves them, and the buffer is marked
        // secret as well.
        ASSERT_EQ(own.appendBase64(own.getData(), n), 255) << n;
        EXPECT_EQ(std::string((const char*)own.getData() + n, own.getLength() - n), expected) << n;
    }
    Buffer b;
    EXPECT_EQ(b.appendBase64(nullptr, 3), 0);
    EXPECT_EQ(b.getLength(), 0u);
}

TEST(BufferFile, ReadFdReplacesAttachedMemoryWithoutWritingIt) {
    TempDir dir;
    writeFile(dir.file("f"), "file content that is longer than the attached bytes");
    // The file is longer than these 8 bytes, so reading it into the attached memory would run past
    // the caller's array; the buffer has to switch to storage of its own.
    unsigned char caller[] = "attached";
    Buffer b;
    b.attach(caller, 8);
    ASSERT_EQ(b.loadFile(dir.file("f").c_str()), 255);
    EXPECT_EQ(std::string((const char*)b.getData(), b.getLength()),
              "file content that is longer than the attached bytes");
    EXPECT_STREQ((const char*)caller, "attached");
}

TEST(BufferFile, SaveBytewise) {
    TempDir dir;
    Buffer b;
    b.appendBytes((const unsigned char*)"sealed", 6);
    std::string path = dir.file("bytewise");
    // Success is 0 and failure -1 here, not 255 and 0 as with saveFile, and the file is created
    // for its owner alone.
    EXPECT_EQ(b.saveFileBytewise(path.c_str()), 0);
    EXPECT_EQ(readFile(path), bytesOf("sealed"));
    EXPECT_EQ(fileMode(path), 0600 & ~currentUmask());
    EXPECT_EQ(b.saveFileBytewise(dir.file("no/such/folder").c_str()), -1);
    EXPECT_EQ(b.saveFileBytewise("/dev/full"), -1);
}

TEST(BufferFile, AppendFromFdStepsBackOneByte) {
    TempDir dir;
    Bytes bytes = randomBytes(10000);
    writeFile(dir.file("f"), bytes);
    struct Case {
        uint32_t alreadyRead;  // bytes the caller read before
        uint32_t n;
        unsigned char result;
        uint32_t appended;
    } cases[] = {
        {1, 4, 255, 4},
        {1, 9000, 255, 9000},
        {1, 10000, 255, 10000},
        {2, 10000, 0, 9999},  // the file ends before n bytes came
    };
    // The descriptor is moved back one byte first, so the last byte the caller read is appended
    // again. After 1 byte read, n = 4 appends bytes 0 to 3. After 2, reading starts at byte 1,
    // only 9999 bytes are left of the 10000 wanted, and those stay appended though the result is
    // 0.
    for (const auto& c : cases) {
        Fd fd(open(dir.file("f").c_str(), O_RDONLY));
        unsigned char skipped[2];
        ASSERT_EQ(read(fd.get(), skipped, c.alreadyRead), ssize_t(c.alreadyRead));
        Buffer b;
        // A byte already present, to show that the file's bytes are added behind the content and
        // do not replace it.
        b.appendByte('>');
        EXPECT_EQ(b.appendFromFd(fd.get(), c.n), c.result) << c.n;
        ASSERT_EQ(b.getLength(), 1 + c.appended);
        Bytes expected{'>'};
        expected.insert(expected.end(), bytes.begin() + (c.alreadyRead - 1),
                        bytes.begin() + (c.alreadyRead - 1 + c.appended));
        EXPECT_EQ(contentOf(b), expected);
    }
    Fd fd(open(dir.file("f").c_str(), O_RDONLY));
    Buffer b;
    // Nothing has been read yet, so there is no byte to step back to: the call fails before
    // appending anything.
    EXPECT_EQ(b.appendFromFd(fd.get(), 10001), 0);
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_EQ(b.appendFromFd(-1, 1), 0);
}

TEST(BufferPem, LinesOf64WithCrLf) {
    TempDir dir;
    // Three bytes make four characters: 48 bytes fill one line of 64, 49 give 68 characters and so
    // a second line of 4. A null label leaves out the BEGIN and END lines, and no bytes leave
    // nothing but those two.
    struct Case {
        uint32_t n;
        const char* label;
        std::vector<size_t> lineLengths;
    } cases[] = {
        {48, "X", {64}},     {49, "X", {64, 4}}, {96, "LONGER LABEL", {64, 64}},
        {10, nullptr, {16}}, {0, "EMPTY", {}},
    };
    for (const auto& c : cases) {
        Bytes bytes = randomBytes(c.n + 1);
        // The argument gives the buffer storage even when no byte is appended, so the EMPTY case
        // still writes its two label lines, unlike the buffer without storage further down.
        Buffer b(4);
        b.appendBytes(bytes.data(), c.n);
        std::string path = dir.file("pem");
        ASSERT_EQ(b.savePemFile(path.c_str(), c.label), 255);
        Bytes file = readFile(path);
        std::string text(file.begin(), file.end());
        // base64Encode returns one unbroken text in an array the caller frees; the expected lines
        // are cut from it one after another.
        std::unique_ptr<char[]> body(base64Encode(bytes.data(), c.n));
        std::string expected;
        if (c.label)
            expected += std::string("-----BEGIN ") + c.label + "-----\r\n";
        size_t at = 0;
        for (size_t len : c.lineLengths) {
            expected += std::string(body.get() + at, len) + "\r\n";
            at += len;
        }
        if (c.label)
            expected += std::string("-----END ") + c.label + "-----\r\n";
        EXPECT_EQ(text, expected) << c.n;
    }
    // Without storage nothing is written, though the file was opened.
    Buffer empty;
    EXPECT_EQ(empty.writePemFd(1, "X"), 0);
    // For the buffer without storage savePemFile still answers 255, while writePemFd above answers
    // 0, and an empty file is left behind.
    EXPECT_EQ(empty.savePemFile(dir.file("none").c_str(), "X"), 255);
    EXPECT_TRUE(readFile(dir.file("none")).empty());
    // A write that fails is reported, not taken for a saved file.
    Buffer full;
    full.appendBytes(randomBytes(100).data(), 100);
    EXPECT_EQ(full.savePemFile("/dev/full", "X"), 0);
    // The same failure through a descriptor opened here, so that writePemFd itself is seen to
    // report it and not just savePemFile.
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(full.writePemFd(fd, "X"), 0);
    close(fd);
}

TEST(BufferPem, OpensslReadsOurCertificatePem) {
    TempDir dir;
    Certificate cert = makeCertificate(dir);
    Buffer b;
    b.appendBytes(cert.der.data(), uint32_t(cert.der.size()));
    ASSERT_EQ(b.savePemFile(dir.file("ours.pem").c_str(), "CERTIFICATE"), 255);
    // openssl converts our PEM back to DER; equal bytes mean that it accepts the label lines, the
    // CR LF line ends and the base64 between them.
    runOk({"openssl", "x509", "-in", dir.file("ours.pem"), "-outform", "DER", "-out",
           dir.file("back.der")});
    EXPECT_EQ(readFile(dir.file("back.der")), cert.der);
}

TEST(BufferPem, OpensslPemAndBareBase64LoadBackToDer) {
    TempDir dir;
    Certificate cert = makeCertificate(dir);
    // openssl base64 breaks its text into lines but writes no BEGIN or END, so this is the form
    // without a label.
    std::string bare = runOk({"openssl", "base64", "-in", dir.file("cert.der")});
    writeFile(dir.file("bare.b64"), bare);
    Bytes pem = readFile(cert.pemPath);
    // Blank lines in front of the BEGIN line must be skipped.
    writeFile(dir.file("lf.pem"), "\n\n" + std::string(pem.begin(), pem.end()));
    struct Case {
        std::string path;
        const char* label;  // null: the label area stays untouched
    } cases[] = {
        {cert.pemPath, "CERTIFICATE"},
        {dir.file("lf.pem"), "CERTIFICATE"},
        {dir.file("bare.b64"), nullptr},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            char label[64];
            // A known text in the label area shows whether the reader wrote there at all: for bare
            // base64 it must not.
            std::strcpy(label, "untouched");
            Buffer b(16);
            unsigned char result = bytewise ? b.loadPemFileBytewise(c.path.c_str(), label)
                                            : b.loadPemFile(c.path.c_str(), label);
            ASSERT_EQ(result, 255) << c.path << " " << bytewise;
            EXPECT_EQ(contentOf(b), cert.der) << c.path << " " << bytewise;
            EXPECT_EQ(b.getPosition(), 0u);
            EXPECT_STREQ(label, c.label ? c.label : "untouched") << c.path << " " << bytewise;
            // The label area is optional; passing null must not change what is decoded.
            Buffer noLabel;
            ASSERT_EQ(bytewise ? noLabel.loadPemFileBytewise(c.path.c_str(), nullptr)
                               : noLabel.loadPemFile(c.path.c_str(), nullptr),
                      255);
            EXPECT_EQ(contentOf(noLabel), cert.der);
        }
    }
}

TEST(BufferPem, BytewiseReaderTakesOneBlockAtATime) {
    TempDir dir;
    Certificate first = makeCertificate(dir);
    Bytes second = randomBytes(300);
    Buffer b;
    b.appendBytes(second.data(), uint32_t(second.size()));
    ASSERT_EQ(b.savePemFile(dir.file("second.pem").c_str(), "RSA PRIVATE KEY"), 255);
    Bytes joined = readFile(first.pemPath);
    Bytes more = readFile(dir.file("second.pem"));
    joined.insert(joined.end(), more.begin(), more.end());
    writeFile(dir.file("both.pem"), joined);

    // Both blocks are read through one descriptor, so the reader must not take anything past the
    // first END line: bytes read too far would be missing from the second block.
    Fd fd(open(dir.file("both.pem").c_str(), O_RDONLY));
    char label[64];
    Buffer in;
    ASSERT_EQ(in.readPemFdBytewise(fd.get(), label), 255);
    EXPECT_EQ(contentOf(in), first.der);
    EXPECT_STREQ(label, "CERTIFICATE");
    // The same buffer is used again and must hold the second block alone, not both in a row. A
    // third call finds no block and gives 0.
    ASSERT_EQ(in.readPemFdBytewise(fd.get(), label), 255);
    EXPECT_EQ(contentOf(in), second);
    EXPECT_STREQ(label, "RSA PRIVATE KEY");
    EXPECT_EQ(in.readPemFdBytewise(fd.get(), label), 0);
}

TEST(BufferPem, LongLabelsAreCut) {
    TempDir dir;
    std::string longLabel(100, 'L');
    Buffer b;
    b.appendBytes((const unsigned char*)"abc", 3);
    ASSERT_EQ(b.savePemFile(dir.file("p").c_str(), longLabel.c_str()), 255);
    for (bool bytewise : {false, true}) {
        char label[64];
        // Filled without any NUL, so the terminator has to come from the reader. An area of 64
        // leaves room for 63 characters of the label's 100.
        std::memset(label, '#', sizeof label);
        Buffer in;
        ASSERT_EQ(bytewise ? in.loadPemFileBytewise(dir.file("p").c_str(), label)
                           : in.loadPemFile(dir.file("p").c_str(), label),
                  255);
        EXPECT_EQ(std::string(label), std::string(63, 'L'));
    }
}

TEST(BufferPem, FailedDecodingLeavesWhatTheFormSays) {
    TempDir dir;
    writeFile(dir.file("bad.pem"), "-----BEGIN X-----\r\n!!!!\r\n-----END X-----\r\n");
    Buffer b;
    // "!!!!" has no character of the base64 alphabet. After the failure this reader leaves an
    // empty buffer, while the bytewise one below keeps the text it collected.
    EXPECT_EQ(b.loadPemFile(dir.file("bad.pem").c_str(), nullptr), 0);
    EXPECT_EQ(b.getLength(), 0u);
    Buffer bytewise;
    EXPECT_EQ(bytewise.loadPemFileBytewise(dir.file("bad.pem").c_str(), nullptr), 0);
    // The collected text (with its terminating NUL) stays.
    EXPECT_EQ(std::string((const char*)bytewise.getData(), bytewise.getLength()),
              std::string("!!!!\r\n") + '\0');
    writeFile(dir.file("empty"), "");
    EXPECT_EQ(b.loadPemFileBytewise(dir.file("empty").c_str(), nullptr), 0);
    EXPECT_EQ(b.loadPemFile(dir.file("missing").c_str(), nullptr), 0);
    EXPECT_EQ(b.readPemFd(-1, nullptr), 0);
}

TEST(BufferPem, UnreadableFileIsNoBlock) {
    TempDir dir;
    // A sparse file beyond what a buffer holds, and a descriptor that is not open.
    Fd large(open(dir.file("large").c_str(), O_RDWR | O_CREAT, 0600));
    // 5 GiB is more than a 32-bit length can express. ftruncate only sets the size, so the file
    // takes up hardly any disk space.
    ASSERT_EQ(ftruncate(large.get(), off_t(5) << 30), 0);
    // Duplicating and closing gives a number that was valid a moment ago and is no longer open,
    // unlike -1, which never is.
    int closed = dup(large.get());
    ASSERT_GE(closed, 0);
    close(closed);
    for (int fd : {large.get(), closed}) {
        SCOPED_TRACE(fd);
        // Base64 text left in the buffer from before must not pass for the file's content.
        Buffer b;
        // "TWFu" is valid base64 for "Man", so if the failed read left it in place, decoding would
        // succeed and return 255 for a file that was never read.
        b.appendBytes((const unsigned char*)"TWFu", 4);
        EXPECT_EQ(b.readPemFd(fd, nullptr), 0);
        EXPECT_EQ(b.getLength(), 0u);
    }
}

TEST(BufferPem, DecodeBase64InPlace) {
    TempDir dir;
    Certificate cert = makeCertificate(dir);
    std::string text = runOk({"openssl", "base64", "-in", dir.file("cert.der")});
    // A certificate starts with the byte 0x30, whose upper six bits are 12, the letter M in
    // base64.
    ASSERT_EQ(text[0], 'M');
    Buffer b;
    b.appendBytes((const unsigned char*)text.data(), uint32_t(text.size()));
    // As the MIME reader hands a part over: with a terminating NUL.
    b.appendByte(0);
    // Moves the position to 1, so that the check for 0 after decoding means something.
    b.readByte();
    ASSERT_EQ(b.decodeBase64InPlace(), 255);
    EXPECT_EQ(b.getPosition(), 0u);
    EXPECT_EQ(contentOf(b), cert.der);

    // DER itself is left alone.
    EXPECT_EQ(b.decodeBase64InPlace(), 0);
    EXPECT_EQ(contentOf(b), cert.der);

    // Attached text is decoded into own storage.
    Bytes attachedText = bytesOf(text);
    const Bytes original = attachedText;
    Buffer attached;
    attached.attach(attachedText.data(), uint32_t(attachedText.size()));
    ASSERT_EQ(attached.decodeBase64InPlace(), 255);
    EXPECT_EQ(contentOf(attached), cert.der);
    // Decoding in place would have overwritten the caller's text, which the buffer only borrows.
    EXPECT_EQ(attachedText, original);

    Buffer broken;
    // Padding in the middle makes this undecodable. Text that fails leaves an empty buffer,
    // whereas the DER above, not taken for base64 at all, stayed as it was.
    broken.appendBytes((const unsigned char*)"MII=x", 5);
    EXPECT_EQ(broken.decodeBase64InPlace(), 0);
    EXPECT_EQ(broken.getLength(), 0u);
    Buffer empty;
    EXPECT_EQ(empty.decodeBase64InPlace(), 0);
}

// ---- Large ranges shared out among threads: every byte in one range, files read in ranges as one
// read after another reads them, and wiping that leaves no byte behind.

namespace {

constexpr size_t page = 4096;

// Sizes around the points where the ranges split, for ranges of at least minRange bytes.
std::vector<size_t> sizesAround(size_t minRange) {
    // Each multiple of minRange is where one more range becomes possible. The sizes lie one byte
    // below, on and one above it, and a page and 7 bytes past it, so that the end falls inside a
    // page.
    std::vector<size_t> sizes = {0, 1, page - 1, page, page + 1};
    for (size_t k = 1; k <= 5; ++k)
        for (size_t n : {k * minRange - 1, k * minRange, k * minRange + 1, k * minRange + page + 7})
            sizes.push_back(n);
    return sizes;
}

// A pread that goes wrong at one offset of the file: from there on it fails, or finds the end;
// every other call is first interrupted once.
struct Mishap {
    off_t at = 0;
    bool fails = false;
};
// Shared with preadWithMishap, which is passed as a plain function and can carry no state. It is
// set before the read starts its threads and only read while they run.
Mishap mishap;
// Guards the list below, as several threads come through preadWithMishap at once.
std::mutex interruptedLock;
std::vector<off_t> interrupted;

ssize_t preadWithMishap(int fd, void* to, size_t n, off_t at) {
    {
        std::lock_guard<std::mutex> hold(interruptedLock);
        // The first call at each offset fails with EINTR and is noted; a retry at the same offset
        // finds its entry and goes on. A reader that took EINTR for a real error would stop here.
        if (std::find(interrupted.begin(), interrupted.end(), at) == interrupted.end()) {
            interrupted.push_back(at);
            errno = EINTR;
            return -1;
        }
    }
    // Any read that starts within one page from the mishap meets it: as an error with EIO, or as a
    // 0, which means the end of the file.
    if (at >= mishap.at && at < mishap.at + off_t(page)) {
        errno = EIO;
        return mishap.fails ? -1 : 0;
    }
    // Short reads that stop at the mishap, so that it is met at its very offset.
    if (at < mishap.at && at + off_t(n) > mishap.at)
        n = size_t(mishap.at - at);
    // At most three pages and 5 bytes per call, less than one range of four pages, so each range
    // needs several reads and goes on from offsets that are not on a page boundary.
    return pread(fd, to, std::min<size_t>(n, 3 * page + 5), at);
}

}  // namespace

TEST(LargeRanges, EveryByteLiesInExactlyOneRange) {
    const size_t minRange = 4 * page;
    for (unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
        for (size_t n : sizesAround(minRange)) {
            // One counter per byte, atomic because the ranges run on several threads.
            std::vector<std::atomic<int>> seen(n);
            std::atomic<int> ranges{0};
            forEachLargeRange(n, minRange, threads, [&](size_t from, size_t to) {
                ++ranges;
                // Ranges start on page boundaries, so no two threads work in the same page of the
                // area, counted from its start.
                EXPECT_EQ(from % page, 0u);
                EXPECT_LE(to, n);
                for (size_t i = from; i < to; ++i)
                    ++seen[i];
            });
            // A byte left out counts 0 and one done twice counts 2, so both lower this number.
            const auto once = std::count_if(seen.begin(), seen.end(),
                                            [](const std::atomic<int>& s) { return s == 1; });
            EXPECT_EQ(size_t(once), n) << n << " bytes, " << threads << " threads";
            // No more ranges than threads, and none made by splitting below minRange: 2 * minRange
            // - 1 bytes stay in one range. Even n = 0 calls the work once, with an empty range.
            EXPECT_LE(ranges, int(std::max<size_t>(1, std::min<size_t>(threads, n / minRange))));
            EXPECT_GE(ranges, 1);
        }
    }
}

// Work whose copy for the k-th thread started throws, as a thread's state does when there is no
// memory for it: that range and the later ones are the caller's, and no range is lost or done
// twice.
struct FailingThreadStart {
    // Kept behind a shared_ptr, because the work itself is copied for the threads and all copies
    // must count in one place.
    struct State {
        std::atomic<int> copies{0};
        int failAt = 0;
        std::vector<std::atomic<int>> seen;
        explicit State(size_t n, int failAt) : failAt(failAt), seen(n) {}
    };
    std::shared_ptr<State> state;

    explicit FailingThreadStart(std::shared_ptr<State> s) : state(std::move(s)) {}
    FailingThreadStart(const FailingThreadStart& other) : state(other.state) {
        // While failAt is 0 the copies are not even counted, so setting up the work leaves the
        // counter untouched.
        if (state->failAt > 0 && ++state->copies == state->failAt)
            throw std::bad_alloc();
    }
    void operator()(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i)
            ++state->seen[i];
    }
};

TEST(LargeRanges, AThreadThatCannotStartLeavesItsRangesToTheCaller) {
    const size_t minRange = 4 * page;
    // Room for four ranges. With one of them done by the caller, three threads are left to start,
    // hence the failures at 1, 2 and 3.
    const size_t n = 4 * minRange + 3;
    for (int failAt : {1, 2, 3}) {
        auto state = std::make_shared<FailingThreadStart::State>(n, 0);
        // Wrapping the object in std::function copies it, so the failure is armed only on the next
        // line; otherwise those copies would use up the count.
        const std::function<void(size_t, size_t)> work{FailingThreadStart(state)};
        state->failAt = failAt;
        EXPECT_NO_THROW(forEachLargeRange(n, minRange, 4, work)) << failAt;
        // After the failed start no further copy was made, so no other thread was tried and the
        // caller did the rest.
        EXPECT_EQ(state->copies.load(), failAt) << failAt;
        const auto once = std::count_if(state->seen.begin(), state->seen.end(),
                                        [](const std::atomic<int>& s) { return s == 1; });
        EXPECT_EQ(size_t(once), n) << failAt;
    }
}

TEST(LargeRanges, FilesReadInRangesHoldTheFileBytes) {
    TempDir dir;
    const size_t minRange = 4 * page;
    for (size_t n : sizesAround(minRange)) {
        // 33 bytes in front of the wanted part keep file offsets and memory offsets apart; mixing
        // them up would show in the bytes.
        const Bytes bytes = randomBytes(n + 33);
        writeFile(dir.file("f"), bytes);
        Fd fd(open(dir.file("f").c_str(), O_RDONLY));
        for (unsigned threads : {1u, 3u, 4u}) {
            // Filled with a value other than zero, so that a byte the read never wrote stands out.
            Bytes into(n, 0xEE);
            const RangesRead got =
                readLargeRanges(fd.get(), 33, into.data(), n, minRange, threads, ::pread);
            EXPECT_FALSE(got.failed) << n;
            EXPECT_EQ(got.read, n) << n;
            EXPECT_EQ(into, Bytes(bytes.begin() + 33, bytes.end())) << n << " " << threads;
        }
    }
}

// A range that fails or finds the end early ends what is read there, whatever the others read;
// the bytes the later ranges read are zeroed.
TEST(LargeRanges, AShortOrFailedRangeEndsTheRead) {
    TempDir dir;
    const size_t minRange = 4 * page;
    const size_t n = 4 * minRange;
    const Bytes bytes = randomBytes(n);
    writeFile(dir.file("f"), bytes);
    Fd fd(open(dir.file("f").c_str(), O_RDONLY));
    // Offsets at the start, inside and at the end of the ranges.
    for (off_t at : {off_t(0), off_t(page), off_t(minRange), off_t(minRange + 2 * page),
                     off_t(3 * minRange), off_t(n - page)}) {
        for (bool fails : {false, true}) {
            // Set before each read, and the list of interrupted offsets is emptied, so that every
            // round meets its interruptions afresh.
            mishap = {at, fails};
            interrupted.clear();
            Bytes into(n, 0xEE);
            const RangesRead got =
                readLargeRanges(fd.get(), 0, into.data(), n, minRange, 4, preadWithMishap);
            // Only the unbroken run from the start counts: what other threads read beyond the
            // mishap is not included.
            EXPECT_EQ(got.read, size_t(at)) << at;
            EXPECT_EQ(got.failed, fails) << at;
            EXPECT_EQ(Bytes(into.begin(), into.begin() + at),
                      Bytes(bytes.begin(), bytes.begin() + at))
                << at;
            // Past the mishap: the mishap's own range kept what was there, later ones are zero.
            const size_t rangeEnd = (size_t(at) / minRange + 1) * minRange;
            // Example: at = minRange + 2 pages is page 6, in the range of pages 4 to 7. Pages 6
            // and 7 still hold 0xEE, and pages 8 to 15 are zeroed although their threads had read
            // them.
            EXPECT_EQ(Bytes(into.begin() + at, into.begin() + rangeEnd),
                      Bytes(rangeEnd - size_t(at), 0xEE))
                << at;
            EXPECT_EQ(Bytes(into.begin() + rangeEnd, into.end()), Bytes(n - rangeEnd, 0)) << at;
        }
    }
    mishap = {};
}

TEST(LargeRanges, CleansingCoversEveryByteAndNoMore) {
    const size_t minRange = 4 * page;
    for (unsigned threads : {1u, 4u}) {
        for (size_t n : sizesAround(minRange)) {
            // One guard byte on each side. Starting at data() + 1 also keeps the area off any
            // alignment the wiping might rely on.
            Bytes area(n + 2, 0xA5);
            cleanseLargeRange(area.data() + 1, n, minRange, threads);
            EXPECT_EQ(area.front(), 0xA5);
            EXPECT_EQ(area.back(), 0xA5);
            EXPECT_EQ(Bytes(area.begin() + 1, area.end() - 1), Bytes(n, 0)) << n;
        }
    }
}

// Files large enough to be read in ranges by the buffer, also from an offset: the same bytes as
// one read after another, the file offset at the end, and a secret buffer wiped to the last byte.
TEST(LargeRanges, BufferLoadsLargeFilesAndWipesThem) {
    TempDir dir;
    // Around the size from which two full ranges fit: one byte too few, exactly enough, and three
    // ranges with a part of a page left over.
    for (size_t n :
         {2 * largeRangeBytes - 1, 2 * largeRangeBytes, 3 * largeRangeBytes + page + 1}) {
        const Bytes bytes = randomBytes(n);
        writeFile(dir.file("f"), bytes);
        for (off_t offset : {off_t(0), off_t(5)}) {
            Fd fd(open(dir.file("f").c_str(), O_RDONLY));
            // Reading starts where the descriptor stands, so an offset of 5 must leave out the
            // first five bytes and make the content that much shorter.
            ASSERT_EQ(lseek(fd.get(), offset, SEEK_SET), offset);
            Buffer b;
            b.markSecret();
            ASSERT_EQ(b.readFd(fd.get()), 255) << n;
            // pread does not move the descriptor's offset, so after reading in ranges it has to be
            // set to the end, where ordinary reads would have left it.
            EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), off_t(n)) << n;
            ASSERT_EQ(b.getLength(), n - size_t(offset)) << n;
            EXPECT_TRUE(std::equal(bytes.begin() + offset, bytes.end(), b.getData())) << n;
            // Address and capacity are noted before wiping. The wipe keeps the storage, so it can
            // be looked at afterwards, over the whole capacity and not just the length that was in
            // use.
            const unsigned char* storage = b.getData();
            const uint32_t capacity = b.getCapacity();
            b.wipe();
            EXPECT_EQ(b.getData(), storage);
            EXPECT_EQ(Bytes(storage, storage + capacity), Bytes(capacity, 0)) << n;
        }
    }
}
