#pragma once
// Helpers of the algorithm tests: hex, temporary files, running the peers (openssl, python3)
// and reading vector files of `Name = value` lines grouped under `[section]` headers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nexa::test {

using Bytes = std::vector<unsigned char>;

std::string hex(const unsigned char* data, size_t length);
template <class Container>
std::string hex(const Container& c) {
    return hex(reinterpret_cast<const unsigned char*>(c.data()), c.size());
}
Bytes unhex(std::string_view text);

// Runs a shell command and returns its standard output; throws with the output when the command
// fails.
std::string run(const std::string& command);
// The first whitespace-separated word of a command's output (a digest, a MAC, a key).
std::string firstWord(const std::string& output);

// A private directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::string file(const std::string& name) const { return (dir / name).string(); }

private:
    std::filesystem::path dir;
};

void writeFile(const std::string& path, const unsigned char* data, size_t length);
inline void writeFile(const std::string& path, const Bytes& data) {
    writeFile(path, data.data(), data.size());
}
Bytes readFile(const std::string& path);

Bytes randomBytes(std::mt19937_64& rng, size_t n);

// `openssl enc -nopad` with the legacy provider (single DES, RC2) over the input bytes; options
// name the cipher, -K, -iv and -d.
Bytes opensslEnc(const std::string& options, const Bytes& input);

// One vector: its fields and the section it stands in (under the key "Section").
using Vector = std::map<std::string, std::string>;
std::vector<Vector> readVectors(const std::string& name);

// A file of this test folder.
std::string testFile(const std::string& name);

}  // namespace nexa::test
