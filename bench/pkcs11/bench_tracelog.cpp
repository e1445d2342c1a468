// 100,000 trace lines of about 80 characters through cLogTracef, beside `openssl enc
// -des-ede3-cfb` enciphering the same 8 MB of text in one stream, in the same run.
#include "pkcs11/core/clog.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 100000;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runOpenssl(const fs::path& in, const fs::path& out) {
    const std::string inPath = in.string(), outPath = out.string();
    const char* argv[] = {"openssl",
                          "enc",
                          "-des-ede3-cfb",
                          "-K",
                          "000102030405060708090a0b0c0d0e0f1011121314151617",
                          "-iv",
                          "0001020304050607",
                          "-nopad",
                          "-in",
                          inPath.c_str(),
                          "-out",
                          outPath.c_str(),
                          nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/nexa-bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    fs::create_directory(dir / "log");
    setenv("NEXA_TRACE_DIR", (dir / "log").c_str(), 1);

    // "[00001234] " (11) + 68 characters + "\n" = 80 bytes a line.
    const std::string filler(16, '.');
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i)
        cLogTracef("C_GetAttributeValue: hSession=%x hObject=%x %s", 3001u + unsigned(i % 7),
                   1001u + unsigned(i % 50), filler.c_str());
    const double ours = seconds(start);

    size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir / "log"))
        bytes = size_t(entry.file_size());

    {
        std::ofstream plain(dir / "plain", std::ios::binary);
        const std::string line =
            "[00001234] C_GetAttributeValue: hSession=0xbbe hObject=0x3f0 \"" + filler + "\"\n";
        for (size_t written = 0; written < bytes; written += line.size())
            plain << line;
    }
    start = std::chrono::steady_clock::now();
    const int status = runOpenssl(dir / "plain", dir / "cipher");
    const double openssl = seconds(start);
    fs::remove_all(dir);
    if (status != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    std::printf("cLogTracef, %d lines (%zu bytes): %.3f s\n", kLines, bytes, ours);
    std::printf("openssl enc -des-ede3-cfb, same size:  %.3f s\n", openssl);
    std::printf("ours / openssl time:                   %.2fx (goal at most 2.5x)\n",
                ours / openssl);
    return 0;
}
