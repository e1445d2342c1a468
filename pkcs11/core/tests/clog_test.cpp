/*
 * Checks an enciphered trace log from outside: each scenario forks a child that writes lines, and
 * the parent then finds the file, deciphers it and compares the text with regular expressions. The
 * child gets its folder through NEXA_TRACE_DIR and reports setup failures by its exit code, since
 * the assertions belong to the parent. Scenarios cover the file format, line formatting,
 * continuing a cut file, threads, forks, and a name that is rotated, removed or replaced while the
 * log is in use. The expected text is built from kStart for a new file and kTick before each line.
 */
#include "pkcs11/core/clog.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The trace log's state is per process and starts on the first line; every scenario runs in a
// child of its own (a child starts a file of its own) and the parent judges the files.
int inChild(const fs::path& traceDir, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Set before body so that the first log call already sees it, and in the child so that the
        // parent's environment stays as it was.
        setenv("NEXA_TRACE_DIR", traceDir.c_str(), 1);
        // _exit skips destructors and exit handlers, so the child cannot tear down objects that
        // the parent still uses or finish the test run a second time.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is mapped above 128 so that a crash never looks like success: SIGALRM, number 14 on
    // Linux, gives 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lists entries by name alone, so a symlink or FIFO planted under a log name is found as well. The
// order is whatever the directory gives.
std::vector<fs::path> logFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind("nexafil.", 0) == 0)
            files.push_back(entry.path());
    return files;
}

// Returns an empty path both for no log and for more than one, so callers that test for empty also
// prove that no second file was started.
fs::path onlyLogFile(const fs::path& dir) {
    const auto files = logFiles(dir);
    return files.size() == 1 ? files[0] : fs::path();
}

std::string decipher(const fs::path& file) {
    return peerkit::decipherTraceLog(file, NEXA_LOG_KEY, NEXA_LOG_IV);
}

// The only capture group is the process ID, so a pattern that begins with kStart finds it in m[1].
// A day below 10 may be padded with a space.
const std::string kStart =
    R"(Log file initialized\.\.\.System: Linux\nPid=(\d+)\ndate: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\n)";
const std::string kTick = R"(\[\d{8}\] )";

// regex_match must cover the whole text, so leftover, missing or doubled lines fail as well.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Puts a backslash before each special character, since $& stands for the matched text: "a.b"
// becomes "a\.b". Without it the dots and brackets in expected lines would act as pattern syntax.
std::string escapeRegex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(TraceLog, NewFileHasHeaderStartTextAndLinesAsOneStream) {
    peerkit::TempDir dir;
    const std::vector<std::string> lines = {
        "first line", "", "second, somewhat longer line of the trace", std::string(300, 'z')};
    pid_t child = 0;
    const int status = inChild(dir.path(), [&] {
        // With no umask, the mode 0600 checked below can come only from the log's own code.
        umask(0);
        for (const auto& line : lines)
            cLogTrace(line.c_str());
        return 0;
    });
    ASSERT_EQ(status, 0);
    const fs::path file = onlyLogFile(dir.path());
    ASSERT_FALSE(file.empty());

    const std::string name = file.filename();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        name, m,
        std::regex(
            R"(nexafil\.(\d{4})-(\d\d)-(\d\d)_(\d\d)\.(\d\d)\.(\d\d)\.pid_([0-9A-F]{8})\.log\.bin)")))
        << name;
    // The name holds the process ID in hexadecimal while the start text has it in decimal; both
    // must be the same child.
    child = pid_t(std::stoul(m[7].str(), nullptr, 16));
    const int year = std::stoi(m[1].str()), month = std::stoi(m[2].str());
    EXPECT_GE(year, 2024);
    EXPECT_TRUE(month >= 1 && month <= 12);

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string raw = peerkit::readFile<std::string>(file);
    // A 16-byte header, an 8-byte mark and an 8-byte salt, stands in clear before the cipher text.
    ASSERT_GE(raw.size(), 16u);
    EXPECT_EQ(raw.substr(0, 8), "Salted__");
    EXPECT_EQ(peerkit::hex(raw.substr(8, 8)), NEXA_LOG_SALT);

    std::string pattern = kStart;
    for (const auto& line : lines)
        pattern += kTick + escapeRegex(line) + "\n";
    const std::string text = decipher(file);
    ASSERT_TRUE(std::regex_match(text, m, std::regex(pattern))) << text;
    EXPECT_EQ(std::stoi(m[1].str()), int(child));
}

TEST(TraceLog, FormattedLines) {
    peerkit::TempDir dir;
    ASSERT_EQ(inChild(dir.path(),
                      [] {
                          cLogTracef("%x|%x|%X|%d|%D", 255u, 0u, 0xABCu, -42, 7);
                          cLogTracef("%s|%S", "a\tb", "\xc3\xa9");
                          // %p, %b and %P each take a pointer and a length. Here %p escapes the
                          // unprintable byte, %b writes both letters as hex, and %P leaves the
                          // quote inside the text as it is.
                          cLogTracef("%p|%b|%P", "AB\x01", 3, "AB", 2, "q\"", 2);
                          // %u is copied as text and takes no argument, so "x" goes to the %s
                          // after it. %% gives one percent sign, and a percent sign at the very
                          // end is kept.
                          cLogTracef("%u|100%%|%s and %d|end %", "x", 5);
                          cLogTracef("%s|%p", static_cast<const char*>(nullptr), "", 0);
                          return 0;
                      }),
              0);
    const std::vector<std::string> expected = {
        "0xff|0x0|0xabc|-42|7",       R"("a\x09b"|"\xc3\xa9")", R"("AB\x01"|"\x41\x42"|"q"")",
        R"(%u|100%|"x" and 5|end %)", R"((null)|"")",
    };
    std::string pattern = kStart;
    for (const auto& line : expected)
        pattern += kTick + escapeRegex(line) + "\n";
    const std::string text = decipher(onlyLogFile(dir.path()));
    EXPECT_TRUE(matches(text, pattern)) << text;
}

// An existing file is continued from its tail whatever its length: the last complete cipher
// block (or the IV before the first one) and the bytes of the unfinished block. A file shorter
// than its header begins again.
TEST(TraceLog, ExistingFilesOfEveryTailLengthContinueTheStream) {
    // The longest cut keeps 33 - 16 = 17 characters, so the surviving text always ends inside this
    // fixed part, before the process ID.
    const std::string startText = "Log file initialized...System: Linux\nPid=";
    for (off_t size : {16, 20, 23, 24, 25, 31, 32, 33, 10, 0}) {
        SCOPED_TRACE(size);
        peerkit::TempDir dir;
        ASSERT_EQ(inChild(dir.path(),
                          [&] {
                              cLogTrace("line that is cut away");
                              const fs::path file = onlyLogFile(dir.path());
                              // The cut happens between two lines of one process, so the next call
                              // must notice the new length and pick up the cipher state from the
                              // file.
                              if (file.empty() || truncate(file.c_str(), size) != 0)
                                  return 1;
                              cLogTrace("after the cut");
                              cLogTrace("and one more");
                              return 0;
                          }),
                  0);
        const fs::path file = onlyLogFile(dir.path());
        const std::string raw = peerkit::readFile<std::string>(file);
        ASSERT_GE(raw.size(), 16u);
        EXPECT_EQ(raw.substr(0, 8), "Salted__");
        const std::string lines = kTick + "after the cut\n" + kTick + "and one more\n";
        const std::string text = decipher(file);
        // Below 16 bytes not even the header is whole, so a full start text is expected again.
        // Otherwise each byte after the header is one character: a size of 20 keeps "Log " and the
        // new lines follow directly.
        if (size < 16)
            EXPECT_TRUE(matches(text, kStart + lines)) << text;
        else
            EXPECT_TRUE(matches(text, escapeRegex(startText.substr(0, size_t(size - 16))) + lines))
                << text;
    }
}

// Lines from several threads, every one through its own reopening, starting all at once on a
// log that nobody has opened yet, while another thread calls the old mutex create/destroy pair.
TEST(TraceLog, ConcurrentThreadsWriteWholeLinesOfOneStream) {
    peerkit::TempDir dir;
    constexpr int kThreads = 4, kLines = 150;
    ASSERT_EQ(inChild(dir.path(),
                      [] {
                          std::vector<std::thread> threads;
                          std::atomic<bool> go{false}, done{false};
                          for (int t = 0; t < kThreads; ++t)
                              threads.emplace_back([t, &go] {
                                  // Waiting here lets all threads race for the first opening of
                                  // the log instead of starting one by one.
                                  while (!go)
                                      std::this_thread::yield();
                                  for (int i = 0; i < kLines; ++i)
                                      cLogTracef("thread %d line %d %s", t, i,
                                                 std::string(size_t(i % 23), 'x').c_str());
                              });
                          std::thread churn([&done] {
                              while (!done) {
                                  close_clog_mutex();
                                  init_clog_mutex();
                              }
                          });
                          go = true;
                          for (auto& thread : threads)
                              thread.join();
                          // Set after the writers are joined, so the mutex pair keeps being closed
                          // and created for as long as lines are written. The loop ends after
                          // init, never between the two calls.
                          done = true;
                          churn.join();
                          return 0;
                      }),
              0);
    const std::string text = decipher(onlyLogFile(dir.path()));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("^" + kStart)));
    std::istringstream rest(text.substr(size_t(m.length(0))));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    // The re delimiter is needed because the pattern itself contains )", which would end a plain
    // raw string.
    const std::regex linePattern(kTick + R"re(thread (\d) line (\d+) "(x*)")re");
    while (std::getline(rest, line)) {
        ASSERT_TRUE(std::regex_match(line, m, linePattern)) << line;
        const int t = std::stoi(m[1].str()), i = std::stoi(m[2].str());
        // Threads may mix in any order, but the lines of one thread must count up without a gap or
        // repeat.
        EXPECT_EQ(i, next[size_t(t)]++);
        EXPECT_EQ(m[3].length(), i % 23);
        ++count;
    }
    // The per-thread counters cannot see lines missing at the end, so the total of 4 * 150 = 600
    // is checked too.
    EXPECT_EQ(count, kThreads * kLines);
}

// The file stays open between lines only while its name still leads to it: whatever happens to
// the name between two lines, every file deciphers as one stream of whole lines, and a link
// planted where the file was gets nothing.
TEST(TraceLog, RotatedRemovedAndReplacedFilesAreFollowed) {
    enum Change { Rotated, Removed, ReplacedByACopy, SymlinkAfterRotation };
    for (Change change : {Rotated, Removed, ReplacedByACopy, SymlinkAfterRotation}) {
        SCOPED_TRACE(int(change));
        peerkit::TempDir dir, elsewhere;
        // The moved file goes to a second folder so that onlyLogFile still finds a single log in
        // the first.
        const fs::path old = elsewhere / "rotated", target = elsewhere / "target";
        ASSERT_EQ(inChild(dir.path(),
                          [&] {
                              cLogTrace("before one");
                              cLogTracef("before %d", 2);
                              const fs::path name = onlyLogFile(dir.path());
                              if (name.empty())
                                  return 1;
                              std::error_code ec;
                              switch (change) {
                              case Rotated:
                                  fs::rename(name, old, ec);
                                  break;
                              case Removed:
                                  fs::remove(name, ec);
                                  break;
                              case ReplacedByACopy:
                                  // The copy has the same bytes and name but is another file, so a
                                  // log that kept its old descriptor would write where nobody
                                  // looks. All four lines must end up in the copy, with one start
                                  // text.
                                  fs::copy_file(name, old, ec);
                                  if (!ec)
                                      fs::rename(old, name, ec);
                                  break;
                              case SymlinkAfterRotation:
                                  fs::rename(name, old, ec);
                                  peerkit::writeFile(target, "keep");
                                  if (!ec && symlink(target.c_str(), name.c_str()) != 0)
                                      return 2;
                                  break;
                              }
                              if (ec)
                                  return 3;
                              cLogTrace("after one");
                              cLogTracef("after %d", 2);
                              return 0;
                          }),
                  0);
        const std::string before = kTick + "before one\n" + kTick + "before 2\n";
        const std::string after = kTick + "after one\n" + kTick + "after 2\n";
        const fs::path name = onlyLogFile(dir.path());
        ASSERT_FALSE(name.empty());
        switch (change) {
        case Rotated:
            EXPECT_TRUE(matches(decipher(old), kStart + before)) << decipher(old);
            EXPECT_TRUE(matches(decipher(name), kStart + after)) << decipher(name);
            break;
        case Removed:
            EXPECT_TRUE(matches(decipher(name), kStart + after)) << decipher(name);
            break;
        case ReplacedByACopy:
            EXPECT_TRUE(matches(decipher(name), kStart + before + after)) << decipher(name);
            break;
        // The planted link itself is found here as the only log name, so lstat looks at the link
        // and not at its target. The lines written after the change are not looked for.
        case SymlinkAfterRotation: {
            struct stat st {};
            ASSERT_EQ(lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(peerkit::readFile<std::string>(target), "keep");
            EXPECT_TRUE(matches(decipher(old), kStart + before)) << decipher(old);
            break;
        }
        }
    }
}

// Four threads write while the file is rotated under them: each file is one stream of whole
// lines, and every thread's lines are all there, in order, the rotated file's first.
TEST(TraceLog, ThreadsWritingAcrossARotationLoseNoLine) {
    peerkit::TempDir dir, elsewhere;
    constexpr int kThreads = 4, kLines = 200;
    const fs::path old = elsewhere / "rotated";
    ASSERT_EQ(inChild(dir.path(),
                      [&] {
                          cLogTrace("start");
                          const fs::path name = onlyLogFile(dir.path());
                          // No thread gets past half its lines before the rotation, which
                          // comes once a quarter of all lines are written.
                          std::atomic<int> written{0};
                          std::atomic<bool> rotated{false};
                          std::vector<std::thread> threads;
                          for (int t = 0; t < kThreads; ++t)
                              threads.emplace_back([t, &written, &rotated] {
                                  for (int i = 0; i < kLines; ++i) {
                                      while (i == kLines / 2 && !rotated)
                                          std::this_thread::yield();
                                      cLogTracef("thread %d line %d %s", t, i,
                                                 std::string(size_t(i % 13), 'y').c_str());
                                      ++written;
                                  }
                              });
                          while (written < kThreads * kLines / 4)
                              std::this_thread::yield();
                          std::error_code ec;
                          fs::rename(name, old, ec);
                          // Set even when the rename failed, because the threads would otherwise
                          // wait forever; ec reports the failure after they are joined.
                          rotated = true;
                          for (auto& thread : threads)
                              thread.join();
                          return ec ? 1 : 0;
                      }),
              0);
    // Shared by both files and not reset between them: a thread's first line in the new file must
    // carry on from its last in the old one.
    std::vector<int> next(kThreads, 0);
    const std::regex linePattern(kTick + R"re(thread (\d) line (\d+) "(y*)")re");
    for (const fs::path& file : {old, onlyLogFile(dir.path())}) {
        SCOPED_TRACE(file);
        const std::string text = decipher(file);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("^" + kStart))) << text;
        std::istringstream rest(text.substr(size_t(m.length(0))));
        std::string line;
        while (std::getline(rest, line)) {
            if (file == old && matches(line, kTick + "start"))
                continue;
            ASSERT_TRUE(std::regex_match(line, m, linePattern)) << line;
            const int t = std::stoi(m[1].str()), i = std::stoi(m[2].str());
            EXPECT_EQ(i, next[size_t(t)]++);
            EXPECT_EQ(m[3].length(), i % 13);
        }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(TraceLog, ChildOfAForkStartsAFileOfItsOwn) {
    peerkit::TempDir dir;
    ASSERT_EQ(inChild(dir.path(),
                      [] {
                          cLogTrace("before the fork");
                          const pid_t child = fork();
                          // This child inherits the log's state with its file already open, so a
                          // log that relied on that state would write into the parent's file.
                          if (child == 0) {
                              cLogTrace("in the child");
                              _exit(0);
                          }
                          int status = 0;
                          waitpid(child, &status, 0);
                          cLogTrace("after the fork");
                          return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
                      }),
              0);
    const auto files = logFiles(dir.path());
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> texts = {decipher(files[0]), decipher(files[1])};
    // Directory order isn't fixed. find gives npos, the largest value, when the text is missing,
    // so the file with "in the child" sorts first.
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
        return a.find("in the child") < b.find("in the child");
    });
    EXPECT_TRUE(matches(texts[0], kStart + kTick + "in the child\n")) << texts[0];
    EXPECT_TRUE(
        matches(texts[1], kStart + kTick + "before the fork\n" + kTick + "after the fork\n"))
        << texts[1];
}

TEST(TraceLog, WithoutTheFolderNothingIsWrittenAndALaterFolderIsFound) {
    peerkit::TempDir dir;
    const fs::path missing = dir / "log";
    ASSERT_EQ(inChild(missing,
                      [&] {
                          cLogTrace("lost");
                          cLogOpen();
                          const int written = cLogPutmem("abc", 3);
                          cLogClose();
                          cLogTracef("lost %d", 2);
                          // The log must not create the folder by itself.
                          if (written != 0 || fs::exists(missing))
                              return 1;
                          fs::create_directory(missing);
                          // The missing folder is looked for again at most once a second.
                          usleep(1200000);
                          cLogTrace("found");
                          return 0;
                      }),
              0);
    const std::string text = decipher(onlyLogFile(missing));
    EXPECT_TRUE(matches(text, kStart + kTick + "found\n")) << text;
}

// Whatever an attacker plants at the log's name gets nothing: a symlink, a hard link to another
// file, a FIFO (without blocking), or (for root) a file of another owner.
TEST(TraceLog, PlantedFilesReceiveNothing) {
    enum Kind { Symlink, HardLink, Fifo, ForeignOwner };
    for (Kind kind : {Symlink, HardLink, Fifo, ForeignOwner}) {
        SCOPED_TRACE(int(kind));
        // Giving a file to another owner needs root, so other users skip this case.
        if (kind == ForeignOwner && geteuid() != 0)
            continue;
        peerkit::TempDir dir, elsewhere;
        const fs::path target = elsewhere / "target";
        ASSERT_EQ(inChild(dir.path(),
                          [&] {
                              cLogTrace("first");
                              const fs::path name = onlyLogFile(dir.path());
                              // Unlinking frees the name the log already uses in this process, so
                              // the planted file sits exactly where the next line would go.
                              if (name.empty() || unlink(name.c_str()) != 0)
                                  return 1;
                              peerkit::writeFile(target, "keep");
                              int planted = -1;
                              switch (kind) {
                              case Symlink:
                                  planted = symlink(target.c_str(), name.c_str());
                                  break;
                              case HardLink:
                                  planted = link(target.c_str(), name.c_str());
                                  break;
                              case Fifo:
                                  planted = mkfifo(name.c_str(), 0600);
                                  break;
                              case ForeignOwner:
                                  peerkit::writeFile(name, "keep");
                                  planted = chown(name.c_str(), 65534, 65534);
                                  break;
                              }
                              if (planted != 0)
                                  return 2;
                              // Whoever planted it may hold a lock on it: that must not stop us.
                              const int held = open(name.c_str(), O_RDONLY | O_NONBLOCK);
                              // The descriptor is never closed, so the lock lasts through both
                              // calls. For the symlink the open follows the link and locks the
                              // target; for the FIFO it also provides a reader, so a writer's open
                              // would not fail for lack of one.
                              if (held >= 0)
                                  flock(held, LOCK_EX);
                              // If the log blocks on the FIFO or the lock, SIGALRM ends the child
                              // after 20 seconds and the test fails instead of hanging.
                              alarm(20);
                              cLogTrace("second");
                              cLogTracef("third %d", 3);
                              return 0;
                          }),
                  0);
        const fs::path name = onlyLogFile(dir.path());
        ASSERT_FALSE(name.empty());
        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        switch (kind) {
        case Symlink:
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(peerkit::readFile<std::string>(target), "keep");
            break;
        case HardLink:
            // Two links mean the planted name still leads to the target, so its unchanged text is
            // the proof that nothing was written.
            EXPECT_EQ(st.st_nlink, 2u);
            EXPECT_EQ(peerkit::readFile<std::string>(target), "keep");
            break;
        case Fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            break;
        case ForeignOwner:
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(peerkit::readFile<std::string>(name), "keep");
            break;
        }
    }
}

}  // namespace
