// Drives the engine's file verification (type detection, PKCS#7 and CMS levels, nesting, signer
// checks, report) with arbitrary files. No CA is trusted, so no signer may ever be OK.
#include "engineFolder.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = engineFolder() + "/input.p7m";
    if (FILE* out = fopen(input.c_str(), "wb")) {
        fwrite(data, 1, size, out);
        fclose(out);
    }
    ostrelVerifyFile(input.c_str(), nullptr, 0);
    if (reportHasOk())
        abort();
    return 0;
}
