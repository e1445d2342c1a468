// Running peer programs from tests, temporary folders and small byte helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace peerkit {

struct ProgramResult {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output
};

// Runs argv[0] (an absolute path, or a name looked up in PATH) with the given standard input and
// extra environment entries ("NAME=value"); standard error passes through.
ProgramResult Run(const std::vector<std::string>& argv, const std::string& input = {},
                  const std::vector<std::string>& environment = {});

// A private folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

// Random bytes from a generator the test seeds (and reports on failure).
std::string RandomBytes(std::mt19937_64& rng, size_t length);

// A generator for a test's random cases, seeded from NEXA_TEST_SEED when set, else afresh; the
// seed is written to standard error so that a failing run can be repeated.
std::mt19937_64 SeededGenerator();

// Deciphers a trace-log file (3DES CFB-64 after its 16-byte header) with openssl enc.
std::string DecipherTraceLog(const std::filesystem::path& file, const std::string& keyHex,
                             const std::string& ivHex);

}  // namespace peerkit
