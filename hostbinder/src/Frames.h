// Frames typed: one type per frame kind, with its one decode and its one
// encode. The size rule lives here alone, for the hub and the process half:
//
//   payload   a frame of the kind is decoded when its body is
//   None      exactly the fixed part
//   Bytes     the fixed part and exactly `fixed.dataSize` bytes, at most
//             kMaxTransactionData (lane frames)
//   Parcel    the fixed part and more: parcel data and object offsets, which
//             checkParcelPayload checks with the objects they name
//
// A frame that is not decoded (too short, or not the size its kind has)
// fails the wait it answers with FAILED_TRANSACTION (a reply, or on a lane
// any frame of the call's conversation), and a lane that sent it is given
// up; anything else not decoded is dropped where it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Protocol.h"

namespace hostbinder {

enum class Payload { None, Bytes, Parcel };

template <uint32_t Type, typename Fixed, Payload P = Payload::None>
struct TypedFrame {
    static constexpr uint32_t kType = Type;
    static constexpr size_t kFixedSize = sizeof(Fixed);
    using FixedPart = Fixed;

    Fixed fixed{};
    // What follows the fixed part (Bytes, Parcel); valid while the frame is.
    const uint8_t* data = nullptr;
    size_t dataSize = 0;

    bool decode(const FrameView& frame) {
        if (frame.type() != Type || frame.bodySize() < kFixedSize) return false;
        const size_t rest = frame.bodySize() - kFixedSize;
        if constexpr (P == Payload::None) {
            if (rest != 0) return false;
        }
        std::memcpy(&fixed, frame.body(), kFixedSize);
        if constexpr (P == Payload::Bytes) {
            if (rest != fixed.dataSize || fixed.dataSize > kMaxTransactionData) return false;
        }
        data = frame.body() + kFixedSize;
        dataSize = rest;
        return true;
    }

    // A frame of this kind without a payload (a Parcel kind: an empty one).
    static std::vector<uint8_t> encode(const Fixed& f) {
        static_assert(P != Payload::Bytes, "a Bytes frame is built with build()");
        std::vector<uint8_t> out;
        begin(&out, f, 0);
        return out;
    }
    // The one payload writer, for the hub and the process half alike: a
    // Parcel frame in `out` with `dataSize` bytes of parcel data, then
    // `count` object offsets, the i-th being offsetAt(i).
    template <typename OffsetAt>
    static void encode(std::vector<uint8_t>* out, const Fixed& f, const void* data,
                       size_t dataSize, size_t count, OffsetAt&& offsetAt) {
        static_assert(P == Payload::Parcel, "only a Parcel frame carries parcel data");
        uint8_t* at = begin(out, f, dataSize + count * sizeof(uint32_t));
        if (dataSize) std::memcpy(at, data, dataSize);
        at += dataSize;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t offset = offsetAt(i);
            std::memcpy(at + i * sizeof offset, &offset, sizeof offset);
        }
    }
    // A Parcel frame in `out` without its parcel data: the header (its size
    // the whole frame's), the fixed part, then the `count` offsets. The data
    // goes between the two on the wire, written from where it lies; the
    // result is where it goes in `out` (the size of header and fixed part).
    template <typename OffsetAt>
    static size_t encodeAround(std::vector<uint8_t>* out, const Fixed& f, size_t dataSize,
                               size_t count, OffsetAt&& offsetAt) {
        static_assert(P == Payload::Parcel, "only a Parcel frame carries parcel data");
        constexpr size_t head = sizeof(FrameHeader) + kFixedSize;
        out->resize(head + count * sizeof(uint32_t));
        FrameHeader header{static_cast<uint32_t>(out->size() + dataSize), Type};
        std::memcpy(out->data(), &header, sizeof header);
        std::memcpy(out->data() + sizeof header, &f, kFixedSize);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t offset = offsetAt(i);
            std::memcpy(out->data() + head + i * sizeof offset, &offset, sizeof offset);
        }
        return head;
    }
    // A Parcel frame's header and fixed part alone, its size counting
    // `payload` more bytes that are sent from where they lie (the hub's).
    static std::vector<uint8_t> head(const Fixed& f, size_t payload) {
        static_assert(P == Payload::Parcel, "only a Parcel frame carries parcel data");
        std::vector<uint8_t> out(sizeof(FrameHeader) + kFixedSize);
        FrameHeader header{static_cast<uint32_t>(out.size() + payload), Type};
        std::memcpy(out.data(), &header, sizeof header);
        std::memcpy(out.data() + sizeof header, &f, kFixedSize);
        return out;
    }
    // A Parcel frame whose payload is `payload`'s data and offsets, as read
    // from another frame (the hub's).
    static std::vector<uint8_t> encode(const Fixed& f, const ParcelView& payload) {
        std::vector<uint8_t> out;
        encode(&out, f, payload.data, payload.dataSize, payload.objectCount,
               [&payload](size_t i) { return payload.offsetAt(i); });
        return out;
    }
    // Where a built frame's payload starts.
    static uint8_t* payloadOf(std::vector<uint8_t>* frame) {
        return frame->data() + sizeof(FrameHeader) + kFixedSize;
    }
    // Changes fields of a built frame's fixed part by name.
    template <typename Change>
    static void update(std::vector<uint8_t>* frame, Change&& change) {
        Fixed f;
        std::memcpy(&f, frame->data() + sizeof(FrameHeader), kFixedSize);
        change(f);
        std::memcpy(frame->data() + sizeof(FrameHeader), &f, kFixedSize);
    }
    // Starts the frame in `out` (header and fixed part) with room for
    // `payload` more bytes, which the caller writes at the result; the
    // header's size is the whole.
    static uint8_t* begin(std::vector<uint8_t>* out, const Fixed& f, size_t payload) {
        out->resize(sizeof(FrameHeader) + kFixedSize + payload);
        FrameHeader header{static_cast<uint32_t>(out->size()), Type};
        std::memcpy(out->data(), &header, sizeof header);
        std::memcpy(out->data() + sizeof header, &f, kFixedSize);
        return out->data() + sizeof header + kFixedSize;
    }
    // A Bytes frame: the fixed part and `fixed.dataSize` bytes from `bytes`.
    static void build(std::vector<uint8_t>* out, const Fixed& f, const void* bytes) {
        static_assert(P == Payload::Bytes, "only a Bytes frame carries plain bytes");
        uint8_t* at = begin(out, f, f.dataSize);
        if (f.dataSize) std::memcpy(at, bytes, f.dataSize);
    }
};

// process -> hub
using HelloProcessFrame = TypedFrame<MSG_HELLO_PROCESS, HelloProcess>;
using HelloThreadFrame = TypedFrame<MSG_HELLO_THREAD, HelloThread>;
using TransactionFrame = TypedFrame<MSG_TRANSACTION, TxnHeader, Payload::Parcel>;
using ReplyFrame = TypedFrame<MSG_REPLY, ReplyHeader, Payload::Parcel>;
using WorkDoneFrame = TypedFrame<MSG_WORK_DONE, ThreadOnly>;
using AckFrame = TypedFrame<MSG_ACK, Ack>;
using ReleaseHandleFrame = TypedFrame<MSG_RELEASE_HANDLE, HandleCount>;
using LinkDeathFrame = TypedFrame<MSG_LINK_DEATH, HandleCount>;
using UnlinkDeathFrame = TypedFrame<MSG_UNLINK_DEATH, HandleCount>;
using SetMaxThreadsFrame = TypedFrame<MSG_SET_MAX_THREADS, MaxThreads>;
using PokeFrame = TypedFrame<MSG_POKE, ThreadOnly>;
// hub -> process
using WelcomeFrame = TypedFrame<MSG_WELCOME, Welcome>;
using ThreadReadyFrame = TypedFrame<MSG_THREAD_READY, ThreadOnly>;
using DeliverTxnFrame = TypedFrame<MSG_DELIVER_TXN, DeliverTxn, Payload::Parcel>;
using DeliverReplyFrame = TypedFrame<MSG_DELIVER_REPLY, DeliverReply, Payload::Parcel>;
using DeathNoticeFrame = TypedFrame<MSG_DEATH_NOTICE, DeathNotice>;
using NodeReleaseFrame = TypedFrame<MSG_NODE_RELEASE, NodeRelease>;
using NoopFrame = TypedFrame<MSG_NOOP, Noop>;
using RevokeGrantFrame = TypedFrame<MSG_REVOKE_GRANT, RevokeGrant>;
using ForgetPeerFrame = TypedFrame<MSG_FORGET_PEER, ForgetPeer>;
// on a lane
using LaneTxnFrame = TypedFrame<LANE_TXN, LaneTxn, Payload::Bytes>;
using LaneReplyFrame = TypedFrame<LANE_REPLY, LaneReply, Payload::Bytes>;
using LaneViaHubFrame = TypedFrame<LANE_VIA_HUB, LaneViaHub>;

// A lane call or reply whose payload is in the sender's shared area (Lane.h):
// the fixed part of LANE_TXN or LANE_REPLY, then where in the area it lies.
constexpr uint32_t LANE_TXN_AREA = 203;
constexpr uint32_t LANE_REPLY_AREA = 204;
// The frame brings the area's descriptor: the sender's first frame in a new
// area. Without it the payload is in the area the receiver holds already.
constexpr uint32_t LANE_AREA_NEW = 1u << 0;
struct LaneArea {
    uint32_t offset;
    uint32_t size;  // equals the fixed part's dataSize
    uint32_t areaFlags;
    uint32_t reserved;
};
struct LaneTxnArea {
    LaneTxn txn;
    LaneArea area;
};
struct LaneReplyArea {
    LaneReply reply;
    LaneArea area;
};
using LaneTxnAreaFrame = TypedFrame<LANE_TXN_AREA, LaneTxnArea>;
using LaneReplyAreaFrame = TypedFrame<LANE_REPLY_AREA, LaneReplyArea>;

// A frame buffer kept from one frame to the next, so a small frame costs no
// allocation, gives a large one's room back.
inline void shrinkFrameBuffer(std::vector<uint8_t>* buffer) {
    if (buffer->capacity() > size_t{64} * 1024) std::vector<uint8_t>().swap(*buffer);
}

}  // namespace hostbinder
