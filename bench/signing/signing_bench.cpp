// Runs of the signing services for bench/signing/signing.sh:
//   signing_bench sign MODULE PIN ID_HEX DOCUMENT ENVELOPE   an attached CAdES envelope
//   signing_bench digest FILE                                the SHA-256 of the file, in hex
#include "cvCrypto.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytesOfHex(const char* hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back((unsigned char)std::stoul(std::string(hex + i, 2), nullptr, 16));
    return bytes;
}

int sign(char** argv) {
    if (cvInitialize(nullptr, argv[0], 0) != 0 || cvLogin(argv[1]) != 0) {
        fprintf(stderr, "%s\n", cvGetErrorText());
        cvFinalize();
        return 1;
    }
    const std::vector<unsigned char> id = bytesOfHex(argv[2]);
    const int result = cvSignFile(id.data(), id.size(), argv[3], argv[4]);
    if (result != 0)
        fprintf(stderr, "%s\n", cvGetErrorText());
    cvFinalize();
    return result == 0 ? 0 : 1;
}

int digest(const char* path) {
    unsigned char hex[65] = {};
    if (cvDigest(path, nullptr, 0, "SHA256", hex, "HEX") != 0) {
        fprintf(stderr, "%s\n", cvGetErrorText());
        return 1;
    }
    printf("%s\n", reinterpret_cast<char*>(hex));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "sign") == 0)
        return sign(argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "digest") == 0)
        return digest(argv[2]);
    fprintf(stderr, "usage: signing_bench sign MODULE PIN ID DOCUMENT ENVELOPE | digest FILE\n");
    return 2;
}
