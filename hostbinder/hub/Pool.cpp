// Each process's pool: work that no waiting thread takes queues here until a
// pool thread is idle, and the hub asks for one more thread when the last
// idle one is taken.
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
    proc.todoBytes += work.size();
    proc.todo.push_back(std::move(work));
    dispatch(proc);
    // Work that waits outlives the frame its body lies in: it takes the
    // buffer the frame was read into, or a copy.
    if (!proc.todo.empty()) {
        Work& waiting = proc.todo.back();
        if (waiting.body && !waiting.body->keep &&
            !takeBody(waiting.body->data, waiting.body->size, &waiting.body->keep)) {
            waiting.own();
        }
    }
}

void HubCore::dispatch(Proc& proc) {
    while (!proc.todo.empty() && !proc.dead) {
        Thread* thread = idleLooper(proc);
        if (thread == nullptr) return;
        Work work = std::move(proc.todo.front());
        proc.todo.pop_front();
        proc.todoBytes -= work.size();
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
        thread.unheardWork = std::move(kept);
    }
    if (work.txnId != 0) {
        Txn* txn = mRouting.find(work.txnId);
        thread.stack.push_back({true, work.txnId});
        if (txn) txn->server = &thread;
    } else {
        thread.busy = true;
        thread.busyMsg = work.msgId;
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
    mRouting.afterPop(*thread);
}

}  // namespace hostbinder
