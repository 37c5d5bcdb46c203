#include "HubCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace hostbinder {

namespace {

// A greeting is one small frame; a peer that sends more before it is not a
// process of ours, and nothing more of it is kept.
constexpr size_t kMaxGreetingBytes = 256;

}  // namespace

HubCore::HubCore(Sink& sink, uid_t ownUid, bool verbose)
    : mSink(sink),
      mOwnUid(ownUid),
      mTrace(verbose),
      mNodes([this](Proc& owner, uint64_t nodeId, uint32_t sends) {
          // The owner subtracts what it sent and lets go at zero.
          NodeRelease release{};
          release.nodeId = nodeId;
          release.count = sends;
          queueWork(owner, Work::of<NodeReleaseFrame>(release));
      }),
      mGrants([this](Proc& owner, Work&& work) { queueWork(owner, std::move(work)); }),
      mServiceManager(mNodes, mTrace,
                      [this](const hub::Publisher& p) {
                          auto it = mProcs.find(p.key);
                          return it != mProcs.end() && !it->second->dead;
                      }),
      mRouting(*this, mProcs, mTrace, mNodes, mLanes, mGrants, mServiceManager) {}

HubCore::~HubCore() {
    // Only memory is freed here: the sink may already be gone.
    mShuttingDown = true;
    std::vector<Proc*> procs;
    for (auto& [id, proc] : mProcs) procs.push_back(proc.get());
    for (Proc* proc : procs) procGone(*proc);
}

void HubCore::send(ConnId conn, std::vector<uint8_t>&& frame, int fd) {
    if (mShuttingDown) return;
    if (fd >= 0) {
        mSink.sendWithDescriptor(conn, std::move(frame), fd);
    } else {
        mSink.send(conn, std::move(frame));
    }
}

void HubCore::sendParts(ConnId conn, std::vector<uint8_t>&& head, const uint8_t* body,
                        size_t bodySize, int fd) {
    FrameReader::Held keep;
    takeBody(body, bodySize, &keep);
    sendParts(conn, std::move(head), body, bodySize, fd, std::move(keep));
}

void HubCore::sendParts(ConnId conn, std::vector<uint8_t>&& head, const uint8_t* body,
                        size_t bodySize, int fd, FrameReader::Held&& keep) {
    if (mShuttingDown) {
        closeDescriptor(fd);
        return;
    }
    mSink.sendParts(conn, std::move(head), body, bodySize, fd, std::move(keep));
}

namespace {
// A body from this size on may wait to be sent in the buffer it was read
// into, rather than copied: a socket takes less than this at once only when
// its peer is behind, and a frame this large rarely goes whole.
constexpr size_t kKeepBodyFrom = size_t{64} * 1024;
}  // namespace

bool HubCore::takeBody(const uint8_t* body, size_t bodySize, FrameReader::Held* out) {
    return bodySize >= kKeepBodyFrom && mHandling != nullptr && mHandling->takeBuffer(body, out);
}

void HubCore::closeDescriptor(int fd) {
    if (fd >= 0 && !mShuttingDown) mSink.closeDescriptor(fd);
}

HubCore::Thread* HubCore::threadOf(Proc& proc, uint32_t no) {
    auto it = proc.threads.find(no);
    return it == proc.threads.end() ? nullptr : it->second.get();
}

// ---- connections ----

bool HubCore::onAccept(ConnId id, pid_t pid, uid_t uid) {
    if (uid != mOwnUid && uid != 0) return false;
    auto conn = std::make_unique<Conn>();
    conn->id = id;
    conn->pid = pid;
    conn->uid = uid;
    mConns[id] = std::move(conn);
    return true;
}

void HubCore::onData(ConnId id, const uint8_t* bytes, size_t len) {
    mClosedConns.clear();
    auto it = mConns.find(id);
    if (it == mConns.end()) return;
    it->second->reader.push(bytes, len);
    handleFrames(id, it->second.get());
}

uint8_t* HubCore::readRoom(ConnId id, size_t* len) {
    auto it = mConns.find(id);
    if (it == mConns.end()) return nullptr;
    // Nothing runs between this and onRead: it reads into this reader.
    mReading = it->second.get();
    return mReading->reader.room(len);
}

void HubCore::onRead(ConnId id, size_t len) {
    mClosedConns.clear();
    Conn* conn = mReading;
    mReading = nullptr;
    if (conn == nullptr || conn->id != id) {
        auto it = mConns.find(id);
        if (it == mConns.end()) return;
        conn = it->second.get();
    }
    conn->reader.commit(len);
    handleFrames(id, conn);
}

void HubCore::handleFrames(ConnId id, Conn* first) {
    // Closed by a frame before, it stays in mClosedConns until the end.
    for (Conn& conn = *first; !conn.closed;) {
        FrameView frame;
        // Less than a header is no frame yet (next() would say None).
        auto result = conn.reader.pending() >= sizeof(FrameHeader) ? conn.reader.next(&frame)
                                                                    : FrameReader::Result::None;
        if (result == FrameReader::Result::None) {
            // What waits for the rest of a frame: a greeting before the
            // greeting, nothing on a thread connection (it only reads), one
            // transaction on a process connection (the reader's own bound).
            size_t kept = conn.reader.pending();
            if (conn.proc == nullptr && kept > kMaxGreetingBytes) {
                mTrace("pid %d: %zu bytes before a greeting, disconnecting", conn.pid, kept);
                closeConn(id);
            } else if (conn.thread != nullptr && kept > 0) {
                mTrace("pid %d: bytes on a thread connection", conn.pid);
                onOverflow(id);
            }
            break;
        }
        if (result == FrameReader::Result::Broken) {
            mTrace("pid %d: broken framing, disconnecting", conn.pid);
            onOverflow(id);
            break;
        }
        if (result == FrameReader::Result::Oversized) {
            handleOversized(conn, frame);
            continue;
        }
        mHandling = &conn.reader;
        handleFrame(conn, frame);
        mHandling = nullptr;
    }
    // The frames handled above lay in their connections' readers.
    mClosedConns.clear();
}

bool HubCore::greeted(ConnId id) const {
    auto it = mConns.find(id);
    return it != mConns.end() && it->second->proc != nullptr;
}

void HubCore::onClosed(ConnId id) {
    auto it = mConns.find(id);
    if (it == mConns.end()) return;
    if (mReading == it->second.get()) mReading = nullptr;
    Conn& conn = *it->second;
    if (conn.thread != nullptr) {
        threadGone(*conn.thread);
    } else if (conn.proc != nullptr) {
        procGone(*conn.proc);
    }
    mConns.erase(id);
}

void HubCore::onOverflow(ConnId id) {
    auto it = mConns.find(id);
    if (it == mConns.end()) return;
    if (Proc* proc = it->second->proc) {
        // Not a per-message trace: always worth a line.
        std::fprintf(stderr, "hbinderd: pid %d does not read or broke the protocol: disconnected\n",
                     proc->pid);
        procGone(*proc);
    } else {
        closeConn(id);
    }
}

void HubCore::closeConn(ConnId id) {
    auto it = mConns.find(id);
    if (it == mConns.end()) return;
    if (mReading == it->second.get()) mReading = nullptr;
    it->second->closed = true;
    // Kept until onData is done with the frame it may be handling.
    mClosedConns.push_back(std::move(it->second));
    mConns.erase(it);
    if (!mShuttingDown) mSink.close(id);
}

// ---- frames ----

void HubCore::handleFrame(Conn& conn, const FrameView& frame) {
    const uint32_t type = frame.type();
    if (conn.proc == nullptr) {
        if (type == MSG_HELLO_PROCESS) {
            helloProcess(conn, frame);
        } else if (type == MSG_HELLO_THREAD) {
            helloThread(conn, frame);
        } else {
            closeConn(conn.id);
        }
        return;
    }
    if (conn.thread != nullptr) {
        // A thread connection only reads; what it writes breaks the protocol.
        mTrace("pid %d: frame %u on a thread connection", conn.pid, type);
        onOverflow(conn.id);
        return;
    }
    Proc& proc = *conn.proc;
    switch (type) {
        case MSG_TRANSACTION: mRouting.transaction(proc, frame); break;
        case MSG_REPLY: mRouting.reply(proc, frame); break;
        case MSG_WORK_DONE: workDone(proc, frame); break;
        case MSG_ACK: {
            AckFrame m;
            if (m.decode(frame)) mNodes.releaseTemps(proc, m.fixed.msgId);
            break;
        }
        case MSG_RELEASE_HANDLE: releaseHandle(proc, frame); break;
        case MSG_LINK_DEATH: linkDeath(proc, frame, true); break;
        case MSG_UNLINK_DEATH: linkDeath(proc, frame, false); break;
        case MSG_POKE:
            // Pool threads wait on their connection alone; this wakes one
            // for what the process queued for itself.
            queueWork(proc, Work::of<NoopFrame>(Noop{}));
            break;
        case MSG_SET_MAX_THREADS: {
            SetMaxThreadsFrame m;
            if (m.decode(frame)) proc.maxThreads = m.fixed.maxThreads;
            break;
        }
        default:
            mTrace("pid %d: unknown frame type %u ignored", proc.pid, type);
            break;
    }
}

void HubCore::handleOversized(Conn& conn, const FrameView& head) {
    FrameHeader header;
    std::memcpy(&header, head.data, sizeof header);
    mTrace("pid %d: frame of %u bytes refused", conn.pid, header.size);
    if (conn.proc == nullptr) {
        closeConn(conn.id);
        return;
    }
    if (conn.thread != nullptr) return;
    Proc& proc = *conn.proc;
    if (header.type == MSG_TRANSACTION) {
        TxnHeader h;
        if (!head.fixed(&h) || (h.flags & kTxnFlagOneway)) return;
        Thread* thread = threadOf(proc, h.threadNo);
        if (thread == nullptr || thread->waiting()) return;
        mRouting.sendStatus(*thread, kStatusFailedTransaction);
    } else if (header.type == MSG_REPLY) {
        ReplyHeader h;
        if (!head.fixed(&h)) return;
        Thread* thread = threadOf(proc, h.threadNo);
        if (thread == nullptr || !thread->serving()) return;
        uint64_t txnId = thread->stack.back().txn;
        thread->stack.pop_back();
        mNodes.releaseTemps(proc, txnId);
        if (Txn* txn = mRouting.find(txnId)) mRouting.fail(*txn, kStatusFailedTransaction);
        mRouting.afterPop(*thread);
    }
}

void HubCore::helloProcess(Conn& conn, const FrameView& frame) {
    HelloProcessFrame f;
    if (!f.decode(frame) || f.fixed.version != kProtocolVersion) {
        closeConn(conn.id);
        return;
    }
    auto proc = std::make_unique<Proc>();
    proc->id = mNextProcId++;
    proc->pid = conn.pid;
    proc->uid = conn.uid;
    proc->name = mTrace.name(conn.pid);
    proc->conn = conn.id;
    proc->maxThreads = f.fixed.maxThreads;
    conn.proc = proc.get();
    Welcome welcome{};
    welcome.procId = proc->id;
    welcome.pid = conn.pid;
    mTrace("process %d (%s) connected", conn.pid, proc->name.c_str());
    mProcs[proc->id] = std::move(proc);
    send(conn.id, WelcomeFrame::encode(welcome));
}

void HubCore::helloThread(Conn& conn, const FrameView& frame) {
    HelloThreadFrame f;
    const HelloThread& hello = f.fixed;
    auto it = f.decode(frame) ? mProcs.find(hello.procId) : mProcs.end();
    // A thread belongs to the process only when the kernel says it is the same pid.
    if (it == mProcs.end() || it->second->pid != conn.pid || it->second->dead ||
        it->second->threads.count(hello.threadNo)) {
        closeConn(conn.id);
        return;
    }
    Proc& proc = *it->second;
    Lane* lane = nullptr;
    if (hello.lane != 0) {
        // The thread that reads a lane's serving end says so once; only a
        // thread of the process the hub gave that end to may.
        lane = mLanes.find(hello.lane);
        if (lane == nullptr || lane->server != &proc || lane->serverThread != nullptr ||
            hello.looper != 0) {
            closeConn(conn.id);
            return;
        }
    }
    auto thread = std::make_unique<Thread>();
    thread->proc = &proc;
    thread->no = hello.threadNo;
    thread->conn = conn.id;
    thread->looper = hello.looper != 0;
    if (lane != nullptr) mLanes.claimServing(lane->id, proc, *thread);
    conn.proc = &proc;
    conn.thread = thread.get();
    Thread& t = *thread;
    proc.threads[hello.threadNo] = std::move(thread);
    if (t.looper) {
        proc.loopers++;
        if (proc.requested > 0) proc.requested--;
    }
    ThreadOnly ready{};
    ready.threadNo = hello.threadNo;
    send(conn.id, ThreadReadyFrame::encode(ready));
    if (t.looper) dispatch(proc);
}

// ---- handles and deaths ----

void HubCore::releaseHandle(Proc& proc, const FrameView& frame) {
    ReleaseHandleFrame f;
    if (!f.decode(frame)) return;
    const HandleCount& m = f.fixed;
    auto it = proc.handles.find(m.handle);
    if (it == proc.handles.end()) {
        mTrace("pid %d: release of unknown handle %d ignored", proc.pid, m.handle);
        return;
    }
    // The handle goes with these receipts: the owner forgets it before any
    // release of the node that follows, so a lane can never name it again.
    // Queued before the release, which may queue the node's at once.
    mGrants.released(proc, m.handle, it->second, m.count);
    mNodes.releaseHandle(proc, m.handle, m.count);
}

void HubCore::linkDeath(Proc& proc, const FrameView& frame, bool link) {
    LinkDeathFrame linked;
    UnlinkDeathFrame unlinked;
    if (link ? !linked.decode(frame) : !unlinked.decode(frame)) return;
    const HandleCount& m = link ? linked.fixed : unlinked.fixed;
    auto it = proc.handles.find(m.handle);
    if (it == proc.handles.end()) return;
    Proc::Handle& handle = it->second;
    handle.linked = link;
    if (link && handle.node->dead) {
        // Linked after the death: notified at once.
        handle.linked = false;
        DeathNotice notice{};
        notice.handle = m.handle;
        queueWork(proc, Work::of<DeathNoticeFrame>(notice));
    }
}

void HubCore::nodeDied(Node& node) {
    node.dead = true;
    node.owner = nullptr;
    for (auto& [id, proc] : mProcs) {
        if (proc->dead) continue;
        auto it = proc->handleOf.find(&node);
        if (it == proc->handleOf.end()) continue;
        Proc::Handle& handle = proc->handles.at(it->second);
        if (!handle.linked) continue;
        handle.linked = false;
        DeathNotice notice{};
        notice.handle = it->second;
        queueWork(*proc, Work::of<DeathNoticeFrame>(notice));
    }
    mServiceManager.forget(node);
}

// ---- endings ----

void HubCore::threadGone(Thread& thread) {
    Proc& proc = *thread.proc;
    // A pool thread that was never heard from never began its work: it goes
    // to the pool again, its temporary references with it.
    std::optional<Work> handBack;
    if (!proc.dead && thread.busy && thread.unheardWork) {
        handBack = std::move(thread.unheardWork);
        thread.busy = false;
    }
    std::vector<Thread::Frame> stack = thread.stack;
    thread.stack.clear();
    mRouting.threadGone(thread, stack);
    if (thread.busy && thread.busyMsg) mNodes.releaseTemps(proc, thread.busyMsg);
    // A one-way call it began and never finished lets its node's next one go
    // (one handed back above is still out, in the pool's queue).
    const bool next = !proc.dead && thread.busy && thread.onewayNode &&
                      onewayDone(proc, *thread.onewayNode);
    thread.onewayNode.reset();
    // Its lanes end with it: the calling ends it held, the serving end it read.
    mLanes.threadGone(thread);
    if (thread.looper && proc.loopers > 0) proc.loopers--;
    auto cit = mConns.find(thread.conn);
    if (cit != mConns.end()) cit->second->thread = nullptr;
    ConnId conn = thread.conn;
    proc.threads.erase(thread.no);
    closeConn(conn);
    if (handBack) {
        proc.todoBytes += handBack->size();
        if (handBack->oneway) proc.onewayBytes += handBack->size();
        proc.todo.push_front(std::move(*handBack));
    }
    if (handBack || next) dispatch(proc);
}

void HubCore::procGone(Proc& proc) {
    if (proc.dead) return;
    proc.dead = true;
    mTrace("process %d (%s) gone", proc.pid, proc.name.c_str());
    std::vector<Thread*> threads;
    for (auto& [no, thread] : proc.threads) threads.push_back(thread.get());
    for (Thread* thread : threads) threadGone(*thread);

    std::deque<Work> todo = std::move(proc.todo);
    proc.todo.clear();
    // One-way calls held behind their node's: their references are the
    // process's pending ones, let go below.
    for (auto& [node, held] : proc.onewayHeld) {
        for (Work& work : held) todo.push_back(std::move(work));
    }
    proc.onewayHeld.clear();
    proc.todoBytes = 0;
    proc.onewayBytes = 0;
    for (Work& work : todo) {
        closeDescriptor(work.fd);
        if (work.txnId)
            if (Txn* txn = mRouting.find(work.txnId)) mRouting.fail(*txn, kStatusDeadObject);
    }
    mLanes.procGone(proc);
    mGrants.forget(proc);

    // Its nodes are dead: holders hear of it, its names go.
    std::vector<Node*> owned;
    for (auto& [id, node] : proc.nodes) owned.push_back(node);
    proc.nodes.clear();
    for (Node* node : owned) {
        mNodes.ref(*node);
        nodeDied(*node);
        // The reference taken above outlives nodeDied's releases.
        mNodes.unref(*node);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
    }
    mNodes.dropHeldBy(proc);

    std::vector<ConnId> conns;
    for (auto& [id, conn] : mConns) {
        if (conn->proc == &proc) conns.push_back(id);
    }
    // In the order they came, as ever.
    std::sort(conns.begin(), conns.end());
    for (ConnId id : conns) closeConn(id);
    mProcs.erase(proc.id);
}

}  // namespace hostbinder
