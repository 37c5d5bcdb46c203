#include "HubCore.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace hostbinder {

namespace {

// A greeting is one small frame; a peer that sends more before it is not a
// process of ours, and nothing more of it is kept.
constexpr size_t kMaxGreetingBytes = 256;

template <typename T>
bool readFixed(const uint8_t* body, size_t size, T* out) {
    if (size < sizeof(T)) return false;
    std::memcpy(out, body, sizeof(T));
    return true;
}

}  // namespace

struct HubCore::Node {
    Proc* owner;
    uint64_t id;
    uint32_t refs = 0;       // holders' handles, messages in flight, names
    uint32_t sendsSeen = 0;  // times the owner sent it since the node was made
    bool dead = false;
};

struct HubCore::Thread {
    Proc* proc;
    uint32_t no;
    ConnId conn;
    bool looper;
    // Newest last: transactions it serves and calls it waits on.
    struct Frame {
        bool serving;
        uint64_t txn;
    };
    std::vector<Frame> stack;
    bool busy = false;      // one-way or notice work
    uint64_t busyMsg = 0;
};

struct HubCore::Txn {
    uint64_t id;
    Proc* fromProc;
    Thread* fromThread;  // null once the caller is gone
    uint64_t parent;     // what the caller was serving when it called
    Thread* server = nullptr;
    bool deferred = false;  // an error reply waits until the caller is back
    int32_t deferredStatus = 0;
};

struct HubCore::Work {
    std::vector<uint8_t> frame;
    size_t hubFlagsAt = 0;  // offset of the hubFlags word in the frame
    uint64_t txnId = 0;     // a two-way transaction
    uint64_t msgId = 0;     // whose temporary references end with the work
};

struct HubCore::Proc {
    uint64_t id;
    pid_t pid;
    uid_t uid;
    ConnId conn;
    std::map<uint32_t, std::unique_ptr<Thread>> threads;
    struct Handle {
        Node* node;
        uint32_t receipts;
        bool linked;
    };
    std::map<int32_t, Handle> handles;
    std::unordered_map<Node*, int32_t> handleOf;
    int32_t nextHandle = 1;
    std::unordered_map<uint64_t, Node*> nodes;
    std::deque<Work> todo;
    size_t todoBytes = 0;
    uint32_t maxThreads = 15;
    uint32_t loopers = 0;
    uint32_t requested = 0;
    std::unordered_map<uint64_t, std::vector<Node*>> pendingAcks;
    bool dead = false;
};

HubCore::HubCore(Sink& sink, uid_t ownUid, bool verbose)
    : mSink(sink), mOwnUid(ownUid), mVerbose(verbose) {}

HubCore::~HubCore() {
    // Only memory is freed here: the sink may already be gone.
    mShuttingDown = true;
    std::vector<Proc*> procs;
    for (auto& [id, proc] : mProcs) procs.push_back(proc.get());
    for (Proc* proc : procs) procGone(*proc);
}

void HubCore::trace(const char* fmt, ...) {
    if (!mVerbose) return;
    va_list ap;
    va_start(ap, fmt);
    std::fputs("hbinderd: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

void HubCore::send(ConnId conn, std::vector<uint8_t>&& frame) {
    if (!mShuttingDown) mSink.send(conn, std::move(frame));
}

HubCore::Txn* HubCore::findTxn(uint64_t id) {
    auto it = mTxns.find(id);
    return it == mTxns.end() ? nullptr : it->second.get();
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
    for (;;) {
        it = mConns.find(id);
        if (it == mConns.end()) break;  // the frame before closed it
        Conn& conn = *it->second;
        FrameView frame;
        auto result = conn.reader.next(&frame);
        if (result == FrameReader::Result::None) {
            // What waits for the rest of a frame: a greeting before the
            // greeting, nothing on a thread connection (it only reads), one
            // transaction on a process connection (the reader's own bound).
            size_t kept = conn.reader.pending();
            if (conn.proc == nullptr && kept > kMaxGreetingBytes) {
                trace("pid %d: %zu bytes before a greeting, disconnecting", conn.pid, kept);
                closeConn(id);
            } else if (conn.thread != nullptr && kept > 0) {
                trace("pid %d: bytes on a thread connection", conn.pid);
                onOverflow(id);
            }
            break;
        }
        if (result == FrameReader::Result::Broken) {
            trace("pid %d: broken framing, disconnecting", conn.pid);
            onOverflow(id);
            break;
        }
        if (result == FrameReader::Result::Oversized) {
            handleOversized(conn, frame);
            continue;
        }
        handleFrame(conn, frame);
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
    // Kept until onData is done with the frame it may be handling.
    mClosedConns.push_back(std::move(it->second));
    mConns.erase(it);
    if (!mShuttingDown) mSink.close(id);
}

// ---- frames ----

void HubCore::handleFrame(Conn& conn, const FrameView& frame) {
    FrameHeader header;
    std::memcpy(&header, frame.data, sizeof header);
    const uint8_t* body = frame.body();
    size_t size = frame.bodySize();
    if (conn.proc == nullptr) {
        if (header.type == MSG_HELLO_PROCESS) {
            helloProcess(conn, body, size);
        } else if (header.type == MSG_HELLO_THREAD) {
            helloThread(conn, body, size);
        } else {
            closeConn(conn.id);
        }
        return;
    }
    if (conn.thread != nullptr) {
        // A thread connection only reads; what it writes breaks the protocol.
        trace("pid %d: frame %u on a thread connection", conn.pid, header.type);
        onOverflow(conn.id);
        return;
    }
    Proc& proc = *conn.proc;
    switch (header.type) {
        case MSG_TRANSACTION: transaction(proc, body, size); break;
        case MSG_REPLY: reply(proc, body, size); break;
        case MSG_WORK_DONE: workDone(proc, body, size); break;
        case MSG_ACK: ack(proc, body, size); break;
        case MSG_RELEASE_HANDLE: releaseHandle(proc, body, size); break;
        case MSG_LINK_DEATH: linkDeath(proc, body, size, true); break;
        case MSG_UNLINK_DEATH: linkDeath(proc, body, size, false); break;
        case MSG_POKE: {
            // Pool threads wait on their connection alone; this wakes one
            // for what the process queued for itself.
            Noop noop{0, 0};
            Work work;
            work.frame = makeFrame(MSG_NOOP, noop);
            work.hubFlagsAt = sizeof(FrameHeader) + offsetof(Noop, hubFlags);
            queueWork(proc, std::move(work));
            break;
        }
        case MSG_SET_MAX_THREADS: {
            MaxThreads m;
            if (readFixed(body, size, &m)) proc.maxThreads = m.maxThreads;
            break;
        }
        default:
            trace("pid %d: unknown frame type %u ignored", proc.pid, header.type);
            break;
    }
}

void HubCore::handleOversized(Conn& conn, const FrameView& head) {
    FrameHeader header;
    std::memcpy(&header, head.data, sizeof header);
    trace("pid %d: frame of %u bytes refused", conn.pid, header.size);
    if (conn.proc == nullptr) {
        closeConn(conn.id);
        return;
    }
    if (conn.thread != nullptr) return;
    Proc& proc = *conn.proc;
    const uint8_t* body = head.body();
    size_t size = head.bodySize();
    if (header.type == MSG_TRANSACTION) {
        TxnHeader h;
        if (!readFixed(body, size, &h) || (h.flags & kTxnFlagOneway)) return;
        auto it = proc.threads.find(h.threadNo);
        if (it == proc.threads.end()) return;
        Thread& thread = *it->second;
        if (!thread.stack.empty() && !thread.stack.back().serving) return;
        DeliverReply d{0, kStatusFailedTransaction, 0, 0, 0};
        send(thread.conn, makeFrame(MSG_DELIVER_REPLY, d));
    } else if (header.type == MSG_REPLY) {
        ReplyHeader h;
        if (!readFixed(body, size, &h)) return;
        auto it = proc.threads.find(h.threadNo);
        if (it == proc.threads.end()) return;
        Thread& thread = *it->second;
        if (thread.stack.empty() || !thread.stack.back().serving) return;
        uint64_t txnId = thread.stack.back().txn;
        thread.stack.pop_back();
        releaseTemps(proc, txnId);
        if (Txn* txn = findTxn(txnId)) failTxn(*txn, kStatusFailedTransaction);
        afterPop(thread);
    }
}

void HubCore::helloProcess(Conn& conn, const uint8_t* body, size_t size) {
    HelloProcess hello;
    if (!readFixed(body, size, &hello) || hello.version != kProtocolVersion) {
        closeConn(conn.id);
        return;
    }
    auto proc = std::make_unique<Proc>();
    proc->id = mNextProcId++;
    proc->pid = conn.pid;
    proc->uid = conn.uid;
    proc->conn = conn.id;
    proc->maxThreads = hello.maxThreads;
    conn.proc = proc.get();
    Welcome welcome{proc->id, conn.pid, 0};
    trace("process %d connected", conn.pid);
    mProcs[proc->id] = std::move(proc);
    send(conn.id, makeFrame(MSG_WELCOME, welcome));
}

void HubCore::helloThread(Conn& conn, const uint8_t* body, size_t size) {
    HelloThread hello{};
    auto it = readFixed(body, size, &hello) ? mProcs.find(hello.procId) : mProcs.end();
    // A thread belongs to the process only when the kernel says it is the same pid.
    if (it == mProcs.end() || it->second->pid != conn.pid || it->second->dead ||
        it->second->threads.count(hello.threadNo)) {
        closeConn(conn.id);
        return;
    }
    Proc& proc = *it->second;
    auto thread = std::make_unique<Thread>();
    thread->proc = &proc;
    thread->no = hello.threadNo;
    thread->conn = conn.id;
    thread->looper = hello.looper != 0;
    conn.proc = &proc;
    conn.thread = thread.get();
    Thread& t = *thread;
    proc.threads[hello.threadNo] = std::move(thread);
    if (t.looper) {
        proc.loopers++;
        if (proc.requested > 0) proc.requested--;
    }
    ThreadOnly ready{hello.threadNo, 0};
    send(conn.id, makeFrame(MSG_THREAD_READY, ready));
    if (t.looper) dispatch(proc);
}

// ---- objects ----

int32_t HubCore::checkObjects(Proc& from, const ParcelView& view) {
    for (size_t i = 0; i < view.objectCount; ++i) {
        FlatObject obj = objectAt(view, i);
        switch (obj.kind) {
            case OBJECT_NULL:
            case OBJECT_LOCAL:
                break;
            case OBJECT_HANDLE:
                if (obj.value > INT32_MAX || !from.handles.count(static_cast<int32_t>(obj.value))) {
                    return kStatusBadValue;
                }
                break;
            default:
                return kStatusBadValue;
        }
    }
    return kStatusOk;
}

std::vector<HubCore::Node*> HubCore::resolveObjects(Proc& from, const ParcelView& view) {
    std::vector<Node*> nodes(view.objectCount, nullptr);
    for (size_t i = 0; i < view.objectCount; ++i) {
        FlatObject obj = objectAt(view, i);
        Node* node = nullptr;
        if (obj.kind == OBJECT_LOCAL) {
            auto it = from.nodes.find(obj.value);
            if (it == from.nodes.end()) {
                node = new Node{&from, obj.value};
                from.nodes[obj.value] = node;
            } else {
                node = it->second;
            }
            node->sendsSeen++;
        } else if (obj.kind == OBJECT_HANDLE) {
            node = from.handles.at(static_cast<int32_t>(obj.value)).node;
        }
        if (node) nodeRef(*node);
        nodes[i] = node;
    }
    return nodes;
}

std::vector<uint8_t> HubCore::rewriteFor(Proc& to, const ParcelView& view,
                                         const std::vector<Node*>& nodes, uint64_t msgId) {
    std::vector<uint8_t> data(view.data, view.data + view.dataSize);
    for (size_t i = 0; i < view.objectCount; ++i) {
        Node* node = nodes[i];
        if (node == nullptr) continue;
        FlatObject obj{OBJECT_LOCAL, 0, node->id};
        if (node->owner != &to) {
            int32_t handle = handleFor(to, *node);
            to.handles.at(handle).receipts++;
            obj = FlatObject{OBJECT_HANDLE, 0, static_cast<uint32_t>(handle)};
        }
        std::memcpy(data.data() + view.offsetAt(i), &obj, sizeof obj);
        nodeRef(*node);
        to.pendingAcks[msgId].push_back(node);
    }
    return data;
}

void HubCore::dropTemps(const std::vector<Node*>& nodes) {
    for (Node* node : nodes) {
        if (node) nodeUnref(*node);
    }
}

void HubCore::releaseTemps(Proc& proc, uint64_t msgId) {
    auto it = proc.pendingAcks.find(msgId);
    if (it == proc.pendingAcks.end()) return;
    std::vector<Node*> nodes = std::move(it->second);
    proc.pendingAcks.erase(it);
    dropTemps(nodes);
}

int32_t HubCore::handleFor(Proc& proc, Node& node) {
    auto it = proc.handleOf.find(&node);
    if (it != proc.handleOf.end()) return it->second;
    int32_t handle = proc.nextHandle++;
    proc.handles[handle] = Proc::Handle{&node, 0, false};
    proc.handleOf[&node] = handle;
    nodeRef(node);
    return handle;
}

void HubCore::nodeRef(Node& node) { node.refs++; }

void HubCore::nodeUnref(Node& node) {
    if (--node.refs > 0) return;
    Proc* owner = node.owner;
    if (owner != nullptr) {
        owner->nodes.erase(node.id);
        if (!owner->dead) {
            // The owner subtracts what it sent and lets go at zero.
            NodeRelease release{node.id, node.sendsSeen, 0};
            Work work;
            work.frame = makeFrame(MSG_NODE_RELEASE, release);
            work.hubFlagsAt = sizeof(FrameHeader) + offsetof(NodeRelease, hubFlags);
            queueWork(*owner, std::move(work));
        }
    }
    delete &node;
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
        DeathNotice notice{it->second, 0};
        Work work;
        work.frame = makeFrame(MSG_DEATH_NOTICE, notice);
        work.hubFlagsAt = sizeof(FrameHeader) + offsetof(DeathNotice, hubFlags);
        queueWork(*proc, std::move(work));
    }
    for (auto it = mServices.begin(); it != mServices.end();) {
        if (it->second == &node) {
            trace("service %s removed: its process died", toUtf8(it->first).c_str());
            it = mServices.erase(it);
            // Never the last: the loop's caller holds one.
            nodeUnref(node);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
        } else {
            ++it;
        }
    }
}

// ---- transactions ----

void HubCore::transaction(Proc& proc, const uint8_t* body, size_t size) {
    TxnHeader h;
    if (!readFixed(body, size, &h)) return;
    auto tit = proc.threads.find(h.threadNo);
    if (tit == proc.threads.end()) {
        trace("pid %d: transaction from unknown thread %u dropped", proc.pid, h.threadNo);
        return;
    }
    Thread& sender = *tit->second;
    bool oneway = (h.flags & kTxnFlagOneway) != 0;
    // A thread that waits for a reply cannot send: a peer that does breaks the protocol.
    if (!sender.stack.empty() && !sender.stack.back().serving) {
        trace("pid %d: thread %u sent while waiting", proc.pid, h.threadNo);
        return;
    }
    auto refuse = [&](int32_t status) {
        trace("pid %d thread %u -> handle %d code %s size %u: %d", proc.pid, h.threadNo, h.handle,
              describe(h.code), h.dataSize, status);
        if (oneway) return;
        DeliverReply d{0, status, 0, 0, 0};
        send(sender.conn, makeFrame(MSG_DELIVER_REPLY, d));
    };
    ParcelView view;
    switch (checkParcelPayload(body + sizeof h, size - sizeof h, h.dataSize, h.objectCount, &view)) {
        case PayloadCheck::BadSizes: return refuse(kStatusFailedTransaction);
        case PayloadCheck::BadObjects: return refuse(kStatusBadValue);
        case PayloadCheck::Ok: break;
    }
    if (int32_t err = checkObjects(proc, view); err != kStatusOk) return refuse(err);

    Node* target = nullptr;
    if (h.handle != 0) {
        auto hit = proc.handles.find(h.handle);
        if (hit == proc.handles.end()) return refuse(kStatusBadValue);
        target = hit->second.node;
        if (target->dead || target->owner == nullptr) return refuse(kStatusDeadObject);
    }

    uint64_t parent = sender.stack.empty() ? 0 : sender.stack.back().txn;
    uint64_t msgId = mNextMsgId++;
    std::vector<Node*> nodes = resolveObjects(proc, view);
    trace("pid %d thread %u -> handle %d code %s size %u%s", proc.pid, h.threadNo, h.handle,
          describe(h.code), h.dataSize, oneway ? " (one-way)" : "");

    if (target == nullptr) {
        if (!oneway) {
            auto txn = std::make_unique<Txn>(Txn{msgId, &proc, &sender, parent});
            mTxns[msgId] = std::move(txn);
            sender.stack.push_back({false, msgId});
        }
        serviceManager(proc, sender, h.code, view, nodes, oneway);
        dropTemps(nodes);
        return;
    }

    Proc& to = *target->owner;
    // A process that serves nothing gets a bounded queue; callers learn it.
    if (to.todoBytes > kMaxQueuedBytes) return refuse(kStatusFailedTransaction);
    // The message holds its target until the work on it is done.
    nodeRef(*target);
    to.pendingAcks[msgId].push_back(target);
    DeliverTxn d{msgId, target->id, proc.pid, proc.uid, h.code, h.flags, 0,
                 h.dataSize, h.objectCount, 0};
    std::vector<uint8_t> data = rewriteFor(to, view, nodes, msgId);
    Work work;
    work.frame = makeFrame(MSG_DELIVER_TXN, &d, sizeof d, data.data(), data.size(), view.offsets,
                           view.objectCount * sizeof(uint32_t));
    work.hubFlagsAt = sizeof(FrameHeader) + offsetof(DeliverTxn, hubFlags);
    work.msgId = msgId;
    dropTemps(nodes);

    if (oneway) {
        queueWork(to, std::move(work));
        return;
    }
    auto owned = std::make_unique<Txn>(Txn{msgId, &proc, &sender, parent});
    Txn& txn = *owned;
    mTxns[msgId] = std::move(owned);
    sender.stack.push_back({false, msgId});

    // Rule 1: a thread of the target process that waits somewhere up this
    // call chain takes the call, inside its own transact().
    for (uint64_t cur = parent; cur != 0;) {
        Txn* c = findTxn(cur);
        if (c == nullptr) break;
        if (c->fromThread != nullptr && c->fromThread->proc == &to) {
            Thread& waiter = *c->fromThread;
            waiter.stack.push_back({true, msgId});
            txn.server = &waiter;
            send(waiter.conn, std::move(work.frame));
            return;
        }
        cur = c->parent;
    }
    work.txnId = msgId;
    queueWork(to, std::move(work));
}

void HubCore::reply(Proc& proc, const uint8_t* body, size_t size) {
    ReplyHeader h;
    if (!readFixed(body, size, &h)) return;
    auto tit = proc.threads.find(h.threadNo);
    if (tit == proc.threads.end()) return;
    Thread& server = *tit->second;
    if (server.stack.empty() || !server.stack.back().serving) {
        trace("pid %d: thread %u replied to nothing", proc.pid, h.threadNo);
        return;
    }
    uint64_t txnId = server.stack.back().txn;
    server.stack.pop_back();
    releaseTemps(proc, txnId);

    int32_t status = h.status;
    ParcelView view;
    bool withData = false;
    switch (checkParcelPayload(body + sizeof h, size - sizeof h, h.dataSize, h.objectCount, &view)) {
        case PayloadCheck::BadSizes: status = kStatusFailedTransaction; break;
        case PayloadCheck::BadObjects: status = kStatusBadValue; break;
        case PayloadCheck::Ok:
            if (int32_t err = checkObjects(proc, view); err != kStatusOk) {
                status = err;
            } else {
                withData = status == kStatusOk;
            }
            break;
    }
    trace("pid %d thread %u <- reply size %u: %d", proc.pid, h.threadNo, h.dataSize, status);
    Txn* txn = findTxn(txnId);
    if (txn != nullptr) {
        Thread* caller = txn->fromThread;
        if (!withData || caller == nullptr) {
            failTxn(*txn, status);
            // Objects the dead caller will never see are still accounted.
            if (withData) dropTemps(resolveObjects(proc, view));
        } else {
            std::vector<Node*> nodes = resolveObjects(proc, view);
            uint64_t msgId = mNextMsgId++;
            std::vector<uint8_t> data = rewriteFor(*caller->proc, view, nodes, msgId);
            std::vector<uint32_t> offsets(view.objectCount);
            for (size_t i = 0; i < view.objectCount; ++i) offsets[i] = view.offsetAt(i);
            dropTemps(nodes);
            mTxns.erase(txnId);
            replyTo(caller, txnId, status, data, offsets, msgId);
        }
    } else if (withData) {
        dropTemps(resolveObjects(proc, view));
    }
    afterPop(server);
}

void HubCore::replyTo(Thread* thread, uint64_t txnId, int32_t status,
                      const std::vector<uint8_t>& data, const std::vector<uint32_t>& offsets,
                      uint64_t msgId) {
    if (thread == nullptr) return;
    if (!thread->stack.empty() && !thread->stack.back().serving && thread->stack.back().txn == txnId) {
        thread->stack.pop_back();
    }
    DeliverReply d{msgId, status, static_cast<uint32_t>(data.size()),
                   static_cast<uint32_t>(offsets.size()), 0};
    send(thread->conn, makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, data.data(), data.size(),
                                 offsets.data(), offsets.size() * sizeof(uint32_t)));
    afterPop(*thread);
}

void HubCore::failTxn(Txn& txn, int32_t status) {
    Thread* caller = txn.fromThread;
    txn.server = nullptr;
    uint64_t id = txn.id;
    if (caller == nullptr) {
        mTxns.erase(id);
        return;
    }
    if (!caller->stack.empty() && !caller->stack.back().serving && caller->stack.back().txn == id) {
        mTxns.erase(id);
        replyTo(caller, id, status);
        return;
    }
    // The caller is inside a callback of its own: it hears of this when it is back.
    txn.deferred = true;
    txn.deferredStatus = status;
}

void HubCore::afterPop(Thread& thread) {
    while (!thread.stack.empty() && !thread.stack.back().serving) {
        Txn* txn = findTxn(thread.stack.back().txn);
        if (txn == nullptr || !txn->deferred) break;
        int32_t status = txn->deferredStatus;
        uint64_t id = txn->id;
        thread.stack.pop_back();
        mTxns.erase(id);
        DeliverReply d{0, status, 0, 0, 0};
        send(thread.conn, makeFrame(MSG_DELIVER_REPLY, d));
    }
    if (thread.looper && thread.stack.empty() && !thread.busy) dispatch(*thread.proc);
}

void HubCore::workDone(Proc& proc, const uint8_t* body, size_t size) {
    ThreadOnly m;
    if (!readFixed(body, size, &m)) return;
    auto it = proc.threads.find(m.threadNo);
    if (it == proc.threads.end() || !it->second->busy) return;
    Thread& thread = *it->second;
    thread.busy = false;
    uint64_t msgId = thread.busyMsg;
    thread.busyMsg = 0;
    if (msgId) releaseTemps(proc, msgId);
    afterPop(thread);
}

void HubCore::ack(Proc& proc, const uint8_t* body, size_t size) {
    Ack m;
    if (readFixed(body, size, &m)) releaseTemps(proc, m.msgId);
}

void HubCore::releaseHandle(Proc& proc, const uint8_t* body, size_t size) {
    HandleCount m;
    if (!readFixed(body, size, &m)) return;
    auto it = proc.handles.find(m.handle);
    if (it == proc.handles.end()) {
        trace("pid %d: release of unknown handle %d ignored", proc.pid, m.handle);
        return;
    }
    Proc::Handle& handle = it->second;
    handle.receipts -= std::min(m.count, handle.receipts);
    if (handle.receipts > 0) return;
    Node* node = handle.node;
    proc.handleOf.erase(node);
    proc.handles.erase(it);
    nodeUnref(*node);
}

void HubCore::linkDeath(Proc& proc, const uint8_t* body, size_t size, bool link) {
    HandleCount m;
    if (!readFixed(body, size, &m)) return;
    auto it = proc.handles.find(m.handle);
    if (it == proc.handles.end()) return;
    Proc::Handle& handle = it->second;
    handle.linked = link;
    if (link && handle.node->dead) {
        // Linked after the death: notified at once.
        handle.linked = false;
        DeathNotice notice{m.handle, 0};
        Work work;
        work.frame = makeFrame(MSG_DEATH_NOTICE, notice);
        work.hubFlagsAt = sizeof(FrameHeader) + offsetof(DeathNotice, hubFlags);
        queueWork(proc, std::move(work));
    }
}

// ---- the pool ----

HubCore::Thread* HubCore::idleLooper(Proc& proc) {
    for (auto& [no, thread] : proc.threads) {
        if (thread->looper && thread->stack.empty() && !thread->busy) return thread.get();
    }
    return nullptr;
}

bool HubCore::wantSpawn(Proc& proc, Thread& thread) {
    if (!thread.looper || proc.requested > 0 || idleLooper(proc) != nullptr) return false;
    if (proc.loopers + proc.requested >= proc.maxThreads) return false;
    proc.requested++;
    return true;
}

void HubCore::queueWork(Proc& proc, Work&& work) {
    proc.todoBytes += work.frame.size();
    proc.todo.push_back(std::move(work));
    dispatch(proc);
}

void HubCore::dispatch(Proc& proc) {
    while (!proc.todo.empty() && !proc.dead) {
        Thread* thread = idleLooper(proc);
        if (thread == nullptr) return;
        Work work = std::move(proc.todo.front());
        proc.todo.pop_front();
        proc.todoBytes -= work.frame.size();
        sendWork(proc, *thread, work);
    }
}

void HubCore::sendWork(Proc& proc, Thread& thread, Work& work) {
    if (work.txnId != 0) {
        Txn* txn = findTxn(work.txnId);
        thread.stack.push_back({true, work.txnId});
        if (txn) txn->server = &thread;
    } else {
        thread.busy = true;
        thread.busyMsg = work.msgId;
    }
    if (wantSpawn(proc, thread)) {
        uint32_t flags = HUB_SPAWN_LOOPER;
        std::memcpy(work.frame.data() + work.hubFlagsAt, &flags, sizeof flags);
    }
    send(thread.conn, std::move(work.frame));
}

// ---- the service manager ----

void HubCore::serviceManager(Proc& proc, Thread& thread, uint32_t code, const ParcelView& view,
                             const std::vector<Node*>& nodes, bool oneway) {
    PlainWriter out;
    int32_t status = kStatusOk;
    std::vector<Node*> replyNodes;
    PlainReader in(view);
    std::u16string descriptor, name;
    bool tokenOk = code == SM_PING || code == SM_INTERFACE ||
                   (in.readInterfaceToken(&descriptor) && descriptor == kServiceManagerDescriptor);
    if (!tokenOk) {
        status = kStatusPermissionDenied;
    } else if (code == SM_PING) {
    } else if (code == SM_INTERFACE) {
        out.writeString16(kServiceManagerDescriptor);
    } else if (code == SM_GET_SERVICE || code == SM_CHECK_SERVICE) {
        if (!in.readString16(&name)) {
            status = kStatusBadValue;
        } else {
            auto it = mServices.find(name);
            if (it == mServices.end()) {
                // A null binder is plain bytes, outside the object table.
                out.writeInt32(static_cast<int32_t>(OBJECT_NULL));
                out.writeInt32(0);
                out.writeInt32(0);
                out.writeInt32(0);
            } else {
                out.writeObject(FlatObject{OBJECT_NULL, 0, 0});
                replyNodes.push_back(it->second);
            }
        }
    } else if (code == SM_ADD_SERVICE) {
        FlatObject obj;
        size_t index = 0;
        if (!in.readString16(&name) || name.empty() || !in.readObject(&obj, &index) ||
            nodes[index] == nullptr) {
            status = kStatusBadValue;
        } else {
            Node* node = nodes[index];
            nodeRef(*node);
            auto it = mServices.find(name);
            if (it != mServices.end()) {
                Node* old = it->second;
                it->second = node;
                nodeUnref(*old);
            } else {
                mServices[name] = node;
            }
            trace("service %s added by pid %d", toUtf8(name).c_str(), proc.pid);
            out.writeInt32(kStatusOk);
        }
    } else if (code == SM_LIST_SERVICES) {
        out.writeInt32(static_cast<int32_t>(mServices.size()));
        for (auto& [n, node] : mServices) out.writeString16(n);
    } else if (code == HUB_PROCS_TRANSACTION) {
        std::vector<ProcRecord> records;
        for (auto& [id, p] : mProcs) {
            records.push_back({p->pid, static_cast<int32_t>(p->threads.size()),
                               static_cast<int32_t>(p->nodes.size()),
                               static_cast<int32_t>(p->handles.size())});
        }
        writeProcRecords(records, &out);
    } else {
        status = kStatusUnknownTransaction;
    }
    if (oneway) return;
    uint64_t txnId = thread.stack.back().txn;
    mTxns.erase(txnId);
    if (status != kStatusOk) {
        replyTo(&thread, txnId, status);
        return;
    }
    // Rewrite the reply's one object, if any, for the caller.
    std::vector<uint8_t> data = out.data();
    std::vector<uint32_t> offsets = out.offsets();
    uint64_t msgId = 0;
    if (!replyNodes.empty()) {
        msgId = mNextMsgId++;
        ParcelView rv;
        rv.data = data.data();
        rv.dataSize = data.size();
        rv.offsets = offsets.data();
        rv.objectCount = offsets.size();
        data = rewriteFor(proc, rv, replyNodes, msgId);
    }
    replyTo(&thread, txnId, kStatusOk, data, offsets, msgId);
}

const char* HubCore::describe(uint32_t code) const {
    // Traces take it as an argument: without -v nothing is printed, so nothing is formatted.
    if (!mVerbose) return "";
    static thread_local char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return buf;
}

// ---- endings ----

void HubCore::threadGone(Thread& thread) {
    Proc& proc = *thread.proc;
    std::vector<Thread::Frame> stack = thread.stack;
    thread.stack.clear();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        Txn* txn = findTxn(it->txn);
        if (it->serving) {
            releaseTemps(proc, it->txn);
            if (txn) failTxn(*txn, kStatusDeadObject);
        } else if (txn) {
            txn->fromThread = nullptr;
            if (txn->server == nullptr && txn->deferred) mTxns.erase(it->txn);
        }
    }
    if (thread.busy && thread.busyMsg) releaseTemps(proc, thread.busyMsg);
    for (auto& [id, txn] : mTxns) {
        if (txn->fromThread == &thread) txn->fromThread = nullptr;
    }
    if (thread.looper && proc.loopers > 0) proc.loopers--;
    auto cit = mConns.find(thread.conn);
    if (cit != mConns.end()) cit->second->thread = nullptr;
    ConnId conn = thread.conn;
    proc.threads.erase(thread.no);
    closeConn(conn);
}

void HubCore::procGone(Proc& proc) {
    if (proc.dead) return;
    proc.dead = true;
    trace("process %d gone", proc.pid);
    std::vector<Thread*> threads;
    for (auto& [no, thread] : proc.threads) threads.push_back(thread.get());
    for (Thread* thread : threads) threadGone(*thread);

    std::deque<Work> todo = std::move(proc.todo);
    proc.todo.clear();
    for (Work& work : todo) {
        if (work.txnId)
            if (Txn* txn = findTxn(work.txnId)) failTxn(*txn, kStatusDeadObject);
    }

    // Its nodes are dead: holders hear of it, its names go.
    std::vector<Node*> owned;
    for (auto& [id, node] : proc.nodes) owned.push_back(node);
    proc.nodes.clear();
    for (Node* node : owned) {
        nodeRef(*node);
        nodeDied(*node);
        // The reference taken above outlives nodeDied's releases.
        nodeUnref(*node);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
    }
    std::vector<Node*> held;
    for (auto& [handle, h] : proc.handles) held.push_back(h.node);
    proc.handles.clear();
    proc.handleOf.clear();
    for (Node* node : held) nodeUnref(*node);
    std::vector<std::vector<Node*>> acks;
    for (auto& [id, nodes] : proc.pendingAcks) acks.push_back(std::move(nodes));
    proc.pendingAcks.clear();
    for (auto& nodes : acks) dropTemps(nodes);

    std::vector<ConnId> conns;
    for (auto& [id, conn] : mConns) {
        if (conn->proc == &proc) conns.push_back(id);
    }
    for (ConnId id : conns) closeConn(id);
    mProcs.erase(proc.id);
}

}  // namespace hostbinder
