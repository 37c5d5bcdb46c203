/*
 * The host binder's IPC core: transact, the one wait for a reply, the one
 * dispatcher of what comes in, the calling identity and the pool loop. What
 * carries the calls is this thread's driver (Driver.h): the hub with its
 * lanes (HubDriver.cpp). This file knows no frame and no lane.
 *
 * Which thread runs what:
 *
 *   thread          made by                      blocks on
 *   caller          the user                     its driver's next() in waitForResponse: its
 *                                                thread connection, or the lane of its call
 *                                                (and, once the peer said so, the connection)
 *   pool thread     startThreadPool, a spawn     next() in joinThreadPool; without a hub, the
 *                   request, joinThreadPool      notice descriptor (bounded, to look again)
 *   lane thread     the hub driver, for each     next() in serveUntilEnd: its serving end;
 *                   serving end it is given      mServingRoom before each call it serves;
 *                                                its writes to its caller, at most 5 s each,
 *                                                holding no serving room
 *   any thread      dropping a proxy's last      the connection lock, to write the release
 *                   reference, linking a death
 *
 *   A caller runs what its wait yields right there, inside its transact():
 *   a call nested in its own (a callback, either way), then waits on. Pool
 *   threads run calls no waiting thread takes, death notices (binderDied)
 *   and node releases (destructors of local objects whose last remote
 *   holder went): the hub hands such work to pool threads only, so a
 *   process that starts no pool thread never runs a death notice. A notice
 *   the process queues for itself (a link after its hub ended) asks the
 *   driver to wake a pool thread (wakePool).
 *
 * Locks, each taken alone (never one while another is held), none held
 * while onTransact, binderDied or a destructor triggered by a release runs:
 *
 *   lock                                   guards
 *   HubProcessDriver::mConnLock            the process connection: opening, the greeting, writing
 *   ProcessStateImpl::mTableLock           proxies by handle, local objects sent out
 *   ProcessStateImpl::mPublishLock         names to publish again on a new hub
 *   ProcessStateImpl::mNoticeLock          local notices (their count is an atomic, read
 *                                          without it)
 *   GrantTable::mLock                      grants, granted handles, serving ends (a
 *                                          thread's last grant found is its own, checked
 *                                          against the table's atomic version)
 *   ProcessStateImpl::mServingLock         a lane thread's wait for room among the calls
 *     + condition mServingRoom             served at once (the count is an atomic; the
 *                                          end of a call locks only when one waits)
 *   BpBinder::mLock (each proxy's)         its death recipients
 *
 *   While a process greets a hub (up to kWelcomeWaitMs) it holds mConnLock:
 *   every writer of the process waits, and then finds the connection of its
 *   generation gone (DEAD_OBJECT); callers wanting a connection wait for the
 *   greeting's outcome. Thread greetings are on the thread's own connection
 *   and hold no lock.
 *
 * Descriptors, and who may close or shut them down:
 *
 *   descriptor                             closed by                          shut down by
 *   process connection                     HubProcessDriver::close (the       -
 *                                          thread that finds the hub gone)
 *   a thread connection                    its thread                         -
 *   descriptors that came with frames      its thread (unclaimed: at once)    -
 *   a lane's calling end                   its thread (a new lane to the      -
 *                                          same process, the hub's end)
 *   a lane's serving end                   its lane thread, through           driverLost (GrantTable::
 *                                          GrantTable::servingEnded           reset), any thread; the
 *                                                                             owner then sees the end
 *   the notice descriptor                  never                              -
 *
 * When the driver ends, the thread that finds it out runs driverLost: a
 * caller (its read or write failed), a pool thread, or a thread whose
 * connection to a new hub failed. It marks every proxy dead, queues their
 * linked notices for the pool, shuts the serving ends down and runs the
 * destructors of the local objects that only the driver's peers held. Pool
 * threads then wait for a new hub and register again.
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
    void joinThreadPool();
    void serveUntilEnd(bool waitForRoom);
    static IPCThreadStateImpl& of(IPCThreadState* state) { return *state->mImpl; }
    ThreadDriver& driver() { return *mDriver; }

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
    // The serving slot taken for the command about to run: a call gives it
    // back once it has run, before its reply is written (a peer slow to
    // read holds no slot).
    bool mHoldsSlot = false;

    status_t waitForResponse(Parcel* reply);
    // The one dispatcher of what the driver yields, in a wait or in a loop.
    void executeCommand(Incoming& in);
    // executeCommand for a thread between calls, within the serving slots.
    void serve(Incoming& in, bool waitForRoom);
};

status_t IPCThreadStateImpl::transact(int32_t handle, uint32_t code, const Parcel& data,
                                      Parcel* reply, uint32_t flags) {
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

status_t IPCThreadStateImpl::waitForResponse(Parcel* reply) {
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

void IPCThreadStateImpl::executeCommand(Incoming& in) {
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
            const bool slot = std::exchange(mHoldsSlot, false);
            if (err == NO_ERROR) {
                CallingIdentity identity(*this, in.senderPid, in.senderEuid);
                err = in.target->transact(in.code, *in.data, &reply, in.flags);
            }
            if (slot) processImpl().endServing();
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

void IPCThreadStateImpl::joinThreadPool() {
    ProcessStateImpl& ps = processImpl();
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
            serve(in, false);
        }
    }
}

void IPCThreadStateImpl::serve(Incoming& in, bool waitForRoom) {
    ProcessStateImpl& ps = processImpl();
    ps.beginServing(waitForRoom);
    mHoldsSlot = true;
    executeCommand(in);
    if (std::exchange(mHoldsSlot, false)) ps.endServing();
}

void IPCThreadStateImpl::serveUntilEnd(bool waitForRoom) {
    for (;;) {
        Incoming in;
        mDriver->next(&in);
        if (in.kind == Incoming::Kind::End) return;
        serve(in, waitForRoom);
    }
}

ThreadDriver& threadDriver() { return IPCThreadStateImpl::of(IPCThreadState::self()).driver(); }

void serveUntilEnd(bool waitForRoom) {
    IPCThreadStateImpl::of(IPCThreadState::self()).serveUntilEnd(waitForRoom);
}

// ---- IPCThreadState ----

IPCThreadState::IPCThreadState() : mImpl(new IPCThreadStateImpl()) {}
IPCThreadState::~IPCThreadState() = default;

IPCThreadState* IPCThreadState::self() {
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

void IPCThreadState::joinThreadPool(bool) {
    ProcessState::self();
    mImpl->joinThreadPool();
}

void IPCThreadState::stopProcess(bool) {}

status_t IPCThreadState::transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    ProcessState::self();
    return mImpl->transact(handle, code, data, reply, flags);
}

void IPCThreadState::shutdown() {}

}  // namespace android
