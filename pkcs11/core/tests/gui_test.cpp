/*
 * Tests how PIN requests and messages reach a helper script and how its printed answer comes back,
 * with a stub in place of the real dialog. StubHelper puts the stub and its answer files into a
 * temporary folder named by PIN_STUB_DIR, useHelper writes the script's path into the global
 * szModulePath, and gui_Request or gui_Message then runs it. The arguments the stub received are
 * read back from the same folder. Later tests let Probe find the helper beside a module instead.
 * The variable and szModulePath belong to the whole process, so a test sets up its own before
 * asking.
 */
#include "pkcs11/core/gui_plugin.h"
#include "probe.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A folder with the stub helper and the files that tell it what to answer.
class StubHelper {
public:
    StubHelper() {
        fs::copy_file(NEXA_PIN_STUB, dir_ / "stub_pin.py");
        setenv("PIN_STUB_DIR", dir_.path().c_str(), 1);
    }
    ~StubHelper() { unsetenv("PIN_STUB_DIR"); }

    // Call this before a request. The argv record of the previous run is removed so that an old
    // one can't pass for the new; the error_code form of remove does not throw.
    void answer(const std::string& bytes, int status = 0, int repeat = 1) {
        peerkit::writeFile(dir_ / "answer", bytes);
        peerkit::writeFile(dir_ / "status", std::to_string(status));
        peerkit::writeFile(dir_ / "repeat", std::to_string(repeat));
        std::error_code ignored;
        fs::remove(dir_ / "argv", ignored);
    }
    std::string argv() const { return peerkit::readFile<std::string>(dir_ / "argv"); }
    fs::path script() const { return dir_ / "stub_pin.py"; }
    const peerkit::TempDir& dir() const { return dir_; }

private:
    peerkit::TempDir dir_;
};

void useHelper(const fs::path& path) {
    // Strictly less, which leaves room for the terminating zero. A failure returns from this
    // function before the copy, but not from the test that called it.
    ASSERT_LT(path.string().size(), sizeof szModulePath);
    std::strcpy(szModulePath, path.c_str());
}

// Output arguments filled with known values that are neither zero nor a likely answer, so that
// even a lone terminator written into a buffer is noticed by untouched().
struct Answers {
    char answer1[128];
    char answer2[128];
    int flag = 7;
    Answers() {
        std::memset(answer1, 'A', sizeof answer1);
        std::memset(answer2, 'B', sizeof answer2);
    }
    bool untouched() const {
        return std::all_of(answer1, answer1 + sizeof answer1, [](char c) { return c == 'A'; }) &&
               std::all_of(answer2, answer2 + sizeof answer2, [](char c) { return c == 'B'; }) &&
               flag == 7;
    }
};

TEST(PinDialog, AnswersOfTheHelper) {
    StubHelper stub;
    useHelper(stub.script());
    // 127 characters and the terminating zero fill a 128-byte answer exactly, while 200 do not
    // fit. The case table keeps a pointer into fitting, so the string must outlive it.
    const std::string longWord(200, 'w'), fitting(127, 'f');
    std::string megabyte = "1\n" + std::string(1 << 20, 'm');
    std::string pinThenJunk = "1\n1234\n" + std::string(1 << 20, 'j');
    struct Case {
        const char* what;
        int kind;
        std::string output;
        int status;
        // When false, a null pointer is passed for the second buffer.
        bool withAnswer2;
        int result;
        const char* answer1;  // null: left as it was
        const char* answer2;
        const char* action;
    };
    // The output's first word is the verdict, and the words after it may be separated by spaces,
    // tabs or line ends. For a change, the old value goes to answer2 and the new one to answer1:
    // "1 old new" gives answer1 "new" and answer2 "old". Without a second buffer, the first word
    // goes to answer1.
    const std::vector<Case> cases = {
        {"getpin", 1, "1\n1234", 0, true, 1, "1234", nullptr, "getpin"},
        {"getpin, kind 0", 0, "1 9876\n", 0, true, 1, "9876", nullptr, "getpin"},
        {"changepin", 4, "1 old new", 0, true, 1, "new", "old", "changepin"},
        {"changepuk", 5, "1\npuk1\tpuk2\n", 0, true, 1, "puk2", "puk1", "changepuk"},
        {"unblockpin", 3, "1\n11111111 2222\n", 0, true, 1, "2222", "11111111", "unblockpin"},
        {"changepin without answer2", 4, "1 old new", 0, false, 1, "old", nullptr, "changepin"},
        {"fitting word", 1, "1\n" + fitting, 0, true, 1, fitting.c_str(), nullptr, "getpin"},
        {"cancelled", 1, "0", 0, true, 0, nullptr, nullptr, "getpin"},
        {"cancelled change", 4, "0 old new", 0, true, 0, nullptr, nullptr, "changepin"},
        {"nothing", 1, "", 0, true, 0, nullptr, nullptr, "getpin"},
        {"exit 3", 1, "", 3, true, 0, nullptr, nullptr, "getpin"},
        {"word longer than the buffer", 1, "1\n" + longWord, 0, true, 0, nullptr, nullptr,
         "getpin"},
        {"second word too long", 4, "1 old " + longWord, 0, true, 0, nullptr, nullptr, "changepin"},
        {"1 MB word", 1, megabyte, 0, true, 0, nullptr, nullptr, "getpin"},
        {"1 MB after the answer", 1, pinThenJunk, 0, true, 1, "1234", nullptr, "getpin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stub.answer(c.output, c.status);
        Answers a;
        const int result =
            gui_Request(c.kind, a.answer1, sizeof a.answer1, c.withAnswer2 ? a.answer2 : nullptr,
                        sizeof a.answer2, &a.flag);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(stub.argv(), stub.script().string() + "\n" + c.action);
        // A request without a result must change nothing. In the case "second word too long" the
        // first word would fit, so both have to be checked before either is copied.
        if (result == 0) {
            EXPECT_TRUE(a.untouched());
            continue;
        }
        EXPECT_EQ(a.flag, 0);
        ASSERT_NE(c.answer1, nullptr);
        EXPECT_STREQ(a.answer1, c.answer1);
        if (c.answer2)
            EXPECT_STREQ(a.answer2, c.answer2);
        else
            EXPECT_EQ(a.answer2[0], 'B');
    }
}

TEST(PinDialog, HelperThatCannotRunGivesNothing) {
    StubHelper stub;
    useHelper(stub.dir() / "missing_pin.py");
    Answers a;
    EXPECT_EQ(gui_Request(1, a.answer1, sizeof a.answer1, a.answer2, sizeof a.answer2, &a.flag), 0);
    EXPECT_TRUE(a.untouched());
    EXPECT_EQ(gui_Message(2), 0);
}

TEST(PinDialog, MessagesAndTheirNumber) {
    StubHelper stub;
    useHelper(stub.script());
    stub.answer("1\n");
    EXPECT_EQ(gui_Message(17), 1);
    // The number travels as decimal text on its own argument, with its sign, as the -3 below
    // shows.
    EXPECT_EQ(stub.argv(), stub.script().string() + "\nmessage\n17");
    stub.answer("0\n");
    EXPECT_EQ(gui_Message(-3), 0);
    EXPECT_EQ(stub.argv(), stub.script().string() + "\nmessage\n-3");
    stub.answer("1", 0, 1 << 20);
    EXPECT_EQ(gui_Message(1), 1);
}

// The helper is started through an absolute interpreter path: whatever PATH offers as "env",
// "pythonw" or "python3" never sees the PIN.
TEST(PinDialog, PathDoesNotChooseWhoReceivesThePin) {
    StubHelper stub;
    useHelper(stub.script());
    peerkit::TempDir bin;
    // Created by any of the fake programs when it runs, so its absence shows that none was
    // started.
    const fs::path marker = bin / "used";
    for (const char* name : {"env", "pythonw", "python3", "python"}) {
        peerkit::writeFile(bin / name, "#!/bin/sh\necho \"$@\" > '" + marker.string() +
                                           "'\nprintf '1\\nstolen'\n");
        // They must be executable, or a search through PATH would pass over them and the test
        // would prove nothing.
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string savedPath = std::getenv("PATH");
    setenv("PATH", bin.path().c_str(), 1);
    stub.answer("1\n4321");
    Answers a;
    const int result = gui_Request(1, a.answer1, sizeof a.answer1, nullptr, 0, &a.flag);
    // PATH is restored before the checks, so a failing one can't leave the later tests with the
    // fake folder.
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(a.answer1, "4321");
    EXPECT_FALSE(fs::exists(marker));
}

// The helper beside the module: "<module>_pin.py", else the compiled "<module>_pin.pyc" alone;
// its interpreter is the module's setting pininterpreter= when that is an absolute path.
TEST(PinDialog, HelperIsFoundBesideTheModuleAndRunUnderTheConfiguredInterpreter) {
    StubHelper stub;
    peerkit::TempDir dir;
    // The argv check below compares paths as text, so the folder is brought into its canonical
    // form first.
    const fs::path module = fs::canonical(dir.path()) / "libnexapki.so";
    Probe probe(module);
    // Neither form of the helper exists yet, so there is no plugin to hand out.
    EXPECT_EQ(probe.loadHelper(), nullptr);

    const fs::path compiled = module.string() + "_pin.pyc";
    // doraise=True turns a compile error into an exception and so into a nonzero exit status,
    // which the check below catches.
    const auto compile =
        peerkit::run({"/usr/bin/python3", "-c",
                      "import py_compile, sys; py_compile.compile(sys.argv[1], cfile=sys.argv[2], "
                      "doraise=True)",
                      stub.script().string(), compiled.string()});
    ASSERT_EQ(compile.status, 0);
    GUI_PLUGIN* plugin = probe.loadHelper();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->reserved, 0);
    stub.answer("1 old new");
    Answers a;
    EXPECT_EQ(plugin->request(4, a.answer1, sizeof a.answer1, a.answer2, sizeof a.answer2, &a.flag),
              1);
    EXPECT_STREQ(a.answer1, "new");
    EXPECT_STREQ(a.answer2, "old");
    EXPECT_EQ(stub.argv(), compiled.string() + "\nchangepin");

    // A script beside it wins, run by the interpreter the configuration names.
    peerkit::writeFile(module.string() + "_pin.py", "printf '1\\nfrom-shell %s' \"$1\"\n");
    peerkit::writeFile(module.string() + ".conf", "mt=Enabled\npininterpreter=/bin/sh\n");
    plugin = probe.loadHelper();
    ASSERT_NE(plugin, nullptr);
    Answers b;
    EXPECT_EQ(plugin->request(4, b.answer1, sizeof b.answer1, b.answer2, sizeof b.answer2, &b.flag),
              1);
    EXPECT_STREQ(b.answer2, "from-shell");
    EXPECT_STREQ(b.answer1, "changepin");
    EXPECT_EQ(plugin->message(5), 1);

    // A relative interpreter is not taken: the default runs the script (as Python, where this
    // shell text is a syntax error and so no answer).
    peerkit::writeFile(module.string() + ".conf", "pininterpreter=sh\n");
    Answers c;
    EXPECT_EQ(plugin->request(1, c.answer1, sizeof c.answer1, nullptr, 0, &c.flag), 0);
    EXPECT_TRUE(c.untouched());

    // An absolute path is taken as it stands; with no program there, request and message both give
    // 0 and the buffers stay as they were.
    peerkit::writeFile(module.string() + ".conf", "pininterpreter=/nonexistent/python3\n");
    EXPECT_EQ(plugin->request(1, c.answer1, sizeof c.answer1, nullptr, 0, &c.flag), 0);
    EXPECT_EQ(plugin->message(1), 0);
    EXPECT_TRUE(c.untouched());
}

TEST(PinDialog, HelperPathThatDoesNotFitIsNotFound) {
    peerkit::TempDir dir;
    fs::path folder = fs::canonical(dir.path());
    // Grows the path in steps of 41 characters, separator included, until it has at least 260.
    // Short folder names are needed because file systems also limit the length of a single name.
    while (folder.string().size() < 260)
        folder /= std::string(40, 'd');
    fs::create_directories(folder);
    Probe probe(folder / "libnexapki.so");
    // The helper does exist, so a null result can't be put down to a missing file.
    peerkit::writeFile(folder / "libnexapki.so_pin.py", "print(1)\n");
    EXPECT_EQ(probe.loadHelper(), nullptr);
}

}  // namespace
