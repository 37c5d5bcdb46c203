// The service manager at handle 0, answered by the hub itself.
#pragma once

#include <binder/IInterface.h>
#include <utils/String16.h>
#include <utils/Vector.h>

namespace android {

class HOSTBINDER_EXPORT IServiceManager : public IInterface {
public:
    DECLARE_META_INTERFACE(ServiceManager)

    // One look-up, no waiting (callers do their own retries).
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false) = 0;
    virtual Vector<String16> listServices() = 0;

    // These numbers go over the wire and have to agree with the hub's own codes. They count up
    // from FIRST_CALL_TRANSACTION, so a new code belongs at the end: one put in the middle would
    // shift those after it.
    enum {
        GET_SERVICE_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
        CHECK_SERVICE_TRANSACTION,
        ADD_SERVICE_TRANSACTION,
        LIST_SERVICES_TRANSACTION,
    };
};

HOSTBINDER_EXPORT sp<IServiceManager> defaultServiceManager();

// Makes one look-up. When the manager has no such service, *outService is overwritten with null;
// when there is no manager at all, it is left as it was. Both cases return NAME_NOT_FOUND.
template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    const sp<IServiceManager> sm = defaultServiceManager();
    if (sm != nullptr) {
        *outService = interface_cast<INTERFACE>(sm->getService(name));
        if ((*outService) != nullptr) return NO_ERROR;
    }
    return NAME_NOT_FOUND;
}

}  // namespace android
