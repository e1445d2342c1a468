// The bridge's lock files and its level-filtered traces, checked against flock(1) and against the
// trace log deciphered by openssl.
#include "hidreader/bridge/locks.h"
#include "hidreader/bridge/trace.h"
#include "hidreader/tests/reader_fixture.h"

#include "testing/peerkit/peerkit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A lock name of this test process alone, and its /tmp file removed afterwards.
class UniqueName {
public:
    explicit UniqueName(const std::string& what)
        : name_("nexa-lock-test-" + what + "-" + std::to_string(getpid())) {}
    ~UniqueName() {
        std::error_code ignored;
        fs::remove(fs::path("/tmp") / name_, ignored);
    }
    const char* c_str() const { return name_.c_str(); }
    const std::string& str() const { return name_; }

private:
    std::string name_;
};

class Environment {
public:
    Environment() {
        for (const char* name : {"TMPDIR", "TMP"})
            if (const char* v = getenv(name))
                saved_.emplace_back(name, v);
    }
    ~Environment() {
        unsetenv("TMPDIR");
        unsetenv("TMP");
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    static void set(const char* tmpdir, const char* tmp) {
        tmpdir ? setenv("TMPDIR", tmpdir, 1) : unsetenv("TMPDIR");
        tmp ? setenv("TMP", tmp, 1) : unsetenv("TMP");
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Runs body on a thread; done() tells whether it has finished.
class Worker {
public:
    explicit Worker(std::function<void()> body)
        : thread_([this, body] {
              body();
              done_ = true;
          }) {}
    ~Worker() {
        if (thread_.joinable())
            thread_.join();
    }
    bool done() const { return done_; }
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void letItTry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

TEST(NamedMutex, LockFileFolders) {
    Environment env;
    peerkit::TempDir a, b;
    UniqueName name("folders");
    struct Case {
        const char* tmpdir;
        const char* tmp;
        fs::path expected;
    };
    const std::string missing = (a.path() / "missing").string();
    const Case cases[] = {
        {a.path().c_str(), b.path().c_str(), a.path() / name.str()},
        {nullptr, b.path().c_str(), b.path() / name.str()},
        {nullptr, nullptr, fs::path("/tmp") / name.str()},
        {missing.c_str(), nullptr, fs::path("/tmp") / name.str()},
    };
    for (const auto& c : cases) {
        Environment::set(c.tmpdir, c.tmp);
        NamedMutex mutex(name.c_str());
        ASSERT_GE(mutex.descriptor(), 0) << c.expected;
        struct stat byPath {
        }, byDescriptor{};
        ASSERT_EQ(stat(c.expected.c_str(), &byPath), 0) << c.expected;
        fstat(mutex.descriptor(), &byDescriptor);
        EXPECT_EQ(byPath.st_ino, byDescriptor.st_ino) << c.expected;
    }
}

// A symbolic link planted under the lock's name is not followed (its target keeps its bytes),
// a lock file already there is kept as it is, a new one is 0644 whatever the umask, which the
// constructor leaves alone.
TEST(NamedMutex, PlantedSymlinkExistingFileModeAndUmask) {
    Environment env;
    peerkit::TempDir dir;
    Environment::set(dir.path().c_str(), nullptr);
    UniqueName planted("planted"), kept("kept"), made("made");
    peerkit::writeFile(dir.path() / "victim", std::string("precious"));
    fs::create_symlink(dir.path() / "victim", dir.path() / planted.str());
    peerkit::writeFile(dir.path() / kept.str(), std::string("left as it was"));

    const mode_t old = umask(077);
    {
        NamedMutex viaLink(planted.c_str());
        NamedMutex existing(kept.c_str());
        NamedMutex fresh(made.c_str());
        EXPECT_EQ(umask(077), mode_t(077));
        viaLink.Wait();
        viaLink.Signal();
        existing.Wait();
        existing.Signal();
    }
    umask(old);
    EXPECT_EQ(peerkit::readFile<std::string>(dir.path() / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir.path() / planted.str()));
    EXPECT_EQ(peerkit::readFile<std::string>(dir.path() / kept.str()), "left as it was");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / made.str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0644));
}

// flock belongs to an open file: a second mutex on a held name waits, even in the same thread's
// process; and without any lock file a mutex still excludes the process's threads.
TEST(NamedMutex, ExclusionWithAndWithoutItsFile) {
    Environment env;
    peerkit::TempDir dir;
    Environment::set(dir.path().c_str(), nullptr);
    UniqueName name("exclusion"), fifo("fifo");
    {
        NamedMutex first(name.c_str()), second(name.c_str());
        first.Wait();
        Worker other([&] {
            second.Wait();
            second.Signal();
        });
        letItTry();
        EXPECT_FALSE(other.done());
        first.Signal();
        other.join();
        EXPECT_TRUE(other.done());
    }
    ASSERT_EQ(mkfifo((dir.path() / fifo.str()).c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((fs::path("/tmp") / fifo.str()).c_str(), 0600), 0);
    NamedMutex noFile(fifo.c_str());
    EXPECT_EQ(noFile.descriptor(), -1);
    noFile.Wait();
    noFile.Wait();  // recursive for its own thread
    Worker other([&] {
        noFile.Wait();
        noFile.Signal();
    });
    letItTry();
    EXPECT_FALSE(other.done());
    noFile.Signal();
    noFile.Signal();
    other.join();
}

TEST(RAIICriticalSection, MadeOnceAndRecursive) {
    CCriticalSection* first = &RAIICriticalSection::section();
    {
        RAIICriticalSection outer;
        RAIICriticalSection inner;
        EXPECT_EQ(&RAIICriticalSection::section(), first);
    }
    std::atomic<bool> entered{false};
    auto held = std::make_unique<RAIICriticalSection>();
    Worker other([&] {
        RAIICriticalSection scope;
        entered = true;
    });
    letItTry();
    EXPECT_FALSE(entered);
    held.reset();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(&RAIICriticalSection::section(), first);
}

// While flock(1) holds the system-wide lock file, a raw command waits; it runs once released.
TEST(NamedMutex, FlockHoldingTheGlobalLockDelaysACommand) {
    Environment env;
    peerkit::TempDir dir;
    Environment::set(dir.path().c_str(), nullptr);
    CSCardReader::setTransport(nullptr);
    hidlab::HidChip chip;
    chip.publish();
    readertest::DeviceInfo info("/dev/hidraw-emu0");
    HKeyReader reader(nullptr, info.get(), 0, "", "Rindo");
    const std::string lockFile = (dir.path() / kGlobalLockName).string();
    peerkit::ChildProcess holder(
        {"/usr/bin/flock", "-x", lockFile, "/bin/sh", "-c", "echo held; read line || true"});
    ASSERT_EQ(holder.readLine(), "held");
    chip.clearLogs();
    Worker command([&] { EXPECT_TRUE(reader.unpowerCard()); });
    letItTry();
    EXPECT_FALSE(command.done());
    EXPECT_TRUE(chip.messages().empty()) << "nothing reached the device while the lock was held";
    EXPECT_EQ(holder.wait(), 0);
    command.join();
    EXPECT_EQ(chip.messages(), std::vector<std::string>{"0181000000"});
}

// Two processes on one device: every answer reaches the process that asked (the chip hands each
// report to every open handle, as hidraw does).
TEST(NamedMutex, TwoProcessesCommandsNeverInterleave) {
    Environment env;
    peerkit::TempDir dir;
    Environment::set(dir.path().c_str(), nullptr);
    CSCardReader::setTransport(nullptr);
    hidlab::ChipOptions options;
    options.answers = {"00b0000100=11111111119000", "00b0000200=22222222229000"};
    hidlab::HidChip chip(options);
    chip.publish();
    readertest::DeviceInfo info("/dev/hidraw-emu0");
    HKeyReader reader(nullptr, info.get(), 0, "", "Rindo");
    ASSERT_TRUE(reader.getStatus(nullptr));
    chip.clearLogs();
    const auto run = [&](const std::vector<unsigned char>& apdu, unsigned char expected) {
        int wrong = 0;
        for (int i = 0; i < 40; ++i) {
            unsigned char out[16];
            unsigned short outLen = sizeof out;
            const LONG r = reader.transmitCard(SCARD_PROTOCOL_T1, apdu.data(), 5, out, &outLen, 0);
            if (r != SCARD_S_SUCCESS || outLen != 7 || out[0] != expected)
                ++wrong;
        }
        return wrong;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(run({0x00, 0xB0, 0x00, 0x02, 0x00}, 0x22) == 0 ? 0 : 1);
    EXPECT_EQ(run({0x00, 0xB0, 0x00, 0x01, 0x00}, 0x11), 0);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(chip.apdus().size(), 80u);
}

// The chip takes the events of one round in turn: a handle it closed while handling an earlier
// one (here every handle, as the device leaves HID mode) is passed over, not read, and the chip
// goes on serving. A process of the test above that ends while the other's command is answered
// is such a handle.
TEST(EmulatedChip, HandlesClosedEarlierInTheRoundArePassedOver) {
    hidlab::HidChip chip;
    chip.publish();
    hid_device* leaving = hid_open_path("/dev/hidraw-emu0");
    hid_device* other = hid_open_path("/dev/hidraw-emu0");
    ASSERT_NE(leaving, nullptr);
    ASSERT_NE(other, nullptr);
    const unsigned char leaveHidMode[] = {0x00, 0x01, 0xB0, 0x00, 0x00};
    const unsigned char status[] = {0x00, 0x01, 0x01, 0x00, 0x00};
    chip.freeze();
    EXPECT_EQ(hid_write(leaving, leaveHidMode, sizeof leaveHidMode), 5);
    EXPECT_EQ(hid_write(other, status, sizeof status), 5);
    chip.thaw();
    unsigned char report[64];
    EXPECT_EQ(hid_read_timeout(leaving, report, sizeof report, 5000), -1);
    EXPECT_EQ(hid_read_timeout(other, report, sizeof report, 5000), -1);
    hid_close(leaving);
    hid_close(other);
    chip.control("back");
    hid_device* again = hid_open_path("/dev/hidraw-emu0");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hid_write(again, status, sizeof status), 5);
    EXPECT_EQ(hid_read_timeout(again, report, sizeof report, 5000), 64);
    EXPECT_EQ(report[0], 0x01);
    EXPECT_EQ(report[1], 0x00);
    hid_close(again);
    EXPECT_EQ(chip.messages(), (std::vector<std::string>{"01b00000", "01010000"}));
}

// Two readers of one device in one process keep their handles between commands: the answers
// queued on one handle while the other reader worked are read away before its next command.
TEST(NamedMutex, KeptHandlesNeverTakeAnotherReadersAnswer) {
    Environment env;
    peerkit::TempDir dir;
    Environment::set(dir.path().c_str(), nullptr);
    CSCardReader::setTransport(nullptr);
    hidlab::ChipOptions options;
    options.answers = {"00b0000100=11111111119000", "00b0000200=22222222229000"};
    hidlab::HidChip chip(options);
    chip.publish();
    readertest::DeviceInfo info("/dev/hidraw-emu0");
    HKeyReader first(nullptr, info.get(), 0, "", "Rindo"),
        second(nullptr, info.get(), 1, "", "Rindo");
    ASSERT_TRUE(first.getStatus(nullptr));
    ASSERT_TRUE(second.getStatus(nullptr));
    const auto read = [](HKeyReader& reader, unsigned char p2) {
        const unsigned char apdu[] = {0x00, 0xB0, 0x00, p2, 0x00};
        unsigned char out[16] = {};
        unsigned short outLen = sizeof out;
        const LONG r = reader.transmitCard(SCARD_PROTOCOL_T1, apdu, 5, out, &outLen, 0);
        return r == SCARD_S_SUCCESS && outLen == 7 ? out[0] : 0;
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(read(second, 2), 0x22) << i;
        EXPECT_EQ(read(second, 2), 0x22) << i;
        EXPECT_EQ(read(first, 1), 0x11) << i;
    }
}

// While the log's folder is missing its lines are dropped; once the folder exists the log takes
// them again within two seconds (the log looks for its file again a second after it found none).
TEST(BridgeTrace, LinesWaitForTheLogsFolder) {
    peerkit::TempDir dir;
    const fs::path folder = dir.path() / "later";
    setenv("NEXA_TRACE_DIR", folder.c_str(), 1);
    hid_TraceIdentity();
    hid_EncTrace(5, "before the folder");
    fs::create_directory(folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    hid_EncTrace(5, "after the folder %d", 1);
    hid_TraceIdentity();  // a program naming the log again: looked at again at once
    hid_EncTrace(5, "named again");
    unsetenv("NEXA_TRACE_DIR");

    std::string text;
    for (const auto& e : fs::directory_iterator(folder))
        text += peerkit::decipherTraceLog(e.path(), NEXA_LOG_KEY, NEXA_LOG_IV);
    EXPECT_EQ(text.find("before the folder"), std::string::npos) << text;
    EXPECT_NE(text.find("] after the folder 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] named again\n"), std::string::npos) << text;
}

TEST(BridgeTrace, LinesFilteredByLevelInTheBridgesOwnLog) {
    peerkit::TempDir dir;
    setenv("NEXA_TRACE_DIR", dir.path().c_str(), 1);
    hid_TraceIdentity();
    const int saved = currentLogLevel;
    currentLogLevel = 3;
    hid_EncTrace(2, "hidden %d", 2);
    hid_EncTrace(3, "shown %d at level %s", 3, "three");
    const unsigned char block[] = {0x01, 0x6A, 0x00, 0x00};
    hid_EncTraceMem(2, "hidden block", block, 4);
    hid_EncTraceMem(5, "HID report", block, 4);
    hid_EncTrace(5, "%s", std::string(9000, 'x').c_str());
    currentLogLevel = saved;
    unsetenv("NEXA_TRACE_DIR");

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir.path()))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    char pid[16];
    snprintf(pid, sizeof pid, "%08X", unsigned(getpid()));
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("Tavrin.", 0), 0u) << name;
    EXPECT_NE(name.find(std::string(".pid_") + pid + ".log.bin"), std::string::npos) << name;
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = peerkit::decipherTraceLog(files[0], NEXA_LOG_KEY, NEXA_LOG_IV);
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("] shown 3 at level three\n"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("] \"HID report\": \"\\x01\\x6a\\x00\\x00\"\n"), std::string::npos)
        << text.substr(0, 400);
    EXPECT_NE(text.find("] " + std::string(8191, 'x') + "\n"), std::string::npos)
        << "cut at 8191 bytes";
    size_t lines = 0;
    for (size_t at = text.find("*["); at != std::string::npos; at = text.find("*[", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
}
