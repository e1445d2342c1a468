// The program's application, worker and delegate in a test process, over a PKCS#11 module, with
// the verdict hook's printing on (panels answered from DialogAnswers).
#pragma once

#include "Alerts.h"
#include "AppDelegate.h"
#include "EngineWorker.h"

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Sets "NAME=value" entries in this process's environment.
inline void exportEnvironment(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

struct InProcessApp {
    int argc = 1;
    char name[8] = "SefiraX";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<EngineWorker> worker;
    std::unique_ptr<AppDelegate> delegate;

    explicit InProcessApp(const char* module) {
        setenv("NEXA_PKCS11_MODULE", module, 1);
        application = std::make_unique<QApplication>(argc, argv);
        worker = std::make_unique<EngineWorker>();
        delegate = std::make_unique<AppDelegate>();
        delegate->applicationDidFinishLaunching();
        Alerts::setPrinted(true);
    }
};
