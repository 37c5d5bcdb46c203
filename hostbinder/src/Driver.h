// The seam between the process half's IPC core and the driver beneath it.
//
// IPCThreadState keeps what is the same whatever carries the calls: transact,
// the one wait for a reply, the one dispatcher of what comes in, the calling
// identity and joinThreadPool. Everything that knows the wire lives in an
// implementation of the two interfaces below: the hub with its lanes
// (HubDriver.cpp) is the first; the kernel's binder device is a second file
// of the same shape. A new transport adds an implementation, never a branch
// in the wait or the dispatcher.
//
// What every implementation guarantees:
// - next() blocks until something came in for this thread and yields it; it
//   never yields what is not this thread's (a reply to another thread's call,
//   a frame it could not read): it deals with that itself.
// - A transaction that arrives while the thread waits for its own reply (a
//   call nested in its call, either way) is yielded to that wait, before the
//   reply; the wait runs it and waits on.
// - A Reply answers the innermost call this thread wrote and is still
//   waiting for; every two-way writeTransaction that returned NO_ERROR gets
//   exactly one Reply (a status reply when the peer or driver failed).
// - writeReply answers the innermost Transaction next() yielded on this
//   thread that is not answered yet; the implementation knows where it goes.
// - finished() is called once for every item that is not a Reply or End,
//   after the dispatcher ran it (what the driver must acknowledge: work done,
//   a buffer to free, a reference count taken).
// - Objects in parcels it yields are resolved to this process's proxies and
//   local nodes (ProcessStateImpl); objects in parcels written are counted
//   as sent there too.
// - When the driver (or the peer of a call) goes while the thread waits, the
//   wait gets its Reply with DEAD_OBJECT. End is yielded only to a thread
//   that waits for no reply, once the driver is gone for it; the process half
//   was told first (ProcessStateImpl::driverLost), so proxies read dead.
// - DEAD_OBJECT, from any call here or in a Reply, means the peer (or the
//   driver) is gone, or is the status the peer's own code answered with,
//   since a proxy that gets it stays dead: a failure of this thread alone
//   (it could not reach a driver that is still there) is FAILED_TRANSACTION.
// - No lock of the process half is held while next() blocks or while it
//   yields.
// - The one exception to "one wait": a driver may wait inside
//   writeTransaction (one-way) and writeReply for the driver's word that
//   what it wrote was taken (the kernel's BR_TRANSACTION_COMPLETE). That
//   wait runs no dispatcher: it runs reference counts on local objects at
//   once (ProcessStateImpl::nodeRefs, acknowledged before it returns, as a
//   parcel in flight may hold the only reference) and keeps everything
//   else for the thread's next next().
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace android {

// One thing that came in for a thread, as next() yields it.
struct Incoming {
    enum class Kind : uint8_t {
        // Work the driver did on its own or a wake-up: the dispatcher only
        // runs the process's local notices.
        Nothing,
        // A call for local object `target`, from `senderPid`/`senderEuid`.
        Transaction,
        // The answer to this thread's innermost call: `status`, and the
        // parcel in *reply (when the wait gave one).
        Reply,
        // The driver's count of remote holders of local node `node` changed.
        NodeRefs,
        // The object behind `handle` died.
        DeathNotice,
        // The driver is gone for this thread.
        End,
    };
    enum class RefOp : uint8_t { Acquire, Release, AcquireWeak, ReleaseWeak };

    Kind kind = Kind::Nothing;
    // Any item may carry it: the driver asks for one more pool thread.
    bool spawnLooper = false;

    // Transaction: the call and who made it. `status` other than NO_ERROR
    // means "answer it with this status, do not run it" (bad data, a target
    // that is gone, a call this thread may not take now).
    sp<BBinder> target;
    uint32_t code = 0;
    uint32_t flags = 0;
    // Made only for a transaction: a wait that takes only its reply builds
    // no parcel.
    std::optional<Parcel> data;
    pid_t senderPid = 0;
    uid_t senderEuid = 0;
    // Transaction: see above. Reply: the call's outcome.
    status_t status = NO_ERROR;
    // Reply: where the reply's parcel goes; set by the wait before next(),
    // null when the caller wants none.
    Parcel* reply = nullptr;

    // NodeRefs: which local node (ProcessStateImpl's id), what and how many.
    uint64_t node = 0;
    RefOp refOp = RefOp::Release;
    uint32_t count = 0;

    // DeathNotice.
    int32_t handle = 0;

    // The implementation's own note, for finished() (a buffer, a cookie).
    uint64_t cookie = 0;
};

// A thread's driver: made for a thread by ProcessDriver::newThread, used by
// that thread alone.
class ThreadDriver {
public:
    virtual ~ThreadDriver() = default;

    // Makes the thread ready to call (looper false) or to serve the pool
    // (true) on the driver in use; DEAD_OBJECT when there is none,
    // FAILED_TRANSACTION when it is there but did not take this thread.
    virtual status_t attach(bool looper) = 0;
    // The thread serves the pool from here on: one the driver asked for
    // (`spawned`), or one that joined by itself (the pool's first, a thread
    // of the user's). Said once, before its first attach(true).
    virtual void joinPool(bool spawned) = 0;
    // Writes a call (two-way or FLAG_ONEWAY) to `handle`. A two-way call is
    // then waited for with next() until its Reply.
    virtual status_t writeTransaction(int32_t handle, uint32_t code, uint32_t flags,
                                      const Parcel& data) = 0;
    // Answers the innermost unanswered Transaction (see above).
    virtual status_t writeReply(status_t status, const Parcel& reply) = 0;
    // Blocks until something came in for this thread (see the guarantees).
    virtual void next(Incoming* in) = 0;
    // The dispatcher is done with `in` (not called for Reply and End).
    virtual void finished(const Incoming& in) = 0;
};

// The process-wide part: opening the driver, the pool's size, and what any
// thread may write at any time, also one whose IPCThreadState is gone
// (reference and death-notice commands from a proxy's destructor).
class ProcessDriver {
public:
    virtual ~ProcessDriver() = default;

    // Opens the driver (greeting, version) when it is not open; returns the
    // generation in use, 0 when there is no driver. Never blocks for long.
    virtual uint64_t open(bool quiet) = 0;
    virtual uint64_t generation() const = 0;
    // Closes the driver of `generation`; false when that is not the one in
    // use (another thread closed it first). Whoever finds the driver gone
    // calls ProcessStateImpl::driverLost, which calls this first and then
    // marks what the driver held dead.
    virtual bool close(uint64_t generation) = 0;
    virtual std::unique_ptr<ThreadDriver> newThread() = 0;
    // The pool's maximum (15 until set), kept by the driver alone, as it
    // bounds the pool its own way.
    virtual status_t setMaxThreads(size_t max) = 0;
    virtual size_t maxThreads() const = 0;

    // The handle's proxy took a reference / let go of the `receipts` it was
    // given (the hub counts receipts; the kernel counts acquires). Every
    // proxy that goes is released, with whatever count it holds.
    virtual void acquireHandle(int32_t handle, uint64_t generation) = 0;
    virtual void releaseHandle(int32_t handle, uint32_t receipts, uint64_t generation) = 0;
    // Death-notice registration for `handle`; false when the driver of
    // `generation` is gone (the caller queues the notice itself).
    virtual bool requestDeathNotice(int32_t handle, uint64_t generation) = 0;
    virtual void clearDeathNotice(int32_t handle, uint64_t generation) = 0;
    // Wakes one pool thread so it runs the process's local notices.
    virtual void wakePool(uint64_t generation) = 0;
    // Whether a death notice may be asked for on handle 0, the service
    // manager: the kernel's context manager is a node like any other, where
    // the hub's end is every handle's and reaches a process as driverLost.
    virtual bool managerHasDeath() const = 0;
    // Where it has: a new service manager answers handle 0, and the
    // process's reference to the one that died (let go with its notice) is
    // taken on the new one.
    virtual void holdManagerAgain() = 0;
};

// The core as a driver sees it (ProcessStateImpl): what a driver tells it
// and asks of it. Each driver is handed it when it is made, and reaches no
// further up.
class DriverHost {
public:
    // The driver of `generation` is gone: every proxy of it is dead, every
    // local object it held is released, and linked recipients are queued.
    virtual void driverLost(uint64_t generation) = 0;
    // Publishes again, once per driver, what was published on an earlier one.
    virtual void republish(uint64_t generation) = 0;
    // A number for a new thread of the process.
    virtual uint32_t nextThreadNo() = 0;

    // Local objects, one model on every driver: a send names the object,
    // holding it `holds` times at once; false when `generation` is over.
    virtual bool sendLocal(BBinder* binder, uint64_t generation, uint32_t holds) = 0;
    virtual sp<BBinder> localNode(uint64_t id) = 0;
    // What the driver said of a local node's remote holders (Incoming::NodeRefs).
    virtual void nodeRefs(uint64_t id, Incoming::RefOp op, uint32_t count) = 0;
    // What a received object names: local object `value`, or this process's
    // proxy of handle `value` of `generation` (a receipt counted); nullptr
    // when this process has no such object.
    virtual sp<IBinder> objectFor(bool local, uint64_t value, uint64_t generation) = 0;

    // Starts a thread for one source of calls the driver serves (false when
    // the system gives none); the thread then runs `serveWith`.
    virtual bool startThread(void* (*main)(void*), void* arg, const char* name) = 0;
    // Makes `driver` the calling thread's and runs what it yields until End.
    virtual void serveWith(std::unique_ptr<ThreadDriver> driver) = 0;

protected:
    ~DriverHost() = default;
};

// The driver of this process, chosen once.
ProcessDriver& processDriver();

}  // namespace android
