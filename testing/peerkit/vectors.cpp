/*
 * Parses test vector files into maps of fields, and runs messages through a bare block cipher in
 * ECB or CBC mode. The parser gathers fields in one map and stores a copy at each boundary, while
 * the chaining code carries the previous ciphertext block from one round to the next.
 */
#include "testing/peerkit/peerkit.h"

#include <fstream>
#include <stdexcept>

namespace peerkit {

std::vector<Vector> readVectors(const std::filesystem::path& name) {
    const auto file = name.is_absolute()
                          ? name
                          : std::filesystem::path(NEXA_SOURCE_DIR) / "softtoken/tests/data" / name;
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read vectors " + file.string());
    std::vector<Vector> vectors;
    std::string line, section;
    Vector current;
    auto flush = [&] {
        // Boundaries in a row, such as a comment after a blank line, find the map empty and add no
        // vector.
        if (!current.empty()) {
            current["Section"] = section;
            vectors.push_back(current);
            current.clear();
        }
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            flush();
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // Flushing before section changes keeps the finished vector under its old header.
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find(" =");
        if (eq == std::string::npos || (eq + 2 < line.size() && line[eq + 2] != ' '))
            throw std::runtime_error("bad vector line: " + line);
        std::string key = line.substr(0, eq);
        if (current.count(key) != 0)
            flush();
        // In "Key = 00ff" eq is 3, so the value starts at index 6; "Key =" has only 5 characters
        // and gives an empty value.
        current[key] = eq + 3 < line.size() ? line.substr(eq + 3) : "";
    }
    flush();
    return vectors;
}

// A non-empty iv must hold at least blockSize bytes, since each of them is indexed in the first
// round.
std::string chainBlocks(const BlockFunction& f, size_t blockSize, const std::string& in,
                        const std::string& iv, bool encrypting) {
    std::string out(in.size(), '\0'), chain = iv;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    for (size_t at = 0; at + blockSize <= in.size(); at += blockSize) {
        std::string block = in.substr(at, blockSize);
        auto* b = reinterpret_cast<unsigned char*>(block.data());
        if (!chain.empty() && encrypting)
            for (size_t i = 0; i < blockSize; ++i)
                b[i] ^= chain[i];
        f(b, o + at);
        if (chain.empty())
            continue;
        if (encrypting) {
            chain = out.substr(at, blockSize);
        } else {
            for (size_t i = 0; i < blockSize; ++i)
                o[at + i] ^= chain[i];
            // When decrypting, the ciphertext to chain is the input block, not the output.
            chain = in.substr(at, blockSize);
        }
    }
    return out;
}

}  // namespace peerkit
