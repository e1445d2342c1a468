// APDUs of the module's national services card layer beside opensc-tool, both through one private
// pcscd with the vsmartcard-vpcd reader and the card model testing/pcsc/cns_card.py:
// 1. a list of plain APDUs (SELECT, READ BINARY, VERIFY without data) sent with
//    CnsSmartcard:transmit from the module's program, and the same list given to
//    `opensc-tool -c default -s ...`; each side is timed for 1 and for N APDUs and the difference
//    taken, so that start-up (opensc-tool's process, connection and driver) is left out;
// 2. read_x509_certificate of a 2000-byte certificate file whose reads ask for secure messaging,
//    as APDUs per second (three exchanges a chunk), beside opensc-tool's plain rate.
// Runs alternate (each side first in every other pair); the status words of both sides must be
// the card's, and the certificate read must equal the card's file.
//   bench_card_apdu [APDUs] [pairs of runs]
#include "pkcs11/module/p11_host.h"
#include "testing/pcsc/pcsc_lab.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char* kKey = "3d7a1c9e5b20f4866e0d92a7c4b1538f19e6a0d47c2b85f3";
const std::vector<std::string> kCycle = {"00a408000411001102", "00b0000010", "0020001000"};
constexpr int kCertificateSize = 2000;

struct Program {
    lua_State* L = luaL_newstate();
    Program() {
        openstdlibs(L);
        if (luaL_loadbuffer(L, reinterpret_cast<const char*>(p11lua), p11lua_len, "=p11lua") != 0 ||
            lua_pcall(L, 0, 0, 0) != 0)
            fail();
    }
    ~Program() { lua_close(L); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[noreturn]] void fail() {
        fprintf(stderr, "Lua: %s\n", lua_tostring(L, -1));
        exit(1);
    }
    // Runs the chunk; its one result as text.
    std::string run(const std::string& chunk) {
        if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
            fail();
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        std::string out = text ? std::string(text, length) : "";
        lua_pop(L, 1);
        return out;
    }
};

std::vector<std::string> apduList(int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back(kCycle[size_t(i) % kCycle.size()]);
    return list;
}

struct Timed {
    double seconds;
    std::string statuses;  // the status words, hex, one after the other
};

Timed ours(Program& program, int count) {
    std::string list = "{";
    for (const auto& apdu : apduList(count))
        list += "'" + apdu + "',";
    program.run("LIST = {} for i, h in ipairs(" + list +
                "}) do LIST[i] = h:gsub('%x%x', function(d) return string.char(tonumber(d, 16)) "
                "end) end");
    const auto start = Clock::now();
    const std::string statuses = program.run(
        "local out = {} for i = 1, #LIST do C:transmit(LIST[i]) out[i] = C.last_sw end "
        "return (table.concat(out):gsub('.', function(c) return string.format('%02x', c:byte()) "
        "end))");
    return {std::chrono::duration<double>(Clock::now() - start).count(), statuses};
}

Timed peer(int count) {
    std::vector<std::string> argv = {"opensc-tool", "-r", "0", "-c", "default"};
    for (const auto& apdu : apduList(count)) {
        argv.push_back("-s");
        argv.push_back(apdu);
    }
    const auto start = Clock::now();
    const auto result = peerkit::run(argv);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.status != 0) {
        fprintf(stderr, "opensc-tool: %s%s\n", result.output.c_str(), result.error.c_str());
        exit(1);
    }
    std::string statuses;
    const std::regex word("SW1=0x([0-9A-Fa-f]{2}), SW2=0x([0-9A-Fa-f]{2})");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), word), end; it != end;
         ++it)
        statuses += (*it)[1].str() + (*it)[2].str();
    std::transform(statuses.begin(), statuses.end(), statuses.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return {seconds, statuses};
}

// APDUs a second without start-up: N APDUs timed against 1, both answers checked.
template <class Side>
double rate(Side side, int count, const std::string& expected, const char* name) {
    const Timed one = side(1), many = side(count);
    if (one.statuses != expected.substr(0, 4) || many.statuses != expected) {
        fprintf(stderr, "%s: status words differ from the card's\n%s\n", name,
                many.statuses.substr(0, 200).c_str());
        exit(1);
    }
    return (count - 1) / std::max(1e-9, many.seconds - one.seconds);
}

// Certificate reads under secure messaging, as APDUs a second; the certificate checked.
double protectedReads(Program& program, pcsclab::CardEmulator& card, int reads,
                      const std::string& certificate) {
    card.clearLog();
    const auto start = Clock::now();
    const std::string last = program.run("local c for i = 1, " + std::to_string(reads) +
                                         " do c = C:read_x509_certificate(nil, 0, KEY, KEY) end "
                                         "return c");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (last != certificate) {
        fprintf(stderr, "the certificate read differs from the card's file\n");
        exit(1);
    }
    return double(card.commands().size()) / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void summary(const char* name, const std::vector<double>& rates) {
    printf("%-34s median %8.0f APDUs/s  (range %.0f-%.0f)\n", name, median(rates),
           *std::min_element(rates.begin(), rates.end()),
           *std::max_element(rates.begin(), rates.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(2, atoi(argv[1])) : 2000;
    const int pairs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.model = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
    options.modelArguments = {"--sm-reads", "--cert-size", std::to_string(kCertificateSize)};
    pcsclab::CardEmulator card(lab, options);

    Program program;
    program.run(std::string("ctx = pcsc.establishcontext() H = ctx:connect('") + pcsclab::kReader +
                "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) C = require('CnsSmartcard').new(H) "
                "KEY = ('" +
                kKey + "'):gsub('%x%x', function(d) return string.char(tonumber(d, 16)) end)");
    std::string certificate = "\x30\x82";
    certificate += char((kCertificateSize - 4) >> 8);
    certificate += char((kCertificateSize - 4) & 0xFF);
    certificate += std::string(kCertificateSize - 4, '\0');

    // The card's status words for the list: 9000 for SELECT and READ BINARY, 63C3 for the query.
    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += i % 3 == 2 ? "63c3" : "9000";

    auto ourSide = [&](int n) { return ours(program, n); };
    std::vector<double> ourRates, peerRates, smRates;
    for (int pair = 0; pair < pairs; ++pair) {
        double a, b;
        if (pair % 2 == 0) {
            a = rate(ourSide, count, expected, "CnsSmartcard:transmit");
            b = rate(peer, count, expected, "opensc-tool");
        } else {
            b = rate(peer, count, expected, "opensc-tool");
            a = rate(ourSide, count, expected, "CnsSmartcard:transmit");
        }
        const double s = protectedReads(program, card, 5, certificate);
        printf(
            "run %d: CnsSmartcard:transmit %.0f/s, opensc-tool %.0f/s, "
            "read_x509_certificate under SM %.0f APDUs/s\n",
            pair + 1, a, b, s);
        ourRates.push_back(a);
        peerRates.push_back(b);
        smRates.push_back(s);
    }
    printf("%d plain APDUs (SELECT, READ BINARY, empty VERIFY), status words equal on both sides\n",
           count);
    summary("CnsSmartcard:transmit", ourRates);
    summary("opensc-tool -c default -s", peerRates);
    summary("read_x509_certificate, SM, 2000 B", smRates);
    printf("plain: ratio of medians %.2f (goal >= 1.0)\n", median(ourRates) / median(peerRates));
    printf("SM certificate read vs opensc-tool plain: %.2f (goal >= 0.8)\n",
           median(smRates) / median(peerRates));
    return 0;
}
