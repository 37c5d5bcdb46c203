#include "KernelProtocol.h"

#include <algorithm>
#include <cstring>

namespace hostbinder::kernel {

// ---- CommandWriter ----

void CommandWriter::spill(size_t need) {
    std::vector<uint8_t> heap(std::max(need, capacity() * 2));
    std::memcpy(heap.data(), data(), mSize);
    mHeap.swap(heap);
}

[[gnu::hot]] void CommandWriter::putTransaction(uint32_t command, const Transaction& t) {
    binder_transaction_data tr{};
    tr.target.handle = t.handle;
    tr.code = t.code;
    tr.flags = t.flags;
    tr.data_size = t.dataSize;
    tr.offsets_size = t.objectCount * sizeof(binder_size_t);
    tr.data.ptr.buffer = reinterpret_cast<uintptr_t>(t.data);
    tr.data.ptr.offsets = reinterpret_cast<uintptr_t>(t.offsets);
    putCommand(command, &tr, sizeof tr);
}

[[gnu::hot]] void CommandWriter::transaction(const Transaction& t) {
    putTransaction(BC_TRANSACTION, t);
}

[[gnu::hot]] void CommandWriter::reply(const Transaction& t) {
    Transaction r = t;
    r.handle = 0;
    putTransaction(BC_REPLY, r);
}

void CommandWriter::statusReply(const int32_t* status) {
    Transaction r;
    r.flags = TF_STATUS_CODE;
    // Only the address goes into the command; the driver reads the status through it when the
    // write runs.
    r.data = status;
    r.dataSize = sizeof *status;
    putTransaction(BC_REPLY, r);
}

[[gnu::hot]] void CommandWriter::freeBuffer(binder_uintptr_t buffer) {
    putCommand(BC_FREE_BUFFER, &buffer, sizeof buffer);
}

void CommandWriter::handleRef(uint32_t command, uint32_t handle) {
    putCommand(command, &handle, sizeof handle);
}

void CommandWriter::nodeDone(uint32_t command, binder_uintptr_t ptr, binder_uintptr_t cookie) {
    binder_ptr_cookie pc{};
    pc.ptr = ptr;
    pc.cookie = cookie;
    putCommand(command, &pc, sizeof pc);
}

void CommandWriter::requestDeath(uint32_t handle, binder_uintptr_t cookie) {
    binder_handle_cookie hc{};
    hc.handle = handle;
    hc.cookie = cookie;
    putCommand(BC_REQUEST_DEATH_NOTIFICATION, &hc, sizeof hc);
}

void CommandWriter::clearDeath(uint32_t handle, binder_uintptr_t cookie) {
    binder_handle_cookie hc{};
    hc.handle = handle;
    hc.cookie = cookie;
    putCommand(BC_CLEAR_DEATH_NOTIFICATION, &hc, sizeof hc);
}

void CommandWriter::deadBinderDone(binder_uintptr_t cookie) {
    putCommand(BC_DEAD_BINDER_DONE, &cookie, sizeof cookie);
}

void CommandWriter::looper(uint32_t command) { putCommand(command, nullptr, 0); }

// ---- ReturnReader ----

bool returnPayloadSize(uint32_t command, size_t* size) {
    // Every listed code needs its exact size, because the reader skips by it to find the next
    // return. An unknown code leaves `*size` untouched.
    switch (command) {
        case BR_OK:
        case BR_DEAD_REPLY:
        case BR_TRANSACTION_COMPLETE:
        case BR_NOOP:
        case BR_SPAWN_LOOPER:
        case BR_FINISHED:
        case BR_FAILED_REPLY:
        case BR_FROZEN_REPLY:
        case BR_ONEWAY_SPAM_SUSPECT:
            *size = 0;
            return true;
        case BR_ERROR:
        case BR_ACQUIRE_RESULT:
            *size = sizeof(int32_t);
            return true;
        case BR_TRANSACTION:
        case BR_REPLY:
            *size = sizeof(binder_transaction_data);
            return true;
        case BR_TRANSACTION_SEC_CTX:
            *size = sizeof(binder_transaction_data_secctx);
            return true;
        case BR_INCREFS:
        case BR_ACQUIRE:
        case BR_RELEASE:
        case BR_DECREFS:
            *size = sizeof(binder_ptr_cookie);
            return true;
        case BR_ATTEMPT_ACQUIRE:
            *size = sizeof(binder_pri_ptr_cookie);
            return true;
        case BR_DEAD_BINDER:
        case BR_CLEAR_DEATH_NOTIFICATION_DONE:
            *size = sizeof(binder_uintptr_t);
            return true;
        default:
            return false;
    }
}

ReturnReader::Result ReturnReader::next(Return* out) {
    if (*mPos >= mSize) return Result::End;
    uint32_t command = 0;
    size_t payload = 0;
    if (mSize - *mPos < sizeof command) {
        *mPos = mSize;
        return Result::Malformed;
    }
    std::memcpy(&command, mData + *mPos, sizeof command);
    if (!returnPayloadSize(command, &payload) || mSize - *mPos - sizeof command < payload) {
        *mPos = mSize;
        return Result::Malformed;
    }
    const uint8_t* p = mData + *mPos + sizeof command;
    *mPos += sizeof command + payload;
    // Only the fields of this command are set: a reader looks at no others.
    out->command = command;
    switch (command) {
        case BR_TRANSACTION:
        case BR_REPLY:
        case BR_TRANSACTION_SEC_CTX:
            // The security context that may follow is not ours to read.
            std::memcpy(&out->txn, p, sizeof out->txn);
            if (command == BR_TRANSACTION_SEC_CTX) out->command = BR_TRANSACTION;
            break;
        case BR_INCREFS:
        case BR_ACQUIRE:
        case BR_RELEASE:
        case BR_DECREFS: {
            binder_ptr_cookie pc;
            std::memcpy(&pc, p, sizeof pc);
            out->ptr = pc.ptr;
            out->cookie = pc.cookie;
            break;
        }
        case BR_DEAD_BINDER:
        case BR_CLEAR_DEATH_NOTIFICATION_DONE:
            std::memcpy(&out->cookie, p, sizeof out->cookie);
            break;
        case BR_ERROR:
            std::memcpy(&out->error, p, sizeof out->error);
            break;
        default:
            break;
    }
    return Result::Return;
}

// ---- objects ----

flat_binder_object localObject(binder_uintptr_t ptr, binder_uintptr_t cookie) {
    flat_binder_object obj{};
    obj.hdr.type = BINDER_TYPE_BINDER;
    // No FLAT_BINDER_FLAG_ACCEPTS_FDS: the driver then refuses to put a
    // descriptor into this process, which has no use for one.
    obj.flags = 0;
    obj.binder = ptr;
    obj.cookie = cookie;
    return obj;
}

flat_binder_object handleObject(uint32_t handle) {
    flat_binder_object obj{};
    obj.hdr.type = BINDER_TYPE_HANDLE;
    obj.handle = handle;
    return obj;
}

FlatObject toFlatObject(const flat_binder_object& obj) {
    if (obj.hdr.type == BINDER_TYPE_BINDER || obj.hdr.type == BINDER_TYPE_WEAK_BINDER) {
        // Weak and strong collapse into one kind here, so the distinction is lost to the reader.
        return FlatObject{OBJECT_LOCAL, 0, obj.cookie};
    }
    return FlatObject{OBJECT_HANDLE, 0, obj.handle};
}

bool toDriverLayout(const uint8_t* data, size_t dataSize, const size_t* offsets, size_t count,
                    const flat_binder_object* objects, std::vector<uint8_t>* out,
                    std::vector<binder_size_t>* outOffsets) {
    // Each object grows by this much, 24 - 16 = 8 bytes on the 64-bit protocol, which makes the
    // reservation exact for valid input.
    constexpr size_t grow = sizeof(flat_binder_object) - sizeof(FlatObject);
    out->clear();
    outOffsets->clear();
    out->reserve(dataSize + count * grow);
    outOffsets->reserve(count);
    size_t from = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t at = offsets[i];
        // `from` is the end of the previous object, so this refuses descending, duplicate and
        // overlapping offsets: after an object at 12, the next may start at 28 or later. On
        // failure the outputs stay partly filled and must not be used.
        if (at < from || at > dataSize || dataSize - at < sizeof(FlatObject)) return false;
        out->insert(out->end(), data + from, data + at);
        // Taken after the gap is copied and before the object is added, so it is the object's new
        // place. Objects at 12 and 28 land at 12 and 36.
        outOffsets->push_back(out->size());
        const auto* obj = reinterpret_cast<const uint8_t*>(&objects[i]);
        out->insert(out->end(), obj, obj + sizeof objects[i]);
        from = at + sizeof(FlatObject);
    }
    // The bytes after the last object, or the whole data when there are none.
    out->insert(out->end(), data + from, data + dataSize);
    return true;
}

BufferCheck fromDriverLayout(const uint8_t* data, size_t dataSize, const uint8_t* offsetsBytes,
                             size_t offsetsSize, ReceivedParcel* out) {
    out->data.clear();
    out->offsets.clear();
    out->objects.clear();
    if (offsetsSize % sizeof(binder_size_t) != 0) return BufferCheck::BadOffsets;
    const size_t count = offsetsSize / sizeof(binder_size_t);
    // Checked before the reservations, so an oversized count cannot drive an allocation.
    if (count > kMaxTransactionObjects) return BufferCheck::BadOffsets;
    out->data.reserve(dataSize);
    out->offsets.reserve(count);
    out->objects.reserve(count);
    size_t from = 0;
    for (size_t i = 0; i < count; ++i) {
        binder_size_t at64;
        std::memcpy(&at64, offsetsBytes + i * sizeof at64, sizeof at64);
        // Subtract rather than add: nothing here may wrap.
        if (at64 % 4 != 0 || at64 < from || at64 > dataSize ||
            dataSize - at64 < sizeof(flat_binder_object)) {
            return BufferCheck::BadOffsets;
        }
        // No truncation is possible, as the value is at most `dataSize`.
        size_t at = static_cast<size_t>(at64);
        flat_binder_object obj;
        std::memcpy(&obj, data + at, sizeof obj);
        switch (obj.hdr.type) {
            case BINDER_TYPE_BINDER:
            case BINDER_TYPE_WEAK_BINDER:
            case BINDER_TYPE_HANDLE:
            case BINDER_TYPE_WEAK_HANDLE:
                break;
            // Other kinds, such as file descriptors, end the conversion, leaving `out` partly
            // filled.
            default:
                return BufferCheck::BadObject;
        }
        out->data.insert(out->data.end(), data + from, data + at);
        // Objects shrink here, so later offsets move down: driver offsets 12 and 36 become 12 and
        // 28.
        out->offsets.push_back(out->data.size());
        out->data.resize(out->data.size() + sizeof(FlatObject), 0);
        // Pushed together with its offset, so index i names the same object in both vectors.
        out->objects.push_back(obj);
        from = at + sizeof obj;
    }
    out->data.insert(out->data.end(), data + from, data + dataSize);
    return BufferCheck::Ok;
}

}  // namespace hostbinder::kernel
