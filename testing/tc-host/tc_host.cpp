// A host of the token-daemon interface, calling libnexapki.so the way the token daemons do: the
// module loaded by path (RTLD_NOW | RTLD_LOCAL), its table from C_GetTInterface used in place, a
// 17-byte serial buffer, the item count preset to 0, sign and decrypt into a buffer of the
// modulus length, and no finalise at the end.
//
//   tc-host MODULE STEP...
//
// Steps, each a verb and its arguments, run in order; each prints one line (statuses in hex):
//   init READER                 TC_Initialize ("" = the first reader)   -> init STATUS SERIAL
//   items DIR                   TC_GetItems; DIR/itemN.der .mod .exp    -> items STATUS COUNT,
//                               (DIR "-": no files)
//                               then per item: item KEYHANDLE ALWAYSAUTH CERTLEN MODLEN EXPLEN
//   verify PINID PIN            TC_VerifyPin                            -> verify STATUS
//   unverify                    TC_UnVerifyPin                          -> unverify STATUS
//   change PINID OLD NEW        TC_ChangePin                            -> change STATUS
//   sign KEY PIN IN OUT [LEN]   TC_Sign ("-" PIN: none; "-" IN: size only; LEN: the buffer's
//   decrypt KEY PIN IN OUT [LEN]  length, default the item's modulus)  -> sign STATUS OUTLEN
//   signs COUNT KEY IN          COUNT TC_Sign with no PIN               -> signs STATUS
//   MICROSECONDS cycles COUNT READER         COUNT TC_Initialize + TC_Finalize       -> cycles
//   STATUS finalize                    TC_Finalize                             -> finalize STATUS
#include "pkcs11/module/tokend_interface.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The daemon's state: the table in place, the handle in use, the last item list. Every handle
// made is kept, as a daemon keeps the tokens it serves without finalising them.
void* gModule = nullptr;
TC_INTERFACE* gTable = nullptr;
TC_HANDLE gHandle = nullptr;
TC_HANDLE gHandles[64];
size_t gHandleCount = 0;
TC_ITEM* gItems = nullptr;
uint32_t gCount = 0;

struct Arguments {
    std::vector<std::string> words;
    size_t next = 0;

    bool has(size_t n) const { return next + n <= words.size(); }
    const std::string& take() { return words[next++]; }
    const std::string& peek() const { return words[next]; }
    unsigned long number() { return std::stoul(take(), nullptr, 0); }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const unsigned char* bytes, uint32_t length) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), length);
}

const char* pinOf(const std::string& word) {
    return word == "-" ? nullptr : word.c_str();
}

uint32_t modulusLength(uint32_t keyHandle) {
    for (uint32_t i = 0; i < gCount; ++i)
        if (gItems[i].keyHandle == keyHandle)
            return gItems[i].modulusLen;
    return 128;
}

void init(Arguments& args) {
    char serial[TC_SERIAL_SIZE];
    gItems = nullptr;
    gCount = 0;
    const uint32_t rv = gTable->TC_Initialize(args.take().c_str(), &gHandle, serial);
    if (gHandle && gHandleCount < std::size(gHandles))
        gHandles[gHandleCount++] = gHandle;
    printf("init 0x%x %s\n", rv, rv == TC_OK ? serial : "-");
}

void items(Arguments& args) {
    const std::string dir = args.take();
    gCount = 0;
    const uint32_t rv = gTable->TC_GetItems(gHandle, &gItems, &gCount);
    printf("items 0x%x %u\n", rv, gCount);
    for (uint32_t i = 0; i < gCount; ++i) {
        const TC_ITEM& item = gItems[i];
        printf("item %u %u %u %u %u\n", item.keyHandle, item.AlwaysAuthenticate, item.certLen,
               item.modulusLen, item.exponentLen);
        if (dir == "-")
            continue;
        const std::string base = dir + "/item" + std::to_string(item.keyHandle);
        writeFile(base + ".der", item.cert, item.certLen);
        writeFile(base + ".mod", item.modulus, item.modulusLen);
        writeFile(base + ".exp", item.exponent, item.exponentLen);
    }
}

void crypt(const char* verb, TC_Sign_fn operation, Arguments& args) {
    const uint32_t key = uint32_t(args.number());
    const char* pin = pinOf(args.take());
    const std::string in = args.take();
    const std::string out = args.take();
    uint32_t length = modulusLength(key);
    if (args.has(1) && isdigit(static_cast<unsigned char>(args.words[args.next][0])))
        length = uint32_t(args.number());
    const std::string data = in == "-" ? std::string() : readFile(in);
    std::vector<unsigned char> buffer(length ? length : 1);
    uint32_t outLen = length;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const uint32_t rv =
        operation(gHandle, pin, key, in == "-" ? nullptr : bytes, uint32_t(data.size()),
                  in == "-" ? nullptr : buffer.data(), &outLen);
    if (rv == TC_OK && in != "-")
        writeFile(out, buffer.data(), outLen);
    printf("%s 0x%x %u\n", verb, rv, outLen);
}

void signs(Arguments& args) {
    const unsigned long count = args.number();
    const uint32_t key = uint32_t(args.number());
    const std::string data = readFile(args.take());
    std::vector<unsigned char> buffer(modulusLength(key));
    uint32_t rv = TC_OK;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < count && rv == TC_OK; ++i) {
        uint32_t outLen = uint32_t(buffer.size());
        rv = gTable->TC_Sign(gHandle, nullptr, key,
                             reinterpret_cast<const unsigned char*>(data.data()),
                             uint32_t(data.size()), buffer.data(), &outLen);
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    printf("signs 0x%x %lld\n", rv,
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
}

void cycles(Arguments& args) {
    const unsigned long count = args.number();
    const std::string reader = args.take();
    uint32_t rv = TC_OK;
    for (unsigned long i = 0; i < count && rv == TC_OK; ++i) {
        char serial[TC_SERIAL_SIZE];
        TC_HANDLE handle = nullptr;
        rv = gTable->TC_Initialize(reader.c_str(), &handle, serial);
        if (rv == TC_OK)
            rv = gTable->TC_Finalize(handle);
    }
    printf("cycles 0x%x\n", rv);
}

// The signatures of one thread: the first failing status, and the signature when all agreed.
struct SignRun {
    unsigned long rv = 0;
    std::string signature;
    TC_HANDLE handle = nullptr;

    void add(unsigned long status, const unsigned char* bytes, unsigned long length) {
        if (rv != 0)
            return;
        const std::string got =
            bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
        if (status != 0)
            rv = status;
        else if (signature.empty())
            signature = got;
        else if (signature != got)
            rv = TC_FAILURE;
    }
};

void daemonSigns(const char* reader, const std::string& pin, const std::string& data,
                 unsigned long count, SignRun* run) {
    char serial[TC_SERIAL_SIZE];
    TC_HANDLE& handle = run->handle;
    uint32_t rv = gTable->TC_Initialize(reader, &handle, serial);
    if (rv == TC_OK)
        rv = gTable->TC_VerifyPin(handle, 1, pin.c_str());
    if (rv != TC_OK) {
        run->add(rv, nullptr, 0);
        return;
    }
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char out[512];
        uint32_t outLen = sizeof out;
        rv =
            gTable->TC_Sign(handle, nullptr, 1, reinterpret_cast<const unsigned char*>(data.data()),
                            uint32_t(data.size()), out, &outLen);
        run->add(rv, out, outLen);
    }
    gTable->TC_UnVerifyPin(handle);
}

// The first private key of slot 0, signing under CKM_RSA_PKCS in a logged-in session.
void moduleSigns(std::string pin, std::string data, unsigned long count, SignRun* run) {
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(gModule, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_CLASS kind = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &kind, sizeof kind}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = getList ? getList(&f) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK)
        rv = f->C_Initialize(nullptr);
    if (rv == CKR_OK)
        rv = f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                        pin.size());
    if (rv == CKR_OK && (rv = f->C_FindObjectsInit(session, wanted, 1)) == CKR_OK) {
        rv = f->C_FindObjects(session, &key, 1, &found);
        f->C_FindObjectsFinal(session);
    }
    if (rv == CKR_OK && found != 1)
        rv = CKR_KEY_HANDLE_INVALID;
    for (unsigned long i = 0; i < count && rv == CKR_OK; ++i) {
        unsigned char out[512];
        CK_ULONG outLen = sizeof out;
        rv = f->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = f->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), out,
                           &outLen);
        run->add(rv, out, outLen);
    }
    if (rv != CKR_OK)
        run->add(rv, nullptr, 0);
    if (f)
        f->C_Finalize(nullptr);
}

void threads(Arguments& args) {
    const unsigned long count = args.number();
    const std::string pin = args.take();
    const std::string data = readFile(args.take());
    const std::string out = args.take();
    SignRun runs[3];
    std::thread first(daemonSigns, "Virtual PCD 00 00", pin, data, count, &runs[0]);
    std::thread second(daemonSigns, "Virtual PCD 00 01", pin, data, count, &runs[1]);
    std::thread third(moduleSigns, pin, data, count, &runs[2]);
    first.join();
    second.join();
    third.join();
    for (const auto& run : runs)
        if (run.handle && gHandleCount < std::size(gHandles))
            gHandles[gHandleCount++] = run.handle;
    const char* names[] = {".0", ".1", ".p11"};
    for (int i = 0; i < 3; ++i)
        writeFile(out + names[i], reinterpret_cast<const unsigned char*>(runs[i].signature.data()),
                  uint32_t(runs[i].signature.size()));
    printf("threads 0x%lx 0x%lx 0x%lx\n", runs[0].rv, runs[1].rv, runs[2].rv);
}

bool step(Arguments& args) {
    const std::string verb = args.take();
    if (verb == "init" && args.has(1)) {
        init(args);
    } else if (verb == "items" && args.has(1)) {
        items(args);
    } else if (verb == "verify" && args.has(2)) {
        const uint32_t id = uint32_t(args.number());
        printf("verify 0x%x\n", gTable->TC_VerifyPin(gHandle, id, pinOf(args.take())));
    } else if (verb == "unverify") {
        printf("unverify 0x%x\n", gTable->TC_UnVerifyPin(gHandle));
    } else if (verb == "change" && args.has(3)) {
        const uint32_t id = uint32_t(args.number());
        const std::string old = args.take();
        printf("change 0x%x\n", gTable->TC_ChangePin(gHandle, id, pinOf(old), pinOf(args.take())));
    } else if (verb == "sign" && args.has(4)) {
        crypt("sign", gTable->TC_Sign, args);
    } else if (verb == "decrypt" && args.has(4)) {
        crypt("decrypt", gTable->TC_Decrypt, args);
    } else if (verb == "signs" && args.has(3)) {
        signs(args);
    } else if (verb == "cycles" && args.has(2)) {
        cycles(args);
    } else if (verb == "threads" && args.has(4)) {
        threads(args);
    } else if (verb == "finalize") {
        printf("finalize 0x%x\n", gTable->TC_Finalize(gHandle));
        gHandle = nullptr;
    } else {
        fprintf(stderr, "tc-host: bad step %s\n", verb.c_str());
        return false;
    }
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: tc-host MODULE STEP...\n");
        return 2;
    }
    // TC_HOST_TIMES set: the milliseconds from the start to the module loaded and to the end of
    // each step, on standard error ("time STEP MS").
    const bool times = getenv("TC_HOST_TIMES") != nullptr;
    const auto begun = std::chrono::steady_clock::now();
    const auto stamp = [&](const std::string& what) {
        if (times)
            fprintf(
                stderr, "time %s %.3f\n", what.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                    .count());
    };
    void* module = gModule = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    stamp("dlopen");
    if (!module) {
        fprintf(stderr, "tc-host: %s\n", dlerror());
        return 1;
    }
    using GetInterface = uint32_t (*)(TC_INTERFACE**);
    auto getInterface = reinterpret_cast<GetInterface>(dlsym(module, "C_GetTInterface"));
    if (!getInterface || getInterface(&gTable) != TC_OK || !gTable) {
        fprintf(stderr, "tc-host: no token-daemon interface\n");
        return 1;
    }
    Arguments args{std::vector<std::string>(argv + 2, argv + argc)};
    while (args.has(1)) {
        const std::string verb = args.peek();
        if (!step(args))
            return 2;
        stamp(verb);
    }
    return 0;
}
