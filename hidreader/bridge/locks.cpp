/*
 * Builds the inter-process lock from two layers: a recursive pthread mutex orders the threads that
 * share one object, then flock(2) orders the processes. Wait takes the mutex before the file and
 * Signal gives them back in reverse, with m_depth telling the outermost call from nested ones. The
 * scoped classes enter in their constructor and leave in their destructor.
 */
#include "hidreader/bridge/locks.h"

#include "hidreader/bridge/trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

CCriticalSection::CCriticalSection() : m_mutex(new pthread_mutex_t) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CCriticalSection::~CCriticalSection() {
    pthread_mutex_destroy(m_mutex);
    delete m_mutex;
}

int CCriticalSection::Enter() {
    return m_mutex ? pthread_mutex_lock(m_mutex) : 0;
}

int CCriticalSection::Leave() {
    return m_mutex ? pthread_mutex_unlock(m_mutex) : 0;
}

namespace {

int openAt(const char* path) {
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; the fstat below then
    // rejects whatever is not a regular file.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL lets just one process create the file. fchmod then sets 0644 whatever the umask,
        // so that other users can open it for reading.
        fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            fchmod(fd, 0644);
        else if (errno == EEXIST)  // made by another process meanwhile
            fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may itself change errno; openLockFile traces this value.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

int openLockFile(const char* name) {
    const char* folder = getenv("TMPDIR");
    if (!folder)
        folder = getenv("TMP");
    char path[1024];
    int fd = -1;
    if (folder) {
        snprintf(path, sizeof path, "%s/%s", folder, name);
        hid_EncTrace(2, "1: OPENING-1 lock file: %s (was: %s)", path, name);
        fd = openAt(path);
    }
    // Also reached when the chosen folder refused the file. Processes exclude each other only if
    // they end up at the same file.
    if (fd < 0) {
        snprintf(path, sizeof path, "%s/%s", "/tmp", name);
        hid_EncTrace(2, "1: OPENING-2 lock file: %s (was: %s)", path, name);
        fd = openAt(path);
    }
    const int error = fd < 0 ? errno : 0;
    hid_EncTrace(2, "1: m_hSem: %d, errno:%d , '%s'", fd, error, strerror(error));
    if (fd < 0)
        hid_EncTrace(5, "No lock file for %s: only this process's threads are excluded", name);
    return fd;
}

NamedMutex::NamedMutex(const char* name) : m_hSem(openLockFile(name)) {}

NamedMutex::~NamedMutex() {
    if (m_hSem >= 0)
        close(m_hSem);
}

// The threads of this process are ordered first: flock is owned by the open file, so a thread
// sharing this descriptor would pass it; the file is locked by the outermost Wait only and
// unlocked by the matching Signal.
void NamedMutex::Wait() {
    hid_EncTrace(2, "3: flock(%d)...", m_hSem);
    m_cs.Enter();
    if (m_depth++ == 0 && m_hSem >= 0) {
        while (flock(m_hSem, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    hid_EncTrace(2, "3: flock(%d): DONE!", m_hSem);
}

void NamedMutex::Signal() {
    hid_EncTrace(2, "3: un-flock(%d)...", m_hSem);
    if (m_depth <= 0)  // nothing held: a Signal without its Wait
        return;
    // The file goes first: were the mutex released before it, another thread could enter and lose
    // its file lock to this unlock. Wait, Wait, Signal, Signal takes m_depth through 1, 2, 1, 0,
    // and only the last step unlocks.
    if (--m_depth == 0 && m_hSem >= 0)
        flock(m_hSem, LOCK_UN);
    m_cs.Leave();
    hid_EncTrace(2, "3: un-flock(%d):DONE!", m_hSem);
}

// Each object opens the file anew, and flock treats separate opens as rivals even within one
// process, so a thread must not nest two of these on one name.
RAIINamedMutex::RAIINamedMutex(const char* name) : m_mutex(new NamedMutex(name)) {
    m_mutex->Wait();
}

RAIINamedMutex::~RAIINamedMutex() {
    m_mutex->Signal();
    delete m_mutex;
}

CCriticalSection& RAIICriticalSection::section() {
    static CCriticalSection* cs = new CCriticalSection;  // made once, thread-safely; kept
    return *cs;
}

RAIICriticalSection::RAIICriticalSection() {
    section().Enter();
}

RAIICriticalSection::~RAIICriticalSection() {
    section().Leave();
}
