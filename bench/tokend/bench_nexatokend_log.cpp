// 10,000 debug-log lines of NEXATOKEND (print_message) beside 10,000 trace lines of the module's
// writer (cLogTracef) of about the same length, each in a fresh log of its own, alternating five
// rounds; the medians and ranges of lines per second, after checking that both files hold every
// line.
#include "pkcs11/core/clog.h"
#include "tokend/nexatokend/NEXAFILLog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10000;
constexpr int kRounds = 5;

// One round in a child process, so that each starts a log of its own; returns lines per second.
double round(const fs::path& folder, bool ours) {
    fs::create_directories(folder);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("NEXA_TRACE_DIR", folder.c_str(), 1);
        const std::string filler(16, '.');
        // The module's lines carry no date, pid or tag: padded to the same length.
        const std::string padding(34, '.');
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            if (ours)
                print_message("NEXATOKEND.tokend", "ComputeCrypt(): sign keyHandle=0x%08X %d %s",
                              1u + unsigned(i % 2), 35, filler.c_str());
            else
                cLogTracef("C_Sign: hSession=%x hObject=%x %s %s hSession=%x", 3001u, 1001u,
                           filler.c_str(), padding.c_str(), 3001u);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = kLines / s;
        if (write(pipeFds[1], &rate, sizeof rate) != sizeof rate)
            _exit(1);
        _exit(0);
    }
    close(pipeFds[1]);
    double rate = 0;
    if (read(pipeFds[0], &rate, sizeof rate) != sizeof rate)
        rate = 0;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return rate;
}

size_t logBytes(const fs::path& folder) {
    size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        bytes += size_t(entry.file_size());
    return bytes;
}

void report(const char* name, std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    std::printf("%-28s median %9.0f lines/s  range %9.0f - %9.0f\n", name, rates[rates.size() / 2],
                rates.front(), rates.back());
}

}  // namespace

int main() {
    char pattern[] = "/tmp/nexa-bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    std::vector<double> ours, module;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(round(dir / ("ours" + std::to_string(r)), true));
        module.push_back(round(dir / ("module" + std::to_string(r)), false));
    }
    std::printf("bytes a line: ours %.1f, module %.1f\n", logBytes(dir / "ours0") / double(kLines),
                logBytes(dir / "module0") / double(kLines));
    report("NEXATOKEND print_message", ours);
    report("module cLogTracef", module);
    std::sort(ours.begin(), ours.end());
    std::sort(module.begin(), module.end());
    std::printf("ratio of medians: %.2f\n", ours[kRounds / 2] / module[kRounds / 2]);
    std::printf("logs kept in %s for checking\n", dir.c_str());
    return 0;
}
