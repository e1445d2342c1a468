// The device's console utilities as a program, for tests that feed its standard input through a
// pipe: ConsoleUtility <module> <command> [PIN]. The module is initialised and a session opened on
// its first slot with the PIN (default 1234); the command is print, closed (printObjects after
// closeSession), or private, public, secret, certificates or data (the removal utilities).
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    CryptokiLibrary library(argv[1]);
    if (library.initialize() != CKR_OK)
        return 3;
    CryptoDevice device(&library);
    const char* pin = argc > 3 ? argv[3] : "1234";
    if (!device.openSession(0, reinterpret_cast<const CK_UTF8CHAR*>(pin), std::strlen(pin)))
        return 4;
    const std::string command = argv[2];
    if (command == "print") {
        device.printObjects();
    } else if (command == "closed") {
        device.closeSession();
        device.printObjects();
    } else if (command == "private") {
        device.removePrivateKeys();
    } else if (command == "public") {
        device.removePublicKeys();
    } else if (command == "secret") {
        device.removeSecretKeys();
    } else if (command == "certificates") {
        device.removeCertificates();
    } else if (command == "data") {
        device.removeData();
    } else {
        return 2;
    }
    return 0;
}
