// Load cycles and call rate of a PKCS#11 module, one module per run, so that two modules can be
// compared in separate processes of the same run (see p11cycle.sh and p11call.sh).
//   bench_p11 cycle <module> <cycles>  dlopen, C_GetFunctionList, C_Initialize, C_GetInfo,
//                                      C_GetSlotList, C_Finalize, dlclose; mean time, and growth of
//                                      the resident set from cycle 10 and from cycle 100 (by then
//                                      glibc's per-thread cache of freed blocks has filled) to the
//                                      last; whether the module stayed mapped after its last
//                                      dlclose, and what C_GetInfo and C_GetSlotList answered
//   bench_p11 call <module> <calls>    C_GetSessionInfo on a session of the first slot with a
//   token;
//                                      the rate and the state and flags it answered
//   bench_p11 objects <module> <searches>
//                                      over 1,000 session data objects under ten labels: searches
//                                      by CKA_LABEL (FindObjectsInit, FindObjects(100), Final),
//                                      then CKA_LABEL of each of the 100 hits; then the growth of
//                                      the resident set over 10,000 create/destroy cycles
//   bench_p11 digest <module> <MiB>    SHA-256 of MiB mebibytes in 64 KiB C_DigestUpdate parts
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Module {
public:
    explicit Module(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            fprintf(stderr, "%s\n", dlerror());
            exit(1);
        }
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (!getList || getList(&f) != CKR_OK)
            fail("C_GetFunctionList", CKR_GENERAL_ERROR);
    }
    ~Module() { dlclose(handle_); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    static void fail(const char* call, CK_RV rv) {
        fprintf(stderr, "%s: 0x%lx\n", call, rv);
        exit(1);
    }
    static void check(const char* call, CK_RV rv) {
        if (rv != CKR_OK)
            fail(call, rv);
    }

    CK_FUNCTION_LIST_PTR f = nullptr;

private:
    void* handle_;
};

// One load cycle; what the module answered, to compare builds of one module.
std::string cycle(const char* path) {
    Module module(path);
    Module::check("C_Initialize", module.f->C_Initialize(nullptr));
    CK_INFO info;
    Module::check("C_GetInfo", module.f->C_GetInfo(&info));
    CK_ULONG count = 0;
    Module::check("C_GetSlotList", module.f->C_GetSlotList(CK_TRUE, nullptr, &count));
    Module::check("C_Finalize", module.f->C_Finalize(nullptr));
    return std::string(reinterpret_cast<const char*>(info.manufacturerID),
                       sizeof info.manufacturerID) +
           "|" +
           std::string(reinterpret_cast<const char*>(info.libraryDescription),
                       sizeof info.libraryDescription) +
           "|" + std::to_string(info.libraryVersion.major) + "." +
           std::to_string(info.libraryVersion.minor) + "|" + std::to_string(count) + " slots";
}

// Whether the module is still mapped once the last cycle has closed it.
bool staysMapped(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

int cycles(const char* path, int n) {
    long at10 = 0, at100 = 0;
    std::string answers;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (i == 10)
            at10 = residentKiB();
        if (i == 100)
            at100 = residentKiB();
        std::string answer = cycle(path);
        if (i > 0 && answer != answers)
            Module::fail("C_GetInfo (answers changed between cycles)", CKR_GENERAL_ERROR);
        answers = std::move(answer);
    }
    const double elapsed = seconds(start);
    const long end = residentKiB();
    printf(
        "%-40s %8.1f us/cycle  RSS %+ld KiB from cycle 10, %+ld KiB from cycle 100 (%ld KiB at the "
        "end)\n",
        path, elapsed / n * 1e6, end - at10, end - at100, end);
    printf("  %s after dlclose; answers: %s\n", staysMapped(path) ? "stays mapped" : "unloaded",
           answers.c_str());
    return 0;
}

int calls(const char* path, long n) {
    Module module(path);
    CK_FUNCTION_LIST_PTR f = module.f;
    Module::check("C_Initialize", f->C_Initialize(nullptr));
    CK_ULONG count = 0;
    Module::check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, nullptr, &count));
    if (count == 0)
        Module::fail("C_GetSlotList (no token)", CKR_TOKEN_NOT_PRESENT);
    std::vector<CK_SLOT_ID> slots(count);
    Module::check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots.data(), &count));
    CK_SESSION_HANDLE session = 0;
    Module::check("C_OpenSession",
                  f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    CK_SESSION_INFO info;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
        Module::check("C_GetSessionInfo", f->C_GetSessionInfo(session, &info));
    const double elapsed = seconds(start);
    printf("%-40s %10.0f calls/s  (%.2f us/call)\n", path, n / elapsed, elapsed / n * 1e6);
    printf("  session state %lu flags 0x%lx\n", info.state, info.flags);
    Module::check("C_CloseSession", f->C_CloseSession(session));
    Module::check("C_Finalize", f->C_Finalize(nullptr));
    return 0;
}

// A read-write session on the first slot with an initialised token, logged in as user with the
// PIN in BENCH_PIN when there is one.
CK_SESSION_HANDLE openSession(CK_FUNCTION_LIST_PTR f) {
    Module::check("C_Initialize", f->C_Initialize(nullptr));
    CK_ULONG count = 0;
    Module::check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    Module::check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots.data(), &count));
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        CK_SESSION_HANDLE session = 0;
        Module::check("C_OpenSession",
                      f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
        if (const char* pin = getenv("BENCH_PIN"))
            Module::check(
                "C_Login",
                f->C_Login(session, CKU_USER,
                           reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin)));
        return session;
    }
    Module::fail("C_GetSlotList (no initialised token)", CKR_TOKEN_NOT_PRESENT);
    return 0;
}

CK_OBJECT_HANDLE createData(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session,
                            const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    std::string value = "session data object of the benchmark";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE object = 0;
    Module::check("C_CreateObject", f->C_CreateObject(session, t, 4, &object));
    return object;
}

int objects(const char* path, long n) {
    Module module(path);
    CK_FUNCTION_LIST_PTR f = module.f;
    const CK_SESSION_HANDLE session = openSession(f);
    for (int i = 0; i < 1000; ++i)
        createData(f, session, "label " + std::to_string(i % 10));
    long hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        const std::string label = "label " + std::to_string(i % 10);
        CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        Module::check("C_FindObjectsInit", f->C_FindObjectsInit(session, &t, 1));
        CK_OBJECT_HANDLE found[100];
        CK_ULONG count = 0;
        Module::check("C_FindObjects", f->C_FindObjects(session, found, 100, &count));
        Module::check("C_FindObjectsFinal", f->C_FindObjectsFinal(session));
        for (CK_ULONG j = 0; j < count; ++j) {
            char text[32];
            CK_ATTRIBUTE a = {CKA_LABEL, text, sizeof text};
            Module::check("C_GetAttributeValue", f->C_GetAttributeValue(session, found[j], &a, 1));
            hits += std::string(text, a.ulValueLen) == label;
        }
    }
    const double elapsed = seconds(start);
    const long before = residentKiB();
    for (int i = 0; i < 10000; ++i)
        Module::check("C_DestroyObject",
                      f->C_DestroyObject(session, createData(f, session, "cycle")));
    printf("%-40s %8.1f searches/s  (%ld labels read)  RSS %+ld KiB over 10,000 create/destroy\n",
           path, n / elapsed, hits, residentKiB() - before);
    Module::check("C_CloseSession", f->C_CloseSession(session));
    Module::check("C_Finalize", f->C_Finalize(nullptr));
    return 0;
}

int digest(const char* path, long mebibytes) {
    Module module(path);
    CK_FUNCTION_LIST_PTR f = module.f;
    const CK_SESSION_HANDLE session = openSession(f);
    std::vector<unsigned char> part(64 * 1024);
    for (size_t i = 0; i < part.size(); ++i)
        part[i] = static_cast<unsigned char>(i * 7 + 1);
    CK_MECHANISM mechanism = {CKM_SHA256, nullptr, 0};
    const auto start = std::chrono::steady_clock::now();
    Module::check("C_DigestInit", f->C_DigestInit(session, &mechanism));
    for (long i = 0; i < mebibytes * 16; ++i)
        Module::check("C_DigestUpdate", f->C_DigestUpdate(session, part.data(), part.size()));
    unsigned char out[32];
    CK_ULONG length = sizeof out;
    Module::check("C_DigestFinal", f->C_DigestFinal(session, out, &length));
    const double elapsed = seconds(start);
    std::string hex;
    for (CK_ULONG i = 0; i < length; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", out[i]);
        hex += two;
    }
    printf("%-40s %8.1f MiB/s  SHA-256 %s\n", path, mebibytes / elapsed, hex.c_str());
    Module::check("C_CloseSession", f->C_CloseSession(session));
    Module::check("C_Finalize", f->C_Finalize(nullptr));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s cycle|call|objects|digest <module> <count>\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "cycle") == 0)
        return cycles(argv[2], atoi(argv[3]));
    if (strcmp(argv[1], "call") == 0)
        return calls(argv[2], atol(argv[3]));
    if (strcmp(argv[1], "objects") == 0)
        return objects(argv[2], atol(argv[3]));
    if (strcmp(argv[1], "digest") == 0)
        return digest(argv[2], atol(argv[3]));
    return 2;
}
