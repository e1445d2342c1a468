// Script contexts run in this program, with the module's code linked in: print's output through
// the callback, failures reported and survived, isolation from each other and from the module's
// own state, and running out of memory anywhere in them answered with 5 instead of Lua's panic
// (refuse_after.h).
#include "pkcs11/module/p11_host.h"
#include "pkcs11/module/tokend_interface.h"
#include "testing/peerkit/peerkit.h"

#include "refuse_after.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <utility>

namespace {

using Calls = std::vector<std::pair<std::string, int>>;

// `user` is the `Calls` whose address was given to T_NCtx, so that object must stay in place for
// as long as the script context can print. `end` is kept beside the text because the tests tell a
// piece of output (0) from the end of a print or of an error report (1).
void Collect(void* user, const char* text, int end) {
    static_cast<Calls*>(user)->emplace_back(text, end);
}

// A context whose print output is collected; the state it runs on is seen through T_OLCtx.
class Context {
public:
    // `ctx` and `calls` are initialised before this body, so their addresses can be handed out
    // here. The opener runs inside T_OLCtx and has stored the state by the time it returns; `L`
    // takes it over at once, because the next Context to be built overwrites the static.
    Context() {
        EXPECT_EQ(T_NCtx(Collect, &calls, &ctx), 0);
        EXPECT_EQ(T_OLCtx(ctx, capture), 0);
        L = s_captured;
    }
    // The script context is freed while `calls`, which its callback writes to, still exists:
    // members are destroyed only after this body.
    ~Context() { T_FCtx(ctx); }
    // A copy would free the same `ctx` twice, and its prints would still go to the first object's
    // `calls`.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Clears `calls` first, so that they hold the output of this run alone; globals set by earlier
    // runs stay. The length -1 stands for a text ended by its null byte. Answers T_ECtx's status:
    // 0, or 5 when loading or running fails.
    int run(const std::string& text, const char* chunk = "test") {
        calls.clear();
        return T_ECtx(ctx, text.c_str(), -1, chunk);
    }

    T_CTX* ctx = nullptr;
    lua_State* L = nullptr;
    Calls calls;

private:
    static int capture(lua_State* state) {
        s_captured = state;
        return 0;
    }
    // Static because an opener receives nothing but the lua_State, with no user pointer through
    // which `capture` could reach its Context.
    static inline lua_State* s_captured = nullptr;
};

TEST(ScriptContext, PrintSendsEachValueWithATabThenTheEnd) {
    const struct {
        std::string text;
        Calls calls;
    } cases[] = {
        {"print(1, nil, true)",
         {{"1", 0}, {"\t", 0}, {"<nil>", 0}, {"\t", 0}, {"<true>", 0}, {"\t", 0}, {"", 1}}},
        {"print()", {{"", 1}}},
        {"print(false, 'a b', 2.5, -0.25)",
         {{"<false>", 0},
          {"\t", 0},
          {"a b", 0},
          {"\t", 0},
          {"2.5", 0},
          {"\t", 0},
          {"-0.25", 0},
          {"\t", 0},
          {"", 1}}},
        {"local n = 7; print(n); print(n + 1)",
         {{"7", 0}, {"\t", 0}, {"", 1}, {"8", 0}, {"\t", 0}, {"", 1}}},
        {"print(setmetatable({}, {__tostring = function() return 'T' end}))",
         {{"T", 0}, {"\t", 0}, {"", 1}}},
    };
    Context context;
    for (const auto& c : cases) {
        EXPECT_EQ(context.run(c.text), 0) << c.text;
        EXPECT_EQ(context.calls, c.calls) << c.text;
    }
    // A table without __tostring prints its address, which differs from run to run, so only the
    // start is compared. The three calls are the text, the tab and the end.
    EXPECT_EQ(context.run("print({})"), 0);
    ASSERT_EQ(context.calls.size(), 3u);
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // text starts with "table: ".
    EXPECT_EQ(context.calls[0].first.rfind("table: ", 0), 0u) << context.calls[0].first;
}

TEST(ScriptContext, FailuresAreReportedWithTheirPrefix) {
    const struct {
        std::string text;
        const char* chunk;
        std::string prefix;
        std::string message;  // a part of it
    } cases[] = {
        {"x = = 1", "mine", "LUA luaL_loadbuffer ERROR: ", "[string \"mine\"]:1:"},
        {"x = = 1", nullptr, "LUA luaL_loadbuffer ERROR: ", "<unnamed lua>"},
        {"error('broke here')", "mine", "LUA lua_pcall ERROR: ", "broke here"},
        {"error({})", "mine", "LUA lua_pcall ERROR: ", "(error with no message)"},
        {"print(setmetatable({}, {__tostring = function() return 5 end}))", "mine",
         "LUA lua_pcall ERROR: ", "'tostring' must return a string to 'print'"},
    };
    // One context serves all the cases, so each one after the first also shows that the failure
    // before it left the context usable.
    Context context;
    for (const auto& c : cases) {
        EXPECT_EQ(context.run(c.text, c.chunk), 5) << c.text;
        ASSERT_EQ(context.calls.size(), 2u) << c.text;
        // A failure arrives as two calls: the prefix with end 0, then Lua's message with end 1. No
        // tab comes between them, unlike print's values.
        EXPECT_EQ(context.calls[0], std::make_pair(c.prefix, 0)) << c.text;
        EXPECT_EQ(context.calls[1].second, 1) << c.text;
        EXPECT_NE(context.calls[1].first.find(c.message), std::string::npos)
            << c.text << ": " << context.calls[1].first;
    }
}

TEST(ScriptContext, ManyRunsLeaveTheStackAsItWas) {
    Context context;
    ASSERT_NE(context.L, nullptr);
    for (int i = 0; i < 100; ++i) {
        // The three programs end in different ways: with nothing, with an error object that is no
        // string, and with three results. Any of these left behind would show in lua_gettop.
        const std::string text = i % 3 == 0   ? "count = (count or 0) + 1"
                                 : i % 3 == 1 ? "error({})"
                                              : "return 1, 2, 3";
        context.run(text);
        ASSERT_EQ(lua_gettop(context.L), 0) << i;
    }
    EXPECT_EQ(context.run("print(count)"), 0);
    // i % 3 is 0 for 0, 3, ... 99, which makes 34 increments of the same global.
    EXPECT_EQ(context.calls.front().first, "34");
    // A length instead of a terminated text.
    const char text[] = "print('cut')print('never')";
    context.calls.clear();
    // The first 12 bytes are exactly print('cut'), so the second print must not run. This call
    // bypasses run(), hence the clear() before it.
    EXPECT_EQ(T_ECtx(context.ctx, text, 12, nullptr), 0);
    EXPECT_EQ(context.calls, (Calls{{"cut", 0}, {"\t", 0}, {"", 1}}));
}

TEST(ScriptContext, BadArgumentsAnswerSevenAndMakeNoState) {
    long made;
    {
        // The limit is too high to be reached, so here the object serves to count allocations, not
        // to refuse them.
        RefuseAfter counting(LONG_MAX);
        EXPECT_EQ(T_NCtx(Collect, nullptr, nullptr), 7);
        made = g_allocationCalls;
    }
    EXPECT_EQ(made, 0);
    Context context;
    EXPECT_EQ(T_ECtx(nullptr, "x = 1", -1, nullptr), 7);
    EXPECT_EQ(T_ECtx(context.ctx, nullptr, -1, nullptr), 7);
    // Only -1 means a terminated text; another negative length is a bad argument.
    EXPECT_EQ(T_ECtx(context.ctx, "x = 1", -2, nullptr), 7);
    EXPECT_EQ(T_OLCtx(nullptr, [](lua_State*) { return 0; }), 7);
    EXPECT_EQ(T_OLCtx(context.ctx, nullptr), 7);
    // Freeing null succeeds, which LackOfMemoryAnswersFive relies on when no context was made.
    EXPECT_EQ(T_FCtx(nullptr), 0);
    // Without a callback, print does nothing.
    T_CTX* silent = nullptr;
    ASSERT_EQ(T_NCtx(nullptr, nullptr, &silent), 0);
    EXPECT_EQ(T_ECtx(silent, "print(1, 2)", -1, nullptr), 0);
    EXPECT_EQ(T_ECtx(silent, "error('x')", -1, nullptr), 5);
    EXPECT_EQ(T_FCtx(silent), 0);
}

TEST(ScriptContext, DigestsMatchOpenssl) {
    const std::string text = "Firmato digitalmente \xe2\x80\x94 " + std::string(3000, 'z');
    peerkit::TempDir dir;
    peerkit::writeFile(dir / "text", text);
    Context context;
    for (const char* name : {"sha1", "sha256", "sha384", "sha512"}) {
        // The data goes in as bytes 1 to 100 and then the rest. 100 is no multiple of the digests'
        // block sizes (64 or 128 bytes), so a partial block must carry over between updates. The
        // extra parentheses around gsub drop its second result, the count, which print would
        // otherwise send too.
        const std::string program = std::string("local f = io.open('") + (dir / "text").string() +
                                    "', 'rb'); local data = f:read('*a'); f:close(); "
                                    "local c = md." +
                                    name +
                                    "(); c:update(data:sub(1, 100)); c:update(data:sub(101)); "
                                    "print((c:final():gsub('.', function(b) "
                                    "return string.format('%02x', b:byte()) end)))";
        ASSERT_EQ(context.run(program), 0) << name << ": " << context.calls.back().first;
        const auto digest = peerkit::runOk(
            {"openssl", "dgst", std::string("-") + name, "-r", (dir / "text").string()});
        EXPECT_EQ(context.calls.front().first, peerkit::firstWord(digest)) << name;
    }
}

TEST(ScriptContext, ContextsAndTheModuleStateShareNoGlobals) {
    peerkit::TempDir dir;
    peerkit::writeFile(dir / "program.lua", "package.loaded.p11 = {}; shared = 'module'");
    // The module's state starts first, so `shared` already exists there when the two contexts are
    // made and would be seen if anything leaked into them.
    ASSERT_EQ(initialize_lua((dir / "program.lua").c_str(), false), CKR_OK);
    Context first, second;
    EXPECT_EQ(first.run("secret = 'first'; print(shared)"), 0);
    EXPECT_EQ(first.calls.front().first, "<nil>");
    EXPECT_EQ(second.run("print(secret, shared)"), 0);
    EXPECT_EQ(second.calls, (Calls{{"<nil>", 0}, {"\t", 0}, {"<nil>", 0}, {"\t", 0}, {"", 1}}));
    lua_getglobal(gL, "secret");
    EXPECT_TRUE(lua_isnil(gL, -1));
    lua_pop(gL, 1);
    lua_getglobal(gL, "print");
    EXPECT_NE(lua_tocfunction(gL, -1), lua_tocfunction(first.L, -1));
    lua_pop(gL, 1);
    finalize_lua();
}

TEST(ScriptContext, OpenersRunProtected) {
    Context context;
    EXPECT_EQ(T_OLCtx(context.ctx,
                      [](lua_State* L) {
                          lua_newtable(L);
                          lua_pushinteger(L, 42);
                          lua_setfield(L, -2, "answer");
                          lua_setglobal(L, "mylib");
                          lua_pushinteger(L, 1);  // left on the stack: emptied afterwards
                          return 0;
                      }),
              0);
    EXPECT_EQ(lua_gettop(context.L), 0);
    EXPECT_EQ(T_OLCtx(context.ctx, [](lua_State* L) { return luaL_error(L, "opener failed"); }), 5);
    EXPECT_EQ(lua_gettop(context.L), 0);
    // The library set by the first opener is still there after the second one failed.
    EXPECT_EQ(context.run("print(mylib.answer)"), 0);
    EXPECT_EQ(context.calls.front().first, "42");
}

// Without memory at any point of making a context, opening a library or running text: 5, never
// Lua's panic (which would end this program), and the context works again afterwards.
TEST(ScriptContext, LackOfMemoryAnswersFive) {
    bool made = false;
    // Allows one more allocation each time until T_NCtx succeeds, so that each allocation on its
    // way is the first refused one once.
    for (long allowed = 0; !made; ++allowed) {
        T_CTX* ctx = nullptr;
        int rv;
        {
            RefuseAfter refusing(allowed);
            rv = T_NCtx(nullptr, nullptr, &ctx);
        }
        ASSERT_TRUE(rv == 0 || rv == 5) << allowed;
        // A context is handed out exactly when the call succeeds; after a 5 the pointer is still
        // null.
        EXPECT_EQ(ctx == nullptr, rv == 5) << allowed;
        made = rv == 0;
        T_FCtx(ctx);
        // Ends the test if creation keeps failing, where the loop would otherwise never stop.
        ASSERT_LT(allowed, 100000);
    }

    Context context;
    // Each of the 2000 strings has a different length, so Lua cannot reuse an earlier one and
    // needs far more than the 50 allocations allowed at most below.
    const std::string big = "local t = {} for i = 1, 2000 do t[i] = string.rep('x', i) end";
    for (long allowed : {0L, 1L, 5L, 50L}) {
        RefuseAfter refusing(allowed);
        const int rv = context.run(big);
        EXPECT_EQ(rv, 5) << allowed;
        // Runs under the same allowance that the failed run has already drawn on. lua_pushlstring
        // makes its own copy of the 100000 bytes, so the opener cannot do without new memory.
        const int opened = T_OLCtx(context.ctx, [](lua_State* L) {
            static const char kBlock[100000] = {};
            lua_pushlstring(L, kBlock, sizeof kBlock);
            return 0;
        });
        EXPECT_EQ(opened, 5) << allowed;
    }
    // `t` is local to its chunk, so the print has to be part of the same text. The 2000 shows that
    // the whole loop ran on the context that had failed before.
    EXPECT_EQ(context.run(big + " print(#t)"), 0);
    EXPECT_EQ(context.calls.front().first, "2000");
}

}  // namespace
