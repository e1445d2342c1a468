// Log lines in a file (format, levels, mode, symbolic links, rotation), on the console and in the
// system log through a recording sink, and level-2 alerts mailed to python3-aiosmtpd.
#include "Logger.h"
#include "Time.h"
#include "net/tests/RecordingSink.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

using namespace peerkit;

namespace {

// Follows log lines to each place they can go: file, console, system log and mail. The logger's
// configuration and sink are static and shared by all Logger objects, so the fixture installs a
// recording sink before each test and resets both afterwards. Each test configures the
// destinations first, then logs, then reads back the sink, the files in the temporary directory or
// the mailbox.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override { Logger::setSink(&sink); }
    // The sink is a member of the fixture, so the static pointer to it must be cleared before the
    // fixture is destroyed. The configuration is reset first, while the recording sink is still
    // installed.
    void TearDown() override {
        Logger::configure(nullptr, LOG_USER, nullptr, nullptr);
        Logger::setSink(nullptr);
    }
    std::string now() {
        std::unique_ptr<Time> t(Time::nowUtc());
        std::unique_ptr<char[]> text(t->getLocalText());
        return text.get();
    }
    RecordingSink sink;
    TempDir dir;
};

std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readFile<std::string>(file));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace

TEST_F(LoggerTest, FileLinesCarryTimeIdentProcessAndCreatingThread) {
    const std::string path = dir.file("engine.log");
    Logger::configure("Ostrel", LOG_LOCAL0, path.c_str(), nullptr);
    EXPECT_EQ(sink.ident, "Ostrel");
    EXPECT_EQ(sink.options, 0x1B);
    std::unique_ptr<Logger> logger;
    unsigned long creator = 0;
    // The logger is built in a thread that has ended before anything is logged, so the line can
    // only match if the thread number was stored at construction.
    std::thread([&] {
        logger = std::make_unique<Logger>();
        creator = static_cast<unsigned long>(pthread_self());
    }).join();
    const std::string before = now();
    logger->logEvent(6, 0x1234, "written %d%%", 6);
    logger->logEvent(7, 0xFFFF, "dropped at threshold 6");
    logger->log(2, "severe %s", "line");
    const std::string after = now();
    const auto got = lines(path);
    ASSERT_EQ(got.size(), 2u);
    const std::regex form("^(.*) Ostrel\\[(\\d+)l\\.(\\d+)l\\]: (.*)$");
    const std::string texts[] = {"written 6%", "severe line"};
    for (size_t i = 0; i < 2; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, form)) << got[i];
        // The second may turn while the lines are written, so the time seen before or the one seen
        // after is accepted.
        EXPECT_TRUE(m[1] == before || m[1] == after) << m[1];
        EXPECT_EQ(std::stoul(m[2]), unsigned(getpid()));
        // The line carries only the low 32 bits of the thread number, so the wider pthread_self()
        // value is masked before comparing.
        EXPECT_EQ(std::stoul(m[3]), creator & 0xFFFFFFFFu);
        EXPECT_EQ(m[4], texts[i]);
    }
    // Only the level-2 line reaches the console, and nothing the system log.
    ASSERT_EQ(sink.consoleLines.size(), 1u);
    EXPECT_EQ(sink.consoleLines[0], got[1] + "\n");
    EXPECT_TRUE(sink.messages.empty());
    // Exactly mode 0600: a single permission bit for group or others fails the test.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A long line goes out whole.
    const std::string longText(5000, 'L');
    logger->log(3, "%s", longText.c_str());
    // 5001 is the 5000 letters plus the space that ends the prefix, which shows that nothing was
    // cut from the front of the text.
    EXPECT_EQ(lines(path).back().substr(lines(path).back().size() - 5001), " " + longText);
}

TEST_F(LoggerTest, SymbolicLinksAreNotFollowed) {
    const std::string victim = dir.file("victim");
    writeFile(victim, std::string("untouched\n"));
    std::filesystem::create_symlink(victim, dir / "engine.log");
    Logger::configure("Ostrel", LOG_USER, dir.file("engine.log").c_str(), nullptr);
    Logger logger;
    logger.log(2, "must not land");
    EXPECT_EQ(readFile<std::string>(victim), "untouched\n");
    // The console still gets it.
    EXPECT_EQ(sink.consoleLines.size(), 1u);
}

TEST_F(LoggerTest, SystemLogWithoutAFile) {
    Logger::configure("Ostrel", LOG_USER, nullptr, nullptr);
    Logger logger(7);
    logger.logEvent(4, 0x1234, "x");
    // A level below 0 is sent as 0, and the event number is written as eight hex digits: 5174
    // becomes 00001436.
    logger.logEvent(-1, 5174, "below");
    // The threshold is compared with the level as given, so 8 is dropped at threshold 7. The
    // static syslogEvent below has no threshold: its 9 is lowered to 7 and goes out.
    logger.logEvent(8, 0xFFFF, "above the threshold");
    Logger::syslogEvent(9, 0xFFFF, "above");
    logger.setMinLevel();
    logger.logEvent(1, 0xFFFF, "dropped");
    logger.setMaxLevel();
    const int closes = sink.closes;
    // The percent signs come from an argument and must reach the system log unexpanded, not be
    // taken as a format again.
    logger.log(4, "%s", "%d%s");
    const std::vector<std::pair<int, std::string>> expected = {
        {4, "War 00001234 x"}, {0, "Cri 00001436 below"}, {7, "Min 0000FFFF above"}, {4, "%d%s"}};
    EXPECT_EQ(sink.messages, expected);
    EXPECT_EQ(sink.closes, closes + 1);
    EXPECT_TRUE(sink.consoleLines.empty());
    for (int level = 0; level <= 7; ++level)
        Logger::syslogEvent(level, 1, "");
    std::string words;
    // Starts after the four messages already checked. Levels 0 to 2 give Cri, 3 Maj, 4 War, 5 Nor,
    // and 6 and 7 Min.
    for (size_t i = expected.size(); i < sink.messages.size(); ++i)
        words += sink.messages[i].second.substr(0, 3);
    EXPECT_EQ(words, "CriCriCriMajWarNorMinMin");
}

TEST_F(LoggerTest, RotationNeverOverwrites) {
    const std::string path = dir.file("engine.log");
    // No log file is configured yet, so this call must return without doing anything.
    Logger::rotateLogFile();
    Logger::configure("Ostrel", LOG_USER, path.c_str(), nullptr);
    Logger logger;
    std::unique_ptr<Time> t(Time::nowUtc());
    std::unique_ptr<char[]> date(t->getLocalDate());
    // All three rotations fall on one date and want the same name, so the later ones must move on
    // to the suffixes .1 and .2.
    for (const char* text : {"first", "second", "third"}) {
        logger.log(5, "%s", text);
        Logger::rotateLogFile();
    }
    logger.log(5, "fresh");
    const std::string aside = path + "." + date.get();
    ASSERT_EQ(lines(aside).size(), 1u);
    EXPECT_NE(lines(aside)[0].find("first"), std::string::npos);
    EXPECT_NE(lines(aside + ".1")[0].find("second"), std::string::npos);
    EXPECT_NE(lines(aside + ".2")[0].find("third"), std::string::npos);
    // The same logger goes on after a rotation: its next line starts a new file at the configured
    // path.
    ASSERT_EQ(lines(path).size(), 1u);
    EXPECT_NE(lines(path)[0].find("fresh"), std::string::npos);
}

TEST_F(LoggerTest, LevelTwoLinesAreMailedByLogOnly) {
    Peer server({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:{port}", "-c",
                 "aiosmtpd.handlers.Mailbox", dir.file("box")});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    Logger::configure("Ostrel", LOG_USER, dir.file("engine.log").c_str(), host.c_str());
    Logger logger;
    logger.setMailRecipient("ops@example.test");
    logger.setMailSubject("Ostrel");
    // Neither the level nor the method is enough alone: logEvent at level 2 and log at level 3
    // send nothing, log at level 2 does.
    logger.logEvent(2, 5174, "event, never mailed");
    logger.log(3, "level 3, never mailed");
    logger.log(2, "alert %d", 42);
    const std::string reader =
        "import mailbox, sys\n"
        "for m in mailbox.Maildir(sys.argv[1]):\n"
        "    print(m['Subject'], m['X-RcptTo'], m.get_payload().strip())\n";
    // The script prints every mail in the box, so this also proves there is just one. It does not
    // wait, so the mail must be delivered by the time log returns; its body is the bare text
    // without the file line's prefix.
    EXPECT_EQ(runOk({"/usr/bin/python3", "-c", reader, dir.file("box")}),
              "Ostrel ops@example.test alert 42\n");
}
