// The hub's process driver (HubDriver.h): the process connection and its
// greeting, the handle and death-notice commands any thread writes, the
// lanes' serving ends it is given and their threads, and the call room.
// HubDriver.cpp has a thread's half, and the hub driver's tables of threads,
// locks and descriptors.
#include "HubDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Frames.h"
#include "Greeting.h"
#include "Os.h"

namespace android {

using namespace hostbinder;

namespace {
std::atomic<HubProcessDriver*> sHub{nullptr};
}  // namespace

ProcessDriver* newHubProcessDriver(DriverHost& host) {
    auto* hub = new HubProcessDriver(host);
    sHub.store(hub);
    return hub;
}

HubProcessDriver& hubProcess() { return *sHub.load(); }

// ---- the process connection ----

HubProcessDriver::HubProcessDriver(DriverHost& host) : mHost(host), mSocketPath(os::hubSocketPath()) {}

uint64_t HubProcessDriver::open(bool quiet) {
    std::lock_guard<std::mutex> lock(mConnLock);
    if (mFd >= 0) return mGeneration.load();
    // Tests move the hub between runs: look at the environment each time.
    std::string path = os::hubSocketPath();
    if (path != mSocketPath) mSocketPath = path;
    // A socket that let the welcome wait run out is not asked again until as
    // long again has passed: a caller's retries fail at once, as without a hub.
    const auto now = std::chrono::steady_clock::now();
    if (mSilentPath == mSocketPath && now < mSilentUntil) return 0;
    int fd = os::connectHub(mSocketPath, kWelcomeWaitMs);
    Welcome welcome{};
    if (fd >= 0) {
        int r = greetAsProcess(fd, mMaxThreads.load(), kWelcomeWaitMs, &welcome);
        if (r < 0) {
            os::closeFd(fd);
            fd = r;
        }
    }
    if (fd == -ETIMEDOUT) {
        mSilentPath = mSocketPath;
        mSilentUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWelcomeWaitMs);
    }
    if (fd < 0) {
        if (!mComplained && !quiet) {
            // Nothing listens there: say how to get a hub, not only that none is there.
            bool absent = fd == -ENOENT || fd == -ECONNREFUSED;
            std::fprintf(stderr, "hostbinder: no hub at %s: %s%s\n", mSocketPath.c_str(),
                         std::strerror(-fd),
                         absent ? " (start hbinderd, or set HOSTBINDER_SOCKET to its socket)" : "");
            mComplained = true;
        }
        return 0;
    }
    mFd = fd;
    mProcId = welcome.procId;
    mComplained = false;
    mGeneration.store(++mLastGeneration);
    return mGeneration.load();
}

bool HubProcessDriver::close(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return false;
        os::closeFd(mFd);
        mFd = -1;
        mGeneration.store(0);
        // Once per hub: a process that outlives its hub says so, since every
        // handle it held is dead from here on.
        std::fprintf(stderr, "hostbinder: the hub at %s ended\n", mSocketPath.c_str());
    }
    // Lanes are the hub's: their threads see the end and go, and what the
    // hub granted names nothing any more.
    mGrants.reset();
    return true;
}

std::unique_ptr<ThreadDriver> HubProcessDriver::newThread() {
    return std::make_unique<HubThreadDriver>(*this);
}

std::string HubProcessDriver::socketPath() {
    std::lock_guard<std::mutex> lock(mConnLock);
    return mSocketPath;
}

status_t HubProcessDriver::writeFrame(const std::vector<uint8_t>& frame, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return DEAD_OBJECT;
        if (os::writeAll(mFd, frame.data(), frame.size()) == 0) return NO_ERROR;
    }
    mHost.driverLost(generation);
    return DEAD_OBJECT;
}

status_t HubProcessDriver::writeFrame(const os::Piece* pieces, size_t count,
                                      uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return DEAD_OBJECT;
        if (os::writeAllPieces(mFd, pieces, count) == 0) return NO_ERROR;
    }
    mHost.driverLost(generation);
    return DEAD_OBJECT;
}

void HubProcessDriver::check(uint64_t generation) {
    // The hub sends nothing on the process connection after its welcome:
    // when that end reads as closed, the hub is gone.
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return;
        if (os::waitReadable(mFd, -1, 0) == 0) return;
    }
    mHost.driverLost(generation);
}

status_t HubProcessDriver::setMaxThreads(size_t max) {
    mMaxThreads.store(static_cast<uint32_t>(max));
    uint64_t generation = mGeneration.load();
    if (generation != 0) {
        MaxThreads msg{};
        msg.maxThreads = static_cast<uint32_t>(max);
        writeFrame(SetMaxThreadsFrame::encode(msg), generation);
    }
    return NO_ERROR;
}

// The hub counts what it delivered: a proxy asks for nothing when it is made.
void HubProcessDriver::acquireHandle(int32_t, uint64_t) {}

void HubProcessDriver::releaseHandle(int32_t handle, uint32_t receipts, uint64_t generation) {
    // Handles are not reused within a hub: what was said of this one is of
    // no more use.
    if (handle != 0) mGrants.handleGone(handle, generation);
    // The hub counts what it gave: a proxy given nothing owes nothing.
    if (receipts == 0) return;
    HandleCount msg{};
    msg.handle = handle;
    msg.count = receipts;
    writeFrame(ReleaseHandleFrame::encode(msg), generation);
}

bool HubProcessDriver::requestDeathNotice(int32_t handle, uint64_t generation) {
    HandleCount msg{};
    msg.handle = handle;
    return writeFrame(LinkDeathFrame::encode(msg), generation) == NO_ERROR;
}

void HubProcessDriver::clearDeathNotice(int32_t handle, uint64_t generation) {
    HandleCount msg{};
    msg.handle = handle;
    writeFrame(UnlinkDeathFrame::encode(msg), generation);
}

void HubProcessDriver::wakePool(uint64_t generation) {
    // Pool threads of a live hub wait on their connections: the hub wakes one.
    writeFrame(PokeFrame::encode(ThreadOnly{}), generation);
}

namespace {

void* laneThreadMain(void* arg) {
    std::unique_ptr<std::shared_ptr<Lane>> lane(static_cast<std::shared_ptr<Lane>*>(arg));
    auto driver = std::make_unique<HubThreadDriver>(hubProcess());
    HubThreadDriver* served = driver.get();
    served->serveLane(*lane);
    // The thread's driver from here on: it lives as long as the thread.
    hubProcess().host().serveWith(std::move(driver));
    served->laneServed();
    return nullptr;
}

}  // namespace

bool HubProcessDriver::acceptLane(int fd, uint32_t id, uint64_t peer, pid_t pid, uid_t uid,
                                  uint64_t generation) {
    if (!mGrants.acceptServing(fd, peer, generation, mGeneration.load())) return false;
    auto lane = new std::shared_ptr<Lane>(
        std::make_shared<Lane>(fd, id, peer, pid, uid, generation, &mGrants));
    // Told apart from pool threads in a process's thread list. Without a
    // thread the lane is refused: the caller stays on the hub.
    if (!mHost.startThread(laneThreadMain, lane, "hbinder:lane")) {
        (*lane)->end();
        delete lane;
        return false;
    }
    return true;
}

// ---- the call room ----

bool HubProcessDriver::tryCallRoom() {
    const size_t max = std::max<size_t>(mMaxThreads.load(), 1);
    size_t now = mCallsInRoom.load();
    while (now < max) {
        if (mCallsInRoom.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
}

void HubProcessDriver::takeCallRoom(bool wait) {
    if (!wait) {
        mCallsInRoom.fetch_add(1);
        return;
    }
    if (tryCallRoom()) return;
    std::unique_lock<std::mutex> lock(mCallRoomLock);
    // Counted before the room is looked at again: an end of a call that
    // does not see the count came before, and its room is seen here.
    mCallRoomWaiters.fetch_add(1);
    mCallRoomFreed.wait(lock, [this] { return tryCallRoom(); });
    mCallRoomWaiters.fetch_sub(1);
}

void HubProcessDriver::giveCallRoom() {
    mCallsInRoom.fetch_sub(1);
    if (mCallRoomWaiters.load() == 0) return;
    // Taken so that a waiter is either not yet looking (and sees the room)
    // or already waiting (and is woken).
    { std::lock_guard<std::mutex> lock(mCallRoomLock); }
    mCallRoomFreed.notify_one();
}

}  // namespace android
