// The signing services from the command line, for the tests that drive them as a user would.
// Secrets come as lines of standard input, never as arguments; the service address from
// NEXA_TSA_URL. The last line written is the result ("OK") or the error text; the exit status is 0
// only on success.
//   signing_tool cadest MODULE DOC OUT [--detached]   stdin: PIN, TSA user, TSA password
//   signing_tool mark MODULE ENVELOPE                 stdin: TSA user, TSA password (the module is
//                                                     not loaded: marking needs no token)
//   signing_tool encrypt|decrypt MODULE IN OUT        stdin: PIN
//   signing_tool p12sign P12 DOC OUT                  stdin: the file's password
//   signing_tool p12encrypt P12 IN OUT                stdin: the file's password
#include "CssmLayer.h"
#include "SecretLine.h"
#include "cvCrypto.h"
#include "tsaSettings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* markFailedText = "Errore marca temporale!";

int fail(const char* text) {
    printf("%s\n", text);
    return 1;
}

int done() {
    printf("OK\n");
    return 0;
}

// The session over the module, logged in with the PIN of standard input.
class Session {
public:
    explicit Session(const char* module) {
        SecretLine pin;
        ready = cvInitialize(nullptr, module, 0) == 0 && cvLogin(pin.value().c_str()) == 0;
    }
    ~Session() { cvFinalize(); }
    bool open() const { return ready; }

private:
    bool ready = false;
};

// The second step with the service's reply to the hash; 0 or the failure's text written.
int markWith(const char* hash, const char* envelope,
             int (*mark)(const char*, const char*, size_t)) {
    SecretLine user, password;
    CssmLayer layer;
    if (layer.writeTemporalMarkForCadesT(tsaServiceUrl(), hash, user.value(), password.value()) !=
        0)
        return fail(markFailedText);
    const std::string& reply = layer.temporalMark();
    if (mark(envelope, reply.data(), reply.size()) != 0)
        return fail(cvGetLastError() ? cvGetErrorText() : markFailedText);
    return done();
}

int cadest(char** argv, bool detached) {
    Session session(argv[0]);
    if (!session.open())
        return fail(cvGetErrorText());
    unsigned char id[256];
    size_t idLength = sizeof id;
    if (FindCKAID(id, &idLength) != 0)
        return fail(cvGetErrorText());
    char hash[65];
    char pem[4096];
    size_t pemLength = sizeof pem;
    if (cvSignFileForCadesT(id, idLength, argv[1], argv[2], hash, pem, &pemLength, detached) != 0)
        return fail(cvGetErrorText());
    return markWith(hash, argv[2], cvMakeMarkT);
}

int markEnvelope(char** argv) {
    char hash[65];
    if (cvMakeCadesT(argv[1], nullptr, nullptr, hash) != 0)
        return fail(cvGetErrorText());
    return markWith(hash, argv[1], cvMakeMarkTForFile);
}

int envelope(char** argv, bool encrypting) {
    Session session(argv[0]);
    if (!session.open())
        return fail(cvGetErrorText());
    unsigned char id[256];
    size_t idLength = sizeof id;
    if (FindEncryptionCKAID(id, &idLength) != 0)
        return fail(cvGetErrorText());
    const int result = encrypting ? cvEncodeSC(argv[1], argv[2], id, idLength)
                                  : cvDecodeSC(argv[1], argv[2], nullptr, id, idLength);
    return result == 0 ? done() : fail(cvGetErrorText());
}

int pkcs12(char** argv, bool signing) {
    SecretLine password;
    const int result = signing ? cvSignp12(argv[0], password.value().c_str(), argv[1], argv[2])
                               : cvEncodeP12(argv[1], argv[2], argv[0], password.value().c_str());
    return result == 0 ? done() : fail(cvGetErrorText());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const bool detached = argc == 6 && std::strcmp(argv[5], "--detached") == 0;
    if (command == "cadest" && (argc == 5 || detached))
        return cadest(argv + 2, detached);
    if (command == "mark" && argc == 4)
        return markEnvelope(argv + 2);
    if ((command == "encrypt" || command == "decrypt") && argc == 5)
        return envelope(argv + 2, command == "encrypt");
    if ((command == "p12sign" || command == "p12encrypt") && argc == 5)
        return pkcs12(argv + 2, command == "p12sign");
    fprintf(stderr,
            "usage: signing_tool cadest MODULE DOC OUT [--detached] | mark MODULE ENVELOPE |\n"
            "       encrypt|decrypt MODULE IN OUT | p12sign P12 DOC OUT | p12encrypt P12 IN OUT\n");
    return 2;
}
