#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "HubDriver.h"
#include "Internal.h"
#include "KernelDriver.h"
#include "Os.h"

namespace android {

using namespace hostbinder;

ProcessDriver& processDriver() { return processImpl().driver(); }

namespace {

// HOSTBINDER_DEVICE chooses the kernel's driver, else the hub serves. Never
// destroyed: pool threads may still use it while the process exits.
ProcessDriver* chooseDriver(DriverHost& host) {
    ProcessDriver* kernel = kernelProcessDriver(host);
    return kernel != nullptr ? kernel : newHubProcessDriver(host);
}

}  // namespace

uint64_t proxyGeneration(const BpBinder& proxy) { return ProcessStateImpl::generationOf(proxy); }

ProcessStateImpl& processImpl() {
    // Never destroyed: pool threads may still run while the process exits.
    static ProcessStateImpl* sImpl = new ProcessStateImpl();
    return *sImpl;
}

// The drivers ask nothing of the core while they are made.
ProcessStateImpl::ProcessStateImpl() : mDriver(*chooseDriver(*this)), mNoticeFd(os::eventCreate()) {}

uint64_t ProcessStateImpl::connect(bool quiet) { return mDriver.open(quiet); }

uint64_t ProcessStateImpl::generation() const { return mDriver.generation(); }

void ProcessStateImpl::driverLost(uint64_t generation) {
    if (!mDriver.close(generation)) return;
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
    // The driver was the death of every node: each linked recipient hears of it.
    for (auto& proxy : proxies) {
        proxy->markDead();
        queueObituary(proxy);
    }
    // Destructors of objects that only the driver's peers held run here, unlocked.
    locals.clear();
}

sp<BpBinder> ProcessStateImpl::proxyForHandle(int32_t handle, uint64_t generation, bool countReceipt) {
    sp<BpBinder> stale;  // released after the table lock
    sp<BpBinder> proxy;
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(mTableLock);
        wp<BpBinder>& slot = mProxies[handle];
        proxy = slot.promote();
        if (proxy != nullptr && handle != 0 && proxy->mGeneration != generation) {
            stale = proxy;
            proxy = nullptr;
        }
        if (proxy == nullptr) {
            proxy = new BpBinder(handle);
            proxy->mGeneration = generation;
            slot = proxy;
            made = true;
        }
        if (countReceipt) proxy->mReceipts.fetch_add(1);
    }
    // Handle 0 too: on the kernel's driver it is a reference like any other.
    if (made) mDriver.acquireHandle(handle, generation);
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
    mDriver.releaseHandle(proxy->mHandle, proxy->mReceipts.load(), proxy->mGeneration);
}

// ---- local objects ----
//
// One model on every driver. A send names the object (found by its id from
// then on) and may hold it at once: the hub holds it for each send, the
// kernel's driver by its acquires. The driver's word holds and releases it
// (Acquire, Release) and says when it names the node no more (its weak
// count). An entry goes once nothing holds it, the driver names it no more
// and no send of it is on its way (a naming since the driver's last word,
// the object alive).

bool ProcessStateImpl::sendLocal(BBinder* binder, uint64_t generation, uint32_t holds) {
    std::lock_guard<std::mutex> lock(mTableLock);
    if (generation == 0 || generation != mDriver.generation()) return false;
    // A new object at the same address takes the place of one that went.
    LocalNode& node = mLocals[reinterpret_cast<uintptr_t>(binder)];
    if (holds == 0) {
        node.named = binder;
        node.fresh = true;
    } else {
        if (node.holds == 0) node.binder = binder;
        node.holds += holds;
    }
    return true;
}

bool ProcessStateImpl::unusedLocked(LocalNode& node, sp<BBinder>* alive) {
    if (node.holds > 0 || node.weak > 0) return false;
    if (!node.fresh) return true;
    *alive = node.named.promote();
    return *alive == nullptr;
}

void ProcessStateImpl::nodeRefs(uint64_t id, Incoming::RefOp op, uint32_t count) {
    // Released here, unlocked: the object's destructor may run.
    sp<BBinder> last;
    sp<BBinder> alive;
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mLocals.find(id);
    if (it == mLocals.end()) return;
    LocalNode& node = it->second;
    switch (op) {
        case Incoming::RefOp::Acquire:
            node.fresh = false;
            if (node.holds == 0) node.binder = node.named.promote();
            node.holds += count;
            return;
        case Incoming::RefOp::AcquireWeak:
            // Weak holders keep no object alive here, only its entry.
            node.fresh = false;
            node.weak += count;
            return;
        case Incoming::RefOp::Release:
            node.holds -= std::min<uint64_t>(count, node.holds);
            if (node.holds > 0) return;
            last = std::move(node.binder);
            break;
        case Incoming::RefOp::ReleaseWeak:
            node.weak -= std::min<uint64_t>(count, node.weak);
            break;
    }
    if (unusedLocked(node, &alive)) mLocals.erase(it);
}

sp<BBinder> ProcessStateImpl::localNode(uint64_t id) {
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mLocals.find(id);
    if (it == mLocals.end()) return nullptr;
    if (it->second.binder != nullptr) return it->second.binder;
    // Named and not held: alive while anything of this process holds it
    // (the parcel that sent it, until the driver's acquire is read).
    return it->second.named.promote();
}

sp<IBinder> ProcessStateImpl::objectFor(bool local, uint64_t value, uint64_t generation) {
    if (local) return localNode(value);
    if (value > INT32_MAX) return nullptr;
    return proxyForHandle(static_cast<int32_t>(value), generation, true);
}

size_t ProcessStateImpl::localNodeCount() {
    std::lock_guard<std::mutex> lock(mTableLock);
    return mLocals.size();
}

void ProcessStateImpl::notePublished(const String16& name, const sp<IBinder>& binder,
                                     bool allowIsolated) {
    // A proxy names an object of another process, dead with the hub.
    if (binder == nullptr || binder->localBinder() == nullptr) return;
    if (mDriver.managerHasDeath()) watchManager();
    std::lock_guard<std::mutex> lock(mPublishLock);
    mPublishedOn = std::max(mPublishedOn, generation());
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
    publishAgain(again, "hub");
}

void ProcessStateImpl::publishAgain(const std::vector<Publication>& names, const char* where) {
    sp<IServiceManager> sm = defaultServiceManager();
    for (const auto& p : names) {
        status_t err = sm->addService(p.name, p.binder, p.allowIsolated);
        if (err != NO_ERROR) {
            std::fprintf(stderr, "hostbinder: %s not published again on the new %s (status %d)\n",
                         String8(p.name).c_str(), where, err);
        } else {
            std::fprintf(stderr, "hostbinder: %s published again on the new %s\n",
                         String8(p.name).c_str(), where);
        }
    }
}

namespace {

class ManagerWatch : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { processImpl().managerDied(); }
};

}  // namespace

void ProcessStateImpl::watchManager() {
    if (mWatchingManager.exchange(true)) return;
    if (mManagerWatch == nullptr) mManagerWatch = new ManagerWatch();
    sp<IBinder> manager = proxyForHandle(0, generation(), false);
    if (manager->linkToDeath(mManagerWatch) != NO_ERROR) mWatchingManager.store(false);
}

void ProcessStateImpl::managerDied() {
    // Looked for on a thread of its own: a pool thread runs this notice.
    if (!startServingThread(awaitManager, this, "hbinder:manager")) mWatchingManager.store(false);
}

void* ProcessStateImpl::awaitManager(void* arg) {
    auto& self = *static_cast<ProcessStateImpl*>(arg);
    for (int waited = 0; waited < kManagerWaitMs; waited += kManagerPollMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kManagerPollMs));
        // Handle 0 names whichever context manager the driver has now.
        Parcel data, reply;
        if (IPCThreadState::self()->transact(0, IBinder::PING_TRANSACTION, data, &reply, 0) !=
            NO_ERROR) {
            continue;
        }
        self.mDriver.holdManagerAgain();
        sp<IBinder> manager = self.proxyForHandle(0, self.generation(), false);
        if (manager->linkToDeath(self.mManagerWatch) != NO_ERROR) self.mWatchingManager.store(false);
        std::vector<Publication> again;
        {
            std::lock_guard<std::mutex> lock(self.mPublishLock);
            again = self.mPublished;
        }
        publishAgain(again, "context manager");
        return nullptr;
    }
    std::fprintf(stderr,
                 "hostbinder: no context manager answered within %d s; the names published "
                 "before are not published again\n",
                 kManagerWaitMs / 1000);
    self.mWatchingManager.store(false);
    return nullptr;
}

void ProcessStateImpl::queueObituary(const sp<BpBinder>& proxy) {
    {
        std::lock_guard<std::mutex> lock(mNoticeLock);
        mNotices.push_back(proxy);
        mNoticeCount.fetch_add(1);
    }
    os::eventSignal(mNoticeFd);
    // Pool threads of a live hub wait on their connections: the hub wakes
    // one. Without a hub they watch the notice descriptor themselves.
    uint64_t generation = mDriver.generation();
    if (generation != 0) mDriver.wakePool(generation);
}

bool ProcessStateImpl::runLocalNotice() {
    // Pool threads look after every piece of work: no lock and no read of
    // the descriptor when nothing is queued.
    if (mNoticeCount.load() == 0) return false;
    if (!os::eventTake(mNoticeFd)) return false;
    sp<BpBinder> proxy;
    {
        std::lock_guard<std::mutex> lock(mNoticeLock);
        if (mNotices.empty()) return false;
        proxy = mNotices.front();
        mNotices.pop_front();
        mNoticeCount.fetch_sub(1);
    }
    proxy->sendObituary();
    return true;
}

void ProcessStateImpl::startPool() {
    if (!mPoolStarted.exchange(true)) spawnPooled(true);
}

namespace {

// Whether the last thread asked for was refused: said once for each spell.
std::atomic<bool> sThreadless{false};

}  // namespace

bool startServingThread(void* (*main)(void*), void* arg, const char* name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kServingStack);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, main, arg);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        if (!sThreadless.exchange(true)) {
            std::fprintf(stderr, "hostbinder: cannot start a thread to serve calls: %s\n",
                         std::strerror(err));
        }
        return false;
    }
    sThreadless.store(false);
    if (name != nullptr) pthread_setname_np(thread, name);
    pthread_detach(thread);
    return true;
}

bool ProcessStateImpl::startThread(void* (*main)(void*), void* arg, const char* name) {
    return startServingThread(main, arg, name);
}

void ProcessStateImpl::serveWith(std::unique_ptr<ThreadDriver> driver) {
    android::serveWith(std::move(driver));
}

namespace {

void* poolThreadMain(void* isMain) {
    IPCThreadState::self()->joinThreadPool(isMain != nullptr);
    return nullptr;
}

}  // namespace

void ProcessStateImpl::spawnPooled(bool isMain) {
    // A hub counts only the pool threads registered with it; those still in
    // a call of an earlier hub are ours too, so the bound is kept here.
    size_t count = mPoolThreads.load();
    do {
        if (!isMain && count >= mDriver.maxThreads()) return;
    } while (!mPoolThreads.compare_exchange_weak(count, count + 1));
    // Without a thread the work waits for the pool threads there are (the
    // hub asks again for the next); the process goes on.
    if (!startServingThread(poolThreadMain, isMain ? this : nullptr, nullptr)) {
        mPoolThreads--;
        if (isMain) mPoolStarted.store(false);
    }
}

status_t ProcessStateImpl::setMaxThreads(size_t max) {
    return mDriver.setMaxThreads(max);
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
