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

// One end of a lane, as the thread that reads it holds it: the calling end
// by the thread it was given to, the serving end by the thread made for it.
struct LaneEnd : std::enable_shared_from_this<LaneEnd> {
    LaneEnd(int fd, uint32_t id, uint64_t peerProc, pid_t peerPid, uid_t peerUid,
            uint64_t generation, bool serving)
        : fd(fd), id(id), peerProc(peerProc), peerPid(peerPid), peerUid(peerUid),
          generation(generation), serving(serving) {}
    ~LaneEnd();
    LaneEnd(const LaneEnd&) = delete;
    LaneEnd& operator=(const LaneEnd&) = delete;

    int fd;
    const uint32_t id;
    const uint64_t peerProc;  // the process at the other end, as the hub numbers it
    const pid_t peerPid;      // and who it is, as the hub saw it
    const uid_t peerUid;
    const uint64_t generation;
    const bool serving;
    hostbinder::FrameReader in;
    bool dead() const { return fd < 0; }
};

// How long a process waits for a hub's welcome (and a thread for its
// readiness) before it takes the socket for one without a hub.
constexpr int kWelcomeWaitMs = 5000;

// The process's half of the host binder. One instance, never destroyed: pool
// threads may still run while the process exits.
class ProcessStateImpl {
public:
    ProcessStateImpl();

    // The hub's generation this process is connected to (0: none). Opens the
    // process connection when there is none; never waits for a hub.
    uint64_t connect(bool quiet);
    uint64_t generation() const { return mGeneration.load(); }
    uint64_t procId() const { return mProcId; }
    // Writes one frame on the process connection of `generation`.
    status_t writeFrame(const std::vector<uint8_t>& frame, uint64_t generation);
    // The hub of `generation` is gone: every proxy of it is dead, every local
    // object it held is released, and linked recipients are queued.
    void hubLost(uint64_t generation);
    // The hub sends nothing on the process connection after its welcome:
    // when that end reads as closed, the hub of `generation` is lost.
    void checkHub(uint64_t generation);

    // Proxies by handle.
    sp<BpBinder> proxyForHandle(int32_t handle, uint64_t generation, bool countReceipt);
    sp<BpBinder> existingProxy(int32_t handle);
    void proxyGone(BpBinder* proxy);

    // Local objects sent out: counted sends keep them alive.
    // Counts one send of a local object; false when `generation` is over.
    bool noteSent(BBinder* binder, uint64_t generation);
    void nodeReleased(uint64_t id, uint32_t count);
    sp<BBinder> localNode(uint64_t id);

    // Names this process published, kept to be published again on a new
    // hub: a hub restart leaves no service unpublished.
    void notePublished(const String16& name, const sp<IBinder>& binder, bool allowIsolated);
    // Publishes again, once per hub, what was published on an earlier one.
    void republish(uint64_t generation);

    // Notices that no hub message brings (a link after the hub ended).
    void queueObituary(const sp<BpBinder>& proxy);
    bool runLocalNotice();
    int noticeFd() const { return mNoticeFd; }

    // Grants: the hub tells this process which handle of a peer names which
    // of its objects; a lane's call names its target by the peer's handle.
    void grant(uint64_t peer, int32_t handle, uint64_t nodeId, uint64_t generation);
    void revokeGrant(uint64_t peer, int32_t handle);
    void forgetPeer(uint64_t peer);
    sp<BBinder> granted(uint64_t peer, int32_t handle, uint64_t generation);
    // This process's handles that are granted in their owner's process.
    void noteDirect(int32_t handle, uint64_t procId, uint64_t generation);
    uint64_t directProc(int32_t handle, uint64_t generation);
    // A lane's serving end the hub gave this process: false when it is over
    // its budget (or `generation` is over), and the caller gets no lane.
    bool acceptLane(int fd, uint32_t id, uint64_t peer, pid_t pid, uid_t uid,
                    uint64_t generation);
    // The thread of a serving end is done with it.
    void laneEnded(LaneEnd& lane);
    // Calls served at once by pool and lane threads stay within the pool's
    // maximum: a lane's thread waits for room, a pool thread only counts.
    void beginServing(bool wait);
    void endServing();

    // Pool.
    void startPool();
    void spawnPooled(bool isMain);
    status_t setMaxThreads(size_t max);
    uint32_t nextThreadNo() { return mNextThreadNo.fetch_add(1); }
    std::string socketPath() {
        std::lock_guard<std::mutex> lock(mConnLock);
        return mSocketPath;
    }

private:
    // Makes the grant tables those of `generation` (mLaneLock held).
    void laneTablesOf(uint64_t generation);

    struct LocalNode {
        sp<BBinder> binder;
        uint64_t sends = 0;
    };

    std::string mSocketPath;
    std::mutex mConnLock;  // the process connection: opening and writing
    int mFd = -1;
    std::atomic<uint64_t> mGeneration{0};
    uint64_t mLastGeneration = 0;
    uint64_t mProcId = 0;
    bool mComplained = false;
    std::string mSilentPath;  // the socket whose welcome wait ran out last
    std::chrono::steady_clock::time_point mSilentUntil;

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
    int mNoticeFd = -1;

    // Grants, handles granted elsewhere, serving ends: one lock, taken alone.
    std::mutex mLaneLock;
    std::map<std::pair<uint64_t, int32_t>, wp<BBinder>> mGrants;
    std::unordered_map<int32_t, uint64_t> mDirect;
    uint64_t mLaneGeneration = 0;  // the hub the two tables above are of
    std::vector<int> mServingFds;
    long mFileLimit = 0;
    std::mutex mServingLock;
    std::condition_variable mServingRoom;
    size_t mServingNow = 0;

    std::atomic<bool> mPoolStarted{false};
    std::atomic<size_t> mMaxThreads{15};
    std::atomic<size_t> mPoolThreads{0};  // started by spawnPooled; they never end
    std::atomic<uint32_t> mNextThreadNo{1};
};

ProcessStateImpl& processImpl();

// The body of a thread that reads a lane's serving end (IPCThreadState.cpp).
void serveLaneEnd(const std::shared_ptr<LaneEnd>& lane);

}  // namespace android
