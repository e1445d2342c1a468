// PINs for tokendctl's --pin-fd in the tests: a file of lines, open on a descriptor that the
// program inherits, closed when the object goes.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

class PinFile {
public:
    PinFile(const peerkit::TempDir& dir, const std::string& pins) {
        peerkit::writeFile(dir / "pins", pins);
        fd = open(dir.file("pins").c_str(), O_RDONLY);
    }
    ~PinFile() { close(fd); }
    PinFile(const PinFile&) = delete;
    PinFile& operator=(const PinFile&) = delete;
    // The arguments with "--pin-fd <descriptor>" in front.
    std::vector<std::string> options(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--pin-fd", std::to_string(fd)});
        return args;
    }

private:
    int fd = -1;
};
