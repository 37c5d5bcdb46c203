#include "Lane.h"

#include <cstring>

#include "Frames.h"
#include "Greeting.h"
#include "Internal.h"
#include "Os.h"

namespace android {

using namespace hostbinder;

Lane::~Lane() {
    // A serving end is given back by its thread, through end().
    if (!mServing) os::closeFd(mFd);
}

void Lane::end() {
    if (dead()) return;
    if (mServing) {
        processImpl().grants().servingEnded(&mFd);
    } else {
        os::closeFd(mFd);
        mFd = -1;
    }
}

bool Lane::write(const std::vector<uint8_t>& frame) {
    if (dead()) return false;
    if (os::writeAll(mFd, frame.data(), frame.size()) == 0) return true;
    end();
    return false;
}

Lane::Received Lane::receive(const FrameView& frame, bool hubReachable) {
    Received r;
    const bool calling = inTurn(Turn::Calling) || inTurn(Turn::CallingViaHub);
    switch (frame.type()) {
        case LANE_REPLY: {
            LaneReplyFrame f;
            // What the hub would refuse breaks the lane: no more than a
            // transaction carries comes on one.
            if (!calling || !f.decode(frame)) break;
            mTurns.pop_back();
            r.kind = Received::Reply;
            r.status = f.fixed.status;
            r.data = f.data;
            r.dataSize = f.fixed.dataSize;
            return r;
        }
        case LANE_TXN: {
            LaneTxnFrame f;
            if (!(calling || (mServing && idle())) || !f.decode(frame)) break;
            mTurns.push_back(Turn::Serving);
            r.kind = Received::Call;
            r.handle = f.fixed.handle;
            r.code = f.fixed.code;
            r.flags = f.fixed.flags;
            r.data = f.data;
            r.dataSize = f.fixed.dataSize;
            return r;
        }
        case LANE_VIA_HUB:
            // Only a thread with a hub connection can hear the hub.
            if (!calling || !hubReachable) break;
            mTurns.back() = Turn::CallingViaHub;
            r.kind = Received::ViaHub;
            return r;
        default:
            break;
    }
    // Out of turn: the peer broke the lane.
    end();
    return r;
}

bool Lane::writeCall(int32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                     std::vector<uint8_t>* scratch) {
    LaneTxn call{};
    call.handle = handle;
    call.code = code;
    call.flags = flags;
    call.dataSize = static_cast<uint32_t>(data.dataSize());
    LaneTxnFrame::build(scratch, call, data.data());
    bool written = write(*scratch);
    shrinkFrameBuffer(scratch);
    if (written) mTurns.push_back(Turn::Calling);
    return written;
}

bool Lane::writeReply(int32_t status, const Parcel* reply, std::vector<uint8_t>* scratch) {
    if (dead()) return false;
    if (!mTurns.empty()) mTurns.pop_back();
    const uint32_t size = reply != nullptr ? static_cast<uint32_t>(reply->dataSize()) : 0;
    LaneReply answer{};
    answer.status = status;
    answer.dataSize = size;
    LaneReplyFrame::build(scratch, answer, reply != nullptr ? reply->data() : nullptr);
    bool written = write(*scratch);
    shrinkFrameBuffer(scratch);
    return written;
}

bool Lane::announceViaHub() {
    if (inTurn(Turn::ServingViaHub)) return true;
    if (!mTurns.empty()) mTurns.back() = Turn::ServingViaHub;
    return write(LaneViaHubFrame::encode(LaneViaHub{}));
}

void Lane::repliedViaHub() {
    if (inTurn(Turn::ServingViaHub)) mTurns.pop_back();
}

void Lane::hubReplied() {
    if (inTurn(Turn::CallingViaHub)) mTurns.pop_back();
}

}  // namespace android
