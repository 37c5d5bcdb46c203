// A lane: a socket pair the hub made between a thread of this process and a
// thread of another, so two-way calls without objects go between them
// without the hub. The calling end is held by the thread it was given to,
// the serving end by a thread made for it. On a lane the two threads hold one
// conversation: a call, the calls nested in it either way, its reply.
//
// The conversation is a stack of turns, innermost last; each frame that
// comes in is one transition of the innermost turn, and anything out of turn
// ends the lane:
//
//   turn            LANE_REPLY        LANE_TXN           LANE_VIA_HUB          the lane ends
//   (none)          end               push Serving (*)   end                   -
//   Calling         pop: the reply    push Serving       -> CallingViaHub      the call is dead
//   CallingViaHub   pop: the reply    push Serving       stays                 the call is dead
//   Serving         end               end                end                   the reply is lost
//
// (*) On a serving end, and only while the peer has read everything written
// to it: a call sent before the last reply was read ends the lane.
//
// A frame not of its kind's size ends the lane too, and is Malformed: the
// call waiting on the lane fails with FAILED_TRANSACTION.
//
// A serving end hears calls only when no turn is open; a frame it cannot
// write within a bound (its caller reads nothing) ends the lane too.
// Writing a call pushes Calling; writing a reply pops Serving or
// ServingViaHub; announcing that
// what comes back may come through the hub makes Serving ServingViaHub (and
// writes LANE_VIA_HUB once). A reply the hub brings for this lane pops
// CallingViaHub.
//
// A payload above kAreaThreshold goes through the sender's shared area: a
// sealed memfd it maps read-write, handed to the peer with the first frame
// in it (LANE_TXN_AREA / LANE_REPLY_AREA name offset and size). The
// receiver checks the descriptor (a memfd sealed SHRINK|GROW|SEAL, as large
// as the frame names) before it maps it read-only once, and copies the
// payload out once into the incoming parcel's own buffer: the sender can
// still write its area meanwhile, so nothing is read from it in place.
// Any descriptor out of that shape ends the lane as Malformed. Frames at or
// below the threshold, and any frame when an area cannot be had (memfd,
// seals, mapping, the process's bound), take the socket.
#pragma once

#include <binder/Parcel.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/types.h>

#include "Frames.h"
#include "Os.h"
#include "Protocol.h"

namespace android {

class GrantTable;

class Lane : public std::enable_shared_from_this<Lane> {
public:
    enum class Turn : uint8_t { Calling, CallingViaHub, Serving, ServingViaHub };

    // What a frame read on the lane was, once its transition is made.
    struct Received {
        enum Kind : uint8_t { Reply, Call, ViaHub, Malformed, Broken } kind = Broken;
        int32_t status = 0;            // Reply
        int32_t handle = 0;            // Call: the sender's handle for the target
        uint32_t code = 0;             // Call
        uint32_t flags = 0;            // Call
        const uint8_t* data = nullptr; // Reply, Call: valid until the lane is read again
        uint32_t dataSize = 0;
        // Reply, Call: `data` is in the peer's shared area, which it may
        // still write: copy it out once (copyOut), never parse it in place.
        bool inArea = false;
        uint32_t areaOffset = 0;
    };

    // Payloads above this go through the shared area (figures in
    // docs/performance.md).
    static constexpr size_t kAreaThreshold = size_t{32} * 1024;
    // No area is larger than a transaction's payload, page-rounded.
    static constexpr size_t kMaxAreaSize = (size_t{hostbinder::kMaxTransactionData} + 4095) & ~size_t{4095};
    // The bytes of areas a process maps at once, its own and its peers';
    // past it frames take the socket (a peer's area is then read with pread).
    static constexpr size_t kMaxAreaBytes = size_t{32} << 20;
    // The bytes of areas mapped in this process now (for tests).
    static size_t areaBytesMapped();

    // A serving end names the table that holds it (`servingIn`), which it
    // is given back to; a calling end names none.
    Lane(int fd, uint32_t id, uint64_t peerProc, pid_t peerPid, uid_t peerUid,
         uint64_t generation, GrantTable* servingIn)
        : mFd(fd), mId(id), mPeerProc(peerProc), mPeerPid(peerPid), mPeerUid(peerUid),
          mGeneration(generation), mServing(servingIn != nullptr), mServingIn(servingIn) {}
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    uint32_t id() const { return mId; }
    uint64_t peerProc() const { return mPeerProc; }
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }
    uint64_t generation() const { return mGeneration; }
    bool serving() const { return mServing; }
    int fd() const { return mFd; }
    bool dead() const { return mFd < 0; }
    // The innermost turn, when one is open.
    bool inTurn(Turn turn) const { return !mTurns.empty() && mTurns.back() == turn; }
    bool idle() const { return mTurns.empty(); }

    // The frames read from the lane, one read for each when it is all there.
    hostbinder::FrameReader& input() { return mIn; }
    // The descriptors that came with what was read and no frame claimed yet.
    std::vector<int>& inFds() { return mInFds; }
    // Reads the lane until a whole frame is held: 1, or 0 when the lane
    // ended (or broke), -1 when the peer sent more descriptors than a frame
    // carries (the lane then ends as Malformed: see refused()).
    int read(hostbinder::FrameView* frame);
    // The lane ends as Malformed (descriptors out of place).
    Received refused() { return malformed(); }
    // Copies a payload received in the peer's area into `p`, once, as the
    // parcel's own data (a private copy: the peer may write its area still).
    void copyOut(const Received& got, Parcel& p) const;
    // Makes the transition of `frame`. `hubReachable`: the thread can hear
    // the hub, so LANE_VIA_HUB may be taken. Broken: the lane has ended.
    Received receive(const hostbinder::FrameView& frame, bool hubReachable);

    // Writes a call (and opens its turn); false when the lane ended.
    bool writeCall(int32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                   std::vector<uint8_t>* scratch) {
        if (data.dataSize() > kAreaThreshold) return writeLargeCall(handle, code, flags, data, scratch);
        return writeSmallCall(handle, code, flags, data, scratch);
    }
    // The same for a caller that told the two apart: at most kAreaThreshold
    // bytes, and above it.
    bool writeSmallCall(int32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                        std::vector<uint8_t>* scratch);
    [[gnu::noinline]] bool writeLargeCall(int32_t handle, uint32_t code, uint32_t flags,
                                          const Parcel& data, std::vector<uint8_t>* scratch);
    // Writes the reply of the innermost Serving turn and closes it; false
    // when the lane ended (the reply is then lost with it).
    bool writeReply(int32_t status, const Parcel* reply, std::vector<uint8_t>* scratch);
    // The innermost turn's reply went through the hub (announced first):
    // the turn is closed.
    void repliedViaHub();
    // From inside the innermost Serving turn, what comes back may come
    // through the hub: says so on the lane once. False when the lane ended.
    bool announceViaHub();
    // The reply the hub brought for this lane's innermost call closes its turn.
    void hubReplied();

    // Ends the lane: its descriptor is closed (a serving end is given back
    // to the process's grant table, which may shut it down meanwhile). The
    // turns stay as they were: each thread level above sees the end.
    void end();

private:
    // A serving end writes only to a caller that waits on the lane and so
    // reads it: one that takes nothing for this long is not reading, and the
    // serving thread gives the lane up rather than hang in its write.
    static constexpr int kServingWriteWaitMs = 5000;

    bool write(const std::vector<uint8_t>& frame);
    // The area frames, out of line: 1 written, 0 the socket must carry it
    // (no area to be had), -1 the lane ended.
    [[gnu::cold]] int writeInArea(bool call, const void* fixed, const Parcel* payload,
                                  std::vector<uint8_t>* scratch);
    // A call or reply above the threshold: in the area, else on the socket
    // as any other (a call opens its turn). False when the lane ended.
    [[gnu::noinline]] bool writeLarge(bool call, const void* fixed, const Parcel* payload,
                                      std::vector<uint8_t>* scratch);
    [[gnu::cold]] bool sendAreaFor(size_t size);
    [[gnu::cold]] Received receiveInArea(const hostbinder::FrameView& frame, bool calling);
    // Takes the descriptor that came with a LANE_AREA_NEW frame; false when
    // it is none of ours to map.
    [[gnu::cold]] bool takePeerArea(size_t atLeast);
    [[gnu::cold]] void releaseAreas();
    [[gnu::cold]] void dropInFds();
    Received malformed() {
        end();
        Received r;
        r.kind = Received::Malformed;
        return r;
    }

    int mFd;
    const uint32_t mId;
    const uint64_t mPeerProc;  // the process at the other end, as the hub numbers it
    const pid_t mPeerPid;      // and who it is, as the hub saw it
    const uid_t mPeerUid;
    const uint64_t mGeneration;
    const bool mServing;
    GrantTable* const mServingIn;
    hostbinder::FrameReader mIn;
    std::vector<Turn> mTurns;
    std::vector<int> mInFds;

    struct Area {
        int fd = -1;
        uint8_t* base = nullptr;  // null: not mapped (a peer's, read with pread)
        size_t size = 0;
        bool counted = false;     // its size is in the process's mapped bytes
    };
    Area mSend;               // this end's: written here, read by the peer
    bool mSendShared = false; // the peer holds mSend's descriptor
    // The peer may still be copying out of mSend. Set by each area frame
    // written, cleared by any frame read from the peer (or a reply the hub
    // brings for it): on a lane a thread writes again only after it read the
    // peer's answer or a call nested in its own (the turn table above: every
    // write follows a read of the peer, except LANE_VIA_HUB, which carries
    // no payload), and the peer writes only after it took our payload out.
    bool mSendBusy = false;
    Area mPeer;               // the peer's, mapped read-only
};

// The turns of every call and reply, defined here so the driver's read and
// write of a lane frame cost no call of their own.

inline bool Lane::write(const std::vector<uint8_t>& frame) {
    if (dead()) return false;
    const int err = mServing ? hostbinder::os::writeAllWithin(mFd, frame.data(), frame.size(),
                                                              kServingWriteWaitMs)
                             : hostbinder::os::writeAll(mFd, frame.data(), frame.size());
    if (err == 0) return true;
    end();
    return false;
}

inline Lane::Received Lane::receive(const hostbinder::FrameView& frame, bool hubReachable) {
    Received r;
    const bool calling = inTurn(Turn::Calling) || inTurn(Turn::CallingViaHub);
    mSendBusy = false;
    // Only an area frame brings a descriptor, and only its one.
    if (!mInFds.empty() && frame.type() != hostbinder::LANE_TXN_AREA &&
        frame.type() != hostbinder::LANE_REPLY_AREA) {
        return malformed();
    }
    switch (frame.type()) {
        case hostbinder::LANE_REPLY: {
            hostbinder::LaneReplyFrame f;
            if (!calling) break;
            // What the hub would refuse breaks the lane: no more than a
            // transaction carries comes on one.
            if (!f.decode(frame)) return malformed();
            mTurns.pop_back();
            r.kind = Received::Reply;
            r.status = f.fixed.status;
            r.data = f.data;
            r.dataSize = f.fixed.dataSize;
            return r;
        }
        case hostbinder::LANE_TXN: {
            hostbinder::LaneTxnFrame f;
            if (!(calling || (mServing && idle()))) break;
            if (!f.decode(frame)) return malformed();
            // A new call while the last reply is still unread was sent before
            // its caller heard the answer: a lane carries one call at a time,
            // as the hub takes one from a thread.
            if (!calling && hostbinder::os::unreadByPeer(mFd) > 0) break;
            mTurns.push_back(Turn::Serving);
            r.kind = Received::Call;
            r.handle = f.fixed.handle;
            r.code = f.fixed.code;
            r.flags = f.fixed.flags;
            r.data = f.data;
            r.dataSize = f.fixed.dataSize;
            return r;
        }
        case hostbinder::LANE_TXN_AREA:
        case hostbinder::LANE_REPLY_AREA:
            return receiveInArea(frame, calling);
        case hostbinder::LANE_VIA_HUB: {
            // Only a thread with a hub connection can hear the hub.
            if (!calling || !hubReachable) break;
            hostbinder::LaneViaHubFrame f;
            if (!f.decode(frame)) return malformed();
            mTurns.back() = Turn::CallingViaHub;
            r.kind = Received::ViaHub;
            return r;
        }
        default:
            break;
    }
    // Out of turn: the peer broke the lane.
    end();
    return r;
}

inline int Lane::read(hostbinder::FrameView* frame) {
    for (;;) {
        // Less than a header is no frame yet (next() would say None): read.
        if (mIn.pending() >= sizeof(hostbinder::FrameHeader)) {
            switch (mIn.next(frame)) {
                case hostbinder::FrameReader::Result::Frame: return 1;
                case hostbinder::FrameReader::Result::Oversized:
                case hostbinder::FrameReader::Result::Broken: return 0;
                case hostbinder::FrameReader::Result::None: break;
            }
        }
        size_t room = 0;
        uint8_t* at = mIn.room(&room);
        ssize_t n = hostbinder::os::readLaneSome(mFd, at, room, &mInFds);
        if (n == -EAGAIN) continue;
        if (n <= 0) return 0;
        mIn.commit(static_cast<size_t>(n));
        // A frame brings one descriptor at most: more is no peer of ours.
        if (mInFds.size() > 1) [[unlikely]] return -1;
    }
}

inline bool Lane::writeSmallCall(int32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                                 std::vector<uint8_t>* scratch) {
    hostbinder::LaneTxn call{};
    call.handle = handle;
    call.code = code;
    call.flags = flags;
    call.dataSize = static_cast<uint32_t>(data.dataSize());
    hostbinder::LaneTxnFrame::build(scratch, call, data.data());
    bool written = write(*scratch);
    hostbinder::shrinkFrameBuffer(scratch);
    if (written) mTurns.push_back(Turn::Calling);
    return written;
}

inline bool Lane::writeReply(int32_t status, const Parcel* reply, std::vector<uint8_t>* scratch) {
    if (dead()) return false;
    if (!mTurns.empty()) mTurns.pop_back();
    const uint32_t size = reply != nullptr ? static_cast<uint32_t>(reply->dataSize()) : 0;
    hostbinder::LaneReply answer{};
    answer.status = status;
    answer.dataSize = size;
    if (size > kAreaThreshold) return writeLarge(false, &answer, reply, scratch);
    hostbinder::LaneReplyFrame::build(scratch, answer, reply != nullptr ? reply->data() : nullptr);
    bool written = write(*scratch);
    hostbinder::shrinkFrameBuffer(scratch);
    return written;
}

}  // namespace android
