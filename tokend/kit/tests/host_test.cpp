// The service loop and tokendctl over a card-less token daemon: requests reach the token's
// operations with every argument, failures come back as class and code, malformed and over-long
// lines are answered cleanly, and only the daemon's own uid is served from a private folder.
#include "tokend/kit/Client.h"
#include "tokend/kit/Protocol.h"
#include "tokend/kit/SocketFolder.h"

#include "testing/peerkit/peerkit.h"
#include "tokend/kit/tests/pin_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace peerkit;
using namespace nexa::tokend;
namespace fs = std::filesystem;

namespace {

const std::string fake = NEXA_BINARY_DIR "/tokend/kit/tests/fake_tokend";
const std::string tokendctl = NEXA_BINARY_DIR "/tokend/kit/tokendctl";
// The slash and the space test that a reader name is encoded wherever it travels; in the answers
// it appears as Lettore%2F1%2000.
const std::string readerName = "Lettore/1 00";
// The same number is written out in the setpriv arguments below; the two must agree.
constexpr uid_t nobody = 65534;

// Polls up to 200 times with 50 ms between tries, about ten seconds in all, and returns as soon as
// the condition holds. Needed because daemons create and remove their sockets in their own time.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Only a UnixError counts as "not connectable"; another exception would escape and fail the test.
bool connectable(const std::string& path) {
    try {
        Client c(path);
        return true;
    } catch (const Security::UnixError&) {
        return false;
    }
}

// Gives each test its own runtime folder, so sockets and PIN files of one test cannot meet those
// of another.
class TokenDaemon : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }

    std::string socketOf(const std::string& daemon) {
        return runtime.file("tokend/" + socketName(daemon, readerName));
    }
    // The prefix comes before env, so a setpriv prefix changes the uid before the daemon starts.
    // Returning only after the wait for the socket lets callers connect straight away; if it never
    // appears the expectation fails, but the child is still returned.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> prefix = {}) {
        prefix.insert(prefix.end(), {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                     fake, "--reader", readerName});
        auto child = std::make_unique<ChildProcess>(prefix, ChildProcess::Output::ToStandardError);
        EXPECT_TRUE(eventually([&] { return fs::exists(socketOf("fake_tokend")); }));
        return child;
    }
    ProgramResult ctl(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {tokendctl, "-r", readerName});
        return run(args, input, {"XDG_RUNTIME_DIR=" + runtime.path().string()});
    }
    // tokendctl with its PINs read from a file of lines on the given descriptor number.
    ProgramResult ctlWithPins(std::vector<std::string> args, const std::string& pins,
                              const std::string& input = {}) {
        // The file must stay open until the program has finished, since the program reads its PINs
        // from the inherited descriptor; the object goes only after ctl has returned.
        PinFile file(runtime, pins);
        return ctl(file.options(args), input);
    }

    TempDir runtime;
};

TEST_F(TokenDaemon, RequestsReachTheTokensOperationsAndFailuresKeepClassAndCode) {
    auto daemon = start();
    struct Case {
        std::string request, answer;
    };
    // The cases share one daemon and one connection, so their order matters: list fails with
    // ENOENT (2) before establish, and each PIN case sees the state left by the ones before. In
    // the first sign case, 08 02 2A 0A are sign-only, class, algorithm and padding, 4F 04 and 54
    // 01 the two samples (79 and 84 with their lengths), 50494E31 the tag PIN1, then 00 and the
    // input 0102.
    const Case cases[] = {
        {"list", "ERR UNIX 0x2"},
        {"probe", "OK 10 uid%2Ffake_tokend FAKE%2012%2F34%0ALettore%2F1%2000"},
        {"establish", "OK FAKE%2012%2F34%0ALettore%2F1%2000"},
        {"read Certificate%20A", "OK 3003020105"},
        {"read Dati%2Fpersonali%0Ariga%202", "OK 4142000A4344"},
        {"read Nessuno", "ERR UNIX 0x2"},
        {"sign Key%20A 8 0102 class=2 alg=42 padding=10 tag=PIN1 cred=79:31323334,84:31",
         "OK 08022A0A4F04540150494E31000102"},
        {"sign Key%20A 0 FF", "OK 00022AFF00FF"},
        {"sign Key%20A 7 01 class=8 alg=3", "OK 070803FF0001"},
        {"decrypt Key%20A 010203", "OK 030201"},
        {"sign Certificate%20A 0 00", "ERR CSSM 0x7"},
        {"sign Throw%20CSSM%2080010930 0 00", "ERR CSSM 0x80010930"},
        {"sign Throw%20UNIX%205 0 00", "ERR UNIX 0x5"},
        {"decrypt Throw%20MACOS%20FFFFFFCE 00", "ERR MACOS 0xFFFFFFCE"},
        {"sign Throw%20PCSC%2080100069 0 00", "ERR PCSC 0x80100069"},
        {"sign Throw%20SCARD%206982 0 00", "ERR SCARD 0x6982"},
        {"sign Throw%20OTHER%200 0 00", "ERR CSSM 0x1"},
        {"verify-pin 1 30303030", "ERR SCARD 0x63C2"},
        {"pin-status 1", "OK 25538"},
        {"acl tag=PIN1%3F", "OK 65539:1::::1073741824"},
        {"authenticate 0 tag=PIN1 cred=79:31323334", "OK"},
        {"acl tag=PIN1%3F", "OK 65539:1::::2147483648"},
        {"acl tag=PIN9", "ERR CSSM 0x2E"},
        {"acl", "OK"},
        {"record-acl Key%20P", "OK 84:0::16842754:PIN2:0"},
        {"verify-pin 2 31", "ERR CSSM 0x29"},
        {"change-pin 1 31323334 35353535", "OK"},
        {"verify-pin 1 35353535", "OK"},
        {"unverify -1", "OK"},
        {"pin-status 1", "OK 0"},
        {"frobnicate", "ERR UNIX 0x26"},
        {"sign Key%20A", "ERR UNIX 0x16"},
        {"sign Key%20A 8 0G", "ERR UNIX 0x16"},
        {"read Key A", "ERR UNIX 0x2"},
        {"read a  b", "ERR UNIX 0x16"},
        {"read a%2", "ERR UNIX 0x16"},
        {"read a/b", "ERR UNIX 0x16"},
        {std::string("read a\0b", 8), "ERR UNIX 0x16"},
        {"read a\rb", "ERR UNIX 0x16"},
    };
    Client again(socketOf("fake_tokend"));
    for (auto& c : cases) {
        Answer a = again.request(c.request);
        // Rebuilds the answer as one line, so a case compares status and words together.
        std::string got = a.ok ? "OK" : "ERR";
        for (auto& w : a.words)
            got += " " + w;
        EXPECT_EQ(got, c.answer) << c.request;
    }
    // A stopped daemon must end with status 0 and take its socket file with it.
    EXPECT_TRUE(again.request("stop").ok);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_FALSE(fs::exists(socketOf("fake_tokend")));
}

TEST_F(TokenDaemon, OverLongLinesAreAnsweredAndTheDaemonGoesOn) {
    auto daemon = start();
    // A raw socket is used here so that the over-long line goes out exactly as built, without
    // Client in between.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketOf("fake_tokend");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string huge = "read " + std::string(maxLineLength + 100, 'a') + "\n";
    writeAll(fd, huge);
    LineReader reader(fd);
    std::string answer;
    ASSERT_EQ(reader.next(answer), LineReader::Result::Line);
    // 0x7 is E2BIG. No second line may follow, or the tail of the long line would have been taken
    // for a request of its own.
    EXPECT_EQ(answer, "ERR UNIX 0x7");
    EXPECT_NE(reader.next(answer), LineReader::Result::Line);
    close(fd);
    // A fresh connection shows that the refusal cost only the one client its line, not the daemon
    // its life.
    Client client(path);
    EXPECT_TRUE(client.request("probe").ok);
}

TEST_F(TokenDaemon, TokendctlKeepsTheBestDaemonAndDrivesIt) {
    TempDir daemons;
    // The fake names itself after the path it was started by, so three links make three daemons
    // with their own scores.
    for (const char* name : {"FAKEA", "FAKEB", "FAKEC"})
        fs::create_symlink(fake, daemons / name);
    // The daemons inherit the scores through tokendctl. The variable is removed again so that
    // later programs do not see it.
    setenv("FAKE_SCORES", "FAKEA=100,FAKEB=150,FAKEC=150", 1);
    ProgramResult probe = ctl({"--daemon-dir", daemons.path(), "probe"});
    unsetenv("FAKE_SCORES");
    ASSERT_EQ(probe.status, 0) << probe.error;
    // FAKEB and FAKEC tie at 150 and the first is kept. The uid and label printed are those of the
    // daemon kept.
    EXPECT_EQ(
        probe.output,
        "FAKEA 100\nFAKEB 150\nFAKEC 150\nuid uid/FAKEB\nlabel FAKE 12/34\\x0ALettore/1 00\n");
    // The two losers may still be shutting down when tokendctl returns, hence the wait. FAKEB
    // stays up and answers the calls that follow, which name no daemon folder.
    EXPECT_TRUE(eventually(
        [&] { return !fs::exists(socketOf("FAKEA")) && !fs::exists(socketOf("FAKEC")); }));
    ASSERT_TRUE(connectable(socketOf("FAKEB")));

    EXPECT_EQ(ctl({"list"}).output,
              "certificate\tCertificate A\n"
              "private-key\tKey A\nprivate-key\tKey P\nprivate-key\tThrow CSSM 80010930\n"
              "private-key\tThrow UNIX 5\nprivate-key\tThrow MACOS FFFFFFCE\n"
              "private-key\tThrow PCSC 80100069\nprivate-key\tThrow SCARD 6982\n"
              "private-key\tThrow OTHER 0\nprivate-key\tThrow SCARD A0\n"
              "private-key\tThrow SCARD A4\ngeneric\tDati/personali\\x0Ariga 2\n");
    // The name is given just as list prints it, with the newline as \x0A, so a listed name can be
    // pasted back.
    EXPECT_EQ(ctl({"read", "Dati/personali\\x0Ariga 2"}).output, std::string("AB\0\nCD", 6));

    // Key A's PIN is verified once through authenticate; the second signature needs none.
    const std::string document = "documento da firmare";
    ProgramResult first = ctlWithPins({"sign", "Key A", "sha1"}, "1234\n", document);
    ASSERT_EQ(first.status, 0) << first.error;
    std::string sha1 = firstWord(runOk({"openssl", "dgst", "-sha1", "-r"}, document));
    // 08 is the sign-only value for sha1, 02 2a ff are class, algorithm and no padding, and 00
    // ends the header. No sample stands before it, since the PIN went through authenticate; the
    // bare digest follows.
    EXPECT_EQ(hex(first.output), "08022aff00" + sha1);
    EXPECT_EQ(ctlWithPins({"sign", "Key A", "md5"}, "", document).status, 0);
    // A prompted key gets its PIN with the request.
    ProgramResult prompted = ctlWithPins({"sign", "Key P", "none"}, "42\n", "xy");
    // Here the PIN travels as a sample: 54 is type 84, 02 the length of "42", 50494e32 the tag
    // PIN2, then 00 and "xy".
    EXPECT_EQ(hex(prompted.output), "00022aff540250494e32007879");
    ProgramResult sha256 = ctlWithPins({"sign", "Key A", "sha256"}, "", "x");
    // For sha256 the sign-only byte is 0 and the digest comes wrapped in a DigestInfo. The 48 hex
    // digits compared are the 5 header bytes and the 19 bytes before the digest.
    EXPECT_EQ(hex(sha256.output).substr(0, 48), "00022aff003031300d060960864801650304020105000420");
    EXPECT_EQ(hex(ctlWithPins({"decrypt", "Key A"}, "", "abc").output), hex("cba"));

    struct Refusal {
        std::vector<std::string> args;
        std::string pins;
        int status;
        std::string error;
    };
    // Run in order against the same daemon: change-pin sets the PIN to 55, which the next case
    // relies on. Status 1 is a failure reported by the daemon, 2 a command or algorithm that
    // tokendctl does not accept. SCARD A0 and A4 must read the same as 63C2 and 6983.
    const Refusal refusals[] = {
        {{"verify-pin", "1"}, "0000\n", 1, "PIN errato\n"},
        {{"verify-pin", "1"}, "9999\n", 1, "PIN bloccato\n"},
        {{"change-pin", "1"}, "1234\n55\n", 0, ""},
        {{"verify-pin", "1"}, "55\n", 0, ""},
        {{"sign", "Throw PCSC 80100069", "none"}, "", 1, "PCSC 0x80100069 Card was removed.\n"},
        {{"sign", "Throw SCARD A0", "none"}, "", 1, "PIN errato\n"},
        {{"sign", "Throw SCARD A4", "none"}, "", 1, "PIN bloccato\n"},
        {{"sign", "Key A", "sha512"}, "", 2, ""},
        {{"read", "Nessuno"}, "", 1, "UNIX 0x2\n"},
        {{"frobnicate"}, "", 2, ""},
    };
    for (auto& r : refusals) {
        ProgramResult result = ctlWithPins(r.args, r.pins, "x");
        EXPECT_EQ(result.status, r.status) << r.args[0] << result.error;
        // An empty expected text means that the message is not compared, only the status.
        if (!r.error.empty()) {
            EXPECT_EQ(result.error, r.error) << r.args[0];
        }
    }
    // The successful verify-pin with 55 left this status; the later refusals do not touch it.
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x00009000\n");
    EXPECT_NE(ctl({"acl", "PIN1?"}).output.find("state 0x80000000 authorised"), std::string::npos);
    EXPECT_EQ(ctl({"stop"}).status, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(socketOf("FAKEB")); }));
    // With the last daemon gone there is nothing to talk to, and tokendctl ends with 2.
    EXPECT_EQ(ctl({"list"}).status, 2);
}

// The socket folder: a link, a plain file, a folder open to others or someone else's is refused.
TEST_F(TokenDaemon, ForeignOrLinkedSocketFoldersAreRefused) {
    TempDir elsewhere;
    const std::string folder = runtime.file("tokend");
    struct Case {
        const char* what;
        std::function<void()> make;
        // Giving a folder to another uid takes root, so that case is skipped for other users.
        bool needsRoot;
    };
    const Case cases[] = {
        {"link", [&] { fs::create_directory_symlink(elsewhere.path(), folder); }, false},
        {"file", [&] { writeFile(folder, "x"); }, false},
        {"open", [&] { mkdir(folder.c_str(), 0755); }, false},
        {"foreign",
         [&] {
             mkdir(folder.c_str(), 0700);
             ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
         },
         true},
    };
    for (auto& c : cases) {
        if (c.needsRoot && geteuid() != 0)
            continue;
        // Removes a link itself and not its target, so each case starts without a folder and
        // elsewhere is left alone.
        fs::remove_all(folder);
        c.make();
        ProgramResult r = run({fake, "--reader", readerName, "--idle", "1"}, {},
                              {"XDG_RUNTIME_DIR=" + runtime.path().string()});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.error.find("UNIX"), std::string::npos) << c.what;
        // The client must refuse the folder as well, not only the daemon.
        EXPECT_EQ(ctl({"list"}).status, 2) << c.what;
        fs::remove_all(folder);
    }
    // Nothing may have been created through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// As root: the socket is closed to other uids, and a daemon serves no uid but its own.
TEST_F(TokenDaemon, OnlyTheDaemonsOwnUidIsServed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second uid";
    auto daemon = start();
    struct stat st {};
    ASSERT_EQ(stat(socketOf("fake_tokend").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Both folders are opened so that the other uid reaches the socket itself. Otherwise the
    // folders would already refuse it with the same errno, and the socket's 0600 would go
    // untested.
    chmod(runtime.path().c_str(), 0755);
    chmod(runtime.file("tokend").c_str(), 0755);
    ProgramResult other = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c",
                               "import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "try:\n s.connect(sys.argv[1])\nexcept OSError as e:\n"
                               " print(e.errno)\n",
                               socketOf("fake_tokend")});
    // 13 is EACCES, from connect.
    EXPECT_EQ(other.output, "13\n") << other.error;
    // The first daemon has to end before its folder is removed and the runtime folder changes
    // owner.
    daemon.reset();

    // A daemon run as nobody refuses root.
    ASSERT_EQ(chown(runtime.path().c_str(), nobody, nobody), 0);
    fs::remove_all(runtime.file("tokend"));
    daemon = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // Root passes the file permissions, so connecting succeeds; the refusal shows only at the
    // request and so comes from the daemon's check of the peer's uid.
    Client root(socketOf("fake_tokend"));
    EXPECT_THROW(root.request("probe"), Security::UnixError);
}

}  // namespace
