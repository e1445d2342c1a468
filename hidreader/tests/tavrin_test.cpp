// Tavrin as a program over pcsc-lite (a private pcscd with vsmartcard-vpcd's readers and the card
// emulator), its mode by name and options, its keep-alive lock file, and follow mode's arrivals.
#include "hidreader/bridge/tavrin.h"

#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Names the pcsc-lite build of the program. Its argv[0] picks no mode in these tests, since every
// run passes an explicit option.
const std::string kTavrin = std::string(NEXA_BINARY_DIR) + "/hidreader/bridge/Tavrin-pcsclite";

// The environment is taken by value, so the sanitizer settings are appended to this call's own
// copy and the caller's list can serve several runs.
peerkit::ProgramResult tavrin(const std::vector<std::string>& argv,
                              std::vector<std::string> environment) {
    for (auto& e : peerkit::sanitizerEnvironment())
        environment.push_back(e);
    return peerkit::run(argv, {}, environment);
}

// A pcscd of its own with no reader at all, reached through the socket it returns.
class EmptyPcscd {
public:
    // Starts pcscd in a mount namespace of its own with an empty configuration file. A private
    // tmpfs covers /run, and the temporary folder's "run" is bound over /run/pcscd, so the socket
    // created there also shows up outside the namespace, where socket() points.
    EmptyPcscd() {
        const std::string conf = dir_.file("empty.conf");
        peerkit::writeFile(conf, std::string());
        fs::create_directory(dir_.path() / "run");
        std::vector<std::string> argv = {"unshare", "--mount"};
        // Mounting needs root; for another user --map-root-user makes a user namespace in which
        // the caller counts as root.
        if (geteuid() != 0)
            argv.push_back("--map-root-user");
        // The second "sh" becomes $0, so the folder is $1 and the configuration $2. With set -e a
        // failed mount ends the shell instead of starting pcscd on the system's /run, and exec
        // makes pcscd take over the shell's process.
        argv.insert(argv.end(),
                    {"sh", "-c",
                     "set -e; mount -t tmpfs tmpfs /run; mkdir /run/pcscd; mount --bind \"$1\" "
                     "/run/pcscd; exec pcscd --foreground -c \"$2\"",
                     "sh", (dir_.path() / "run").string(), conf});
        pcscd_ = std::make_unique<peerkit::ChildProcess>(
            argv, peerkit::ChildProcess::Output::ToStandardError);
        // Waits at most 750 times 20 ms, 15 seconds; a socket that never appears just ends the
        // loop without an error here.
        for (int i = 0; i < 750 && !fs::exists(socket()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The socket file can exist a moment before the daemon accepts connections on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string socket() const { return (dir_.path() / "run" / "pcscd.comm").string(); }

private:
    // Declared before pcscd_, so it is destroyed after it: the child's object goes while its
    // folder still exists.
    peerkit::TempDir dir_;
    std::unique_ptr<peerkit::ChildProcess> pcscd_;
};

}  // namespace

TEST(Tavrin, ListAndConvertThroughPcscd) {
    pcsclab::PcscLab lab;
    pcsclab::CardEmulator card(lab);
    peerkit::TempDir locks;
    const std::vector<std::string> env = {pcsclab::PcscLab::clientEnvironment(),
                                          "TMPDIR=" + locks.path().string()};

    // The last mode option wins, so -c followed by -l lists. No -v is given, yet the status check
    // lines are expected.
    const auto listed = tavrin({kTavrin, "-c", "-l"}, env);
    EXPECT_EQ(listed.status, 0) << listed.output << listed.error;
    // The pattern must match the whole output, which fixes the two readers and their order; the
    // state is left open as eight uppercase hex digits.
    const std::regex line(
        "Reader: 'Virtual PCD 00 00'\nChecking Reader: 'Virtual PCD 00 00'\n"
        "SCardGetStatusChange\\(\\): result: 0x00000000, state: 0x[0-9A-F]{8}\n"
        "Reader: 'Virtual PCD 00 01'\nChecking Reader: 'Virtual PCD 00 01'\n"
        "SCardGetStatusChange\\(\\): result: 0x00000000, state: 0x[0-9A-F]{8}\n");
    EXPECT_TRUE(std::regex_match(listed.output, line)) << listed.output;
    // A backslash is an ordinary character in a Linux file name, so this is one file directly in
    // TMPDIR.
    EXPECT_TRUE(fs::exists(locks.path() / "Global\\_ANOTHER_ONE_BITES_THE_DUST_"))
        << "the keep-alive lock file is opened before main";

    const auto converted = tavrin({kTavrin, "-l", "-c", "-v"}, env);
    std::smatch m;
    // Either outcome for the last reader is accepted. Group 1 holds its conversion error and group
    // 2 the error of the closing line; both stay unmatched after a success.
    const std::regex last(
        "(?:Reader converted successfully: 'Virtual PCD 00 01'\n|"
        "An error occurred, converting reader: 'Virtual PCD 00 01', "
        "0x([0-9a-f]{8})\n)(?:An error occurred: 0x([0-9a-f]{8})\n)?$");
    ASSERT_TRUE(std::regex_search(converted.output, m, last)) << converted.output;
    // The exit status is the low byte of the error code: 0x8010002e, for example, would end the
    // program with 0x2e, which is 46. An unmatched group counts as code 0.
    const unsigned code = m[1].matched ? unsigned(std::stoul(m[1], nullptr, 16)) : 0;
    EXPECT_EQ(converted.status, int(code & 0xFF)) << converted.output;
    if (code != 0) {
        EXPECT_EQ(m[2].str(), m[1].str());
    }
    EXPECT_EQ(converted.output.find("Reader: 'Virtual PCD 00 00'\n"), 0u);
}

TEST(Tavrin, ModeByNameOptionsAndNoReader) {
    struct Case {
        std::vector<std::string> argv;
        int mode;
        bool verbose;
    };
    // Without options the name decides, and a bare "Tavrin" with no directory converts while
    // "/usr/bin/Tavrin" lists. With several mode options the last one counts, and "-f other"
    // leaves the mode as the name set it.
    const Case cases[] = {
        {{"/usr/bin/tavrin-convert"}, kModeConvert, false},
        {{"/usr/bin/Tavrin"}, kModeList, false},
        {{"C:\\tools\\convert-it"}, kModeConvert, false},
        {{"Tavrin"}, kModeConvert, false},
        {{"/x/convert", "-c", "-l"}, kModeList, false},
        {{"/x/list", "-l", "-v", "-c"}, kModeConvert, true},
        {{"/x/list", "-f", "other"}, kModeList, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv;
        for (const auto& a : c.argv)
            argv.push_back(a.c_str());
        // The parser sets this global, so it is cleared for each case; otherwise the -v of the
        // sixth case would still show in the seventh.
        verbose = false;
        const TavrinOptions o = parseTavrinArguments(int(argv.size()), argv.data());
        EXPECT_EQ(o.mode, c.mode) << c.argv[0];
        EXPECT_EQ(verbose, c.verbose) << c.argv[0];
    }
    verbose = false;

    EmptyPcscd pcscd;
    const std::vector<std::string> env = {"PCSCLITE_CSOCK_NAME=" + pcscd.socket()};
    const auto quiet = tavrin({kTavrin, "-l"}, env);
    // With no reader the status is the low byte of 0x8010002e, and the error text appears only
    // with -v.
    EXPECT_EQ(quiet.status, 0x2E) << quiet.output << quiet.error;
    EXPECT_EQ(quiet.output, "");
    const auto loud = tavrin({kTavrin, "-l", "-v"}, env);
    EXPECT_EQ(loud.status, 0x2E);
    EXPECT_EQ(loud.output, "An error occurred: 0x8010002e\n");
}

// Follow mode runs until SIGTERM and then ends with status 0, the keep-alive lock file made.
TEST(Tavrin, FollowModeEndsOnSigterm) {
    peerkit::TempDir locks;
    // Arrivals the machine may show convert through a PC/SC service that is not there.
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + locks.path().string(),
                                     "PCSCLITE_CSOCK_NAME=" + (locks.path() / "none").string()};
    // env reads NAME=value arguments up to the first other word, so the settings have to come
    // before the program's path. env then becomes the program, which keeps the process id that the
    // signal below is sent to.
    for (const auto& e : peerkit::sanitizerEnvironment())
        argv.push_back(e);
    argv.insert(argv.end(), {kTavrin, "-f"});
    peerkit::ChildProcess follow(argv);
    const fs::path lockFile = locks.path() / "Global\\_ANOTHER_ONE_BITES_THE_DUST_";
    for (int i = 0; i < 500 && !fs::exists(lockFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(lockFile));
    // The lock file is opened before main, so its presence does not show that SIGTERM is handled
    // yet; a signal arriving too early would kill the process instead of ending it with status 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(follow.pid(), SIGTERM);
    EXPECT_EQ(follow.wait(), 0);
}

namespace {

// Hands out a fixed queue of arrivals in order, then returns false, which lets followArrivals come
// to an end in a test.
class FedArrivals final : public ArrivalSource {
public:
    explicit FedArrivals(std::deque<HidArrival> a) : arrivals_(std::move(a)) {}
    bool next(HidArrival& out) override {
        if (arrivals_.empty())
            return false;
        out = arrivals_.front();
        arrivals_.pop_front();
        return true;
    }

private:
    std::deque<HidArrival> arrivals_;
};

}  // namespace

TEST(Tavrin, FollowModeConvertsOncePerArrival) {
    FedArrivals source({{0x072F, 0x100D}, {0x046D, 0xC077}});
    std::vector<int> runs;
    testing::internal::CaptureStdout();
    // The callback records the requested mode and reports success in place of a real conversion,
    // so the test sees one run per arrival.
    followArrivals(
        source,
        [&](int mode) {
            runs.push_back(mode);
            return LONG(0);
        },
        0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Got HID device: VID=0x072f PID=0x100d...\n"
              "Got HID device: VID=0x046d PID=0xc077...\n");
    EXPECT_EQ(runs, (std::vector<int>{kModeConvert, kModeConvert})) << "a mouse converts too";
}
