// How the drivers reach a parcel's insides: its wire data and its objects,
// checked before a send and resolved after a receipt the same way on every
// driver, each giving only its hook. Not installed.
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Protocol.h"

namespace android {

class BpBinder;

// The generation of the driver a proxy's handle is of (ProcessState.cpp).
uint64_t proxyGeneration(const BpBinder& proxy);

// Moves parcels to and from their wire form.
class ParcelAccess {
public:
    static const std::vector<size_t>& objects(const Parcel& p) { return p.mObjects; }
    static const std::vector<sp<IBinder>>& refs(const Parcel& p) { return p.mObjectRefs; }
    // Replaces the parcel's content with wire data whose objects were already
    // resolved into `refs` (one per offset).
    static void adopt(Parcel& p, const uint8_t* data, size_t size, std::vector<size_t>&& offsets,
                      std::vector<sp<IBinder>>&& refs);
    // Empties the parcel and gives `size` bytes of its own room, not
    // zeroed, for the driver to fill: the parcel's data is then those bytes,
    // with no object, and no copy after the driver's own.
    static uint8_t* fillData(Parcel& p, size_t size);
    static void flatten(const sp<IBinder>& binder, hostbinder::FlatObject* out);

    // What a driver says of each object of a parcel it is about to send.
    class SentObjects {
    public:
        virtual ~SentObjects() = default;
        // A proxy of `handle`, made on the driver of `generation`: NO_ERROR
        // to take it, else the status the send fails with.
        virtual status_t proxy(int32_t handle, uint64_t generation) = 0;
        // Object `i`, once every object passed: local object `local`, or
        // (local null) the proxy of `handle`.
        virtual status_t object(size_t i, BBinder* local, int32_t handle) = 0;
    };
    // The objects of a parcel about to be sent, checked the same way on
    // every driver: each still the one written there (BAD_VALUE when the
    // data over it was overwritten) and each proxy taken by the driver's
    // hook; then the hook's object() for every object.
    static status_t checkObjects(const Parcel& p, SentObjects& hook);
    // A received parcel's objects, resolved the same way on every driver:
    // `p` takes `data`, and of the `count` objects at `offsetAt(i)` keeps
    // those `resolve(i)` gives a binder for (the rest are no binder to a
    // read). Every object is resolved before the data is taken.
    template <typename OffsetAt, typename Resolve>
    static void adoptResolved(Parcel& p, const uint8_t* data, size_t size, size_t count,
                              OffsetAt&& offsetAt, Resolve&& resolve);
};

template <typename OffsetAt, typename Resolve>
void ParcelAccess::adoptResolved(Parcel& p, const uint8_t* data, size_t size, size_t count,
                                 OffsetAt&& offsetAt, Resolve&& resolve) {
    std::vector<size_t> offsets;
    std::vector<sp<IBinder>> refs;
    offsets.reserve(count);
    refs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        sp<IBinder> ref = resolve(i);
        if (ref == nullptr) continue;
        offsets.push_back(offsetAt(i));
        refs.push_back(std::move(ref));
    }
    adopt(p, data, size, std::move(offsets), std::move(refs));
}

}  // namespace android
