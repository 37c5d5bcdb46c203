#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "Internal.h"
#include "Greeting.h"
#include "Os.h"

namespace android {

using namespace hostbinder;

ProcessStateImpl& processImpl() {
    // Never destroyed: pool threads may still run while the process exits.
    static ProcessStateImpl* sImpl = new ProcessStateImpl();
    return *sImpl;
}

ProcessStateImpl::ProcessStateImpl() : mSocketPath(os::hubSocketPath()), mNoticeFd(os::eventCreate()) {}

uint64_t ProcessStateImpl::connect(bool quiet) {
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
        int r = greetAsProcess(fd, static_cast<uint32_t>(mMaxThreads.load()), kWelcomeWaitMs,
                               &welcome);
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

status_t ProcessStateImpl::writeFrame(const std::vector<uint8_t>& frame, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return DEAD_OBJECT;
        if (os::writeAll(mFd, frame.data(), frame.size()) == 0) return NO_ERROR;
    }
    hubLost(generation);
    return DEAD_OBJECT;
}

void ProcessStateImpl::hubLost(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return;
        os::closeFd(mFd);
        mFd = -1;
        mGeneration.store(0);
    }
    // Once per hub: a process that outlives its hub says so, since every
    // handle it held is dead from here on.
    std::fprintf(stderr, "hostbinder: the hub at %s ended\n", mSocketPath.c_str());
    {
        // Lanes are the hub's: their threads see the end and go, and what
        // the hub granted names nothing any more.
        std::lock_guard<std::mutex> lock(mLaneLock);
        for (int fd : mServingFds) os::shutdownFd(fd);
        mGrants.clear();
        mDirect.clear();
        mLaneGeneration = 0;
    }
    std::vector<sp<BpBinder>> proxies;
    std::vector<sp<BBinder>> locals;
    std::vector<wp<BpBinder>> dropped;
    {
        std::lock_guard<std::mutex> lock(mTableLock);
        for (auto it = mProxies.begin(); it != mProxies.end();) {
            if (it->first == 0) {
                ++it;
                continue;
            }
            sp<BpBinder> proxy = it->second.promote();
            if (proxy != nullptr) proxies.push_back(proxy);
            dropped.push_back(it->second);
            it = mProxies.erase(it);
        }
        for (auto& entry : mLocals) locals.push_back(std::move(entry.second.binder));
        mLocals.clear();
    }
    // The hub was the death of every node: each linked recipient hears of it.
    for (auto& proxy : proxies) {
        proxy->markDead();
        queueObituary(proxy);
    }
    // Destructors of objects that only the hub's peers held run here, unlocked.
    locals.clear();
}

void ProcessStateImpl::checkHub(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mConnLock);
        if (mFd < 0 || generation != mGeneration.load()) return;
        if (os::waitReadable(mFd, -1, 0) == 0) return;
    }
    hubLost(generation);
}

sp<BpBinder> ProcessStateImpl::proxyForHandle(int32_t handle, uint64_t generation, bool countReceipt) {
    sp<BpBinder> stale;  // released after the table lock
    std::lock_guard<std::mutex> lock(mTableLock);
    wp<BpBinder>& slot = mProxies[handle];
    sp<BpBinder> proxy = slot.promote();
    if (proxy != nullptr && handle != 0 && proxy->mGeneration != generation) {
        stale = proxy;
        proxy = nullptr;
    }
    if (proxy == nullptr) {
        proxy = new BpBinder(handle);
        proxy->mGeneration = generation;
        slot = proxy;
    }
    if (countReceipt) proxy->mReceipts.fetch_add(1);
    return proxy;
}

sp<BpBinder> ProcessStateImpl::existingProxy(int32_t handle) {
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mProxies.find(handle);
    return it == mProxies.end() ? nullptr : it->second.promote();
}

void ProcessStateImpl::proxyGone(BpBinder* proxy) {
    {
        std::lock_guard<std::mutex> lock(mTableLock);
        auto it = mProxies.find(proxy->mHandle);
        if (it != mProxies.end() && it->second.unsafe_get() == proxy) mProxies.erase(it);
    }
    if (proxy->mHandle != 0) {
        // Handles are not reused within a hub: what was said of this one is
        // of no more use.
        std::lock_guard<std::mutex> lock(mLaneLock);
        if (proxy->mGeneration == mLaneGeneration) mDirect.erase(proxy->mHandle);
    }
    uint32_t receipts = proxy->mReceipts.load();
    if (proxy->mHandle != 0 && receipts > 0) {
        HandleCount msg{proxy->mHandle, receipts};
        writeFrame(makeFrame(MSG_RELEASE_HANDLE, msg), proxy->mGeneration);
    }
}

bool ProcessStateImpl::noteSent(BBinder* binder, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mTableLock);
    if (generation == 0 || generation != mGeneration.load()) return false;
    LocalNode& node = mLocals[reinterpret_cast<uintptr_t>(binder)];
    if (node.sends++ == 0) node.binder = binder;
    return true;
}

void ProcessStateImpl::nodeReleased(uint64_t id, uint32_t count) {
    sp<BBinder> last;
    {
        std::lock_guard<std::mutex> lock(mTableLock);
        auto it = mLocals.find(id);
        if (it == mLocals.end()) return;
        it->second.sends -= std::min<uint64_t>(count, it->second.sends);
        if (it->second.sends > 0) return;
        last = std::move(it->second.binder);
        mLocals.erase(it);
    }
    // The object's destructor may run here: no lock held.
}

sp<BBinder> ProcessStateImpl::localNode(uint64_t id) {
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mLocals.find(id);
    return it == mLocals.end() ? nullptr : it->second.binder;
}

void ProcessStateImpl::notePublished(const String16& name, const sp<IBinder>& binder,
                                     bool allowIsolated) {
    // A proxy names an object of another process, dead with the hub.
    if (binder == nullptr || binder->localBinder() == nullptr) return;
    std::lock_guard<std::mutex> lock(mPublishLock);
    mPublishedOn = std::max(mPublishedOn, mGeneration.load());
    for (auto& p : mPublished) {
        if (p.name == name) {
            p.binder = binder;
            p.allowIsolated = allowIsolated;
            return;
        }
    }
    mPublished.push_back({name, binder, allowIsolated});
}

void ProcessStateImpl::republish(uint64_t generation) {
    std::vector<Publication> again;
    {
        std::lock_guard<std::mutex> lock(mPublishLock);
        if (mPublished.empty() || generation <= mPublishedOn) return;
        // Claimed by this thread: the calls below come back here and return.
        mPublishedOn = generation;
        again = mPublished;
    }
    sp<IServiceManager> sm = defaultServiceManager();
    for (const auto& p : again) {
        status_t err = sm->addService(p.name, p.binder, p.allowIsolated);
        if (err != NO_ERROR) {
            std::fprintf(stderr, "hostbinder: %s not published again on the new hub (status %d)\n",
                         String8(p.name).c_str(), err);
        } else {
            std::fprintf(stderr, "hostbinder: %s published again on the new hub\n",
                         String8(p.name).c_str());
        }
    }
}

void ProcessStateImpl::queueObituary(const sp<BpBinder>& proxy) {
    {
        std::lock_guard<std::mutex> lock(mNoticeLock);
        mNotices.push_back(proxy);
    }
    os::eventSignal(mNoticeFd);
    // Pool threads of a live hub wait on their connections: the hub wakes
    // one. Without a hub they watch the notice descriptor themselves.
    uint64_t generation = mGeneration.load();
    if (generation != 0) {
        ThreadOnly poke{0, 0};
        writeFrame(makeFrame(MSG_POKE, poke), generation);
    }
}

bool ProcessStateImpl::runLocalNotice() {
    {
        // Pool threads look after every piece of work: no read of the
        // descriptor when nothing is queued.
        std::lock_guard<std::mutex> lock(mNoticeLock);
        if (mNotices.empty()) return false;
    }
    if (!os::eventTake(mNoticeFd)) return false;
    sp<BpBinder> proxy;
    {
        std::lock_guard<std::mutex> lock(mNoticeLock);
        if (mNotices.empty()) return false;
        proxy = mNotices.front();
        mNotices.pop_front();
    }
    proxy->sendObituary();
    return true;
}

// ---- lanes ----

LaneEnd::~LaneEnd() {
    // A serving end is given back by its thread, through laneEnded.
    if (!serving) os::closeFd(fd);
}

void ProcessStateImpl::laneTablesOf(uint64_t generation) {
    // What the tables hold is of one hub: the first word of a new one starts them again.
    if (mLaneGeneration == generation) return;
    mGrants.clear();
    mDirect.clear();
    mLaneGeneration = generation;
}

void ProcessStateImpl::grant(uint64_t peer, int32_t handle, uint64_t nodeId,
                             uint64_t generation) {
    sp<BBinder> node = localNode(nodeId);
    if (node == nullptr) return;
    std::lock_guard<std::mutex> lock(mLaneLock);
    if (generation != mGeneration.load()) return;
    laneTablesOf(generation);
    // A weak reference: a grant keeps nothing alive, and names no object
    // that took the place of one that went.
    mGrants[{peer, handle}] = node;
}

void ProcessStateImpl::revokeGrant(uint64_t peer, int32_t handle) {
    wp<BBinder> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(mLaneLock);
    auto it = mGrants.find({peer, handle});
    if (it == mGrants.end()) return;
    gone = it->second;
    mGrants.erase(it);
}

void ProcessStateImpl::forgetPeer(uint64_t peer) {
    std::lock_guard<std::mutex> lock(mLaneLock);
    auto it = mGrants.lower_bound({peer, INT32_MIN});
    while (it != mGrants.end() && it->first.first == peer) it = mGrants.erase(it);
}

sp<BBinder> ProcessStateImpl::granted(uint64_t peer, int32_t handle, uint64_t generation) {
    wp<BBinder> found;
    {
        std::lock_guard<std::mutex> lock(mLaneLock);
        if (generation != mLaneGeneration) return nullptr;
        auto it = mGrants.find({peer, handle});
        if (it == mGrants.end()) return nullptr;
        found = it->second;
    }
    return found.promote();
}

void ProcessStateImpl::noteDirect(int32_t handle, uint64_t procId, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mLaneLock);
    if (generation != mGeneration.load()) return;
    laneTablesOf(generation);
    mDirect[handle] = procId;
}

uint64_t ProcessStateImpl::directProc(int32_t handle, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mLaneLock);
    if (generation != mLaneGeneration) return 0;
    auto it = mDirect.find(handle);
    return it == mDirect.end() ? 0 : it->second;
}

namespace {

// Lane threads run user code as pool threads do, but there may be one per
// calling thread of every peer: a bounded stack keeps a thousand affordable.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kLaneStack = size_t{8} << 20;
#else
constexpr size_t kLaneStack = size_t{1} << 20;
#endif

void* laneThreadMain(void* arg) {
    std::unique_ptr<std::shared_ptr<LaneEnd>> lane(static_cast<std::shared_ptr<LaneEnd>*>(arg));
    serveLaneEnd(*lane);
    return nullptr;
}

}  // namespace

bool ProcessStateImpl::acceptLane(int fd, uint32_t id, uint64_t peer, pid_t pid, uid_t uid,
                                  uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mLaneLock);
        if (generation != mGeneration.load()) {
            os::closeFd(fd);
            return false;
        }
        if (mFileLimit == 0) mFileLimit = os::raiseFileLimit();
        // Each serving end may bring its thread's own hub connection: two
        // descriptors, and a quarter of the limit stays free.
        size_t budget = mFileLimit > 0 ? static_cast<size_t>(mFileLimit) * 3 / 8 : 0;
        if (mServingFds.size() >= budget) {
            os::closeFd(fd);
            return false;
        }
        mServingFds.push_back(fd);
    }
    auto lane = new std::shared_ptr<LaneEnd>(
        std::make_shared<LaneEnd>(fd, id, peer, pid, uid, generation, true));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLaneStack);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, laneThreadMain, lane);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        laneEnded(**lane);
        delete lane;
        return false;
    }
    // Told apart from pool threads in a process's thread list, named before
    // the call that brought it runs (and detached after, so the name is
    // never given to a thread that already went).
    pthread_setname_np(thread, "hbinder:lane");
    pthread_detach(thread);
    return true;
}

void ProcessStateImpl::laneEnded(LaneEnd& lane) {
    std::lock_guard<std::mutex> lock(mLaneLock);
    auto it = std::find(mServingFds.begin(), mServingFds.end(), lane.fd);
    if (it != mServingFds.end()) mServingFds.erase(it);
    // Closed under the lock: hubLost never shuts down a number reused meanwhile.
    os::closeFd(lane.fd);
    lane.fd = -1;
}

void ProcessStateImpl::beginServing(bool wait) {
    std::unique_lock<std::mutex> lock(mServingLock);
    if (wait) {
        mServingRoom.wait(lock, [this] {
            return mServingNow < std::max<size_t>(mMaxThreads.load(), 1);
        });
    }
    mServingNow++;
}

void ProcessStateImpl::endServing() {
    {
        std::lock_guard<std::mutex> lock(mServingLock);
        mServingNow--;
    }
    mServingRoom.notify_one();
}

void ProcessStateImpl::startPool() {
    if (!mPoolStarted.exchange(true)) spawnPooled(true);
}

void ProcessStateImpl::spawnPooled(bool isMain) {
    // A hub counts only the pool threads registered with it; those still in
    // a call of an earlier hub are ours too, so the bound is kept here.
    size_t count = mPoolThreads.load();
    do {
        if (!isMain && count >= mMaxThreads.load()) return;
    } while (!mPoolThreads.compare_exchange_weak(count, count + 1));
    std::thread([isMain] { IPCThreadState::self()->joinThreadPool(isMain); }).detach();
}

status_t ProcessStateImpl::setMaxThreads(size_t max) {
    mMaxThreads.store(max);
    uint64_t generation = mGeneration.load();
    if (generation != 0) {
        MaxThreads msg{static_cast<uint32_t>(max), 0};
        writeFrame(makeFrame(MSG_SET_MAX_THREADS, msg), generation);
    }
    return NO_ERROR;
}

// ---- ProcessState ----

ProcessState::ProcessState() = default;
ProcessState::~ProcessState() = default;

sp<ProcessState> ProcessState::self() {
    // Never destroyed, like its implementation.
    static ProcessState* sSelf = [] {
        ProcessState* self = new ProcessState();
        self->incStrong(&sSelf);
        processImpl().connect(false);
        return self;
    }();
    return sSelf;
}

sp<IBinder> ProcessState::getContextObject(const sp<IBinder>&) { return getStrongProxyForHandle(0); }

void ProcessState::startThreadPool() { processImpl().startPool(); }

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    return processImpl().setMaxThreads(maxThreads);
}

sp<IBinder> ProcessState::getStrongProxyForHandle(int32_t handle) {
    ProcessStateImpl& impl = processImpl();
    return impl.proxyForHandle(handle, impl.generation(), false);
}

void ProcessState::spawnPooledThread(bool isMain) { processImpl().spawnPooled(isMain); }

}  // namespace android
