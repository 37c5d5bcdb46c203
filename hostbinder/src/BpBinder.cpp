#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "Internal.h"

namespace android {

BpBinder::BpBinder(int32_t handle) : mHandle(handle), mGeneration(processImpl().generation()) {}

BpBinder::~BpBinder() { processImpl().proxyGone(this); }

const String16& BpBinder::getInterfaceDescriptor() const {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mDescriptorKnown && isBinderAlive()) {
        // Do the IPC without the lock held: the answer is the same every time.
        lock.unlock();
        Parcel data, reply;
        status_t err = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
        String16 descriptor = err == NO_ERROR ? reply.readString16() : String16();
        lock.lock();
        // Another thread may have asked meanwhile; the first good answer stays. A failed call
        // stores nothing, so a later one asks again while the proxy is alive.
        if (err == NO_ERROR && !mDescriptorKnown) {
            mDescriptorCache = descriptor;
            mDescriptorKnown = true;
        }
    }
    return mDescriptorCache;
}

bool BpBinder::isBinderAlive() const { return mAlive.load(); }

status_t BpBinder::pingBinder() {
    Parcel data, reply;
    return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::dump(int, const Vector<String16>&) { return INVALID_OPERATION; }

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Once a binder has died, it never comes back; handle 0 names whichever
    // service manager there is now, so a death of one does not end it.
    if (!mAlive.load() && mHandle != 0) return DEAD_OBJECT;
    if (mHandle != 0 && mGeneration != processImpl().generation()) {
        markDead();
        return DEAD_OBJECT;
    }
    status_t err = IPCThreadState::self()->transact(mHandle, code, data, reply, flags);
    if (err == DEAD_OBJECT && mHandle != 0) markDead();
    return err;
}

void BpBinder::markDead() { mAlive.store(false); }

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    if (mHandle == 0 && !processDriver().managerHasDeath()) return INVALID_OPERATION;
    bool askHub = false;
    bool localNotice = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mObituaries.push_back({recipient, cookie, flags});
        if (mGeneration != processImpl().generation()) {
            // That hub is gone and no other can report on this handle.
            localNotice = true;
        } else if (!mLinked) {
            mLinked = true;
            askHub = true;
        } else if (mObitsSent) {
            // The hub's notice came and went; this link needs a new one.
            askHub = true;
        }
    }
    if (localNotice) {
        markDead();
        processImpl().queueObituary(this);
        return NO_ERROR;
    }
    if (askHub) {
        if (!processDriver().requestDeathNotice(mHandle, mGeneration)) {
            markDead();
            processImpl().queueObituary(this);
        }
    }
    return NO_ERROR;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    (void)flags;
    bool tellHub = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mObituaries.begin();
        for (; it != mObituaries.end(); ++it) {
            // A null recipient matches on the cookie alone. Only the first match is removed, so a
            // link made twice has to be unlinked twice.
            if ((recipient == nullptr || it->recipient == recipient) && it->cookie == cookie) break;
        }
        // sendObituary() empties the list, so a missing link after the notice means the binder
        // died, not that the link never existed.
        if (it == mObituaries.end()) return mObitsSent ? DEAD_OBJECT : NAME_NOT_FOUND;
        if (outRecipient != nullptr) *outRecipient = it->recipient;
        mObituaries.erase(it);
        // With two links, the first unlink leaves the hub's request standing and the second
        // withdraws it. Clearing mLinked makes the next link ask again.
        if (mObituaries.empty() && mLinked && !mObitsSent) {
            mLinked = false;
            tellHub = true;
        }
    }
    // In a new hub the same number could belong to another object, whose notice must not be
    // cleared.
    if (tellHub && mGeneration == processImpl().generation()) {
        processDriver().clearDeathNotice(mHandle, mGeneration);
    }
    return NO_ERROR;
}

void BpBinder::sendObituary() {
    markDead();
    std::vector<Obituary> obits;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mObitsSent = true;
        // Taking the list under the same lock as the flag means that each link is told at most
        // once, and that one added later sees mObitsSent and asks anew.
        obits.swap(mObituaries);
    }
    // No lock held: a recipient may unlink, drop this proxy or call out.
    wp<IBinder> who(this);
    for (auto& obit : obits) {
        // Links hold recipients weakly; one already destroyed fails to promote and is skipped.
        sp<DeathRecipient> recipient = obit.recipient.promote();
        if (recipient != nullptr) recipient->binderDied(who);
    }
}

BpBinder* BpBinder::remoteBinder() { return this; }

}  // namespace android
