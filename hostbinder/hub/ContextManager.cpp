#include "ContextManager.h"

#include <functional>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "KernelDevice.h"
#include "KernelProtocol.h"
#include "Os.h"
#include "ServiceManager.h"

namespace hostbinder {

namespace {

using namespace hostbinder::kernel;

// A handle the context manager holds for the names that publish it: one
// strong reference and one death notice while any name does.
struct HeldHandle {
    uint32_t handle = 0;
    uint32_t names = 0;
    // Zero while no notice is outstanding; real cookies start at 1.
    binder_uintptr_t deathCookie = 0;
};

class HandleTable {
public:
    explicit HandleTable(CommandWriter& out) : mOut(out) {}

    // Finds or creates the record without queuing a command, so a handle merely seen in a call
    // costs no reference. The pointers callers keep stay valid until prune, because std::map does
    // not move its elements.
    HeldHandle& entry(uint32_t handle) {
        HeldHandle& held = mHandles[handle];
        held.handle = handle;
        return held;
    }
    // Only the first name queues commands: with two names on one handle, the second call just
    // raises names to 2. The reference is acquired before the notice is requested on it.
    void ref(HeldHandle& held) {
        if (held.names++ > 0) return;
        mOut.handleRef(BC_ACQUIRE, held.handle);
        // A fresh cookie per notice: a late notice of a handle given up
        // (whose number the driver may give again) names nothing.
        held.deathCookie = ++mLastCookie;
        mCookies[held.deathCookie] = held.handle;
        mOut.requestDeath(held.handle, held.deathCookie);
    }
    void unref(HeldHandle& held) {
        // Going from 2 names to 1 stops here; going from 1 to 0 gives the handle up. The zero test
        // keeps the unsigned count from wrapping.
        if (held.names == 0 || --held.names > 0) return;
        // After dead() has spent the cookie, erase finds nothing and no second clear is queued.
        // The clear goes ahead of the release, while the reference still holds the handle.
        if (mCookies.erase(held.deathCookie) > 0) mOut.clearDeath(held.handle, held.deathCookie);
        mOut.handleRef(BC_RELEASE, held.handle);
        held.deathCookie = 0;
    }
    // The handle a death notice is about, or nullptr when it is not ours.
    HeldHandle* dead(binder_uintptr_t cookie) {
        auto it = mCookies.find(cookie);
        if (it == mCookies.end()) return nullptr;
        uint32_t handle = it->second;
        mCookies.erase(it);
        auto held = mHandles.find(handle);
        if (held == mHandles.end()) return nullptr;
        // The notice is spent: it is cleared, not asked again.
        mOut.clearDeath(handle, cookie);
        held->second.deathCookie = 0;
        return &held->second;
    }
    // Entries no name holds (looked at by a call, then not kept) go.
    void prune() {
        for (auto it = mHandles.begin(); it != mHandles.end();) {
            it = it->second.names == 0 ? mHandles.erase(it) : std::next(it);
        }
    }

private:
    CommandWriter& mOut;
    std::map<uint32_t, HeldHandle> mHandles;
    std::map<binder_uintptr_t, uint32_t> mCookies;
    binder_uintptr_t mLastCookie = 0;
};

using KernelServiceManager = hub::BasicServiceManager<HeldHandle, HandleTable>;

// One life of process `pid`: its pid with its start time (pids are below
// 2^22), so a pid used again is another process. A process whose start the
// system does not show is its pid alone, and taken to live.
uint64_t lifeOf(pid_t pid) {
    return (os::processStartTime(pid) << 22) | static_cast<uint32_t>(pid);
}

class ContextManager {
public:
    ContextManager(bool verbose, hub::NamePolicy names)
        : mTrace(verbose),
          mHandles(mOut),
          mServices(mHandles, mTrace, [](const hub::Publisher& p) {
              // The driver tells of a death only once it has released the
              // process, after the process is gone: ask the system.
              return lifeOf(p.pid) == p.key;
          }) {
        mServices.setPolicy(std::move(names));
    }

    int run(const std::string& device, int signalFd, const std::function<bool()>& ready);

private:
    void onTransaction(const binder_transaction_data& tr);
    void onReturn(const Return& r);

    hub::Trace mTrace;
    KernelDevice mDevice;
    CommandWriter mOut;
    HandleTable mHandles;
    KernelServiceManager mServices;
    uid_t mOwnUid = os::selfUid();
    // What a reply points at stays put until the write that carries it is done.
    std::vector<uint8_t> mReplyData;
    std::vector<binder_size_t> mReplyOffsets;
    int32_t mReplyStatus = 0;
};

int ContextManager::run(const std::string& device, int signalFd,
                        const std::function<bool()>& ready) {
    int err = mDevice.open(device, size_t{1} << 20, true);
    if (err < 0) {
        std::fprintf(stderr, "hbinderd: cannot open %s: %s\n", device.c_str(), std::strerror(-err));
        return 1;
    }
    err = mDevice.becomeContextManager();
    if (err == -EBUSY) {
        std::fprintf(stderr, "hbinderd: another context manager already serves %s\n",
                     device.c_str());
        return 1;
    }
    if (err < 0) {
        std::fprintf(stderr, "hbinderd: cannot become the context manager of %s: %s\n",
                     device.c_str(), std::strerror(-err));
        return 1;
    }
    mOut.looper(BC_ENTER_LOOPER);
    std::fprintf(stderr, "hbinderd: serving %s\n", device.c_str());
    if (!ready()) return 1;
    uint8_t in[4096];
    for (;;) {
        // What is queued is written alone, and the device read only once it
        // is readable: a read that finds nothing is a line in the driver's
        // log, and the log's rate limit would hide real errors.
        if (!mOut.empty()) {
            err = mDevice.writeRead(mOut.data(), mOut.size(), nullptr, 0, nullptr);
            mOut.clear();
            if (err < 0) {
                std::fprintf(stderr, "hbinderd: %s: %s\n", device.c_str(), std::strerror(-err));
                return 1;
            }
        }
        int ready = os::waitReadable(mDevice.fd(), signalFd, -1);
        if (ready & 2) {
            int sig = os::readSignal(signalFd);
            if (sig != 0) {
                std::fprintf(stderr, "hbinderd: signal %d, stopping\n", sig);
                return 0;
            }
        }
        if (!(ready & 1)) continue;
        size_t got = 0;
        err = mDevice.writeRead(nullptr, 0, in, sizeof in, &got);
        if (err == -EAGAIN) continue;
        if (err < 0) {
            std::fprintf(stderr, "hbinderd: %s: %s\n", device.c_str(), std::strerror(-err));
            return 1;
        }
        size_t pos = 0;
        ReturnReader reader(in, got, &pos);
        Return r;
        ReturnReader::Result result;
        while ((result = reader.next(&r)) == ReturnReader::Result::Return) onReturn(r);
        if (result == ReturnReader::Result::Malformed) {
            std::fprintf(stderr, "hbinderd: %s: a return the context manager cannot read\n",
                         device.c_str());
        }
    }
}

void ContextManager::onReturn(const Return& r) {
    switch (r.command) {
        case BR_TRANSACTION:
            onTransaction(r.txn);
            break;
        case BR_INCREFS:
            // The driver's own ptr and cookie go back unchanged to confirm the request; no count
            // is kept for the manager's node here.
            mOut.nodeDone(BC_INCREFS_DONE, r.ptr, r.cookie);
            break;
        case BR_ACQUIRE:
            mOut.nodeDone(BC_ACQUIRE_DONE, r.ptr, r.cookie);
            break;
        case BR_DEAD_BINDER:
            // The names go first, then prune may erase the record, so held must not be used after
            // it. The driver is answered below even when the cookie is unknown.
            if (HeldHandle* held = mHandles.dead(r.cookie)) {
                mServices.forget(*held);
                mHandles.prune();
            }
            mOut.deadBinderDone(r.cookie);
            break;
        case BR_ERROR:
            std::fprintf(stderr, "hbinderd: the driver reports error %d\n", r.error);
            break;
        default:
            // Replies that found their caller gone, completions, no-ops: nothing to do.
            break;
    }
}

void ContextManager::onTransaction(const binder_transaction_data& tr) {
    const bool oneway = (tr.flags & TF_ONE_WAY) != 0;
    int32_t status = kStatusOk;
    ReceivedParcel parcel;
    std::vector<HeldHandle*> objects;
    const uint8_t* data = mDevice.receiveAreaAt(tr.data.ptr.buffer, tr.data_size);
    const uint8_t* offsets = mDevice.receiveAreaAt(tr.data.ptr.offsets, tr.offsets_size);
    if (data == nullptr || offsets == nullptr ||
        fromDriverLayout(data, tr.data_size, offsets, tr.offsets_size, &parcel) != BufferCheck::Ok) {
        status = kStatusBadValue;
    }
    // The same rule as the hub's: a process of another user (root aside) is
    // not served.
    if (status == kStatusOk && tr.sender_euid != mOwnUid && tr.sender_euid != 0) {
        status = kStatusPermissionDenied;
    }
    std::vector<uint32_t> offsets32;
    for (size_t i = 0; status == kStatusOk && i < parcel.objects.size(); ++i) {
        const flat_binder_object& obj = parcel.objects[i];
        FlatObject flat = toFlatObject(obj);
        std::memcpy(parcel.data.data() + parcel.offsets[i], &flat, sizeof flat);
        offsets32.push_back(static_cast<uint32_t>(parcel.offsets[i]));
        // Only a strong handle may be published: the manager's own node is not.
        objects.push_back(obj.hdr.type == BINDER_TYPE_HANDLE ? &mHandles.entry(obj.handle) : nullptr);
    }
    KernelServiceManager::Answer answer;
    if (status == kStatusOk) {
        ParcelView view;
        view.data = parcel.data.data();
        view.dataSize = parcel.data.size();
        view.offsets = offsets32.data();
        view.objectCount = offsets32.size();
        // Who publishes: only an add needs to know its life apart from the next.
        hub::Publisher caller{tr.sender_pid, tr.sender_euid, 0};
        if (tr.code == SM_ADD_SERVICE) caller.key = lifeOf(tr.sender_pid);
        answer = mServices.answer(tr.code, view, objects, caller, {});
        status = answer.status;
    }
    // The hub's trace line for a call on handle 0, in its words (the caller by
    // pid and name); the driver names no thread.
    mTrace("pid %d (%s) thread 0 -> handle 0 code 0x%x size %llu%s, to the service manager: %s",
           tr.sender_pid, mTrace.name(tr.sender_pid).c_str(), tr.code,
           static_cast<unsigned long long>(tr.data_size), oneway ? " (one-way)" : "",
           mTrace.status(status).c_str());
    mOut.freeBuffer(tr.data.ptr.buffer);
    if (!oneway) {
        CommandWriter::Transaction reply;
        std::vector<flat_binder_object> replyObjects;
        if (status == kStatusOk) {
            const auto& offsets = answer.reply.offsets();
            std::vector<size_t> at(offsets.begin(), offsets.end());
            for (size_t i = 0; i < at.size(); ++i) {
                replyObjects.push_back(answer.object != nullptr ? handleObject(answer.object->handle)
                                                                : flat_binder_object{});
            }
            if (!toDriverLayout(answer.reply.data().data(), answer.reply.data().size(), at.data(),
                                at.size(), replyObjects.data(), &mReplyData, &mReplyOffsets)) {
                status = kStatusBadValue;
            }
        }
        if (status == kStatusOk) {
            reply.data = mReplyData.data();
            reply.dataSize = mReplyData.size();
            reply.offsets = mReplyOffsets.data();
            reply.objectCount = mReplyOffsets.size();
            mOut.reply(reply);
        } else {
            mReplyStatus = status;
            mOut.statusReply(&mReplyStatus);
        }
    }
    mHandles.prune();
}

}  // namespace

int runContextManager(const std::string& device, int signalFd, bool verbose,
                      const hub::NamePolicy& names, const std::function<bool()>& ready) {
    ContextManager manager(verbose, names);
    return manager.run(device, signalFd, ready);
}

}  // namespace hostbinder
