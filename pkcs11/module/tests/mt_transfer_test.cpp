// The module in multi-thread mode (mt=Enabled) with a program whose C_GetTokenInfo posts to a
// python3 HTTP stand-in on 127.0.0.1 that answers after two seconds, then fetches from it with a
// write callback: another thread's C_GetInfo runs while the transfer waits, and waits while the
// callback runs.
#include "module_copy.h"
#include "testing/peerkit/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The program's own notes, beside the contract program's record of calls.
const char* kScript =
    "local path = os.getenv('P11_TEST_RECORD') "
    "local function note(s) local f = io.open(path, 'a') f:write(s, '\\n') f:close() end "
    "TEST = {setup = function() "
    "  local token = C.GetTokenInfo "
    "  C.GetTokenInfo = function(slot) "
    "    note('Posting') "
    "    local ok, body = curl.url_post(os.getenv('SLOW_URL'), 'q=1') "
    "    note('Posted ' .. tostring(ok) .. ' ' .. tostring(body)) "
    "    local c = curl.new() "
    "    c:setopt(curl.OPT_URL, os.getenv('SLOW_URL')) "
    "    c:setopt(curl.OPT_WRITEFUNCTION, function(d, s) note('CallbackStart') "
    "      local t = os.clock() while os.clock() - t < 1 do end "
    "      note('CallbackEnd') return #s end) "
    "    note('Fetched ' .. tostring(c:perform())) "
    "    return token(slot) "
    "  end "
    "end}";

// The calls and notes so far, without taking them.
std::vector<std::string> Notes(const ModuleCopy& module) {
    std::vector<std::string> out;
    const auto file = module.folder() / "record.txt";
    if (!std::filesystem::exists(file))
        return out;
    std::istringstream in(peerkit::readFile<std::string>(file));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Lock", 0) != 0 && line.rfind("Initialize", 0) != 0)
            out.push_back(line);
    return out;
}

// Polls until the condition holds (a safety limit only: the test's order checks decide).
template <class Condition>
void WaitFor(Condition condition) {
    for (int i = 0; i < 3000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(MultiThreadMode, TransfersLetOtherCallsRunAndCallbacksHoldTheLock) {
    peerkit::TempDir dir;
    peerkit::Peer server({"/usr/bin/python3", peerkit::standIn("http_stand_in.py"), "{port}",
                          dir.path().string(), dir.file("http.log")});
    ScopedEnv url("SLOW_URL", "http://127.0.0.1:" + std::to_string(server.port()) + "/slow");
    ModuleCopy module(ModuleOptions().withConf("mt=Enabled\n").withScript(kScript));
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    module.takeRecords();

    CK_RV tokenRv = CKR_GENERAL_ERROR;
    std::thread caller([&] {
        CK_TOKEN_INFO token{};
        tokenRv = module.f->C_GetTokenInfo(0, &token);
    });
    // The post reached the server, which holds its answer: this thread's call runs meanwhile.
    WaitFor([&] {
        const auto log = dir / "http.log";
        return std::filesystem::exists(log) && !peerkit::readFile<std::string>(log).empty();
    });
    CK_INFO info{};
    EXPECT_EQ(module.f->C_GetInfo(&info), CKR_OK);
    // The callback of the second transfer runs: this call waits for it.
    WaitFor([&] {
        const auto notes = Notes(module);
        return std::find(notes.begin(), notes.end(), "CallbackStart") != notes.end();
    });
    EXPECT_EQ(module.f->C_GetInfo(&info), CKR_OK);
    caller.join();
    EXPECT_EQ(tokenRv, CKR_OK);
    // The first C_GetInfo ran inside the post; the second waited for the callback's end (and
    // may run before or after the rest of C_GetTokenInfo, whichever takes the lock first).
    auto notes = Notes(module);
    ASSERT_EQ(notes.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(notes.begin(), notes.begin() + 5),
              (std::vector<std::string>{"Posting", "GetInfo", "Posted true q=1", "CallbackStart",
                                        "CallbackEnd"}));
    const auto second = std::find(notes.begin() + 5, notes.end(), "GetInfo");
    ASSERT_NE(second, notes.end());
    notes.erase(second);
    EXPECT_EQ(std::vector<std::string>(notes.begin() + 5, notes.end()),
              (std::vector<std::string>{"Fetched true", "GetTokenInfo 0"}));
    EXPECT_EQ(module.f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
