// Drives the engine's XML signature verification (parsing, reference selection, transforms,
// canonical forms, XAdES properties, the signer checks) with arbitrary XML files. The input
// becomes a file named input.xml in a private folder where nothing else can be referenced; no CA
// is trusted, so no signer may ever be OK.
#include "verifier/ostrel.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& folder() {
    static const std::string path = [] {
        char name[] = "/tmp/verifier-xml-fuzz.XXXXXX";
        const char* made = mkdtemp(name);
        if (!made)
            abort();
        ostrelInit(made, made, nullptr, 4);
        ostrelSetCrlCheckPkcs7(0);
        ostrelSetCrlCheckTimeStamp(0);
        ostrelSetCaCrlCheck(0);
        ostrelSetReportPath((std::string(made) + "/report.xml").c_str());
        return std::string(made);
    }();
    return path;
}

bool reportHasOk() {
    std::string text;
    if (FILE* in = fopen((folder() + "/report.xml").c_str(), "rb")) {
        char chunk[4096];
        size_t n = 0;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
            text.append(chunk, n);
        fclose(in);
    }
    return text.find("<status>OK</status>") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The engine tells XML by its first bytes; every input is offered as XML.
    static const std::string head = "<?xml version=\"1.0\"?>\n";
    const std::string input = folder() + "/input.xml";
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
