// A transaction's payload: 4-byte aligned native data plus the offsets of the
// binder objects in it.
#pragma once

#include <binder/Export.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace android {

class IBinder;
class IPCThreadState;
class ParcelAccess;

class HOSTBINDER_EXPORT Parcel {
public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;

    status_t setDataSize(size_t size);
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);
    // Plain bytes only: objects cannot be forged from raw data.
    status_t setData(const uint8_t* buffer, size_t len);
    void freeData();

    size_t objectsCount() const;
    status_t errorCheck() const;
    void setError(status_t err);

    status_t writeInterfaceToken(const String16& interface);
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;
    bool checkInterface(IBinder* binder) const;

    status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    status_t writeUint64(uint64_t val);
    status_t writeFloat(float val);
    status_t writeDouble(double val);
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeStrongBinder(const sp<IBinder>& val);
    status_t writeNoException();

    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* pArg) const;
    float readFloat() const;
    status_t readFloat(float* pArg) const;
    double readDouble() const;
    status_t readDouble(double* pArg) const;
    const char* readCString() const;
    String8 readString8() const;
    String16 readString16() const;
    const char16_t* readString16Inplace(size_t* outLen) const;
    sp<IBinder> readStrongBinder() const;
    status_t readStrongBinder(sp<IBinder>* val) const;
    int32_t readExceptionCode() const;

private:
    friend class ParcelAccess;

    // Room for `len` more bytes at the position; `zero`: bytes the caller
    // may leave unwritten are zeroed (write() copies over all of them).
    status_t growData(size_t len, bool zero = true);
    status_t writeAligned(const void* data, size_t len);
    const uint8_t* readAligned(size_t len) const;

    // The parcel's bytes, held inline while they are few, so that the
    // parcels of ordinary calls cost no allocation.
    class Bytes {
    public:
        // The inline room is not zeroed: only bytes below the size are read.
        // cppcheck-suppress uninitMemberVar
        Bytes() = default;
        ~Bytes();
        Bytes(const Bytes&) = delete;
        Bytes& operator=(const Bytes&) = delete;
        uint8_t* data() { return mHeap != nullptr ? mHeap : mInline; }
        const uint8_t* data() const { return mHeap != nullptr ? mHeap : mInline; }
        size_t size() const { return mSize; }
        size_t capacity() const { return mHeap != nullptr ? mCapacity : sizeof mInline; }
        void reserve(size_t capacity);
        void resize(size_t size) {  // new bytes are zero
            if (size > capacity()) reserve(size);
            if (size > mSize) std::memset(data() + mSize, 0, size - mSize);
            mSize = size;
        }
        // Grows without zeroing, for bytes that the caller writes at once.
        void extend(size_t size) {
            if (size > capacity()) reserve(size);
            if (size > mSize) mSize = size;
        }
        void assign(const uint8_t* begin, const uint8_t* end);
        void clear() { mSize = 0; }

    private:
        uint8_t* mHeap = nullptr;
        size_t mSize = 0;
        size_t mCapacity = 0;
        uint8_t mInline[256];
    };

    Bytes mData;
    mutable size_t mDataPos = 0;
    std::vector<size_t> mObjects;          // offsets of flat objects, ascending
    std::vector<sp<IBinder>> mObjectRefs;  // the binder behind each object
    status_t mError = NO_ERROR;
};

}  // namespace android
