// 100,000 trace lines of about 80 characters through cLogTracef, beside `openssl enc
// -des-ede3-cfb` enciphering the same 8 MB of text in one stream, alternating run by run. Each
// pair is checked before it counts: openssl, given the text our file deciphers to, must produce
// exactly the cipher text of our file (same key and IV). A third side in each round is the least
// any writer of the file does a line: the system calls the trace writer makes for it (the
// processor-clock reading of its tick, lstat of the path, write) and OpenSSL's des-ede3-cfb over
// the line, whose text is given; its file must equal ours too. A fourth does the same without the
// clock reading: the two system calls a line that keeping the file open leaves.
#include "bench/figure.h"
#include "bench/one_processor.h"
#include "pkcs11/core/clog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 100000;
constexpr int kPairs = 7;
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f1011121314151617";
constexpr const char* kIvHex = "0001020304050607";
constexpr unsigned char kKey[24] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
constexpr unsigned char kIv[8] = {0, 1, 2, 3, 4, 5, 6, 7};

int runOpenssl(bool decipher, const fs::path& in, const fs::path& out) {
    const std::string inPath = in.string(), outPath = out.string();
    std::vector<const char*> argv = {"openssl", "enc"};
    if (decipher)
        argv.push_back("-d");
    for (const char* arg : {"-des-ede3-cfb", "-K", kKeyHex, "-iv", kIvHex, "-nopad", "-in",
                            inPath.c_str(), "-out", outPath.c_str()})
        argv.push_back(arg);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, const_cast<char**>(argv.data()), environ) !=
        0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// One run of ours: a fresh log file of its own name.
double runOurs(int round) {
    cLogSetFileName(("round" + std::to_string(round) + ".").c_str());
    // "[00001234] " (11) + 68 characters + "\n" = 80 bytes a line.
    const std::string filler(16, '.');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i)
        cLogTracef("C_GetAttributeValue: hSession=%x hObject=%x %s", 3001u + unsigned(i % 7),
                   1001u + unsigned(i % 50), filler.c_str());
    return secondsSince(start);
}

// The least a writer does for each line of plain (the text before the first line break counts
// as one): the tick's clock reading (when withTick), lstat of the file's path, the line enciphered
// in the stream and written with one call. The cipher text goes to out.
double runFloor(const std::string& plain, const fs::path& out, bool withTick) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (!context || fd < 0 ||
        EVP_EncryptInit_ex(context, EVP_des_ede3_cfb64(), nullptr, kKey, kIv) != 1) {
        std::fprintf(stderr, "the floor writer could not start\n");
        exit(1);
    }
    std::vector<unsigned char> line(4096);
    volatile clock_t tick = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < plain.size();) {
        const size_t end = std::min(plain.find('\n', at), plain.size() - 1) + 1;
        if (withTick)
            tick = clock();
        struct stat status;
        int length = 0;
        if (end - at > line.size())
            line.resize(end - at);
        if (lstat(out.c_str(), &status) != 0 ||
            EVP_EncryptUpdate(context, line.data(), &length,
                              reinterpret_cast<const unsigned char*>(plain.data() + at),
                              int(end - at)) != 1 ||
            write(fd, line.data(), size_t(length)) != length) {
            std::fprintf(stderr, "the floor writer failed\n");
            exit(1);
        }
        at = end;
    }
    const double seconds = secondsSince(start);
    (void)tick;
    close(fd);
    EVP_CIPHER_CTX_free(context);
    return seconds;
}

fs::path ourFile(const fs::path& logDir, int round) {
    const std::string stem = "round" + std::to_string(round) + ".";
    for (const auto& entry : fs::directory_iterator(logDir))
        if (entry.path().filename().string().rfind(stem, 0) == 0)
            return entry.path();
    return {};
}

}  // namespace

// `bench_tracelog lines <n>`: only n lines into a fresh file, for counting system calls.
int main(int argc, char** argv) {
    stayOnThisProcessor();
    char pattern[] = "/tmp/nexa-bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern, logDir = dir / "log";
    fs::create_directory(logDir);
    setenv("NEXA_TRACE_DIR", logDir.c_str(), 1);
    cLogSetKeys(kKey, kIv, nullptr);
    if (argc == 3 && std::string(argv[1]) == "lines") {
        const int lines = std::atoi(argv[2]);
        cLogSetFileName("count.");
        for (int i = 0; i < lines; ++i)
            cLogTracef("C_GetAttributeValue: hSession=%x", 3001u + unsigned(i % 7));
        fs::remove_all(dir);
        return 0;
    }

    // Each openssl run enciphers the text that our latest file deciphers to and must give that
    // file's cipher text byte for byte. Round 0 starts with ours, so there is always one.
    Figure ours, openssl, floor, twoCalls;
    std::string cipher;
    size_t bytes = 0;
    for (int round = 0; round < kPairs; ++round) {
        const bool oursFirst = round % 2 == 0;
        for (int leg = 0; leg < 3; ++leg) {
            // The floor writers run after the other two, once the text is made.
            if (leg == 2) {
                const std::string plain = readAll(dir / "plain");
                floor.values.push_back(runFloor(plain, dir / "floor", true));
                const bool same = readAll(dir / "floor") == cipher;
                twoCalls.values.push_back(runFloor(plain, dir / "floor", false));
                if (!same || readAll(dir / "floor") != cipher) {
                    std::fprintf(stderr,
                                 "the floor writer's cipher text differs from our file's\n");
                    return 1;
                }
            } else if ((leg == 0) == oursFirst) {
                ours.values.push_back(runOurs(round));
                const fs::path file = ourFile(logDir, round);
                const std::string written = file.empty() ? std::string() : readAll(file);
                if (written.size() < 16) {
                    std::fprintf(stderr, "no trace log written\n");
                    return 1;
                }
                bytes = written.size();
                cipher = written.substr(16);
                writeAll(dir / "cipher", cipher);
                fs::remove(file);
                if (runOpenssl(true, dir / "cipher", dir / "plain") != 0)
                    return 1;
            } else {
                const auto start = std::chrono::steady_clock::now();
                const int status = runOpenssl(false, dir / "plain", dir / "theirs");
                openssl.values.push_back(secondsSince(start));
                if (status != 0 || readAll(dir / "theirs") != cipher) {
                    std::fprintf(stderr, "openssl's cipher text differs from our file's\n");
                    return 1;
                }
            }
        }
    }
    fs::remove_all(dir);

    std::printf(
        "%d pairs, ours and openssl alternating; outputs identical (openssl enciphering "
        "the text of our file gives its bytes)\n",
        kPairs);
    std::printf("cLogTracef, %d lines (%zu bytes): median %.3f s (%.3f-%.3f)\n", kLines, bytes,
                ours.median(), ours.low(), ours.high());
    std::printf("openssl enc -des-ede3-cfb, same text:  median %.3f s (%.3f-%.3f)\n",
                openssl.median(), openssl.low(), openssl.high());
    std::printf("ours / openssl time, medians:          %.2fx (goal at most 2.0x)\n",
                ours.median() / openssl.median());
    std::printf(
        "three system calls a line + OpenSSL's cipher, nothing else: median %.3f s "
        "(%.3f-%.3f), %.2fx openssl, ours %.2fx of it\n",
        floor.median(), floor.low(), floor.high(), floor.median() / openssl.median(),
        ours.median() / floor.median());
    std::printf(
        "two system calls a line (no clock reading) + OpenSSL's cipher: median %.3f s "
        "(%.3f-%.3f), %.2fx openssl\n",
        twoCalls.median(), twoCalls.low(), twoCalls.high(), twoCalls.median() / openssl.median());
    return 0;
}
