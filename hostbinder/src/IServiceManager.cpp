/*
 * Client side of the service registry: a call packs the interface token and its arguments into a
 * parcel, transacts it on the context object and unpacks the reply. Both lookups share one helper
 * and differ only in the code sent. A successful registration is also noted in the process state,
 * which can then publish it again on a new hub. The whole process shares one proxy, made on first
 * use.
 */
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <mutex>

#include "Internal.h"

namespace android {

// The hub answers these codes on handle 0 (its service manager).
static_assert(IServiceManager::GET_SERVICE_TRANSACTION == hostbinder::SM_GET_SERVICE);
static_assert(IServiceManager::CHECK_SERVICE_TRANSACTION == hostbinder::SM_CHECK_SERVICE);
static_assert(IServiceManager::ADD_SERVICE_TRANSACTION == hostbinder::SM_ADD_SERVICE);
static_assert(IServiceManager::LIST_SERVICES_TRANSACTION == hostbinder::SM_LIST_SERVICES);

namespace {

class BpServiceManager : public BpInterface<IServiceManager> {
public:
    explicit BpServiceManager(const sp<IBinder>& impl) : BpInterface<IServiceManager>(impl) {}

    sp<IBinder> getService(const String16& name) const override { return lookUp(GET_SERVICE_TRANSACTION, name); }

    sp<IBinder> checkService(const String16& name) const override {
        return lookUp(CHECK_SERVICE_TRANSACTION, name);
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated) override {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        data.writeStrongBinder(service);
        data.writeInt32(allowIsolated ? 1 : 0);
        status_t err = remote()->transact(ADD_SERVICE_TRANSACTION, data, &reply);
        // The reply is read only when the call itself came back, so err ends up as either the
        // transport's failure or the service manager's own answer.
        if (err == NO_ERROR) err = reply.readInt32();
        // Noted only after success, so a refused name is not published again later.
        if (err == NO_ERROR) processImpl().notePublished(name, service, allowIsolated);
        return err;
    }

    Vector<String16> listServices() override {
        Vector<String16> names;
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        if (remote()->transact(LIST_SERVICES_TRANSACTION, data, &reply) != NO_ERROR) return names;
        int32_t count = reply.readInt32();
        // The count alone is not relied on: if it says 5 and the data ends after two names, two
        // are returned; a negative count gives none.
        for (int32_t i = 0; i < count && reply.dataAvail() > 0; ++i) names.push(reply.readString16());
        return names;
    }

private:
    sp<IBinder> lookUp(uint32_t code, const String16& name) const {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::getInterfaceDescriptor());
        data.writeString16(name);
        // Callers get null for a failed call too, and cannot tell it from a reply without a
        // binder.
        if (remote()->transact(code, data, &reply) != NO_ERROR) return nullptr;
        return reply.readStrongBinder();
    }
};

}  // namespace

IMPLEMENT_META_INTERFACE(ServiceManager, "android.os.IServiceManager")

sp<IServiceManager> defaultServiceManager() {
    // Never destroyed: binder threads may use it while the process exits.
    static IServiceManager* sManager = [] {
        sp<IServiceManager> sm = interface_cast<IServiceManager>(ProcessState::self()->getContextObject(nullptr));
        IServiceManager* raw = sm.get();
        // This extra strong reference keeps the proxy alive once sm goes out of scope; without it
        // the static pointer could dangle.
        raw->incStrong(&sManager);
        return raw;
    }();
    return sManager;
}

}  // namespace android
