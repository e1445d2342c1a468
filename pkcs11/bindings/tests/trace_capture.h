// The trace log of code run in a child process: the log starts once per process, so the code runs
// in a child of its own that traces into a private folder, and the parent reads the one file.
// Needs NEXA_LOG_KEY and NEXA_LOG_IV, the build's default log key.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The deciphered trace of body, run in a child; the test fails (and gets "") when body does not
// return true or the child leaves other than one log file.
inline std::string TraceOfChild(const std::function<bool()>& body) {
    peerkit::TempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("NEXA_TRACE_DIR", dir.path().c_str(), 1);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1)
        return {};
    return peerkit::decipherTraceLog(files[0], NEXA_LOG_KEY, NEXA_LOG_IV);
}
