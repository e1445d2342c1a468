/*
 * Converts between bytes and hex text, moves bytes to and from files, and runs shell commands
 * whose failure becomes an exception. opensslEnc ties the parts together: it writes its input into
 * a fresh TempDir, has run start openssl on it, and reads the result back before the directory is
 * removed. The functions share no state, and randomBytes draws from a generator the caller owns.
 */
#include "peer.h"

#include "testing/peerkit/vectors.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

namespace nexa::test {

std::string hex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

Bytes unhex(std::string_view text) {
    Bytes out;
    // The pending upper digit, or -1 between bytes. In "4a:6F" the 4 waits, a completes 0x4a, and
    // the colon is skipped without touching this state. A digit still waiting at the end means an
    // odd count and throws.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t' || c == ':')
            continue;
        else
            throw std::invalid_argument("not hex: " + std::string(text));
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex: " + std::string(text));
    return out;
}

std::string run(const std::string& command) {
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    FILE* raw = popen((command + " 2>&1").c_str(), "r");
    if (raw == nullptr)
        throw std::runtime_error("cannot start: " + command);
    std::unique_ptr<FILE, Closer> pipe(raw);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    // Released first so that Closer does not close the stream a second time; the exit status comes
    // only from this pclose.
    int status = pclose(pipe.release());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

std::string firstWord(const std::string& output) {
    std::istringstream in(output);
    std::string word;
    in >> word;
    return word;
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the name is known only after it succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / "softtoken-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir, ignored);
}

void writeFile(const std::string& path, const unsigned char* data, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
    Bytes out(n);
    // One draw per byte, keeping the low eight bits, so equal seeds give equal bytes.
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

Bytes opensslEnc(const std::string& options, const Bytes& input) {
    TempDir dir;
    writeFile(dir.file("in"), input);
    // With -nopad, block modes such as CBC need input in whole blocks.
    run("openssl enc -provider legacy -provider default -nopad " + options + " -in " +
        dir.file("in") + " -out " + dir.file("out"));
    return readFile(dir.file("out"));
}

std::string testFile(const std::string& name) {
    return std::string(NEXA_SOURCE_DIR) + "/softtoken/tests/" + name;
}

std::vector<Vector> readVectors(const std::string& name) {
    return peerkit::SharedVectors(name);
}

}  // namespace nexa::test
