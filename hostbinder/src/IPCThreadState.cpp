/*
 * The host binder's IPC core: which thread runs what.
 *
 * - A process writes every frame to the hub on its one process connection,
 *   under ProcessStateImpl's connection lock, whatever thread writes it. So
 *   the hub sees a process's calls, replies and reference releases in the
 *   order the process made them.
 * - Each thread that calls or serves has its own thread connection and reads
 *   only from it. A caller writes its transaction and then blocks reading its
 *   thread connection (waitForReply). While it waits, the hub may hand it a
 *   transaction whose chain of callers includes it (a callback from inside
 *   its own call): it runs that transaction right there, inside its
 *   transact(), replies, and goes back to waiting.
 * - Pool threads (startThreadPool, hub requests to spawn one more,
 *   joinThreadPool) block in joinThreadPool on their thread connection alone
 *   (without a hub, on the process's local notice descriptor). They run
 *   incoming transactions that no waiting thread takes, death notices
 *   (binderDied) and the hub's node releases (the destructors of local
 *   objects whose last remote holder went): the hub hands such work to pool
 *   threads only. A notice the process queues for itself (a link after its
 *   hub ended) asks the hub to hand a pool thread a no-op, which wakes it to
 *   run the notice. So a process that starts no pool thread never runs a
 *   death notice.
 * - Handle releases are written by whichever thread drops the last strong
 *   reference to a proxy (~BpBinder), at once; a proxy of an ended hub
 *   writes nothing.
 * - When the hub ends, the thread that finds it out runs hubLost: a caller
 *   inside transact() (its read or write failed), a pool thread, or a thread
 *   whose connection to a new hub failed. That thread marks every proxy dead,
 *   queues their linked notices for the pool, and runs the destructors of the
 *   local objects that only the hub's peers held. Pool threads then wait for
 *   a new hub and register again.
 * - Four locks, each for its own table and never one while another is held:
 *   the connection lock (the process connection: opening and writing), the
 *   table lock (proxies by handle and local objects sent out), the publish
 *   lock (names to publish again on a new hub) and the notice lock (local
 *   notices). A proxy's own lock (its recipients) is taken with none of them.
 * - No host-binder lock is held while onTransact, binderDied or a destructor
 *   triggered by a release runs.
 */
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>

#include <algorithm>
#include <cstring>

#include "Greeting.h"
#include "Internal.h"
#include "Os.h"

namespace android {

using namespace hostbinder;

class IPCThreadStateImpl {
public:
    IPCThreadStateImpl() : mCallingPid(os::selfPid()), mCallingUid(os::selfUid()) {}
    ~IPCThreadStateImpl() { closeConnection(); }

    status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
    void joinThreadPool();

    pid_t mCallingPid;
    uid_t mCallingUid;

private:
    status_t ensureConnection(bool looper);
    status_t threadConnectFailed(uint64_t generation);
    void closeConnection();
    void connectionLost();
    status_t waitForReply(Parcel* reply);
    // Runs one frame that is not the awaited reply.
    void handleIncoming(const FrameView& frame);
    void executeTransaction(const FrameView& frame);
    status_t sendReply(status_t status, const Parcel& reply);
    // Builds a frame in mOut: the fixed part, then the parcel's data and
    // object offsets when there is a parcel, counting its local sends.
    status_t buildFrame(uint32_t type, const void* fixed, size_t fixedSize, const Parcel* parcel);
    status_t writeOut();
    void workDone();
    // Appends the parcel's data and offsets to a frame, counting local sends.
    status_t encodeParcel(const Parcel& parcel, std::vector<uint8_t>* out);
    status_t decodeParcel(const uint8_t* payload, size_t payloadSize, uint32_t dataSize,
                          uint32_t objectCount, uint64_t msgId, Parcel* out);

    int mFd = -1;
    // The thread connection's frames, one read for each when it is all there.
    FrameReader mIn;
    // The frame being sent, kept from one to the next so a small one costs
    // no allocation.
    std::vector<uint8_t> mOut;
    uint64_t mGeneration = 0;
    uint32_t mThreadNo = 0;
    bool mLooper = false;
};

status_t IPCThreadStateImpl::ensureConnection(bool looper) {
    ProcessStateImpl& ps = processImpl();
    // The common case, without the connection lock: this thread's connection
    // is of the hub in use (the write checks it again, under the lock).
    if (mFd >= 0 && mLooper == looper && mGeneration == ps.generation()) return NO_ERROR;
    uint64_t generation = ps.connect(false);
    if (generation == 0) {
        closeConnection();
        return DEAD_OBJECT;
    }
    if (mFd >= 0 && mGeneration == generation && mLooper == looper) return NO_ERROR;
    closeConnection();
    int fd = os::connectHub(ps.socketPath(), kWelcomeWaitMs);
    if (fd < 0) return threadConnectFailed(generation);
    uint32_t threadNo = ps.nextThreadNo();
    mIn = FrameReader();
    if (greetAsThread(fd, ps.procId(), threadNo, looper, kWelcomeWaitMs, &mIn) != 0) {
        os::closeFd(fd);
        return threadConnectFailed(generation);
    }
    mFd = fd;
    mGeneration = generation;
    mThreadNo = threadNo;
    mLooper = looper;
    // The first thread on a new hub publishes again what the process had
    // published on the one before.
    ps.republish(generation);
    return NO_ERROR;
}

status_t IPCThreadStateImpl::threadConnectFailed(uint64_t generation) {
    // The hub may have ended before any thread read its end: then no read
    // would ever mark the proxies dead, and no notice would run.
    processImpl().checkHub(generation);
    return DEAD_OBJECT;
}

void IPCThreadStateImpl::closeConnection() {
    os::closeFd(mFd);
    mFd = -1;
    mIn = FrameReader();
    mGeneration = 0;
}

void IPCThreadStateImpl::connectionLost() {
    uint64_t generation = mGeneration;
    closeConnection();
    // A thread connection ends only with its hub.
    processImpl().hubLost(generation);
}

status_t IPCThreadStateImpl::encodeParcel(const Parcel& parcel, std::vector<uint8_t>* out) {
    const auto& objects = ParcelAccess::objects(parcel);
    const auto& refs = ParcelAccess::refs(parcel);
    const size_t dataSize = parcel.dataSize();
    const size_t base = out->size();
    out->resize(base + dataSize + objects.size() * sizeof(uint32_t));
    if (dataSize) std::memcpy(out->data() + base, parcel.data(), dataSize);
    uint8_t* offsets = out->data() + base + dataSize;
    for (size_t i = 0; i < objects.size(); ++i) {
        FlatObject expected, actual;
        ParcelAccess::flatten(refs[i], &expected);
        if (objects[i] + sizeof actual > dataSize) return BAD_VALUE;
        std::memcpy(&actual, parcel.data() + objects[i], sizeof actual);
        // The data over an object was overwritten: refuse rather than guess.
        if (std::memcmp(&expected, &actual, sizeof actual) != 0) return BAD_VALUE;
        if (BpBinder* proxy = refs[i]->remoteBinder()) {
            // A handle of an earlier hub names nothing on this one.
            if (proxy->handle() != 0 && proxy->mGeneration != mGeneration) return DEAD_OBJECT;
        }
        uint32_t offset = static_cast<uint32_t>(objects[i]);
        std::memcpy(offsets + i * sizeof offset, &offset, sizeof offset);
    }
    // Counted only once every object passed.
    for (size_t i = 0; i < objects.size(); ++i) {
        BBinder* local = refs[i]->remoteBinder() == nullptr ? refs[i]->localBinder() : nullptr;
        if (local != nullptr && !processImpl().noteSent(local, mGeneration)) return DEAD_OBJECT;
    }
    return NO_ERROR;
}

status_t IPCThreadStateImpl::buildFrame(uint32_t type, const void* fixed, size_t fixedSize,
                                        const Parcel* parcel) {
    mOut.resize(sizeof(FrameHeader) + fixedSize);
    std::memcpy(mOut.data() + sizeof(FrameHeader), fixed, fixedSize);
    if (parcel != nullptr) {
        status_t err = encodeParcel(*parcel, &mOut);
        if (err != NO_ERROR) return err;
    }
    FrameHeader header{static_cast<uint32_t>(mOut.size()), type};
    std::memcpy(mOut.data(), &header, sizeof header);
    return NO_ERROR;
}

status_t IPCThreadStateImpl::writeOut() {
    status_t err = processImpl().writeFrame(mOut, mGeneration);
    // A large parcel's room is given back; a small one's is kept.
    if (mOut.capacity() > size_t{64} * 1024) std::vector<uint8_t>().swap(mOut);
    return err;
}

status_t IPCThreadStateImpl::decodeParcel(const uint8_t* payload, size_t payloadSize,
                                          uint32_t dataSize, uint32_t objectCount, uint64_t msgId,
                                          Parcel* out) {
    ParcelView view;
    if (checkParcelPayload(payload, payloadSize, dataSize, objectCount, &view) !=
        PayloadCheck::Ok) {
        return FAILED_TRANSACTION;
    }
    ProcessStateImpl& ps = processImpl();
    std::vector<size_t> offsets;
    std::vector<sp<IBinder>> refs;
    offsets.reserve(objectCount);
    refs.reserve(objectCount);
    for (size_t i = 0; i < objectCount; ++i) {
        FlatObject obj = objectAt(view, i);
        sp<IBinder> ref;
        if (obj.kind == OBJECT_LOCAL) {
            ref = ps.localNode(obj.value);
        } else if (obj.kind == OBJECT_HANDLE && obj.value <= INT32_MAX) {
            ref = ps.proxyForHandle(static_cast<int32_t>(obj.value), mGeneration, true);
        }
        if (ref == nullptr) continue;  // the hub named nothing this process has
        offsets.push_back(view.offsetAt(i));
        refs.push_back(ref);
    }
    if (out != nullptr) {
        ParcelAccess::adopt(*out, view.data, view.dataSize, std::move(offsets), std::move(refs));
    }
    // The parcel now holds every object it names: the hub may let go of them.
    if (objectCount > 0) {
        Ack ack{msgId};
        ps.writeFrame(makeFrame(MSG_ACK, ack), mGeneration);
    }
    return NO_ERROR;
}

status_t IPCThreadStateImpl::transact(int32_t handle, uint32_t code, const Parcel& data,
                                      Parcel* reply, uint32_t flags) {
    if (ensureConnection(mLooper) != NO_ERROR) return DEAD_OBJECT;
    TxnHeader header{mThreadNo, handle, code, flags, static_cast<uint32_t>(data.dataSize()),
                     static_cast<uint32_t>(ParcelAccess::objects(data).size())};
    status_t err = buildFrame(MSG_TRANSACTION, &header, sizeof header, &data);
    if (err != NO_ERROR) return err;
    if (writeOut() != NO_ERROR) return DEAD_OBJECT;
    if (flags & IBinder::FLAG_ONEWAY) return NO_ERROR;
    return waitForReply(reply);
}

status_t IPCThreadStateImpl::waitForReply(Parcel* reply) {
    for (;;) {
        FrameView frame;
        if (readFrame(mFd, &mIn, &frame) <= 0) {
            connectionLost();
            return DEAD_OBJECT;
        }
        if (frame.type() != MSG_DELIVER_REPLY) {
            handleIncoming(frame);
            continue;
        }
        DeliverReply d;
        if (!frame.fixed(&d)) return FAILED_TRANSACTION;
        const uint8_t* payload = frame.body() + sizeof d;
        size_t payloadSize = frame.bodySize() - sizeof d;
        Parcel scratch;
        status_t err = decodeParcel(payload, payloadSize, d.dataSize, d.objectCount, d.msgId,
                                    reply != nullptr ? reply : &scratch);
        if (err != NO_ERROR) return err;
        if (reply != nullptr) reply->setDataPosition(0);
        return d.status;
    }
}

void IPCThreadStateImpl::handleIncoming(const FrameView& frame) {
    const size_t bodySize = frame.bodySize();
    ProcessStateImpl& ps = processImpl();
    switch (frame.type()) {
        case MSG_DELIVER_TXN:
            executeTransaction(frame);
            break;
        case MSG_DEATH_NOTICE: {
            DeathNotice d;
            if (bodySize != sizeof d || !frame.fixed(&d)) break;
            if (d.hubFlags & HUB_SPAWN_LOOPER) ps.spawnPooled(false);
            if (sp<BpBinder> proxy = ps.existingProxy(d.handle)) proxy->sendObituary();
            workDone();
            break;
        }
        case MSG_NOOP: {
            Noop d;
            if (bodySize != sizeof d || !frame.fixed(&d)) break;
            if (d.hubFlags & HUB_SPAWN_LOOPER) ps.spawnPooled(false);
            while (ps.runLocalNotice()) {
            }
            workDone();
            break;
        }
        case MSG_NODE_RELEASE: {
            NodeRelease d;
            if (bodySize != sizeof d || !frame.fixed(&d)) break;
            if (d.hubFlags & HUB_SPAWN_LOOPER) ps.spawnPooled(false);
            ps.nodeReleased(d.nodeId, d.count);
            workDone();
            break;
        }
        default:
            break;  // nothing else is sent to a thread; ignore what is not ours
    }
}

void IPCThreadStateImpl::executeTransaction(const FrameView& frame) {
    DeliverTxn d;
    if (!frame.fixed(&d)) return;
    ProcessStateImpl& ps = processImpl();
    if (d.hubFlags & HUB_SPAWN_LOOPER) ps.spawnPooled(false);
    // The frame is read here and not after: the call may read the next one.
    const uint8_t* payload = frame.body() + sizeof d;
    size_t payloadSize = frame.bodySize() - sizeof d;
    Parcel data, reply;
    status_t err = decodeParcel(payload, payloadSize, d.dataSize, d.objectCount, d.msgId, &data);
    // Held for the whole call: the call may drop every other reference.
    sp<BBinder> target = ps.localNode(d.target);
    if (err == NO_ERROR) {
        if (target == nullptr) {
            err = DEAD_OBJECT;
        } else {
            pid_t savedPid = mCallingPid;
            uid_t savedUid = mCallingUid;
            mCallingPid = d.callingPid;
            mCallingUid = d.callingUid;
            err = target->transact(d.code, data, &reply, d.flags);
            mCallingPid = savedPid;
            mCallingUid = savedUid;
        }
    }
    if (d.flags & IBinder::FLAG_ONEWAY) {
        workDone();
    } else {
        sendReply(err, reply);
    }
}

status_t IPCThreadStateImpl::sendReply(status_t status, const Parcel& reply) {
    ReplyHeader header{mThreadNo, status, 0, 0};
    status_t err = NO_ERROR;
    if (status == NO_ERROR) {
        header.dataSize = static_cast<uint32_t>(reply.dataSize());
        header.objectCount = static_cast<uint32_t>(ParcelAccess::objects(reply).size());
        err = buildFrame(MSG_REPLY, &header, sizeof header, &reply);
    }
    if (status != NO_ERROR || err != NO_ERROR) {
        header = ReplyHeader{mThreadNo, status != NO_ERROR ? status : err, 0, 0};
        buildFrame(MSG_REPLY, &header, sizeof header, nullptr);
    }
    return writeOut();
}

void IPCThreadStateImpl::workDone() {
    ThreadOnly msg{mThreadNo, 0};
    processImpl().writeFrame(makeFrame(MSG_WORK_DONE, msg), mGeneration);
}

void IPCThreadStateImpl::joinThreadPool() {
    ProcessStateImpl& ps = processImpl();
    for (;;) {
        if (ensureConnection(true) != NO_ERROR) {
            // No hub: serve local notices and look again now and then.
            if (os::waitReadable(ps.noticeFd(), -1, 100) & 1) ps.runLocalNotice();
            continue;
        }
        // Notices queued while this thread was away; later ones come with a
        // MSG_NOOP from the hub, so the thread waits on its connection alone.
        while (ps.runLocalNotice()) {
        }
        FrameView frame;
        if (readFrame(mFd, &mIn, &frame) <= 0) {
            connectionLost();
            continue;
        }
        handleIncoming(frame);
    }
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

// Reference releases are written to the hub's connection when the last
// reference goes, on the thread that drops it, so nothing is left pending.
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
