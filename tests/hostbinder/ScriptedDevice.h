// A test fixture that plays the kernel's binder driver for this process:
// the library's opening, ioctls and mapping of the device reach it through
// os::setDeviceHooks. It reads the commands the library writes (BC_*, the
// library's KernelProtocol in reverse), logs them, answers as the driver
// would (completions, replies a test scripts, buffers in a receive area of
// its own) and hands out the returns (BR_*) a test queues, to one thread or
// to the process's looper threads.
//
// One device per process, and the library chooses its driver once: each test
// runs its body in a child of its own (inChild), which the fixture installs.
#pragma once

#include <linux/android/binder.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hostbinder::scripted {

// One command the library wrote, as the driver read it.
struct Command {
    uint32_t code = 0;
    pid_t tid = 0;  // the writing thread
    // Which ioctl on the device wrote it (every ioctl of any thread counts,
    // from 1): commands of one BINDER_WRITE_READ share it.
    size_t ioctl = 0;
    // BC_INCREFS .. BC_DECREFS and death requests: the handle; transactions: the target.
    uint32_t handle = 0;
    // BC_FREE_BUFFER: the buffer; BC_*_DONE: the node.
    binder_uintptr_t ptr = 0;
    // BC_*_DONE, death requests and BC_DEAD_BINDER_DONE.
    binder_uintptr_t cookie = 0;
    // BC_TRANSACTION and BC_REPLY.
    uint32_t txCode = 0;
    uint32_t txFlags = 0;
    std::vector<uint8_t> data;
    std::vector<flat_binder_object> objects;
};

// What the driver answers a two-way call with.
struct Reply {
    std::vector<uint8_t> data;
    // (offset in data, object) pairs, in ascending order.
    std::vector<std::pair<size_t, flat_binder_object>> objects;
    // When set, a BR_REPLY carrying only this status (TF_STATUS_CODE).
    std::optional<int32_t> status;
    // When set, this return instead of a reply (BR_DEAD_REPLY, BR_FAILED_REPLY).
    uint32_t failure = 0;
};

class Device {
public:
    static Device& instance();

    // Puts the hooks in and HOSTBINDER_DEVICE on the fixture's device.
    void install();

    // What the driver answers a two-way BC_TRANSACTION with (called under the
    // device's lock, on the writing thread); nullopt leaves it unanswered,
    // for a test to answer later with replyTo. Default: an empty reply.
    std::function<std::optional<Reply>(const Command&)> answerCall;
    // Called for every command once logged (under the lock), after the
    // driver's own handling: a test's extra returns go here.
    std::function<void(const Command&)> onCommand;

    // Returns a test queues, as whole BR_* records.
    void toThread(pid_t tid, const std::vector<uint8_t>& returns);
    void toLoopers(const std::vector<uint8_t>& returns);
    void replyTo(pid_t tid, const Reply& reply);
    // Builders of returns.
    static std::vector<uint8_t> br(uint32_t code);
    static std::vector<uint8_t> brNode(uint32_t code, binder_uintptr_t ptr, binder_uintptr_t cookie);
    static std::vector<uint8_t> brCookie(uint32_t code, binder_uintptr_t cookie);
    // A BR_TRANSACTION for local node `ptr`, its data placed in the receive area.
    std::vector<uint8_t> brTransaction(binder_uintptr_t ptr, uint32_t code, uint32_t flags,
                                       const Reply& payload, pid_t senderPid = 4242);

    // What was written, in order.
    std::vector<Command> log();
    size_t count(uint32_t code);
    size_t count(uint32_t code, uint32_t handle);
    // Waits (bounded) until `done` holds of the log.
    bool waitFor(const std::function<bool(const std::vector<Command>&)>& done,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    // Buffers of the receive area handed out and not freed.
    size_t buffersHeld();
    uint32_t maxThreads();
    size_t loopers();
    // Reads of a non-blocking descriptor that found nothing (-EAGAIN).
    size_t emptyReads();
    // ioctls made on the device at all, by any thread.
    size_t ioctls();

private:
    Device() = default;
    static int open(const std::string& path, bool nonBlocking);
    static int ioctl(int fd, unsigned long request, void* arg);
    static void* map(int fd, size_t size, int* err);
    static void unmap(void* base, size_t size);

    int writeRead(binder_write_read* bwr, size_t ioctl);
    void readCommands(const uint8_t* p, size_t size, pid_t tid, size_t ioctl);
    void handle(const Command& c);
    binder_uintptr_t place(const Reply& r, binder_transaction_data* tr);
    void queueLocked(std::deque<uint8_t>& q, const std::vector<uint8_t>& returns);
    void signalLocked();

    std::recursive_mutex mLock;
    std::condition_variable_any mChanged;
    int mFd = -1;
    bool mNonBlocking = false;
    uint8_t* mArea = nullptr;
    size_t mAreaSize = 0;
    size_t mAreaNext = 0;
    std::map<binder_uintptr_t, size_t> mHeld;
    std::vector<Command> mLog;
    std::map<pid_t, std::deque<uint8_t>> mThreadQueues;
    std::deque<uint8_t> mLooperQueue;
    std::set<pid_t> mLoopers;
    uint32_t mMaxThreads = 0;
    size_t mEmptyReads = 0;
    size_t mIoctls = 0;
};

// Runs `body` in a child process with the device installed, bounded; the
// test fails when the child fails a check, dies or overruns.
void inChild(const std::function<void()>& body,
             std::chrono::seconds bound = std::chrono::seconds(60));

pid_t selfTid();

}  // namespace hostbinder::scripted
