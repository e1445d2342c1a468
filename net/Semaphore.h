// An unnamed POSIX counting semaphore. Nothing is taken on construction or given back on
// destruction: callers pair wait and post themselves. Every operation returns the POSIX result
// (0, or -1 with errno set).
#pragma once

#include <semaphore.h>

class Semaphore {
public:
    // Process-private, count 1: a lock.
    Semaphore();
    Semaphore(int shared, unsigned initialCount);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    int wait();
    int post();
    int tryWait();

private:
    sem_t semaphore;
};
