// A POSIX mutex. Nothing is locked on construction or unlocked on destruction: callers pair lock
// and unlock themselves. Every operation returns the POSIX result (0 or an error number).
#pragma once

#include <pthread.h>

class Mutex {
public:
    Mutex();
    explicit Mutex(const pthread_mutexattr_t* attributes);
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    int lock();
    int unlock();
    int tryLock();

private:
    pthread_mutex_t mutex;
};
