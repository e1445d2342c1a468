// The bridge's locks: a recursive in-process mutex, inter-process named mutexes made of flock(2)
// on a lock file in the temporary folder, their scoped forms, and the process-wide critical
// section of the bridge's PC/SC functions.
#pragma once

#include <pthread.h>

// Lock names in use; the backslash is part of the file name.
inline constexpr const char* kGlobalLockName = "Global\\_ANOTHER_ONE_BITES_THE_DUST_";

class CCriticalSection {
public:
    CCriticalSection();
    virtual ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    int Enter();
    int Leave();

private:
    pthread_mutex_t* m_mutex = nullptr;
};

// The lock file is TMPDIR (else TMP) + "/" + name, else /tmp + "/" + name. An existing file is
// opened read-only without following a symbolic link (flock needs no write access); a missing one
// is created exclusively with mode 0644. Without a file the mutex still excludes this process's
// threads.
class NamedMutex {
public:
    explicit NamedMutex(const char* name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    void Wait();
    void Signal();
    int descriptor() const { return m_hSem; }

private:
    int m_hSem = -1;
    int m_depth = 0;  // Waits of the owning thread not yet signalled
    CCriticalSection m_cs;
};

class RAIINamedMutex {
public:
    explicit RAIINamedMutex(const char* name);
    ~RAIINamedMutex();
    RAIINamedMutex(const RAIINamedMutex&) = delete;
    RAIINamedMutex& operator=(const RAIINamedMutex&) = delete;

private:
    NamedMutex* m_mutex;
};

class RAIICriticalSection {
public:
    RAIICriticalSection();
    virtual ~RAIICriticalSection();
    RAIICriticalSection(const RAIICriticalSection&) = delete;
    RAIICriticalSection& operator=(const RAIICriticalSection&) = delete;
    // The process-wide section, made once on first use (thread-safely) and never destroyed.
    static CCriticalSection& section();
};

// Opens the lock file of a name as NamedMutex does: the descriptor (close-on-exec) or -1.
int openLockFile(const char* name);
