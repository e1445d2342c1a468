// The engine as the file fuzzers drive it: set up once per process over a private folder that
// trusts no CA (so no signer may ever be OK), with revocation checks off and its report written
// to report.xml there.
#pragma once

#include "verifier/ostrel.h"

#include <stdlib.h>

#include <cstdio>
#include <string>

inline const std::string& engineFolder() {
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

// Whether the last report found any signer OK.
inline bool reportHasOk() {
    std::string text;
    if (FILE* in = fopen((engineFolder() + "/report.xml").c_str(), "rb")) {
        char chunk[4096];
        size_t n = 0;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
            text.append(chunk, n);
        fclose(in);
    }
    return text.find("<status>OK</status>") != std::string::npos;
}
