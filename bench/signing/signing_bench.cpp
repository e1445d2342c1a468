// Runs of the signing services for bench/signing/signing.sh:
//   signing_bench sign MODULE PIN ID_HEX DOCUMENT ENVELOPE   an attached CAdES envelope
//   signing_bench digest FILE                                the SHA-256 of the file, in hex
//   signing_bench cadest MODULE PIN ID_HEX DOCUMENT ENVELOPE an attached CAdES-T envelope, stamped
//                                                            by the service at NEXA_TSA_URL with
//                                                            the account of two stdin lines
//   signing_bench decrypt MODULE PIN ID_HEX ENVELOPE OUT     an enveloped file opened by the token
#include "CssmLayer.h"
#include "cvCrypto.h"
#include "tsaSettings.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytesOfHex(const char* hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back((unsigned char)std::stoul(std::string(hex + i, 2), nullptr, 16));
    return bytes;
}

// Runs the operation in a session logged in with argv[1] over the module argv[0], for the key of
// the CKA_ID argv[2]; 0 or 1 with the error text on standard error.
template <class Operation>
int inSession(char** argv, Operation operation) {
    if (cvInitialize(nullptr, argv[0], 0) != 0 || cvLogin(argv[1]) != 0) {
        fprintf(stderr, "%s\n", cvGetErrorText());
        cvFinalize();
        return 1;
    }
    const std::vector<unsigned char> id = bytesOfHex(argv[2]);
    const bool done = operation(id);
    if (!done)
        fprintf(stderr, "%s\n", cvGetErrorText());
    cvFinalize();
    return done ? 0 : 1;
}

int sign(char** argv) {
    return inSession(argv, [argv](const std::vector<unsigned char>& id) {
        return cvSignFile(id.data(), id.size(), argv[3], argv[4]) == 0;
    });
}

int cadest(char** argv) {
    std::string user, password;
    std::getline(std::cin, user);
    std::getline(std::cin, password);
    return inSession(argv, [&](const std::vector<unsigned char>& id) {
        char hash[65];
        char pem[4096];
        size_t pemLength = sizeof pem;
        CssmLayer layer;
        return cvSignFileForCadesT(id.data(), id.size(), argv[3], argv[4], hash, pem, &pemLength,
                                   0) == 0 &&
               layer.writeTemporalMarkForCadesT(tsaServiceUrl(), hash, user, password) == 0 &&
               cvMakeMarkT(argv[4], layer.temporalMark().data(), layer.temporalMark().size()) == 0;
    });
}

int decrypt(char** argv) {
    return inSession(argv, [argv](const std::vector<unsigned char>& id) {
        return cvDecodeSC(argv[3], argv[4], nullptr, id.data(), id.size()) == 0;
    });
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
    if (argc == 7 && std::strcmp(argv[1], "cadest") == 0)
        return cadest(argv + 2);
    if (argc == 7 && std::strcmp(argv[1], "decrypt") == 0)
        return decrypt(argv + 2);
    fprintf(stderr,
            "usage: signing_bench sign|cadest MODULE PIN ID DOCUMENT ENVELOPE | digest FILE"
            " | decrypt MODULE PIN ID ENVELOPE OUT\n");
    return 2;
}
