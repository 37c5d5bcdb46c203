// The hub with its lanes as the process half's driver (Driver.h): the
// process connection and its greeting (HubProcessDriver), and per thread its
// thread connection, the calling ends of its lanes and the serving end a
// lane's thread reads (HubThreadDriver). Lanes, grants and LANE_VIA_HUB are
// known here and in Lane and GrantTable, nowhere above the seam.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Driver.h"
#include "GrantTable.h"
#include "Lane.h"
#include "Os.h"
#include "Protocol.h"

namespace android {

// How long a process waits for a hub's welcome (and a thread for its
// readiness) before it takes the socket for one without a hub.
constexpr int kWelcomeWaitMs = 5000;

class HubProcessDriver final : public ProcessDriver {
public:
    explicit HubProcessDriver(DriverHost& host);
    DriverHost& host() { return mHost; }

    uint64_t open(bool quiet) override;
    uint64_t generation() const override { return mGeneration.load(); }
    bool close(uint64_t generation) override;
    std::unique_ptr<ThreadDriver> newThread() override;
    status_t setMaxThreads(size_t max) override;
    size_t maxThreads() const override { return mMaxThreads.load(); }
    void acquireHandle(int32_t handle, uint64_t generation) override;
    void releaseHandle(int32_t handle, uint32_t receipts, uint64_t generation) override;
    bool requestDeathNotice(int32_t handle, uint64_t generation) override;
    void clearDeathNotice(int32_t handle, uint64_t generation) override;
    void wakePool(uint64_t generation) override;
    bool managerHasDeath() const override { return false; }
    void holdManagerAgain() override {}
    // The hub of `generation` may be gone without any thread having read
    // it: look, and tell the process half when it is.
    void check(uint64_t generation);

    // Writes one frame on the process connection of `generation`: every
    // thread's frames go this way, so the hub sees them in the order made.
    status_t writeFrame(const std::vector<uint8_t>& frame, uint64_t generation);
    // The same, for a frame written from its pieces.
    status_t writeFrame(const hostbinder::os::Piece* pieces, size_t count, uint64_t generation);
    uint64_t procId() const { return mProcId.load(); }
    std::string socketPath();
    // A lane's serving end the hub gave this process gets a thread of its
    // own: false when it is over its budget (or `generation` is over), and
    // the caller gets no lane.
    bool acceptLane(int fd, uint32_t id, uint64_t peer, pid_t pid, uid_t uid,
                    uint64_t generation);

    // What the hub granted this process, and the serving ends it holds.
    GrantTable& grants() { return mGrants; }

    // Calls served at once by pool and lane threads stay within the pool's
    // maximum: a lane's thread waits for room, a pool thread only counts.
    void takeCallRoom(bool wait);
    void giveCallRoom();

private:
    bool tryCallRoom();

    DriverHost& mHost;
    std::string mSocketPath;
    // The process connection: opening (the greeting included) and writing.
    std::mutex mConnLock;
    int mFd = -1;
    std::atomic<uint64_t> mGeneration{0};
    uint64_t mLastGeneration = 0;
    // Written by open() under mConnLock, read by threads greeting without it.
    std::atomic<uint64_t> mProcId{0};
    std::atomic<uint32_t> mMaxThreads{15};
    bool mComplained = false;
    std::string mSilentPath;  // the socket whose welcome wait ran out last
    std::chrono::steady_clock::time_point mSilentUntil;

    GrantTable mGrants;

    // The calls served at once. Only lane threads wait for room, under the
    // lock and counted in mCallRoomWaiters; the end of a call takes the lock
    // only when one waits.
    std::mutex mCallRoomLock;
    std::condition_variable mCallRoomFreed;
    std::atomic<size_t> mCallsInRoom{0};
    std::atomic<size_t> mCallRoomWaiters{0};
};

// The hub's process driver, once made (processDriver() makes it, when the
// hub is the driver in use).
HubProcessDriver& hubProcess();

class HubThreadDriver final : public ThreadDriver {
public:
    explicit HubThreadDriver(HubProcessDriver& hub);
    ~HubThreadDriver() override;

    status_t attach(bool looper) override;
    // The hub counts pool threads by their greetings.
    void joinPool(bool) override {}
    status_t writeTransaction(int32_t handle, uint32_t code, uint32_t flags,
                              const Parcel& data) override;
    status_t writeReply(status_t status, const Parcel& reply) override;
    void next(Incoming* in) override;
    void finished(const Incoming& in) override;

    // This thread was made for a lane's serving end: next() reads it while
    // no call is open, and yields End when it ends.
    void serveLane(const std::shared_ptr<Lane>& lane) { mServed = lane; }
    void laneServed();

private:
    // The call room taken for the item next() yielded outside any call:
    // given back once it has run, before its reply is written (a peer slow
    // to read holds no room).
    void enterRoom(bool wait) {
        mHub.takeCallRoom(wait);
        mHoldsRoom = true;
    }
    void leaveRoom() {
        mHoldsRoom = false;
        mHub.giveCallRoom();
    }

    // What the thread is inside of, innermost last: a call it waits for, or
    // a call it serves, through the hub or on a lane.
    struct Level {
        enum Kind : uint8_t { HubCall, HubServe, LaneCall, LaneServe };
        explicit Level(Kind k) : kind(k) {}
        Kind kind;
        Lane* lane = nullptr;
        int32_t handle = 0;          // HubCall: the handle called
        uint32_t replyFlags = 0;     // HubServe: REPLY_* for its reply
    };

    void closeConnection();
    void retire(std::shared_ptr<Lane> lane);
    // The thread connection ended: with it, the hub.
    void connectionLost();
    status_t connectFailed(uint64_t generation);
    int readHubFrame(hostbinder::FrameView* frame);
    int takeFd();
    void dropUnclaimedFds();

    // Each a transition of what came in; true when `in` holds what it yields.
    bool fromHub(const hostbinder::FrameView& frame, Incoming* in);
    bool fromLane(Lane& lane, const Lane::Received& got, Incoming* in);
    bool deliverReply(const hostbinder::FrameView& frame, Incoming* in);
    bool deliverTxn(const hostbinder::FrameView& frame, Incoming* in);
    // Reads the lane alone (a call on it, or a lane thread between calls).
    bool readLane(Lane& lane, Incoming* in);
    // Reads the lane a call waits on and, once its peer said so, the hub.
    bool readLaneOrHub(Lane& lane, Incoming* in);
    // The innermost open call fails: its Reply, with `status`.
    void failCall(status_t status, Incoming* in);

    Level* innermostServe();
    Lane* laneFor(int32_t handle);
    void adoptLane(const hostbinder::DeliverReply& d);
    status_t writeLaneReply(Lane& lane, status_t status, const Parcel& reply);
    // A lane's reply with objects, as a hub reply naming the lane (in mOut).
    [[gnu::cold]] status_t replyViaHub(Lane& lane, const Parcel& reply);
    status_t sendReply(status_t status, const Parcel& reply, uint32_t replyFlags);
    // Whether the parcel's objects may be sent; counts its local objects as sent.
    status_t checkParcel(const Parcel& parcel);
    // The frame in mOut, with the parcel as its payload: mOut holds all but
    // the parcel's data, which writeOut() sends from the parcel.
    template <typename Frame>
    void encodeParcel(const typename Frame::FixedPart& fixed, const Parcel& parcel);
    status_t writeOut();
    [[gnu::noinline]] status_t writeOutInPieces();
    status_t decodeParcel(const hostbinder::ParcelView& view, uint64_t msgId, Parcel* out);
    status_t decodeParcel(const uint8_t* payload, size_t payloadSize, uint32_t dataSize,
                          uint32_t objectCount, uint64_t msgId, Parcel* out);

    // Looked up once: every call asks them.
    HubProcessDriver& mHub;
    GrantTable& mGrants;
    int mFd = -1;
    // The thread connection's frames, one read for each when it is all there.
    hostbinder::FrameReader mIn;
    // The frame being sent, kept from one to the next so a small one costs
    // no allocation.
    std::vector<uint8_t> mOut;
    // The parcel data that goes after mOut's first mOutSplit bytes (none: 0).
    const uint8_t* mOutData = nullptr;
    size_t mOutDataSize = 0;
    size_t mOutSplit = 0;
    uint64_t mGeneration = 0;
    uint32_t mThreadNo = 0;
    bool mLooper = false;
    // Descriptors that came on the thread connection, for the frames that say so.
    std::vector<int> mInFds;
    // Calling ends, by the process each goes to.
    std::map<uint64_t, std::shared_ptr<Lane>> mLanes;
    // Calling ends dropped from mLanes while a call was open: a call deeper
    // in the stack may wait on one.
    std::vector<std::shared_ptr<Lane>> mRetired;
    // A lane's thread: the serving end it reads.
    std::shared_ptr<Lane> mServed;
    std::vector<Level> mLevels;
    // The grant the last lane call found.
    GrantTable::Found mLastGrant;
    bool mHoldsRoom = false;
};

ProcessDriver* newHubProcessDriver(DriverHost& host);

}  // namespace android
