// Drives the engine's XML signature verification (parsing, reference selection, transforms,
// canonical forms, XAdES properties, the signer checks) with arbitrary XML files. The input
// becomes a file named input.xml in a private folder where nothing else can be referenced; no CA
// is trusted, so no signer may ever be OK.
#include "engineFolder.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The engine tells XML by its first bytes; every input is offered as XML.
    static const std::string head = "<?xml version=\"1.0\"?>\n";
    const std::string input = engineFolder() + "/input.xml";
    if (FILE* out = fopen(input.c_str(), "wb")) {
        if (size == 0 || data[0] != '<')
            fwrite(head.data(), 1, head.size(), out);
        fwrite(data, 1, size, out);
        fclose(out);
    }
    ostrelVerifyFile(input.c_str(), nullptr, 0);
    if (reportHasOk())
        abort();
    return 0;
}
