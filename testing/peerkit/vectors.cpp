#include "testing/peerkit/peerkit.h"

#include <fstream>
#include <stdexcept>

namespace peerkit {

std::vector<Vector> readVectors(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read vectors " + file.string());
    std::vector<Vector> vectors;
    std::string line, section;
    Vector current;
    auto flush = [&] {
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
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            throw std::runtime_error("bad vector line: " + line);
        std::string key = line.substr(0, eq);
        if (current.count(key) != 0)
            flush();
        current[key] = line.substr(eq + 3);
    }
    flush();
    return vectors;
}

}  // namespace peerkit
