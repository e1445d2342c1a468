// ostrel_driver [-crl] [-ocsp] [-sha1mode N] [-nested N] [-date T] CA.pem DIR FILE [SECOND]
// Initialises the engine over DIR, loads CA.pem as the trusted list, writes the report to
// DIR/output.xml and verifies FILE (SECOND: a folder to extract into, or a detached document).
// Prints the low byte of the result.
#include "verifier/ostrel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool crl = false;
    bool ocsp = false;
    int sha1Mode = 2;
    int nested = 1;
    const char* date = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "-crl")
            crl = true;
        else if (option == "-ocsp")
            ocsp = true;
        else if (option == "-sha1mode" && i + 1 < argc)
            sha1Mode = atoi(argv[++i]);
        else if (option == "-nested" && i + 1 < argc)
            nested = atoi(argv[++i]);
        else if (option == "-date" && i + 1 < argc)
            date = argv[++i];
        else
            break;
    }
    if (argc - i < 3) {
        fprintf(stderr,
                "usage: %s [-crl] [-ocsp] [-sha1mode N] [-nested N] [-date T] CA.pem DIR "
                "FILE [SECOND]\n",
                argv[0]);
        return 2;
    }
    const char* ca = argv[i];
    const std::string dir = argv[i + 1];
    const char* file = argv[i + 2];
    const char* second = i + 3 < argc ? argv[i + 3] : nullptr;
    ostrelInit(dir.c_str(), dir.c_str(), nullptr, 2);
    if (!ostrelLoadCaList(ca)) {
        fprintf(stderr, "cannot load %s\n", ca);
        return 2;
    }
    const std::string report = dir + "/output.xml";
    ostrelSetReportPath(report.c_str());
    ostrelSetCrlCheckPkcs7(crl);
    ostrelSetCrlCheckTimeStamp(crl);
    ostrelSetCaCrlCheck(crl);
    ostrelSetOcspCheck(ocsp);
    ostrelSetSha1July2011Mode(sha1Mode);
    ostrelSetNestedSignatureMode(nested);
    if (date && !ostrelSetVerificationDate(date))
        fprintf(stderr, "verification date refused (5226)\n");
    const int result = ostrelVerifyFile(file, second, 1);
    printf("%d\n", result & 0xFF);
    printf("status %d\n", ostrelGetStatus());
    return 0;
}
