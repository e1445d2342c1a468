// NEXATOKEND: serves the card of one reader through the PKCS#11 module (see NEXAFILToken.h).
#include "tokend/kit/Host.h"
#include "tokend/nexatokend/NEXAFILLog.h"
#include "tokend/nexatokend/NEXAFILToken.h"

int main(int argc, char** argv) {
    print_message("NEXATOKEND.tokend", "main starting with %d arguments", argc);
    NEXAFILToken token;
    print_message("NEXATOKEND.tokend", "about to start...");
    int rv = nexa::tokend::SecTokendMain(argc, argv, token);
    print_message("NEXATOKEND.tokend", "about exit: %d", rv);
    return rv;
}
