#include "util_threads.h"

RecursiveMutex::RecursiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() {
    // The library-wide lock outlives the statics of its unit: a client that
    // the C interface releases later during unload still takes it.
    if (this == &s_RecursiveLock) return;
    pthread_mutex_destroy(&mMutex);
}

android::status_t RecursiveMutex::lock() { return -pthread_mutex_lock(&mMutex); }

android::status_t RecursiveMutex::tryLock() { return -pthread_mutex_trylock(&mMutex); }

void RecursiveMutex::unlock() { pthread_mutex_unlock(&mMutex); }

RecursiveMutex::RecursiveAutoLock::RecursiveAutoLock(RecursiveMutex& mutex) : mLock(mutex) {
    mLock.lock();
}

RecursiveMutex::RecursiveAutoLock::RecursiveAutoLock(RecursiveMutex* mutex) : mLock(*mutex) {
    mLock.lock();
}

RecursiveMutex::RecursiveAutoLock::~RecursiveAutoLock() { mLock.unlock(); }
