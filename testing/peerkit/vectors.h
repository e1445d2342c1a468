// Files of test vectors in Botan's format: `Name = value` lines (a bare `Name =` is an empty
// value), `[section]` headers and `#` comments. A blank line, a comment, a header or a name met
// again closes a vector.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace peerkit {

// One vector: its fields and the section it stands in (under the key "Section").
using Vector = std::map<std::string, std::string>;

// Throws std::runtime_error when the file cannot be read or a line is not of the format.
std::vector<Vector> ReadVectors(const std::filesystem::path& file);
// The vectors of one file of softtoken/tests/data, which every layer offering the algorithm runs.
std::vector<Vector> SharedVectors(const std::string& name);

// One block of blockSize bytes through a block cipher, from in to out.
using BlockFunction = std::function<void(const unsigned char* in, unsigned char* out)>;
// A message of whole blocks through the block function: ECB, or CBC from the IV when there is
// one (encrypting or decrypting as the function does), for layers that leave modes to callers.
std::string ChainBlocks(const BlockFunction& f, size_t blockSize, const std::string& in,
                        const std::string& iv, bool encrypting);

}  // namespace peerkit
