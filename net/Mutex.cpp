/*
 * Passes its calls straight to pthreads; a null attribute pointer, as the default constructor
 * gives, selects the default mutex kind.
 */
#include "Mutex.h"

Mutex::Mutex() : Mutex(nullptr) {}

Mutex::Mutex(const pthread_mutexattr_t* attributes) {
    pthread_mutex_init(&mutex, attributes);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex);
}

int Mutex::lock() {
    return pthread_mutex_lock(&mutex);
}

int Mutex::unlock() {
    return pthread_mutex_unlock(&mutex);
}

int Mutex::tryLock() {
    return pthread_mutex_trylock(&mutex);
}
