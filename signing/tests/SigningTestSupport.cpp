/*
 * Runs the outside programs the signing tests compare against (openssl, Python scripts,
 * pkcs11-tool) and prepares the keys, certificates and sessions they need. SigningToken first
 * makes a test authority; addSigner then takes or generates a key, has it certified by that
 * authority and writes key and certificate to the token under one id. Intermediate results are
 * files, and key files and their converted forms are reused when they already exist. Programs run
 * through peer must succeed, or the current test is marked as failed; testProgram and
 * tokenVerifies hand the outcome back to the caller instead.
 */
#include "SigningTestSupport.h"

#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <sstream>

const char* const soPin = "12345678";

time_t testClockValue = 0;

// Time stands still here until a test assigns testClockValue, so results that depend on the clock
// can be repeated.
time_t testClock() {
    return testClockValue;
}

void keepSpyLoaded() {
    // The static makes dlopen run on the first call only. Its handle is not closed, so the
    // loader's reference count stays above zero and the spy remains mapped when the code under
    // test closes its own handle.
    static void* const spy = dlopen(spyModule, RTLD_NOW | RTLD_LOCAL);
    (void)spy;
}

std::string peer(const std::vector<std::string>& argv, const std::string& input) {
    peerkit::ProgramResult result = peerkit::run(argv, input);
    std::string line;
    for (const std::string& word : argv)
        line += word + " ";
    // EXPECT records the failure with the full command line but does not stop, so callers still
    // receive whatever the program printed.
    EXPECT_EQ(result.status, 0) << line;
    return result.output;
}

std::string peerScript(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     NEXA_SOURCE_DIR "/signing/tests/signing_peers.py"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return peer(argv);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line ends, and a final newline adds no empty entry: "a\nb\n" gives two
    // lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<unsigned char> fileBytes(const std::filesystem::path& path) {
    const std::string bytes = peerkit::readFile<std::string>(path);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::vector<unsigned char> hexBytes(const std::string& hex) {
    const std::string bytes = peerkit::fromHex<std::string>(hex);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

SigningToken::SigningToken() {
    caPem = file("ca.pem");
    caKey = file("ca.key");
    // -nodes leaves the authority's key unencrypted, so later signing needs no passphrase.
    peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-subj",
          "/C=IT/O=Prove di firma/CN=Autorita di prova", "-days", "3650", "-out", caPem});
}

std::string SigningToken::document(const std::string& name, const std::string& bytes) const {
    const std::string path = file(name);
    peerkit::writeFile(path, bytes);
    return path;
}

// The same bits and reuse numbers give the same file, so key(2048, 1) called twice generates
// rsa2048-1.pem once. A different reuse number gives a separate key of that size.
std::string SigningToken::key(int bits, int reuse) {
    const std::string path =
        file("rsa" + std::to_string(bits) + "-" + std::to_string(reuse) + ".pem");
    if (!std::filesystem::exists(path))
        peer({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
              "rsa_keygen_bits:" + std::to_string(bits), "-out", path});
    return path;
}

std::string SigningToken::publicKey(const std::string& keyFile) {
    const std::string path = keyFile + ".pub";
    if (!std::filesystem::exists(path))
        peer({"openssl", "pkey", "-in", keyFile, "-pubout", "-out", path});
    return path;
}

SignerFiles SigningToken::certify(const std::string& keyFile, const CertificateProfile& profile) {
    // One number serves both the file names and the certificate script, so repeated calls for the
    // same key do not overwrite each other's files.
    const int number = serial++;
    const std::string base = file("signer" + std::to_string(number));
    SignerFiles files{keyFile, publicKey(keyFile), base + ".der", base + ".pem"};
    // A zero in the profile stands for a default: valid since one day ago (86400 seconds) or until
    // 365 days ahead.
    const time_t now = time(nullptr);
    peerScript({"certificate", caPem, caKey, files.publicKey, std::to_string(number),
                std::to_string(profile.notBefore ? profile.notBefore : now - 86400),
                std::to_string(profile.notAfter ? profile.notAfter : now + 365 * 86400),
                profile.usages, std::to_string(profile.padding), files.certificate});
    peer({"openssl", "x509", "-inform", "DER", "-in", files.certificate, "-out",
          files.certificatePem});
    return files;
}

// The key is converted to DER once per key file and written under idHex, the same id
// writeCertificate takes, which is how PKCS#11 pairs a key with its certificate.
void SigningToken::writeKey(const std::string& idHex, const std::string& keyFile) {
    const std::string der = keyFile + ".der";
    if (!std::filesystem::exists(der))
        peer({"openssl", "pkey", "-in", keyFile, "-outform", "DER", "-out", der});
    token.tool(
        {"--write-object", der, "--type", "privkey", "--id", idHex, "--label", "chiave " + idHex});
}

void SigningToken::writeCertificate(const std::string& idHex, const std::string& certificateDer) {
    // pkcs11-tool reads objects of a few kilobytes only.
    if (std::filesystem::file_size(certificateDer) > 4000) {
        // Going round pkcs11-tool means the script has to be given the module and the PIN itself.
        // A file of exactly 4000 bytes still takes the usual way below.
        peerScript({"write-certificate", softhsmModule, userPin, idHex, certificateDer});
        return;
    }
    token.tool({"--write-object", certificateDer, "--type", "cert", "--id", idHex, "--label",
                "certificato " + idHex});
}

SignerFiles SigningToken::addSigner(const std::string& idHex, const CertificateProfile& profile,
                                    int bits, const std::string& keyFile) {
    // Without a keyFile the counter moves on, so signers added this way get different keys.
    // Passing a keyFile puts one key under several ids or certificates, and bits is then ignored.
    const std::string keyPath = keyFile.empty() ? key(bits, ++keys) : keyFile;
    SignerFiles files = certify(keyPath, profile);
    writeKey(idHex, keyPath);
    writeCertificate(idHex, files.certificate);
    return files;
}

// GoogleTest's fatal ASSERT macros cannot be used in a constructor, so a failed start is only
// recorded and the test body still runs.
OpenSession::OpenSession(bool login, const char* module) {
    EXPECT_EQ(cvInitialize(nullptr, module, 0), 0) << cvGetErrorText();
    if (login) {
        EXPECT_EQ(cvLogin(userPin), 0) << cvGetErrorText();
    }
}

// Runs also when an ASSERT leaves the test early, so the next test does not meet a session that is
// still open.
OpenSession::~OpenSession() {
    cvFinalize();
}

std::string TsaStandIn::script() {
    return NEXA_SOURCE_DIR "/testing/tsa/tsa_standin.py";
}

// Setup must come before reply, which starts a new process each time and is given only this folder
// to work from.
TsaStandIn::TsaStandIn(const std::string& folder) : dir(folder) {
    std::filesystem::create_directories(dir);
    peer({"/usr/bin/python3", script(), "setup", dir});
}

std::string TsaStandIn::reply(const std::string& hashHex, const std::string& mode) const {
    return peer({"/usr/bin/python3", script(), "reply", dir, hashHex, mode});
}

// Uses run instead of peer because a rejected token is a valid answer, not a test failure.
// -token_in tells openssl that the file holds a bare token and not a whole timestamp response.
bool TsaStandIn::tokenVerifies(const std::string& token, const std::string& hashHex) const {
    return peerkit::run({"openssl", "ts", "-verify", "-token_in", "-in", token, "-digest", hashHex,
                         "-CAfile", caCertificate(), "-untrusted", certificate()})
               .status == 0;
}

std::pair<int, std::string> testProgram(const std::string& name,
                                        const std::vector<std::string>& arguments,
                                        const std::string& input,
                                        const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {NEXA_BINARY_DIR "/signing/tests/" + name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const peerkit::ProgramResult result = peerkit::run(argv, input, environment);
    const std::vector<std::string> lines = linesOf(result.output);
    // Only the last line of output is returned, or an empty string if there was none; the status
    // is left for the caller to judge.
    return {result.status, lines.empty() ? "" : lines.back()};
}

std::pair<int, std::string> signingTool(const std::vector<std::string>& arguments,
                                        const std::string& input,
                                        const std::vector<std::string>& environment) {
    return testProgram("signing_tool", arguments, input, environment);
}
