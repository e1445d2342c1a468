#include "hidreader/bridge/reader.h"

#include "hidreader/bridge/trace.h"
#include "hidreader/hid_protocol.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr const char* kLockBase = "Lokvar__MTX";
constexpr int kOpenRetries = 10;
constexpr int kLaterReportMs = 1000;
constexpr int kMaxStaleReports = 256;

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t (*g_clock)() = monotonicMs;

// Never destroyed: readers still close their devices while the process exits.
std::unique_ptr<HidTransport>& transportSlot() {
    static auto* slot = new std::unique_ptr<HidTransport>;
    return *slot;
}

// Raised in a forked child: descriptors inherited from the parent share its open files (and so
// its locks and its device queue), so the child opens its own.
std::atomic<unsigned> g_forkGeneration{0};

unsigned forkGeneration() {
    static const int registered =
        pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
    (void)registered;
    return g_forkGeneration.load();
}

// The system-wide lock taken around every raw command; its file is opened once per process.
NamedMutex& globalLock() {
    static std::mutex guard;
    static NamedMutex* lock = nullptr;
    static unsigned generation = 0;
    std::lock_guard<std::mutex> hold(guard);
    const unsigned now = forkGeneration();
    if (!lock || generation != now) {
        // A parent's lock is left as it is: one of its threads may have held it at the fork.
        lock = new NamedMutex(kGlobalLockName);
        generation = now;
    }
    return *lock;
}

// The process's one NamedMutex of each name (one per process: a forked child opens its own).
// flock belongs to an open file, so two objects on one name would exclude each other even in
// one thread: a transaction on one reader would block a connection to another for good.
NamedMutex* processMutex(const std::string& name) {
    static std::mutex guard;
    static auto* mutexes = new std::map<std::pair<unsigned, std::string>, NamedMutex*>;
    std::lock_guard<std::mutex> hold(guard);
    NamedMutex*& mutex = (*mutexes)[{forkGeneration(), name}];
    if (!mutex)
        mutex = new NamedMutex(name.c_str());
    return mutex;
}

class GlobalLockScope {
public:
    GlobalLockScope() : lock_(globalLock()) { lock_.Wait(); }
    ~GlobalLockScope() { lock_.Signal(); }
    GlobalLockScope(const GlobalLockScope&) = delete;
    GlobalLockScope& operator=(const GlobalLockScope&) = delete;

private:
    NamedMutex& lock_;
};

// Holds the hid lock for one raw command; a command that failed also closes the device, so that
// the next one opens it afresh.
class CommandScope {
public:
    CommandScope(NamedMutex* hid, HidTransport& transport, void*& device)
        : hid_(hid), transport_(transport), device_(device) {
        if (hid_)
            hid_->Wait();
    }
    ~CommandScope() {
        if (!succeeded_ && device_) {
            transport_.close(device_);
            device_ = nullptr;
        }
        if (hid_)
            hid_->Signal();
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;
    bool result(bool ok) {
        succeeded_ = ok;
        return ok;
    }

private:
    NamedMutex* hid_;
    HidTransport& transport_;
    void*& device_;
    bool succeeded_ = false;
};

}  // namespace

// ---------------------------------------------------------------- reader base

uint64_t CSCardReader::get_elapsed_time() {
    return g_clock();
}

void CSCardReader::setClock(uint64_t (*clock)()) {
    g_clock = clock ? clock : monotonicMs;
}

HidTransport& CSCardReader::transport() {
    auto& slot = transportSlot();
    if (!slot)
        slot = makeHidapiTransport();
    return *slot;
}

void CSCardReader::setTransport(std::unique_ptr<HidTransport> transport) {
    transportSlot() = std::move(transport);
}

int CSCardReader::answerTimeoutMs() {
    if (const char* env = secure_getenv("NEXA_BRIDGE_ANSWER_TIMEOUT_MS"); env && *env) {
        char* end = nullptr;
        const long value = strtol(env, &end, 10);
        if (*end == '\0' && value >= 0 && value <= 3600000)
            return int(value);
    }
    return NEXA_BRIDGE_ANSWER_TIMEOUT_MS;
}

CSCardReader::CSCardReader(CSCardContext* context, const hid_device_info* info, int index,
                           const char* prefix, const char* displayName)
    : m_pContext(context), m_strPrefix(prefix ? prefix : ""), m_index(index) {
    void* probe = info && info->path ? transport().open(info->path) : nullptr;
    if (!probe) {
        hid_EncTrace(2, "CSCardReader::CSCardReader() hdi->path='%s', unable to open!",
                     info && info->path ? info->path : "");
        throw 1;
    }
    transport().close(probe);
    m_strPath = info->path;
    m_vendorId = info->vendor_id;
    m_productId = info->product_id;
    m_releaseNumber = info->release_number;
    m_usagePage = info->usage_page;
    m_usage = info->usage;
    m_interfaceNumber = int16_t(info->interface_number);
    if (displayName && *displayName)
        m_strName = m_strPrefix + displayName;
    else
        m_strName =
            m_strPrefix + narrow(info->manufacturer_string) + " " + narrow(info->product_string);

    char name[64];
    snprintf(name, sizeof name, "Lokvar_%s_MTX", "");
    hid_EncTrace(2, "Creating named mutex (%s) for reader (%s)", name, TranslateName().c_str());
    m_pTransactionMutex = processMutex(name);
    m_pHidMutex = processMutex(std::string(kLockBase) + "_hid");
    m_pReaderMutex = processMutex(std::string(kLockBase) + "_rdr");
    hid_EncTrace(2, "Named mutex created");
}

CSCardReader::~CSCardReader() {
    hid_EncTrace(2, "Closing hid device 0x%08X", unsigned(reinterpret_cast<uintptr_t>(m_hDevice)));
    if (m_hDevice)
        transport().close(m_hDevice);
    m_hDevice = nullptr;
    delete m_pCard;  // a reader deletes its card with itself
    hid_EncTrace(2, "Closed hid device");
}

void CSCardReader::LockReader() const {
    if (m_pReaderMutex)
        m_pReaderMutex->Wait();
}

void CSCardReader::UnLockReader() const {
    if (m_pReaderMutex)
        m_pReaderMutex->Signal();
}

bool CSCardReader::beginTransaction() {
    if (m_pTransactionMutex)
        m_pTransactionMutex->Wait();
    return true;
}

bool CSCardReader::endTransaction() {
    if (m_pTransactionMutex)
        m_pTransactionMutex->Signal();
    return true;
}

std::string CSCardReader::TranslateName() const {
    char index[16];
    snprintf(index, sizeof index, "%02d", m_index);
    return m_strName + " " + index;
}

// A device handle kept from an earlier command answers for the device without any traffic: a
// look at its queue fails once the device is gone (a report found there answered another
// process and would be read away before the next command anyway). Without one, or when it
// failed, a fresh open and a product string tell.
bool CSCardReader::keptHandleAlive() {
    GlobalLockScope global;
    if (m_pHidMutex)
        m_pHidMutex->Wait();
    bool alive = false;
    if (m_hDevice && m_deviceGeneration == forkGeneration()) {
        unsigned char report[hidproto::kReportSize];
        alive = transport().read(m_hDevice, report, sizeof report, 0) >= 0;
        if (!alive) {
            transport().close(m_hDevice);
            m_hDevice = nullptr;
        }
    }
    if (m_pHidMutex)
        m_pHidMutex->Signal();
    return alive;
}

bool CSCardReader::isValidHandle() {
    if (keptHandleAlive())
        return true;
    void* probe = transport().open(m_strPath);
    const bool valid = probe && transport().productString(probe);
    if (probe)
        transport().close(probe);
    return valid;
}

// The device kept from an earlier command, once the reports queued for it since (answers to
// other processes: every open handle receives every report) are read away; else a fresh open.
bool CSCardReader::readyDevice() {
    if (m_hDevice && m_deviceGeneration == forkGeneration()) {
        unsigned char report[hidproto::kReportSize];
        int n = 0;
        for (int stale = 0; stale < kMaxStaleReports; ++stale) {
            n = transport().read(m_hDevice, report, sizeof report, 0);
            if (n <= 0)
                break;
            hid_EncTrace(2, "Discarded a queued report of %d bytes", n);
        }
        if (n >= 0)
            return true;
        hid_EncTrace(5, "hid_error: %s", transport().error(m_hDevice).c_str());
    }
    if (m_hDevice)
        transport().close(m_hDevice);
    m_hDevice = nullptr;
    m_deviceGeneration = forkGeneration();
    return openDevice();
}

bool CSCardReader::openDevice() {
    for (int attempt = 0;; ++attempt) {
        m_hDevice = transport().open(m_strPath);
        if (m_hDevice)
            return true;
        if (attempt == kOpenRetries)
            return false;
        hid_EncTrace(2, "Failed to open %s (%d)", m_strPath.c_str(), attempt);
        usleep(200 * 1000);
    }
}

bool CSCardReader::writeMessage(const unsigned char* cmd, int len) {
    for (const hidproto::Bytes& w : hidproto::bridgeWrites(cmd, size_t(len))) {
        hid_EncTrace(2, "Writing %d bytes", int(w.size()));
        const int written = transport().write(m_hDevice, w.data(), w.size());
        hid_EncTrace(2, "Written %d bytes", written);
        if (written != int(w.size())) {
            hid_EncTrace(5, "hid_write error: bytesToWrite = %d, bytesWritten = %d", int(w.size()),
                         written);
            hid_EncTrace(5, "hid_error: %s", transport().error(m_hDevice).c_str());
            return false;
        }
    }
    return true;
}

bool CSCardReader::collectAnswer(unsigned char** answer, unsigned int* answerLen) {
    hidproto::BridgeCollector collector;
    unsigned char report[hidproto::kReportSize];
    const int firstWait = answerTimeoutMs();
    for (;;) {
        const bool first = collector.first();
        const int n = transport().read(m_hDevice, report, sizeof report,
                                       first ? (firstWait > 0 ? firstWait : -1) : kLaterReportMs);
        hid_EncTrace(2, "Read %d bytes", n);
        if (first && n <= 0) {
            if (n == 0)
                hid_EncTrace(5, "No answer within %d ms", firstWait);
            else
                hid_EncTrace(5, "recvLen < 0 in hid_read line %d", 281);
            if (answerLen)
                *answerLen = 0;
            return false;
        }
        if (!first && n < 0) {
            hid_EncTrace(5, "recvLen < 0 in hid_read_timeout line %d", 312);
            return false;
        }
        const auto step = collector.add(report, n);
        m_answerCut = collector.endedEarly();
        if (m_answerCut)
            hid_EncTrace(1, "hid_read_timeout returned no more data");
        if (step == hidproto::BridgeCollector::Step::Done)
            break;
    }
    const hidproto::Bytes& all = collector.buffer();
    if (all[1] != 0) {
        hid_EncTrace(5, "HID report delivers info about error condition: %02X", all[1]);
        hid_EncTrace(5, "Full HID report follows (hex dump)");
        hid_EncTraceMem(5, "HID report", all.data(), long(hidproto::kReportSize));
        return false;
    }
    m_lastReceived = collector.received();
    if (answer && answerLen) {
        *answerLen = unsigned(all.size());
        *answer = new unsigned char[all.size()];
        std::memcpy(*answer, all.data(), all.size());
    }
    return true;
}

bool CSCardReader::sendRawCommand(const unsigned char* cmd, int len, unsigned char** answer,
                                  unsigned int* answerLen, bool readAnswer) {
    GlobalLockScope global;
    hid_EncTrace(2, "Sending Raw Command: %d", len);
    m_lastReceived = 0;
    m_answerCut = false;
    CommandScope scope(m_pHidMutex, transport(), m_hDevice);
    if (!cmd || len < 0 || !readyDevice())
        return false;
    if (!writeMessage(cmd, len))
        return false;
    if (!readAnswer) {
        hid_EncTrace(3, "CSCardReader::sendRawCommand: output shall not be read\n");
        return scope.result(true);
    }
    if (!answer || !answerLen)
        hid_EncTrace(3,
                     "CSCardReader::sendRawCommand: no output is required. Reading response "
                     "and throwing it away\n");
    const bool ok = collectAnswer(answer, answerLen);
    scope.result(ok && !m_answerCut);  // the rest of a cut answer may still come: closed away
    return ok;
}
