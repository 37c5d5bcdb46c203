#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

namespace android {

// ---- IBinder ----

IBinder::IBinder() : RefBase() {}
IBinder::~IBinder() = default;

sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }
bool IBinder::checkSubclass(const void*) const { return false; }
BBinder* IBinder::localBinder() { return nullptr; }
BpBinder* IBinder::remoteBinder() { return nullptr; }

// ---- BBinder ----

BBinder::BBinder() = default;
BBinder::~BBinder() = default;

const String16& BBinder::getInterfaceDescriptor() const {
    // Static because the caller gets a reference, which has to stay valid after the return.
    static const String16 sEmptyDescriptor;
    return sEmptyDescriptor;
}

bool BBinder::isBinderAlive() const { return true; }
status_t BBinder::pingBinder() { return NO_ERROR; }
status_t BBinder::dump(int, const Vector<String16>&) { return NO_ERROR; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The caller may have left the position anywhere, so the handler is made to read from the
    // start. This works on a const parcel because its position is mutable.
    data.setDataPosition(0);
    status_t err = code == PING_TRANSACTION ? pingBinder() : onTransact(code, data, reply, flags);
    // The handler's writes moved the position to the end; the caller reads from the first byte,
    // also after an error.
    if (reply != nullptr) reply->setDataPosition(0);
    return err;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() { return this; }

status_t BBinder::onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply != nullptr) reply->writeString16(getInterfaceDescriptor());
            return NO_ERROR;
        case SYSPROPS_TRANSACTION:
            return NO_ERROR;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

// ---- BpRefBase ----

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpRefBase::~BpRefBase() = default;

// ---- IInterface ----

IInterface::IInterface() : RefBase() {}
IInterface::~IInterface() = default;

sp<IBinder> IInterface::asBinder() { return onAsBinder(); }

sp<const IBinder> IInterface::asBinder() const {
    // The cast is needed because onAsBinder() is not const.
    return const_cast<IInterface*>(this)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    // Tested before the virtual call, so a null interface gives a null binder; the sp overload
    // relies on this too.
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

}  // namespace android
