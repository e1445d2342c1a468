// The curl library against a python3 HTTP(S) stand-in on 127.0.0.1 with a test CA made by
// openssl: transfers with Lua callbacks, headers, form posts, peer verification, escaping, and
// the global lock released around transfers.
#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/bindings/tests/lua_fixture.h"
#include "pkcs11/core/locking.h"
#include "pkcs11/module/lua_arena.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using peerkit::Peer;

// A CA, a server certificate for 127.0.0.1 from it, one for another name, and a second CA.
struct TestPki {
    explicit TestPki(const peerkit::TempDir& dir) : dir(dir) {
        makeCa("ca");
        makeCa("otherca");
        makeServer("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        makeServer("wrongname", "ca", "subjectAltName=DNS:other.example");
    }
    void makeCa(const std::string& name) {
        peerkit::runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + name + " test CA", "-keyout", dir.file(name + ".key"),
                        "-out", dir.file(name + ".pem")});
    }
    void makeServer(const std::string& name, const std::string& ca, const std::string& san) {
        peerkit::runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                        "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".csr")});
        peerkit::writeFile(dir / (name + ".ext"), san + "\n");
        peerkit::runOk({"openssl", "x509", "-req", "-in", dir.file(name + ".csr"), "-CA",
                        dir.file(ca + ".pem"), "-CAkey", dir.file(ca + ".key"), "-CAcreateserial",
                        "-days", "2", "-extfile", dir.file(name + ".ext"), "-out",
                        dir.file(name + ".pem")});
    }
    const peerkit::TempDir& dir;
};

Peer Server(const peerkit::TempDir& dir, const std::string& log,
            const std::vector<std::string>& tls = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", peerkit::standIn("http_stand_in.py"),
                                     "{port}", dir.path().string(), dir.file(log)};
    argv.insert(argv.end(), tls.begin(), tls.end());
    return Peer(argv);
}

class Curl : public ::testing::Test {
protected:
    Curl() : http_(Server(dir_, "http.log")) {
        auto rng = peerkit::seededGenerator();
        body_ = peerkit::randomBytes<std::string>(rng, 100000);
        peerkit::writeFile(dir_ / "body.bin", body_);
        lua_.set("base", "http://127.0.0.1:" + std::to_string(http_.port()));
        lua_.set("body", body_);
    }
    // The requests the plain server saw, as its JSON lines.
    std::string httpLog() { return peerkit::readFile<std::string>(dir_ / "http.log"); }

    peerkit::TempDir dir_;
    Peer http_;
    std::string body_;
    LuaState lua_;
};

const char* kGetter =
    "function get(url, ...) "
    "  local c = curl.new() local parts, heads = {}, {} "
    "  c:setopt(curl.OPT_URL, url) "
    "  c:setopt(curl.OPT_WRITEFUNCTION, function(d, s) parts[#parts + 1] = s return #s end) "
    "  c:setopt(curl.OPT_HEADERFUNCTION, function(d, s) heads[#heads + 1] = s return #s end) "
    "  if select('#', ...) > 0 then c:setopt(curl.OPT_HTTPHEADER, ...) end "
    "  local ok, text, code = c:perform() "
    "  return ok, table.concat(parts), heads, c:getinfo(curl.INFO_RESPONSE_CODE), code "
    "end ";

}  // namespace

TEST_F(Curl, ConstantsAndArgumentErrors) {
    ExpectResults(
        lua_,
        {
            {"return curl._NAME, curl._VERSION, curl._SUPPORTED_CURLVERSION, "
             "string.match(curl._CURLVERSION, '^libcurl/') ~= nil",
             "luacurl,1.1.0,7.19.4,true"},
            {"return curl.OK, curl.LOGIN_DENIED, curl.OPT_URL, curl.OPT_WRITEDATA, curl.OBSOLETE, "
             "curl.SSL_PEER_CERTIFICATE, curl.SSL_CACERT, curl.AUTH_ANY, curl.AUTH_ANYSAFE, "
             "curl.INFO_RESPONSE_CODE, curl.OPT_INFILESIZE_LARGE, curl.READFUNC_ABORT",
             "0,67,10002,10001,9,60,60,-17,-18,2097154,30115,268435456"},
            {"local o, i = 0, 0 for k in pairs(curl) do "
             "if string.match(k, '^OPT_') then o = o + 1 elseif string.match(k, '^INFO_') then "
             "i = i + 1 end end return o, i",
             "108,30"},
            {"return curl.new():setopt(curl.OPT_URL)",
             "error: Invalid number of arguments 2 to `setopt' method"},
            {"return curl.new():setopt(curl.OPT_VERBOSE, 1)", "error: boolean value expected"},
            {"return curl.new():setopt(curl.OPT_HTTPPOST, 'a=b')",
             "error: Not supported curl option 10024"},
            {"return curl.new():setopt(12345, 1)", "error: Not supported curl option 12345"},
            {"return curl.new():setopt(curl.OPT_HTTPHEADER, 'a: b', 7)", "error: string expected"},
            {"return curl.new():setopt(curl.OPT_VERBOSE, false)", "true"},
            {"return curl.escape()", "error: string parameter expected"},
            {"return curl.unescape(nil)", "error: string parameter expected"},
            {"return curl.unescape('a%20b%00c') == 'a b\\0c'", "true"},
            {"local c = curl.new() c:close() return c:perform()",
             "error: attempt to use closed curl object"},
            {"return curl.new().perform(io.stdout)", "error: invalid curl object"},
            {"return curl.new():getinfo(curl.INFO_NONE)", "nil,Invalid CURLINFO number: 0"},
            {"return curl.new():getinfo(curl.INFO_COOKIELIST)", "nil"},
            {"return curl.new():getinfo(curl.INFO_CONTENT_TYPE)", "nil"},
        });
}

// escape agrees with python3's urllib.parse.quote(s, safe="") over random bytes.
TEST_F(Curl, EscapeMatchesPythonQuote) {
    auto rng = peerkit::seededGenerator();
    for (size_t length : {0, 1, 17, 300}) {
        const std::string text = peerkit::randomBytes<std::string>(rng, length);
        const std::string quoted = peerkit::runOk(
            {"/usr/bin/python3", "-c",
             "import sys, urllib.parse; "
             "sys.stdout.write(urllib.parse.quote(bytes.fromhex(sys.argv[1]), safe=''))",
             peerkit::toHex(peerkit::bytesOf(text))});
        lua_.set("text", text);
        EXPECT_EQ(lua_.run("return curl.escape(text)"), quoted);
        EXPECT_EQ(lua_.run("return curl.unescape(curl.escape(text)) == text"), "true");
    }
}

TEST_F(Curl, GetsWithCallbacksAndHeaders) {
    lua_.run(kGetter);
    ExpectResults(
        lua_, {
                  {"local ok, got, heads, status = get(base .. '/files/body.bin') "
                   "return ok, got == body, status, string.match(heads[1], '^HTTP/1%.%d 200')",
                   "true,true,200,HTTP/1.1 200"},
                  {"local ok, got, heads, status = get(base .. '/files/missing') return ok, status",
                   "true,404"},
                  {"return (get(base .. '/headers', 'X-First: one', 'X-Second: two'))", "true"},
                  // A Lua error in the write callback aborts the transfer with WRITE_ERROR.
                  {"local c = curl.new() c:setopt(curl.OPT_URL, base .. '/files/body.bin') "
                   "c:setopt(curl.OPT_WRITEFUNCTION, function() error('no room') end) "
                   "local ok, text, code = c:perform() return ok, code",
                   "nil,23"},
              });
    const std::string log = httpLog();
    const size_t first = log.find("[\"X-First\", \"one\"]");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("[\"X-Second\", \"two\"]", first), std::string::npos) << log;
}

// The read callback feeds a POST body; a string longer than offered aborts the transfer.
TEST_F(Curl, ReadCallbackFeedsTheBody) {
    ExpectResults(
        lua_,
        {
            {"local c = curl.new() local left, got = body, {} "
             "c:setopt(curl.OPT_URL, base .. '/echo') c:setopt(curl.OPT_POST, true) "
             "c:setopt(curl.OPT_POSTFIELDSIZE, #body) "
             "c:setopt(curl.OPT_READDATA, 'tag') "
             "c:setopt(curl.OPT_READFUNCTION, function(tag, n) assert(tag == 'tag') "
             "  local piece = string.sub(left, 1, n) left = string.sub(left, n + 1) return piece "
             "end) "
             "c:setopt(curl.OPT_WRITEFUNCTION, function(d, s) got[#got + 1] = s return #s end) "
             "return c:perform(), table.concat(got) == body",
             "true,true"},
            {"local c = curl.new() c:setopt(curl.OPT_URL, base .. '/echo') "
             "c:setopt(curl.OPT_POST, true) c:setopt(curl.OPT_POSTFIELDSIZE, 10) "
             "c:setopt(curl.OPT_READFUNCTION, function(d, n) return string.rep('x', n + 1) end) "
             "c:setopt(curl.OPT_WRITEFUNCTION, function(d, s) return #s end) "
             "local ok, text, code = c:perform() return ok, code",
             "nil,42"},
        });
}

// POSTFIELDS stays referenced after the caller dropped it, and a duplicate keeps lists and
// callbacks of its own when the original is closed.
TEST_F(Curl, KeptValuesOutliveTheirCallers) {
    ExpectResults(
        lua_,
        {
            {"local c = curl.new() local got = {} c:setopt(curl.OPT_URL, base .. '/echo') "
             "c:setopt(curl.OPT_POSTFIELDS, string.rep('field', 3) .. '=1') collectgarbage() "
             "collectgarbage() "
             "c:setopt(curl.OPT_WRITEFUNCTION, function(d, s) got[#got + 1] = s return #s end) "
             "return c:perform(), table.concat(got)",
             "true,fieldfieldfield=1"},
            {"local a = curl.new() local got = {} a:setopt(curl.OPT_URL, base .. "
             "'/files/body.bin') "
             "a:setopt(curl.OPT_HTTPHEADER, 'X-Copied: yes') "
             "a:setopt(curl.OPT_WRITEFUNCTION, function(d, s) got[#got + 1] = s return #s end) "
             "local b = curl.new(a) a:close() collectgarbage() "
             "return b:perform(), table.concat(got) == body",
             "true,true"},
        });
    EXPECT_NE(httpLog().find("[\"X-Copied\", \"yes\"]"), std::string::npos);
}

// url_post hands over the whole response, byte-equal, small or announced large enough for its
// buffer's pages to be brought in on another core while the transfer fills it.
TEST_F(Curl, UrlPostReturnsWholeBodies) {
    auto rng = peerkit::seededGenerator();
    peerkit::writeFile(dir_ / "large.bin", peerkit::randomBytes<std::string>(rng, 12 << 20));
    lua_.set("large", peerkit::readFile<std::string>(dir_ / "large.bin"));
    ExpectResults(lua_, {
                            {"local ok, got = curl.url_post(base .. '/files/body.bin') "
                             "return ok, got == body",
                             "true,true"},
                            {"local ok, got = curl.url_post(base .. '/files/large.bin') "
                             "return ok, #got, got == large",
                             "true,12582912,true"},
                        });
}

// The module's large-block calls, recorded: what url_post handed over and whether it was taken.
struct RecordedBlocks {
    static inline const nexa::lua::LargeBlocks* real = nullptr;
    static inline std::vector<void*> handed;
    static inline std::vector<bool> taken;
    static void adopt(lua_State* L, void* mapping, size_t length, size_t blockSize) {
        handed.push_back(mapping);
        real->adopt(L, mapping, length, blockSize);
    }
    static bool settle(lua_State* L) {
        taken.push_back(real->settle(L));
        return taken.back();
    }
    static constexpr nexa::lua::LargeBlocks kCalls = {adopt, settle};
};

// The same in a state over the module's allocator, which takes over the mapping a large body was
// received in as the block of its string: the first body's string lies where the body was
// written, just past the block's and the string's headers; the second, equal body gives the
// string made already and its mapping goes back.
TEST_F(Curl, UrlPostReturnsWholeBodiesInTheModulesStates) {
    auto rng = peerkit::seededGenerator();
    const std::string large = peerkit::randomBytes<std::string>(rng, 9 << 20);
    peerkit::writeFile(dir_ / "large.bin", large);
    lua_State* L = nexa::NewArenaState();
    ASSERT_NE(L, nullptr);
    RecordedBlocks::real = nexa::lua::FindLargeBlocks(L);
    ASSERT_NE(RecordedBlocks::real, nullptr);
    RecordedBlocks::handed.clear();
    RecordedBlocks::taken.clear();
    nexa::lua::OfferLargeBlocks(L, &RecordedBlocks::kCalls);
    openstdlibs(L);
    lua_pushstring(L, ("http://127.0.0.1:" + std::to_string(http_.port())).c_str());
    lua_setglobal(L, "base");
    const char* chunk =
        "local results = {} "
        "for round = 1, 2 do "
        "  local ok, got = curl.url_post(base .. '/files/large.bin') "
        "  results[#results + 1] = got "
        "end "
        "local ok, small = curl.url_post(base .. '/files/body.bin') "
        "return results[1], results[2], small";
    ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
    size_t length = 0;
    for (int i = -3; i <= -2; ++i) {
        const char* got = lua_tolstring(L, i, &length);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(std::string(got, length) == large) << i;
    }
    ASSERT_EQ(RecordedBlocks::handed.size(), 2u);
    EXPECT_EQ(RecordedBlocks::taken, (std::vector<bool>{true, false}));
    EXPECT_EQ(lua_tostring(L, -3), static_cast<const char*>(RecordedBlocks::handed[0]) +
                                       nexa::lua::kLargeBlockHead + nexa::lua::kLuaStringHead);
    const char* small = lua_tolstring(L, -1, &length);
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(std::string(small, length) == body_);
    nexa::CloseArenaState(L);
}

// Scripts cannot put their own bytes in place of a large body: neither through a metatable on the
// registry, nor by a debug hook that restarts the collector so that a finalizer makes a string
// of the body's length while url_post hands the body's block over.
TEST_F(Curl, UrlPostAnswersTheBodyWhateverScriptsHookOrSet) {
    auto rng = peerkit::seededGenerator();
    const std::string large = peerkit::randomBytes<std::string>(rng, 9 << 20);
    peerkit::writeFile(dir_ / "large.bin", large);
    const char* check = "return ok, #got, got:sub(1, 64) == head and got:sub(-64) == tail";
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"registry metatable",
         "local reg = debug.getregistry() "
         "setmetatable(reg, {__newindex = function(t, k, v) rawset(t, k, v) end, "
         "  __index = function() return 'forged' end}) "
         "ok, got = curl.url_post(base .. '/files/large.bin') "
         "setmetatable(reg, nil) "},
        {"hook and finalizer",
         "local len = 9 * 2^20 "
         "local armed, count, done, stolen, busy = false, 0, false, {}, false "
         "local filler = string.rep('q', len - 1) "
         "local function fin() count = count + 1 "
         "  if armed and not busy and #stolen < 16 then busy = true "
         "    stolen[#stolen + 1] = string.char(64 + #stolen + 1) .. filler busy = false end end "
         "collectgarbage() local proto = newproxy(true) getmetatable(proto).__gc = fin "
         "for i = 1, 20000 do newproxy(proto) end proto = nil "
         "local make = loadstring('return {' .. string.rep('0,', 4000) .. '}') "
         "debug.sethook(function() "
         "  if done then return end "
         "  local info = debug.getinfo(2, 'fS') "
         "  if info.what ~= 'C' or info.func == curl.url_post then return end "
         "  done = true collectgarbage('setstepmul', 1) "
         "  while count == 0 do collectgarbage('step', 0) end "
         "  collectgarbage('restart') armed = true local t = make() "
         "end, 'c') "
         "ok, got = curl.url_post(base .. '/files/large.bin') "
         "armed = false debug.sethook() collectgarbage('setstepmul', 200) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LuaState arena{LuaState::Arena{}};
        arena.set("base", "http://127.0.0.1:" + std::to_string(http_.port()));
        arena.set("head", large.substr(0, 64));
        arena.set("tail", large.substr(large.size() - 64));
        EXPECT_EQ(arena.run(c.script + check), "true,9437184,true");
    }
}

// url_post takes a body announced or not, over a plain allocator and over the module's (which
// takes over the body's mapping as the string's block): announced short, the announced bytes
// are the answer; announced long, the transfer is partial (18) and the buffer goes.
TEST_F(Curl, UrlPostTakesBodiesAnnouncedOrNot) {
    auto rng = peerkit::seededGenerator();
    const std::string large = peerkit::randomBytes<std::string>(rng, 12 << 20);
    peerkit::writeFile(dir_ / "large.bin", large);
    LuaState arena{LuaState::Arena{}};
    for (LuaState* lua : {&lua_, &arena}) {
        lua->set("base", "http://127.0.0.1:" + std::to_string(http_.port()));
        lua->set("body", body_);
        lua->set("large", large);
        lua->run(
            "function post(path, expected) "
            "  local ok, got, code = curl.url_post(base .. path) "
            "  if not ok then return ok, code end "
            "  return ok, #got, got == expected "
            "end");
        ExpectResults(
            *lua,
            {
                {"return post('/files/large.bin', large)", "true,12582912,true"},
                {"return post('/unannounced/large.bin', large)", "true,12582912,true"},
                {"return post('/half/large.bin', large:sub(1, #large / 2))", "true,6291456,true"},
                {"return post('/double/large.bin')", "nil,18"},
                {"return post('/unannounced/body.bin', body)", "true,100000,true"},
                {"return post('/files/large.bin', large)", "true,12582912,true"},
            });
    }
}

// url_post over HTTPS: the peer and its name are always checked, against the CA file or the
// system store.
TEST_F(Curl, UrlPostVerifiesThePeer) {
    TestPki pki(dir_);
    Peer good = Server(dir_, "good.log", {dir_.file("server.pem"), dir_.file("server.key")});
    Peer wrong =
        Server(dir_, "wrong.log", {dir_.file("wrongname.pem"), dir_.file("wrongname.key")});
    lua_.set("good", "https://127.0.0.1:" + std::to_string(good.port()) + "/echo");
    lua_.set("wrong", "https://127.0.0.1:" + std::to_string(wrong.port()) + "/echo");
    lua_.set("ca", dir_.file("ca.pem"));
    lua_.set("otherca", dir_.file("otherca.pem"));
    lua_.set("missing", dir_.file("missing.pem"));
    ExpectResults(
        lua_,
        {
            {"return curl.url_post(good, 'a=1&b=two', ca)", "true,a=1&b=two,0"},
            {"return curl.url_post(good, nil, ca)", "true,,0"},
            {"local ok, text, code = curl.url_post(good, 'a=1', otherca) return ok, code",
             "nil,60"},
            {"local ok, text, code = curl.url_post(wrong, 'a=1', ca) return ok, code", "nil,60"},
            {"local ok, text, code = curl.url_post(good, 'a=1') return ok, code", "nil,60"},
            {"local ok, text, code = curl.url_post(good, 'a=1', '') return ok, code", "nil,60"},
            {"local ok, text, code = curl.url_post(good, 'a=1', missing) return ok, code",
             "nil,77"},
        });
    const std::string log = peerkit::readFile<std::string>(dir_ / "good.log");
    const size_t form = log.find("[\"Content-Type\", \"application/x-www-form-urlencoded\"]");
    EXPECT_NE(form, std::string::npos) << log;
    const size_t second = log.find('\n', form);
    ASSERT_NE(second, std::string::npos);
    const std::string bare = log.substr(second + 1);
    EXPECT_NE(bare.find("\"method\": \"POST\""), std::string::npos) << bare;
    EXPECT_EQ(bare.find("Content-Type"), std::string::npos) << bare;
}

namespace {
std::mutex gLock;
std::atomic<int> gLockCalls{0};
void LockRoutine(int flag) {
    ++gLockCalls;
    flag ? gLock.lock() : gLock.unlock();
}
}  // namespace

// With a global lock published, a transfer to a slow server releases it (another thread takes
// it meanwhile) and callbacks take it again; they run on the state that performs, even when the
// object was made by a thread that has been collected since.
TEST_F(Curl, TransferReleasesTheGlobalLock) {
    const int slot = locking_register(LockRoutine);
    ASSERT_GE(slot, 0);
    lua_.run("global_lock_id = " + std::to_string(slot));
    lua_.run(
        "weak = setmetatable({}, {__mode = 'k'}) "
        "local maker = coroutine.create(function() "
        "  c = curl.new() c:setopt(curl.OPT_URL, base .. '/slow') "
        "  c:setopt(curl.OPT_WRITEFUNCTION, function(d, s) got = s "
        "    onMain = coroutine.running() == nil return #s end) end) "
        "weak[maker] = true coroutine.resume(maker)");
    // The chunk's registers are gone: the finished thread is collected.
    ASSERT_EQ(lua_.run("collectgarbage() collectgarbage() return next(weak)"), "nil");
    std::atomic<bool> taken{false};
    gLock.lock();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> hold(gLock);
        taken = true;
    });
    const std::string result = lua_.run("return c:perform(), got, onMain");
    const bool takenDuringTransfer = taken;
    gLock.unlock();
    other.join();
    locking_unregister(slot);
    EXPECT_EQ(result, "true,slow answer,true");
    EXPECT_TRUE(takenDuringTransfer);
    EXPECT_GE(gLockCalls.load(), 4);  // released and retaken by perform and by the callback
}
