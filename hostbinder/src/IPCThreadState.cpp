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
 * - Lanes take two-way calls without objects off the hub. A thread's first
 *   call to a process goes through the hub, whose reply brings the thread a
 *   lane (a socket pair the hub made) and says the handle is granted; the
 *   delivered call brought the serving process the other end, which gets a
 *   thread of its own (serveLaneEnd), and the grant. On a lane the two
 *   threads hold one conversation: a call, the calls nested in it either
 *   way, its reply. What must still go through the hub from inside it (a
 *   call with objects, to a third process, a reply with objects) is first
 *   announced on the lane (LANE_VIA_HUB), so the waiting thread reads its
 *   hub connection too, and names the lane, so the hub routes what comes
 *   back to that thread. The waiting thread takes such a call only while it
 *   waits on that lane. A lane that ends while its thread waits is the
 *   death of its peer: DEAD_OBJECT at once; notices still come from the hub.
 * - mLaneLock (ProcessStateImpl) guards grants and serving ends, taken alone.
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
    ~IPCThreadStateImpl() {
        closeConnection();
        for (int fd : mInFds) os::closeFd(fd);
    }

    status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
    void joinThreadPool();
    // The thread made for a lane's serving end: serves its calls until it ends.
    void serveLane(const std::shared_ptr<LaneEnd>& lane);
    static IPCThreadStateImpl& of(IPCThreadState* state) { return *state->mImpl; }

    pid_t mCallingPid;
    uid_t mCallingUid;

private:
    // What the thread is inside of, innermost last.
    struct Context {
        enum Kind { HubServe, LaneServe, LaneWait } kind;
        LaneEnd* lane;
        // LaneWait: the peer said what comes back may come through the hub.
        // LaneServe: this thread said so to the waiting peer.
        bool viaHub;
    };

    status_t ensureConnection(bool looper);
    status_t threadConnectFailed(uint64_t generation);
    void closeConnection();
    void connectionLost();
    status_t waitForReply(Parcel* reply, int32_t handle);
    // Runs one frame that is not the awaited reply.
    void handleIncoming(const FrameView& frame);
    void executeTransaction(const FrameView& frame);
    status_t sendReply(status_t status, const Parcel& reply, uint32_t replyFlags = 0);
    int readHubFrame(FrameView* frame);
    int takeFd();
    void dropUnclaimedFds();
    void adoptLane(const DeliverReply& d);

    // Lanes.
    Context* innermostServing();
    LaneEnd* laneFor(int32_t handle);
    status_t laneCall(LaneEnd& lane, int32_t handle, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags);
    status_t laneWait(LaneEnd& lane, Parcel* reply);
    // Serves one LANE_TXN; false when the lane broke.
    bool serveLaneTxn(LaneEnd& lane, const FrameView& frame);
    // Says on the lane of `serving` that what comes back may come through the hub.
    bool announceViaHub(Context& serving);
    bool writeLane(LaneEnd& lane, const std::vector<uint8_t>& frame);
    void closeLane(LaneEnd& lane);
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
    // Descriptors that came on the thread connection, for the frames that say so.
    std::vector<int> mInFds;
    // Calling ends, by the process each goes to.
    std::map<uint64_t, std::shared_ptr<LaneEnd>> mLanes;
    // A lane's thread: the serving end it reads.
    std::shared_ptr<LaneEnd> mServed;
    std::vector<Context> mContexts;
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
    uint32_t lane = mServed != nullptr && mServed->generation == generation ? mServed->id : 0;
    if (greetAsThread(fd, ps.procId(), threadNo, looper, kWelcomeWaitMs, &mIn, lane, &mInFds) !=
        0) {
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
    // The lanes of a hub end with it. A thread waiting on one, deeper in
    // this thread's stack, sees it closed.
    for (auto& [proc, lane] : mLanes) closeLane(*lane);
    mLanes.clear();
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
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    const bool withObjects = !ParcelAccess::objects(data).empty();
    if (!oneway && handle != 0 && !withObjects) {
        if (LaneEnd* lane = laneFor(handle)) return laneCall(*lane, handle, code, data, reply, flags);
    }
    // A two-way call from inside a lane's call names that lane: what it
    // brings back reaches the thread waiting there.
    uint32_t claim = 0;
    if (!oneway && handle != 0) {
        Context* serving = innermostServing();
        if (serving != nullptr && serving->kind == Context::LaneServe) {
            if (!announceViaHub(*serving)) return DEAD_OBJECT;
            claim = serving->lane->id;
        }
    }
    TxnHeader header{mThreadNo, handle, code, flags, static_cast<uint32_t>(data.dataSize()),
                     static_cast<uint32_t>(ParcelAccess::objects(data).size()), claim, 0};
    status_t err = buildFrame(MSG_TRANSACTION, &header, sizeof header, &data);
    if (err != NO_ERROR) return err;
    if (writeOut() != NO_ERROR) return DEAD_OBJECT;
    if (oneway) return NO_ERROR;
    return waitForReply(reply, handle);
}

int IPCThreadStateImpl::readHubFrame(FrameView* frame) {
    dropUnclaimedFds();
    // The hub sends a descriptor with a frame now and then; more than a few
    // waiting for their frames is no hub of ours.
    while (mInFds.size() > 2 * os::kMaxPassedFds) {
        os::closeFd(mInFds.front());
        mInFds.erase(mInFds.begin());
    }
    return readFrame(mFd, &mIn, frame, -1, &mInFds);
}

int IPCThreadStateImpl::takeFd() {
    if (mInFds.empty()) return -1;
    int fd = mInFds.front();
    mInFds.erase(mInFds.begin());
    return fd;
}

void IPCThreadStateImpl::dropUnclaimedFds() {
    // With every frame read handled, what is still held came with a frame
    // that did not claim it: kept, the next lane offered would take it for
    // its own. A frame begun may still claim what came with it.
    if (mIn.pending() != 0) return;
    for (int fd : mInFds) os::closeFd(fd);
    mInFds.clear();
}

void IPCThreadStateImpl::adoptLane(const DeliverReply& d) {
    int fd = takeFd();
    if (fd < 0) return;
    auto lane = std::make_shared<LaneEnd>(fd, d.newLane, d.peerProc, d.peerPid,
                                          static_cast<uid_t>(d.peerUid), mGeneration, false);
    auto it = mLanes.find(d.peerProc);
    if (it != mLanes.end()) closeLane(*it->second);
    mLanes[d.peerProc] = std::move(lane);
}

status_t IPCThreadStateImpl::waitForReply(Parcel* reply, int32_t handle) {
    for (;;) {
        FrameView frame;
        if (readHubFrame(&frame) <= 0) {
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
        // A reply for a lane's call is not this one's (a peer that sent it
        // without a call waiting): its objects are let go, and it is dropped.
        if (d.viaLane != 0) {
            decodeParcel(payload, payloadSize, d.dataSize, d.objectCount, d.msgId, &scratch);
            continue;
        }
        if (d.hubFlags & HUB_LANE_END) adoptLane(d);
        if (d.hubFlags & HUB_GRANTED) processImpl().noteDirect(handle, d.peerProc, mGeneration);
        status_t err = decodeParcel(payload, payloadSize, d.dataSize, d.objectCount, d.msgId,
                                    reply != nullptr ? reply : &scratch);
        if (err != NO_ERROR) return err;
        if (reply != nullptr) reply->setDataPosition(0);
        return d.status;
    }
}

// ---- lanes ----

IPCThreadStateImpl::Context* IPCThreadStateImpl::innermostServing() {
    for (auto it = mContexts.rbegin(); it != mContexts.rend(); ++it) {
        if (it->kind != Context::LaneWait) return &*it;
    }
    return nullptr;
}

LaneEnd* IPCThreadStateImpl::laneFor(int32_t handle) {
    uint64_t proc = processImpl().directProc(handle, mGeneration);
    if (proc == 0) return nullptr;
    Context* serving = innermostServing();
    if (serving == nullptr) {
        auto it = mLanes.find(proc);
        if (it == mLanes.end() || it->second->dead()) return nullptr;
        return it->second.get();
    }
    // Inside a lane's call, only that lane's peer is called direct, back on it.
    if (serving->kind == Context::LaneServe && serving->lane->peerProc == proc &&
        !serving->lane->dead()) {
        return serving->lane;
    }
    return nullptr;
}

bool IPCThreadStateImpl::writeLane(LaneEnd& lane, const std::vector<uint8_t>& frame) {
    if (lane.dead()) return false;
    if (os::writeAll(lane.fd, frame.data(), frame.size()) == 0) return true;
    closeLane(lane);
    return false;
}

void IPCThreadStateImpl::closeLane(LaneEnd& lane) {
    if (lane.dead()) return;
    if (lane.serving) {
        processImpl().laneEnded(lane);
    } else {
        os::closeFd(lane.fd);
        lane.fd = -1;
    }
}

bool IPCThreadStateImpl::announceViaHub(Context& serving) {
    if (serving.viaHub) return true;
    serving.viaHub = true;
    return writeLane(*serving.lane, makeFrame(LANE_VIA_HUB, LaneViaHub{0, 0}));
}

status_t IPCThreadStateImpl::laneCall(LaneEnd& lane, int32_t handle, uint32_t code,
                                      const Parcel& data, Parcel* reply, uint32_t flags) {
    // Refused here as the hub refuses it: the call fails alone, the lane stays.
    if (data.dataSize() > kMaxTransactionData) return FAILED_TRANSACTION;
    // Held for the whole call: the end of the hub (closeConnection) or a new
    // lane to the same peer (adoptLane), met in a call nested in this one,
    // drop the table's reference while this frame and those above still
    // read the lane.
    const std::shared_ptr<LaneEnd> held = lane.shared_from_this();
    LaneTxn header{handle, code, flags, static_cast<uint32_t>(data.dataSize())};
    status_t err = buildFrame(LANE_TXN, &header, sizeof header, &data);
    if (err != NO_ERROR) return err;
    bool written = writeLane(lane, mOut);
    if (mOut.capacity() > size_t{64} * 1024) std::vector<uint8_t>().swap(mOut);
    if (!written) return DEAD_OBJECT;
    return laneWait(lane, reply);
}

status_t IPCThreadStateImpl::laneWait(LaneEnd& lane, Parcel* reply) {
    mContexts.push_back({Context::LaneWait, &lane, false});
    const size_t level = mContexts.size() - 1;
    status_t result = DEAD_OBJECT;
    for (;;) {
        if (lane.dead()) break;
        FrameView frame;
        bool fromHub = false;
        if (!mContexts[level].viaHub) {
            if (readFrame(lane.fd, &lane.in, &frame) <= 0) {
                closeLane(lane);
                break;
            }
        } else {
            // Either may bring what comes back: whichever holds a frame first.
            FrameReader::Result got = lane.in.next(&frame);
            if (got == FrameReader::Result::None && mFd >= 0) {
                got = mIn.next(&frame);
                fromHub = got != FrameReader::Result::None;
            }
            if (got == FrameReader::Result::None) {
                int ready = os::waitReadable(lane.fd, mFd, -1);
                if (ready & 1) {
                    size_t room = 0;
                    uint8_t* at = lane.in.room(&room);
                    ssize_t n = os::readSome(lane.fd, at, room);
                    if (n <= 0 && n != -EAGAIN) {
                        closeLane(lane);
                        break;
                    }
                    if (n > 0) lane.in.commit(static_cast<size_t>(n));
                }
                if (ready & 2) {
                    dropUnclaimedFds();
                    size_t room = 0;
                    uint8_t* at = mIn.room(&room);
                    ssize_t n = os::readSomeWithFds(mFd, at, room, &mInFds);
                    if (n <= 0 && n != -EAGAIN) {
                        connectionLost();
                        break;
                    }
                    if (n > 0) mIn.commit(static_cast<size_t>(n));
                }
                continue;
            }
            if (got != FrameReader::Result::Frame) {
                if (fromHub) {
                    connectionLost();
                } else {
                    closeLane(lane);
                }
                break;
            }
        }
        if (fromHub) {
            if (frame.type() != MSG_DELIVER_REPLY) {
                handleIncoming(frame);
                continue;
            }
            DeliverReply d;
            if (!frame.fixed(&d)) continue;
            const uint8_t* payload = frame.body() + sizeof d;
            size_t payloadSize = frame.bodySize() - sizeof d;
            Parcel scratch;
            bool ours = d.viaLane == lane.id;
            status_t err = decodeParcel(payload, payloadSize, d.dataSize, d.objectCount, d.msgId,
                                        ours && reply != nullptr ? reply : &scratch);
            if (!ours) continue;
            result = err != NO_ERROR ? err : d.status;
            if (reply != nullptr) reply->setDataPosition(0);
            break;
        }
        switch (frame.type()) {
            case LANE_REPLY: {
                LaneReply r;
                // What the hub would refuse breaks the lane: no more than a
                // transaction carries comes on one.
                if (!frame.fixed(&r) || frame.bodySize() - sizeof r != r.dataSize ||
                    r.dataSize > kMaxTransactionData) {
                    closeLane(lane);
                    break;
                }
                if (reply != nullptr) {
                    if (r.status == NO_ERROR) {
                        ParcelAccess::adopt(*reply, frame.body() + sizeof r, r.dataSize, {}, {});
                    } else {
                        ParcelAccess::adopt(*reply, nullptr, 0, {}, {});
                    }
                    reply->setDataPosition(0);
                }
                result = r.status;
                mContexts.pop_back();
                return result;
            }
            case LANE_TXN:
                if (!serveLaneTxn(lane, frame)) closeLane(lane);
                continue;
            case LANE_VIA_HUB:
                // Only a thread with a hub connection can hear the hub.
                if (mFd >= 0) {
                    mContexts[level].viaHub = true;
                    continue;
                }
                closeLane(lane);
                break;
            default:
                // Out of turn: the peer broke the lane.
                closeLane(lane);
                break;
        }
        if (lane.dead()) break;
    }
    mContexts.pop_back();
    return result;
}

bool IPCThreadStateImpl::serveLaneTxn(LaneEnd& lane, const FrameView& frame) {
    LaneTxn t;
    if (!frame.fixed(&t) || frame.bodySize() - sizeof t != t.dataSize ||
        t.dataSize > kMaxTransactionData) {
        return false;
    }
    ProcessStateImpl& ps = processImpl();
    Parcel data, reply;
    // Read before the call: the call may read the lane's next frame.
    ParcelAccess::adopt(data, frame.body() + sizeof t, t.dataSize, {}, {});
    status_t err = BAD_VALUE;
    bool viaHub = false;
    // Named by the peer's handle, in what the hub granted that peer alone:
    // a handle it was never given names nothing here.
    sp<BBinder> target = ps.granted(lane.peerProc, t.handle, lane.generation);
    if (target != nullptr && !(t.flags & IBinder::FLAG_ONEWAY)) {
        pid_t savedPid = mCallingPid;
        uid_t savedUid = mCallingUid;
        mCallingPid = lane.peerPid;
        mCallingUid = lane.peerUid;
        mContexts.push_back({Context::LaneServe, &lane, false});
        err = target->transact(t.code, data, &reply, t.flags);
        viaHub = mContexts.back().viaHub;
        mContexts.pop_back();
        mCallingPid = savedPid;
        mCallingUid = savedUid;
    }
    if (lane.dead()) return true;
    if (err == NO_ERROR && reply.dataSize() > kMaxTransactionData) err = FAILED_TRANSACTION;
    if (err == NO_ERROR && !ParcelAccess::objects(reply).empty()) {
        // Objects travel only through the hub, which counts them.
        Context serving{Context::LaneServe, &lane, viaHub};
        if (ensureConnection(mLooper) == NO_ERROR && announceViaHub(serving)) {
            ReplyHeader header{mThreadNo, NO_ERROR,
                               static_cast<uint32_t>(reply.dataSize()),
                               static_cast<uint32_t>(ParcelAccess::objects(reply).size()), lane.id,
                               0};
            if (buildFrame(MSG_REPLY, &header, sizeof header, &reply) == NO_ERROR) {
                writeOut();
                return true;
            }
            err = BAD_VALUE;
        } else {
            err = DEAD_OBJECT;
        }
    }
    LaneReply r{err, 0};
    if (err == NO_ERROR) r.dataSize = static_cast<uint32_t>(reply.dataSize());
    mOut.resize(sizeof(FrameHeader) + sizeof r + r.dataSize);
    FrameHeader header{static_cast<uint32_t>(mOut.size()), LANE_REPLY};
    std::memcpy(mOut.data(), &header, sizeof header);
    std::memcpy(mOut.data() + sizeof header, &r, sizeof r);
    if (r.dataSize) std::memcpy(mOut.data() + sizeof header + sizeof r, reply.data(), r.dataSize);
    bool written = writeLane(lane, mOut);
    if (mOut.capacity() > size_t{64} * 1024) std::vector<uint8_t>().swap(mOut);
    return written || lane.dead();
}

void IPCThreadStateImpl::serveLane(const std::shared_ptr<LaneEnd>& lane) {
    mServed = lane;
    for (;;) {
        FrameView frame;
        if (readFrame(lane->fd, &lane->in, &frame) <= 0) break;
        // A lane's serving end hears only calls; anything else breaks it.
        if (frame.type() != LANE_TXN) break;
        processImpl().beginServing(true);
        bool served = serveLaneTxn(*lane, frame);
        processImpl().endServing();
        if (!served || lane->dead()) break;
    }
    closeLane(*lane);
    mServed = nullptr;
}

void serveLaneEnd(const std::shared_ptr<LaneEnd>& lane) {
    IPCThreadStateImpl::of(IPCThreadState::self()).serveLane(lane);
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
        case MSG_REVOKE_GRANT: {
            RevokeGrant d;
            if (bodySize != sizeof d || !frame.fixed(&d)) break;
            if (d.hubFlags & HUB_SPAWN_LOOPER) ps.spawnPooled(false);
            ps.revokeGrant(d.peerProc, d.handle);
            workDone();
            break;
        }
        case MSG_FORGET_PEER: {
            ForgetPeer d;
            if (bodySize != sizeof d || !frame.fixed(&d)) break;
            if (d.hubFlags & HUB_SPAWN_LOOPER) ps.spawnPooled(false);
            ps.forgetPeer(d.peerProc);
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
    const bool oneway = (d.flags & IBinder::FLAG_ONEWAY) != 0;
    // What the hub says with the call holds before the call runs: the
    // caller hears it may go direct only after this reply.
    if (d.hubFlags & HUB_GRANT) ps.grant(d.senderProc, d.senderHandle, d.target, mGeneration);
    uint32_t replyFlags = 0;
    if (d.hubFlags & HUB_LANE_END) {
        int fd = takeFd();
        if (fd < 0 || !ps.acceptLane(fd, d.newLane, d.senderProc, d.callingPid,
                                     static_cast<uid_t>(d.callingUid), mGeneration)) {
            replyFlags |= REPLY_LANE_REFUSED;
        }
    }
    // The frame is read here and not after: the call may read the next one.
    const uint8_t* payload = frame.body() + sizeof d;
    size_t payloadSize = frame.bodySize() - sizeof d;
    Parcel data, reply;
    status_t err = decodeParcel(payload, payloadSize, d.dataSize, d.objectCount, d.msgId, &data);
    // Held for the whole call: the call may drop every other reference.
    sp<BBinder> target = ps.localNode(d.target);
    // A call routed to this thread because it waits on a lane is taken only
    // while it does: no peer puts a call into a thread busy with another.
    if (d.viaLane != 0 && err == NO_ERROR) {
        const Context* wait = mContexts.empty() ? nullptr : &mContexts.back();
        if (wait == nullptr || wait->kind != Context::LaneWait || wait->lane->id != d.viaLane ||
            !wait->viaHub) {
            err = PERMISSION_DENIED;
        }
    }
    if (err == NO_ERROR) {
        if (target == nullptr) {
            err = DEAD_OBJECT;
        } else {
            pid_t savedPid = mCallingPid;
            uid_t savedUid = mCallingUid;
            mCallingPid = d.callingPid;
            mCallingUid = d.callingUid;
            if (!oneway) mContexts.push_back({Context::HubServe, nullptr, false});
            err = target->transact(d.code, data, &reply, d.flags);
            if (!oneway) mContexts.pop_back();
            mCallingPid = savedPid;
            mCallingUid = savedUid;
        }
    }
    if (oneway) {
        workDone();
    } else {
        sendReply(err, reply, replyFlags);
    }
}

status_t IPCThreadStateImpl::sendReply(status_t status, const Parcel& reply, uint32_t replyFlags) {
    ReplyHeader header{mThreadNo, status, 0, 0, 0, replyFlags};
    status_t err = NO_ERROR;
    if (status == NO_ERROR) {
        header.dataSize = static_cast<uint32_t>(reply.dataSize());
        header.objectCount = static_cast<uint32_t>(ParcelAccess::objects(reply).size());
        err = buildFrame(MSG_REPLY, &header, sizeof header, &reply);
    }
    if (status != NO_ERROR || err != NO_ERROR) {
        header = ReplyHeader{mThreadNo, status != NO_ERROR ? status : err, 0, 0, 0, replyFlags};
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
        if (readHubFrame(&frame) <= 0) {
            connectionLost();
            continue;
        }
        ps.beginServing(false);
        handleIncoming(frame);
        ps.endServing();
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
