#include "Semaphore.h"

#include <cerrno>

Semaphore::Semaphore() : Semaphore(0, 1) {}

Semaphore::Semaphore(int shared, unsigned initialCount) {
    sem_init(&semaphore, shared, initialCount);
}

Semaphore::~Semaphore() {
    sem_destroy(&semaphore);
}

int Semaphore::wait() {
    // A signal handled during the wait does not count as the semaphore being given.
    int rc;
    while ((rc = sem_wait(&semaphore)) != 0 && errno == EINTR) {
    }
    return rc;
}

int Semaphore::post() {
    return sem_post(&semaphore);
}

int Semaphore::tryWait() {
    return sem_trywait(&semaphore);
}
