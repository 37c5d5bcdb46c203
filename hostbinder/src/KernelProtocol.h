// The kernel binder driver's protocol, as a process of ours speaks it: the
// commands written to the device (BC_*), the returns read from it (BR_*), and
// the translation of a parcel's objects between our layout (16-byte flat
// objects, 32-bit offsets) and the driver's (flat_binder_object, 64-bit
// offsets). No I/O here: the device is KernelDevice, and tests drive this
// unit on crafted buffers.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Protocol.h"

namespace hostbinder::kernel {

// Commands for one BINDER_WRITE_READ, appended in the order the driver runs them.
class CommandWriter {
public:
    // The inline room is not zeroed: only bytes below the size are written out.
    // cppcheck-suppress uninitMemberVar
    CommandWriter() {}
    struct Transaction {
        uint32_t handle = 0;  // BC_TRANSACTION only
        uint32_t code = 0;
        uint32_t flags = 0;  // TF_*
        const void* data = nullptr;
        size_t dataSize = 0;
        const binder_size_t* offsets = nullptr;
        size_t objectCount = 0;
    };
    void transaction(const Transaction& t);
    void reply(const Transaction& t);
    // A reply that is only a status (TF_STATUS_CODE): `*status` must stay
    // where it is until the write is done.
    void statusReply(const int32_t* status);
    void freeBuffer(binder_uintptr_t buffer);
    // BC_INCREFS, BC_ACQUIRE, BC_RELEASE or BC_DECREFS on a handle.
    void handleRef(uint32_t command, uint32_t handle);
    // BC_INCREFS_DONE or BC_ACQUIRE_DONE for one of our nodes.
    void nodeDone(uint32_t command, binder_uintptr_t ptr, binder_uintptr_t cookie);
    void requestDeath(uint32_t handle, binder_uintptr_t cookie);
    void clearDeath(uint32_t handle, binder_uintptr_t cookie);
    void deadBinderDone(binder_uintptr_t cookie);
    // BC_ENTER_LOOPER, BC_REGISTER_LOOPER or BC_EXIT_LOOPER.
    void looper(uint32_t command);

    const uint8_t* data() const { return mHeap.empty() ? mInline : mHeap.data(); }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    void clear() { mSize = 0; }

private:
    // Room for `len` more bytes at the end; they count as written.
    uint8_t* grow(size_t len) {
        if (mSize + len > capacity()) spill(mSize + len);
        uint8_t* at = (mHeap.empty() ? mInline : mHeap.data()) + mSize;
        mSize += len;
        return at;
    }
    size_t capacity() const { return mHeap.empty() ? sizeof mInline : mHeap.size(); }
    // Moves what is written to the heap, with room for `need` bytes.
    void spill(size_t need);
    void put(const void* bytes, size_t len) { std::memcpy(grow(len), bytes, len); }
    void putCommand(uint32_t command, const void* payload, size_t len) {
        uint8_t* at = grow(sizeof command + len);
        std::memcpy(at, &command, sizeof command);
        if (len) std::memcpy(at + sizeof command, payload, len);
    }
    void putTransaction(uint32_t command, const Transaction& t);

    // A call's commands fit inline (a freed buffer, a transaction, a few
    // reference commands): writing them grows nothing.
    uint8_t mInline[256];
    std::vector<uint8_t> mHeap;
    size_t mSize = 0;
};

// One return of the driver, its payload copied out of the read buffer: the
// reader sets the command and the fields that command has.
struct Return {
    uint32_t command = 0;
    binder_transaction_data txn{};  // BR_TRANSACTION, BR_TRANSACTION_SEC_CTX, BR_REPLY
    binder_uintptr_t ptr = 0;       // BR_INCREFS .. BR_DECREFS
    binder_uintptr_t cookie = 0;    // the same, and BR_DEAD_BINDER, BR_CLEAR_DEATH_NOTIFICATION_DONE
    int32_t error = 0;              // BR_ERROR
};

// Takes returns one by one off what a read brought. Each is checked against
// the bytes there; a code of unknown size or one cut short ends the buffer
// (Malformed): nothing after it can be trusted to start a return.
class ReturnReader {
public:
    enum class Result { Return, End, Malformed };
    ReturnReader(const uint8_t* data, size_t size, size_t* position)
        : mData(data), mSize(size), mPos(position) {}
    Result next(Return* out);

private:
    const uint8_t* mData;
    size_t mSize;
    size_t* mPos;
};

// The payload size of a return code the driver may send; false when unknown.
bool returnPayloadSize(uint32_t command, size_t* size);

// ---- objects ----

// Our objects in the driver's form; the caller fills `objects` (one per
// offset of the parcel) from the parcel's references.
// Rewrites `data` (our layout, objects at the ascending `offsets`) into the
// driver's layout in `out`, with `outOffsets` into it. False when an offset
// does not hold a whole object of ours inside the data.
bool toDriverLayout(const uint8_t* data, size_t dataSize, const size_t* offsets, size_t count,
                    const flat_binder_object* objects, std::vector<uint8_t>* out,
                    std::vector<binder_size_t>* outOffsets);

// What a received buffer holds in our layout: the data with a zeroed 16-byte
// slot for each object, the slots' offsets, and the driver's objects in the
// same order (the caller resolves them and fills the slots).
struct ReceivedParcel {
    std::vector<uint8_t> data;
    std::vector<size_t> offsets;
    std::vector<flat_binder_object> objects;
};
enum class BufferCheck { Ok, BadOffsets, BadObject };
// Reads a buffer of the driver: `offsetsBytes` bytes of offsets (binder_size_t
// each, read with memcpy). Offsets must be 4-aligned, ascending, without
// overlap and inside the data (BadOffsets); every object must be a binder or
// a handle, strong or weak (BadObject).
BufferCheck fromDriverLayout(const uint8_t* data, size_t dataSize, const uint8_t* offsetsBytes,
                             size_t offsetsSize, ReceivedParcel* out);

// A driver object as our 16-byte flat object for a plain reader (the hub's
// service manager reads parcels that way): binders as OBJECT_LOCAL with their
// cookie, handles as OBJECT_HANDLE.
FlatObject toFlatObject(const flat_binder_object& obj);

// The driver's objects for our kinds.
flat_binder_object localObject(binder_uintptr_t ptr, binder_uintptr_t cookie);
flat_binder_object handleObject(uint32_t handle);

}  // namespace hostbinder::kernel
