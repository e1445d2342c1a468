// The process keep-alive: the trace log takes the bridge's identity and the system-wide lock file
// is opened before main (or when the library loads) and kept open for the life of the process.
#include "hidreader/bridge/locks.h"
#include "hidreader/bridge/trace.h"

namespace {

struct KeepAlive {
    KeepAlive() {
        hid_TraceIdentity();
        mutex = new NamedMutex(kGlobalLockName);
    }
    ~KeepAlive() { delete mutex; }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    NamedMutex* mutex;
};
KeepAlive keepAlive;

}  // namespace
