// Drives the engine's file verification (type detection, PKCS#7 and CMS levels, nesting, signer
// checks, report) with arbitrary files. No CA is trusted, so no signer may ever be OK.
#include "verifier/ostrel.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string& folder() {
    static const std::string path = [] {
        char name[] = "/tmp/verifier-fuzz.XXXXXX";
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

std::string readAll(const std::string& path) {
    std::string text;
    if (FILE* in = fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n = 0;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
            text.append(chunk, n);
        fclose(in);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = folder() + "/input.p7m";
    if (FILE* out = fopen(input.c_str(), "wb")) {
        fwrite(data, 1, size, out);
        fclose(out);
    }
    ostrelVerifyFile(input.c_str(), nullptr, 0);
    if (readAll(folder() + "/report.xml").find("<status>OK</status>") != std::string::npos)
        abort();
    return 0;
}
