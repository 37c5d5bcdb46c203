#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ParcelAccess.h"
#include "ParcelFormat.h"

namespace android {

using hostbinder::FlatObject;

using hostbinder::parcel_format::kInterfaceTokenHeader;
using hostbinder::parcel_format::pad4;
using hostbinder::parcel_format::string16Bytes;

Parcel::Parcel() = default;
Parcel::~Parcel() = default;

namespace {

// One large data buffer a thread gave back, kept for its next large parcel:
// a caller that sends a megabyte per call then touches pages it already has
// (no fault, no zeroing by the kernel) instead of a fresh mapping each call.
// Only buffers from kSpareMin up to the largest transaction and its slack
// are kept, one per thread; it goes with the thread.
constexpr size_t kSpareMin = size_t{64} * 1024;
constexpr size_t kSpareMax = size_t{hostbinder::kMaxTransactionData} + size_t{64} * 1024;

struct Spare {
    uint8_t* heap = nullptr;
    size_t capacity = 0;
    // Parcels a thread's other storage frees after this one went keep
    // nothing: no capacity is above SIZE_MAX.
    ~Spare() {
        delete[] heap;
        heap = nullptr;
        capacity = SIZE_MAX;
    }
};
thread_local Spare tSpare;

// A buffer of at least `capacity` bytes, the spare when it is large enough.
// Out of line and only for large buffers: a small parcel never reaches the
// thread's storage (its first touch on a thread costs a call of its own).
[[gnu::noinline]] uint8_t* takeSpare(size_t capacity, size_t* got) {
    if (tSpare.heap != nullptr && tSpare.capacity >= capacity) {
        uint8_t* heap = tSpare.heap;
        *got = tSpare.capacity;
        tSpare.heap = nullptr;
        tSpare.capacity = 0;
        return heap;
    }
    *got = capacity;
    return new uint8_t[capacity];
}

inline uint8_t* takeBuffer(size_t capacity, size_t* got) {
    if (capacity >= kSpareMin) return takeSpare(capacity, got);
    *got = capacity;
    return new uint8_t[capacity];
}

[[gnu::noinline]] void giveSpare(uint8_t* heap, size_t capacity) {
    if (capacity > tSpare.capacity) {
        std::swap(heap, tSpare.heap);
        tSpare.capacity = capacity;
    }
    delete[] heap;
}

inline void giveBuffer(uint8_t* heap, size_t capacity) {
    if (heap == nullptr) return;
    if (capacity >= kSpareMin && capacity <= kSpareMax) return giveSpare(heap, capacity);
    delete[] heap;
}

}  // namespace

Parcel::Bytes::~Bytes() { giveBuffer(mHeap, mCapacity); }

void Parcel::Bytes::reserve(size_t capacity) {
    if (capacity <= this->capacity()) return;
    // Grown geometrically, as a vector would, so appends stay amortised.
    size_t got = 0;
    uint8_t* heap = takeBuffer(std::max(capacity, this->capacity() * 2), &got);
    if (mSize) std::memcpy(heap, data(), mSize);
    giveBuffer(mHeap, mCapacity);
    mHeap = heap;
    mCapacity = got;
}

void Parcel::Bytes::assign(const uint8_t* begin, const uint8_t* end) {
    size_t len = static_cast<size_t>(end - begin);
    // Zero first, so that reserve() does not copy old bytes that are about to be replaced. The
    // source must not lie in this buffer, since reserve() may free it.
    mSize = 0;
    reserve(len);
    if (len) std::memcpy(data(), begin, len);
    mSize = len;
}

const uint8_t* Parcel::data() const { return mData.data(); }
size_t Parcel::dataSize() const { return mData.size(); }
// The position may stand past the end, where the bare subtraction would wrap; that counts as
// nothing left.
size_t Parcel::dataAvail() const { return mDataPos < mData.size() ? mData.size() - mDataPos : 0; }
size_t Parcel::dataPosition() const { return mDataPos; }
size_t Parcel::dataCapacity() const { return mData.capacity(); }

status_t Parcel::setDataSize(size_t size) {
    if (size > size_t{hostbinder::kMaxTransactionData} * 4) return NO_MEMORY;
    mData.resize(size);
    if (mDataPos > size) mDataPos = size;
    // An object cut by the new end leaves both tables together. With 16-byte objects at 0 and 16,
    // a size of 28 drops the second, as 16 + 16 > 28. Offsets ascend, so looking at the back is
    // enough.
    while (!mObjects.empty() && mObjects.back() + sizeof(FlatObject) > size) {
        mObjects.pop_back();
        mObjectRefs.pop_back();
    }
    return NO_ERROR;
}

// Takes a position unchecked: reads refuse one past the end, and writes pull it back to the end.
void Parcel::setDataPosition(size_t pos) const { mDataPos = pos; }

status_t Parcel::setDataCapacity(size_t size) {
    if (size > size_t{hostbinder::kMaxTransactionData} * 4) return NO_MEMORY;
    mData.reserve(size);
    return NO_ERROR;
}

// The old contents go even when the new length is refused. The object tables stay empty, so a
// non-null binder among the copied bytes reads back as BAD_TYPE; bytes with objects come in
// through adopt().
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    freeData();
    if (len > size_t{hostbinder::kMaxTransactionData} * 4) return NO_MEMORY;
    if (len) mData.assign(buffer, buffer + len);
    return NO_ERROR;
}

// Clearing mObjectRefs drops the references the parcel held on its binders.
void Parcel::freeData() {
    mData.clear();
    mDataPos = 0;
    mObjects.clear();
    mObjectRefs.clear();
    mError = NO_ERROR;
}

size_t Parcel::objectsCount() const { return mObjects.size(); }
status_t Parcel::errorCheck() const { return mError; }
void Parcel::setError(status_t err) { mError = err; }

// ---- writing ----

status_t Parcel::growData(size_t len, bool zero) {
    if (mDataPos > mData.size()) mDataPos = mData.size();
    if (len > size_t{hostbinder::kMaxTransactionData} * 4 - mDataPos) return NO_MEMORY;
    if (mDataPos + len > mData.size()) {
        if (zero) {
            mData.resize(mDataPos + len);
        } else {
            mData.extend(mDataPos + len);
        }
    }
    return NO_ERROR;
}

status_t Parcel::writeAligned(const void* data, size_t len) {
    size_t padded = pad4(len);
    // The common case, a word or a few where the parcel has room already.
    if (mDataPos <= mData.size() && padded >= len && padded <= mData.capacity() - mDataPos &&
        mDataPos + padded <= size_t{hostbinder::kMaxTransactionData} * 4) {
        uint8_t* p = mData.data() + mDataPos;
        if (len == sizeof(int32_t)) {
            std::memcpy(p, data, sizeof(int32_t));
        } else {
            if (len) std::memcpy(p, data, len);
            if (padded > len) std::memset(p + len, 0, padded - len);
        }
        mDataPos += padded;
        mData.extend(mDataPos);
        return NO_ERROR;
    }
    // Every byte of the room is written below: none is zeroed first.
    status_t err = growData(padded, false);
    if (err != NO_ERROR) return err;
    if (len) std::memcpy(mData.data() + mDataPos, data, len);
    if (padded > len) std::memset(mData.data() + mDataPos + len, 0, padded - len);
    mDataPos += padded;
    return NO_ERROR;
}

status_t Parcel::write(const void* data, size_t len) { return writeAligned(data, len); }

// Hands out len bytes for the caller to fill, with the position already past them. The pointer
// holds until the buffer next grows, because reserve() moves the bytes.
void* Parcel::writeInplace(size_t len) {
    size_t padded = pad4(len);
    if (growData(padded) != NO_ERROR) return nullptr;
    uint8_t* p = mData.data() + mDataPos;
    if (padded > len) std::memset(p + len, 0, padded - len);
    mDataPos += padded;
    return p;
}

status_t Parcel::writeInt32(int32_t val) { return writeAligned(&val, sizeof val); }
status_t Parcel::writeUint32(uint32_t val) { return writeAligned(&val, sizeof val); }
status_t Parcel::writeInt64(int64_t val) { return writeAligned(&val, sizeof val); }
status_t Parcel::writeUint64(uint64_t val) { return writeAligned(&val, sizeof val); }
status_t Parcel::writeFloat(float val) { return writeAligned(&val, sizeof val); }
status_t Parcel::writeDouble(double val) { return writeAligned(&val, sizeof val); }

status_t Parcel::writeCString(const char* str) {
    if (str == nullptr) return BAD_VALUE;
    // There is no length word here: readCString() finds the end by the stored NUL.
    return writeAligned(str, std::strlen(str) + 1);
}

// The length word leaves out the NUL, though it is stored: "abcd" gives 4, then 5 bytes padded to
// 8.
status_t Parcel::writeString8(const String8& str) {
    status_t err = writeInt32(static_cast<int32_t>(str.size()));
    if (err != NO_ERROR) return err;
    return writeAligned(str.string(), str.size() + 1);
}

status_t Parcel::writeString16(const String16& str) { return writeString16(str.string(), str.size()); }

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    if (len > hostbinder::kMaxTransactionData) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(len));
    if (err != NO_ERROR) return err;
    size_t bytes = len * sizeof(char16_t);
    size_t padded = string16Bytes(len);
    err = growData(padded, false);
    if (err != NO_ERROR) return err;
    uint8_t* p = mData.data() + mDataPos;
    std::memcpy(p, str, bytes);
    std::memset(p + bytes, 0, padded - bytes);
    mDataPos += padded;
    return NO_ERROR;
}

// Takes no reference: a local object goes in as its bare address, so something else has to keep it
// alive. A binder that is neither local nor a proxy stays OBJECT_NULL, like a null one.
void ParcelAccess::flatten(const sp<IBinder>& binder, FlatObject* out) {
    *out = FlatObject{hostbinder::OBJECT_NULL, 0, 0};
    if (binder == nullptr) return;
    if (BBinder* local = binder->localBinder()) {
        out->kind = hostbinder::OBJECT_LOCAL;
        out->value = reinterpret_cast<uintptr_t>(local);
    } else if (BpBinder* proxy = binder->remoteBinder()) {
        out->kind = hostbinder::OBJECT_HANDLE;
        out->value = static_cast<uint32_t>(proxy->handle());
    }
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    FlatObject obj;
    ParcelAccess::flatten(val, &obj);
    if (obj.kind == hostbinder::OBJECT_NULL) return writeAligned(&obj, sizeof obj);
    // The offset writeAligned() is going to use, as it pulls back a position past the end in the
    // same way. Table and bytes would disagree otherwise.
    size_t at = mDataPos > mData.size() ? mData.size() : mDataPos;
    // Objects stay in ascending order and never overlap.
    auto it = std::lower_bound(mObjects.begin(), mObjects.end(), at);
    // With an object at 8, covering 8 to 23, a write at 0 or 8 is refused here and one at 16 on
    // the next line; 24 is free.
    if (it != mObjects.end() && *it < at + sizeof obj) return BAD_VALUE;
    if (it != mObjects.begin() && *(it - 1) + sizeof obj > at) return BAD_VALUE;
    status_t err = writeAligned(&obj, sizeof obj);
    if (err != NO_ERROR) return err;
    // An index, because insert() invalidates the iterator and both tables need the same place.
    // They change after the bytes are in, so a failed write leaves them as they were. The stored
    // val keeps the object alive as long as its entry.
    auto index = it - mObjects.begin();
    mObjects.insert(mObjects.begin() + index, at);
    mObjectRefs.insert(mObjectRefs.begin() + index, val);
    return NO_ERROR;
}

status_t Parcel::writeNoException() { return writeInt32(0); }

status_t Parcel::writeInterfaceToken(const String16& interface) {
    status_t err = writeInt32(kInterfaceTokenHeader);
    if (err != NO_ERROR) return err;
    return writeString16(interface);
}

// ---- reading ----

const uint8_t* Parcel::readAligned(size_t len) const {
    size_t padded = pad4(len);
    // pad4() wraps to 0 for the three largest size_t values, which padded < len catches. The
    // position moves only on success.
    if (padded < len || mDataPos > mData.size() || mData.size() - mDataPos < padded) return nullptr;
    const uint8_t* p = mData.data() + mDataPos;
    mDataPos += padded;
    return p;
}

status_t Parcel::read(void* outData, size_t len) const {
    const uint8_t* p = readAligned(len);
    if (p == nullptr) return NOT_ENOUGH_DATA;
    if (len) std::memcpy(outData, p, len);
    return NO_ERROR;
}

const void* Parcel::readInplace(size_t len) const { return readAligned(len); }

namespace {
// Zero stands for a failed read as well as for a stored zero; a caller that must tell them apart
// uses the overload taking a pointer.
template <typename T>
T readValue(const Parcel& p) {
    T v{};
    if (p.read(&v, sizeof v) != NO_ERROR) return T{};
    return v;
}
}  // namespace

int32_t Parcel::readInt32() const { return readValue<int32_t>(*this); }
status_t Parcel::readInt32(int32_t* pArg) const { return read(pArg, sizeof *pArg); }
uint32_t Parcel::readUint32() const { return readValue<uint32_t>(*this); }
status_t Parcel::readUint32(uint32_t* pArg) const { return read(pArg, sizeof *pArg); }
int64_t Parcel::readInt64() const { return readValue<int64_t>(*this); }
status_t Parcel::readInt64(int64_t* pArg) const { return read(pArg, sizeof *pArg); }
uint64_t Parcel::readUint64() const { return readValue<uint64_t>(*this); }
status_t Parcel::readUint64(uint64_t* pArg) const { return read(pArg, sizeof *pArg); }
float Parcel::readFloat() const { return readValue<float>(*this); }
status_t Parcel::readFloat(float* pArg) const { return read(pArg, sizeof *pArg); }
double Parcel::readDouble() const { return readValue<double>(*this); }
status_t Parcel::readDouble(double* pArg) const { return read(pArg, sizeof *pArg); }

const char* Parcel::readCString() const {
    if (mDataPos >= mData.size()) return nullptr;
    const uint8_t* start = mData.data() + mDataPos;
    size_t avail = mData.size() - mDataPos;
    const void* nul = std::memchr(start, 0, avail);
    // A text without its NUL inside the data is no text.
    if (nul == nullptr) return nullptr;
    size_t len = static_cast<const uint8_t*>(nul) - start + 1;
    // The last text may lack its padding: with 5 bytes left holding "abcd" and its NUL, pad4()
    // gives 8 and the position moves by 5, to the end.
    mDataPos += std::min(pad4(len), avail);
    return reinterpret_cast<const char*>(start);
}

String8 Parcel::readString8() const {
    size_t start = mDataPos;
    int32_t len = 0;
    if (readInt32(&len) != NO_ERROR || len < 0) {
        mDataPos = start;
        return String8();
    }
    const uint8_t* p = readAligned(static_cast<size_t>(len) + 1);
    // The NUL must stand where the length says. If not, the position returns to the length word
    // and the result is empty, just as for a stored empty string.
    if (p == nullptr || p[len] != 0) {
        mDataPos = start;
        return String8();
    }
    return String8(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
}

// Returns a pointer into the parcel's own bytes, good until they move or are freed; *outLen leaves
// out the NUL. A negative length, too little data or a missing NUL gives null, with the position
// back at the length word.
const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    size_t start = mDataPos;
    int32_t len = 0;
    *outLen = 0;
    if (readInt32(&len) != NO_ERROR || len < 0) {
        mDataPos = start;
        return nullptr;
    }
    // Held to what is left first: (len + 1) * 2 wraps a 32-bit size_t.
    if (static_cast<size_t>(len) >= dataAvail() / sizeof(char16_t)) {
        mDataPos = start;
        return nullptr;
    }
    // One unit more for the NUL. With 8 bytes left, the check above lets through at most 3 units,
    // which makes 4 here.
    size_t bytes = (static_cast<size_t>(len) + 1) * sizeof(char16_t);
    const uint8_t* p = readAligned(bytes);
    char16_t last = 0;
    if (p != nullptr) std::memcpy(&last, p + bytes - sizeof(char16_t), sizeof last);
    if (p == nullptr || last != 0) {
        mDataPos = start;
        return nullptr;
    }
    *outLen = static_cast<size_t>(len);
    return reinterpret_cast<const char16_t*>(p);
}

String16 Parcel::readString16() const {
    size_t len = 0;
    const char16_t* s = readString16Inplace(&len);
    if (s == nullptr) return String16();
    // The data is only 4-byte aligned; copy before handing it to String16.
    std::u16string copy(len, u'\0');
    std::memcpy(copy.data(), s, len * sizeof(char16_t));
    return String16(copy.data(), len);
}

sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> val;
    readStrongBinder(&val);
    return val;
}

status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    *val = nullptr;
    if (mDataPos > mData.size() || mData.size() - mDataPos < sizeof(FlatObject)) return NOT_ENOUGH_DATA;
    // The reference comes from the table entry at exactly this offset; the value in the bytes is
    // not turned into a pointer or handle.
    auto it = std::lower_bound(mObjects.begin(), mObjects.end(), mDataPos);
    if (it != mObjects.end() && *it == mDataPos) {
        *val = mObjectRefs[static_cast<size_t>(it - mObjects.begin())];
        mDataPos += sizeof(FlatObject);
        return NO_ERROR;
    }
    FlatObject obj;
    std::memcpy(&obj, mData.data() + mDataPos, sizeof obj);
    // writeStrongBinder() makes no table entry for a null binder, so it is known by its bytes.
    if (obj.kind == hostbinder::OBJECT_NULL) {
        mDataPos += sizeof obj;
        return NO_ERROR;
    }
    // Bytes that look like an object but are not in the table are no binder.
    return BAD_TYPE;
}

int32_t Parcel::readExceptionCode() const { return readInt32(); }

bool Parcel::enforceInterface(const String16& interface, IPCThreadState*) const {
    int32_t header = 0;
    if (readInt32(&header) != NO_ERROR) return false;
    size_t len = 0;
    const char16_t* s = readString16Inplace(&len);
    // Equal lengths are settled first, so that memcmp stays inside both texts.
    if (s == nullptr || len != interface.size()) return false;
    return std::memcmp(s, interface.string(), len * sizeof(char16_t)) == 0;
}

bool Parcel::checkInterface(IBinder* binder) const {
    if (binder == nullptr) return false;
    return enforceInterface(binder->getInterfaceDescriptor());
}

status_t ParcelAccess::checkObjects(const Parcel& p, SentObjects& hook) {
    const auto& objects = p.mObjects;
    if (objects.empty()) return NO_ERROR;
    const auto& refs = p.mObjectRefs;
    for (size_t i = 0; i < objects.size(); ++i) {
        FlatObject expected, actual;
        flatten(refs[i], &expected);
        if (objects[i] + sizeof actual > p.dataSize()) return BAD_VALUE;
        std::memcpy(&actual, p.data() + objects[i], sizeof actual);
        // The data over an object was overwritten: refuse rather than guess.
        if (std::memcmp(&expected, &actual, sizeof actual) != 0) return BAD_VALUE;
        if (BpBinder* proxy = refs[i]->remoteBinder()) {
            status_t err = hook.proxy(proxy->handle(), proxyGeneration(*proxy));
            if (err != NO_ERROR) return err;
        }
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        BpBinder* proxy = refs[i]->remoteBinder();
        status_t err = proxy != nullptr ? hook.object(i, nullptr, proxy->handle())
                                        : hook.object(i, refs[i]->localBinder(), 0);
        if (err != NO_ERROR) return err;
    }
    return NO_ERROR;
}

uint8_t* ParcelAccess::fillData(Parcel& p, size_t size) {
    p.freeData();
    p.mData.extend(size);
    return p.mData.data();
}

// Copies the bytes and takes over both vectors. They must match entry for entry, with the offsets
// ascending, because readStrongBinder() finds an offset by binary search and uses its index in
// refs; the caller has to see to that.
void ParcelAccess::adopt(Parcel& p, const uint8_t* data, size_t size, std::vector<size_t>&& offsets,
                         std::vector<sp<IBinder>>&& refs) {
    p.freeData();
    if (size) p.mData.assign(data, data + size);
    p.mObjects = std::move(offsets);
    p.mObjectRefs = std::move(refs);
}

}  // namespace android
