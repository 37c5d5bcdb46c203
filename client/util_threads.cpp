#include "util_threads.h"

RecursiveMutex::RecursiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Commands hold the lock across their transaction. A plain mutex lets a
    // thread that sends commands back to back take it again before a woken
    // waiter runs, so a callback could wait behind it for seconds. With
    // priority inheritance, unlocking hands the lock to the first waiter.
    // Where that protocol is not offered, the plain mutex is kept.
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 ||
        pthread_mutex_init(&mMutex, &attr) != 0) {
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
        pthread_mutex_init(&mMutex, &attr);
    }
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
