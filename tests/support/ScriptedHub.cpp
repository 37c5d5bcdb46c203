/*
 * Plays the processes around a HubCore inside one test, with no socket or real descriptor. A
 * ScriptedProcess builds the frame for each action and passes it to ScriptedHub::feed, which hands
 * the bytes straight to the core. The core answers through the Sink overrides, which file each
 * frame in mSent under its connection until received() or take() drains it and, for received(),
 * decode() turns it into named fields. The helpers read an answer right after feeding, so they
 * count on the core replying within that call. A process has to go through connect() before its
 * threads, since their greeting carries the number from the welcome.
 */
#include "ScriptedHub.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "Greeting.h"

namespace hostbinder::scripted {

FlatObject local(uint64_t nodeId) { return FlatObject{OBJECT_LOCAL, 0, nodeId}; }
// The cast to unsigned keeps the upper half of the value clear: handle -1 is written as
// 4294967295, not as a 64-bit run of ones.
FlatObject handle(int32_t h) { return FlatObject{OBJECT_HANDLE, 0, static_cast<uint32_t>(h)}; }

// A number outside the list keeps the generic word, so 5 would print as "status (5)" if no
// constant had that value.
std::string statusName(int32_t status) {
    const char* name = "status";
    switch (status) {
        case kStatusOk: name = "OK"; break;
        case kStatusPermissionDenied: name = "PERMISSION_DENIED"; break;
        case kStatusBadValue: name = "BAD_VALUE"; break;
        case kStatusDeadObject: name = "DEAD_OBJECT"; break;
        case kStatusUnknownTransaction: name = "UNKNOWN_TRANSACTION"; break;
        case kStatusFailedTransaction: name = "FAILED_TRANSACTION"; break;
        default: break;
    }
    return std::string(name) + " (" + std::to_string(status) + ")";
}

// Tries each known type in turn and copies its fixed part. A frame of another type, or one whose
// fixed part cannot be read, comes back with its type set and the other fields at their defaults.
Delivered decode(const std::vector<uint8_t>& frame) {
    Delivered out;
    FrameView view{frame.data(), frame.size()};
    out.type = view.type();
    const uint8_t* payload = nullptr;
    size_t fixedSize = 0;
    uint32_t dataSize = 0, objectCount = 0;
    if (DeliverTxn d; out.type == MSG_DELIVER_TXN && view.fixed(&d)) {
        out.msgId = d.msgId;
        out.target = d.target;
        out.code = d.code;
        out.flags = d.flags;
        out.hubFlags = d.hubFlags;
        out.viaLane = d.viaLane;
        out.senderProc = d.senderProc;
        out.senderHandle = d.senderHandle;
        out.newLane = d.newLane;
        fixedSize = sizeof d;
        dataSize = d.dataSize;
        objectCount = d.objectCount;
    } else if (DeliverReply r; out.type == MSG_DELIVER_REPLY && view.fixed(&r)) {
        out.msgId = r.msgId;
        out.status = r.status;
        out.hubFlags = r.hubFlags;
        out.viaLane = r.viaLane;
        out.newLane = r.newLane;
        out.peerProc = r.peerProc;
        out.peerPid = r.peerPid;
        out.peerUid = r.peerUid;
        fixedSize = sizeof r;
        dataSize = r.dataSize;
        objectCount = r.objectCount;
    } else if (DeathNotice n; out.type == MSG_DEATH_NOTICE && view.fixed(&n)) {
        out.handle = n.handle;
        out.hubFlags = n.hubFlags;
    } else if (NodeRelease n; out.type == MSG_NODE_RELEASE && view.fixed(&n)) {
        out.nodeId = n.nodeId;
        out.count = n.count;
        out.hubFlags = n.hubFlags;
    } else if (Noop n; out.type == MSG_NOOP && view.fixed(&n)) {
        out.hubFlags = n.hubFlags;
    } else if (RevokeGrant g; out.type == MSG_REVOKE_GRANT && view.fixed(&g)) {
        out.peerProc = g.peerProc;
        out.handle = g.handle;
        out.hubFlags = g.hubFlags;
    } else if (ForgetPeer f; out.type == MSG_FORGET_PEER && view.fixed(&f)) {
        out.peerProc = f.peerProc;
        out.hubFlags = f.hubFlags;
    }
    // Only the transaction and reply branches set fixedSize, so zero here means that there is no
    // parcel to read.
    if (fixedSize == 0) return out;
    payload = view.body() + fixedSize;
    ParcelView parcel;
    // The sizes come from the frame itself, so they are checked against the bytes left after the
    // fixed part before anything is copied. On a mismatch the header fields stay filled in while
    // data and objects stay empty.
    if (checkParcelPayload(payload, view.bodySize() - fixedSize, dataSize, objectCount, &parcel) !=
        PayloadCheck::Ok) {
        return out;
    }
    out.data.assign(parcel.data, parcel.data + parcel.dataSize);
    for (size_t i = 0; i < parcel.objectCount; ++i) out.objects.push_back(objectAt(parcel, i));
    return out;
}

// ---- ScriptedProcess ----

bool ScriptedProcess::connectThread(uint32_t no, bool looper, uint32_t lane) {
    ConnId conn = mHub.accept(mPid);
    mThreads[no] = conn;
    mHub.feed(conn, helloThreadFrame(mProcId, no, looper, lane));
    // The readiness is the thread's business, not the test's.
    auto sent = mHub.takeSent(conn);
    // Only a leading readiness frame is dropped; whatever else came with the greeting is put back
    // below, so that the next received() still sees it.
    if (!sent.empty() && decode(sent.front().frame).type == MSG_THREAD_READY) {
        sent.erase(sent.begin());
    }
    if (!sent.empty()) mHub.mSent[conn] = std::move(sent);
    return !mHub.closed(conn);
}

// Ascending, from the map's order. A thread ended with endThread() stays listed, because its entry
// is not removed.
std::vector<uint32_t> ScriptedProcess::threadNos() const {
    std::vector<uint32_t> out;
    for (auto& [no, conn] : mThreads) out.push_back(no);
    return out;
}

// Calls, replies and acknowledgements of all threads share the process connection; the thread
// number in the header tells them apart. Only the thread's greeting goes over its own connection.
void ScriptedProcess::send(const std::vector<uint8_t>& frame) { mHub.feed(mProcConn, frame); }

// The parcel is nothing but the objects laid end to end, with a table of their byte offsets: the
// third starts at 2 * sizeof(FlatObject). Callers fill dataSize and objectCount from the same
// list, and the two must agree with what is built here.
void ScriptedProcess::parcelFrame(uint32_t type, const void* fixed, size_t fixedSize,
                                  const std::vector<FlatObject>& objects) {
    std::vector<uint8_t> data(objects.size() * sizeof(FlatObject));
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        std::memcpy(data.data() + i * sizeof(FlatObject), &objects[i], sizeof(FlatObject));
        offsets.push_back(static_cast<uint32_t>(i * sizeof(FlatObject)));
    }
    send(makeFrame(type, fixed, fixedSize, data.data(), data.size(), offsets.data(),
                   offsets.size() * sizeof(uint32_t)));
}

void ScriptedProcess::call(uint32_t no, int32_t h, uint32_t code,
                           const std::vector<FlatObject>& objects, uint32_t flags, uint32_t lane) {
    TxnHeader header{};
    header.threadNo = no;
    header.handle = h;
    header.code = code;
    header.flags = flags;
    header.dataSize = static_cast<uint32_t>(objects.size() * sizeof(FlatObject));
    header.objectCount = static_cast<uint32_t>(objects.size());
    header.lane = lane;
    parcelFrame(MSG_TRANSACTION, &header, sizeof header, objects);
}

void ScriptedProcess::reply(uint32_t no, int32_t status, const std::vector<FlatObject>& objects,
                            uint32_t replyFlags, uint32_t lane) {
    ReplyHeader header{};
    header.threadNo = no;
    header.status = status;
    header.dataSize = static_cast<uint32_t>(objects.size() * sizeof(FlatObject));
    header.objectCount = static_cast<uint32_t>(objects.size());
    header.lane = lane;
    header.flags = replyFlags;
    parcelFrame(MSG_REPLY, &header, sizeof header, objects);
}

void ScriptedProcess::workDone(uint32_t no) { send(makeFrame(MSG_WORK_DONE, ThreadOnly{no, 0})); }
void ScriptedProcess::ack(uint64_t msgId) { send(makeFrame(MSG_ACK, Ack{msgId})); }

void ScriptedProcess::releaseHandle(int32_t h, uint32_t count) {
    send(makeFrame(MSG_RELEASE_HANDLE, HandleCount{h, count}));
}

void ScriptedProcess::linkToDeath(int32_t h) {
    send(makeFrame(MSG_LINK_DEATH, HandleCount{h, 0}));
}

// Drains the thread's queue, so a second call returns only newer frames. A number that never
// connected makes at() throw.
std::vector<Delivered> ScriptedProcess::received(uint32_t no) {
    std::vector<Delivered> out;
    for (auto& sent : mHub.takeSent(mThreads.at(no))) {
        out.push_back(decode(sent.frame));
        out.back().fd = sent.fd;
    }
    return out;
}

// The queue is drained even when it holds several frames, and those are then lost; use received()
// where more than one may come.
Delivered ScriptedProcess::receivedOne(uint32_t no) {
    auto all = received(no);
    return all.size() == 1 ? all.front() : Delivered{};
}

// The header's handle stays 0 from its initialiser, which addresses the service manager. Anything
// other than exactly one reply frame is reported as kStatusFailedTransaction.
int32_t ScriptedProcess::publish(uint32_t no, const std::u16string& name, uint64_t nodeId) {
    PlainWriter w;
    w.writeInterfaceToken(kServiceManagerDescriptor);
    w.writeString16(name);
    w.writeObject(local(nodeId));
    w.writeInt32(0);
    TxnHeader header{};
    header.threadNo = no;
    header.code = SM_ADD_SERVICE;
    header.dataSize = static_cast<uint32_t>(w.data().size());
    header.objectCount = static_cast<uint32_t>(w.offsets().size());
    send(makeFrame(MSG_TRANSACTION, &header, sizeof header, w.data().data(), w.data().size(),
                   w.offsets().data(), w.offsets().size() * sizeof(uint32_t)));
    Delivered answer = receivedOne(no);
    return answer.type == MSG_DELIVER_REPLY ? answer.status : kStatusFailedTransaction;
}

int32_t ScriptedProcess::lookUp(uint32_t no, const std::u16string& name) {
    PlainWriter w;
    w.writeInterfaceToken(kServiceManagerDescriptor);
    w.writeString16(name);
    TxnHeader header{};
    header.threadNo = no;
    header.code = SM_GET_SERVICE;
    header.dataSize = static_cast<uint32_t>(w.data().size());
    send(makeFrame(MSG_TRANSACTION, &header, sizeof header, w.data().data(), w.data().size()));
    Delivered answer = receivedOne(no);
    if (answer.type != MSG_DELIVER_REPLY || answer.objects.size() != 1) return 0;
    // Acknowledged before the kind is looked at, so a reply carrying something other than a handle
    // is acknowledged too, though the result is then 0.
    ack(answer.msgId);
    return answer.objects[0].kind == OBJECT_HANDLE ? static_cast<int32_t>(answer.objects[0].value)
                                                    : 0;
}

// The connection stays in mThreads, so frames sent to the thread before its end can still be read.
void ScriptedProcess::endThread(uint32_t no) { mHub.core().onClosed(mThreads.at(no)); }

void ScriptedProcess::die() {
    // Threads go first and the process connection last, so the core sees each thread close while
    // the process is still connected.
    for (auto& [no, conn] : mThreads) mHub.core().onClosed(conn);
    mHub.core().onClosed(mProcConn);
}

// ---- ScriptedHub ----

ScriptedHub::ScriptedHub() : mUid(::getuid()), mCore(std::make_unique<HubCore>(*this, mUid, false)) {}

// mCore is the last member and so is destroyed first, while the maps that its calls into this sink
// would use still exist.
ScriptedHub::~ScriptedHub() = default;

// Numbers start at 1 and are not reused, which leaves 0 for a process not yet connected. Each
// connection gets the test's own uid.
ConnId ScriptedHub::accept(pid_t pid) {
    ConnId conn = mNextConn++;
    mCore->onAccept(conn, pid, mUid);
    return conn;
}

ScriptedProcess& ScriptedHub::connect(pid_t pid, uint32_t maxThreads) {
    // Held by pointer so that the returned reference survives later growth of the vector. Plain
    // new is needed because the constructor is private and open only to this friend.
    mProcs.push_back(std::unique_ptr<ScriptedProcess>(new ScriptedProcess(*this, pid)));
    ScriptedProcess& proc = *mProcs.back();
    proc.mProcConn = accept(pid);
    feed(proc.mProcConn, helloProcessFrame(maxThreads));
    // Empties the connection's queue and keeps just the number from the welcome; without one,
    // procId() stays 0.
    for (auto& frame : take(proc.mProcConn)) {
        FrameView view{frame.data(), frame.size()};
        Welcome welcome;
        if (view.type() == MSG_WELCOME && view.fixed(&welcome)) proc.mProcId = welcome.procId;
    }
    return proc;
}

void ScriptedHub::feed(ConnId conn, const std::vector<uint8_t>& bytes) {
    mCore->onData(conn, bytes.data(), bytes.size());
}

std::vector<ScriptedHub::Sent> ScriptedHub::takeSent(ConnId conn) {
    auto it = mSent.find(conn);
    if (it == mSent.end()) return {};
    auto sent = std::move(it->second);
    mSent.erase(it);
    return sent;
}

// Drops the descriptor numbers; received() is the way to see them.
std::vector<std::vector<uint8_t>> ScriptedHub::take(ConnId conn) {
    std::vector<std::vector<uint8_t>> frames;
    for (Sent& sent : takeSent(conn)) frames.push_back(std::move(sent.frame));
    return frames;
}

void ScriptedHub::send(ConnId conn, std::vector<uint8_t>&& frame) {
    mSent[conn].push_back(Sent{std::move(frame), -1});
}

// Only notes the hub's decision. The core is not told of the end in return, and frames already
// queued stay readable.
void ScriptedHub::close(ConnId conn) { mClosed.insert(conn); }

bool ScriptedHub::makeChannel(int* a, int* b) {
    if (!mChannels) return false;
    *a = mNextFd++;
    *b = mNextFd++;
    // Both directions are stored, so otherEnd() works from either end: the first channel is 1000
    // and 1001, the next 1002 and 1003. Pairs are kept after an end is sent or closed.
    mPairs[*a] = *b;
    mPairs[*b] = *a;
    mHeld.insert(*a);
    mHeld.insert(*b);
    return true;
}

int ScriptedHub::otherEnd(int fd) const {
    auto it = mPairs.find(fd);
    return it == mPairs.end() ? -1 : it->second;
}

// An end leaves mHeld the first time it is sent or closed. Sending 1000 and then closing it thus
// records "descriptor 1000 closed but not held", as would a number that was never made.
void ScriptedHub::giveUp(int fd, const char* how) {
    if (mHeld.erase(fd) == 0) {
        mFaults.push_back("descriptor " + std::to_string(fd) + " " + how + " but not held");
    }
}

void ScriptedHub::sendWithDescriptor(ConnId conn, std::vector<uint8_t>&& frame, int fd) {
    // A negative number means the frame carries no descriptor, so there is nothing to give up.
    if (fd >= 0) giveUp(fd, "sent");
    mSent[conn].push_back(Sent{std::move(frame), fd});
}

// Reports what the test set with setUnsent(), not the frames waiting in mSent; a connection never
// set counts as caught up.
size_t ScriptedHub::pending(ConnId conn) const {
    auto it = mUnsent.find(conn);
    return it == mUnsent.end() ? 0 : it->second;
}

void ScriptedHub::closeDescriptor(int fd) {
    giveUp(fd, "closed");
    mClosedFds.insert(fd);
}

}  // namespace hostbinder::scripted
