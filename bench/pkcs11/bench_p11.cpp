// Load cycles and call rate of a PKCS#11 module, one module per run, so that two modules can be
// compared in separate processes of the same run (see p11cycle.sh and p11call.sh).
//   bench_p11 cycle <module> <cycles>  dlopen, C_GetFunctionList, C_Initialize, C_GetInfo,
//                                      C_GetSlotList, C_Finalize, dlclose; mean time, and growth of
//                                      the resident set from cycle 10 and from cycle 100 (by then
//                                      glibc's per-thread cache of freed blocks has filled) to the
//                                      last
//   bench_p11 call <module> <calls>    C_GetSessionInfo on a session of the first slot with a token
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

void cycle(const char* path) {
    Module module(path);
    Module::check("C_Initialize", module.f->C_Initialize(nullptr));
    CK_INFO info;
    Module::check("C_GetInfo", module.f->C_GetInfo(&info));
    CK_ULONG count = 0;
    Module::check("C_GetSlotList", module.f->C_GetSlotList(CK_TRUE, nullptr, &count));
    Module::check("C_Finalize", module.f->C_Finalize(nullptr));
}

int cycles(const char* path, int n) {
    long at10 = 0, at100 = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (i == 10)
            at10 = residentKiB();
        if (i == 100)
            at100 = residentKiB();
        cycle(path);
    }
    const double elapsed = seconds(start);
    const long end = residentKiB();
    printf(
        "%-40s %8.1f us/cycle  RSS %+ld KiB from cycle 10, %+ld KiB from cycle 100 (%ld KiB at the "
        "end)\n",
        path, elapsed / n * 1e6, end - at10, end - at100, end);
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
    Module::check("C_CloseSession", f->C_CloseSession(session));
    Module::check("C_Finalize", f->C_Finalize(nullptr));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s cycle|call <module> <count>\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "cycle") == 0)
        return cycles(argv[2], atoi(argv[3]));
    if (strcmp(argv[1], "call") == 0)
        return calls(argv[2], atol(argv[3]));
    return 2;
}
