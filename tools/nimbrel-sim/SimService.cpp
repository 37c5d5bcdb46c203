/*
 * Plays the service's part over binder: takes calls from clients, applies them to a browser model,
 * logs them and sends out the events and messages that follow. A call enters through SimManager,
 * runs in SimService under underLock, and is logged by finish before deliver sends its results.
 * The caller gets its own deliveries on the calling thread while its process has a place there;
 * other clients get theirs from Couriers, threads that serve one queue per client. SimService and
 * Couriers each guard their state with an mMutex, and neither is held during a call to a client. A
 * client that falls behind or leaves a delivery unanswered is dropped through forget.
 */
#include "SimService.h"

#include <binder/Binder.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <string>
#include <thread>
#include <utility>

#include "CodeNames.h"
#include "HubHint.h"
#include "NimbrelEvent.h"
#include "StatusNames.h"
#include "util_binder.h"

namespace nimbrel_sim {

using android::sp;
using android::wp;
using nimbrel_tools::CodeKind;
using nimbrel_tools::codeName;

namespace {

// A text as a record shows it: cut past what the model takes, so that a
// refused megabyte costs the log and the view no more than a taken text.
class Cut {
public:
    // Null is kept apart from empty, so that addText can still show it as null. A text of exactly
    // kMaxText bytes stays whole; one byte more, and the first kMaxText bytes are kept with "..."
    // after them.
    explicit Cut(const char* text) : mNull(text == nullptr) {
        if (text == nullptr) return;
        size_t length = std::strlen(text);
        mText.assign(text, std::min(length, kMaxText));
        if (length > kMaxText) mText += "...";
    }
    // The pointer leads into this object and ends with it. Callers pass it on from a temporary
    // Cut, which lives to the end of the full expression, so addText has copied the text by then.
    const char* c_str() const { return mNull ? nullptr : mText.c_str(); }

private:
    bool mNull;
    std::string mText;
};

// The model as a reader holds it, let go under the service's lock: a step
// that then finds no other holder (underLock) changes it in place only after
// every read of it.
struct HeldModel {
    std::mutex& lock;
    std::shared_ptr<const BrowserModel> model;
    // The reset is done in the body, while the guard holds the lock; left to the member's own
    // destructor it would come after the guard had let go. The thread must not hold `lock` already
    // when this runs, as a std::mutex cannot be taken twice.
    ~HeldModel() {
        std::lock_guard<std::mutex> guard(lock);
        model.reset();
    }
};

// The proxy reports no transport failure: its calls go through this
// stand-in of the client's binder, which keeps the status they met.
class StatusKeeper : public android::BBinder {
public:
    // One keeper serves one delivery, so the status it holds is that of the single call made
    // through it, or NO_ERROR if none was made.
    explicit StatusKeeper(sp<android::IBinder> client) : mClient(std::move(client)) {}
    android::status_t status() const { return mStatus; }

protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags) override {
        // Code, parcels and flags pass through unchanged, so the client receives just what the
        // proxy wrote and the proxy reads just what the client answered.
        mStatus = mClient->transact(code, data, reply, flags);
        return mStatus;
    }

private:
    sp<android::IBinder> mClient;
    android::status_t mStatus = android::NO_ERROR;
};

// A reply that did not come is only what an empty reply reads as (0): say
// why it did not come.
Record& markIfFailed(const sp<android::IBinder>& binder, android::status_t status,
                     Record& record) {
    // Either sign is enough: the transaction can fail with DEAD_OBJECT before the death is
    // noticed, and the death can be noticed although the status says something else.
    if (!binder->isBinderAlive() || status == android::DEAD_OBJECT) {
        record.add("error", "client is gone");
    } else if (status != android::NO_ERROR) {
        record.add("error", "not delivered: " + nimbrel_tools::statusText(status));
    }
    return record;
}

}  // namespace

// Sends one delivery and returns the record of it, leaving the writing to the caller. It lasts as
// long as the client takes to answer, so it must be called without a lock; sendHere and
// courierLoop both let go of mMutex first.
Record sendDelivery(int32_t clientId, INimbrelClient& callback, const Delivery& delivery) {
    sp<android::IBinder> binder = binderOf(&callback);
    sp<StatusKeeper> keeper = new StatusKeeper(binder);
    sp<INimbrelClient> proxy = new BpNimbrelClient(keeper);
    if (delivery.kind == Delivery::Kind::Event) {
        int reply = proxy->onReceiveEvent(delivery.code, delivery.index);
        Record record("event", codeName(CodeKind::Event, delivery.code));
        record.add("client", clientId)
            .add("code", delivery.code)
            .add("index", delivery.index)
            .add("reply", reply);
        return markIfFailed(binder, keeper->status(), record);
    }
    int reply = proxy->onReceiveMessage(delivery.code, delivery.text.c_str());
    // Message codes are named from the same table as event codes.
    Record record("message", codeName(CodeKind::Event, delivery.code));
    record.add("client", clientId)
        .add("code", delivery.code)
        .add("text", delivery.text)
        .add("reply", reply);
    return markIfFailed(binder, keeper->status(), record);
}

// ---- Couriers ----

namespace {

using Clock = std::chrono::steady_clock;

// How deep this thread is in deliveries: a callback that calls back in
// nests on the thread that already holds its process's place.
thread_local int tDeliveryDepth = 0;

// Gives a short text such as "event NAME". InFlight keeps this text rather than the delivery, so
// the watch can name what is overdue without reaching into another thread's data.
std::string whatOf(const Delivery& delivery) {
    return std::string(delivery.kind == Delivery::Kind::Event ? "event " : "message ") +
           codeName(CodeKind::Event, delivery.code);
}

// Frees what the queues of a client that went gave back.
void giveBackMemory(size_t bytes) {
#ifdef __GLIBC__
    // malloc_trim goes through the heap to hand free pages back to the system, which is worth its
    // time only for a large queue: 262144 bytes or more.
    if (bytes >= size_t{256} * 1024) malloc_trim(0);
#else
    (void)bytes;
#endif
}

}  // namespace

// Counts the text's size and not its capacity, so a delivery weighs the same when post adds it and
// when courierLoop takes it off after copies and moves. If the two differed, the byte totals would
// drift.
size_t deliveryBytes(const Delivery& delivery) { return sizeof(Delivery) + delivery.text.size(); }

Couriers::Couriers(Output& out, GiveUp giveUp) : mOut(out), mGiveUp(std::move(giveUp)) {}

// Gives the client its queue; until then post passes over its id. The queue is shared, so a
// courier that is in a delivery can go on using it after remove has taken it out of the map.
void Couriers::add(int32_t id, pid_t pid, sp<INimbrelClient> callback) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto queue = std::make_shared<Queue>();
    queue->id = id;
    queue->pid = pid;
    queue->callback = std::move(callback);
    mQueues[id] = std::move(queue);
    // The watch starts with the first client and then stays.
    if (!mWatching) {
        try {
            // The thread is detached and loops without end on `this`, so the Couriers object has
            // to live as long as the process.
            std::thread([this] { watch(); }).detach();
            mWatching = true;
        } catch (const std::system_error&) {
            // Tried again at the next client; deliveries still go.
        }
    }
}

// Takes the queue out of both mQueues and mReady in one locked step, so no courier can pick it up
// afterwards. A courier already in it sees `gone` when it comes back. An id without a queue is
// left alone, so a second call does nothing.
void Couriers::remove(int32_t id) {
    size_t freed = 0;
    sp<INimbrelClient> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mQueues.find(id);
        if (it == mQueues.end()) return;
        std::shared_ptr<Queue> queue = it->second;
        mQueues.erase(it);
        queue->gone = true;
        freed = queue->bytes;
        mQueuedBytes -= queue->bytes;
        queue->bytes = 0;
        // Swapping with an empty deque frees the old one's memory, where clear() could keep blocks
        // allocated.
        std::deque<Delivery>().swap(queue->items);
        auto ready = std::find(mReady.begin(), mReady.end(), queue);
        if (ready != mReady.end()) mReady.erase(ready);
        // A courier in a delivery to it lets go of the proxy when it returns.
        if (!queue->busy) callback = std::move(queue->callback);
    }
    // Let go of outside the lock: this may be the last reference to the proxy, and destroying it
    // must not hold up every other delivery.
    callback.clear();
    giveBackMemory(freed);
}

// Returns false only for a client that has been dropping for longer than kBehindMs; `why` is set
// only then, and the caller is expected to forget the client. A dropped delivery alone still
// returns true, and so does an id without a queue, since that client has gone.
bool Couriers::post(int32_t id, const Delivery& delivery, std::string* why) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mQueues.find(id);
    if (it == mQueues.end()) return true;
    Queue& queue = *it->second;
    const size_t bytes = deliveryBytes(delivery);
    const auto now = Clock::now();
    // Three limits: items in this queue, bytes in this queue, and bytes in all queues together.
    // The last one binds only a queue that already holds kQueueFloor bytes, so when big queues
    // have used up the total, a client with a small one still gets its deliveries. The total can
    // therefore go somewhat past kQueuedBytesMax.
    const bool full = queue.items.size() >= kQueueCount || queue.bytes + bytes > kQueueBytes ||
                      (mQueuedBytes + bytes > kQueuedBytesMax && queue.bytes >= kQueueFloor);
    if (full) {
        ++queue.dropped;
        ++mDropped;
        // Only the first drop of a spell is logged, so a full queue does not flood the log. The
        // spell ends in courierLoop, when the queue has drained to half its count.
        if (!queue.dropping) {
            queue.dropping = true;
            queue.droppingSince = now;
            mOut.write(Record("info", "delivery-dropped")
                           .add("client", id)
                           .add("what", whatOf(delivery))
                           .add("queued", static_cast<uint64_t>(queue.items.size()))
                           .add("bytes", static_cast<uint64_t>(queue.bytes))
                           .add("dropped", queue.dropped));
        } else if (now - queue.droppingSince > std::chrono::milliseconds(kBehindMs)) {
            *why = "behind: " + std::to_string(queue.dropped) + " deliveries dropped in " +
                   std::to_string(kBehindMs) + " ms";
            return false;
        }
        return true;
    }
    queue.items.push_back(delivery);
    queue.bytes += bytes;
    mQueuedBytes += bytes;
    // A queue is in mReady at most once, and never while a courier is in it. That keeps one
    // client's queued deliveries in order, one at a time; a busy queue is put back by its courier.
    if (!queue.busy && !queue.ready) {
        queue.ready = true;
        mReady.push_back(it->second);
    }
    // Asked for at every post, even if the queue was waiting already: an earlier attempt may have
    // failed to start a thread, and this one tries again.
    wakeLocked(queue.pid);
    return true;
}

// Needs mMutex. It only answers; the place is taken when courierLoop raises mCourierHeld and
// mBusy, which must happen before the lock is let go.
bool Couriers::mayTakeLocked(pid_t pid) const {
    // A process has its share; the last few couriers go only to one that
    // holds none, so a careless process cannot take them all.
    auto it = mCourierHeld.find(pid);
    // courierLoop erases an entry that falls to 0, so a missing entry means that no courier is
    // serving the process.
    const size_t held = it == mCourierHeld.end() ? 0 : it->second;
    if (held >= kCouriersPerProcess) return false;
    return held == 0 || mBusy < kCouriersMax - kCourierReserve;
}

void Couriers::wakeLocked(pid_t pid) {
    // A queue its process may not have served yet waits for one of that
    // process's couriers to come back, which looks again.
    if (!mayTakeLocked(pid)) return;
    if (mIdle == 0) {
        startCourierLocked();
    } else {
        mWork.notify_one();
    }
}

void Couriers::startCourierLocked() {
    // At the limit nothing is started: the queue stays in mReady, and a courier that finishes its
    // delivery finds it there.
    if (mThreads >= kCouriersMax) return;
    // A courier only waits on its transaction: a small stack serves it,
    // nested callbacks included (64 at most).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kCourierStackBytes);
    // Nobody joins a courier; it ends by itself after an idle spell, and being detached it then
    // frees its own stack.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
            static_cast<Couriers*>(self)->courierLoop();
            return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error instead of setting errno, hence strerror on `err`.
    if (err != 0) {
        // Said once per spell; the deliveries wait for the couriers there are.
        if (!mNoThreadSaid) {
            mOut.write(Record("error", "courier")
                           .add("error", std::string("no thread for deliveries: ") + std::strerror(err))
                           .add("couriers", static_cast<uint64_t>(mThreads)));
        }
        mNoThreadSaid = true;
        return;
    }
    mNoThreadSaid = false;
    ++mThreads;
    // Counted as idle before it has run, so that further posts notify instead of each starting a
    // thread. The new courier cannot miss work meanwhile: it needs mMutex to begin, and it looks
    // through mReady before it first waits.
    ++mIdle;
}

// Takes the first ready queue whose process may have another courier; those skipped keep their
// place. With A1, A2 and B1 waiting and process A at its share, B1 is returned, and A1 is still
// ahead of A2. Null can thus mean that queues wait but none may be served now.
std::shared_ptr<Couriers::Queue> Couriers::takeLocked() {
    for (auto it = mReady.begin(); it != mReady.end(); ++it) {
        if (!mayTakeLocked((*it)->pid)) continue;
        // Copied before the erase, which ends both the list's reference and the iterator.
        std::shared_ptr<Queue> queue = *it;
        mReady.erase(it);
        queue->ready = false;
        return queue;
    }
    return nullptr;
}

// Keyed by a token of its own and not by the client's id, because one client can have several
// deliveries under way: a courier's and those that sendHere makes.
uint64_t Couriers::beginLocked(int32_t id, std::string what) {
    const uint64_t token = ++mNextToken;
    mInFlight[token] = InFlight{id, std::move(what), Clock::now()};
    return token;
}

// Each turn takes one delivery from one queue, so a client with a long queue does not keep a
// courier to itself. The lock covers all the counting and is let go twice per turn: while the
// client is called, and while the proxy reference is dropped.
void Couriers::courierLoop() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        std::shared_ptr<Queue> queue = takeLocked();
        if (queue == nullptr) {
            // No predicate is needed: after any wake, spurious ones included, takeLocked decides
            // whether there is work. A timeout ends the thread only if mReady is empty; otherwise
            // a queue may be waiting for its process's share, and the courier stays.
            if (mWork.wait_for(lock, std::chrono::milliseconds(kCourierIdleMs)) ==
                    std::cv_status::timeout &&
                mReady.empty()) {
                break;
            }
            continue;
        }
        // The three counts change before the scan below, so that mayTakeLocked already sees this
        // courier's place as taken.
        --mIdle;
        ++mBusy;
        ++mCourierHeld[queue->pid];
        // What this one leaves waiting gets another.
        for (const auto& waiting : mReady) {
            if (mayTakeLocked(waiting->pid)) {
                wakeLocked(waiting->pid);
                break;
            }
        }
        // There is a front item: post adds one before it marks a queue ready, the end of this loop
        // puts back only queues with items, and remove takes an emptied queue out of mReady.
        Delivery next = std::move(queue->items.front());
        queue->items.pop_front();
        const size_t bytes = deliveryBytes(next);
        queue->bytes -= bytes;
        mQueuedBytes -= bytes;
        // The spell ends at half the count, not at the first free place. A queue that hovers at
        // its count limit thus stays in one spell, and its time keeps running towards kBehindMs.
        if (queue->items.size() <= kQueueCount / 2) queue->dropping = false;
        queue->busy = true;
        // A reference of this thread's own, which keeps the proxy alive during the call even if
        // the client is removed meanwhile.
        sp<INimbrelClient> callback = queue->callback;
        const uint64_t token = beginLocked(queue->id, whatOf(next));
        lock.unlock();
        ++tDeliveryDepth;
        Record record = sendDelivery(queue->id, *callback, next);
        --tDeliveryDepth;
        mOut.write(record);
        lock.lock();
        // Erased however the call ended, so the watch sees only deliveries still waiting for an
        // answer.
        mInFlight.erase(token);
        queue->busy = false;
        if (--mCourierHeld[queue->pid] == 0) mCourierHeld.erase(queue->pid);
        --mBusy;
        ++mIdle;
        // remove left the proxy to this courier because the queue was busy. The local `callback`
        // still holds a reference, so nothing is destroyed here under the lock.
        if (queue->gone) {
            queue->callback.clear();
        } else if (!queue->items.empty() && !queue->ready) {
            // Put at the back, so that clients with deliveries waiting take turns.
            queue->ready = true;
            mReady.push_back(queue);
        }
        // A process back under its share may have queues waiting.
        for (const auto& waiting : mReady) {
            if (mayTakeLocked(waiting->pid)) {
                mWork.notify_one();
                break;
            }
        }
        // Drop the proxy on the thread that used it, without the lock.
        lock.unlock();
        callback.clear();
        // Releasing a proxy only queues a command in this thread's binder buffer. Without the
        // flush it could stay there for as long as the courier sits idle, and the client's object
        // would be held that much longer.
        android::IPCThreadState::self()->flushCommands();
        lock.lock();
    }
    // Still under the lock, so wakeLocked never counts on a courier that is about to leave.
    --mIdle;
    --mThreads;
}

// Sends on the calling thread and returns once the client has answered. False means no place was
// free and nothing was sent, so the caller should post instead. True means that it was tried; a
// failure shows only in the record. The caller must hold a reference to `callback` throughout.
bool Couriers::sendHere(int32_t id, pid_t pid, INimbrelClient& callback, const Delivery& delivery) {
    uint64_t token;
    bool slot = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A thread already in a delivery to this client's process holds its
        // place there; only a first one takes a place.
        if (tDeliveryDepth == 0) {
            // The lookup creates an entry of 0 for a new process. It is raised below or, if the
            // place is refused, erased again, so the map lists only processes that hold places.
            size_t& held = mNestedHeld[pid];
            // As with couriers, the last few go only to a process holding none.
            if (held >= kNestedPerProcess || mNested >= kNestedMax ||
                (held > 0 && mNested >= kNestedMax - kNestedReserve)) {
                if (held == 0) mNestedHeld.erase(pid);
                return false;
            }
            ++held;
            ++mNested;
            // Remembers that this call took the place. A nested call takes none and must give none
            // back, or the counts would fall below what is in use.
            slot = true;
        }
        // Nested deliveries get a token too, so the watch times each of them by itself.
        token = beginLocked(id, whatOf(delivery));
    }
    ++tDeliveryDepth;
    Record record = sendDelivery(id, callback, delivery);
    --tDeliveryDepth;
    mOut.write(record);
    std::lock_guard<std::mutex> lock(mMutex);
    mInFlight.erase(token);
    if (slot) {
        --mNested;
        // Looked up afresh by pid, because other threads may have changed the map while the lock
        // was let go.
        if (--mNestedHeld[pid] == 0) mNestedHeld.erase(pid);
    }
    return true;
}

// Looks ten times a second for deliveries that have waited kDeliveryDeadlineMs, so one is noticed
// up to about 100 ms after its deadline. It does not cut the call short: the thread in it stays
// there until binder returns.
void Couriers::watch() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::pair<int32_t, std::string>> overdue;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto now = Clock::now();
            for (auto& [token, flight] : mInFlight) {
                if (flight.overdue || now - flight.since < std::chrono::milliseconds(kDeliveryDeadlineMs)) {
                    continue;
                }
                // The entry stays until its call returns, so without this mark the same delivery
                // would be reported again at each look.
                flight.overdue = true;
                overdue.emplace_back(flight.id, "no answer to " + flight.what + " in " +
                                                    std::to_string(kDeliveryDeadlineMs) + " ms");
            }
        }
        // Called after the lock is let go: giving up leads through forget to remove, which takes
        // mMutex itself.
        for (const auto& [id, why] : overdue) mGiveUp(id, why);
    }
}

// One lock for all five values, so they belong to the same moment. They are given by position and
// must follow the order of the fields in Figures.
Couriers::Figures Couriers::figures() {
    std::lock_guard<std::mutex> lock(mMutex);
    return {mThreads, mBusy, mNested, mQueuedBytes, mDropped};
}

// ---- SimService ----

SimService::SimService(Output& out, BrowserModel model)
    : mOut(out),
      mModel(std::make_shared<BrowserModel>(std::move(model))),
      mCouriers(out, [this](int32_t id, const std::string& why) { forget(id, "given-up", why); }) {}

// Enters the client in mClients, then gives it a queue, then links to its death, and returns a
// manager bound to its new id. A refused client gets null, with the reason in the log.
sp<INimbrel> SimService::connect(const sp<INimbrelClient>& nimbrelClient) {
    pid_t pid = android::IPCThreadState::self()->getCallingPid();
    if (nimbrelClient == nullptr) {
        mOut.write(Record("call", "connect").add("pid", pid).add("error", "no callback object"));
        return nullptr;
    }
    sp<android::IBinder> binder = binderOf(nimbrelClient);
    // Called below with mMutex held, so it must do nothing that takes that lock; the log's write
    // does not wait for its stream.
    auto refuse = [&](const std::string& why) {
        mOut.write(Record("call", "connect").add("pid", pid).add("error", why));
        return nullptr;
    };
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // This count decides both limits. With kMaxClients - kClientReserve clients connected, a
        // process that already has one is refused, while one that has none is still let in, until
        // kMaxClients is reached.
        size_t ofProcess = 0;
        for (const auto& entry : mClients) ofProcess += entry.second.pid == pid ? 1 : 0;
        if (ofProcess >= kMaxClientsPerProcess) {
            return refuse("process " + std::to_string(pid) + " has " +
                          std::to_string(kMaxClientsPerProcess) +
                          " clients connected, the most one process may have");
        }
        // The last places are for processes that have none, so that a few
        // that fill theirs still leave the service to the others.
        if (mClients.size() >= kMaxClients ||
            (ofProcess > 0 && mClients.size() >= kMaxClients - kClientReserve)) {
            return refuse("the service has " + std::to_string(mClients.size()) +
                          " clients connected; the last " + std::to_string(kClientReserve) +
                          " of its " + std::to_string(kMaxClients) +
                          " places are for processes that have none");
        }
        // One recipient serves all clients, as clientDied finds the client by its binder. It holds
        // the service weakly and so does not keep it alive.
        if (mDeath == nullptr) mDeath = new ClientDeath(wp<SimService>(this));
        // Must never yield 0, which clientDied and broadcast use for "no client".
        id = ++mNextId;
        mClients[id] = Client{nimbrelClient, binder, pid};
        changed();
    }
    // Done after mMutex is let go, so the service's lock and the couriers' lock are not held
    // together. A delivery sent between the two steps finds no queue and is passed over.
    mCouriers.add(id, pid, nimbrelClient);
    mOut.write(Record("call", "connect").add("client", id).add("pid", pid));
    // Linked after the entry exists, so a death noticed at once finds it.
    if (binder != nullptr) binder->linkToDeath(mDeath);
    // Each connection has a manager of its own, and the id in it is how later calls are known to
    // be this client's.
    return new SimManager(this, id);
}

// The way out for a client that disconnects, dies or is given up. These can come together from
// several threads; the first to erase the entry does the rest and the others return, so
// "client-gone" is logged once. A `why` is passed only for a client given up.
void SimService::forget(int32_t id, const char* reason, const std::string& why) {
    // Declared outside the locked block, so the references moved into it are dropped after the
    // lock is let go.
    Client gone;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mClients.find(id);
        if (it == mClients.end()) return;
        gone = std::move(it->second);
        mClients.erase(it);
        // Recorded in the same locked step that removes the client, so its next call finds the
        // reason at once.
        if (!why.empty()) mGivenUp[id] = why;
        changed();
    }
    mCouriers.remove(id);
    // After a death the link is already spent; the status that would say so is ignored.
    if (gone.binder != nullptr && mDeath != nullptr) gone.binder->unlinkToDeath(mDeath);
    Record record("info", "client-gone");
    record.add("client", id).add("reason", reason);
    if (!why.empty()) record.add("why", why);
    mOut.write(record);
}

// Empty means not given up; that holds because forget stores only reasons that are not empty.
std::string SimService::givenUp(int32_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mGivenUp.find(id);
    return it == mGivenUp.end() ? std::string() : it->second;
}

// With the manager gone no call can come in under this id, so its reason is no longer needed.
// Without this, mGivenUp would grow with every client given up.
void SimService::managerGone(int32_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGivenUp.erase(id);
}

void SimService::clientDied(const wp<android::IBinder>& who) {
    // Stays 0 if the client has already left by another way. The id is carried out of the block
    // because forget takes mMutex itself.
    int32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [clientId, client] : mClients) {
            // Compares addresses only and never uses the object behind `who`. The entry's own
            // reference keeps that address from being reused while the client is listed.
            if (client.binder.get() == who.unsafe_get()) {
                id = clientId;
                break;
            }
        }
    }
    // The hub's end is the death of every client: when it does not answer,
    // that is what happened. (A hub back at once is taken for a death.)
    if (id != 0) forget(id, nimbrel_tools::hubAnswers() ? "died" : "hub-lost");
}

void SimService::ClientDeath::binderDied(const wp<android::IBinder>& who) {
    // Holds the service for the length of the call; if it is already gone there is no client to
    // remove.
    sp<SimService> service = mService.promote();
    if (service != nullptr) service->clientDied(who);
}

// Writes the call before its deliveries go out, so the log shows a call ahead of the events it
// caused. Must run without mMutex, which deliver takes.
void SimService::finish(int32_t id, Record record, const Outcome& outcome) {
    if (!outcome.note.empty()) record.add("note", outcome.note);
    if (!outcome.error.empty()) record.add("error", outcome.error);
    mOut.write(record);
    deliver(id, outcome.deliveries);
}

// Sends each delivery to the caller and to every other client. The caller gets its own within its
// call, before the reply, if sendHere has a place; the rest are only queued, so a slow client does
// not hold up someone else's call. The client list is copied first, so clients may come and go
// meanwhile.
void SimService::deliver(int32_t callerId, const std::vector<Delivery>& deliveries) {
    if (deliveries.empty()) return;
    sp<INimbrelClient> caller;
    pid_t callerPid = 0;
    std::vector<int32_t> others;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [clientId, client] : mClients) {
            if (clientId == callerId) {
                caller = client.callback;
                callerPid = client.pid;
            } else {
                others.push_back(clientId);
            }
        }
    }
    // Clients that are behind are collected and dropped after the loop. One may be listed twice
    // when there are several deliveries; forget ignores the second.
    std::vector<std::pair<int32_t, std::string>> behind;
    for (const Delivery& delivery : deliveries) {
        // The caller's own, on this thread while its process has room for
        // it; else after the reply, by courier.
        if (caller != nullptr && !mCouriers.sendHere(callerId, callerPid, *caller, delivery)) {
            std::string why;
            if (!mCouriers.post(callerId, delivery, &why)) behind.emplace_back(callerId, why);
        }
        for (int32_t id : others) {
            std::string why;
            if (!mCouriers.post(id, delivery, &why)) behind.emplace_back(id, why);
        }
        // With nobody connected the delivery is still logged, with clients=0, so that a script can
        // see what would have been sent.
        if (caller == nullptr && others.empty()) {
            Record record(delivery.kind == Delivery::Kind::Event ? "event" : "message",
                          codeName(CodeKind::Event, delivery.code));
            record.add("code", delivery.code).add("clients", 0);
            mOut.write(record);
        }
    }
    for (const auto& [id, why] : behind) forget(id, "given-up", why);
}

// 0 is no client's id, so every client counts as one of the others and is served by courier.
void SimService::broadcast(const Delivery& delivery) { deliver(0, {delivery}); }

size_t SimService::clientCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClients.size();
}

Record SimService::stateRecord() {
    // Declared ahead of the locked block: its destructor takes mMutex, and by then the guard below
    // has let go.
    HeldModel held{mMutex, nullptr};
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        held.model = mModel;
        for (const auto& entry : mClients) ids.push_back(entry.first);
    }
    const BrowserModel* model = held.model.get();
    std::string pages;
    for (const auto& [index, page] : model->pages()) {
        if (!pages.empty()) pages += " ";
        // Pages are joined by blanks: a visible page "a" at index 1 and a hidden "b" at 2 give
        // "1:shown:a 2:hidden:b".
        pages += std::to_string(index) + (page.visible ? ":shown:" : ":hidden:") + page.uri;
    }
    std::string keys;
    for (uint32_t key : model->hotkeys()) {
        if (!keys.empty()) keys += "^";
        // Keys 17 and 82 give "17^82"; no hotkeys give an empty text.
        keys += std::to_string(key);
    }
    std::string clientIds;
    for (int32_t id : ids) {
        if (!clientIds.empty()) clientIds += " ";
        clientIds += std::to_string(id);
    }
    return Record("info", "state")
        .add("browser", model->browserOn() ? "on" : "off")
        .add("url", model->browserUrl())
        .add("app", model->runningApp())
        .add("appState", model->state())
        .add("hotkeys", keys)
        .add("pages", pages)
        .add("clientIds", clientIds);
}

namespace {

nlohmann::ordered_json windowJson(const Window& w) {
    return {{"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}};
}

}  // namespace

// One line of JSON. Addresses in the model may hold bytes that are not UTF-8, on which dump would
// throw by default; `replace` writes U+FFFD for them instead.
std::string SimService::stateJson() {
    return stateObject().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json SimService::stateObject() {
    using nlohmann::ordered_json;
    // The model as it is now, shared, and rendered without the lock: a
    // call that changes it meanwhile changes a copy (underLock).
    HeldModel held{mMutex, nullptr};
    // The clients are not part of the shared model, so their ids and pids are copied while the
    // lock is held.
    std::vector<std::pair<int32_t, pid_t>> clients;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        held.model = mModel;
        for (const auto& [id, client] : mClients) clients.emplace_back(id, client.pid);
    }
    // Valid until the function returns, because `held` keeps this model alive even if a call
    // replaces mModel meanwhile.
    const BrowserModel& model = *held.model;
    ordered_json state;
    state["screen"] = {{"width", kScreenWidth}, {"height", kScreenHeight}};
    ordered_json slots = ordered_json::array();
    for (const auto& [index, page] : model.pages()) {
        // A braced list of name and value pairs becomes a JSON object, so this adds one object per
        // page.
        slots.push_back({{"index", index}, {"uri", page.uri}, {"shown", page.visible}});
    }
    state["slots"] = std::move(slots);
    state["browser"] = {{"on", model.browserOn()}, {"url", model.browserUrl()}};
    ordered_json app;
    app["running"] = !model.runningApp().empty();
    app["name"] = model.runningApp();
    app["url"] = model.appUrl();
    // A window only where a launch gave one; --app starts without.
    if (model.runningApp().empty() || model.appUrl().empty()) {
        app["window"] = nullptr;
    } else {
        app["window"] = windowJson(model.appWindow());
    }
    app["state"] = model.state();
    app["hotkeys"] = model.hotkeys();
    state["app"] = std::move(app);
    const auto& pip = model.pipWindow();
    // Without a pip window the field is still there, as null, so a reader always finds the same
    // names.
    state["pip"] = pip ? windowJson(*pip) : ordered_json(nullptr);
    ordered_json clientList = ordered_json::array();
    for (const auto& [id, pid] : clients) clientList.push_back({{"client", id}, {"pid", pid}});
    state["clients"] = std::move(clientList);
    ordered_json keys = ordered_json::array();
    for (const KeyPress& k : model.recentKeys()) {
        keys.push_back({{"type", k.type}, {"keyCode", k.keyCode}, {"modifiers", k.modifiers},
                        {"index", k.index}, {"hot", k.hot}});
    }
    state["keys"] = std::move(keys);
    ordered_json pointer = ordered_json::array();
    for (const PointerEvent& p : model.recentPointer()) {
        pointer.push_back({{"type", p.type}, {"btn", p.btn}, {"x", p.x}, {"y", p.y},
                           {"axisRel", p.axisRel}, {"modifiers", p.modifiers},
                           {"index", p.index}});
    }
    state["pointer"] = std::move(pointer);
    return state;
}

// The call is logged even if the client has already gone; "client-gone" follows only if forget
// still finds it.
void SimService::disconnect(int32_t id) {
    mOut.write(Record("call", "disconnect").add("client", id));
    forget(id, "disconnected");
}

int32_t SimService::sendKeyCode(int32_t id, uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                int32_t index) {
    // The pattern of the calls below: the model is changed under the lock, and only when underLock
    // has returned does finish log the call and send what it caused.
    Outcome outcome = underLock([&](BrowserModel& model) {
        return model.sendKey(KeyPress{type, keyCode, modifiers, index, false});
    });
    finish(id,
           Record("call", "SendKeyCode")
               .add("client", id)
               .add("type", type)
               .add("keyCode", keyCode)
               .add("modifiers", modifiers)
               .add("index", index)
               .add("result", outcome.result),
           outcome);
    return outcome.result;
}

int32_t SimService::sendMouseCode(int32_t id, uint32_t type, uint32_t btn, uint32_t x,
                                  uint32_t y, uint32_t axisRel, uint32_t modifiers,
                                  int32_t index) {
    // The outcome is not used: every pointer event is answered with 0 and causes no delivery,
    // which is why this writes its record directly and not through finish.
    underLock([&](BrowserModel& model) { return model.sendPointer(PointerEvent{type, btn, x, y, axisRel, modifiers, index}); });
    mOut.write(Record("call", "SendMouseCode")
                   .add("client", id)
                   .add("type", type)
                   .add("btn", btn)
                   .add("x", x)
                   .add("y", y)
                   .add("axisRel", axisRel)
                   .add("modifiers", modifiers)
                   .add("index", index)
                   .add("result", 0));
    return 0;
}

void SimService::loadPage(int32_t id, const char* uri, int32_t index) {
    // The model is given the whole text, and only the record gets the cut one.
    Outcome outcome = underLock([&](BrowserModel& model) { return model.loadPage(uri, index); });
    finish(id, Record("call", "LoadPage").add("client", id).addText("uri", Cut(uri).c_str()).add("index", index),
           outcome);
}

void SimService::unloadPage(int32_t id, int32_t index) {
    Outcome outcome = underLock([&](BrowserModel& model) { return model.unloadPage(index); });
    finish(id, Record("call", "UnloadPage").add("client", id).add("index", index), outcome);
}

void SimService::setPageVisible(int32_t id, int32_t enable, int32_t index) {
    Outcome outcome = underLock([&](BrowserModel& model) { return model.setPageVisible(enable, index); });
    finish(id,
           Record("call", "SetPageVisible")
               .add("client", id)
               .add("enable", enable)
               .add("index", index),
           outcome);
}

void SimService::setBrowserEnabled(int32_t id, int32_t enable, const char* uri) {
    Outcome outcome = underLock([&](BrowserModel& model) { return model.setBrowserEnabled(enable, uri); });
    finish(id,
           Record("call", "SetBrowserEnabled")
               .add("client", id)
               .add("enable", enable)
               .addText("uri", Cut(uri).c_str()),
           outcome);
}

void SimService::setBrowserUrl(int32_t id, const char* uri) {
    Outcome outcome = underLock([&](BrowserModel& model) { return model.setBrowserUrl(uri); });
    finish(id, Record("call", "SetBrowserUrl").add("client", id).addText("uri", Cut(uri).c_str()), outcome);
}

void SimService::sendCommand(int32_t id, int32_t cmd, const char* args) {
    Outcome outcome = underLock([&](BrowserModel& model) { return model.command(cmd, args); });
    finish(id,
           Record("call", "SendCommand")
               .add("client", id)
               .add("cmd", cmd)
               .add("command", codeName(CodeKind::Command, cmd))
               .addText("args", Cut(args).c_str()),
           outcome);
}

void SimService::sendQuery(int32_t id, int32_t query, uint32_t size, char* answer) {
    Outcome outcome = underLock([&](BrowserModel& model) { return model.query(query); });
    Record record("call", "SendQuery");
    // The record takes the whole answer, so the log shows it even where the client's buffer holds
    // less.
    record.add("client", id)
        .add("query", query)
        .add("queryName", codeName(CodeKind::Query, query))
        .add("size", size)
        .add("answer", outcome.answer);
    // Checked before the write, since `size - 1` below would wrap round for 0. The client gets
    // nothing; the error goes to the log.
    if (answer == nullptr || size == 0) {
        outcome.error = "no room for an answer";
    } else {
        // The stub hands over `size` zeroed bytes; the last one stays a NUL.
        int written = std::snprintf(answer, size, "%s", outcome.answer.c_str());
        // snprintf returns the length it wanted to write. With size 4 and the answer "hello" it
        // returns 5, the buffer holds "hel" and a NUL, and the note says 3 bytes. An answer of 3
        // bytes fits and gets no note.
        if (written >= 0 && static_cast<uint32_t>(written) >= size) {
            outcome.note = "answer cut to " + std::to_string(size - 1) + " bytes";
        }
    }
    finish(id, std::move(record), outcome);
}

// Only logged. Deliveries go to every connected client, whether or not it has registered a
// recipient.
void SimService::eventRecipient(int32_t id, const char* op) {
    mOut.write(Record("call", op).add("client", id));
}

void SimService::refusedCall(int32_t id, uint32_t code, const std::string& why) {
    // The order is that of the transaction codes, starting at 1: code 4 reads kCalls[3],
    // "LoadPage", while code 11 is past the table and becomes "CODE_11". A new call needs its name
    // here and the range raised, both below and in onTransact.
    static const char* const kCalls[] = {"disconnect",     "SendKeyCode",    "SendMouseCode",
                                         "LoadPage",       "UnloadPage",     "SetPageVisible",
                                         "SetBrowserEnabled", "SetBrowserUrl", "SendCommand",
                                         "SendQuery"};
    const std::string name = code >= 1 && code <= 10 ? kCalls[code - 1]
                                                     : "CODE_" + std::to_string(code);
    mOut.write(Record("call", name)
                   .add("client", id)
                   .add("error", "given up: " + why));
}

void SimService::unknownTransaction(int32_t id, uint32_t code) {
    mOut.write(Record("error", "transaction")
                   .add("client", id)
                   .add("code", code)
                   .add("error", "unknown transaction code"));
}

// ---- SimManager ----

android::status_t SimManager::onTransact(uint32_t code, const android::Parcel& data,
                                         android::Parcel* reply, uint32_t flags) {
    // Codes 1 to 10 are the stub's; anything else is only logged and left
    // to its default answer.
    if (code < 1 || code > 10) mService->unknownTransaction(mId, code);
    // A client given up is told so at each call, and its calls do nothing;
    // its disconnect is taken.
    std::string why = mService->givenUp(mId);
    // A reason exists only once forget has removed the client, so a disconnect has nothing left to
    // do and simply succeeds. Other codes return before the stub reads the parcel, so the model is
    // not touched.
    if (!why.empty()) {
        if (code == 1) return android::NO_ERROR;
        mService->refusedCall(mId, code, why);
        return android::DEAD_OBJECT;
    }
    return BnNimbrel::onTransact(code, data, reply, flags);
}

// Letting go of the manager does not disconnect: the client stays listed and goes on getting
// deliveries until it disconnects, dies or is given up.
SimManager::~SimManager() { mService->managerGone(mId); }

// This and the methods below only add mId and pass the call on; a client never states its own id.
void SimManager::disconnect() { mService->disconnect(mId); }

int32_t SimManager::SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                int32_t index) {
    return mService->sendKeyCode(mId, type, keyCode, modifiers, index);
}

int32_t SimManager::SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                                  uint32_t axisRel, uint32_t modifiers, int32_t index) {
    return mService->sendMouseCode(mId, type, btn, x, y, axisRel, modifiers, index);
}

void SimManager::LoadPage(const char* uri, int32_t index) { mService->loadPage(mId, uri, index); }

void SimManager::UnloadPage(int32_t index) { mService->unloadPage(mId, index); }

void SimManager::SetPageVisible(int32_t enable, int32_t index) {
    mService->setPageVisible(mId, enable, index);
}

void SimManager::SetBrowserEnabled(int32_t enable, const char* uri) {
    mService->setBrowserEnabled(mId, enable, uri);
}

void SimManager::SetBrowserUrl(const char* uri) { mService->setBrowserUrl(mId, uri); }

void SimManager::SendCommand(int32_t cmd, const char* args) {
    mService->sendCommand(mId, cmd, args);
}

void SimManager::SendQuery(int32_t query, uint32_t size, char* answer) {
    mService->sendQuery(mId, query, size, answer);
}

void SimManager::AddEvRx() { mService->eventRecipient(mId, "AddEvRx"); }

void SimManager::RemoveEvRx() { mService->eventRecipient(mId, "RemoveEvRx"); }

}  // namespace nimbrel_sim
