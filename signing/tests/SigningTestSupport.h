// Helpers of the signing tests: a softhsm2 token seeded by pkcs11-tool with keys and certificates,
// a certification authority made by openssl, certificates with chosen dates and key usage made by
// python3-cryptography, the token as PyKCS11 sees it, and the session over the token.
#pragma once

#include "Pkcs11TestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

extern const char* const soPin;

// Runs a peer and fails the test unless it exits with 0; its standard output.
std::string peer(const std::vector<std::string>& argv, const std::string& input = {});
// The peers' script of this folder with the arguments, by /usr/bin/python3.
std::string peerScript(const std::vector<std::string>& arguments);
std::vector<std::string> linesOf(const std::string& text);
// The bytes of a file and the file of bytes.
std::vector<unsigned char> fileBytes(const std::filesystem::path& path);
std::vector<unsigned char> hexBytes(const std::string& hex);

struct CertificateProfile {
    // python3-cryptography's key-usage names, comma-separated; "-" for no keyUsage.
    std::string usages = "content_commitment";
    // Epoch seconds; 0 stands for a day ago and a year from now.
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    // Bytes of an extra extension that make the certificate large.
    size_t padding = 0;
};

// A key pair and its certificate as files.
struct SignerFiles {
    std::string key;          // private key, PEM
    std::string publicKey;    // PEM
    std::string certificate;  // DER
    std::string certificatePem;
};

class SigningToken {
public:
    SigningToken();
    const peerkit::TempDir& dir() const { return folder; }
    std::string file(const std::string& name) const { return (folder / name).string(); }
    // A file of the folder with the bytes; its path.
    std::string document(const std::string& name, const std::string& bytes) const;
    const std::string& caCertificate() const { return caPem; }

    // An RSA key made by openssl; the same bits and reuse index give the same key in one token.
    std::string key(int bits, int reuse = 0);
    // The public half of the key as PEM.
    std::string publicKey(const std::string& keyFile);
    // A certificate of the CA for the key's public half.
    SignerFiles certify(const std::string& keyFile, const CertificateProfile& profile = {});
    // pkcs11-tool --write-object of the private key / certificate with the CKA_ID (hex).
    void writeKey(const std::string& idHex, const std::string& keyFile);
    void writeCertificate(const std::string& idHex, const std::string& certificateDer);
    // Both, for a new key of the bits unless one is given.
    SignerFiles addSigner(const std::string& idHex, const CertificateProfile& profile = {},
                          int bits = 2048, const std::string& keyFile = {});

private:
    SoftHsmToken token;
    peerkit::TempDir folder;
    std::string caPem;
    std::string caKey;
    int serial = 1;
    int keys = 0;
};

// cvInitialize over the module (softhsm2) and, when asked, cvLogin with the user PIN; cvFinalize
// when it ends.
class OpenSession {
public:
    explicit OpenSession(bool login = true, const char* module = softhsmModule);
    OpenSession(const OpenSession&) = delete;
    OpenSession& operator=(const OpenSession&) = delete;
    ~OpenSession();
};

// Keeps the OpenSC spy loaded to the end of the process, so that LeakSanitizer can name the few
// bytes it keeps after a session has unloaded it. Loaded once, the spy reads its settings once: a
// test process uses it for one session only.
void keepSpyLoaded();

// A clock the tests set, for cvSetClock.
extern time_t testClockValue;
time_t testClock();

// The time-stamp service stand-in of testing/tsa with its own authority in a folder of the test.
class TsaStandIn {
public:
    explicit TsaStandIn(const std::string& folder);
    const std::string& folder() const { return dir; }
    std::string caCertificate() const { return dir + "/tsa-ca.pem"; }
    std::string certificate() const { return dir + "/tsa.pem"; }
    // The Base64 reply the service gives for the hex hash in the mode.
    std::string reply(const std::string& hashHex, const std::string& mode = "normal") const;
    // True when openssl ts -verify accepts the token (a ContentInfo file) for the hex SHA-256.
    bool tokenVerifies(const std::string& token, const std::string& hashHex) const;
    // The script, for a server run by peerkit::Peer.
    static std::string script();

private:
    std::string dir;
};

// The test program of this folder with the arguments, the lines on standard input and the extra
// environment; its exit status and the last line it wrote.
std::pair<int, std::string> testProgram(const std::string& name,
                                        const std::vector<std::string>& arguments,
                                        const std::string& input,
                                        const std::vector<std::string>& environment = {});
// signing_tool of this build with the arguments and the lines on standard input; its exit status
// and the last line it wrote.
std::pair<int, std::string> signingTool(const std::vector<std::string>& arguments,
                                        const std::string& input,
                                        const std::vector<std::string>& environment = {});
