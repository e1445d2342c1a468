// Card signatures through libnexapki (C_SignInit and C_Sign, CKM_RSA_PKCS over a SHA-256
// DigestInfo, one logged-in session) beside a pcsc-lite replayer that sends the same APDUs in one
// transaction a signature, on the card model in a private pcscd; rounds alternate, and the
// signatures of both are compared before any figure is printed. The same for a 2048-bit Full-P11
// key, whose block goes through the temporary file 7F0F (the replayer sends the commands the
// module sent for one signature). Then the DS key under secure messaging with its PIN before each
// signature (no peer to compare with).
#include "bench/pcsc_replayer.h"
#include "testing/pcsc/pcsc_lab.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
const char* kPin = "12345678";

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A SHA-256 DigestInfo over a digest of 5A bytes.
Bytes digestInfo() {
    static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes info(sizeof prefix + 32, 0x5A);
    std::copy(prefix, prefix + sizeof prefix, info.begin());
    return info;
}

// The five commands the module sends for one signature with the CNS key.
std::vector<Bytes> signingApdus() {
    Bytes pso = {0x00, 0x2A, 0x80, 0x86, 0x81, 0x00, 0x00, 0x01};
    const Bytes info = digestInfo();
    pso.insert(pso.end(), 128 - 3 - info.size(), 0xFF);
    pso.push_back(0x00);
    pso.insert(pso.end(), info.begin(), info.end());
    pso.push_back(0x80);
    return {{0x00, 0x20, 0x00, 0x10, 0x00},
            {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
            {0x00, 0x22, 0xF3, 0x03},
            {0x00, 0x22, 0xF1, 0xB8, 0x03, 0x83, 0x01, 0x01},
            pso};
}

void ok(CK_RV rv, const char* what) {
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(what) + " failed: 0x" + std::to_string(rv));
}

// The module in this program, one session logged in as the user.
class Module {
public:
    explicit Module(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_)
            throw std::runtime_error(dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        ok(get(&f_), "C_GetFunctionList");
        ok(f_->C_Initialize(nullptr), "C_Initialize");
        ok(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), "C_OpenSession");
        std::string pin = kPin;
        ok(f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                       pin.size()),
           "C_Login");
    }
    ~Module() {
        f_->C_Finalize(nullptr);
        dlclose(handle_);
    }
    CK_OBJECT_HANDLE key(std::string id) {
        CK_OBJECT_CLASS kind = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &kind, sizeof kind}, {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        ok(f_->C_FindObjectsInit(session_, wanted, 2), "C_FindObjectsInit");
        ok(f_->C_FindObjects(session_, &found, 1, &count), "C_FindObjects");
        ok(f_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
        if (count != 1)
            throw std::runtime_error("no key " + id);
        return found;
    }
    Bytes sign(CK_OBJECT_HANDLE key, Bytes data) {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        ok(f_->C_SignInit(session_, &mechanism, key), "C_SignInit");
        Bytes out(512);
        CK_ULONG length = out.size();
        ok(f_->C_Sign(session_, data.data(), data.size(), out.data(), &length), "C_Sign");
        out.resize(length);
        return out;
    }

private:
    void* handle_;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};

void report(const char* name, const std::vector<double>& perSignature) {
    std::printf("%-40s median %6.2f ms (range %.2f-%.2f)\n", name, 1000 * median(perSignature),
                1000 * *std::min_element(perSignature.begin(), perSignature.end()),
                1000 * *std::max_element(perSignature.begin(), perSignature.end()));
}

size_t commandCount(const pcsclab::CardEmulator& card) {
    return card.commands().size();
}

// The commands of the module's last signature with the key: those after the log was cleared.
std::vector<Bytes> recordedApdus(Module& module, CK_OBJECT_HANDLE key,
                                 pcsclab::CardEmulator& card) {
    module.sign(key, digestInfo());
    card.clearLog();
    module.sign(key, digestInfo());
    std::vector<Bytes> apdus;
    for (const auto& command : card.commands()) {
        Bytes apdu;
        for (size_t i = 0; i + 1 < command.size(); i += 2)
            apdu.push_back(
                static_cast<unsigned char>(std::stoi(command.substr(i, 2), nullptr, 16)));
        apdus.push_back(apdu);
    }
    return apdus;
}

// Rounds of signatures through the module and through the replayer, alternating; the figures
// only when the last signatures of both are equal.
bool compare(const char* name, Module& module, CK_OBJECT_HANDLE key,
             const std::vector<Bytes>& apdus, pcsclab::CardEmulator& card, int count) {
    std::vector<double> ours, theirs;
    Bytes ourSignature, theirSignature;
    size_t commands = 0;
    for (int round = 0; round < 3; ++round) {
        card.clearLog();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            ourSignature = module.sign(key, digestInfo());
        ours.push_back(seconds(start) / count);
        commands = commandCount(card);

        PcscReplayer replay;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            theirSignature = replay.sendJoiningReads(apdus);
        theirs.push_back(seconds(start) / count);
    }
    if (ourSignature != theirSignature) {
        std::fprintf(stderr, "%s: the signatures differ\n", name);
        return false;
    }
    std::printf("%d %s signatures a round, 3 rounds, signatures equal\n", count, name);
    report("libnexapki C_SignInit + C_Sign:", ours);
    report("pcsc-lite replayer, same APDUs:", theirs);
    std::printf("libnexapki / replayer (medians): %.2fx\n", median(ours) / median(theirs));
    std::printf("module's own time (libnexapki - replayer, medians): %.2f ms a signature\n",
                1000 * (median(ours) - median(theirs)));
    std::printf("APDUs a C_Sign: %.2f\n", double(commands) / count);
    return true;
}

int run(const char* modulePath, int count) {
    setenv("NEXA_TRACE_DIR", "/nonexistent/nexa-trace", 1);
    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.model = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
    options.modelArguments = {"--ds-key",
                              NEXA_SM_KEY,
                              "--pin2",
                              kPin,
                              "--pin-per-signature",
                              "--p11-object",
                              "priv:0:id=W:bits=2048:kid=65",
                              "--p11-object",
                              "cert:1:id=W:bits=2048"};
    pcsclab::CardEmulator card(lab, options);
    Module module(modulePath);
    if (!compare("CNS0", module, module.key("CNS0"), signingApdus(), card, count))
        return 1;
    const CK_OBJECT_HANDLE full = module.key("W");
    if (!compare("Full-P11 2048-bit (7F0F)", module, full, recordedApdus(module, full, card), card,
                 count))
        return 1;

    const int dsCount = std::max(1, count / 10);
    const CK_OBJECT_HANDLE ds = module.key("DS0");
    card.clearLog();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < dsCount; ++i)
        module.sign(ds, digestInfo());
    std::printf("DS0 under secure messaging, PIN each time: %.2f ms a signature, %.2f APDUs (%d)\n",
                1000 * seconds(start) / dsCount, double(commandCount(card)) / dsCount, dsCount);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_card_token <libnexapki.so> [signatures]\n");
        return 2;
    }
    try {
        return run(argv[1], argc > 2 ? std::atoi(argv[2]) : 200);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
