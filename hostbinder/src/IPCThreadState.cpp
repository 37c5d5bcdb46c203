/*
 * The host binder's IPC core: transact, the one wait for a reply, the one
 * dispatcher of what comes in, the calling identity and the pool loop. What
 * carries the calls is this thread's driver (Driver.h): the hub with its
 * lanes (HubDriver.cpp) or the kernel's binder device (KernelDriver.cpp).
 * This file knows no frame, no lane and no device; each driver's file has
 * its own table of threads, locks and descriptors.
 *
 * Which thread runs what:
 *
 *   thread          made by                      blocks on
 *   caller          the user                     its driver's next() in waitForResponse
 *   pool thread     startThreadPool, a spawn     next() in joinThreadPool; without a
 *                   request, joinThreadPool      driver, the notice descriptor (bounded,
 *                                                to look again)
 *   a driver's      the driver (serveWith), for  next() in serveWith
 *   own thread      one source of calls
 *   manager watch   the service manager's death  a ping of handle 0 every kManagerPollMs, for
 *                   (a process that published,   at most kManagerWaitMs; then it publishes
 *                   on the kernel's driver)      again and ends
 *   any thread      dropping a proxy's last      the driver's write of the release
 *                   reference, linking a death
 *
 *   A caller runs what its wait yields right there, inside its transact():
 *   a call nested in its own (a callback, either way), then waits on. Pool
 *   threads run calls no waiting thread takes, death notices (binderDied)
 *   and node releases (destructors of local objects whose last remote
 *   holder went): the drivers hand such work to pool threads only, so a
 *   process that starts no pool thread never runs a death notice. A notice
 *   the process queues for itself (a link after its driver ended) asks the
 *   driver to wake a pool thread (wakePool).
 *
 * The core's locks, each taken alone (never one while another is held, nor
 * a driver's), none held while onTransact, binderDied or a destructor
 * triggered by a release runs:
 *
 *   lock                                   guards
 *   ProcessStateImpl::mTableLock           proxies by handle, local objects sent out
 *   ProcessStateImpl::mPublishLock         names to publish again on a new hub
 *   ProcessStateImpl::mNoticeLock          local notices (their count is an atomic, read
 *                                          without it)
 *   BpBinder::mLock (each proxy's)         its death recipients
 *
 * Descriptors of the core: the notice descriptor, closed never.
 *
 * When the driver ends, the thread that finds it out runs driverLost: a
 * caller (its read or write failed), a pool thread, or a thread whose
 * connection to a new hub failed. The driver closes first (and drops its
 * own books); the core then marks every proxy dead, queues their linked
 * notices for the pool and runs the destructors of the local objects that
 * only the driver's peers held. Pool threads then wait for a new driver and
 * register again.
 */
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>

#include <cstdio>
#include <utility>

#include "Internal.h"
#include "Os.h"

namespace android {

namespace os = hostbinder::os;

class IPCThreadStateImpl {
public:
    IPCThreadStateImpl()
        : mDriver(processDriver().newThread()),
          mCallingPid(os::selfPid()),
          mCallingUid(os::selfUid()) {}

    status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
    void joinThreadPool(bool isMain);
    void serveWith(std::unique_ptr<ThreadDriver> driver);
    static IPCThreadStateImpl& of(IPCThreadState* state) { return *state->mImpl; }

    // Who the call being served came from, for as long as it runs.
    class CallingIdentity {
    public:
        CallingIdentity(IPCThreadStateImpl& state, pid_t pid, uid_t uid)
            : mState(state), mPid(state.mCallingPid), mUid(state.mCallingUid) {
            state.mCallingPid = pid;
            state.mCallingUid = uid;
        }
        ~CallingIdentity() {
            mState.mCallingPid = mPid;
            mState.mCallingUid = mUid;
        }
        CallingIdentity(const CallingIdentity&) = delete;
        CallingIdentity& operator=(const CallingIdentity&) = delete;

    private:
        IPCThreadStateImpl& mState;
        const pid_t mPid;
        const uid_t mUid;
    };

    std::unique_ptr<ThreadDriver> mDriver;
    pid_t mCallingPid;
    uid_t mCallingUid;

private:
    // Calls this thread waits for, nested in one another.
    size_t mWaits = 0;

    status_t waitForResponse(Parcel* reply);
    // The one dispatcher of what the driver yields, in a wait or in a loop.
    void executeCommand(Incoming& in);
};

[[gnu::hot]] status_t IPCThreadStateImpl::transact(int32_t handle, uint32_t code,
                                                   const Parcel& data, Parcel* reply,
                                                   uint32_t flags) {
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    if (!oneway && mWaits >= kMaxNesting) {
        std::fprintf(stderr,
                     "hostbinder: a call inside %zu nested calls is refused "
                     "(FAILED_TRANSACTION)\n",
                     kMaxNesting);
        return FAILED_TRANSACTION;
    }
    status_t err = mDriver->writeTransaction(handle, code, flags, data);
    if (err != NO_ERROR || oneway) return err;
    ++mWaits;
    err = waitForResponse(reply);
    --mWaits;
    return err;
}

[[gnu::hot]] status_t IPCThreadStateImpl::waitForResponse(Parcel* reply) {
    for (;;) {
        Incoming in;
        in.reply = reply;
        mDriver->next(&in);
        switch (in.kind) {
            case Incoming::Kind::Reply:
                return in.status;
            case Incoming::Kind::End:
                return DEAD_OBJECT;
            default:
                executeCommand(in);
                break;
        }
    }
}

[[gnu::hot]] void IPCThreadStateImpl::executeCommand(Incoming& in) {
    if (in.spawnLooper) processImpl().spawnPooled(false);
    // Held until the driver has the notice done: a recipient that dropped the
    // proxy has its release written after that, never before.
    sp<BpBinder> noticed;
    switch (in.kind) {
        case Incoming::Kind::Transaction: {
            const bool oneway = (in.flags & IBinder::FLAG_ONEWAY) != 0;
            Parcel reply;
            status_t err = in.status;
            if (err == NO_ERROR && in.target == nullptr) err = DEAD_OBJECT;
            if (err == NO_ERROR) {
                CallingIdentity identity(*this, in.senderPid, in.senderEuid);
                err = in.target->transact(in.code, *in.data, &reply, in.flags);
            }
            if (oneway) {
                mDriver->finished(in);
            } else {
                mDriver->writeReply(err, reply);
            }
            return;
        }
        case Incoming::Kind::DeathNotice:
            noticed = processImpl().existingProxy(in.handle);
            if (noticed != nullptr) noticed->sendObituary();
            break;
        case Incoming::Kind::NodeRefs:
            processImpl().nodeRefs(in.node, in.refOp, in.count);
            break;
        case Incoming::Kind::Nothing:
            while (processImpl().runLocalNotice()) {
            }
            break;
        case Incoming::Kind::Reply:
        case Incoming::Kind::End:
            return;
    }
    mDriver->finished(in);
}

void IPCThreadStateImpl::joinThreadPool(bool isMain) {
    ProcessStateImpl& ps = processImpl();
    // A thread that is not the main one was started for the driver's request.
    mDriver->joinPool(!isMain);
    for (;;) {
        if (mDriver->attach(true) != NO_ERROR) {
            // No driver: serve local notices and look again now and then.
            if (os::waitReadable(ps.noticeFd(), -1, 100) & 1) ps.runLocalNotice();
            continue;
        }
        // Attached, the thread stays on its driver until the driver ends.
        for (;;) {
            // Notices queued while this thread was away; later ones come with a
            // wake-up from the driver, so the thread waits on its driver alone.
            while (ps.runLocalNotice()) {
            }
            Incoming in;
            mDriver->next(&in);
            if (in.kind == Incoming::Kind::End) break;
            executeCommand(in);
        }
    }
}

void IPCThreadStateImpl::serveWith(std::unique_ptr<ThreadDriver> driver) {
    mDriver = std::move(driver);
    for (;;) {
        Incoming in;
        mDriver->next(&in);
        if (in.kind == Incoming::Kind::End) return;
        executeCommand(in);
    }
}

void serveWith(std::unique_ptr<ThreadDriver> driver) {
    IPCThreadStateImpl::of(IPCThreadState::self()).serveWith(std::move(driver));
}

// ---- IPCThreadState ----

IPCThreadState::IPCThreadState() : mImpl(new IPCThreadStateImpl()) {}
IPCThreadState::~IPCThreadState() = default;

[[gnu::hot]] IPCThreadState* IPCThreadState::self() {
    static thread_local IPCThreadState sState;
    return &sState;
}

IPCThreadState* IPCThreadState::selfOrNull() { return self(); }

sp<ProcessState> IPCThreadState::process() { return ProcessState::self(); }

status_t IPCThreadState::clearLastError() { return NO_ERROR; }

pid_t IPCThreadState::getCallingPid() const { return mImpl->mCallingPid; }
uid_t IPCThreadState::getCallingUid() const { return mImpl->mCallingUid; }

int64_t IPCThreadState::clearCallingIdentity() {
    int64_t token = (static_cast<int64_t>(mImpl->mCallingUid) << 32) |
                    static_cast<uint32_t>(mImpl->mCallingPid);
    mImpl->mCallingPid = os::selfPid();
    mImpl->mCallingUid = os::selfUid();
    return token;
}

void IPCThreadState::restoreCallingIdentity(int64_t token) {
    mImpl->mCallingUid = static_cast<uid_t>(static_cast<uint64_t>(token) >> 32);
    mImpl->mCallingPid = static_cast<pid_t>(token & 0xffffffff);
}

// Reference releases are written to the driver when the last reference goes,
// on the thread that drops it, so nothing is left pending.
void IPCThreadState::flushCommands() {}

void IPCThreadState::joinThreadPool(bool isMain) {
    ProcessState::self();
    mImpl->joinThreadPool(isMain);
}

void IPCThreadState::stopProcess(bool) {}

[[gnu::hot]] status_t IPCThreadState::transact(int32_t handle, uint32_t code, const Parcel& data,
                                               Parcel* reply, uint32_t flags) {
    // The process is made once; after that a call does not count a
    // reference on it each time.
    static const bool sProcess = ProcessState::self() != nullptr;
    (void)sProcess;
    return mImpl->transact(handle, code, data, reply, flags);
}

void IPCThreadState::shutdown() {}

}  // namespace android
