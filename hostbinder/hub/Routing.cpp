// Transactions, replies and failures between processes.
#include <cstddef>

#include "HubCore.h"

namespace hostbinder {

HubCore::Txn* HubCore::findTxn(uint64_t id) {
    auto it = mTxns.find(id);
    return it == mTxns.end() ? nullptr : it->second.get();
}

void HubCore::transaction(Proc& proc, const FrameView& frame) {
    TxnHeader h;
    if (!frame.fixed(&h)) return;
    Thread* found = threadOf(proc, h.threadNo);
    if (found == nullptr) {
        mTrace("pid %d: transaction from unknown thread %u dropped", proc.pid, h.threadNo);
        return;
    }
    Thread& sender = *found;
    bool oneway = (h.flags & kTxnFlagOneway) != 0;
    // A thread that waits for a reply cannot send: a peer that does breaks the protocol.
    if (sender.waiting()) {
        mTrace("pid %d: thread %u sent while waiting", proc.pid, h.threadNo);
        return;
    }
    auto refuse = [&](int32_t status) {
        mTrace("pid %d thread %u -> handle %d code %s size %u: %d", proc.pid, h.threadNo, h.handle,
               describe(h.code), h.dataSize, status);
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
    if (h.handle != 0) {
        auto hit = proc.handles.find(h.handle);
        if (hit == proc.handles.end()) return refuse(kStatusBadValue);
        target = hit->second.node;
        if (target->dead || target->owner == nullptr) return refuse(kStatusDeadObject);
    }

    uint64_t parent = sender.stack.empty() ? 0 : sender.stack.back().txn;
    uint64_t msgId = mNextMsgId++;
    std::vector<Node*> nodes = mNodes.resolveObjects(proc, view);
    mTrace("pid %d thread %u -> handle %d code %s size %u%s", proc.pid, h.threadNo, h.handle,
           describe(h.code), h.dataSize, oneway ? " (one-way)" : "");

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
    if (to.todoBytes > kMaxQueuedBytes) {
        // The objects were counted as sent: their owners still hear of them.
        mNodes.dropTemps(nodes);
        return refuse(kStatusFailedTransaction);
    }
    // The message holds its target until the work on it is done.
    mNodes.holdFor(to, msgId, *target);
    DeliverTxn d{msgId, target->id, proc.pid, proc.uid, h.code, h.flags, 0,
                 h.dataSize, h.objectCount, 0};
    // The frame is built once, with the sender's payload; only its objects
    // are rewritten in place for the receiver.
    Work work;
    work.frame = makeFrame(MSG_DELIVER_TXN, &d, sizeof d, view.data, view.dataSize, view.offsets,
                           view.objectCount * sizeof(uint32_t));
    mNodes.rewriteFor(to, view, nodes, msgId, work.frame.data() + sizeof(FrameHeader) + sizeof d);
    work.hubFlagsAt = sizeof(FrameHeader) + offsetof(DeliverTxn, hubFlags);
    work.msgId = msgId;
    mNodes.dropTemps(nodes);

    if (oneway) {
        queueWork(to, std::move(work));
        return;
    }
    auto owned = std::make_unique<Txn>(Txn{msgId, &sender, parent});
    Txn& txn = *owned;
    mTxns[msgId] = std::move(owned);
    sender.stack.push_back({false, msgId});

    if (Thread* waiter = waiterUpTheChain(parent, to)) {
        waiter->stack.push_back({true, msgId});
        txn.server = waiter;
        send(waiter->conn, std::move(work.frame));
        return;
    }
    work.txnId = msgId;
    queueWork(to, std::move(work));
}

HubCore::Thread* HubCore::waiterUpTheChain(uint64_t parent, const Proc& to) {
    for (uint64_t cur = parent; cur != 0;) {
        Txn* c = findTxn(cur);
        if (c == nullptr) break;
        if (c->fromThread != nullptr && c->fromThread->proc == &to) return c->fromThread;
        cur = c->parent;
    }
    return nullptr;
}

void HubCore::answerHandleZero(Proc& proc, Thread& thread, uint32_t code, const ParcelView& view,
                               const std::vector<Node*>& nodes, uint64_t txnId) {
    std::vector<ProcRecord> procs;
    if (code == HUB_PROCS_TRANSACTION) {
        for (auto& [id, p] : mProcs) {
            procs.push_back({p->pid, static_cast<int32_t>(p->threads.size()),
                             static_cast<int32_t>(p->nodes.size()),
                             static_cast<int32_t>(p->handles.size())});
        }
    }
    hub::ServiceManager::Answer answer = mServiceManager.answer(code, view, nodes, proc.pid, procs);
    if (txnId == 0) return;
    mTxns.erase(txnId);
    if (answer.status != kStatusOk) {
        replyTo(&thread, txnId, answer.status);
        return;
    }
    const std::vector<uint8_t>& data = answer.reply.data();
    const std::vector<uint32_t>& offsets = answer.reply.offsets();
    uint64_t msgId = answer.object != nullptr ? mNextMsgId++ : 0;
    DeliverReply d{msgId, kStatusOk, static_cast<uint32_t>(data.size()),
                   static_cast<uint32_t>(offsets.size()), 0};
    std::vector<uint8_t> out = makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, data.data(), data.size(),
                                         offsets.data(), offsets.size() * sizeof(uint32_t));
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

void HubCore::reply(Proc& proc, const FrameView& frame) {
    ReplyHeader h;
    if (!frame.fixed(&h)) return;
    Thread* found = threadOf(proc, h.threadNo);
    if (found == nullptr) return;
    Thread& server = *found;
    if (!server.serving()) {
        mTrace("pid %d: thread %u replied to nothing", proc.pid, h.threadNo);
        return;
    }
    uint64_t txnId = server.stack.back().txn;
    server.stack.pop_back();
    mNodes.releaseTemps(proc, txnId);

    int32_t status = h.status;
    ParcelView view;
    bool withData = false;
    switch (checkParcelPayload(frame.body() + sizeof h, frame.bodySize() - sizeof h, h.dataSize,
                               h.objectCount, &view)) {
        case PayloadCheck::BadSizes: status = kStatusFailedTransaction; break;
        case PayloadCheck::BadObjects: status = kStatusBadValue; break;
        case PayloadCheck::Ok:
            if (int32_t err = mNodes.checkObjects(proc, view); err != kStatusOk) {
                status = err;
            } else {
                withData = status == kStatusOk;
            }
            break;
    }
    mTrace("pid %d thread %u <- reply size %u: %d", proc.pid, h.threadNo, h.dataSize, status);
    Txn* txn = findTxn(txnId);
    if (txn != nullptr) {
        Thread* caller = txn->fromThread;
        if (!withData || caller == nullptr) {
            failTxn(*txn, status);
            // Objects the dead caller will never see are still accounted.
            if (withData) mNodes.dropTemps(mNodes.resolveObjects(proc, view));
        } else {
            std::vector<Node*> nodes = mNodes.resolveObjects(proc, view);
            uint64_t msgId = mNextMsgId++;
            DeliverReply d{msgId, status, h.dataSize, h.objectCount, 0};
            std::vector<uint8_t> out =
                makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, view.data, view.dataSize, view.offsets,
                          view.objectCount * sizeof(uint32_t));
            mNodes.rewriteFor(*caller->proc, view, nodes, msgId,
                              out.data() + sizeof(FrameHeader) + sizeof d);
            mNodes.dropTemps(nodes);
            mTxns.erase(txnId);
            replyTo(caller, txnId, status, std::move(out));
        }
    } else if (withData) {
        mNodes.dropTemps(mNodes.resolveObjects(proc, view));
    }
    afterPop(server);
}

void HubCore::sendStatus(Thread& thread, int32_t status) {
    DeliverReply d{0, status, 0, 0, 0};
    send(thread.conn, makeFrame(MSG_DELIVER_REPLY, d));
}

void HubCore::replyTo(Thread* thread, uint64_t txnId, int32_t status,
                      std::vector<uint8_t>&& frame) {
    if (thread == nullptr) return;
    if (thread->waitingOn(txnId)) thread->stack.pop_back();
    if (frame.empty()) {
        sendStatus(*thread, status);
    } else {
        send(thread->conn, std::move(frame));
    }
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
    if (caller->waitingOn(id)) {
        mTxns.erase(id);
        replyTo(caller, id, status);
        return;
    }
    // The caller is inside a callback of its own: it hears of this when it is back.
    txn.deferred = true;
    txn.deferredStatus = status;
}

void HubCore::afterPop(Thread& thread) {
    while (thread.waiting()) {
        Txn* txn = findTxn(thread.stack.back().txn);
        if (txn == nullptr || !txn->deferred) break;
        int32_t status = txn->deferredStatus;
        uint64_t id = txn->id;
        thread.stack.pop_back();
        mTxns.erase(id);
        sendStatus(thread, status);
    }
    if (thread.idle()) dispatch(*thread.proc);
}

}  // namespace hostbinder
