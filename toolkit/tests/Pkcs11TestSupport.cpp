/*
 * Prepares PKCS#11 tests: it creates a softhsm2 token, steers the spy and forwarding modules,
 * parses the spy's log and opens devices. Configuration travels through environment variables of
 * this process, which the started tools inherit, so a token or module setting has to be in place
 * before the module is loaded or the tool is run. A typical test builds a SoftHsmToken, calls
 * spyOn or forwardTo, opens a DeviceOver, and then reads the log back as SpyCall records.
 */
#include "Pkcs11TestSupport.h"

#include "Buffer.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <regex>

using namespace peerkit;

const char* const softhsmModule = "/usr/lib/softhsm/libsofthsm2.so";
const char* const spyModule = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
// The macro gives the path of the forwarding module itself; the environment variable of the same
// name, set in forwardTo, names the module behind it.
const char* const forwardModule = NEXA_FORWARD_MODULE;
const char* const userPin = "1234";

namespace {

const char* const soPin = "12345678";

}  // namespace

// LeakSanitizer's built-in suppressions: the spy keeps a few bytes of its own to the end.
extern "C" const char* __lsan_default_suppressions() {
    // The pattern is matched against the module names in a leak's stack, so leaks that do not pass
    // through the spy are still reported.
    return "leak:pkcs11-spy.so\n";
}

CK_RV bindStandIn(CK_FUNCTION_LIST_PTR_PTR list, CK_FUNCTION_LIST_PTR* softhsm,
                  CK_FUNCTION_LIST& standIn, void (*change)(CK_FUNCTION_LIST& standIn)) {
    // The handle is not closed, because the function pointers copied into standIn point into this
    // module and must stay valid.
    void* module = dlopen(softhsmModule, RTLD_NOW | RTLD_LOCAL);
    auto getFunctionList =
        module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
               : nullptr;
    if (!getFunctionList || getFunctionList(softhsm) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // The whole list is copied before change runs, so entries that change leaves alone go straight
    // to softhsm2.
    standIn = **softhsm;
    change(standIn);
    *list = &standIn;
    // Initialises through softhsm2's own list, so a C_Initialize replaced in standIn is not called
    // here. Its result becomes the result of the whole call.
    return (*softhsm)->C_Initialize(nullptr);
}

SoftHsmToken::SoftHsmToken() {
    runOk({"mkdir", dir.file("tokens")});
    writeFile(dir.file("softhsm2.conf"), "directories.tokendir = " + dir.file("tokens") +
                                             "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // Must come before softhsm2-util starts, since a child gets its environment at launch. The
    // final 1 overwrites the value left by an earlier token in the same process.
    setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
    runOk({"softhsm2-util", "--init-token", "--free", "--label", "device test", "--so-pin", soPin,
           "--pin", userPin});
}

std::string SoftHsmToken::tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", softhsmModule,
                                     "--login",     "--pin",    userPin};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runOk(argv);
}

// The id and the output file name are fixed, so a second call on the same token reuses both.
std::string SoftHsmToken::rsaKeyPair(const std::string& label) {
    tool({"--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", label});
    tool({"--read-object", "--type", "pubkey", "--id", "01", "--output-file", file("01.pub.der")});
    return file("01.pub.der");
}

ProgramResult SoftHsmToken::toolResult(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", softhsmModule};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

// Call this before loading the spy, which takes its target and log path from these variables.
void spyOn(const std::string& module, const std::string& logPath) {
    setenv("PKCS11SPY", module.c_str(), 1);
    setenv("PKCS11SPY_OUTPUT", logPath.c_str(), 1);
}

void forwardTo(const std::string& module) {
    setenv("NEXA_FORWARD_MODULE", module.c_str(), 1);
    // Clears what an earlier test in this process may have set. Callers therefore add their own
    // settings after forwardTo; set before it, they would be lost.
    for (const char* setting :
         {"NEXA_FORWARD_MANUFACTURER", "NEXA_FORWARD_REFUSE_RW", "NEXA_FORWARD_NO_LOGIN_FLAGS",
          "NEXA_FORWARD_NULL_PIN", "NEXA_FORWARD_PBE"})
        unsetenv(setting);
}

void forwardAsTalmira() {
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_MANUFACTURER", "Talmira S.p.A.", 1);
}

// ---- Spy log ------------------------------------------------------------------------------------

// Written without regular expressions: logs of large data run to hundreds of thousands of lines.
std::vector<SpyCall> readSpyLog(const std::string& path) {
    // A file that cannot be opened gives an empty list, not an error.
    std::ifstream in(path);
    std::vector<SpyCall> calls;
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": C_");
        // A call starts at a line made of a number, a colon and a bare function name. For "12:
        // C_Sign" the colon is at 2, the first non-digit is also at 2, and no space follows the
        // name, so the name is taken from position 4.
        if (colon != std::string::npos && colon > 0 &&
            line.find_first_not_of("0123456789") == colon &&
            line.find(' ', colon + 2) == std::string::npos) {
            calls.push_back(SpyCall{line.substr(colon + 2), {}, 0});
        } else if (!calls.empty()) {
            // The number after the 9 characters of "Returned:" is read as decimal; stoul skips
            // leading blanks and stops at the text after it. Lines before the first call are
            // dropped.
            if (line.rfind("Returned:", 0) == 0)
                calls.back().rv = std::stoul(line.substr(9));
            calls.back().lines.push_back(line);
        }
    }
    return calls;
}

std::vector<std::string> callNames(const std::vector<SpyCall>& calls) {
    std::vector<std::string> names;
    for (const SpyCall& call : calls)
        names.push_back(call.name);
    return names;
}

size_t countCalls(const std::vector<SpyCall>& calls, const std::string& name) {
    size_t n = 0;
    // Names must match exactly: counting "C_Sign" leaves out "C_SignInit".
    for (const SpyCall& call : calls)
        n += call.name == name;
    return n;
}

std::vector<std::string> SpyCall::attributes(const std::string& templateName) const {
    static const std::regex attribute(R"(^    (CKA_\w+))");
    std::vector<std::string> names;
    bool inside = false;
    std::smatch m;
    for (const std::string& line : lines) {
        // The bracket closes the name, so a template whose name merely begins with templateName is
        // not taken.
        if (line.rfind("[in] " + templateName + "[", 0) == 0) {
            inside = true;
        } else if (inside && line.rfind("[", 0) == 0) {
            // A line starting with a bracket belongs to the next argument. Other lines that name
            // no attribute, such as dumped values, are skipped without ending the template.
            break;
        } else if (inside && std::regex_search(line, m, attribute)) {
            names.push_back(m[1]);
        }
    }
    return names;
}

Bytes SpyCall::dump(const std::string& marker) const {
    // A row is four spaces, an eight-digit offset, two spaces and upper-case byte pairs, each
    // followed by a space. The capture stops at the first thing that is not a pair, which keeps
    // the text column out.
    static const std::regex row(R"(^    [0-9a-f]{8}  ((?:[0-9A-F]{2} )+))");
    Bytes bytes;
    bool inside = false;
    std::smatch m;
    for (const std::string& line : lines) {
        if (!inside) {
            inside = line.find(marker) != std::string::npos;
        } else if (std::regex_search(line, m, row)) {
            Bytes part = fromHex(m[1]);
            bytes.insert(bytes.end(), part.begin(), part.end());
        } else {
            // The first line that is not a row ends the dump, so rows must follow the marker line
            // directly; otherwise the result is empty.
            break;
        }
    }
    return bytes;
}

bool SpyCall::has(const std::string& text) const {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// ---- Devices ------------------------------------------------------------------------------------

DeviceOver::DeviceOver(const std::string& modulePath)
    : library(std::make_unique<CryptokiLibrary>(modulePath.c_str())) {
    // An ASSERT macro returns from its function and cannot be used in a constructor, so a failed
    // initialisation is recorded and the device is still built.
    EXPECT_EQ(library->initialize(), CKR_OK) << modulePath;
    device = std::make_unique<CryptoDevice>(library.get());
}

// Defined here because unique_ptr needs the complete types to delete them, and the header only
// declares them. The device goes before the library it was built over.
DeviceOver::~DeviceOver() {
    device.reset();
}

bool DeviceOver::open() {
    return device->openSession(0, reinterpret_cast<const CK_UTF8CHAR*>(userPin),
                               CK_ULONG(std::strlen(userPin))) == 255;
}

std::unique_ptr<SubjectPublicKeyInfo> publicKeyInfoOf(const Bytes& der) {
    Buffer b;
    b.assign(der.data(), uint32_t(der.size()));
    auto info = std::make_unique<SubjectPublicKeyInfo>();
    // A failed decode marks the test as failed but still returns the object, so callers need no
    // null check.
    EXPECT_EQ(info->decode(&b), 1);
    return info;
}

Bytes derOf(const SubjectPublicKeyInfo& info) {
    Buffer b;
    info.encode(&b);
    return Bytes(b.getData(), b.getData() + b.getLength());
}

std::unique_ptr<SubjectPublicKeyInfo> opensslRsaPublicKey(const TempDir& dir,
                                                          const std::string& name, int bits) {
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
           "rsa_keygen_bits:" + std::to_string(bits), "-out", dir.file(name + ".pem")});
    // Writes the public half as DER, the form publicKeyInfoOf decodes; the private PEM stays in
    // dir for later openssl calls.
    runOk({"openssl", "pkey", "-in", dir.file(name + ".pem"), "-pubout", "-outform", "DER", "-out",
           dir.file(name + ".pub.der")});
    return publicKeyInfoOf(readFile(dir.file(name + ".pub.der")));
}

// Takes ownership and frees with delete[]. A null array gives empty bytes whatever n says, so
// callers cannot tell it from an empty result.
Bytes taken(unsigned char* bytes, CK_ULONG n) {
    std::unique_ptr<unsigned char[]> owned(bytes);
    return owned ? Bytes(owned.get(), owned.get() + n) : Bytes();
}

Bytes bytesIn(const OwnedBytes& bytes) {
    return Bytes(bytes.get(), bytes.get() + bytes.size());
}

std::string textIn(const OwnedBytes& bytes) {
    // The explicit size keeps zero bytes and needs no terminator.
    return std::string(reinterpret_cast<const char*>(bytes.get()), bytes.size());
}
