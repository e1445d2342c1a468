// A log sink that keeps what would go to the system log and the console, for tests of code that
// logs.
#pragma once

#include "Logger.h"

#include <string>
#include <utility>
#include <vector>

struct RecordingSink : LogSink {
    std::vector<std::pair<int, std::string>> messages;  // priority, message
    std::vector<std::string> consoleLines;
    std::string ident;
    int options = 0;
    int closes = 0;

    void openSystemLog(const char* name, int flags, int) override {
        ident = name ? name : "";
        options = flags;
    }
    void systemLog(int priority, const char* message) override {
        messages.emplace_back(priority, message);
    }
    void closeSystemLog() override { ++closes; }
    void console(const char* line, size_t length) override {
        consoleLines.emplace_back(line, length);
    }
};
