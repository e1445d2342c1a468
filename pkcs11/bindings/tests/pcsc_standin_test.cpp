// The pcsc library over a scripted stand-in of the PC/SC service: which service calls each Lua
// call makes, with which arguments, where the global lock is released, how transmit resets a card
// that refuses a command, how getatr decides, and what reaches the trace log.
#include "pcsc_standin.h"
#include "pcsc_fixture.h"
#include "testing/peerkit/peerkit.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

namespace {

// Lua's view of a byte string, for results.
const char* kHexFunction =
    "function hex(s) return type(s) == 'string' and (s:gsub('.', function(c) "
    "return string.format('%02x', c:byte()) end)) or s end "
    "function unhex(h) return (h:gsub('..', function(x) "
    "return string.char(tonumber(x, 16)) end)) end ";

std::vector<std::string> withLock(const std::vector<std::string>& calls, bool locked) {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        const bool waits = call.rfind("*", 0) == 0;
        const std::string name = waits ? call.substr(1) : call;
        if (waits && locked)
            out.push_back("release");
        out.push_back(name);
        if (waits && locked)
            out.push_back("take");
    }
    return out;
}

}  // namespace

// Every function once, in multi-thread mode and not: the lock is released around exactly the
// calls that wait on the card (marked *), and never by the collector.
TEST(PcscStandin, LockReleasedAroundExactlyTheCallsThatWait) {
    const std::string program =
        "local ctx = pcsc.establishcontext() "
        "ctx:listreaders() "
        "local h = ctx:connect('Reader A') "
        "ctx:getatr('Reader A') "
        "ctx:get_state('Reader A') "
        "h:status() "
        "h:transmit('\\0\\164\\4\\0\\0') "
        "h:transmit('\\0\\0\\0\\0') "
        "h:begintransaction() "
        "h:endtransaction() "
        "h:disconnect() "
        "local other = ctx:connect('Reader B', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
        "other = nil "
        "collectgarbage() "
        "ctx:release() "
        "return h";
    const std::vector<std::string> calls = {
        "SCardEstablishContext(0)",
        "SCardListReaders(size)",
        "SCardListReaders(buffer)",
        "SCardConnect(Reader A, 2, 2)",
        "SCardGetStatusChange(Reader A, 0, 0, 1)",
        "SCardGetStatusChange(Reader A, 0, 0, 1)",
        "SCardStatus(256, 36)",
        "*SCardStatus(256, 36)",
        "*SCardTransmit(T0, 00a4040000)",
        "*SCardTransmit(T0, 00000000)",
        "*SCardBeginTransaction",
        "*SCardEndTransaction(0)",
        "*SCardDisconnect(1)",
        "SCardConnect(Reader B, 2, 3)",
        "SCardDisconnect(0)",
        "SCardReleaseContext(4660)",
    };
    const int slot = standin::registerLock();
    ASSERT_GE(slot, 0);
    const std::vector<std::pair<std::string, bool>> modes = {
        {"global_lock_id = " + std::to_string(slot), true},
        {"", false},
        {"global_lock_id = -1", false},
        {"global_lock_id = '" + std::to_string(slot) + "'", false},
    };
    for (const auto& [setup, locked] : modes) {
        standin::reset();
        // Both protocols reported after connect: transmit asks the card's own, once.
        standin::script().connectProtocol = SCARD_PROTOCOL_ANY;
        PcscLua lua;
        lua.run(setup);
        // Disconnected, the handle holds 0 and no context.
        EXPECT_EQ(lua.run(program), "SCARDHANDLE(0x00000000,0x00000000)") << setup;
        EXPECT_EQ(standin::journal(), withLock(calls, locked)) << setup;
    }
}

// A card that answers SCARD_E_INVALID_PARAMETER is reset once and the command sent again with the
// same protocol record; a card that keeps answering so ends the call with the error. The protocol
// the reset gave serves the next command.
TEST(PcscStandin, RefusedCommandResetsTheCardOnce) {
    struct Case {
        std::deque<LONG> transmit, reconnect;
        std::string setup;
        std::string expected;
        std::vector<std::string> calls;
    };
    const std::string t1 = "SCardTransmit(T1, 00b0000000)";
    const std::string t0 = "SCardTransmit(T0, 00b0000000)";
    const std::string reset = "SCardReconnect(2, 2, 1)";
    const std::vector<Case> cases = {
        {{SCARD_E_INVALID_PARAMETER}, {}, "", "9000,nil", {t1, reset, t1, t0}},
        {{SCARD_E_INVALID_PARAMETER, SCARD_E_INVALID_PARAMETER},
         {},
         "",
         "nil,2148532228",
         {t1, reset, t1, t0}},
        {{SCARD_E_INVALID_PARAMETER},
         {SCARD_W_REMOVED_CARD},
         "",
         "nil,2148532228",
         {t1, reset, t1}},
        {{SCARD_E_INVALID_PARAMETER}, {}, "h:disabledisconnect(true)", "nil,2148532228", {t1, t1}},
        {{SCARD_W_RESET_CARD}, {}, "", "nil,2148532328", {t1, t1}},
    };
    for (const auto& c : cases) {
        standin::reset();
        standin::script().transmit = c.transmit;
        standin::script().reconnect = c.reconnect;
        standin::script().reconnectProtocol = SCARD_PROTOCOL_T0;
        PcscLua lua;
        lua.run(std::string(kHexFunction) + "h = pcsc.establishcontext():connect('Reader A') " +
                c.setup);
        standin::journal().clear();
        EXPECT_EQ(lua.run("local r, code = h:transmit('\\0\\176\\0\\0\\0') return hex(r), code"),
                  c.expected);
        EXPECT_EQ(lua.run("return hex(h:transmit('\\0\\176\\0\\0\\0'))"), "9000");
        EXPECT_EQ(standin::journal(), c.calls) << c.expected;
    }
    // An empty or oversized command never reaches the service, so never resets the card.
    standin::journal().clear();
    PcscLua lua;
    EXPECT_EQ(lua.run("local h = pcsc.establishcontext():connect('Reader A') "
                      "local a, code = h:transmit('') "
                      "return a, code, h:transmit(string.rep('x', 65549))"),
              "nil,2148532228,nil,2148532228");
    EXPECT_EQ(standin::journal(), (std::vector<std::string>{"SCardEstablishContext(0)",
                                                            "SCardConnect(Reader A, 2, 2)"}));
}

// A handle with deferred transactions asks the service for the lock only when a command is sent
// inside the transaction, once, and ends with the service only a transaction it began there.
TEST(PcscStandin, DeferredTransactionsBeginWithTheFirstCommand) {
    const std::string select = "SCardTransmit(T1, 00a4000000)";
    struct Case {
        std::string program;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"h:begintransaction() h:endtransaction()", {}},
        {"h:begintransaction() h:status() h:endtransaction(1)", {"SCardStatus(256, 36)"}},
        {"h:begintransaction() h:transmit(c) h:transmit(c) h:endtransaction(1)",
         {"SCardBeginTransaction", select, select, "SCardEndTransaction(1)"}},
        {"h:begintransaction() h:endtransaction() h:transmit(c) h:begintransaction() "
         "h:transmit(c) h:endtransaction()",
         {select, "SCardBeginTransaction", select, "SCardEndTransaction(0)"}},
        {"h:defertransactions(false) h:begintransaction() h:endtransaction()",
         {"SCardBeginTransaction", "SCardEndTransaction(0)"}},
    };
    for (const auto& c : cases) {
        standin::reset();
        PcscLua lua;
        EXPECT_EQ(lua.run("c = '\\0\\164\\0\\0\\0' h = pcsc.establishcontext():connect('Reader A') "
                          "return h:defertransactions(true), h:defertransactions(true)"),
                  "false,true");
        standin::journal().clear();
        EXPECT_EQ(lua.run(c.program + " return true"), "true");
        EXPECT_EQ(standin::journal(), c.calls) << c.program;
    }
}

// getatr's queries never wait; it stops at an error, at an empty reader, at an ATR, or at a card
// without one when that is accepted. pcsc-lite's event count in the high 16 bits is no state.
TEST(PcscStandin, GetAtrQueriesUntilItKnows) {
    const DWORD present = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    const DWORD empty = SCARD_STATE_EMPTY | SCARD_STATE_CHANGED;
    struct Case {
        std::vector<standin::ReaderState> states;
        std::deque<LONG> errors;
        const char* accept;
        std::string expected;
        size_t queries;
    };
    const std::vector<Case> cases = {
        {{{present, ""}}, {}, "false", ",nil", 5},
        {{{present, ""}}, {}, "true", ",nil", 1},
        {{{present | 0x50000, "\x3B\x11"}}, {}, "false", "3b11,nil", 1},
        {{{present, ""}, {present, "\x3B\x01\x02"}}, {}, "nil", "3b0102,nil", 2},
        {{{empty, ""}}, {}, "true", "nil,2148532236", 1},
        {{{0x60000, ""}, {empty | 0x70000, ""}}, {}, "true", "nil,2148532236", 2},
        {{{0, ""}}, {}, "true", "nil,2148532236", 5},
        {{{present, ""}}, {0, SCARD_E_UNKNOWN_READER}, "false", "nil,2148532233", 2},
    };
    for (const auto& c : cases) {
        standin::reset();
        standin::script().states = c.states;
        standin::script().statusChange = c.errors;
        PcscLua lua;
        lua.run(std::string(kHexFunction) + "ctx = pcsc.establishcontext()");
        standin::journal().clear();
        EXPECT_EQ(lua.run(std::string("local atr, code = ctx:getatr('Reader B', ") + c.accept +
                          ") return hex(atr), code"),
                  c.expected);
        EXPECT_EQ(standin::journal().size(), c.queries) << c.expected;
    }
}

// The reader list: the size query's failures other than a short buffer end the call; no memory
// for the names gives SCARD_E_NO_MEMORY (the test runs with the allocator returning null).
TEST(PcscStandin, ListReadersInTheServicesOrder) {
    struct Case {
        LONG sizeQuery;
        DWORD length;
        std::string readers;
        std::string expected;
        size_t calls;
    };
    const std::vector<Case> cases = {
        {SCARD_S_SUCCESS, 0, std::string("Reader A\0Reader B\0\0", 19), "Reader A|Reader B|", 2},
        {SCARD_E_INSUFFICIENT_BUFFER, 0, std::string("One\0\0", 5), "One|", 2},
        {SCARD_S_SUCCESS, 0, std::string("\0", 1), "", 2},
        {SCARD_E_NO_READERS_AVAILABLE, 0, "", "nil,2148532270", 1},
        {SCARD_E_NO_SERVICE, 0, "", "nil,2148532253", 1},
        {SCARD_S_SUCCESS, DWORD(1) << 62, "", "nil,2148532230", 1},
    };
    for (const auto& c : cases) {
        standin::reset();
        standin::script().list = c.sizeQuery;
        standin::script().listLength = c.length;
        standin::script().readers = c.readers;
        PcscLua lua;
        lua.run("ctx = pcsc.establishcontext()");
        standin::journal().clear();
        EXPECT_EQ(lua.run("local names, code = ctx:listreaders() "
                          "if not names then return names, code end "
                          "return table.concat(names, '|') .. (#names > 0 and '|' or '')"),
                  c.expected);
        EXPECT_EQ(standin::journal().size(), c.calls) << c.expected;
    }
}

// The Lua surface: constants, defaults, word arguments, flags, texts and argument errors.
TEST(PcscStandin, ArgumentsDefaultsFlagsAndTexts) {
    standin::reset();
    standin::script().connectProtocol = SCARD_PROTOCOL_T0;
    PcscLua lua;
    lua.run("ctx = pcsc.establishcontext(pcsc.SCOPE_SYSTEM) h = ctx:connect('Reader A')");
    ExpectResults(
        lua,
        {
            {"local n = 0 for _ in pairs(pcsc) do n = n + 1 end return n", "21"},
            {"return pcsc.SCOPE_USER, pcsc.SCOPE_SYSTEM, pcsc.SHARE_EXCLUSIVE, pcsc.SHARE_SHARED, "
             "pcsc.SHARE_DIRECT, pcsc.PROTOCOL_T0, pcsc.PROTOCOL_T1, pcsc.PROTOCOL_RAW, "
             "pcsc.PROTOCOL_Tx, pcsc.SCARD_STATE_PRESENT",
             "0,2,1,2,3,1,2,4,3,32"},
            {"return pcsc.SCARD_ABSENT, pcsc.SCARD_PRESENT, pcsc.SCARD_SWALLOWED, "
             "pcsc.SCARD_POWERED, pcsc.SCARD_NEGOTIABLE, pcsc.SCARD_SPECIFIC, "
             "pcsc.SCARD_LEAVE_CARD, pcsc.SCARD_RESET_CARD, pcsc.SCARD_UNPOWER_CARD, "
             "pcsc.SCARD_EJECT_CARD",
             "2,4,8,16,32,64,0,1,2,3"},
            {"return tostring(ctx), tostring(h)",
             "SCARDCONTEXT(0x00001234),SCARDHANDLE(0x0000C0DE,0x00001234)"},
            {"return h:get_context() == ctx, getmetatable(ctx).__index == getmetatable(ctx)",
             "true,true"},
            {"local s = h:status() return s.state, s.protocol, s.reader, #s.atr",
             "64,1,Reader A,4"},
            {"return h:transactionsdisabled(), h:disabletransactions(true), "
             "h:disabletransactions(1), h:transactionsdisabled(), h:begintransaction(), "
             "h:endtransaction(), h:disabletransactions(nil), h:transactionsdisabled()",
             "false,false,true,true,true,true,true,false"},
            {"return h:disconnectdisabled(), h:disabledisconnect(true), h:disconnect(), "
             "tostring(h), h:disabledisconnect(false)",
             "false,false,true,SCARDHANDLE(0x0000C0DE,0x00001234),true"},
            {"return ctx:connect('Reader A', 2, -1)", "error: out of DWORD range"},
            {"return ctx:connect('Reader A', 4294967296)", "error: out of DWORD range"},
            {"return ctx:connect('Reader A', 0/0)", "error: out of DWORD range"},
            {"return ctx:connect('Reader A', 'shared')", "error: number expected"},
            {"return ctx:connect()", "error: string expected"},
            {"return pcsc.establishcontext(-2)", "error: out of DWORD range"},
            {"return h:disconnect(2^32)", "error: out of DWORD range"},
            {"return ctx.connect(h, 'Reader A')", "error: bad SCARDCONTEXT"},
            {"return h.transmit(ctx, 'x')", "error: bad SCARDHANDLE"},
            {"return h.status({})", "error: bad SCARDHANDLE"},
            {"return h:transmit()", "error: string expected"},
        });
    standin::journal().clear();
    // Defaults and ranges that reach the service: share 2 and T=1; end 0, clamped; reset on
    // disconnect; fractions dropped.
    lua.run(
        "ctx:connect('Reader B') h:endtransaction() h:endtransaction(-7) "
        "h:endtransaction(2^40) h:endtransaction(2.9) ctx:connect('Reader C', 1.5, 4294967295) "
        "h:disconnect()");
    EXPECT_EQ(
        standin::journal(),
        (std::vector<std::string>{"SCardConnect(Reader B, 2, 2)", "SCardEndTransaction(0)",
                                  "SCardEndTransaction(0)", "SCardEndTransaction(4294967295)",
                                  "SCardEndTransaction(2)", "SCardConnect(Reader C, 1, 4294967295)",
                                  "SCardDisconnect(1)"}));
}

// Failures of the service reach Lua as nil and the code; a failed connect leaves no handle, a
// failed release or disconnect leaves the object as it was.
TEST(PcscStandin, ServiceFailuresAsNilAndCode) {
    standin::reset();
    PcscLua lua;
    lua.run("ctx = pcsc.establishcontext() h = ctx:connect('Reader A')");
    standin::script().connect = SCARD_E_NO_SMARTCARD;
    standin::script().release = SCARD_E_INVALID_HANDLE;
    standin::script().disconnect = SCARD_E_SHARING_VIOLATION;
    standin::script().begin = SCARD_W_RESET_CARD;
    standin::script().end = SCARD_E_NOT_TRANSACTED;
    standin::script().status = {SCARD_W_REMOVED_CARD};
    standin::script().statusChange = {SCARD_E_TIMEOUT};
    ExpectResults(lua, {
                           {"return ctx:connect('Reader B')", "nil,2148532236"},
                           {"local r, code = ctx:release() return r, code, tostring(ctx)",
                            "nil,2148532227,SCARDCONTEXT(0x00001234)"},
                           {"local r, code = h:disconnect() return r, code, tostring(h)",
                            "nil,2148532235,SCARDHANDLE(0x0000C0DE,0x00001234)"},
                           {"return h:begintransaction()", "nil,2148532328"},
                           {"return h:endtransaction()", "nil,2148532246"},
                           {"return h:status()", "nil,2148532329"},
                           {"return ctx:get_state('Reader A')", "nil,2148532234"},
                       });
    standin::script().release = SCARD_S_SUCCESS;
    standin::script().establish = SCARD_E_NO_SERVICE;
    ExpectResults(lua, {
                           {"return ctx:release(), tostring(ctx), ctx:release()",
                            "true,SCARDCONTEXT(0x00000000),true"},
                           {"return pcsc.establishcontext()", "nil,2148532253"},
                       });
}

// The collector leaves the card (and keeps the lock); nothing for a disconnected handle, a handle
// whose disconnect is disabled, or a released context.
TEST(PcscStandin, CollectorLeavesTheCard) {
    standin::reset();
    PcscLua lua;
    lua.setGlobalLock(standin::registerLock());
    lua.run(
        "ctx = pcsc.establishcontext() "
        "local a = ctx:connect('Reader A') "
        "local b = ctx:connect('Reader B') b:disabledisconnect(true) "
        "local c = ctx:connect('Reader C') c:disconnect(0) "
        "local d = pcsc.establishcontext() d:release()");
    standin::journal().clear();
    lua.run("collectgarbage() collectgarbage()");
    EXPECT_EQ(standin::journal(), std::vector<std::string>{"SCardDisconnect(0)"});
    standin::journal().clear();
    lua.run("ctx = nil collectgarbage() collectgarbage()");
    EXPECT_EQ(standin::journal(), std::vector<std::string>{"SCardReleaseContext(4660)"});
}

// Card data stays out of the trace log: answers are traced by length and status word, and the
// data of a command that can carry a PIN, a PUK or key components (INS 20, 24, 2C) is not traced
// whatever its class byte, plain or under secure messaging. Other commands are traced in full.
TEST(PcscStandin, TraceMasksWhatCarriesSecrets) {
    const std::vector<std::string> secretCommands = {
        "0020008108313233343536ffff",                    // VERIFY
        "002400010c3132333435363738393031",              // CHANGE REFERENCE DATA
        "002c0001083837363534333231",                    // RESET RETRY COUNTER
        "0c2000811587090111223344556677888e04aabbccdd",  // VERIFY under secure messaging
        "902400001011223344556677881122334455667788",    // key components
        "8c2c00001587090199887766554433228e0401020304",  // RESET RETRY COUNTER, SM class
    };
    const std::string selectCommand = "00a4040007a0000000030000";
    const std::string answer = "5345435245542d414e53574552";  // "SECRET-ANSWER"
    const std::string text = TraceOfChild([&] {
        standin::reset();
        standin::script().response = peerkit::fromHex<std::string>(answer + "9000");
        PcscLua lua;
        std::string program = std::string(kHexFunction) +
                              "local h = pcsc.establishcontext():connect('Reader A') "
                              "local out = {} ";
        for (const auto& command : secretCommands)
            program += "out[#out + 1] = hex(h:transmit(unhex('" + command + "'))) ";
        program += "out[#out + 1] = hex(h:transmit(unhex('" + selectCommand +
                   "'))) "
                   "return table.concat(out, ' ')";
        return lua.run(program).find(answer + "9000") == 0;
    });
    const auto escaped = [](const std::string& hexDigits) {
        std::string out;
        for (size_t i = 0; i + 1 < hexDigits.size(); i += 2)
            out += "\\x" + hexDigits.substr(i, 2);
        return out;
    };
    for (const auto& command : secretCommands) {
        const std::string header = "\"" + escaped(command.substr(0, 8)) + "\", " +
                                   std::to_string(command.size() / 2) + ", NULL";
        EXPECT_NE(text.find(header), std::string::npos) << command << "\n" << text;
        EXPECT_EQ(text.find(escaped(command.substr(10))), std::string::npos) << command;
    }
    EXPECT_NE(text.find("\"" + escaped(selectCommand) + "\", 12, NULL"), std::string::npos) << text;
    EXPECT_EQ(text.find(escaped(answer)), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_NE(text.find("pcbRecvLength==15, SW==0x9000"), std::string::npos) << text;
}
