// Internals shared by the host binder's units; not installed.
#pragma once

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Driver.h"
#include "ParcelAccess.h"
#include "Protocol.h"

namespace android {

// The hub speaks these numbers without the framework's headers.
static_assert(hostbinder::kStatusOk == NO_ERROR);
static_assert(hostbinder::kStatusPermissionDenied == PERMISSION_DENIED);
static_assert(hostbinder::kStatusNoMemory == NO_MEMORY);
static_assert(hostbinder::kStatusAlreadyExists == ALREADY_EXISTS);
static_assert(hostbinder::kStatusBadValue == BAD_VALUE);
static_assert(hostbinder::kStatusDeadObject == DEAD_OBJECT);
static_assert(hostbinder::kStatusUnknownTransaction == UNKNOWN_TRANSACTION);
static_assert(hostbinder::kStatusFailedTransaction == FAILED_TRANSACTION);
static_assert(hostbinder::kTxnFlagOneway == IBinder::FLAG_ONEWAY);
static_assert(hostbinder::SM_PING == IBinder::PING_TRANSACTION);
static_assert(hostbinder::SM_INTERFACE == IBinder::INTERFACE_TRANSACTION);


// The process's half of the host binder, above its driver (Driver.h): the
// proxies by handle, local objects sent out, names to publish again, local
// notices and the pool. One instance, never destroyed: pool
// threads may still run while the process exits.
class ProcessStateImpl final : public DriverHost {
public:
    ProcessStateImpl();

    // The driver of this process, chosen once, as it is made.
    ProcessDriver& driver() { return mDriver; }

    // The driver's generation this process is connected to (0: none). Opens
    // the driver when it is not open; never waits for a hub.
    uint64_t connect(bool quiet);
    uint64_t generation() const;
    // The driver of `generation` is gone: every proxy of it is dead, every
    // local object it held is released, and linked recipients are queued.
    void driverLost(uint64_t generation) override;

    // Proxies by handle.
    sp<BpBinder> proxyForHandle(int32_t handle, uint64_t generation, bool countReceipt);
    sp<BpBinder> existingProxy(int32_t handle);
    void proxyGone(BpBinder* proxy);
    // The generation a proxy's handle is of.
    static uint64_t generationOf(const BpBinder& proxy) { return proxy.mGeneration; }

    // Local objects sent out, one model on every driver: a send names the
    // object, holding it `holds` times at once (the hub: one per send; the
    // kernel's driver: none, its acquire holds it); false when `generation`
    // is over.
    bool sendLocal(BBinder* binder, uint64_t generation, uint32_t holds) override;
    sp<BBinder> localNode(uint64_t id) override;
    // What a received object names: local object `value`, or this process's
    // proxy of handle `value` of `generation` (a receipt counted); nullptr
    // when this process has no such object.
    sp<IBinder> objectFor(bool local, uint64_t value, uint64_t generation) override;
    // Entries of local objects (a measure for tests: they go with their nodes).
    size_t localNodeCount();
    // What a driver said of a local node's remote holders (Incoming::NodeRefs).
    void nodeRefs(uint64_t id, Incoming::RefOp op, uint32_t count) override;

    // Names this process published, kept to be published again on a new
    // hub: a hub restart leaves no service unpublished.
    void notePublished(const String16& name, const sp<IBinder>& binder, bool allowIsolated);
    // Publishes again, once per hub, what was published on an earlier one.
    void republish(uint64_t generation) override;
    // On a driver where the service manager has a death (the kernel's), a
    // process that published watches it; once a new one answers handle 0
    // (looked for every kManagerPollMs, for kManagerWaitMs), the names are
    // published again there.
    void managerDied();

    // Notices that no driver message brings (a link after the driver ended).
    void queueObituary(const sp<BpBinder>& proxy);
    bool runLocalNotice();
    int noticeFd() const { return mNoticeFd; }

    // Pool.
    void startPool();
    void spawnPooled(bool isMain);
    status_t setMaxThreads(size_t max);
    uint32_t nextThreadNo() override { return mNextThreadNo.fetch_add(1); }
    bool startThread(void* (*main)(void*), void* arg, const char* name) override;
    void serveWith(std::unique_ptr<ThreadDriver> driver) override;

private:
    struct LocalNode {
        sp<BBinder> binder;  // while anything holds it
        uint64_t holds = 0;  // the hub's sends, the kernel's acquires
        // The object, held or not (named by a send), its weak holders on the
        // kernel's driver, and whether it was named since the driver's last
        // word on it (a send on its way, whose node the driver has not
        // reported yet).
        wp<BBinder> named;
        uint64_t weak = 0;
        bool fresh = false;
    };
    // Whether the entry may go (lock held); *alive gets the object when it
    // is alive, to be released unlocked.
    bool unusedLocked(LocalNode& node, sp<BBinder>* alive);

    ProcessDriver& mDriver;

    std::mutex mTableLock;  // proxies and local nodes
    std::map<int32_t, wp<BpBinder>> mProxies;
    std::unordered_map<uint64_t, LocalNode> mLocals;

    struct Publication {
        String16 name;
        sp<IBinder> binder;
        bool allowIsolated;
    };
    // Publishes `names` again on the driver's new service manager.
    static void publishAgain(const std::vector<Publication>& names, const char* where);
    static void* awaitManager(void*);
    void watchManager();
    std::atomic<bool> mWatchingManager{false};
    sp<IBinder::DeathRecipient> mManagerWatch;

    std::mutex mPublishLock;
    std::vector<Publication> mPublished;
    uint64_t mPublishedOn = 0;  // the hub generation they were last published on

    std::mutex mNoticeLock;
    std::deque<sp<BpBinder>> mNotices;
    // How many are queued, changed under the lock: read without it, so a
    // thread that finds none takes no lock.
    std::atomic<size_t> mNoticeCount{0};
    int mNoticeFd = -1;

    std::atomic<bool> mPoolStarted{false};
    std::atomic<size_t> mPoolThreads{0};  // started by spawnPooled; they never end
    std::atomic<uint32_t> mNextThreadNo{1};
};

ProcessStateImpl& processImpl();

// How often and how long a process that published looks for a new service
// manager after its death, on the kernel's driver.
constexpr int kManagerPollMs = 200;
constexpr int kManagerWaitMs = 120000;

// A thread waits on at most this many calls at once (its own, nested in the
// calls it serves, on any path): the next fails with FAILED_TRANSACTION and
// a line, so a callback that calls again and again ends instead of running
// a serving thread out of stack.
constexpr size_t kMaxNesting = 64;
// The stack of every thread made to serve calls (pool and lane threads),
// the same in every build: the nesting bound uses a few hundred KiB of it
// in a sanitized debug build, a fraction of that otherwise.
constexpr size_t kServingStack = size_t{2} << 20;
// Starts a detached thread on a serving stack, named `name` (when not null)
// before it may run a call; false when the system gives no thread, and then
// nothing was started.
bool startServingThread(void* (*main)(void*), void* arg, const char* name);

// Makes `driver` this thread's and runs what it yields until it yields End:
// the body of a thread a driver made for one source of calls (a lane's
// serving end), the driver living as long as the thread.
void serveWith(std::unique_ptr<ThreadDriver> driver);

}  // namespace android
