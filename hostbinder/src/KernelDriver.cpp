/*
 * The process half on the kernel's binder driver: the second implementation
 * of Driver.h, beside the hub's.
 *
 * - One descriptor of the device per process (KernelProcessDriver), opened
 *   with ProcessState when HOSTBINDER_DEVICE names a device. The driver
 *   keeps a binder thread per calling thread: each thread's ThreadDriver
 *   writes its commands and reads its returns in one BINDER_WRITE_READ, into
 *   its own read buffer, taken one return at a time by next() (a call nested
 *   in the thread's wait reads on from where the wait stopped).
 * - The driver does the routing the hub does: a call nested in a call goes
 *   to the waiting thread, others to a looper thread, which it asks the
 *   process to start (BR_SPAWN_LOOPER; the core's pool thread started for
 *   it registers, one that joined by itself enters, joinPool). It counts
 *   references itself: a proxy
 *   holds one strong and one weak reference on its handle (acquireHandle,
 *   released together); a local object sent out hears BR_INCREFS/BR_ACQUIRE
 *   and the matching releases, each acknowledged once run.
 * - Buffers the driver fills in the receive area are copied into parcels at
 *   once (objects translated to our layout) and given back: a reply's at
 *   once, a transaction's once it was served, so one-way calls to an object
 *   stay one at a time, as the driver orders them. A small reply without
 *   objects goes with the thread's next write instead (a looper's up to
 *   64 KiB, with objects too): a plain call is then one BINDER_WRITE_READ,
 *   the call and the last reply's buffer written with the read that brings
 *   the completion and the reply.
 * - A call's path (the thread's write, its read and what it takes off the
 *   read) is marked hot: the linker keeps those functions together, so a
 *   round trip runs from a few pages of code.
 * - What a thread reads outside next() (the completion of a one-way call or
 *   of a reply) is kept for its next next(), except reference commands on
 *   local objects, which are run and acknowledged at once: the object must
 *   be held before the parcel that sent it goes.
 * - Reference and death-notice commands of any thread are written at once
 *   from that thread (a write with no read). A thread that touched the
 *   device tells the driver when it ends (BINDER_THREAD_EXIT), so a later
 *   thread with the same id starts afresh.
 * - A child forked without exec shares the parent's device: from the fork
 *   on, the child's driver is closed for it (generation 0), and nothing of
 *   the child reaches the device.
 *
 * Threads: callers and pool threads block in the device's BINDER_WRITE_READ
 * (a caller waits for its reply there; a looper for work); any thread
 * writes reference and death-notice commands at once, with no read. The
 * driver makes no thread of its own: it asks for pool threads
 * (BR_SPAWN_LOOPER), which the core starts.
 *
 * Locks, each taken alone (never one while another is held, nor a lock of
 * the core):
 *
 *   lock                                   guards
 *   KernelProcessDriver::mOpenLock         opening the device (once)
 *   KernelProcessDriver::mDeathLock        death notices by handle and by cookie, those
 *                                          read and not done, the handles linked again
 *   KernelProcessDriver::mManagerLock      handle 0's references, held while they are
 *                                          written (so the driver hears them in order)
 *
 * Descriptors: the device, opened once and closed never (the process keeps
 * it for its life; each thread tells the driver when it ends).
 */
#include "KernelDriver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <pthread.h>

#include "Driver.h"
#include "KernelDevice.h"
#include "KernelProtocol.h"
#include "Os.h"
#include "ParcelAccess.h"

namespace android {

using namespace hostbinder;
using namespace hostbinder::kernel;

namespace {

// The device never goes away under a process: one generation for its life.
constexpr uint64_t kDeviceGeneration = 1;

// Read room: a few returns at a time, as many as one transaction brings.
constexpr size_t kReadRoom = 512;

// A looper's reply buffer this large is given back at once, not with its
// next read.
constexpr size_t kFreeAtOnce = size_t{64} * 1024;

// A caller's reply buffer up to this size, with no objects, goes back with
// the thread's next write (its next call, or its end), as a looper's does: the
// call then costs one BINDER_WRITE_READ. Each thread holds at most one.
constexpr size_t kFreeWithNextCall = 1024;

// Set in a child forked without exec: the device is the parent's, and the
// child's calls fail (DEAD_OBJECT) without reaching it.
std::atomic<bool> sForked{false};

// Marks a thread that used the device; its end is told to the driver.
struct ThreadMark {
    int fd = -1;
    ~ThreadMark() {
        if (fd < 0 || sForked.load()) return;
        int32_t unused = 0;
        os::deviceIoctl(fd, BINDER_THREAD_EXIT, &unused);
    }
};
thread_local ThreadMark tMark;

class KernelProcessDriver : public ProcessDriver {
public:
    KernelProcessDriver(std::string path, DriverHost& host) : mPath(std::move(path)), mHost(host) {
        pthread_atfork(nullptr, nullptr, [] { sForked.store(true); });
    }

    uint64_t open(bool quiet) override;
    [[gnu::hot]] uint64_t generation() const override {
        return mOpen.load() && !sForked.load() ? kDeviceGeneration : 0;
    }
    // The device stays open for the process's life: proxies never go stale.
    bool close(uint64_t) override { return false; }
    std::unique_ptr<ThreadDriver> newThread() override;
    status_t setMaxThreads(size_t max) override;
    size_t maxThreads() const override { return mMaxThreads.load(); }

    void acquireHandle(int32_t handle, uint64_t generation) override;
    void releaseHandle(int32_t handle, uint32_t receipts, uint64_t generation) override;
    bool requestDeathNotice(int32_t handle, uint64_t generation) override;
    void clearDeathNotice(int32_t handle, uint64_t generation) override;
    // Pool threads wait in the driver, which no local notice reaches; none
    // is queued on this driver (a link after a death is asked of the driver,
    // which answers at once).
    void wakePool(uint64_t) override {}
    // The context manager is a node like any other: handle 0 is held and
    // watched as every handle is.
    bool managerHasDeath() const override { return true; }
    void holdManagerAgain() override;

    KernelDevice& device() { return mDevice; }
    DriverHost& host() { return mHost; }
    // Writes `out` from the calling thread, with no read; false when the
    // device is not open or refused the write.
    bool writeNow(const CommandWriter& out);

    // Death notices: which handle a cookie names (0 when none), and the
    // notice being spent.
    bool deathHandle(binder_uintptr_t cookie, int32_t* handle);
    void deathDone(binder_uintptr_t cookie);

    // A thread that joins the pool by itself is one of the pool's maximum,
    // which the driver does not count: it may start that many fewer.
    void joinedByItself() {
        mJoined.fetch_add(1);
        if (mOpen.load()) mDevice.setMaxThreads(driverMax());
    }

private:
    const std::string mPath;
    DriverHost& mHost;
    std::mutex mOpenLock;
    std::atomic<bool> mOpen{false};
    bool mComplained = false;
    KernelDevice mDevice;
    std::atomic<size_t> mMaxThreads{15};
    std::atomic<size_t> mJoined{0};
    // Handle 0's references, one per proxy as for every handle, but let go
    // with the context manager's death notice (the driver keeps a process's
    // handle 0 on the node it names while it is held, and the next manager
    // could not be watched) and taken again on the next (holdManagerAgain).
    // The lock is held while they are written, so that they reach the driver
    // in the order counted.
    std::mutex mManagerLock;
    size_t mManagerRefs = 0;
    bool mManagerLost = false;
    // Writes `count` times the pair of commands on handle 0 (lock held).
    void managerRefs(size_t count, bool take);

public:
    // The context manager's notice is done: its references go.
    void managerDied();

private:
    // The looper threads the driver may start: the maximum less the threads
    // that joined by themselves (at least the pool's first, to come).
    uint32_t driverMax() const {
        const size_t max = mMaxThreads.load();
        const size_t joined = std::max<size_t>(mJoined.load(), 1);
        return static_cast<uint32_t>(max > joined ? max - joined : 0);
    }

    std::mutex mDeathLock;  // the maps and sets below, taken alone
    std::map<int32_t, binder_uintptr_t> mDeathByHandle;
    std::map<binder_uintptr_t, int32_t> mDeathByCookie;
    // Notices read and not done yet, and the handles linked again meanwhile.
    std::set<binder_uintptr_t> mDelivered;
    std::set<int32_t> mRelink;
    binder_uintptr_t mLastCookie = 0;
};

[[gnu::hot]] uint64_t KernelProcessDriver::open(bool quiet) {
    if (sForked.load()) return 0;
    if (mOpen.load()) return kDeviceGeneration;
    std::lock_guard<std::mutex> lock(mOpenLock);
    if (mOpen.load()) return kDeviceGeneration;
    int err = mDevice.open(mPath);
    if (err == 0) {
        // The driver counts the looper threads it asked for only.
        mDevice.setMaxThreads(driverMax());
        mOpen.store(true);
        return kDeviceGeneration;
    }
    if (!mComplained && !quiet) {
        std::fprintf(stderr, "hostbinder: cannot use the binder device %s: %s\n", mPath.c_str(),
                     err == -EPROTO ? "another protocol version" : std::strerror(-err));
        mComplained = true;
    }
    return 0;
}

status_t KernelProcessDriver::setMaxThreads(size_t max) {
    mMaxThreads.store(max);
    if (!mOpen.load() || sForked.load()) return NO_ERROR;
    int err = mDevice.setMaxThreads(driverMax());
    return err == 0 ? NO_ERROR : err;
}

bool KernelProcessDriver::writeNow(const CommandWriter& out) {
    if (!mOpen.load() || sForked.load() || out.empty()) return false;
    tMark.fd = mDevice.fd();
    return mDevice.writeRead(out.data(), out.size(), nullptr, 0, nullptr) == 0;
}

void KernelProcessDriver::managerRefs(size_t count, bool take) {
    CommandWriter out;
    for (size_t i = 0; i < count; ++i) {
        out.handleRef(take ? BC_INCREFS : BC_RELEASE, 0);
        out.handleRef(take ? BC_ACQUIRE : BC_DECREFS, 0);
    }
    writeNow(out);
}

void KernelProcessDriver::managerDied() {
    std::lock_guard<std::mutex> lock(mManagerLock);
    if (mManagerLost) return;
    mManagerLost = true;
    managerRefs(mManagerRefs, false);
}

void KernelProcessDriver::holdManagerAgain() {
    std::lock_guard<std::mutex> lock(mManagerLock);
    if (!mManagerLost) return;
    mManagerLost = false;
    managerRefs(mManagerRefs, true);
}

void KernelProcessDriver::acquireHandle(int32_t handle, uint64_t generation) {
    if (generation != kDeviceGeneration) return;
    if (handle == 0) {
        std::lock_guard<std::mutex> lock(mManagerLock);
        mManagerRefs++;
        if (!mManagerLost) managerRefs(1, true);
        return;
    }
    CommandWriter out;
    out.handleRef(BC_INCREFS, static_cast<uint32_t>(handle));
    out.handleRef(BC_ACQUIRE, static_cast<uint32_t>(handle));
    writeNow(out);
}

void KernelProcessDriver::releaseHandle(int32_t handle, uint32_t, uint64_t generation) {
    if (generation != kDeviceGeneration) return;
    {
        // A notice still asked for goes with the reference: the driver drops
        // it, and its cookie names nothing from now on.
        std::lock_guard<std::mutex> lock(mDeathLock);
        auto it = mDeathByHandle.find(handle);
        if (it != mDeathByHandle.end()) {
            mDelivered.erase(it->second);
            mDeathByCookie.erase(it->second);
            mDeathByHandle.erase(it);
        }
        mRelink.erase(handle);
    }
    if (handle == 0) {
        // Its reference may have gone with its manager's death.
        std::lock_guard<std::mutex> lock(mManagerLock);
        if (mManagerRefs > 0) mManagerRefs--;
        if (!mManagerLost) managerRefs(1, false);
        return;
    }
    CommandWriter out;
    out.handleRef(BC_RELEASE, static_cast<uint32_t>(handle));
    out.handleRef(BC_DECREFS, static_cast<uint32_t>(handle));
    writeNow(out);
}


bool KernelProcessDriver::requestDeathNotice(int32_t handle, uint64_t generation) {
    if (generation != kDeviceGeneration || !mOpen.load()) return false;
    binder_uintptr_t cookie;
    {
        std::lock_guard<std::mutex> lock(mDeathLock);
        // One notice per handle: the proxy fans it out to its recipients.
        auto it = mDeathByHandle.find(handle);
        if (it != mDeathByHandle.end()) {
            // A link made while the notice is being run (from binderDied)
            // needs another: asked once the driver has this one done.
            if (mDelivered.count(it->second) != 0) mRelink.insert(handle);
            return true;
        }
        cookie = ++mLastCookie;
        mDeathByHandle[handle] = cookie;
        mDeathByCookie[cookie] = handle;
    }
    CommandWriter out;
    out.requestDeath(static_cast<uint32_t>(handle), cookie);
    return writeNow(out);
}

void KernelProcessDriver::clearDeathNotice(int32_t handle, uint64_t generation) {
    if (generation != kDeviceGeneration) return;
    binder_uintptr_t cookie;
    {
        std::lock_guard<std::mutex> lock(mDeathLock);
        auto it = mDeathByHandle.find(handle);
        if (it == mDeathByHandle.end()) return;
        cookie = it->second;
        mDelivered.erase(cookie);
        mDeathByCookie.erase(cookie);
        mDeathByHandle.erase(it);
        mRelink.erase(handle);
    }
    CommandWriter out;
    out.clearDeath(static_cast<uint32_t>(handle), cookie);
    writeNow(out);
}

bool KernelProcessDriver::deathHandle(binder_uintptr_t cookie, int32_t* handle) {
    std::lock_guard<std::mutex> lock(mDeathLock);
    auto it = mDeathByCookie.find(cookie);
    if (it == mDeathByCookie.end()) return false;
    *handle = it->second;
    mDelivered.insert(cookie);
    return true;
}

void KernelProcessDriver::deathDone(binder_uintptr_t cookie) {
    int32_t handle = 0;
    bool found = false;
    bool relink = false;
    {
        std::lock_guard<std::mutex> lock(mDeathLock);
        mDelivered.erase(cookie);
        auto it = mDeathByCookie.find(cookie);
        if (it != mDeathByCookie.end()) {
            found = true;
            handle = it->second;
            mDeathByHandle.erase(handle);
            mDeathByCookie.erase(it);
            relink = mRelink.erase(handle) != 0;
        }
    }
    // A notice that was run is cleared, so that a link made later asks the
    // driver again, which answers at once for a dead node.
    CommandWriter out;
    if (found) out.clearDeath(static_cast<uint32_t>(handle), cookie);
    out.deadBinderDone(cookie);
    writeNow(out);
    // After the done, as the notice's own reference goes only with it.
    if (found && handle == 0) managerDied();
    if (relink) requestDeathNotice(handle, kDeviceGeneration);
}

// ---- a thread ----

class KernelThreadDriver : public ThreadDriver {
public:
    explicit KernelThreadDriver(KernelProcessDriver& process) : mProcess(process) {}
    ~KernelThreadDriver() override;

    status_t attach(bool looper) override;
    void joinPool(bool spawned) override { mSpawned = spawned; }
    status_t writeTransaction(int32_t handle, uint32_t code, uint32_t flags,
                              const Parcel& data) override;
    status_t writeReply(status_t status, const Parcel& reply) override;
    void next(Incoming* in) override;
    void finished(const Incoming& in) override;

private:
    // The next return (writing what is queued first when the read buffer is
    // spent); false when the device failed. The driver's BR_NOOPs are passed
    // over, and so are its completions when `forNext`: next() waits for none.
    bool readReturn(Return* r, bool forNext);
    // What a return is for the dispatcher; false when it is nothing of its.
    bool translate(const Return& r, Incoming* in);
    int talk();
    // Writes what is queued now, with no read.
    void flush();
    // Puts the parcel in the driver's layout into mTx*, counting local sends.
    status_t encode(const Parcel& parcel, CommandWriter::Transaction* t);
    // A buffer of the driver into `out`, objects resolved; the status.
    status_t decode(const binder_transaction_data& tr, Parcel* out);
    // Waits, outside next(), for the completion of what was just written.
    status_t waitCompleted();

    KernelProcessDriver& mProcess;
    CommandWriter mOut;
    uint8_t mIn[kReadRoom] = {};
    size_t mInSize = 0;
    size_t mInPos = 0;
    bool mAttached = false;
    // Queued commands the driver waits for (not a buffer to give back).
    bool mMustFlush = false;
    bool mLooper = false;
    // A pool thread the driver asked for.
    bool mSpawned = false;
    // Two-way calls written and not yet answered.
    size_t mAwaiting = 0;
    // What was read outside next(), for the next next().
    std::deque<Return> mPending;
    // The return being read, kept here: a wait reads several per call.
    Return mReturn;
    // The buffers of the two-way calls yielded and not yet answered,
    // innermost last: each is given back with its reply.
    std::vector<binder_uintptr_t> mCallBuffers;
    // The data of the call or reply being written, in the driver's layout.
    std::vector<uint8_t> mTxData;
    std::vector<binder_size_t> mTxOffsets;
    int32_t mTxStatus = 0;
};

KernelThreadDriver::~KernelThreadDriver() {
    if (!mAttached || sForked.load()) return;
    // Other thread-locals may be gone already: the device alone is used.
    if (mLooper) mOut.looper(BC_EXIT_LOOPER);
    if (!mOut.empty()) mProcess.device().writeRead(mOut.data(), mOut.size(), nullptr, 0, nullptr);
    mProcess.device().threadExit();
}

[[gnu::hot]] status_t KernelThreadDriver::attach(bool looper) {
    if (mProcess.open(false) == 0) return DEAD_OBJECT;
    if (!mAttached) {
        mAttached = true;
        tMark.fd = mProcess.device().fd();
    }
    if (looper && !mLooper) {
        // A thread the driver asked for registers as such; any other joins.
        if (mSpawned) {
            mOut.looper(BC_REGISTER_LOOPER);
        } else {
            mOut.looper(BC_ENTER_LOOPER);
            mProcess.joinedByItself();
        }
        mLooper = true;
    }
    return NO_ERROR;
}

void KernelThreadDriver::flush() {
    mProcess.writeNow(mOut);
    mOut.clear();
    mMustFlush = false;
}

[[gnu::hot]] int KernelThreadDriver::talk() {
    if (sForked.load()) return -EBADF;
    size_t got = 0;
    int err = mProcess.device().writeRead(mOut.data(), mOut.size(), mIn, sizeof mIn, &got);
    if (err < 0) return err;
    mOut.clear();
    mMustFlush = false;
    mInSize = got;
    mInPos = 0;
    return 0;
}

[[gnu::hot]] status_t KernelThreadDriver::encode(const Parcel& parcel,
                                                 CommandWriter::Transaction* t) {
    const auto& objects = ParcelAccess::objects(parcel);
    if (parcel.dataSize() > kMaxTransactionData) return FAILED_TRANSACTION;
    if (objects.empty()) {
        // Nothing to translate: the driver copies straight from the parcel.
        t->data = parcel.data();
        t->dataSize = parcel.dataSize();
        t->offsets = nullptr;
        t->objectCount = 0;
        return NO_ERROR;
    }
    // The driver counts references itself: every proxy is taken as it is.
    struct Hook final : ParcelAccess::SentObjects {
        std::vector<flat_binder_object> objects;
        std::vector<BBinder*> locals;
        status_t proxy(int32_t, uint64_t) override { return NO_ERROR; }
        status_t object(size_t i, BBinder* local, int32_t handle) override {
            if (local == nullptr) {
                objects[i] = handleObject(static_cast<uint32_t>(handle));
            } else {
                auto id = static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(local));
                objects[i] = localObject(id, id);
                locals.push_back(local);
            }
            return NO_ERROR;
        }
    } hook;
    hook.objects.resize(objects.size());
    if (status_t err = ParcelAccess::checkObjects(parcel, hook); err != NO_ERROR) return err;
    const std::vector<flat_binder_object>& driverObjects = hook.objects;
    if (!toDriverLayout(parcel.data(), parcel.dataSize(), objects.data(), objects.size(),
                        driverObjects.data(), &mTxData, &mTxOffsets)) {
        return BAD_VALUE;
    }
    // Named once every object passed; the driver's acquire holds them.
    for (BBinder* local : hook.locals) {
        if (!mProcess.host().sendLocal(local, kDeviceGeneration, 0)) return DEAD_OBJECT;
    }
    t->data = mTxData.data();
    t->dataSize = mTxData.size();
    t->offsets = mTxOffsets.data();
    t->objectCount = mTxOffsets.size();
    return NO_ERROR;
}

[[gnu::hot]] status_t KernelThreadDriver::decode(const binder_transaction_data& tr, Parcel* out) {
    KernelDevice& device = mProcess.device();
    const uint8_t* data = device.receiveAreaAt(tr.data.ptr.buffer, tr.data_size);
    const uint8_t* table =
        tr.offsets_size > 0 ? device.receiveAreaAt(tr.data.ptr.offsets, tr.offsets_size) : nullptr;
    if (data == nullptr || (tr.offsets_size > 0 && table == nullptr)) return FAILED_TRANSACTION;
    if (tr.offsets_size == 0) {
        if (out != nullptr) ParcelAccess::adopt(*out, data, tr.data_size, {}, {});
        return NO_ERROR;
    }
    ReceivedParcel parcel;
    if (fromDriverLayout(data, tr.data_size, table, tr.offsets_size, &parcel) != BufferCheck::Ok) {
        return FAILED_TRANSACTION;
    }
    DriverHost& ps = mProcess.host();
    Parcel scratch;
    ParcelAccess::adoptResolved(
        out != nullptr ? *out : scratch, parcel.data.data(), parcel.data.size(),
        parcel.objects.size(), [&parcel](size_t i) { return parcel.offsets[i]; },
        [&](size_t i) -> sp<IBinder> {
            const flat_binder_object& obj = parcel.objects[i];
            const bool strong =
                obj.hdr.type == BINDER_TYPE_BINDER || obj.hdr.type == BINDER_TYPE_HANDLE;
            // A new proxy takes its reference now, before the buffer that
            // holds one for it is given back.
            sp<IBinder> ref = strong ? ps.objectFor(obj.hdr.type == BINDER_TYPE_BINDER,
                                                    obj.hdr.type == BINDER_TYPE_BINDER
                                                        ? obj.binder
                                                        : uint64_t{obj.handle},
                                                    kDeviceGeneration)
                                     : nullptr;
            FlatObject flat;
            ParcelAccess::flatten(ref, &flat);
            // A weak object is no binder this process can use: bytes that are
            // no object of the parcel's table, which a read refuses (BAD_TYPE).
            // Binders this process does not know read as null.
            if (!strong) flat = FlatObject{OBJECT_HANDLE, 0, obj.handle};
            std::memcpy(parcel.data.data() + parcel.offsets[i], &flat, sizeof flat);
            return ref;
        });
    return NO_ERROR;
}

[[gnu::hot]] status_t KernelThreadDriver::writeTransaction(int32_t handle, uint32_t code,
                                                           uint32_t flags, const Parcel& data) {
    if (attach(mLooper) != NO_ERROR) return DEAD_OBJECT;
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    CommandWriter::Transaction t;
    status_t err = encode(data, &t);
    if (err != NO_ERROR) return err;
    t.handle = static_cast<uint32_t>(handle);
    t.code = code;
    t.flags = oneway ? TF_ONE_WAY : 0;
    mOut.transaction(t);
    if (oneway) return waitCompleted();
    // Written with the first read of the wait: the data stays put until the
    // call returns, which is after that. When the thread has returns read and
    // not run yet, the wait runs those first: the call goes now, before
    // anything they write.
    if (!mPending.empty() || mInPos < mInSize) flush();
    mAwaiting++;
    return NO_ERROR;
}

[[gnu::hot]] status_t KernelThreadDriver::writeReply(status_t status, const Parcel& reply) {
    if (!mCallBuffers.empty()) {
        mOut.freeBuffer(mCallBuffers.back());
        mCallBuffers.pop_back();
    }
    CommandWriter::Transaction t;
    status_t err = status == NO_ERROR ? encode(reply, &t) : status;
    if (err == NO_ERROR) {
        mOut.reply(t);
    } else {
        mTxStatus = err;
        mOut.statusReply(&mTxStatus);
    }
    // A caller that went meanwhile is no failure of this thread.
    status_t done = waitCompleted();
    return done == DEAD_OBJECT ? NO_ERROR : done;
}

[[gnu::hot]] bool KernelThreadDriver::readReturn(Return* r, bool forNext) {
    for (;;) {
        if (mInPos >= mInSize && talk() < 0) return false;
        // Most of a read is these: passed over without a copy.
        while (mInSize - mInPos >= sizeof(uint32_t)) {
            uint32_t command;
            std::memcpy(&command, mIn + mInPos, sizeof command);
            if (command == BR_NOOP || (forNext && command == BR_TRANSACTION_COMPLETE)) {
                mInPos += sizeof command;
                continue;
            }
            // The completion a write waits for has nothing more to read.
            if (command == BR_TRANSACTION_COMPLETE) {
                r->command = command;
                mInPos += sizeof command;
                return true;
            }
            // A whole call or reply is taken here; the reader takes the rest
            // (and says what is cut short).
            if ((command == BR_REPLY || command == BR_TRANSACTION) &&
                mInSize - mInPos - sizeof command >= sizeof r->txn) {
                r->command = command;
                std::memcpy(&r->txn, mIn + mInPos + sizeof command, sizeof r->txn);
                mInPos += sizeof command + sizeof r->txn;
                return true;
            }
            break;
        }
        if (mInPos >= mInSize) continue;
        ReturnReader reader(mIn, mInSize, &mInPos);
        // What cannot be read ends the buffer (the reader skips to its end).
        if (reader.next(r) == ReturnReader::Result::Return) return true;
    }
}

[[gnu::hot]] status_t KernelThreadDriver::waitCompleted() {
    for (;;) {
        Return& r = mReturn;
        if (!readReturn(&r, false)) return DEAD_OBJECT;
        switch (r.command) {
            case BR_TRANSACTION_COMPLETE:
                if (mMustFlush) flush();
                return NO_ERROR;
            case BR_DEAD_REPLY:
                if (mMustFlush) flush();
                return DEAD_OBJECT;
            case BR_FAILED_REPLY:
            case BR_FROZEN_REPLY:
                if (mMustFlush) flush();
                return FAILED_TRANSACTION;
            case BR_INCREFS:
            case BR_ACQUIRE:
            case BR_RELEASE:
            case BR_DECREFS: {
                Incoming in;
                translate(r, &in);
                mProcess.host().nodeRefs(in.node, in.refOp, in.count);
                finished(in);
                break;
            }
            case BR_TRANSACTION:
            case BR_REPLY:
            case BR_DEAD_BINDER:
            case BR_SPAWN_LOOPER:
                mPending.push_back(r);
                break;
            default:
                break;
        }
    }
}

[[gnu::hot]] bool KernelThreadDriver::translate(const Return& r, Incoming* in) {
    switch (r.command) {
        case BR_DEAD_REPLY:
        case BR_FAILED_REPLY:
        case BR_FROZEN_REPLY:
            // Only a wait hears of its call's failure.
            if (mAwaiting == 0) return false;
            mAwaiting--;
            in->kind = Incoming::Kind::Reply;
            in->status = r.command == BR_DEAD_REPLY ? DEAD_OBJECT : FAILED_TRANSACTION;
            if (in->reply != nullptr) ParcelAccess::adopt(*in->reply, nullptr, 0, {}, {});
            return true;
        case BR_REPLY: {
            const binder_transaction_data& tr = r.txn;
            // A reply nobody waits for (the driver would not send one) is given back.
            if (mAwaiting == 0) {
                mOut.freeBuffer(tr.data.ptr.buffer);
                return false;
            }
            mAwaiting--;
            in->kind = Incoming::Kind::Reply;
            if (tr.flags & TF_STATUS_CODE) {
                int32_t code = FAILED_TRANSACTION;
                const uint8_t* at = tr.data_size >= sizeof code
                                        ? mProcess.device().receiveAreaAt(tr.data.ptr.buffer, sizeof code)
                                        : nullptr;
                if (at != nullptr) std::memcpy(&code, at, sizeof code);
                in->status = code;
                if (in->reply != nullptr) ParcelAccess::adopt(*in->reply, nullptr, 0, {}, {});
            } else {
                in->status = decode(tr, in->reply);
            }
            if (in->reply != nullptr) in->reply->setDataPosition(0);
            mOut.freeBuffer(tr.data.ptr.buffer);
            // The parcel is a copy: the buffer goes now, with what else must
            // reach the driver, as a caller that is no looper may not come
            // back to the driver for long (and what it took in the reply
            // would stay held). A looper comes back soon, unless the buffer
            // is large; a caller's small reply without objects holds nothing
            // but its few bytes and goes with the thread's next write.
            if (mMustFlush || tr.data_size >= kFreeAtOnce ||
                (!mLooper && (tr.offsets_size != 0 || tr.data_size > kFreeWithNextCall))) {
                flush();
            }
            return true;
        }
        case BR_TRANSACTION: {
            const binder_transaction_data& tr = r.txn;
            in->kind = Incoming::Kind::Transaction;
            in->code = tr.code;
            in->flags = (tr.flags & TF_ONE_WAY) ? IBinder::FLAG_ONEWAY : 0;
            in->senderPid = tr.sender_pid;
            in->senderEuid = tr.sender_euid;
            in->cookie = tr.data.ptr.buffer;
            in->data.emplace();
            in->status = decode(tr, &*in->data);
            in->data->setDataPosition(0);
            in->target = mProcess.host().localNode(tr.target.ptr);
            if (in->status == NO_ERROR && in->target == nullptr) in->status = DEAD_OBJECT;
            if (!(in->flags & IBinder::FLAG_ONEWAY)) mCallBuffers.push_back(in->cookie);
            return true;
        }
        case BR_INCREFS:
        case BR_ACQUIRE:
        case BR_RELEASE:
        case BR_DECREFS:
            in->kind = Incoming::Kind::NodeRefs;
            in->node = r.ptr;
            in->cookie = r.cookie;
            in->count = 1;
            in->refOp = r.command == BR_INCREFS   ? Incoming::RefOp::AcquireWeak
                        : r.command == BR_ACQUIRE ? Incoming::RefOp::Acquire
                        : r.command == BR_RELEASE ? Incoming::RefOp::Release
                                                  : Incoming::RefOp::ReleaseWeak;
            return true;
        case BR_DEAD_BINDER: {
            int32_t handle = 0;
            if (!mProcess.deathHandle(r.cookie, &handle)) {
                // A notice asked for by a proxy that went: acknowledged, no more.
                mOut.deadBinderDone(r.cookie);
                return false;
            }
            in->kind = Incoming::Kind::DeathNotice;
            in->handle = handle;
            in->cookie = r.cookie;
            return true;
        }
        case BR_SPAWN_LOOPER:
            in->kind = Incoming::Kind::Nothing;
            in->spawnLooper = true;
            return true;
        default:
            // BR_NOOP, BR_OK, BR_TRANSACTION_COMPLETE of nothing waited for,
            // BR_CLEAR_DEATH_NOTIFICATION_DONE, BR_ERROR and what the driver
            // says of features not asked for.
            return false;
    }
}

[[gnu::hot]] void KernelThreadDriver::next(Incoming* in) {
    for (;;) {
        Return& r = mReturn;
        if (!mPending.empty()) {
            r = mPending.front();
            mPending.pop_front();
        } else if (!readReturn(&r, true)) {
            if (mAwaiting > 0) {
                // The wait hears the device's end as its call's.
                mAwaiting--;
                in->kind = Incoming::Kind::Reply;
                in->status = DEAD_OBJECT;
            } else {
                in->kind = Incoming::Kind::End;
            }
            return;
        }
        if (translate(r, in)) return;
    }
}

[[gnu::hot]] void KernelThreadDriver::finished(const Incoming& in) {
    switch (in.kind) {
        case Incoming::Kind::Transaction:
            mOut.freeBuffer(in.cookie);
            break;
        case Incoming::Kind::NodeRefs:
            // Until the driver has these, it holds the node itself, and no
            // release can come.
            if (in.refOp == Incoming::RefOp::AcquireWeak) {
                mOut.nodeDone(BC_INCREFS_DONE, in.node, in.cookie);
                mMustFlush = true;
            } else if (in.refOp == Incoming::RefOp::Acquire) {
                mOut.nodeDone(BC_ACQUIRE_DONE, in.node, in.cookie);
                mMustFlush = true;
            }
            break;
        case Incoming::Kind::DeathNotice:
            flush();
            mProcess.deathDone(in.cookie);
            break;
        default:
            break;
    }
}

std::unique_ptr<ThreadDriver> KernelProcessDriver::newThread() {
    return std::make_unique<KernelThreadDriver>(*this);
}

}  // namespace

ProcessDriver* kernelProcessDriver(DriverHost& host) {
    const char* device = std::getenv("HOSTBINDER_DEVICE");
    if (device == nullptr || *device == '\0') return nullptr;
    // Never destroyed: pool threads may still use it while the process exits.
    static KernelProcessDriver* sDriver = new KernelProcessDriver(device, host);
    return sDriver;
}

}  // namespace android
