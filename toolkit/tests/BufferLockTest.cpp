// The locked file operations against a second process (python3) holding fcntl record locks.
#include "Buffer.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/stat.h>

using namespace peerkit;

namespace {

// Holds an exclusive lock while it rewrites the file in two steps; the second step and the release
// come when the test sends a line.
const char* exclusiveWriter = R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
os.ftruncate(fd, 0)
os.pwrite(fd, b"NEW-FIRST-HALF|", 0)
print("locked", flush=True)
sys.stdin.readline()
os.pwrite(fd, b"NEW-SECOND-HALF", 15)
fcntl.lockf(fd, fcntl.LOCK_UN)
print("released", flush=True)
)";

// Holds a shared lock; when the test sends a line it prints, still under the lock, what the file
// holds (one line of text), then releases.
const char* sharedReader = R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.lockf(fd, fcntl.LOCK_SH)
print("locked", flush=True)
sys.stdin.readline()
print(os.pread(fd, 1 << 20, 0).decode(), flush=True)
fcntl.lockf(fd, fcntl.LOCK_UN)
)";

// Waits until /proc/locks shows a process blocked on a lock of the given kind over the file.
bool lockWaiterAppears(const std::string& path, const std::string& kind) {
    struct stat st {};
    stat(path.c_str(), &st);
    std::ostringstream inode;
    inode << ":" << st.st_ino << " ";
    for (int i = 0; i < 1000; ++i) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line))
            if (line.find("-> POSIX") != std::string::npos &&
                line.find(" " + kind + " ") != std::string::npos &&
                line.find(inode.str()) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(BufferLock, LoadWaitsForTheWritersLock) {
    TempDir dir;
    std::string path = dir.file("shared");
    writeFile(path, "OLD CONTENT OF THE FILE");
    ChildProcess writer({"/usr/bin/python3", "-c", exclusiveWriter, path});
    ASSERT_EQ(writer.readLine(), "locked");

    auto load = std::async(std::launch::async, [&] {
        Buffer b;
        unsigned char result = b.loadFileLocked(path.c_str());
        return std::make_pair(result, std::string((const char*)b.getData(), b.getLength()));
    });
    // Our reader must be blocked on the lock, not reading the half-written file.
    bool waiting = lockWaiterAppears(path, "READ");
    writer.send("go");
    auto [result, content] = load.get();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(result, 255);
    EXPECT_EQ(content, "NEW-FIRST-HALF|NEW-SECOND-HALF");
    EXPECT_EQ(writer.readLine(), "released");
    EXPECT_EQ(writer.wait(), 0);
}

TEST(BufferLock, LockedSaveTruncatesOnlyUnderItsLock) {
    TempDir dir;
    std::string path = dir.file("shared");
    std::string old(10000, 'o');
    writeFile(path, old);
    ChildProcess reader({"/usr/bin/python3", "-c", sharedReader, path});
    ASSERT_EQ(reader.readLine(), "locked");

    std::string fresh = "the new content";
    auto save = std::async(std::launch::async, [&] {
        Buffer b;
        b.appendBytes((const unsigned char*)fresh.data(), uint32_t(fresh.size()));
        return b.saveFileLocked(path.c_str());
    });
    bool waiting = lockWaiterAppears(path, "WRITE");
    reader.send("go");
    // What the reader saw while it held its shared lock: the old file, whole.
    std::string seen = reader.readLine();
    EXPECT_EQ(save.get(), 255);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(seen, old);
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_EQ(readFile(path), bytesOf(fresh));
}
