#include "hidreader/bridge/trace.h"

#include "pkcs11/core/clog.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

int currentLogLevel = 1;

namespace {

constexpr const char* kTraceFolder = "/sc-log";

// The folder of the bridge's log as the log reads it at its first line after the bridge named
// itself, and what was last seen of it.
struct FolderWatch {
    std::mutex guard;
    bool named = false;  // hid_TraceIdentity has run
    std::string folder;  // empty until the first line after it
    time_t nextLook = 0;
    bool present = true;
};

FolderWatch& folderWatch() {
    static FolderWatch* watch = new FolderWatch;  // made once, kept for traces at exit
    return *watch;
}

time_t monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

// False only while the folder of the bridge's log is missing, looked at again once a second, as
// the log itself tries its file again a second after it found no folder: the log would drop the
// line, so it is not even formatted.
bool logTakesLines() {
    FolderWatch& watch = folderWatch();
    std::lock_guard<std::mutex> hold(watch.guard);
    if (!watch.named)
        return true;
    const time_t now = monotonicSeconds();
    if (now < watch.nextLook)
        return watch.present;
    if (watch.folder.empty()) {
        const char* env = secure_getenv("NEXA_TRACE_DIR");
        watch.folder = env && env[0] == '/' ? env : kTraceFolder;
    }
    struct stat st {};
    watch.present = stat(watch.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    watch.nextLook = now + 1;
    return watch.present;
}

}  // namespace

void hid_TraceIdentity() {
    cLogSetProgram(kTraceFolder, "Tavrin", "*");
    FolderWatch& watch = folderWatch();
    std::lock_guard<std::mutex> hold(watch.guard);
    watch.named = true;
    watch.folder.clear();
    watch.nextLook = 0;
}

void hid_EncTrace(int level, const char* format, ...) {
    if (level < currentLogLevel || !logTakesLines())
        return;
    char text[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    cLogTrace(text);
}

void hid_EncTraceMem(int level, const char* label, const void* data, long length) {
    if (level < currentLogLevel || length < 0 || length > 0x7FFFFFFF || !logTakesLines())
        return;
    cLogTracef("%s: %b", label, data, int(length));
}
