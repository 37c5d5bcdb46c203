// Transactions, replies and failures between processes.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "Frames.h"
#include "Routing.h"

namespace hostbinder::hub {

namespace {

// A payload from this size on, with no objects to translate, is sent on
// from the sender's frame; a smaller one costs less copied than sent in two.
constexpr size_t kForwardInPlace = 4096;

bool forwardsAsItCame(const ParcelView& view) {
    return view.objectCount == 0 && view.dataSize >= kForwardInPlace;
}

Thread* threadOf(Proc& proc, uint32_t no) {
    auto it = proc.threads.find(no);
    return it == proc.threads.end() ? nullptr : it->second.get();
}

}  // namespace

Routing::Routing(Host& host, const Procs& procs, Trace& trace, NodeTable& nodes, Lanes& lanes,
                 Grants& grants, ServiceManager& serviceManager)
    : mHost(host),
      mProcs(procs),
      mTrace(trace),
      mNodes(nodes),
      mLanes(lanes),
      mGrants(grants),
      mServiceManager(serviceManager) {}

const char* Routing::describe(uint32_t code) const {
    // Traces take it as an argument: without -v nothing is printed, so nothing is formatted.
    if (!mTrace.on()) return "";
    static thread_local char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return buf;
}

Txn* Routing::find(uint64_t id) {
    auto it = mTxns.find(id);
    return it == mTxns.end() ? nullptr : it->second.get();
}

void Routing::transaction(Proc& proc, const FrameView& frame) {
    TransactionFrame f;
    if (!f.decode(frame)) return;
    const TxnHeader& h = f.fixed;
    Thread* found = threadOf(proc, h.threadNo);
    if (found == nullptr) {
        mTrace("pid %d: transaction from unknown thread %u dropped", proc.pid, h.threadNo);
        return;
    }
    Thread& sender = *found;
    sender.heardFrom();
    bool oneway = (h.flags & kTxnFlagOneway) != 0;
    // A thread that waits for a reply cannot send: a peer that does breaks the protocol.
    if (sender.waiting()) {
        mTrace("pid %d: thread %u sent while waiting", proc.pid, h.threadNo);
        return;
    }
    auto refuse = [&](int32_t status) {
        mTrace("pid %d thread %u -> handle %d code %s size %u: %s", proc.pid, h.threadNo, h.handle,
               describe(h.code), h.dataSize, mTrace.status(status).c_str());
        if (!oneway) sendStatus(sender, status);
    };
    ParcelView view;
    switch (checkParcelPayload(frame.body() + sizeof h, frame.bodySize() - sizeof h, h.dataSize,
                               h.objectCount, &view)) {
        case PayloadCheck::BadSizes: return refuse(kStatusFailedTransaction);
        case PayloadCheck::BadObjects: return refuse(kStatusBadValue);
        case PayloadCheck::Ok: break;
    }
    if (int32_t err = mNodes.checkObjects(proc, view); err != kStatusOk) return refuse(err);

    Node* target = nullptr;
    Proc::Handle* called = nullptr;
    if (h.handle != 0) {
        auto hit = proc.handles.find(h.handle);
        if (hit == proc.handles.end()) return refuse(kStatusBadValue);
        called = &hit->second;
        target = called->node;
        if (target->dead || target->owner == nullptr) return refuse(kStatusDeadObject);
    }
    // A claim: the sender serves a call that came on a lane, whose other end
    // waits for it. One-way calls and the hub's own reach a pool as always.
    Thread* claimed = nullptr;
    if (h.lane != 0 && !oneway && target != nullptr) {
        claimed = laneWaiter(sender, h.lane);
        if (claimed == nullptr) return refuse(kStatusBadValue);
    }

    uint64_t parent = sender.stack.empty() ? 0 : sender.stack.back().txn;
    uint64_t msgId = mNextMsgId++;
    std::vector<Node*> nodes = mNodes.resolveObjects(proc, view);
    if (mTrace.on()) {
        // Who calls whom: the processes by name, the node by the name it is published under.
        std::string to = "the service manager";
        if (target != nullptr) {
            to = "pid " + std::to_string(target->owner->pid) + " (" + target->owner->name + ")";
            if (const std::string* service = mServiceManager.nameOf(target)) to += " " + *service;
        }
        mTrace("pid %d (%s) thread %u -> handle %d code %s size %u%s, to %s", proc.pid,
               proc.name.c_str(), h.threadNo, h.handle, describe(h.code), h.dataSize,
               oneway ? " (one-way)" : "", to.c_str());
    }

    if (target == nullptr) {
        if (!oneway) {
            mTxns[msgId] = std::make_unique<Txn>(Txn{msgId, &sender, parent});
            sender.stack.push_back({false, msgId});
        }
        answerHandleZero(proc, sender, h.code, view, nodes, oneway ? 0 : msgId);
        mNodes.dropTemps(nodes);
        return;
    }

    Proc& to = *target->owner;
    // A process that serves nothing gets a bounded queue; callers learn it.
    if (to.todoBytes > kMaxQueuedBytes || (oneway && to.onewayBytes > kMaxQueuedOnewayBytes)) {
        // The objects were counted as sent: their owners still hear of them.
        mNodes.dropTemps(nodes);
        return refuse(kStatusFailedTransaction);
    }
    // The message holds its target until the work on it is done.
    mNodes.holdFor(to, msgId, *target);
    DeliverTxn d{};
    d.msgId = msgId;
    d.target = target->id;
    d.callingPid = proc.pid;
    d.callingUid = proc.uid;
    d.code = h.code;
    d.flags = h.flags;
    d.dataSize = h.dataSize;
    d.objectCount = h.objectCount;
    d.senderProc = proc.id;
    int callerEnd = -1, serverEnd = -1;
    if (!oneway) {
        // A process with a pool learns which of the caller's handles name its
        // node, so that a lane may name it; and the caller may get a lane.
        if (mGrants.offer(*called, to, msgId)) {
            d.hubFlags |= HUB_GRANT;
            d.senderHandle = h.handle;
        }
        if (claimed == nullptr) {
            d.newLane = offerLane(proc, sender, to, &callerEnd, &serverEnd);
            if (d.newLane != 0) d.hubFlags |= HUB_LANE_END;
        }
    }
    // Without objects the payload goes on as it came, after a new header;
    // with them the frame is built once and its objects rewritten in place.
    Work work;
    if (forwardsAsItCame(view)) {
        work.frame = DeliverTxnFrame::head(d, view.dataSize);
        work.body.reset(new Work::Body{view.data, view.dataSize, {}});
    } else {
        work.frame = DeliverTxnFrame::encode(d, view);
        mNodes.rewriteFor(to, view, nodes, msgId, DeliverTxnFrame::payloadOf(&work.frame));
    }
    work.hubFlagsAt = sizeof(FrameHeader) + offsetof(DeliverTxn, hubFlags);
    work.msgId = msgId;
    work.fd = serverEnd;
    mNodes.dropTemps(nodes);

    if (oneway) {
        // In order behind the node's one-way calls before it (Pool.cpp).
        work.oneway = true;
        work.node = target->id;
        mHost.queueWork(to, std::move(work));
        return;
    }
    auto owned = std::make_unique<Txn>(Txn{msgId, &sender, parent});
    Txn& txn = *owned;
    txn.laneWaiter = claimed;
    txn.laneWaiterLane = claimed != nullptr ? h.lane : 0;
    txn.fromProc = proc.id;
    txn.handle = h.handle;
    txn.toProc = to.id;
    txn.offeredLane = d.newLane;
    txn.callerEnd = callerEnd;
    txn.offersGrant = (d.hubFlags & HUB_GRANT) != 0;
    mTxns[msgId] = std::move(owned);
    sender.stack.push_back({false, msgId});

    uint32_t viaLane = 0;
    Thread* waiter = nullptr;
    if (claimed != nullptr && claimed->proc == &to) {
        waiter = claimed;
        viaLane = h.lane;
    } else {
        waiter = waiterUpTheChain(parent, to, &viaLane);
    }
    if (waiter != nullptr) {
        // Which lane's wait it reaches: the thread takes it only while it waits there.
        DeliverTxnFrame::update(&work.frame, [viaLane](DeliverTxn& t) { t.viaLane = viaLane; });
        waiter->stack.push_back({true, msgId});
        txn.server = waiter;
        if (work.body) {
            mHost.sendParts(waiter->conn, std::move(work.frame), work.body->data, work.body->size,
                            work.fd);
        } else {
            mHost.send(waiter->conn, std::move(work.frame), work.fd);
        }
        return;
    }
    work.txnId = msgId;
    mHost.queueWork(to, std::move(work));
}

Thread* Routing::laneWaiter(const Thread& sender, uint32_t id) {
    Thread* other = mLanes.otherEnd(sender, id);
    // A thread in a conversation on a lane is in no call of the hub's: one
    // that is cannot be waiting there, whatever the claim says. And one
    // that waits there reads what it is sent: frames piling up for it mean
    // it does not, and a peer may not fill its connection until the hub
    // cuts it off.
    if (other == nullptr || !other->stack.empty() || mHost.pending(other->conn) > 0) return nullptr;
    return other;
}

uint32_t Routing::offerLane(Proc& from, Thread& sender, Proc& to, int* callerEnd, int* serverEnd) {
    if (!mLanes.mayOffer(from, sender, to)) return 0;
    if (!mHost.makeChannel(callerEnd, serverEnd)) return 0;
    return mLanes.add(from, sender, to);
}

void Routing::withdrawOffer(Txn& txn) {
    if (txn.callerEnd < 0) return;
    // The lane offered with the call is never given to the caller: its
    // serving end sees the end of stream.
    mHost.closeDescriptor(txn.callerEnd);
    txn.callerEnd = -1;
    const Lane* offered = mLanes.find(txn.offeredLane);
    if (offered != nullptr && !offered->open) mLanes.drop(txn.offeredLane);
}

void Routing::settleGrant(Txn& txn, bool answered) {
    if (!txn.offersGrant) return;
    txn.offersGrant = false;
    auto pit = mProcs.find(txn.fromProc);
    if (pit == mProcs.end()) return;
    auto hit = pit->second->handles.find(txn.handle);
    if (hit != pit->second->handles.end()) mGrants.settle(hit->second, txn.id, answered);
}

void Routing::erase(uint64_t id) {
    auto it = mTxns.find(id);
    if (it == mTxns.end()) return;
    settleGrant(*it->second, false);
    withdrawOffer(*it->second);
    mTxns.erase(it);
}

Thread* Routing::waiterUpTheChain(uint64_t parent, const Proc& to, uint32_t* viaLane) {
    for (uint64_t cur = parent; cur != 0;) {
        Txn* c = find(cur);
        if (c == nullptr) break;
        if (c->fromThread != nullptr && c->fromThread->proc == &to) return c->fromThread;
        if (c->laneWaiter != nullptr && c->laneWaiter->proc == &to) {
            *viaLane = c->laneWaiterLane;
            return c->laneWaiter;
        }
        cur = c->parent;
    }
    return nullptr;
}

void Routing::answerHandleZero(Proc& proc, Thread& thread, uint32_t code, const ParcelView& view,
                               const std::vector<Node*>& nodes, uint64_t txnId) {
    std::vector<ProcRecord> procs;
    if (code == HUB_PROCS_TRANSACTION) {
        for (auto& [id, p] : mProcs) {
            ProcRecord r{p->pid, static_cast<int32_t>(p->threads.size()),
                         static_cast<int32_t>(p->nodes.size()),
                         static_cast<int32_t>(p->handles.size())};
            std::tie(r.lanesOut, r.lanesIn) = mLanes.countsOf(*p);
            procs.push_back(r);
        }
    }
    ServiceManager::Answer answer =
        mServiceManager.answer(code, view, nodes, Publisher{proc.pid, proc.uid, proc.id}, procs);
    if (txnId == 0) return;
    erase(txnId);
    if (answer.status != kStatusOk) {
        replyTo(&thread, txnId, answer.status);
        return;
    }
    const std::vector<uint8_t>& data = answer.reply.data();
    const std::vector<uint32_t>& offsets = answer.reply.offsets();
    uint64_t msgId = answer.object != nullptr ? mNextMsgId++ : 0;
    DeliverReply d{};
    d.msgId = msgId;
    d.status = kStatusOk;
    d.dataSize = static_cast<uint32_t>(data.size());
    d.objectCount = static_cast<uint32_t>(offsets.size());
    ParcelView payload;
    payload.data = data.data();
    payload.dataSize = data.size();
    payload.offsets = offsets.data();
    payload.objectCount = offsets.size();
    std::vector<uint8_t> out = DeliverReplyFrame::encode(d, payload);
    if (answer.object != nullptr) {
        // The reply's one object, rewritten for the caller.
        ParcelView rv;
        rv.data = data.data();
        rv.dataSize = data.size();
        rv.offsets = offsets.data();
        rv.objectCount = offsets.size();
        mNodes.rewriteFor(proc, rv, {answer.object}, msgId,
                          out.data() + sizeof(FrameHeader) + sizeof d);
    }
    replyTo(&thread, txnId, kStatusOk, std::move(out));
}

int32_t Routing::checkReply(const Proc& proc, const ReplyHeader& h, const FrameView& frame,
                            ParcelView* view, bool* withData) {
    int32_t status = h.status;
    *withData = false;
    switch (checkParcelPayload(frame.body() + sizeof h, frame.bodySize() - sizeof h, h.dataSize,
                               h.objectCount, view)) {
        case PayloadCheck::BadSizes: status = kStatusFailedTransaction; break;
        case PayloadCheck::BadObjects: status = kStatusBadValue; break;
        case PayloadCheck::Ok:
            if (int32_t err = mNodes.checkObjects(proc, *view); err != kStatusOk) {
                status = err;
            } else {
                *withData = status == kStatusOk;
            }
            break;
    }
    return status;
}

void Routing::reply(Proc& proc, const FrameView& frame) {
    ReplyFrame f;
    if (!f.decode(frame)) return;
    const ReplyHeader& h = f.fixed;
    Thread* found = threadOf(proc, h.threadNo);
    if (found == nullptr) return;
    Thread& server = *found;
    server.heardFrom();
    if (h.lane != 0) {
        laneReply(server, h, frame);
        return;
    }
    if (!server.serving()) {
        mTrace("pid %d: thread %u replied to nothing", proc.pid, h.threadNo);
        return;
    }
    uint64_t txnId = server.stack.back().txn;
    server.stack.pop_back();
    mNodes.releaseTemps(proc, txnId);
    // The server answered: it took the grant the call carried, if any.
    Txn* txn = find(txnId);
    if (txn != nullptr) settleGrant(*txn, true);

    ParcelView view;
    bool withData = false;
    int32_t status = checkReply(proc, h, frame, &view, &withData);
    mTrace("pid %d thread %u <- reply size %u: %s", proc.pid, h.threadNo, h.dataSize,
           mTrace.status(status).c_str());
    if (txn != nullptr) {
        Thread* caller = txn->fromThread;
        if (!withData || caller == nullptr) {
            fail(*txn, status);
            // Objects the dead caller will never see are still accounted.
            if (withData) mNodes.dropTemps(mNodes.resolveObjects(proc, view));
        } else {
            std::vector<Node*> nodes = mNodes.resolveObjects(proc, view);
            uint64_t msgId = mNextMsgId++;
            DeliverReply d{};
            d.msgId = msgId;
            d.status = status;
            d.dataSize = h.dataSize;
            d.objectCount = h.objectCount;
            if (txn->handle != 0) {
                auto hit = caller->proc->handles.find(txn->handle);
                if (hit != caller->proc->handles.end() && Grants::confirmed(hit->second)) {
                    d.hubFlags |= HUB_GRANTED;
                    d.peerProc = txn->toProc;
                }
            }
            int fd = -1;
            if (txn->callerEnd >= 0 && mLanes.find(txn->offeredLane) != nullptr &&
                !(h.flags & REPLY_LANE_REFUSED)) {
                // The server took its end: the caller gets the other.
                fd = txn->callerEnd;
                txn->callerEnd = -1;
                mLanes.open(txn->offeredLane);
                d.hubFlags |= HUB_LANE_END;
                d.newLane = txn->offeredLane;
                d.peerProc = txn->toProc;
                d.peerPid = proc.pid;
                d.peerUid = proc.uid;
            }
            if (forwardsAsItCame(view)) {
                mNodes.dropTemps(nodes);
                erase(txnId);
                replyTo(caller, txnId, status, DeliverReplyFrame::head(d, view.dataSize), fd,
                        view.data, view.dataSize);
            } else {
                std::vector<uint8_t> out = DeliverReplyFrame::encode(d, view);
                mNodes.rewriteFor(*caller->proc, view, nodes, msgId,
                                  DeliverReplyFrame::payloadOf(&out));
                mNodes.dropTemps(nodes);
                erase(txnId);
                replyTo(caller, txnId, status, std::move(out), fd);
            }
        }
    } else if (withData) {
        mNodes.dropTemps(mNodes.resolveObjects(proc, view));
    }
    afterPop(server);
}

void Routing::laneReply(Thread& sender, const ReplyHeader& h, const FrameView& frame) {
    Proc& proc = *sender.proc;
    ParcelView view;
    bool withData = false;
    int32_t status = checkReply(proc, h, frame, &view, &withData);
    Thread* waiter = laneWaiter(sender, h.lane);
    mTrace("pid %d thread %u <- reply on lane %u size %u: %s", proc.pid, h.threadNo, h.lane,
           h.dataSize, mTrace.status(status).c_str());
    if (waiter == nullptr) {
        // Nobody waits there for it: what it carried is still accounted.
        if (withData) mNodes.dropTemps(mNodes.resolveObjects(proc, view));
        return;
    }
    DeliverReply d{};
    d.status = status;
    d.viaLane = h.lane;
    if (!withData) {
        mHost.send(waiter->conn, DeliverReplyFrame::encode(d));
        return;
    }
    std::vector<Node*> nodes = mNodes.resolveObjects(proc, view);
    d.msgId = mNextMsgId++;
    d.dataSize = h.dataSize;
    d.objectCount = h.objectCount;
    std::vector<uint8_t> out = DeliverReplyFrame::encode(d, view);
    mNodes.rewriteFor(*waiter->proc, view, nodes, d.msgId, DeliverReplyFrame::payloadOf(&out));
    mNodes.dropTemps(nodes);
    mHost.send(waiter->conn, std::move(out));
}

void Routing::sendStatus(Thread& thread, int32_t status) {
    DeliverReply d{};
    d.status = status;
    mHost.send(thread.conn, DeliverReplyFrame::encode(d));
}

void Routing::replyTo(Thread* thread, uint64_t txnId, int32_t status,
                      std::vector<uint8_t>&& frame, int fd, const uint8_t* body,
                      size_t bodySize) {
    if (thread == nullptr) {
        mHost.closeDescriptor(fd);
        return;
    }
    if (thread->waitingOn(txnId)) thread->stack.pop_back();
    if (frame.empty()) {
        mHost.closeDescriptor(fd);
        sendStatus(*thread, status);
    } else if (body != nullptr) {
        mHost.sendParts(thread->conn, std::move(frame), body, bodySize, fd);
    } else {
        mHost.send(thread->conn, std::move(frame), fd);
    }
    afterPop(*thread);
}

void Routing::fail(Txn& txn, int32_t status) {
    Thread* caller = txn.fromThread;
    txn.server = nullptr;
    uint64_t id = txn.id;
    if (caller == nullptr) {
        erase(id);
        return;
    }
    if (caller->waitingOn(id)) {
        erase(id);
        replyTo(caller, id, status);
        return;
    }
    // The caller is inside a callback of its own: it hears of this when it is back.
    withdrawOffer(txn);
    txn.deferred = true;
    txn.deferredStatus = status;
}

void Routing::afterPop(Thread& thread) {
    while (thread.waiting()) {
        Txn* txn = find(thread.stack.back().txn);
        if (txn == nullptr || !txn->deferred) break;
        int32_t status = txn->deferredStatus;
        uint64_t id = txn->id;
        thread.stack.pop_back();
        erase(id);
        sendStatus(thread, status);
    }
    if (thread.idle()) mHost.dispatch(*thread.proc);
}

void Routing::threadGone(Thread& thread, const std::vector<Thread::Frame>& stack) {
    Proc& proc = *thread.proc;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        Txn* txn = find(it->txn);
        if (it->serving) {
            mNodes.releaseTemps(proc, it->txn);
            if (txn) fail(*txn, kStatusDeadObject);
        } else if (txn) {
            txn->fromThread = nullptr;
            // Nobody is left to take the lane offered with the call: its
            // serving end hears so now, not when the server replies.
            withdrawOffer(*txn);
            if (txn->server == nullptr && txn->deferred) erase(it->txn);
        }
    }
    for (auto& [id, txn] : mTxns) {
        if (txn->fromThread == &thread) txn->fromThread = nullptr;
        if (txn->laneWaiter == &thread) txn->laneWaiter = nullptr;
    }
}

}  // namespace hostbinder::hub
