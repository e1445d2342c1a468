/*
 * Exercises the support services of the middleware: loading libraries, the table of lock
 * callbacks, finding a module's own path, and the enciphered trace log. The path and log tests
 * load fresh copies of the probe module through Probe, because the answers depend on the file a
 * module was loaded from and on the configuration beside it. Log output is judged by deciphering
 * the files written to a temporary directory. Tests that need two writers in one process run them
 * in a forked child, which reports through its exit code and the files it leaves.
 */
#include "pkcs11/core/clog.h"
#include "pkcs11/core/dyn_library.h"
#include "pkcs11/core/locking.h"
#include "pkcs11/core/module_path.h"
#include "probe.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// SoftHSM has to be installed at this path; the first test fails without it.
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// The function list belongs to the loaded library, so it is read before the library is freed. An
// unknown symbol gives null and leaves the library usable, and a successful free returns 1.
TEST(DynLibrary, LoadsSofthsmAndFindsItsFunctionList) {
    DYN_LIBRARY* library = dyn_LoadLibrary(kSoftHsm);
    ASSERT_NE(library, nullptr);
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dyn_GetProcAddress(library, "C_GetFunctionList"));
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(getFunctionList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(dyn_GetProcAddress(library, "no_such_entry_point"), nullptr);
    EXPECT_EQ(dyn_FreeLibrary(library), 1);
}

// A text file, a missing file, a directory and a null name all give null instead of a handle. The
// other two functions accept a null library, and freeing it returns 0 where a real one returns 1.
TEST(DynLibrary, RefusesWhatIsNoLibrary) {
    peerkit::TempDir dir;
    peerkit::writeFile(dir / "notes.so", "just some text\n");
    EXPECT_EQ(dyn_LoadLibrary((dir / "notes.so").c_str()), nullptr);
    EXPECT_EQ(dyn_LoadLibrary((dir / "missing.so").c_str()), nullptr);
    EXPECT_EQ(dyn_LoadLibrary(dir.path().c_str()), nullptr);
    EXPECT_EQ(dyn_LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(dyn_GetProcAddress(nullptr, "C_GetFunctionList"), nullptr);
    EXPECT_EQ(dyn_FreeLibrary(nullptr), 0);
}

// Each N has its own vector. A lock routine receives only a flag and no context pointer, so the
// template argument is what tells the recorded calls apart.
template <int N>
std::vector<int>& calls() {
    static std::vector<int> flags;
    return flags;
}
// Each instantiation is a separate function with its own address, which gives the registry
// distinct routines to hold.
template <int N>
void routine(int flag) {
    calls<N>().push_back(flag);
}

// The registry is shared by the whole process, so its ten slots are emptied first; otherwise the
// slot numbers expected below would depend on what ran before.
TEST(LockRegistry, SlotsAreReusedAndBounded) {
    for (int slot = 0; slot < 10; ++slot)
        ASSERT_EQ(locking_unregister(slot), slot);
    const locking_routine routines[] = {routine<0>, routine<1>, routine<2>, routine<3>,
                                        routine<4>, routine<5>, routine<6>, routine<7>,
                                        routine<8>, routine<9>, routine<10>};
    EXPECT_EQ(locking_register(routine<0>), 0);
    // Registering a routine again returns the slot it already has and uses up no second one.
    EXPECT_EQ(locking_register(routine<0>), 0);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(locking_register(routines[i]), i);
    // With slots 0 to 9 taken, an eleventh routine gets -1, while one that is already registered
    // is still found in the full table.
    EXPECT_EQ(locking_register(routine<10>), -1);
    EXPECT_EQ(locking_register(routine<4>), 4);

    // A call hands the flag to the routine in that slot and returns the slot number.
    EXPECT_EQ(locking_call(0, 0), 0);
    EXPECT_EQ(locking_call(0, 1), 0);
    EXPECT_EQ(calls<0>(), (std::vector<int>{0, 1}));

    // An emptied slot answers -1 and its former routine is not run. The next new routine moves
    // into the gap, so a slot number kept after unregistering can come to mean another routine.
    EXPECT_EQ(locking_unregister(3), 3);
    EXPECT_EQ(locking_call(3, 1), -1);
    EXPECT_TRUE(calls<3>().empty());
    EXPECT_EQ(locking_register(routine<10>), 3);
    EXPECT_EQ(locking_call(3, 1), 3);
    EXPECT_EQ(calls<10>(), std::vector<int>{1});

    // Valid slots are 0 to 9; the numbers just outside are refused by both functions.
    EXPECT_EQ(locking_call(10, 1), -1);
    EXPECT_EQ(locking_call(-1, 1), -1);
    EXPECT_EQ(locking_unregister(10), -1);
    EXPECT_EQ(locking_unregister(-1), -1);
    for (int slot = 0; slot < 10; ++slot)
        locking_unregister(slot);
}

// Called from the test program itself, the function must name the executable, which Linux exposes
// as the link /proc/self/exe. The returned length leaves out the closing NUL.
TEST(ModulePath, ProgramPathComesFromProcSelfExe) {
    char buffer[4096];
    const size_t length = GetCurrentModulePath(buffer, sizeof buffer);
    const std::string exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(length, exe.size());
    EXPECT_EQ(std::string(buffer), exe);
}

// The directory is resolved, the file name kept: a module loaded through a symlinked folder
// under a symlink name reports the real folder and the name it was loaded under.
TEST(ModulePath, SharedObjectPathKeepsItsLoadedName) {
    peerkit::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The target is relative to the link's own folder and does not exist yet; the copy made by
    // Probe's constructor puts it there before the load.
    fs::create_symlink("probe.so", dir / "real" / "alias.so");
    Probe probe(dir / "real" / "probe.so", dir / "link" / "alias.so");
    char buffer[1024];
    const size_t length = probe.modulePath(buffer, sizeof buffer);
    // The temporary directory is resolved as well, since its own path may contain links.
    const std::string expected = (fs::canonical(dir.path()) / "real" / "alias.so").string();
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(length, expected.size());
}

// Builds a path of exactly 300 characters, so that buffers of 301 and 300 bytes fall on either
// side of the limit.
TEST(ModulePath, LongPathIsCopiedOnlyWhenItFitsWithItsNul) {
    peerkit::TempDir dir;
    fs::path folder = fs::canonical(dir.path());
    const std::string fileName = "/probe.so";
    // Each round adds 31 characters, a slash and 30 letters, and leaves room for one more folder.
    // From a start of 20 characters, eight rounds give 268, and the final folder gets 300 - 268 -
    // 9 - 1 = 22 letters: 268 + 1 + 22 + 9 = 300. Splitting the path this way keeps each name well
    // below the limit for a single file name.
    while (folder.string().size() + fileName.size() + 40 < 300)
        folder /= std::string(30, 'd');
    folder /= std::string(300 - folder.string().size() - fileName.size() - 1, 'e');
    fs::create_directories(folder);
    const fs::path module = folder.string() + fileName;
    ASSERT_EQ(module.string().size(), 300u);
    Probe probe(module);

    std::vector<char> buffer(301, 'x');
    EXPECT_EQ(probe.modulePath(buffer.data(), 301), 300u);
    EXPECT_EQ(std::string(buffer.data()), module.string());

    std::fill(buffer.begin(), buffer.end(), 'x');
    // One byte short: the full length is still returned, the 300 bytes offered are zeroed instead
    // of holding a cut path, and the byte behind them stays untouched. A caller detects this by a
    // result that is not below its buffer size.
    EXPECT_EQ(probe.modulePath(buffer.data(), 300), 300u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 300, [](char c) { return c == 0; }));
    EXPECT_EQ(buffer[300], 'x');
    // With no buffer at all the call serves to ask for the length.
    EXPECT_EQ(probe.modulePath(nullptr, 0), 300u);

    // The same through an address inside the loaded object, asked from outside it.
    void* entry = dlsym(probe.handle(), "probe_trace");
    std::fill(buffer.begin(), buffer.end(), 'x');
    EXPECT_EQ(GetModulePathFromAddress(entry, buffer.data(), 301), 300u);
    EXPECT_EQ(std::string(buffer.data()), module.string());
}

// The trace log's key, IV and salt are settings of the module's configuration file; malformed
// values keep the build's defaults.
TEST(TraceLogSettings, KeysComeFromTheModuleConfiguration) {
    // conf is the text of the configuration file; the other three are the values the log must then
    // turn out to have been written with.
    struct Case {
        std::string conf, key, iv, salt;
    };
    const std::string key = "00112233445566778899aabbccddeeff0123456789abcdef",
                      iv = "0102030405060708", salt = "a1a2a3a4a5a6a7a8";
    // The first case allows a carriage return and blanks around a value. The second has a key one
    // byte short, an IV with letters that are not hex and a salt of one byte, and each falls back
    // on its own. In the last, a reader that cut lines at 1023 bytes would take the rest of the
    // line for a new setting, which must not happen.
    const std::vector<Case> cases = {
        {"logkey=" + key + "\nlogiv=" + iv + "\r\nlogsalt= " + salt + " \n", key, iv, salt},
        {"logkey=" + key.substr(2) + "\nlogiv=0102zz0405060708\nlogsalt=a1\n", NEXA_LOG_KEY,
         NEXA_LOG_IV, NEXA_LOG_SALT},
        {"other=1\n", NEXA_LOG_KEY, NEXA_LOG_IV, NEXA_LOG_SALT},
        // Lines are read up to 1023 bytes: a longer one is skipped whole, what follows it counts.
        {"comment=" + std::string(100000, 'x') + "\nlogkey=" + key + "\nlogiv=" + iv +
             "\nlogsalt=" + salt + "\n",
         key, iv, salt},
        {std::string(1023, '#') + "logkey=" + key + "\n" + std::string(1023, ' ') + "logiv=" + iv +
             "\n",
         NEXA_LOG_KEY, NEXA_LOG_IV, NEXA_LOG_SALT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        peerkit::TempDir dir;
        fs::create_directory(dir / "log");
        // The module looks for its settings beside itself, under its own file name with ".conf"
        // added, so the file must exist before the module is loaded.
        peerkit::writeFile(dir / "libnexapki.so.conf", c.conf);
        setenv("NEXA_TRACE_DIR", (dir / "log").c_str(), 1);
        {
            // Each case loads its own copy, since settings read by one copy would otherwise carry
            // over to the next case.
            Probe probe(dir / "libnexapki.so");
            probe.trace("configured");
        }
        unsetenv("NEXA_TRACE_DIR");
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir / "log"))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        const std::string raw = peerkit::readFile<std::string>(files[0]);
        // The salt stands unenciphered in bytes 8 to 15 of the file, so it can be compared without
        // a key.
        EXPECT_EQ(peerkit::hex(raw.substr(8, 8)), c.salt);
        const std::string text = peerkit::decipherTraceLog(files[0], c.key, c.iv);
        // The opening line and the traced line are readable only if the expected key and IV are
        // the ones that were used.
        EXPECT_TRUE(
            std::regex_search(text, std::regex(R"(^Log file initialized\.\.\.System: Linux\n)")));
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] configured\n$)"))) << text;
    }
}

}  // namespace

namespace {

// A daemon that loads the module carries two copies of the trace-log writer, each with its own
// lock; started in the same second they write the same file. Lines written at once through
// both still decipher as one stream.
TEST(TraceLogSettings, TwoCopiesOfTheWriterInOneProcessShareTheFile) {
    peerkit::TempDir dir;
    const fs::path probePath = dir / "libnexapki.so";
    constexpr int kLines = 300;
    // In the child, the changed environment and the started log writers stay out of the test
    // process.
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("NEXA_TRACE_DIR", dir.path().c_str(), 1);
        Probe probe(probePath);
        // Both copies name their file after the second in which they start.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Sleeps until 50 ms into the next second, so that both writers start early in the same
        // one. At 0.3 s past the second the sum is 1000000 - 300000 + 50000 = 750000 microseconds,
        // which ends at 1.05 s.
        usleep(useconds_t(1000000 - now.tv_nsec / 1000 + 50000));
        std::thread other([&probe] {
            for (int i = 0; i < kLines; ++i)
                probe.trace(("module line " + std::to_string(i)).c_str());
        });
        for (int i = 0; i < kLines; ++i)
            cLogTrace(("daemon line " + std::to_string(i)).c_str());
        other.join();
        // Leaves without running the exit handlers and the rest of the test run that fork copied
        // from the parent.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<fs::path> files;
    // The directory also holds the copied module, so only names with the log's prefix count.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("nexafil.", 0) == 0)
            files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = peerkit::decipherTraceLog(files[0], NEXA_LOG_KEY, NEXA_LOG_IV);
    std::smatch m;
    // The header is matched once and cut off. A second header, written by the other copy, would
    // then fail the line pattern below.
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex(R"(^Log file initialized\.\.\.System: Linux\nPid=\d+\ndate: [^\n]+\n\n)")));
    std::istringstream lines(text.substr(size_t(m.length(0))));
    std::map<std::string, int> next;
    std::string line;
    const std::regex pattern(R"(\[\d{8}\] (daemon|module) line (\d+))");
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        // The two sources may mix in any order, but each must count up from 0 without a gap. The
        // map starts an unseen source at 0.
        EXPECT_EQ(std::stoi(m[2].str()), next[m[1].str()]++);
    }
    EXPECT_EQ(next["daemon"], kLines);
    EXPECT_EQ(next["module"], kLines);
}

// Both copies take the lock the process settled on: a line waits while it is held, through the
// loaded copy (linked, as the module is, to bind its own names first) as through the program's.
TEST(TraceLogSettings, EveryCopyOfTheWriterWaitsForTheProcessFileLock) {
    peerkit::TempDir dir;
    const fs::path probePath = dir / "libnexapki.so";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("NEXA_TRACE_DIR", dir.path().c_str(), 1);
        Probe probe(probePath);
        // Probe loads its module with RTLD_LOCAL, so this lookup does not search that copy: the
        // lock has to be visible in the process's global scope.
        auto* lock = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, "nexa_trace_log_lock"));
        if (!lock)
            _exit(1);
        for (int copy = 0; copy < 2; ++copy) {
            pthread_mutex_lock(lock);
            std::atomic<bool> written{false};
            // The line is written on a second thread because it has to block while this one holds
            // the lock.
            std::thread writer([&] {
                if (copy == 0)
                    probe.trace("held back");
                else
                    cLogTrace("held back");
                written = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Sampled before the unlock: true means the line got through while the lock was held.
            // Unlocking has to come before the join, or the writer would wait forever.
            const bool early = written;
            pthread_mutex_unlock(lock);
            writer.join();
            if (early)
                _exit(2 + copy);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no lock exported, 2: the loaded copy, 3: the "
                                         "program's copy wrote while the lock was held";
}

}  // namespace
