// The library's one compatibility point with the Binder framework. The
// framework moved the binder behind an interface from the member
// `iface->asBinder()` to the static `IInterface::asBinder(iface)`; every unit
// asks `binderOf(iface)` instead, which takes whichever form the framework it
// is built against offers, so the same sources build for either generation.
// The library includes the framework's headers through this one header too.
#ifndef NIMBREL_UTIL_BINDER_H
#define NIMBREL_UTIL_BINDER_H

// Debian's packaging of the platform's Parcel.h uses std::unique_ptr and
// std::numeric_limits without including their headers.
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

namespace nimbrel_binder {

// True when `Base` has the static form asBinder(const Base*).
template <typename Base, typename = void>
struct HasStaticAsBinder : std::false_type {};
template <typename Base>
struct HasStaticAsBinder<Base, std::void_t<decltype(Base::asBinder(std::declval<const Base*>()))>>
    : std::true_type {};

}  // namespace nimbrel_binder

// The binder behind `iface`, null for a null interface. `Base` is the
// framework's interface class; only a test names another.
template <typename Base = android::IInterface, typename I>
inline android::sp<android::IBinder> binderOf(const I* iface) {
    if (iface == nullptr) return nullptr;
    if constexpr (nimbrel_binder::HasStaticAsBinder<Base>::value) {
        return Base::asBinder(iface);
    } else {
        return const_cast<I*>(iface)->asBinder();
    }
}

template <typename Base = android::IInterface, typename I>
inline android::sp<android::IBinder> binderOf(const android::sp<I>& iface) {
    return binderOf<Base>(iface.get());
}

#endif  // NIMBREL_UTIL_BINDER_H
