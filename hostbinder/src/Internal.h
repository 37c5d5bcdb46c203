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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Driver.h"
#include "Protocol.h"

namespace android {

// The hub speaks these numbers without the framework's headers.
static_assert(hostbinder::kStatusOk == NO_ERROR);
static_assert(hostbinder::kStatusPermissionDenied == PERMISSION_DENIED);
static_assert(hostbinder::kStatusBadValue == BAD_VALUE);
static_assert(hostbinder::kStatusDeadObject == DEAD_OBJECT);
static_assert(hostbinder::kStatusUnknownTransaction == UNKNOWN_TRANSACTION);
static_assert(hostbinder::kStatusFailedTransaction == FAILED_TRANSACTION);
static_assert(hostbinder::kTxnFlagOneway == IBinder::FLAG_ONEWAY);
static_assert(hostbinder::SM_PING == IBinder::PING_TRANSACTION);
static_assert(hostbinder::SM_INTERFACE == IBinder::INTERFACE_TRANSACTION);

// Moves parcels to and from their wire form.
class ParcelAccess {
public:
    static const std::vector<size_t>& objects(const Parcel& p) { return p.mObjects; }
    static const std::vector<sp<IBinder>>& refs(const Parcel& p) { return p.mObjectRefs; }
    // Replaces the parcel's content with wire data whose objects were already
    // resolved into `refs` (one per offset).
    static void adopt(Parcel& p, const uint8_t* data, size_t size, std::vector<size_t>&& offsets,
                      std::vector<sp<IBinder>>&& refs);
    static void flatten(const sp<IBinder>& binder, hostbinder::FlatObject* out);
};

// The process's half of the host binder, above its driver (Driver.h): the
// proxies by handle, local objects sent out, names to publish again, local
// notices and the pool. One instance, never destroyed: pool
// threads may still run while the process exits.
class ProcessStateImpl {
public:
    ProcessStateImpl();

    // The driver's generation this process is connected to (0: none). Opens
    // the driver when it is not open; never waits for a hub.
    uint64_t connect(bool quiet);
    uint64_t generation() const;
    // The driver of `generation` is gone: every proxy of it is dead, every
    // local object it held is released, and linked recipients are queued.
    void driverLost(uint64_t generation);

    // Proxies by handle.
    sp<BpBinder> proxyForHandle(int32_t handle, uint64_t generation, bool countReceipt);
    sp<BpBinder> existingProxy(int32_t handle);
    void proxyGone(BpBinder* proxy);
    // The generation a proxy's handle is of.
    static uint64_t generationOf(const BpBinder& proxy) { return proxy.mGeneration; }

    // Local objects sent out: counted sends keep them alive.
    // Counts one send of a local object; false when `generation` is over.
    bool noteSent(BBinder* binder, uint64_t generation);
    void nodeReleased(uint64_t id, uint32_t count);
    sp<BBinder> localNode(uint64_t id);
    // Entries of local objects (a measure for tests: they go with their nodes).
    size_t localNodeCount();
    // The kernel's driver counts holders itself: a local object sent out is
    // only named here (found by its id, not kept), and is kept from each
    // acquire the driver reports to the matching release (nodeReleased).
    void noteNamed(BBinder* binder);
    void nodeAcquired(uint64_t id);
    // What a driver said of a local node's remote holders (Incoming::NodeRefs).
    void nodeRefs(uint64_t id, Incoming::RefOp op, uint32_t count);

    // Names this process published, kept to be published again on a new
    // hub: a hub restart leaves no service unpublished.
    void notePublished(const String16& name, const sp<IBinder>& binder, bool allowIsolated);
    // Publishes again, once per hub, what was published on an earlier one.
    void republish(uint64_t generation);

    // Notices that no driver message brings (a link after the driver ended).
    void queueObituary(const sp<BpBinder>& proxy);
    bool runLocalNotice();
    int noticeFd() const { return mNoticeFd; }

    // Pool.
    void startPool();
    void spawnPooled(bool isMain);
    status_t setMaxThreads(size_t max);
    uint32_t nextThreadNo() { return mNextThreadNo.fetch_add(1); }

private:
    struct LocalNode {
        sp<BBinder> binder;
        uint64_t sends = 0;  // sends on the hub, acquires on the kernel's driver
        // The kernel's driver: the object, kept or not; its weak holders;
        // whether it was named since the driver last said a word of it (a
        // send on its way, whose node the driver has not reported yet).
        wp<BBinder> named;
        uint64_t weak = 0;
        bool fresh = false;
    };
    // The kernel's driver let go of the node entirely: its entry goes unless
    // a send of it is on its way (the object alive and named since). What
    // *kept gets is released after the table lock.
    void nodeWeakReleased(uint64_t id, uint32_t count, sp<BBinder>* kept);

    std::mutex mTableLock;  // proxies and local nodes
    std::map<int32_t, wp<BpBinder>> mProxies;
    std::unordered_map<uint64_t, LocalNode> mLocals;

    struct Publication {
        String16 name;
        sp<IBinder> binder;
        bool allowIsolated;
    };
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
    std::atomic<size_t> mMaxThreads{15};
    std::atomic<size_t> mPoolThreads{0};  // started by spawnPooled; they never end
    std::atomic<uint32_t> mNextThreadNo{1};
};

ProcessStateImpl& processImpl();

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
