// Each process's pool: work that no waiting thread takes queues here until a
// pool thread is idle, and the hub asks for one more thread when the last
// idle one is taken.
//
// A node's one-way calls run one at a time, in the order the hub received
// them, as the kernel's driver runs them: while one is out (queued or on a
// thread), the next ones wait in the node's own queue, and the thread's
// MSG_WORK_DONE for it (sent once its handler returned) puts the next at the
// end of the pool's queue. Held here and not in the serving process, whose
// pool threads each read their own connection and could not tell the hub's
// order between them; the completion is the frame a pool thread already
// sends, so the wire is unchanged. Two-way calls and other nodes' calls pass
// by; held calls count in the process's queued bytes, so its bound holds,
// and one-way calls take at most half of it (kMaxQueuedOnewayBytes).
#include <cstring>

#include "HubCore.h"

namespace hostbinder {

HubCore::Thread* HubCore::idleLooper(Proc& proc) {
    for (auto& [no, thread] : proc.threads) {
        if (thread->idle()) return thread.get();
    }
    return nullptr;
}

bool HubCore::wantSpawn(Proc& proc, Thread& thread) {
    // One request at a time, only for the last idle pool thread, within the bound.
    if (!thread.looper || proc.requested > 0 || idleLooper(proc) != nullptr) return false;
    if (proc.loopers + proc.requested >= proc.maxThreads) return false;
    proc.requested++;
    return true;
}

void HubCore::queueWork(Proc& proc, Work&& work) {
    // Work that waits (in the pool's queue, or held behind its node's last
    // one-way call) outlives the frame its body lies in: it takes the
    // buffer the frame was read into, or a copy.
    auto keepBody = [this](Work& waiting) {
        if (waiting.body && !waiting.body->keep &&
            !takeBody(waiting.body->data, waiting.body->size, &waiting.body->keep)) {
            waiting.own();
        }
    };
    if (work.oneway) {
        auto [held, first] = proc.onewayHeld.try_emplace(work.node);
        if (!first) {
            proc.todoBytes += work.size();
            proc.onewayBytes += work.size();
            keepBody(work);
            held->second.push_back(std::move(work));
            return;
        }
    }
    // Nothing queued before it: an idle pool thread takes it at once, as
    // dispatch would, without a pass through the queue.
    if (proc.todo.empty() && !proc.dead) {
        if (Thread* thread = idleLooper(proc)) {
            sendWork(proc, *thread, work);
            return;
        }
    }
    proc.todoBytes += work.size();
    if (work.oneway) proc.onewayBytes += work.size();
    proc.todo.push_back(std::move(work));
    dispatch(proc);
    if (!proc.todo.empty()) keepBody(proc.todo.back());
}

bool HubCore::onewayDone(Proc& proc, uint64_t node) {
    auto it = proc.onewayHeld.find(node);
    if (it == proc.onewayHeld.end()) return false;
    if (it->second.empty()) {
        proc.onewayHeld.erase(it);
        return false;
    }
    // Its bytes stay counted: it only moves to the pool's queue.
    proc.todo.push_back(std::move(it->second.front()));
    it->second.pop_front();
    return true;
}

void HubCore::dispatch(Proc& proc) {
    while (!proc.todo.empty() && !proc.dead) {
        Thread* thread = idleLooper(proc);
        if (thread == nullptr) return;
        Work work = std::move(proc.todo.front());
        proc.todo.pop_front();
        proc.todoBytes -= work.size();
        if (work.oneway) proc.onewayBytes -= work.size();
        sendWork(proc, *thread, work);
    }
}

void HubCore::sendWork(Proc& proc, Thread& thread, Work& work) {
    // Kept until the thread is heard from: its greeting may be one given up.
    // (A two-way call it serves fails with DEAD_OBJECT when it ends, as ever.)
    if (!thread.heard && work.txnId == 0) {
        Work kept;
        kept.frame = work.frame;
        if (work.body) {
            kept.frame.insert(kept.frame.end(), work.body->data, work.body->data + work.body->size);
        }
        kept.hubFlagsAt = work.hubFlagsAt;
        kept.msgId = work.msgId;
        kept.oneway = work.oneway;
        kept.node = work.node;
        thread.unheardWork = std::move(kept);
    }
    if (work.txnId != 0) {
        Txn* txn = mRouting.find(work.txnId);
        thread.stack.push_back({true, work.txnId});
        if (txn) txn->server = &thread;
    } else {
        thread.busy = true;
        thread.busyMsg = work.msgId;
        thread.onewayNode.reset();
        if (work.oneway) thread.onewayNode = work.node;
    }
    if (wantSpawn(proc, thread)) {
        uint32_t flags;
        std::memcpy(&flags, work.frame.data() + work.hubFlagsAt, sizeof flags);
        flags |= HUB_SPAWN_LOOPER;
        std::memcpy(work.frame.data() + work.hubFlagsAt, &flags, sizeof flags);
    }
    if (work.body) {
        if (work.body->keep) {
            sendParts(thread.conn, std::move(work.frame), work.body->data, work.body->size,
                      work.fd, std::move(work.body->keep));
        } else {
            sendParts(thread.conn, std::move(work.frame), work.body->data, work.body->size,
                      work.fd);
        }
    } else {
        send(thread.conn, std::move(work.frame), work.fd);
    }
    work.fd = -1;
}

void HubCore::workDone(Proc& proc, const FrameView& frame) {
    WorkDoneFrame f;
    if (!f.decode(frame)) return;
    const ThreadOnly& m = f.fixed;
    Thread* thread = threadOf(proc, m.threadNo);
    if (thread == nullptr) return;
    thread->heardFrom();
    if (!thread->busy) return;
    thread->busy = false;
    uint64_t msgId = thread->busyMsg;
    thread->busyMsg = 0;
    if (msgId) mNodes.releaseTemps(proc, msgId);
    // Its node's next one-way call may run now, on this thread or another.
    const bool next = thread->onewayNode && onewayDone(proc, *thread->onewayNode);
    thread->onewayNode.reset();
    mRouting.afterPop(*thread);
    if (next) dispatch(proc);
}

}  // namespace hostbinder
