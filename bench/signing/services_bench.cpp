// The service classes timed by services.sh: the PIN on standard input, the result text last.
//   services_bench pades MODULE IN OUT     padesUtilities::signPadesFile, not marked
//   services_bench digest FILE             CssmLayer::digest, then its hex text
#include "CssmLayer.h"
#include "padesUtilities.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "pades") == 0) {
        std::string pin;
        std::getline(std::cin, pin);
        CssmLayer cssm;
        const QString result =
            padesUtilities::signPadesFile(argv[3], argv[4], QString::fromStdString(pin), argv[2],
                                          {}, {}, {}, {}, {}, -1, -1, false, &cssm);
        printf("%s\n", result.toUtf8().constData());
        return result == "OK" ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "digest") == 0) {
        CssmLayer cssm;
        const int result = cssm.digest(argv[2]);
        printf("%s\n", result == 0 ? cssm.digest().c_str() : "Err");
        return result;
    }
    fprintf(stderr, "usage: services_bench pades MODULE IN OUT | digest FILE\n");
    return 2;
}
