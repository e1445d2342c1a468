// Helpers of the PKCS#11 tests: a softhsm2 token in a private folder, the OpenSC spy's log, the
// forwarding test module, and devices opened over them.
#pragma once

#include "OwnedBytes.h"
#include "testing/peerkit/peerkit.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

class CryptoDevice;
class CryptokiLibrary;
class SubjectPublicKeyInfo;

extern const char* const softhsmModule;
extern const char* const spyModule;
// The forwarding module of testing/pkcs11-forward.
extern const char* const forwardModule;
extern const char* const userPin;

// For test programs that stand in for the built-in token's entry: softhsm2's own list, initialised,
// into *softhsm, and a copy of it with the entries change replaces handed out through list.
CK_RV bindStandIn(CK_FUNCTION_LIST_PTR_PTR list, CK_FUNCTION_LIST_PTR* softhsm,
                  CK_FUNCTION_LIST& standIn, void (*change)(CK_FUNCTION_LIST& standIn));

// A token initialised by softhsm2-util in a temporary folder; this process's SOFTHSM2_CONF names
// it, so that softhsm2 loaded here and the tools started from here see the same token.
class SoftHsmToken {
public:
    SoftHsmToken();
    std::string file(const std::string& name) const { return dir.file(name); }
    // pkcs11-tool on softhsm2, logged in with the user PIN; the test fails unless it succeeds.
    std::string tool(const std::vector<std::string>& arguments);
    // A 2048-bit RSA key pair made by pkcs11-tool with id 01; the path of its public key's DER.
    std::string rsaKeyPair(const std::string& label);
    // The same without login and without failing the test.
    peerkit::ProgramResult toolResult(const std::vector<std::string>& arguments);

private:
    peerkit::TempDir dir;
};

// The spy of OpenSC in front of a module: its log goes to logPath.
void spyOn(const std::string& module, const std::string& logPath);

// The forwarding module in front of a module; the NEXA_FORWARD_ settings start cleared.
void forwardTo(const std::string& module);

// The forwarding module in front of softhsm2, reporting the built-in token's maker: sessions are
// read-write.
void forwardAsTalmira();

// One call in the spy's log.
struct SpyCall {
    std::string name;                // "C_Sign"
    std::vector<std::string> lines;  // the lines below the name
    CK_RV rv = 0;

    // Attribute names of the template printed under "[in] <templateName>[n]:", in order.
    std::vector<std::string> attributes(const std::string& templateName) const;
    // The hex dump printed under the first line that contains marker, as bytes.
    peerkit::Bytes dump(const std::string& marker) const;
    bool has(const std::string& text) const;
};
std::vector<SpyCall> readSpyLog(const std::string& path);
std::vector<std::string> callNames(const std::vector<SpyCall>& calls);
size_t countCalls(const std::vector<SpyCall>& calls, const std::string& name);

// A library loaded by path and initialised, with a device over it.
struct DeviceOver {
    explicit DeviceOver(const std::string& modulePath);
    ~DeviceOver();
    std::unique_ptr<CryptokiLibrary> library;
    std::unique_ptr<CryptoDevice> device;
    CryptoDevice* operator->() const { return device.get(); }
    CryptoDevice& operator*() const { return *device; }
    // openSession(0) with the user PIN.
    bool open();
};

// The DER of a public-key info decoded into a new object.
std::unique_ptr<SubjectPublicKeyInfo> publicKeyInfoOf(const peerkit::Bytes& der);
peerkit::Bytes derOf(const SubjectPublicKeyInfo& info);
// An RSA key made by openssl as dir/<name>.pem, and its public-key info.
std::unique_ptr<SubjectPublicKeyInfo> opensslRsaPublicKey(const peerkit::TempDir& dir,
                                                          const std::string& name, int bits);

// Bytes and text of a table entry's field.
peerkit::Bytes bytesIn(const OwnedBytes& bytes);
std::string textIn(const OwnedBytes& bytes);

// The first entry of a device table with that label.
template <class Entry>
const Entry* entryLabelled(const Entry* table, const std::string& label) {
    for (int i = 0; table && i < 128 && table[i].handle; ++i) {
        if (textIn(table[i].label) == label)
            return &table[i];
    }
    return nullptr;
}

// A new array returned by the code under test, taken over.
peerkit::Bytes taken(unsigned char* bytes, CK_ULONG n);

// The new array of a device operation that takes the input length by address and gives the output
// length back through it.
template <class Operation>
peerkit::Bytes lengthOut(CK_ULONG inputLength, Operation operation) {
    CK_ULONG length = inputLength;
    unsigned char* out = operation(&length);
    return taken(out, length);
}
