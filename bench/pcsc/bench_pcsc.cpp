// Transmits a second of the pcsc library, driven by a Lua loop as the module's program drives it,
// beside the same loop in python3-pyscard: one private pcscd with the vpcd reader and the card
// emulator serve both, the runs alternate (each side first in every other pair), and both sides'
// answers must equal the card's.
//   bench_pcsc [transmits] [pairs of runs]
#include "pkcs11/bindings/pcsc.h"
#include "testing/pcsc/pcsc_lab.h"

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Hex of the bytes 00 B0 00 00 00. The card's answer table and the Python loop take this text, but
// the Lua side has the same bytes written out again as decimal escapes in main, so a change here
// needs one there too.
const char* kCommand = "00b0000000";

struct Lua {
    lua_State* L = luaL_newstate();
    Lua() {
        // The standard libraries must be open before any chunk runs: the chunks use assert, error,
        // string.format and gsub.
        luaL_openlibs(L);
        lua_pushcfunction(L, luaopen_pcsc);
        lua_call(L, 0, 0);
    }
    ~Lua() { lua_close(L); }
    Lua(const Lua&) = delete;
    Lua& operator=(const Lua&) = delete;

    // Runs the chunk; its error ends the benchmark.
    void run(const std::string& chunk) {
        if (luaL_dostring(L, chunk.c_str()) != 0) {
            fprintf(stderr, "Lua: %s\n", lua_tostring(L, -1));
            exit(1);
        }
    }
    std::string global(const char* name) {
        lua_getglobal(L, name);
        // The text is copied before the pop, since Lua keeps the pointer valid only while the
        // value is on the stack. A nil global gives an empty string, which main's comparison then
        // rejects.
        std::string value = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
        return value;
    }
};

struct Run {
    double rate;
    std::string answer;  // hex
};

Run ours(Lua& lua, int count) {
    // The first transmit stands before the loop, which starts at 2, so exactly count commands are
    // sent; with count 1 the loop body does not run. Each later answer is compared with the first,
    // so converting one answer to hex at the end vouches for the whole run.
    const std::string loop =
        "local first = h:transmit(command) "
        "for i = 2, " +
        std::to_string(count) +
        " do "
        "  if h:transmit(command) ~= first then error('answers differ') end "
        "end "
        "answer = (first:gsub('.', function(c) "
        "  return string.format('%02x', c:byte()) end))";
    // The time also covers compiling the chunk and the final hex conversion, each once per run.
    // 10000 transmits in 2 s give a rate of 5000.
    const auto start = std::chrono::steady_clock::now();
    lua.run(loop);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {count / elapsed.count(), lua.global("answer")};
}

Run peer(int count) {
    const auto result = peerkit::run({"/usr/bin/python3",
                                      std::string(NEXA_SOURCE_DIR) + "/bench/pcsc/pyscard_loop.py",
                                      pcsclab::kReader, kCommand, std::to_string(count)});
    // The script prints its rate and then the answer in hex; the rate is taken from it, not timed
    // here. Empty or non-numeric output leaves the rate at 0, which the check below treats as a
    // failure.
    std::istringstream words(result.output);
    Run run{0, ""};
    words >> run.rate >> run.answer;
    if (result.status != 0 || run.rate <= 0) {
        fprintf(stderr, "python3-pyscard: %s%s\n", result.output.c_str(), result.error.c_str());
        exit(1);
    }
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count gives the mean of the two middle values: 1, 2, 3, 10 gives 2.5. The list must
    // not be empty, which main ensures by running at least one pair.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void summary(const char* name, const std::vector<double>& rates) {
    printf("%-16s median %8.0f transmits/s  (range %.0f-%.0f)\n", name, median(rates),
           *std::min_element(rates.begin(), rates.end()),
           *std::max_element(rates.begin(), rates.end()));
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and max raises that to 1.
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int pairs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    // The fixed seed gives the card the same answer data in every run of the benchmark.
    std::mt19937_64 rng(20240522);
    std::vector<unsigned char> data(256);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(rng());
    // 256 data bytes and the status word 9000 make 258 bytes, or 516 hex digits.
    const std::string answer = peerkit::hex(data) + "9000";

    pcsclab::PcscLab lab;
    pcsclab::CardOptions options;
    options.answers = {std::string(kCommand) + "=" + answer};
    pcsclab::CardEmulator card(lab, options);

    // Declared after the lab and the card, so on return the Lua state closes first, while both
    // still exist.
    Lua lua;
    // ctx, h and command are globals because the timed loop is a separate chunk that finds them by
    // name. Connecting here keeps it out of the timing. Lua escapes are decimal: \176 is 0xB0.
    lua.run(std::string("ctx = pcsc.establishcontext() h = assert(ctx:connect('") +
            pcsclab::kReader + "')) command = '\\0\\176\\0\\0\\0'");

    std::vector<double> ourRates, peerRates;
    for (int pair = 0; pair < pairs; ++pair) {
        // Each side goes first in every other pair.
        Run a, b;
        if (pair % 2 == 0) {
            a = ours(lua, count);
            b = peer(count);
        } else {
            b = peer(count);
            a = ours(lua, count);
        }
        if (a.answer != answer || b.answer != answer) {
            fprintf(stderr, "answers differ from the card's:\n%s\n%s\n", a.answer.c_str(),
                    b.answer.c_str());
            return 1;
        }
        printf("run %d: pcsc %.0f/s, python3-pyscard %.0f/s\n", pair + 1, a.rate, b.rate);
        ourRates.push_back(a.rate);
        peerRates.push_back(b.rate);
    }
    // The 5 and 258 are fixed text and must follow kCommand and the data size.
    printf("%d transmits of a 5-byte command, 258-byte answers, equal on both sides\n", count);
    summary("pcsc", ourRates);
    summary("python3-pyscard", peerRates);
    printf("ratio of medians %.2f\n", median(ourRates) / median(peerRates));
    return 0;
}
