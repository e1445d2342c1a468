#include "pkcs11/core/clog.h"

#include "pkcs11/core/des.h"
#include "pkcs11/core/module_conf.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

// Every copy of this writer in one process (a daemon and the module it loads each carry one, and
// they name their files alike) writes a line under this one lock. An inline variable is a unique
// symbol (STB_GNU_UNIQUE): the dynamic linker gives every object that binds it the first
// definition it met, also across libraries loaded with RTLD_LOCAL, and keeps the object that
// provides it mapped. Executables export it (pkcs11/core/CMakeLists.txt); the module's version
// script lists it (the module stays mapped anyway). A shared object that keeps it inside still
// takes an exporting program's lock.
extern "C" {
inline pthread_mutex_t nexa_trace_log_lock __attribute__((visibility("default"))) =
    PTHREAD_MUTEX_INITIALIZER;
}

namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kPendingSize = 4096;

// Everything here is trivially destructible, so that a line traced while the process exits still
// finds valid state.
struct LogState {
    bool initialised = false;
    char path[PATH_MAX] = {};
    clock_t startTick = 0;
    des3_context cipher = {};
    unsigned char iv[8] = {};
    unsigned char salt[8] = {};

    // CFB-64 stream: the keystream block in use and the cipher block being built.
    unsigned char keystream[8] = {};
    unsigned char feedback[8] = {};
    int position = 0;

    // The log file, kept open between lines while the path still names it.
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // including what the current line has written
    bool writeFailed = false;
    // Between cLogOpen and cLogClose of a line that goes into the file.
    bool writing = false;
    // The stream state continues the file as it was left at size by our last line.
    bool streamKnown = false;

    // While the folder is missing it is looked for at most once a second.
    long retryAt = 0;

    // The owner a log file must have: the effective user when the log started.
    uid_t owner = 0;

    size_t pendingLength = 0;
    unsigned char pending[kPendingSize] = {};
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_atforkOnce = PTHREAD_ONCE_INIT;
LogState g;

// The process's one file lock. A library linked with -Bsymbolic binds its own references to its
// own definition first; the lookup through the global scope returns the definition the process
// settled on. Found while this copy is loaded, so that the loader's lock is never waited for
// under the log lock.
pthread_mutex_t* g_fileLock = nullptr;

__attribute__((constructor)) void findFileLock() {
    void* shared = dlsym(RTLD_DEFAULT, "nexa_trace_log_lock");
    g_fileLock = shared ? static_cast<pthread_mutex_t*>(shared) : &nexa_trace_log_lock;
}

pthread_mutex_t* fileLock() {
    return g_fileLock ? g_fileLock : &nexa_trace_log_lock;
}

// Whose log it is: the folder used without NEXA_TRACE_DIR, the start of the file name and the mark
// before each line's tick count (cLogSetProgram).
struct Identity {
    char folder[64] = "/log";
    char stem[64] = "nexafil";
    char mark[8] = "";
    // The start of a file name without date, followed by the pid and ".log.bin"; empty: stem, date
    // and pid.
    char fileName[64] = "";
    // Key material given by the program (cLogSetKeys), else the module's settings.
    bool keyGiven = false, ivGiven = false, saltGiven = false;
    unsigned char key[24] = {};
    unsigned char iv[8] = {};
    unsigned char salt[8] = {};
};
Identity g_identity;

long monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return long(ts.tv_sec);
}

// A setting of the module's configuration file when it is well formed, else the build default.
void loadKeyMaterial(const char* key, const char* buildDefault, unsigned char* out, size_t bytes) {
    if (!nexa::ReadHexSetting(key, out, bytes))
        nexa::ParseHex(buildDefault, out, bytes);
}

void dropFile() {
    if (g.fd >= 0)
        close(g.fd);
    g.fd = -1;
    g.streamKnown = false;
}

// The child of a fork starts a file of its own.
void atforkPrepare() {
    pthread_mutex_lock(&g_mutex);
}
void atforkParent() {
    pthread_mutex_unlock(&g_mutex);
}
void atforkChild() {
    // No other thread goes on in the child: whoever held the file lock is gone.
    pthread_mutex_init(fileLock(), nullptr);
    g.initialised = false;
    dropFile();
    g.retryAt = 0;
    pthread_mutex_unlock(&g_mutex);
}
void registerAtfork() {
    pthread_atfork(atforkPrepare, atforkParent, atforkChild);
}

void initialise() {
    pthread_once(&g_atforkOnce, registerAtfork);
    dropFile();

    std::string dir = g_identity.folder;
    if (const char* env = secure_getenv("NEXA_TRACE_DIR"); env && env[0] == '/')
        dir = env;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir == "/")
        dir.clear();

    const unsigned pid = unsigned(getpid());
    const time_t now = time(nullptr);
    tm local{};
    int n;
    if (g_identity.fileName[0] != '\0') {
        n = snprintf(g.path, sizeof g.path, "%s/%s%08X.log.bin", dir.c_str(), g_identity.fileName,
                     pid);
    } else if (localtime_r(&now, &local))
        n = snprintf(g.path, sizeof g.path, "%s/%s.%04d-%02d-%02d_%02d.%02d.%02d.pid_%08X.log.bin",
                     dir.c_str(), g_identity.stem, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, pid);
    else
        n = snprintf(g.path, sizeof g.path, "%s/%s.pid%08X.log.bin", dir.c_str(), g_identity.stem,
                     pid);
    if (n < 0 || size_t(n) >= sizeof g.path)
        g.path[0] = '\0';

    unsigned char keys[24];
    if (g_identity.keyGiven)
        std::memcpy(keys, g_identity.key, sizeof keys);
    else
        loadKeyMaterial("logkey", NEXA_LOG_KEY, keys, sizeof keys);
    if (g_identity.ivGiven)
        std::memcpy(g.iv, g_identity.iv, sizeof g.iv);
    else
        loadKeyMaterial("logiv", NEXA_LOG_IV, g.iv, sizeof g.iv);
    if (g_identity.saltGiven)
        std::memcpy(g.salt, g_identity.salt, sizeof g.salt);
    else
        loadKeyMaterial("logsalt", NEXA_LOG_SALT, g.salt, sizeof g.salt);
    des3_set_3keys(&g.cipher, keys, keys + 8, keys + 16);
    explicit_bzero(keys, sizeof keys);

    g.owner = geteuid();
    g.startTick = clock();
    g.initialised = true;
}

void flushPending() {
    size_t done = 0;
    while (done < g.pendingLength && !g.writeFailed) {
        const ssize_t n = write(g.fd, g.pending + done, g.pendingLength - done);
        if (n > 0) {
            done += size_t(n);
            g.size += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            g.writeFailed = true;
        }
    }
    g.pendingLength = 0;
}

void queueByte(unsigned char c) {
    if (g.pendingLength == sizeof g.pending)
        flushPending();
    g.pending[g.pendingLength++] = c;
}

// CFB-64: each cipher byte is the plain byte XOR the keystream, and goes into the feedback
// register from which the next keystream block is made.
void encipher(const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (g.pendingLength == sizeof g.pending)
            flushPending();
        const size_t room = sizeof g.pending - g.pendingLength;
        const size_t chunk = length < room ? length : room;
        unsigned char* out = g.pending + g.pendingLength;
        for (size_t i = 0; i < chunk; ++i) {
            if (g.position == 0)
                des3_encrypt(&g.cipher, g.feedback, g.keystream);
            const unsigned char c = g.keystream[g.position] ^ p[i];
            g.feedback[g.position] = c;
            g.position = (g.position + 1) & 7;
            out[i] = c;
        }
        g.pendingLength += chunk;
        p += chunk;
        length -= chunk;
    }
}

void encipherText(const char* text) {
    encipher(text, std::strlen(text));
}

// Continues the stream of an existing file from its last r + 8 bytes (r = bytes of the unfinished
// block); before the first complete cipher block the IV stands in for the previous block.
bool recoverStream(int fd, off_t size) {
    const size_t r = size_t(size % 8);
    const size_t need = r + 8;
    unsigned char tail[16];
    ssize_t got;
    do {
        got = pread(fd, tail, need, size - off_t(need));
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(need))
        return false;
    if (size < off_t(kHeaderSize + 8))
        std::memcpy(tail, g.iv, 8);
    if (r > 0) {
        des3_encrypt(&g.cipher, tail, g.keystream);
        std::memcpy(g.feedback, tail + 8, r);
    } else {
        std::memcpy(g.feedback, tail, 8);
    }
    g.position = int(r);
    return true;
}

void writeStartText() {
    for (const char* m = "Salted__"; *m; ++m)
        queueByte(static_cast<unsigned char>(*m));
    for (unsigned char b : g.salt)
        queueByte(b);
    std::memcpy(g.feedback, g.iv, 8);
    g.position = 0;
    encipherText("Log file initialized...");
    char info[64];
    snprintf(info, sizeof info, "System: %s\nPid=%d\n", "Linux", int(getpid()));
    encipherText(info);
    const time_t now = time(nullptr);
    char date[64] = "";
    if (!ctime_r(&now, date))
        std::strcpy(date, "\n");
    encipherText("date: ");
    encipherText(date);
    encipherText("\n");
}

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// A plain file of this user with a single name: a planted symlink, hard link, FIFO or foreign
// file gets nothing.
bool acceptable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == g.owner && st.st_nlink == 1;
}

// Takes up the stream at the end of the file (under the file lock): a file too short to hold a
// header begins again, one that somebody else has written to since our last line is continued from
// its tail.
bool takeUpFile(const struct stat& st) {
    g.writeFailed = false;
    g.pendingLength = 0;
    if (st.st_size < off_t(kHeaderSize)) {
        if (st.st_size > 0 && ftruncate(g.fd, 0) != 0)
            return false;
        fchmod(g.fd, S_IRUSR | S_IWUSR);
        g.size = 0;
        writeStartText();
        return true;
    }
    if (g.streamKnown && st.st_size == g.size)
        return true;
    g.streamKnown = false;
    if (!recoverStream(g.fd, st.st_size))
        return false;
    g.size = st.st_size;
    return true;
}

// Opens the file anew, creating it without following a link.
bool openFile() {
    if (g.path[0] == '\0')
        return false;
    if (g.retryAt != 0 && monotonicSeconds() < g.retryAt)
        return false;
    g.retryAt = 0;
    FileDescriptor file{
        open(g.path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
             S_IRUSR | S_IWUSR)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            g.retryAt = monotonicSeconds() + 1;
        return false;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !acceptable(st))
        return false;
    const bool streamKnown = g.streamKnown && st.st_dev == g.dev && st.st_ino == g.ino;
    dropFile();
    g.streamKnown = streamKnown;
    g.fd = file.release();
    g.dev = st.st_dev;
    g.ino = st.st_ino;
    if (takeUpFile(st))
        return true;
    dropFile();
    return false;
}

// Begins a line in the open file while its name still leads to it (one look at the name, under
// the file lock, so that the size seen is the one we append to); a removed, replaced or rotated
// file is left for a new one.
bool beginLine() {
    if (g.fd >= 0) {
        struct stat st {};
        if (lstat(g.path, &st) == 0 && st.st_dev == g.dev && st.st_ino == g.ino && acceptable(st))
            return takeUpFile(st);
        const bool streamKnown = g.streamKnown;
        dropFile();
        g.streamKnown = streamKnown;
    }
    return openFile();
}

void endLine() {
    flushPending();
    g.streamKnown = !g.writeFailed;
    g.writing = false;
    pthread_mutex_unlock(fileLock());
}

void writePrefix() {
    char prefix[32];
    const int n =
        snprintf(prefix, sizeof prefix, "%s[%08ld] ", g_identity.mark, long(clock() - g.startTick));
    if (n > 0)
        encipher(prefix, size_t(n) < sizeof prefix ? size_t(n) : sizeof prefix - 1);
}

void writeQuoted(const unsigned char* bytes, size_t length, bool escapeAll) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char quote = '"';
    encipher(&quote, 1);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char b = bytes[i];
        if (!escapeAll && b >= 0x20 && b <= 0x7E) {
            encipher(&b, 1);
        } else {
            const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
            encipher(escaped, 4);
        }
    }
    encipher(&quote, 1);
}

void writeFormatted(const char* format, va_list ap) {
    char number[32];
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            encipher(p, 1);
            continue;
        }
        const char c = p[1];
        if (c == '\0') {
            encipher("%", 1);
            break;
        }
        ++p;
        switch (c) {
        case '%':
            encipher("%", 1);
            break;
        case 'd':
        case 'D':
            snprintf(number, sizeof number, "%d", va_arg(ap, int));
            encipherText(number);
            break;
        case 'x':
        case 'X':
            snprintf(number, sizeof number, "0x%x", va_arg(ap, unsigned int));
            encipherText(number);
            break;
        case 's':
        case 'S': {
            const char* text = va_arg(ap, const char*);
            if (text)
                writeQuoted(reinterpret_cast<const unsigned char*>(text), std::strlen(text), false);
            else
                encipherText("(null)");
            break;
        }
        case 'p':
        case 'P':
        case 'b':
        case 'B': {
            const void* data = va_arg(ap, const void*);
            const int length = va_arg(ap, int);
            if (data || length <= 0)
                writeQuoted(static_cast<const unsigned char*>(data),
                            length > 0 ? size_t(length) : 0, c == 'b' || c == 'B');
            else
                encipherText("(null)");
            break;
        }
        default: {
            const char both[2] = {'%', c};
            encipher(both, 2);
            break;
        }
        }
    }
}

// A module unloaded for real leaves no descriptor behind; a line traced later (while the process
// exits) opens the file again.
__attribute__((destructor)) void closeAtUnload() {
    if (pthread_mutex_trylock(&g_mutex) != 0)
        return;
    if (!g.writing)
        dropFile();
    pthread_mutex_unlock(&g_mutex);
}

}  // namespace

extern "C" {

void init_clog_mutex(void) {}
void close_clog_mutex(void) {}
void lock_clog_mutex(void) {
    pthread_mutex_lock(&g_mutex);
}
void unlock_clog_mutex(void) {
    pthread_mutex_unlock(&g_mutex);
}

int cLogActive(void) {
    pthread_mutex_lock(&g_mutex);
    if (!g.initialised)
        initialise();
    // A closed file is opened again by the next line unless its folder was found missing less
    // than a second ago (openFile).
    const bool active = g.writing || g.fd >= 0 ||
                        (g.path[0] != '\0' && (g.retryAt == 0 || monotonicSeconds() >= g.retryAt));
    pthread_mutex_unlock(&g_mutex);
    return active ? 1 : 0;
}

void cLogOpen(void) {
    pthread_mutex_lock(&g_mutex);
    if (g.writing)
        return;
    if (!g.initialised)
        initialise();
    pthread_mutex_lock(fileLock());
    g.writing = beginLine();
    if (!g.writing)
        pthread_mutex_unlock(fileLock());
}

void cLogClose(void) {
    if (g.writing)
        endLine();
    pthread_mutex_unlock(&g_mutex);
}

int cLogPutmem(const void* data, int length) {
    if (!g.writing || !data)
        return 0;
    if (length == -1)
        length = int(std::strlen(static_cast<const char*>(data)));
    if (length <= 0)
        return 0;
    encipher(data, size_t(length));
    return length;
}

void cLogChar(char c) {
    cLogPutmem(&c, 1);
}

void cLogTraceMem(const char* text, size_t length) {
    cLogOpen();
    if (g.writing) {
        writePrefix();
        if (text)
            encipher(text, length);
        encipher("\n", 1);
    }
    cLogClose();
}

void cLogTraceRecord(const char* text, size_t length) {
    cLogOpen();
    if (g.writing) {
        writePrefix();
        if (text)
            encipher(text, length);
    }
    cLogClose();
}

void cLogSetProgram(const char* folder, const char* stem, const char* mark) {
    pthread_mutex_lock(&g_mutex);
    snprintf(g_identity.folder, sizeof g_identity.folder, "%s", folder ? folder : "/log");
    snprintf(g_identity.stem, sizeof g_identity.stem, "%s", stem ? stem : "nexafil");
    snprintf(g_identity.mark, sizeof g_identity.mark, "%s", mark ? mark : "");
    g.initialised = false;
    dropFile();
    g.retryAt = 0;
    pthread_mutex_unlock(&g_mutex);
}

void cLogSetFileName(const char* name) {
    pthread_mutex_lock(&g_mutex);
    snprintf(g_identity.fileName, sizeof g_identity.fileName, "%s", name ? name : "");
    g.initialised = false;
    dropFile();
    g.retryAt = 0;
    pthread_mutex_unlock(&g_mutex);
}

void cLogSetKeys(const unsigned char key[24], const unsigned char iv[8],
                 const unsigned char salt[8]) {
    pthread_mutex_lock(&g_mutex);
    g_identity.keyGiven = key != nullptr;
    g_identity.ivGiven = iv != nullptr;
    g_identity.saltGiven = salt != nullptr;
    if (key)
        std::memcpy(g_identity.key, key, sizeof g_identity.key);
    if (iv)
        std::memcpy(g_identity.iv, iv, sizeof g_identity.iv);
    if (salt)
        std::memcpy(g_identity.salt, salt, sizeof g_identity.salt);
    g.initialised = false;
    dropFile();
    pthread_mutex_unlock(&g_mutex);
}

void cLogTrace(const char* text) {
    cLogTraceMem(text, text ? std::strlen(text) : 0);
}

void cLogTracef(const char* format, ...) {
    cLogOpen();
    if (g.writing) {
        writePrefix();
        va_list ap;
        va_start(ap, format);
        if (format)
            writeFormatted(format, ap);
        va_end(ap);
        encipher("\n", 1);
    }
    cLogClose();
}

}  // extern "C"
