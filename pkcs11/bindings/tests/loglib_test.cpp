#include "lua_fixture.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(LuaLog, LevelFunctionsOnlyStripPercentSigns) {
    LuaState lua;
    ExpectResults(lua, {
                           {"return log.error('a%sb%%c')", "asb%c"},
                           {"return log.warning('100%% of %d'), log.info('%%%')", "100% of d,%"},
                           {"return log.info('plain', 'more', 3)", "plain"},
                           {"return log.error('')", ""},
                           {"return log.error()", "error: string expected"},
                       });
}

// log.output writes trace lines; the trace log starts per process, so the Lua side runs in a
// child of its own and the parent reads the file.
TEST(LuaLog, OutputWritesOneTraceLinePerCall) {
    const std::string text = TraceOfChild([] {
        LuaState lua;
        const std::string results = lua.run(
            "log.output(1, nil, 'two words', true) "
            "log.output() "
            "log.output('a\\0b') "
            "local keep = tostring "
            "tostring = function(v) return '<' .. keep(v) .. '>' end "
            "log.output('x', 2) "
            "tostring = function() return {} end "
            "local ok, message = pcall(log.output, 'y') "
            "tostring = keep "
            "return ok, message");
        return results.find("false,") == 0 &&
               results.find("must return a string") != std::string::npos;
    });
    const std::string tick = R"(\[\d{8}\] )";
    const std::regex expected(
        std::string(R"(Log file initialized\.\.\.System: Linux\nPid=\d+\ndate: [^\n]+\n\n)") +
        tick + "1\tnil\ttwo words\ttrue\n" + tick + "\n" + tick + std::string("a\0b\n", 4) + tick +
        "<x>\t<2>\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Once a line found the trace folder missing, no line is built from plain values for a while, but
// whatever building a line runs of the program still runs: a replaced tostring, a __tostring and
// their errors.
TEST(LuaLog, OutputWithoutTraceFolderStillRunsTheProgramsConversions) {
    peerkit::TempDir dir;
    const std::string missing = (dir / "missing").string();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("NEXA_TRACE_DIR", missing.c_str(), 1);
        LuaState lua;
        const std::string results = lua.run(
            "log.output('the first line finds the folder missing') "
            "local active = log.active() "
            "log.output(1, nil, 'two words', true) "
            "local keep, seen = tostring, 0 "
            "tostring = function(v) seen = seen + 1 return keep(v) end "
            "log.output('x', 2) "
            "tostring = keep "
            "local bad = setmetatable({}, {__tostring = function() return {} end}) "
            "local ok, message = pcall(log.output, 'y', bad) "
            "return active, seen, ok, message:find('must return a string') ~= nil");
        _exit(results == "false,2,false,true" ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(LuaLog, ActiveWhileTheTraceIsWritten) {
    const std::string text = TraceOfChild([] {
        LuaState lua;
        return lua.run("local active = log.active() log.output('seen') return active") == "true";
    });
    EXPECT_NE(text.find("seen\n"), std::string::npos) << text;
}

}  // namespace
