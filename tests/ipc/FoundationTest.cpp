// debugPrintf on standard output, and the recursive lock.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "MultiProcess.h"
#include "util_dbg.h"
#include "util_threads.h"

using namespace nimbrel_test;

namespace {

// tryLock from a thread that does not hold the mutex.
android::status_t tryLockElsewhere(RecursiveMutex& mutex) {
    android::status_t result = 0;
    // A recursive mutex admits its owner again, so the probe needs a thread of its own; join()
    // completes the write to result before it is read.
    std::thread([&] {
        result = mutex.tryLock();
        // Gives the lock back on the thread that took it, so a successful probe leaves the mutex
        // free.
        if (result == 0) mutex.unlock();
    }).join();
    return result;
}

struct PrintCase {
    int level;
    const char* tag;
    const char* expected;  // what standard output shows
    // Counts the message without its tag: "no service ab/7\n" is 16 characters. A suppressed level
    // gives 0.
    int result;
};

TEST(DebugPrintf, PrintsTagAndMessageUpToLevelOne) {
    const PrintCase cases[] = {
        {1, "[ERROR][NIMBREL]", "[ERROR][NIMBREL]no service ab/7\n", 16},
        {1, "[WARNNING][NIMBREL]", "[WARNNING][NIMBREL]no service ab/7\n", 16},
        {0, "[NIMBREL]", "[NIMBREL]no service ab/7\n", 16},
        {-4, "[NIMBREL]", "[NIMBREL]no service ab/7\n", 16},
        {2, "[NIMBREL]", "", 0},
        {3, "[NIMBREL]", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tag " << c.tag);
        std::string printed;
        int result;
        {
            StdoutCapture capture;
            result = debugPrintf(c.level, c.tag, "no service %s/%d\n", "ab", 7);
            printed = capture.text();
        }
        // The text was read before this point, so what gtest prints on a failure cannot get into
        // it.
        EXPECT_EQ(printed, c.expected);
        EXPECT_EQ(result, c.result);
    }
}

TEST(DebugPrintf, AddsNothingBetweenOrAfterTheParts) {
    std::string printed;
    {
        StdoutCapture capture;
        debugPrintf(1, "[NIMBREL]", "a");
        debugPrintf(1, "[NIMBREL]", "%s", "");
        debugPrintf(2, "[NIMBREL]", "hidden\n");
        debugPrintf(1, "[NIMBREL]", "b\n\n");
        printed = capture.text();
    }
    // The empty message still prints its tag, hence two tags in a row, and the level 2 call leaves
    // nothing.
    EXPECT_EQ(printed, "[NIMBREL]a[NIMBREL][NIMBREL]b\n\n");
}

TEST(RecursiveMutex, NestedScopesOnOneThreadHoldUntilTheOuterEnds) {
    for (RecursiveMutex* mutex : {new RecursiveMutex, &s_RecursiveLock}) {
        {
            // One guard takes a reference and the other a pointer, so both constructors are
            // exercised.
            RecursiveMutex::RecursiveAutoLock outer(*mutex);
            {
                RecursiveMutex::RecursiveAutoLock inner(mutex);
                EXPECT_EQ(tryLockElsewhere(*mutex), -EBUSY);
            }
            EXPECT_EQ(tryLockElsewhere(*mutex), -EBUSY);
        }
        EXPECT_EQ(tryLockElsewhere(*mutex), 0);
        if (mutex != &s_RecursiveLock) delete mutex;
    }
}

TEST(RecursiveMutex, TryLockOnTheHoldingThreadCountsOneMore) {
    RecursiveMutex mutex;
    ASSERT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.tryLock(), 0);
    // lock and tryLock made a count of two. This unlock leaves one, so the other thread is refused
    // until the second.
    mutex.unlock();
    EXPECT_EQ(tryLockElsewhere(mutex), -EBUSY);
    mutex.unlock();
    EXPECT_EQ(tryLockElsewhere(mutex), 0);
}

// What a client released late in unload finds: the lock after the
// destructor that static destruction runs on it.
NIMBREL_PEER_ROLE(lock_after_destructor) {
    s_RecursiveLock.~RecursiveMutex();
    android::status_t own = s_RecursiveLock.lock();
    android::status_t other = tryLockElsewhere(s_RecursiveLock);
    s_RecursiveLock.unlock();
    peerChannel().send("own=" + std::to_string(own) + " other=" + std::to_string(other));
    // Leave without a second round of static destruction.
    _exit(0);
}

// The destructor runs in a spawned process, which leaves this process's lock alone for the other
// tests. own=0 means the lock was taken, and other=-16 is -EBUSY, so it still shuts out a second
// thread.
TEST(RecursiveMutex, LibraryLockStillWorksAfterItsDestructor) {
    Peer peer = Peer::spawn("lock_after_destructor");
    EXPECT_EQ(peer.channel().recv().value_or("<no answer>"), "own=0 other=-16");
    EXPECT_TRUE(peer.exitedWith(0));
}

}  // namespace
