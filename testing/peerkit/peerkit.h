// The helpers of every test folder: temporary folders and files, bytes as hex, peer programs run
// by argument vector (never through a shell), fixtures made by openssl, and the seeded generator
// behind every random case.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace peerkit {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(std::string_view text);

// A private folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file's bytes, as a Bytes or a std::string; empty when it cannot be read.
template <class Out = Bytes>
Out readFile(const std::filesystem::path& path);
// Writes the bytes of a std::string, a Bytes or a literal; throws when it cannot.
void writeFile(const std::filesystem::path& path, const void* data, size_t length);
inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    writeFile(path, bytes.data(), bytes.size());
}
inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    writeFile(path, bytes.data(), bytes.size());
}

// Lower-case digits without separators: the form peers take and print.
std::string hex(const void* data, size_t length);
template <class Container>
requires requires(const Container& c) {
    c.data() + c.size();
}
std::string hex(const Container& bytes) {
    return hex(bytes.data(), bytes.size());
}
inline std::string hex(const char* text) {
    return hex(text, std::strlen(text));
}
// Upper-case pairs separated by spaces ("30 03 02 01 05"), for reading in a test's output.
std::string toHex(const unsigned char* bytes, size_t length);
inline std::string toHex(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.size());
}
// The bytes of hex digits in either case; spaces, line breaks and colons between pairs are
// skipped; anything else throws.
template <class Out = Bytes>
Out fromHex(const std::string& digits);

struct ProgramResult {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output
    std::string error;   // standard error, unless it went into the output
};

enum class StandardError { Apart, InOutput };

// Runs argv[0] (an absolute path, or a name looked up in PATH) with the given standard input and
// extra environment entries ("NAME=value").
ProgramResult run(const std::vector<std::string>& argv, const std::string& input = {},
                  const std::vector<std::string>& environment = {},
                  StandardError errors = StandardError::Apart);
// Programs joined by pipes, each one's standard output the next one's input; the status is the
// last one's.
ProgramResult runPipeline(const std::vector<std::vector<std::string>>& stages,
                          const std::string& input = {});
// Runs a program and fails the current test unless it exits with 0; returns its standard output.
std::string runOk(const std::vector<std::string>& argv, const std::string& input = {},
                  const std::vector<std::string>& environment = {});
// The first whitespace-separated word of a program's output (a digest, a MAC, a key).
std::string firstWord(const std::string& output);

// Environment entries for a peer that loads a library of this build: a sanitizer build needs its
// runtime preloaded (and the C++ runtime after it, for exceptions thrown inside the peer); the
// peer's own leaks are not ours to report. Empty for a build without sanitizers.
std::vector<std::string> sanitizerEnvironment();

// A program running beside the test, fed on its standard input and read line by line from its
// standard output; killed and reaped when the object goes away. A program whose output nobody
// reads (a server) writes it to the test's standard error instead, where it cannot fill a pipe.
class ChildProcess {
public:
    enum class Output { Piped, ToStandardError };
    explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::Piped);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
    pid_t pid() const { return child; }
    // False when the program no longer reads.
    bool write(const void* data, size_t length);
    void send(const std::string& line);
    // The next line without its newline; empty at the end of the output.
    std::string readLine();
    // Closes the standard input and waits for the exit status; what the program wrote can still
    // be read.
    int wait();

private:
    pid_t child = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string pending;
};

// The DER that `openssl asn1parse -genstr` makes of a generator string.
Bytes opensslGenstr(const std::string& genstr);
// The DER that `openssl asn1parse -genconf` makes of a configuration text.
Bytes opensslGenconf(const TempDir& dir, const std::string& config);

// A self-signed EC certificate and its key, made by openssl, as PEM files in dir.
struct TestSigner {
    std::string certificate;
    std::string key;
};
TestSigner makeTestSigner(const TempDir& dir);

// `openssl enc -nopad` with the legacy provider too (single DES, RC2) over the input; options name
// the cipher, -K, -iv and -d.
Bytes opensslEnc(const std::vector<std::string>& options, const Bytes& input);

// Deciphers a trace-log file (3DES CFB-64 after its 16-byte header) with openssl enc.
std::string decipherTraceLog(const std::filesystem::path& file, const std::string& keyHex,
                             const std::string& ivHex);

// Files of test vectors in Botan's format: `Name = value` lines (a bare `Name =` is an empty
// value), `[section]` headers and `#` comments. A blank line, a comment, a header or a name met
// again closes a vector, which carries its section under the key "Section". Throws
// std::runtime_error when the file cannot be read or a line is not of the format. A relative
// path names a file of softtoken/tests/data, whose vectors every layer offering the algorithm runs.
using Vector = std::map<std::string, std::string>;
std::vector<Vector> readVectors(const std::filesystem::path& file);

// One block of blockSize bytes through a block cipher, from in to out.
using BlockFunction = std::function<void(const unsigned char* in, unsigned char* out)>;
// A message of whole blocks through the block function: ECB, or CBC from the IV when there is
// one (encrypting or decrypting as the function does), for layers that leave modes to callers.
std::string chainBlocks(const BlockFunction& f, size_t blockSize, const std::string& in,
                        const std::string& iv, bool encrypting);

// A generator for a test's random cases. The run's seed is NEXA_TEST_SEED when set, else fresh;
// each generator is drawn from it, the test's name and how many the test made before, so that
// the seed repeats a test's cases alone or in any run. The seed is written to standard error when
// a test first draws, and named again in the output of a test that fails.
std::mt19937_64 seededGenerator();
template <class Out = Bytes>
Out randomBytes(std::mt19937_64& rng, size_t length);
// Random bytes from a generator of the running test's own, made on its first call.
template <class Out = Bytes>
Out randomBytes(size_t length);

}  // namespace peerkit
