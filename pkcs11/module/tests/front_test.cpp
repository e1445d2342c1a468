// The module's front end as a C host loads it: life cycle, the calls answered in C, the
// configuration file and its hook plug-in, the slot-event wait, the trace log and the exports.
#include "module_copy.h"
#include "pkcs11/module/p11_kinds.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace fs = std::filesystem;

namespace {

// Calls a PKCS#11 function with value-initialised arguments: null pointers and zeros.
template <class... A>
CK_RV CallWithZeros(CK_RV (*function)(A...)) {
    // The parameter types are deduced from the function pointer, so one template fits each
    // signature in the function list. It suits checks where the answer must come before any
    // argument is looked at.
    return function(A{}...);
}

// PKCS#11 text fields are padded with blanks and have no terminating zero, so the length must come
// from the caller. The padding is kept, which is why the expected descriptions below are written
// out to 32 characters.
std::string Field(const CK_UTF8CHAR* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), width);
}

// Tells which code answered, since the contract program, the embedded program and the test plug-in
// describe themselves differently. The call also leaves a GetInfo record when it reaches the
// contract program.
std::string LibraryDescription(CK_FUNCTION_LIST_PTR f) {
    CK_INFO info;
    // The text returned on failure equals no expected description, so a failing call shows up in
    // the comparison.
    if (f->C_GetInfo(&info) != CKR_OK)
        return "(no info)";
    return Field(info.libraryDescription, 32);
}

// Counts the whole process, the test's own blocks included, so only the difference between two
// readings means anything.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Runs body in a child process that is killed after a minute, so that a call that would wait
// forever fails the test instead of holding it; true when body returned true.
template <class Body>
bool ReturnsInAChild(Body body) {
    // The child works on a copy of the memory: what body does to the module's variables is not
    // seen by the parent, while files such as the trace log are.
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        // _exit skips the destructors and exit handlers the child inherited, so it does not remove
        // files or run cleanup that belongs to the parent.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // False also when fork failed or a signal such as the one from alarm ended the child, since
    // WIFEXITED is then not set.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer counts live blocks exactly.
constexpr size_t kAllocationSlack = 2048;
#else
// glibc counts the blocks held in its per-thread cache of freed blocks as in use.
constexpr size_t kAllocationSlack = 64 * 1024;
#endif

TEST(LifeCycle, BeforeInitializeEveryCallAnswersNotInitialized) {
    ModuleCopy module;
    // The exported C_ functions and the internal IC_ functions are separate entry points, so each
    // list must refuse by itself.
    for (CK_FUNCTION_LIST_PTR list : {module.f, module.internal}) {
// Initialize is left out because it would start the module, GetFunctionList because it works
// before initialisation, as checked after the loop. The remaining functions get null pointers, so
// they must refuse before using an argument.
#define P11_BEFORE_INITIALIZE(Name, method, params, args)                                \
    if (std::string(#Name) != "Initialize" && std::string(#Name) != "GetFunctionList") { \
        EXPECT_EQ(CallWithZeros(list->C_##Name), CKR_CRYPTOKI_NOT_INITIALIZED) << #Name; \
    }
        P11_FUNCTIONS(P11_BEFORE_INITIALIZE)
#undef P11_BEFORE_INITIALIZE
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(module.f->C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list, module.f);
    EXPECT_EQ(module.f->version.major, 2);
    EXPECT_EQ(module.f->version.minor, 20);
    // The internal list refers to its own getter, so a holder of that list does not get back to
    // the exported one.
    EXPECT_EQ(module.internal->C_GetFunctionList, module.symbol("IC_GetFunctionList"));
    // Of the two extra exports, C_LoadTest depends on the state and answers differently once the
    // module is initialised; C_LoadCode answers not supported even now.
    EXPECT_EQ(reinterpret_cast<CK_RV (*)()>(module.symbol("C_LoadTest"))(),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(reinterpret_cast<CK_RV (*)()>(module.symbol("C_LoadCode"))(),
              CKR_FUNCTION_NOT_SUPPORTED);
    // No records means that none of the refused calls reached the program.
    EXPECT_TRUE(module.takeRecords().empty());
}

TEST(LifeCycle, InitializeTwiceKeepsTheFirstState) {
    ModuleCopy module;
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    // gL is the program's state: null while the module is not initialised. An unchanged pointer
    // after the second call proves that the first state was kept and not replaced by an equal one.
    void* state = module.variable<void*>("gL");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module.variable<void*>("gL"), state);
    // The exported function turns this code into CKR_OK for the host and notes that in the trace;
    // the internal one returns it as it is.
    EXPECT_EQ(module.internal->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // Three calls, one start: the program saw Initialize once.
    EXPECT_EQ(module.takeRecords(), (std::vector<std::string>{"Initialize", "Lock nil"}));
    EXPECT_TRUE(ContainsInOrder(
        module.trace(), {"ENTER: C_Initialize stub", "EXIT: 0x0\n", "ENTER: C_Initialize stub",
                         "EXIT: 0x0 (suppressed CKR_CRYPTOKI_ALREADY_INITIALIZED)"}));
}

TEST(LifeCycle, UnimplementedCallsAnswerNotSupported) {
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Drops the records of the start, so that the check for an empty list at the end covers the
    // unimplemented calls alone.
    module.takeRecords();
    int count = 0;
// P11_BY_KIND selects one of these four macros by the function's kind: notimpl checks and counts,
// the other three expand to nothing. A new kind needs a macro here too, or the test does not
// compile.
#define P11_UNIMPLEMENTED_notimpl(Name)                                         \
    EXPECT_EQ(CallWithZeros(f->C_##Name), CKR_FUNCTION_NOT_SUPPORTED) << #Name; \
    ++count;
#define P11_UNIMPLEMENTED_lua(Name)
#define P11_UNIMPLEMENTED_own(Name)
#define P11_UNIMPLEMENTED_special(Name)
#define P11_UNIMPLEMENTED(Name, method, params, args) P11_BY_KIND(P11_UNIMPLEMENTED_, Name)(Name)
    // The count is compared with a fixed 31, so implementing a function or changing its kind means
    // changing that number as well. Without it, a list that matched no function would pass.
    P11_FUNCTIONS(P11_UNIMPLEMENTED)
    EXPECT_EQ(count, 31);
    EXPECT_EQ(reinterpret_cast<CK_RV (*)()>(module.symbol("C_LoadTest"))(),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(module.takeRecords().empty());
    const std::string trace = module.trace();
    // An unimplemented call is traced by its own line in place of the usual ENTER line.
    EXPECT_NE(trace.find("NOT IMPLEMENTED: \"C_EncryptInit\""), std::string::npos);
    EXPECT_EQ(trace.find("ENTER: \"C_EncryptInit\""), std::string::npos);
}

// A failing finalisation of the program still closes the state, so that the module can start
// again.
TEST(LifeCycle, FinalizeClosesTheStateEvenWhenTheProgramFails) {
    // The answers table in TEST replaces what the contract program returns for a function, here
    // for Finalize.
    ModuleCopy module(ModuleOptions().withScript(
        "TEST = {answers = {Finalize = function() return CKR.FUNCTION_FAILED end}}"));
    CK_FUNCTION_LIST_PTR f = module.f;
    // The second round starts from what the failed finalisation left and must behave exactly like
    // the first.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(LibraryDescription(f), "contract program                ");
        // The program's code reaches the host although the state is closed; the next call is
        // refused because gL is already null.
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_FUNCTION_FAILED);
        EXPECT_EQ(module.variable<void*>("gL"), nullptr);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

TEST(LifeCycle, MissingProgramFileFailsUntilTheVariableIsGone) {
    // The failure comes at C_Initialize and not at loading: the copy loads and its functions can
    // be called.
    ModuleCopy module(ModuleOptions().withProgram("/nonexistent/program.lua"));
    EXPECT_EQ(module.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_EQ(module.variable<void*>("gL"), nullptr);
    EXPECT_EQ(module.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    {
        // Without P11_MAINLUA the module runs the program embedded in it, recognised by its
        // different description. The same loaded module is used, so the variable must be read anew
        // at each C_Initialize.
        ScopedEnv embedded("P11_MAINLUA", std::nullopt);
        EXPECT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(LibraryDescription(module.f), "nexafil PKCS#11                 ");
    }
    // 0x5 is CKR_GENERAL_ERROR from the first attempt, 0x0 the success with the embedded program.
    EXPECT_TRUE(ContainsInOrder(module.trace(),
                                {">>> USING LUA CODE IN FILENAME: \"/nonexistent/program.lua\"",
                                 "LUA: \"cannot open /nonexistent/program.lua", "EXIT: 0x5",
                                 ">>> USING EMBEDDED LUA CODE", "EXIT: 0x0"}));
}

TEST(LifeCycle, StartCodeRunsOnceAndIsFreedOnlyWhenItSucceeds) {
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
    // A reference to the variable inside the loaded module, so the assignments below are seen by
    // its next C_Initialize.
    char*& startCode = module.variable<char*>("gStartCode");

    // Has to come from malloc, here through strdup, because a successful start frees it.
    startCode = strdup(
        "local f = io.open(os.getenv('P11_TEST_RECORD'), 'a') f:write('start code\\n') f:close() "
        "return 0");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(startCode, nullptr);
    // The start code runs before the program's own Initialize.
    EXPECT_EQ(module.takeRecords(),
              (std::vector<std::string>{"start code", "Initialize", "Lock nil"}));
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The pointer was set to null by the first start, so the second has no start code to run.
    EXPECT_EQ(module.takeRecords(),
              (std::vector<std::string>{"Finalize", "Initialize", "Lock nil"}));
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);

    // Four ways to fail, each with its own trace line: a result other than 0, a result that is not
    // a number, text that does not compile, and an error raised while running.
    const std::vector<std::pair<std::string, std::string>> failing = {
        {"return 1", "LUA gStartCode execution ERROR"},
        {"return 'zero'", "ERROR: CK_RV not a LUA_TNUMBER"},
        {"return (", "LUA luaL_loadbuffer ERROR: "},
        {"error('refused')", "LUA lua_pcall ERROR: "},
    };
    for (const auto& [code, line] : failing) {
        char* text = strdup(code.c_str());
        startCode = text;
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR) << code;
        // After a failure the text still belongs to the caller, and the pointer is left as it was.
        EXPECT_EQ(startCode, text) << code;
        EXPECT_EQ(module.variable<void*>("gL"), nullptr);
        EXPECT_NE(module.trace().find(line), std::string::npos) << code;
        // Freed here because the module kept its hands off it; had it freed the text, this would
        // be a double free. The pointer is reset so that the next start does not use freed memory.
        free(text);
        startCode = nullptr;
    }
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

// The program finds Lua modules only: no searcher of native code, no native path, whatever the
// environment says; LUA_PATH adds to the search path of a process that may trust it.
TEST(LifeCycle, ProgramLoadsLuaModulesOnly) {
    // Writes the number of searchers, the native path in brackets, the Lua path and the result of
    // a require, in that order, as one record.
    ModuleCopy module(ModuleOptions().withScript(
        "local f = io.open(os.getenv('P11_TEST_RECORD'), 'a') "
        "f:write(#package.loaders, ' [', package.cpath, '] ', package.path, ' ', "
        "require('helper_module'), '\\n') f:close()"));
    peerkit::writeFile(module.folder() / "helper_module.lua", "return 'found'\n");
    // Set before C_Initialize, which is when the program's state is created. Lua replaces the
    // double semicolon by its default path, so the expected record goes on with ./?.lua after the
    // helper's folder.
    ScopedEnv path("LUA_PATH", (module.folder() / "?.lua").string() + ";;");
    ScopedEnv cpath("LUA_CPATH", (module.folder() / "?.so").string());
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    const auto records = module.takeRecords();
    ASSERT_FALSE(records.empty());
    // rfind with position 0 tests for a prefix. The rest of the default path is left open, so only
    // the beginning and the end of the record are compared.
    EXPECT_EQ(records[0].rfind("2 [] " + (module.folder() / "?.lua").string() + ";./?.lua;", 0), 0u)
        << records[0];
    EXPECT_EQ(records[0].substr(records[0].size() - 6), " found");
}

// Native code reaches the program by no way of the package library: package.loadlib is gone, and
// require finds no C module even where LUA_CPATH points at one.
TEST(LifeCycle, ProgramLoadsNoNativeCode) {
    peerkit::TempDir native;
    const fs::path library = native / "native.so";
    // Any loadable library would do. It is copied under the name native.so so that
    // require('native') has a file to find through LUA_CPATH.
    fs::copy_file(NEXA_TEST_PLUGIN, library);
    ScopedEnv cpath("LUA_CPATH", (native / "?.so").string());
    ModuleCopy module(ModuleOptions().withScript(
        "local f = io.open(os.getenv('P11_TEST_RECORD'), 'a') "
        "f:write(type(package.loadlib), ' ', tostring(pcall(package.loadlib, '" +
        library.string() + "', '*')), ' ', tostring(pcall(require, 'native')), '\\n') f:close()"));
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    const auto records = module.takeRecords();
    ASSERT_FALSE(records.empty());
    // The type of package.loadlib is nil, so calling it under pcall fails, and the require fails
    // as well; tostring takes just the first result of each pcall.
    EXPECT_EQ(records[0], "nil false false");
    // With RTLD_NOLOAD dlopen loads nothing and returns null unless the library is already in the
    // process. This catches a library that was loaded even though the Lua call reported failure.
    EXPECT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// Answered in C for any slot id; the program is never asked.
TEST(CallsAnsweredInC, MechanismList) {
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    module.takeRecords();
    // The last id is the largest a CK_SLOT_ID can hold.
    for (CK_SLOT_ID slot : {CK_SLOT_ID(0), CK_SLOT_ID(12345), ~CK_SLOT_ID(0)}) {
        CK_ULONG count = 0;
        // A null list is a question for the size: the count is set and the answer is CKR_OK.
        EXPECT_EQ(f->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 4u);
        // 77 marks untouched entries; there are six, two more than the mechanisms, so a write past
        // the fourth would show.
        CK_MECHANISM_TYPE mechanisms[6] = {77, 77, 77, 77, 77, 77};
        // One entry short: the call must give the needed count, 4, and leave the array alone.
        count = 3;
        EXPECT_EQ(f->C_GetMechanismList(slot, mechanisms, &count), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(mechanisms[0], 77u);
        // The short answer released the module.
        EXPECT_EQ(LibraryDescription(f), "contract program                ");
        count = 6;
        EXPECT_EQ(f->C_GetMechanismList(slot, mechanisms, &count), CKR_OK);
        EXPECT_EQ(count, 4u);
        // Compares five entries, the fifth being the mark that must have survived.
        EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(mechanisms, mechanisms + 5),
                  (std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA_1,
                                                  CKM_RSA_X_509, 77}));
    }
    // The three records come from LibraryDescription, one for each slot id; the mechanism calls
    // left none.
    EXPECT_EQ(module.takeRecords(), (std::vector<std::string>(3, "GetInfo")));
}

TEST(Configuration, SlotEventWaitAndMultiThreadModeNeedTheirExactValues) {
    struct Case {
        std::string conf;
        // CKR_NO_EVENT means the wait is switched on and the program was polled without an event;
        // CKR_FUNCTION_NOT_SUPPORTED means it is off.
        CK_RV wait;
        // The record after Initialize: "Lock 0" with multi-thread mode on, "Lock nil" without it.
        std::string lock;
    };
    // Keys and values are compared with their case, and a blank before the key spoils it while
    // blanks around the value do not. The last line counts even without a newline. The 1100 x's
    // make sure that the tail of a long line is not taken for a line of its own.
    const std::vector<Case> cases = {
        {"", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
        {"waitslotevent=true\n", CKR_NO_EVENT, "Lock nil"},
        {"waitslotevent=True\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
        {" waitslotevent=true\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
        {"mt=Enabled\nwaitslotevent=true", CKR_NO_EVENT, "Lock 0"},
        {"mt=enabled\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
        {"# mt=Enabled\nmt= Enabled\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock 0"},
        {std::string(1100, 'x') + "mt=Enabled\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
        // The last line of a key wins; its value is the whole rest of the line, blanks around it
        // aside.
        {"waitslotevent=true\nwaitslotevent=false\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
        {"mt=Enabled\nmt=\nwaitslotevent=no\nwaitslotevent=true", CKR_NO_EVENT, "Lock nil"},
        {"waitslotevent=\ttrue \r\nmt= Enabled\t\n", CKR_NO_EVENT, "Lock 0"},
        {"waitslotevent=true false\nmt=Enabled # on\n", CKR_FUNCTION_NOT_SUPPORTED, "Lock nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        ModuleCopy module(ModuleOptions().withConf(c.conf));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(module.takeRecords(), (std::vector<std::string>{"Initialize", c.lock}));
        // 77 must still be there afterwards: a wait that reports no event does not write the slot.
        CK_SLOT_ID slot = 77;
        EXPECT_EQ(module.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), c.wait);
        EXPECT_EQ(slot, 77u);
        // Switched on, the call asks the program exactly once and returns; switched off, the
        // program is not asked at all.
        EXPECT_EQ(module.takeRecords(), c.wait == CKR_NO_EVENT
                                            ? std::vector<std::string>{"GetSlotEvent"}
                                            : std::vector<std::string>{});
    }
}

// Only a regular file is read, through a symbolic link too: a FIFO or a device holds no
// setting and cannot hold the reader.
TEST(Configuration, OnlyARegularFileIsRead) {
    // The link to an ordinary file must still work, so refusing links altogether would not pass.
    const std::vector<std::pair<std::string, CK_RV>> cases = {
        {"fifo", CKR_FUNCTION_NOT_SUPPORTED},
        {"link to /dev/zero", CKR_FUNCTION_NOT_SUPPORTED},
        {"link to a file", CKR_NO_EVENT},
    };
    for (const auto& [kind, wait] : cases) {
        SCOPED_TRACE(kind);
        ModuleCopy module;
        // The configuration file is found by the module's own path with .conf added.
        const std::string conf = module.path().string() + ".conf";
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
        } else if (kind == "link to /dev/zero") {
            fs::create_symlink("/dev/zero", conf);
        } else {
            peerkit::writeFile(module.folder() / "settings", "waitslotevent=true\n");
            fs::create_symlink(module.folder() / "settings", conf);
        }
        // Opening a FIFO for reading can wait for a writer and /dev/zero has no end, so a module
        // that read either might not return; the child's time limit turns that into a failure.
        // wait is captured by an initialiser because C++17 does not allow a lambda to capture a
        // structured binding by name.
        EXPECT_TRUE(ReturnsInAChild([&module, wait = wait] {
            CK_SLOT_ID slot;
            return module.f->C_Initialize(nullptr) == CKR_OK &&
                   module.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == wait;
        }));
    }
}

// The test plug-in in the module's folder under the name plugin.so.
class PluginTest : public ::testing::Test {
protected:
    // copy_file throws if the target exists, so a plug-in can be placed once under each name in a
    // folder.
    static void place(const fs::path& where) { fs::copy_file(NEXA_TEST_PLUGIN, where); }
};

TEST_F(PluginTest, TakesTheEntriesItFillsAndLeavesTheOthersToTheModule) {
    // The second line replaces the first, so the missing file is not looked for.
    ModuleCopy module(ModuleOptions().withConf("plugin=missing.so\nplugin=plugin.so\n"));
    const fs::path plugin = module.path().parent_path() / "plugin.so";
    place(plugin);
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_NE(module.variable<void*>("g_hHookPlugin"), nullptr);
    ASSERT_NE(module.variable<void*>("g_pHookPluginFnList"), nullptr);

    // Fetches the copy the module loaded, without loading another; null would mean that it is not
    // in the process under this path.
    void* loaded = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr);
    auto received =
        reinterpret_cast<CK_FUNCTION_LIST_PTR (*)()>(dlsym(loaded, "plugin_received_list"));
    // The plug-in is handed the internal list, not the exported one that the host calls.
    EXPECT_EQ(received(), module.internal);
    // Gives back the reference taken by the dlopen above. Otherwise the library would stay loaded
    // after C_Finalize and the last dlopen check would fail.
    dlclose(loaded);

    // C_GetInfo is the plug-in's; C_Sign, empty in its list, is the module's own.
    EXPECT_EQ(LibraryDescription(f), "test plug-in                    ");
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(session, &rsa, 1002), CKR_OK);
    CK_BYTE data[] = {'x'}, signature[32];
    // In and out: 32 goes in as the room available, as the Sign record shows, and the length of
    // the signature comes back.
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(f->C_Sign(session, data, 1, signature, &length), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(signature), length), "signature of x");
    // GetInfo is among the records, so the plug-in's version called on to the module before giving
    // its own description.
    EXPECT_EQ(
        module.takeRecords(),
        (std::vector<std::string>{"Initialize", "Lock nil", "GetInfo", "OpenSession 0 f:00000004",
                                  "SignInit 3001 m:1:s: 1002", "Sign 3001 s:78 32"}));

    // Finalisation clears both variables and unloads the library, and the program still gets its
    // Finalize.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(module.variable<void*>("g_hHookPlugin"), nullptr);
    EXPECT_EQ(module.variable<void*>("g_pHookPluginFnList"), nullptr);
    EXPECT_EQ(dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(module.takeRecords(), std::vector<std::string>{"Finalize"});
}

TEST_F(PluginTest, FailingInitializationIsReturnedAndTheModuleStaysUninitialized) {
    ModuleCopy module(ModuleOptions().withConf("plugin=plugin.so\n"));
    place(module.path().parent_path() / "plugin.so");
    // 0x30 is the value of CKR_DEVICE_ERROR, expected unchanged from C_Initialize.
    ScopedEnv failure("NEXA_TEST_PLUGIN_RV", "0x30");
    EXPECT_EQ(module.f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
    EXPECT_EQ(module.variable<void*>("g_hHookPlugin"), nullptr);
    EXPECT_EQ(module.variable<void*>("g_pHookPluginFnList"), nullptr);
    EXPECT_EQ(module.variable<void*>("gL"), nullptr);
    EXPECT_EQ(module.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The plug-in failed before the program was asked anything, so there is not even an Initialize
    // record.
    EXPECT_TRUE(module.takeRecords().empty());
}

// Only a bare file name in the module's own folder names a plug-in; anything else is traced and
// the module runs on its own.
TEST_F(PluginTest, OnlyBareNamesInTheModulesFolderAreLoaded) {
    // The last two entries show that the final plugin line decides alone: a good name before it is
    // not used as a fallback. "<absolute>" is a placeholder, as the real path is known only when
    // the copy exists.
    const std::vector<std::string> lines = {
        "plugin=../plugin.so",
        "plugin=<absolute>",
        " plugin=plugin.so",
        "plugin=..",
        "Plugin=plugin.so",
        "plugin=missing.so",
        "plugin=plugin.so\nplugin=missing.so",
        "plugin=plugin.so\nplugin=",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The subfolder gives ../plugin.so a place inside the test's own folder.
        ModuleCopy module(ModuleOptions().withConf(line).inSubfolder("lib"));
        const fs::path outside = module.folder() / "plugin.so";
        // Copies lie both outside and beside the module, so that a path or a misspelt key is
        // refused for its form and not because the file is missing.
        place(outside);
        place(module.path().parent_path() / "plugin.so");
        if (line == "plugin=<absolute>")
            peerkit::writeFile(module.path().string() + ".conf",
                               "plugin=" + outside.string() + "\n");
        // An ignored plug-in is no error for the host: the module starts and answers by itself.
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(module.variable<void*>("g_hHookPlugin"), nullptr);
        EXPECT_EQ(LibraryDescription(module.f), "contract program                ");
    }
    // No file is placed this time; the trace shows that the name itself was the ground for
    // refusal.
    ModuleCopy module(ModuleOptions().withConf("plugin=../plugin.so"));
    EXPECT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    EXPECT_NE(module.trace().find(
                  "C_Initialize: plug-in ignored, not a file name in the module's folder: "
                  "'\"../plugin.so\"'"),
              std::string::npos);
}

TEST_F(PluginTest, BlanksAroundTheNameDoNotCount) {
    // The carriage return of a file with CRLF line ends counts as a blank too.
    ModuleCopy module(ModuleOptions().withConf("plugin=missing.so\nplugin=\t plugin.so \r\n"));
    place(module.path().parent_path() / "plugin.so");
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    EXPECT_NE(module.variable<void*>("g_hHookPlugin"), nullptr);
    EXPECT_EQ(LibraryDescription(module.f), "test plug-in                    ");
}

// The module itself, under its own name or a link to its file, is refused: its C_Initialize would
// wait for the lock that the running one holds.
TEST_F(PluginTest, TheModuleItselfIsRefused) {
    // The hard link has a path of its own that resolves to nothing else, so comparing names or
    // resolved paths would miss it; it must be recognised as the same file.
    for (const std::string name : {"libnexapki.so", "symbolic.so", "hard.so"}) {
        SCOPED_TRACE(name);
        ModuleCopy module(ModuleOptions().withConf("plugin=" + name + "\n"));
        const fs::path folder = module.path().parent_path();
        if (name == "symbolic.so")
            fs::create_symlink(module.path(), folder / name);
        if (name == "hard.so")
            fs::create_hard_link(module.path(), folder / name);
        // Run in a child because accepting the module as its own plug-in would block for good and
        // hold the test.
        EXPECT_TRUE(ReturnsInAChild([&module] {
            return module.f->C_Initialize(nullptr) == CKR_OK &&
                   module.variable<void*>("g_hHookPlugin") == nullptr &&
                   LibraryDescription(module.f) == "contract program                ";
        }));
        // The child wrote this to the trace file; the parent's copy of the module was not
        // initialised.
        EXPECT_NE(
            module.trace().find("C_Initialize: plug-in ignored, it is the module itself: '\"" +
                                (folder / name).string() + "\"'"),
            std::string::npos);
    }
}

TEST(SlotEventWait, RefusesWithoutASlotPointerAndAfterFinalize) {
    ModuleCopy module(ModuleOptions().withConf("waitslotevent=true\n"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // A null slot pointer is refused even with CKF_DONT_BLOCK, when the call would otherwise poll
    // once.
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    CK_SLOT_ID slot;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(ContainsInOrder(module.trace(),
                                {"C_WaitForSlotEvent(): invalid parameter: pSlot==NULL \n"}));
}

// A blocking wait polls the program and leaves the module to other threads between polls.
TEST(SlotEventWait, BlockingWaitReturnsTheSlotWhileOtherCallsRun) {
    // TEST makes the contract program hold back its event for the first polls and then report slot
    // 7.
    ModuleCopy module(ModuleOptions()
                          .withConf("waitslotevent=true\n")
                          .withScript("TEST = {eventAfter = 3, eventSlot = 7}"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

    // Atomic because both threads use it while the wait runs; slot and waited are read only after
    // the join.
    std::atomic<bool> done{false};
    CK_SLOT_ID slot = 0;
    CK_RV waited = CKR_GENERAL_ERROR;
    std::thread waiter([&] {
        waited = f->C_WaitForSlotEvent(0, &slot, nullptr);
        done = true;
    });
    // Between polls the other thread's calls go through and see the polls counted so far.
    std::set<CK_ULONG> seen;
    // A wait that held the module's lock between polls would block C_GetSessionInfo here, and no
    // count could be collected.
    while (!done) {
        CK_SESSION_INFO info;
        ASSERT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
        // The contract program reports its number of polls in ulDeviceError. done is looked at
        // again because the wait may have ended during the call, and such a count does not show
        // that both ran side by side.
        if (!done)
            seen.insert(info.ulDeviceError);
        // Must stay shorter than the pause between polls, or one of the counts 1, 2 and 3 could be
        // missed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
    EXPECT_EQ(waited, CKR_OK);
    EXPECT_EQ(slot, 7u);
    EXPECT_TRUE(seen.count(1) && seen.count(2) && seen.count(3)) << seen.size();
}

// C_Finalize from another thread ends a wait with CKR_CANCEL, also when C_Initialize runs again
// at once; the new state is never polled.
TEST(SlotEventWait, FinalizeCancelsTheWait) {
    // Starting again at once is the harder case: the waiter may wake to a module that is
    // initialised, and must notice that it is not the state it began with.
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "initialised again" : "finalised");
        // The program would report an event after ten polls of a state; the wait is finalised after
        // two.
        ModuleCopy module(ModuleOptions()
                              .withConf("waitslotevent=true\n")
                              .withScript("TEST = {eventAfter = 10, eventSlot = 9}"));
        CK_FUNCTION_LIST_PTR f = module.f;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_RV waited = CKR_GENERAL_ERROR;
        std::thread waiter([&] {
            CK_SLOT_ID slot;
            waited = f->C_WaitForSlotEvent(0, &slot, nullptr);
        });
        // Holds C_Finalize back until two polls were counted, so that the other thread is known to
        // be waiting and not merely started.
        for (CK_SESSION_INFO info{}; info.ulDeviceError < 2;) {
            ASSERT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Drops the records so far; the search for Finalize then covers what follows.
        module.takeRecords();
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // Runs before the join, so the new state can be in place while the waiter is still asleep.
        if (again) {
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        }
        waiter.join();
        EXPECT_EQ(waited, CKR_CANCEL);
        const auto records = module.takeRecords();
        // A poll just before the finalisation is allowed, so counting begins at the Finalize
        // record; any poll after it would have gone to the new state.
        const auto finalized = std::find(records.begin(), records.end(), "Finalize");
        ASSERT_NE(finalized, records.end());
        EXPECT_EQ(std::count(finalized, records.end(), "GetSlotEvent"), 0);
    }
}

// The trace log tells what was called and how it ended, and never holds a PIN.
TEST(Trace, ShowsCallsAndResultsButNoPin) {
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The length 8 is given because the PIN contains a zero byte, at which a plain C string would
    // end. Letters, a digit and a sign make its hex and escaped forms differ from each other.
    std::string pin("Zq7#pi\0n", 8), wrong = "0000";
    EXPECT_EQ(
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        CKR_OK);
    // CKR_PIN_INCORRECT is 160, which the trace shows as rv=160 for the program's answer and as
    // 0xa0 at the exit.
    EXPECT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(wrong.data()),
                         wrong.size()),
              CKR_PIN_INCORRECT);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);

    const std::string trace = module.trace();
    // The expected lines must occur in this order, with others allowed between them: first the
    // start, then the accepted login, the refused one and the end.
    EXPECT_TRUE(
        ContainsInOrder(trace,
                        {
                            "ENTER: C_Initialize stub",
                            "ENTER: \"C_Initialize\"",
                            "OK: p11_call_global_fn(\"Initialize\", 0, 1) -- SUCCESS!",
                            "EXIT: 0x0\n",
                            "ENTER: \"C_Login\"",
                            "OK: p11_call_global_fn(\"Login\", 3, 1) -- SUCCESS!",
                            "EXIT: 0x0\n",
                            "ENTER: \"C_Login\"",
                            "ERROR: p11_call_global_fn(\"Login\", 3, 1) -- failed with rv=160",
                            "EXIT: 0xa0\n",
                            "ENTER: C_Finalize stub",
                            "EXIT: 0x0\n",
                        }))
        << trace;
    // Each byte as \x and two hex digits, so Z becomes \x5a.
    std::string escaped;
    for (unsigned char c : pin)
        escaped += "\\x" + peerkit::hex(std::string(1, char(c)));
    std::string upper = peerkit::hex(pin);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // "Zq7#pi" alone covers output that stops at the zero byte, which a search for the full PIN
    // would not find.
    for (const std::string& form : {std::string("Zq7#pi"), peerkit::hex(pin), upper, escaped, pin})
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
}

TEST(Exports, ExactlyThePkcs11InterfaceAndTheHostsVariables) {
    std::set<std::string> expected = {"C_LoadTest", "C_LoadCode",    "pthread_cleanup",
                                      "gL",         "gStartCode",    "p11lua",
                                      "p11lua_len", "g_hHookPlugin", "g_pHookPluginFnList"};
    // The token-daemon interface's getter and mutex, and the script contexts.
    expected.insert({"C_GetTInterface", "g_tokend_mutex", "init_tokend_mutex", "close_tokend_mutex",
                     "T_NCtx", "T_FCtx", "T_ECtx", "T_OLCtx"});
    // The trace log's file lock, which the host's own copy of the writer shares.
    expected.insert("nexa_trace_log_lock");
// Each function of the list is exported twice, under C_ for the host and IC_ for the internal
// list.
#define P11_EXPORTED(Name, method, params, args) \
    expected.insert("C_" #Name);                 \
    expected.insert("IC_" #Name);
    // The size check that follows adds up to 154 names, 68 functions twice and 18 others. It fails
    // if a name is entered twice, since a set would swallow the duplicate silently.
    P11_FUNCTIONS(P11_EXPORTED)
#undef P11_EXPORTED
    ASSERT_EQ(expected.size(), 68u * 2 + 9 + 8 + 1);
    // nm prints address, type and name for each defined dynamic symbol, which the loop below reads
    // as three words.
    const auto nm = peerkit::run({"nm", "-D", "--defined-only", NEXA_MODULE});
    ASSERT_EQ(nm.status, 0);
    std::set<std::string> exported;
    std::istringstream lines(nm.output);
    for (std::string address, type, name; lines >> address >> type >> name;)
        exported.insert(name);
    // Equality works both ways: a missing export fails, and so does a helper that became visible
    // by accident.
    EXPECT_EQ(exported, expected);
}

// The module needs the C and C++ runtimes and the PC/SC service's client, nothing else: Lua is
// inside it, and it never links the toolkit or OpenSSL. Sanitizer builds add the sanitizers'
// runtimes.
TEST(Exports, NeedsOnlyTheCAndCxxRuntimes) {
    const auto dynamic = peerkit::run({"readelf", "-d", NEXA_MODULE});
    ASSERT_EQ(dynamic.status, 0);
    // An upper limit: a library in this set need not be linked, but one outside it fails the test.
    const std::set<std::string> allowed = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                           "libc.so.6",
                                           // the PC/SC service's client library
                                           "libpcsclite.so.1",
                                           // libcurl, for the Lua library curl
                                           "libcurl.so.4"};
    std::istringstream lines(dynamic.output);
    int needed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos)
            continue;
        ++needed;
        // The library name stands in brackets, as in "Shared library: [libc.so.6]".
        const size_t from = line.find('[') + 1;
        const std::string name = line.substr(from, line.find(']') - from);
        if (name.rfind("libasan.so", 0) != 0 && name.rfind("libubsan.so", 0) != 0) {
            EXPECT_TRUE(allowed.count(name)) << name;
        }
    }
    // Guards against passing without a check, should the output hold no NEEDED line at all.
    EXPECT_GT(needed, 0) << dynamic.output;
}

// Loading, starting, using, stopping and unloading the module again and again leaves nothing
// behind.
TEST(Memory, LoadCyclesLeaveNothingBehind) {
    ScopedEnv program("P11_MAINLUA", ContractProgramPath());
    ScopedEnv trace("NEXA_TRACE_DIR", "/nonexistent/nexa-trace");
    size_t before = 0;
    // The first ten cycles let allocations made once per process settle, so 200 cycles are
    // measured. With a slack of 64 KiB a steady loss of 328 bytes a cycle fails the test; with the
    // sanitizer's 2048 bytes, 11 do.
    for (int cycle = 0; cycle < 210; ++cycle) {
        if (cycle == 10)
            before = AllocatedBytes();
        // Loads the built module directly, without ModuleCopy, so the helper's folders and files
        // do not enter the count.
        void* handle = dlopen(NEXA_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR f = nullptr;
        ASSERT_EQ(getList(&f), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // dlclose must succeed and really unload: whatever the module's static data still owns at
        // that point is lost and adds up over the cycles.
        ASSERT_EQ(dlclose(handle), 0);
    }
    const size_t after = AllocatedBytes();
    EXPECT_LT(after, before + kAllocationSlack) << before << " -> " << after;
}

}  // namespace
