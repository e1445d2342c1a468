// The library w32 over the PIN dialog stand-in (testing/pin-dialog/pin_stub.py), installed where
// the module looks for its helper: beside this program, as "<program>_pin.py".
#include "lua_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Stands in for the user at the dialog. The script is copied to the place where the helper is
// looked for, and PIN_STUB_DIR leads it to a private folder, where it finds its answer and leaves
// its arguments.
class InstalledStub {
public:
    InstalledStub() : script_(fs::read_symlink("/proc/self/exe").string() + "_pin.py") {
        // Overwrites a copy that an interrupted run may have left behind.
        fs::copy_file(NEXA_PIN_STUB, script_, fs::copy_options::overwrite_existing);
        setenv("PIN_STUB_DIR", dir_.path().c_str(), 1);
    }
    // Takes back both the script and the variable; the folder goes afterwards, as members are
    // destroyed after this body.
    ~InstalledStub() {
        fs::remove(script_);
        unsetenv("PIN_STUB_DIR");
    }
    InstalledStub(const InstalledStub&) = delete;
    InstalledStub& operator=(const InstalledStub&) = delete;

    // Call before each dialog. Removing the old argv keeps arguments() from reporting an earlier
    // call; with the error code, remove does not throw.
    void answer(const std::string& output) {
        peerkit::writeFile(dir_ / "answer", output);
        std::error_code ignored;
        fs::remove(dir_ / "argv", ignored);
    }
    // The helper's arguments after its own path, joined by blanks.
    std::string arguments() const {
        // One argument a line, the script's path first: the path, "message" and "9" give "message
        // 9". With no line break there are no arguments and the result is empty.
        std::string text = peerkit::readFile<std::string>(dir_ / "argv");
        const size_t script = text.find('\n');
        text = script == std::string::npos ? "" : text.substr(script + 1);
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        return text;
    }

private:
    peerkit::TempDir dir_;
    std::string script_;
};

// One test: the helper is present or not for the whole program.
TEST(LuaW32, DialogsThroughTheHelper) {
    LuaState lua;
    // select('#', ...) shows a lone -1 is the only result.
    ExpectResults(lua, {
                           {"return w32.request_plugin_valid()", "false"},
                           {"return select('#', w32.request_pin_ds())", "1"},
                           {"return w32.request_pin_ds(1)", "-1"},
                           {"return w32.change_pin_ds(true)", "-1"},
                           {"return w32.unlock_pin_ds()", "-1"},
                           {"return w32.show_message(8)", "0"},
                       });

    InstalledStub stub;
    // A null arguments field skips the look at argv.
    struct Case {
        const char* chunk;
        std::string output;
        const char* expected;
        const char* arguments;
    };
    // Words may be divided by a line break or a blank. An empty reply counts as 0, and so does a
    // PIN of 200 digits, which is refused whole and not cut short.
    const std::vector<Case> cases = {
        {"return w32.request_pin_ds()", "1\n12345678", "1,12345678,false", "getpin"},
        {"return w32.request_pin_ds(1)", "1 87654321\n", "1,87654321,false", "getpin"},
        {"return w32.request_pin_ds(0)", "0\n", "0", "getpin"},
        {"return w32.request_pin_ds()", "", "0", "getpin"},
        {"return w32.request_pin_ds()", "1\n" + std::string(200, '9'), "0", "getpin"},
        {"return w32.change_pin_ds(false)", "1 oldpin newpin", "1,oldpin,newpin", "changepin"},
        {"return w32.change_pin_ds(true)", "1 oldpuk newpuk", "1,oldpuk,newpuk", "changepuk"},
        {"return w32.change_pin_ds()", "0", "0", "changepin"},
        {"return w32.unlock_pin_ds()", "1 pukpuk pinpin", "1,pukpuk,pinpin", "unblockpin"},
        // A missing second word is an empty one.
        {"return w32.unlock_pin_ds()", "1 onlyone", "1,onlyone,", "unblockpin"},
        {"return w32.show_message(9)", "1", "1", "message 9"},
        {"return w32.show_message(17)", "0", "0", "message 17"},
        {"return w32.request_plugin_valid()", "", "true", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        stub.answer(c.output);
        EXPECT_EQ(lua.run(c.chunk), c.expected);
        if (c.arguments)
            EXPECT_EQ(stub.arguments(), c.arguments);
    }
}

TEST(LuaW32, InertServices) {
    LuaState lua;
    // A count of 0 means no result at all, which differs from returning nil as cache_read does.
    // The sleep has to return at once, or it would hold up the test.
    ExpectResults(lua, {
                           {"return select('#', w32.broadcast_message('x'))", "0"},
                           {"return select('#', w32.sleep(100000))", "0"},
                           {"return w32.is_smartlogon_cert('x')", "false"},
                           {"return w32.cache_write('a', 'b')", "false"},
                           {"return w32.cache_read('a')", "nil"},
                           {"return w32.cache_can_use()", "false"},
                       });
}

// Milliseconds of the time of day modulo 2^32, read as a signed 32-bit number.
TEST(LuaW32, TicksFollowTheWallClock) {
    LuaState lua;
    // The count wraps about every 49.7 days, so one wrap can fall inside a round but hardly three
    // in a row.
    for (int i = 0; i < 3; ++i) {
        const double before = std::stod(lua.run("return string.format('%.0f', w32.get_ticks())"));
        // The python3 clock is read between the two ticks and folded the same way: 3000000000
        // becomes -1294967296.
        const std::string python =
            peerkit::runOk({"/usr/bin/python3", "-c",
                            "import time; v = round(time.time() * 1000) % 2**32; "
                            "print(v - 2**32 if v >= 2**31 else v)"});
        const double after = std::stod(lua.run("return string.format('%.0f', w32.get_ticks())"));
        const double theirs = std::stod(python);
        ASSERT_GE(before, -2147483648.0);
        ASSERT_LE(after, 2147483647.0);
        if (after < before)
            continue;  // wrapped in between: take another round
        // 50 ms of slack on either side cover rounding and small differences between the clocks.
        EXPECT_GE(theirs, before - 50) << python;
        EXPECT_LE(theirs, after + 50) << python;
        return;
    }
    FAIL() << "the clock wrapped three times";
}

}  // namespace
