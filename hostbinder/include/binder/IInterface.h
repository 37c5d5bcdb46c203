// The interface pattern: IInterface, BnInterface<I> (the local side),
// BpInterface<I> (the proxy side), interface_cast<I> and the meta-interface
// macros.
#pragma once

#include <binder/Binder.h>

namespace android {

class HOSTBINDER_EXPORT IInterface : public virtual RefBase {
public:
    IInterface();
    // The binder behind an interface, in both of the framework's forms: the
    // member of the older API and the static that replaced it.
    sp<IBinder> asBinder();
    sp<const IBinder> asBinder() const;
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

template <typename INTERFACE>
class HOSTBINDER_EXPORT BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& descriptor) override;
    const String16& getInterfaceDescriptor() const override;

protected:
    IBinder* onAsBinder() override;
};

template <typename INTERFACE>
class HOSTBINDER_EXPORT BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote);

protected:
    IBinder* onAsBinder() override;
};

#define DECLARE_META_INTERFACE(INTERFACE)                                          \
    static const ::android::String16 descriptor;                                   \
    static ::android::sp<I##INTERFACE> asInterface(                                \
        const ::android::sp<::android::IBinder>& obj);                             \
    virtual const ::android::String16& getInterfaceDescriptor() const;             \
    I##INTERFACE();                                                                \
    virtual ~I##INTERFACE();

#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                                  \
    const ::android::String16 I##INTERFACE::descriptor(NAME);                      \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {      \
        return I##INTERFACE::descriptor;                                           \
    }                                                                              \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                         \
        const ::android::sp<::android::IBinder>& obj) {                            \
        ::android::sp<I##INTERFACE> intr;                                          \
        if (obj != nullptr) {                                                      \
            intr = static_cast<I##INTERFACE*>(                                     \
                obj->queryLocalInterface(I##INTERFACE::descriptor).get());         \
            if (intr == nullptr) intr = new Bp##INTERFACE(obj);                    \
        }                                                                          \
        return intr;                                                               \
    }                                                                              \
    I##INTERFACE::I##INTERFACE() {}                                                \
    I##INTERFACE::~I##INTERFACE() {}

#define CHECK_INTERFACE(interface, data, reply)                                    \
    do {                                                                           \
        if (!(data).checkInterface(this)) {                                        \
            return ::android::PERMISSION_DENIED;                                   \
        }                                                                          \
    } while (false)

// ---- templates ----

template <typename INTERFACE>
inline sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& descriptor) {
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(this);
    return nullptr;
}

template <typename INTERFACE>
inline const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    return INTERFACE::getInterfaceDescriptor();
}

template <typename INTERFACE>
inline IBinder* BnInterface<INTERFACE>::onAsBinder() {
    return this;
}

template <typename INTERFACE>
inline BpInterface<INTERFACE>::BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

template <typename INTERFACE>
inline IBinder* BpInterface<INTERFACE>::onAsBinder() {
    return remote();
}

}  // namespace android
