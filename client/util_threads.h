// The recursive lock that serialises the library.
#ifndef NIMBREL_UTIL_THREADS_H
#define NIMBREL_UTIL_THREADS_H

#include <pthread.h>
#include <utils/Errors.h>

#include "NimbrelExport.h"

class NIMBREL_EXPORT RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();

    // 0, or the negated error number of the POSIX call.
    android::status_t lock();
    android::status_t tryLock();
    void unlock();

    // Holds the mutex for its own lifetime; the result of lock() is not examined.
    class NIMBREL_EXPORT RecursiveAutoLock {
    public:
        explicit RecursiveAutoLock(RecursiveMutex& mutex);
        explicit RecursiveAutoLock(RecursiveMutex* mutex);
        ~RecursiveAutoLock();

    private:
        RecursiveAutoLock(const RecursiveAutoLock&) = delete;
        RecursiveAutoLock& operator=(const RecursiveAutoLock&) = delete;

        RecursiveMutex& mLock;
    };

private:
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    pthread_mutex_t mMutex;
};

// The one library-wide lock; defined in the unit NimbrelClient. It is never
// destroyed, so it stays usable whatever runs during unload.
extern NIMBREL_EXPORT RecursiveMutex s_RecursiveLock;

#endif  // NIMBREL_UTIL_THREADS_H
