// The library lock under a command loop: commands hold it across their
// transaction, and a thread that sends them back to back takes it again at
// once. A thread already waiting for it (a callback, another command) must
// get it first, or the soak's callbacks wait behind the loop for seconds and
// the service, which calls its clients in turn, reaches none of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "MultiProcess.h"
#include "util_threads.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

// The state letter of a thread of this process (R, S, D, ...), or 0.
char taskState(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // "tid (comm) S ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

TEST(LibraryLock, AWaitingThreadGetsItBeforeItsHolderTakesItAgain) {
    for (RecursiveMutex* mutex : {new RecursiveMutex, &s_RecursiveLock}) {
        SCOPED_TRACE(mutex == &s_RecursiveLock ? "s_RecursiveLock" : "a RecursiveMutex");
        std::string order;
        std::atomic<pid_t> waiterTid{0};
        mutex->lock();
        mutex->lock();  // a command nested in another: handed over only at the outer end
        std::thread waiter([&] {
            waiterTid = ::gettid();
            RecursiveMutex::RecursiveAutoLock lock(*mutex);
            order += "waiter ";
        });
        // Asleep in lock(): nothing else in the thread sleeps.
        ASSERT_TRUE(nimbrel_test::waitUntil(
            [&] { return waiterTid != 0 && taskState(waiterTid) == 'S'; }, 10000ms))
            << "the waiting thread never blocked on the lock";
        mutex->unlock();
        mutex->unlock();
        mutex->lock();  // the loop's next command
        order += "holder ";
        mutex->unlock();
        waiter.join();
        EXPECT_EQ(order, "waiter holder ");
        if (mutex != &s_RecursiveLock) delete mutex;
    }
}

}  // namespace
}  // namespace soak
