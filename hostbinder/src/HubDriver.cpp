/*
 * The hub with its lanes as the process half's driver (HubDriver.h): here a
 * thread's half (HubThreadDriver: its connection, its lanes, its parcels on
 * the wire, its calls and what it reads); the process's half is
 * HubProcessDriver.cpp.
 *
 * Threads of this driver, beside the core's (IPCThreadState.cpp):
 *
 *   thread          made by                      blocks on
 *   caller          the user                     its thread connection, or the lane of its
 *                                                call (and, once the peer said so, the
 *                                                connection)
 *   pool thread     the core                     its thread connection
 *   lane thread     acceptLane, for each         its serving end; mCallRoomFreed before each
 *                   serving end it is given      call it serves; its writes to its caller,
 *                                                at most 5 s each, holding no call room
 *   any thread      dropping a proxy's last      mConnLock, to write the release
 *                   reference, linking a death
 *
 * Locks, each taken alone (never one while another is held, nor a lock of
 * the core):
 *
 *   lock                                   guards
 *   HubProcessDriver::mConnLock            the process connection: opening, the greeting, writing
 *   GrantTable::mLock                      grants, granted handles, serving ends (a
 *                                          thread's last grant found is its own, checked
 *                                          against the table's atomic version)
 *   HubProcessDriver::mCallRoomLock         a lane thread's wait for room among the calls
 *     + condition mCallRoomFreed             served at once (the count is an atomic; the
 *                                          end of a call locks only when one waits)
 *   FrameReader's spares (Protocol.cpp)    the few large read buffers the process keeps;
 *                                          taken only around a large frame, by any reader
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
 *   a lane's serving end                   its lane thread, through           close (GrantTable::reset),
 *                                          GrantTable::servingEnded           any thread; the owner
 *                                                                             then sees the end
 *   a lane's areas (its own memfd, the     the thread that holds the lane,    -
 *   peer's it maps) and descriptors that   as the lane ends (Lane::end,
 *   came on the lane                       ~Lane); the bytes mapped are one
 *                                          atomic count per process
 */
#include "HubDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Frames.h"
#include "Greeting.h"
#include "Os.h"
#include "ParcelAccess.h"

namespace android {

using namespace hostbinder;

// ---- a thread's connection and lanes ----

HubThreadDriver::HubThreadDriver(HubProcessDriver& hub) : mHub(hub), mGrants(hub.grants()) {}

HubThreadDriver::~HubThreadDriver() {
    closeConnection();
    for (int fd : mInFds) os::closeFd(fd);
}

status_t HubThreadDriver::attach(bool looper) {
    HubProcessDriver& hub = mHub;
    // The common case, without the connection lock: this thread's connection
    // is of the hub in use (the write checks it again, under the lock).
    if (mFd >= 0 && mLooper == looper && mGeneration == hub.generation()) return NO_ERROR;
    uint64_t generation = hub.open(false);
    if (generation == 0) {
        closeConnection();
        return DEAD_OBJECT;
    }
    if (mFd >= 0 && mGeneration == generation && mLooper == looper) return NO_ERROR;
    closeConnection();
    int fd = os::connectHub(hub.socketPath(), kWelcomeWaitMs);
    if (fd < 0) return connectFailed(generation);
    uint32_t threadNo = mHub.host().nextThreadNo();
    mIn = FrameReader();
    uint32_t lane = mServed != nullptr && mServed->generation() == generation ? mServed->id() : 0;
    if (greetAsThread(fd, hub.procId(), threadNo, looper, kWelcomeWaitMs, &mIn, lane, &mInFds) !=
        0) {
        os::closeFd(fd);
        return connectFailed(generation);
    }
    mFd = fd;
    mGeneration = generation;
    mThreadNo = threadNo;
    mLooper = looper;
    // The first thread on a new hub publishes again what the process had
    // published on the one before.
    mHub.host().republish(generation);
    return NO_ERROR;
}

status_t HubThreadDriver::connectFailed(uint64_t generation) {
    // The hub may have ended before any thread read its end: then no read
    // would ever mark the proxies dead, and no notice would run.
    mHub.check(generation);
    // A hub that is still there refused this thread (it was full, or slow
    // to welcome): a failure of this call alone, no peer died.
    return mHub.generation() == generation ? FAILED_TRANSACTION : DEAD_OBJECT;
}

void HubThreadDriver::closeConnection() {
    os::closeFd(mFd);
    mFd = -1;
    mIn = FrameReader();
    mGeneration = 0;
    // The lanes of a hub end with it. A thread waiting on one, deeper in
    // this thread's stack, sees it closed.
    for (auto& [proc, lane] : mLanes) {
        lane->end();
        retire(std::move(lane));
    }
    mLanes.clear();
}

void HubThreadDriver::retire(std::shared_ptr<Lane> lane) {
    // A call open on it, deeper in this thread's stack, still reads it: it
    // is let go once no call is open.
    if (!mLevels.empty()) mRetired.push_back(std::move(lane));
}

void HubThreadDriver::connectionLost() {
    uint64_t generation = mGeneration;
    closeConnection();
    // A thread connection ends only with its hub.
    mHub.host().driverLost(generation);
}

void HubThreadDriver::laneServed() {
    if (mServed != nullptr) mServed->end();
    mServed = nullptr;
}

int HubThreadDriver::readHubFrame(FrameView* frame) {
    dropUnclaimedFds();
    // The hub sends a descriptor with a frame now and then; more than a few
    // waiting for their frames is no hub of ours.
    while (mInFds.size() > 2 * os::kMaxPassedFds) {
        os::closeFd(mInFds.front());
        mInFds.erase(mInFds.begin());
    }
    return readFrame(mFd, &mIn, frame, -1, &mInFds);
}

int HubThreadDriver::takeFd() {
    if (mInFds.empty()) return -1;
    int fd = mInFds.front();
    mInFds.erase(mInFds.begin());
    return fd;
}

void HubThreadDriver::dropUnclaimedFds() {
    // With every frame read handled, what is still held came with a frame
    // that did not claim it: kept, the next lane offered would take it for
    // its own. A frame begun may still claim what came with it.
    if (mIn.pending() != 0) return;
    for (int fd : mInFds) os::closeFd(fd);
    mInFds.clear();
}

// ---- parcels on the wire ----

status_t HubThreadDriver::checkParcel(const Parcel& parcel) {
    // What the hub's parcels may carry, and what each send counts.
    struct Hook final : ParcelAccess::SentObjects {
        HubThreadDriver& thread;
        explicit Hook(HubThreadDriver& t) : thread(t) {}
        status_t proxy(int32_t handle, uint64_t generation) override {
            // A handle of an earlier hub names nothing on this one: the call
            // fails, and its target, alive, is not taken for dead.
            return handle != 0 && generation != thread.mGeneration ? FAILED_TRANSACTION : NO_ERROR;
        }
        status_t object(size_t, BBinder* local, int32_t) override {
            // Each send of a local object is one count the hub gives back.
            return local != nullptr && !thread.mHub.host().sendLocal(local, thread.mGeneration, 1)
                       ? DEAD_OBJECT
                       : NO_ERROR;
        }
    } hook(*this);
    return ParcelAccess::checkObjects(parcel, hook);
}

namespace {
// From this size on a parcel's data is written to the hub from the parcel.
constexpr size_t kWriteInPiecesFrom = 4096;
}  // namespace

template <typename Frame>
void HubThreadDriver::encodeParcel(const typename Frame::FixedPart& fixed, const Parcel& parcel) {
    const auto& objects = ParcelAccess::objects(parcel);
    auto offsetAt = [&objects](size_t i) { return static_cast<uint32_t>(objects[i]); };
    const size_t size = parcel.dataSize();
    // A small parcel costs less copied into the frame than written in pieces.
    if (size < kWriteInPiecesFrom) {
        Frame::encode(&mOut, fixed, parcel.data(), size, objects.size(), offsetAt);
        mOutData = nullptr;
        return;
    }
    mOutSplit = Frame::encodeAround(&mOut, fixed, size, objects.size(), offsetAt);
    mOutData = parcel.data();
    mOutDataSize = size;
}

status_t HubThreadDriver::writeOut() {
    if (mOutData != nullptr) return writeOutInPieces();
    status_t err = mHub.writeFrame(mOut, mGeneration);
    shrinkFrameBuffer(&mOut);
    return err;
}

status_t HubThreadDriver::writeOutInPieces() {
    // Header and fixed part, the parcel's data where it lies, the offsets.
    const os::Piece pieces[] = {{mOut.data(), mOutSplit},
                                {mOutData, mOutDataSize},
                                {mOut.data() + mOutSplit, mOut.size() - mOutSplit}};
    status_t err = mHub.writeFrame(pieces, 3, mGeneration);
    mOutData = nullptr;
    shrinkFrameBuffer(&mOut);
    return err;
}

status_t HubThreadDriver::decodeParcel(const uint8_t* payload, size_t payloadSize,
                                       uint32_t dataSize, uint32_t objectCount, uint64_t msgId,
                                       Parcel* out) {
    ParcelView view;
    if (checkParcelPayload(payload, payloadSize, dataSize, objectCount, &view) !=
        PayloadCheck::Ok) {
        return FAILED_TRANSACTION;
    }
    return decodeParcel(view, msgId, out);
}

status_t HubThreadDriver::decodeParcel(const ParcelView& view, uint64_t msgId, Parcel* out) {
    DriverHost& ps = mHub.host();
    const size_t objectCount = view.objectCount;
    ParcelAccess::adoptResolved(
        *out, view.data, view.dataSize, objectCount, [&view](size_t i) { return view.offsetAt(i); },
        [&](size_t i) -> sp<IBinder> {
            FlatObject obj = objectAt(view, i);
            // What names nothing this process has reads as no binder.
            if (obj.kind != OBJECT_LOCAL && obj.kind != OBJECT_HANDLE) return nullptr;
            return ps.objectFor(obj.kind == OBJECT_LOCAL, obj.value, mGeneration);
        });
    // The parcel now holds every object it names: the hub may let go of them.
    if (objectCount > 0) {
        Ack ack{};
        ack.msgId = msgId;
        mHub.writeFrame(AckFrame::encode(ack), mGeneration);
    }
    return NO_ERROR;
}

// ---- writing ----

HubThreadDriver::Level* HubThreadDriver::innermostServe() {
    for (auto it = mLevels.rbegin(); it != mLevels.rend(); ++it) {
        if (it->kind == Level::HubServe || it->kind == Level::LaneServe) return &*it;
    }
    return nullptr;
}

Lane* HubThreadDriver::laneFor(int32_t handle) {
    Level* serving = innermostServe();
    if (serving == nullptr) {
        // Without a lane there is nothing to look up.
        if (mLanes.empty()) return nullptr;
        uint64_t proc = mGrants.grantedIn(handle, mGeneration);
        if (proc == 0) return nullptr;
        auto it = mLanes.find(proc);
        if (it == mLanes.end() || it->second->dead()) return nullptr;
        return it->second.get();
    }
    // Inside a lane's call, only that lane's peer is called direct, back on it.
    if (serving->kind != Level::LaneServe || serving->lane->dead()) return nullptr;
    uint64_t proc = mGrants.grantedIn(handle, mGeneration);
    return proc != 0 && serving->lane->peerProc() == proc ? serving->lane : nullptr;
}

status_t HubThreadDriver::writeTransaction(int32_t handle, uint32_t code, uint32_t flags,
                                           const Parcel& data) {
    if (status_t err = attach(mLooper); err != NO_ERROR) return err;
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    const size_t objectCount = ParcelAccess::objects(data).size();
    if (!oneway && handle != 0 && objectCount == 0) {
        if (Lane* lane = laneFor(handle)) {
            const size_t size = data.dataSize();
            if (size > Lane::kAreaThreshold) [[unlikely]] {
                // Refused here as the hub refuses it: the call fails alone, the lane stays.
                if (size > kMaxTransactionData) return FAILED_TRANSACTION;
                if (!lane->writeLargeCall(handle, code, flags, data, &mOut)) return DEAD_OBJECT;
            } else if (!lane->writeSmallCall(handle, code, flags, data, &mOut)) {
                return DEAD_OBJECT;
            }
            Level level{Level::LaneCall};
            level.lane = lane;
            mLevels.push_back(level);
            return NO_ERROR;
        }
    }
    // A two-way call from inside a lane's call names that lane: what it
    // brings back reaches the thread waiting there.
    uint32_t claim = 0;
    if (!oneway && handle != 0) {
        Level* serving = innermostServe();
        if (serving != nullptr && serving->kind == Level::LaneServe) {
            if (!serving->lane->announceViaHub()) return DEAD_OBJECT;
            claim = serving->lane->id();
        }
    }
    TxnHeader header{};
    header.threadNo = mThreadNo;
    header.handle = handle;
    header.code = code;
    header.flags = flags;
    header.dataSize = static_cast<uint32_t>(data.dataSize());
    header.objectCount = static_cast<uint32_t>(objectCount);
    header.lane = claim;
    status_t err = checkParcel(data);
    if (err != NO_ERROR) return err;
    encodeParcel<TransactionFrame>(header, data);
    if (writeOut() != NO_ERROR) return DEAD_OBJECT;
    if (!oneway) {
        Level level{Level::HubCall};
        level.handle = handle;
        mLevels.push_back(level);
    }
    return NO_ERROR;
}

status_t HubThreadDriver::sendReply(status_t status, const Parcel& reply, uint32_t replyFlags) {
    ReplyHeader header{};
    header.threadNo = mThreadNo;
    header.status = status;
    header.flags = replyFlags;
    status_t err = NO_ERROR;
    if (status == NO_ERROR) {
        header.dataSize = static_cast<uint32_t>(reply.dataSize());
        header.objectCount = static_cast<uint32_t>(ParcelAccess::objects(reply).size());
        err = checkParcel(reply);
        if (err == NO_ERROR) encodeParcel<ReplyFrame>(header, reply);
    }
    if (status != NO_ERROR || err != NO_ERROR) {
        header.status = status != NO_ERROR ? status : err;
        header.dataSize = 0;
        header.objectCount = 0;
        mOutData = nullptr;
        ReplyFrame::begin(&mOut, header, 0);
    }
    return writeOut();
}

status_t HubThreadDriver::writeLaneReply(Lane& lane, status_t status, const Parcel& reply) {
    if (lane.dead()) return DEAD_OBJECT;
    status_t err = status;
    if (err == NO_ERROR && reply.dataSize() > kMaxTransactionData) err = FAILED_TRANSACTION;
    if (err == NO_ERROR && !ParcelAccess::objects(reply).empty()) {
        err = replyViaHub(lane, reply);
        if (err == NO_ERROR) return writeOut();
    }
    return lane.writeReply(err, err == NO_ERROR ? &reply : nullptr, &mOut) ? NO_ERROR
                                                                            : DEAD_OBJECT;
}

status_t HubThreadDriver::replyViaHub(Lane& lane, const Parcel& reply) {
    // Objects travel only through the hub, which counts them. The caller
    // hears why: a hub this thread cannot reach is no death of the caller's
    // peer, whose lane is still there.
    status_t reached = attach(mLooper);
    if (reached != NO_ERROR) return reached;
    if (!lane.announceViaHub()) return DEAD_OBJECT;
    ReplyHeader header{};
    header.threadNo = mThreadNo;
    header.status = NO_ERROR;
    header.dataSize = static_cast<uint32_t>(reply.dataSize());
    header.objectCount = static_cast<uint32_t>(ParcelAccess::objects(reply).size());
    header.lane = lane.id();
    if (checkParcel(reply) != NO_ERROR) return BAD_VALUE;
    encodeParcel<ReplyFrame>(header, reply);
    lane.repliedViaHub();
    return NO_ERROR;
}

status_t HubThreadDriver::writeReply(status_t status, const Parcel& reply) {
    if (mLevels.empty()) return INVALID_OPERATION;
    if (mHoldsRoom && mLevels.size() == 1) leaveRoom();
    const Level& level = mLevels.back();
    if (level.kind == Level::LaneServe) {
        Lane& lane = *level.lane;
        mLevels.pop_back();
        return writeLaneReply(lane, status, reply);
    }
    // No call is served here: nothing is written.
    if (level.kind != Level::HubServe) return INVALID_OPERATION;
    const uint32_t replyFlags = level.replyFlags;
    mLevels.pop_back();
    return sendReply(status, reply, replyFlags);
}

void HubThreadDriver::finished(const Incoming&) {
    if (mHoldsRoom && mLevels.empty()) leaveRoom();
    // One-way calls and pool work: the hub may hand this thread more.
    ThreadOnly msg{};
    msg.threadNo = mThreadNo;
    mHub.writeFrame(WorkDoneFrame::encode(msg), mGeneration);
}

// ---- reading ----

void HubThreadDriver::failCall(status_t status, Incoming* in) {
    mLevels.pop_back();
    in->kind = Incoming::Kind::Reply;
    in->status = status;
}

void HubThreadDriver::next(Incoming* in) {
    if (mLevels.empty() && !mRetired.empty()) mRetired.clear();
    for (;;) {
        Level* top = mLevels.empty() ? nullptr : &mLevels.back();
        if (top != nullptr && top->kind == Level::LaneCall) {
            Lane& lane = *top->lane;
            // A lane that ends while its thread waits is the death of its
            // peer: DEAD_OBJECT at once; notices still come from the hub.
            if (lane.dead()) return failCall(DEAD_OBJECT, in);
            if (lane.inTurn(Lane::Turn::CallingViaHub)) {
                if (readLaneOrHub(lane, in)) return;
                continue;
            }
            if (readLane(lane, in)) return;
            continue;
        }
        if (top == nullptr && mServed != nullptr) {
            // A lane's thread between calls hears only calls on its lane.
            if (mServed->dead()) {
                in->kind = Incoming::Kind::End;
                return;
            }
            if (readLane(*mServed, in)) {
                // What comes outside any call is served within the pool's
                // maximum: a lane thread waits for room.
                enterRoom(true);
                return;
            }
            continue;
        }
        FrameView frame;
        if (mFd < 0 || readHubFrame(&frame) <= 0) {
            connectionLost();
            if (top != nullptr && top->kind == Level::HubCall) return failCall(DEAD_OBJECT, in);
            in->kind = Incoming::Kind::End;
            return;
        }
        if (fromHub(frame, in)) {
            // Outside any call only work comes from the hub (a reply with no
            // call is dropped): a pool thread counts it in the room.
            if (top == nullptr) enterRoom(false);
            return;
        }
    }
}

bool HubThreadDriver::readLane(Lane& lane, Incoming* in) {
    FrameView frame;
    const int got = lane.read(&frame);
    if (got == 0) {
        lane.end();
        return false;
    }
    if (got < 0) return fromLane(lane, lane.refused(), in);
    return fromLane(lane, lane.receive(frame, mFd >= 0), in);
}

bool HubThreadDriver::readLaneOrHub(Lane& lane, Incoming* in) {
    // Either may bring what comes back: whichever holds a frame first.
    FrameView frame;
    FrameReader::Result got = lane.input().next(&frame);
    bool hub = false;
    if (got == FrameReader::Result::None && mFd >= 0) {
        got = mIn.next(&frame);
        hub = got != FrameReader::Result::None;
    }
    if (got == FrameReader::Result::None) {
        int ready = os::waitReadable(lane.fd(), mFd, -1);
        if (ready & 1) {
            size_t room = 0;
            uint8_t* at = lane.input().room(&room);
            ssize_t n = os::readLaneSome(lane.fd(), at, room, &lane.inFds());
            if (n <= 0 && n != -EAGAIN) {
                lane.end();
                return false;
            }
            if (n > 0) lane.input().commit(static_cast<size_t>(n));
            if (lane.inFds().size() > 1) return fromLane(lane, lane.refused(), in);
        }
        if (ready & 2) {
            dropUnclaimedFds();
            size_t room = 0;
            uint8_t* at = mIn.room(&room);
            ssize_t n = os::readSomeWithFds(mFd, at, room, &mInFds);
            if (n <= 0 && n != -EAGAIN) {
                connectionLost();
                failCall(DEAD_OBJECT, in);
                return true;
            }
            if (n > 0) mIn.commit(static_cast<size_t>(n));
        }
        return false;
    }
    if (got != FrameReader::Result::Frame) {
        if (!hub) {
            lane.end();
            return false;
        }
        connectionLost();
        failCall(DEAD_OBJECT, in);
        return true;
    }
    if (hub) return fromHub(frame, in);
    return fromLane(lane, lane.receive(frame, mFd >= 0), in);
}

bool HubThreadDriver::fromLane(Lane& lane, const Lane::Received& got, Incoming* in) {
    switch (got.kind) {
        case Lane::Received::Reply:
            mLevels.pop_back();
            in->kind = Incoming::Kind::Reply;
            in->status = got.status;
            if (in->reply != nullptr) {
                if (got.status == NO_ERROR && got.inArea) {
                    lane.copyOut(got, *in->reply);
                } else if (got.status == NO_ERROR) {
                    ParcelAccess::adopt(*in->reply, got.data, got.dataSize, {}, {});
                } else {
                    ParcelAccess::adopt(*in->reply, nullptr, 0, {}, {});
                }
                in->reply->setDataPosition(0);
            }
            return true;
        case Lane::Received::Call: {
            in->kind = Incoming::Kind::Transaction;
            // Read before the call: the call may read the lane's next frame.
            if (got.inArea) {
                lane.copyOut(got, in->data.emplace());
            } else {
                ParcelAccess::adopt(in->data.emplace(), got.data, got.dataSize, {}, {});
            }
            // Named by the peer's handle, in what the hub granted that peer
            // alone: a handle it was never given names nothing here. A lane
            // carries no one-way call: it is answered, not run.
            in->target = mGrants.granted(lane.peerProc(), got.handle, lane.generation(),
                                         &mLastGrant);
            const bool oneway = (got.flags & IBinder::FLAG_ONEWAY) != 0;
            in->status = in->target != nullptr && !oneway ? NO_ERROR : BAD_VALUE;
            in->code = got.code;
            in->flags = got.flags & ~static_cast<uint32_t>(IBinder::FLAG_ONEWAY);
            in->senderPid = lane.peerPid();
            in->senderEuid = lane.peerUid();
            Level level{Level::LaneServe};
            level.lane = &lane;
            mLevels.push_back(level);
            return true;
        }
        case Lane::Received::Malformed:
            // The lane ended with it; the call waiting on it fails as a call
            // whose reply cannot be read.
            if (!mLevels.empty() && mLevels.back().kind == Level::LaneCall &&
                mLevels.back().lane == &lane) {
                failCall(FAILED_TRANSACTION, in);
                return true;
            }
            return false;
        case Lane::Received::ViaHub:
        case Lane::Received::Broken:
            return false;
    }
    return false;
}

bool HubThreadDriver::fromHub(const FrameView& frame, Incoming* in) {
    switch (frame.type()) {
        case MSG_DELIVER_REPLY:
            return deliverReply(frame, in);
        case MSG_DELIVER_TXN:
            return deliverTxn(frame, in);
        case MSG_DEATH_NOTICE: {
            DeathNoticeFrame f;
            if (!f.decode(frame)) return false;
            in->kind = Incoming::Kind::DeathNotice;
            in->handle = f.fixed.handle;
            in->spawnLooper = (f.fixed.hubFlags & HUB_SPAWN_LOOPER) != 0;
            return true;
        }
        case MSG_NOOP: {
            NoopFrame f;
            if (!f.decode(frame)) return false;
            in->kind = Incoming::Kind::Nothing;
            in->spawnLooper = (f.fixed.hubFlags & HUB_SPAWN_LOOPER) != 0;
            return true;
        }
        case MSG_NODE_RELEASE: {
            NodeReleaseFrame f;
            if (!f.decode(frame)) return false;
            in->kind = Incoming::Kind::NodeRefs;
            in->refOp = Incoming::RefOp::Release;
            in->node = f.fixed.nodeId;
            in->count = f.fixed.count;
            in->spawnLooper = (f.fixed.hubFlags & HUB_SPAWN_LOOPER) != 0;
            return true;
        }
        case MSG_REVOKE_GRANT: {
            RevokeGrantFrame f;
            if (!f.decode(frame)) return false;
            mGrants.revoke(f.fixed.peerProc, f.fixed.handle);
            in->kind = Incoming::Kind::Nothing;
            in->spawnLooper = (f.fixed.hubFlags & HUB_SPAWN_LOOPER) != 0;
            return true;
        }
        case MSG_FORGET_PEER: {
            ForgetPeerFrame f;
            if (!f.decode(frame)) return false;
            mGrants.forgetPeer(f.fixed.peerProc);
            in->kind = Incoming::Kind::Nothing;
            in->spawnLooper = (f.fixed.hubFlags & HUB_SPAWN_LOOPER) != 0;
            return true;
        }
        default:
            return false;  // nothing else is sent to a thread; ignore what is not ours
    }
}

bool HubThreadDriver::deliverReply(const FrameView& frame, Incoming* in) {
    DeliverReplyFrame f;
    Level* top = mLevels.empty() ? nullptr : &mLevels.back();
    if (!f.decode(frame)) {
        // A reply that cannot be read fails the wait for one, so no wait
        // hangs on a broken hub; with no such wait it is dropped.
        if (top == nullptr) return false;
        if (top->kind == Level::LaneCall && top->lane->inTurn(Lane::Turn::CallingViaHub)) {
            top->lane->hubReplied();
        } else if (top->kind != Level::HubCall) {
            return false;
        }
        failCall(FAILED_TRANSACTION, in);
        return true;
    }
    const DeliverReply& d = f.fixed;
    bool ours = false;
    if (top != nullptr && top->kind == Level::HubCall) {
        // A reply for a lane's call is not this one's (a peer that sent it
        // without a call waiting): its objects are let go, and it is dropped.
        ours = d.viaLane == 0;
    } else if (top != nullptr && top->kind == Level::LaneCall) {
        ours = top->lane->inTurn(Lane::Turn::CallingViaHub) && d.viaLane == top->lane->id();
    }
    // Objects of a reply nobody keeps are still taken, and so let go.
    std::optional<Parcel> scratch;
    Parcel* into = ours && in->reply != nullptr ? in->reply : &scratch.emplace();
    if (!ours) {
        decodeParcel(f.data, f.dataSize, d.dataSize, d.objectCount, d.msgId, into);
        return false;
    }
    if (top->kind == Level::HubCall) {
        if (d.hubFlags & HUB_LANE_END) adoptLane(d);
        if (d.hubFlags & HUB_GRANTED) {
            mGrants.noteGranted(top->handle, d.peerProc, mGeneration,
                                               mHub.generation());
        }
    } else {
        top->lane->hubReplied();
    }
    status_t err = decodeParcel(f.data, f.dataSize, d.dataSize, d.objectCount, d.msgId, into);
    mLevels.pop_back();
    in->kind = Incoming::Kind::Reply;
    in->status = err != NO_ERROR ? err : d.status;
    if (in->reply != nullptr) in->reply->setDataPosition(0);
    return true;
}

bool HubThreadDriver::deliverTxn(const FrameView& frame, Incoming* in) {
    DeliverTxnFrame f;
    if (!f.decode(frame)) return false;
    const DeliverTxn& d = f.fixed;
    DriverHost& ps = mHub.host();
    const bool oneway = (d.flags & IBinder::FLAG_ONEWAY) != 0;
    // What the hub says with the call holds before the call runs: the
    // caller hears it may go direct only after this reply.
    if (d.hubFlags & HUB_GRANT) {
        mGrants.grant(d.senderProc, d.senderHandle, ps.localNode(d.target), mGeneration,
                      mHub.generation());
    }
    uint32_t replyFlags = 0;
    if (d.hubFlags & HUB_LANE_END) {
        int fd = takeFd();
        if (fd < 0 || !mHub.acceptLane(fd, d.newLane, d.senderProc, d.callingPid,
                                               static_cast<uid_t>(d.callingUid), mGeneration)) {
            replyFlags |= REPLY_LANE_REFUSED;
        }
    }
    // The frame is read here and not after: the call may read the next one.
    status_t err =
        decodeParcel(f.data, f.dataSize, d.dataSize, d.objectCount, d.msgId, &in->data.emplace());
    // Held for the whole call: the call may drop every other reference.
    in->target = ps.localNode(d.target);
    // A call routed to this thread because it waits on a lane is taken only
    // while it does: no peer puts a call into a thread busy with another.
    if (d.viaLane != 0 && err == NO_ERROR) {
        const Level* wait = mLevels.empty() ? nullptr : &mLevels.back();
        if (wait == nullptr || wait->kind != Level::LaneCall || wait->lane->id() != d.viaLane ||
            !wait->lane->inTurn(Lane::Turn::CallingViaHub)) {
            err = PERMISSION_DENIED;
        }
    }
    if (err == NO_ERROR && in->target == nullptr) err = DEAD_OBJECT;
    in->kind = Incoming::Kind::Transaction;
    in->status = err;
    in->code = d.code;
    in->flags = d.flags;
    in->senderPid = d.callingPid;
    in->senderEuid = d.callingUid;
    in->spawnLooper = (d.hubFlags & HUB_SPAWN_LOOPER) != 0;
    if (!oneway) {
        Level level{Level::HubServe};
        level.replyFlags = replyFlags;
        mLevels.push_back(level);
    }
    return true;
}

void HubThreadDriver::adoptLane(const DeliverReply& d) {
    int fd = takeFd();
    if (fd < 0) return;
    auto lane = std::make_shared<Lane>(fd, d.newLane, d.peerProc, d.peerPid,
                                       static_cast<uid_t>(d.peerUid), mGeneration, nullptr);
    auto it = mLanes.find(d.peerProc);
    if (it != mLanes.end()) {
        it->second->end();
        retire(std::move(it->second));
    }
    mLanes[d.peerProc] = std::move(lane);
}

}  // namespace android
