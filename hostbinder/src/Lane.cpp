#include "Lane.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "Frames.h"
#include "Greeting.h"
#include "GrantTable.h"
#include "Os.h"
#include "ParcelAccess.h"

namespace android {

using namespace hostbinder;

namespace {

// The bytes of every lane's areas mapped in this process, sent and received.
std::atomic<size_t> gAreaBytes{0};

bool reserveAreaBytes(size_t n) {
    size_t now = gAreaBytes.load(std::memory_order_relaxed);
    do {
        if (n > Lane::kMaxAreaBytes - now) return false;
    } while (!gAreaBytes.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

void unreserveAreaBytes(size_t n) { gAreaBytes.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace

size_t Lane::areaBytesMapped() { return gAreaBytes.load(std::memory_order_relaxed); }

Lane::~Lane() {
    releaseAreas();
    // A serving end is given back by its thread, through end().
    if (!mServing) os::closeFd(mFd);
}

void Lane::end() {
    // The areas and their mappings go with the lane, however it ends.
    releaseAreas();
    if (dead()) return;
    if (mServing) {
        mServingIn->servingEnded(&mFd);
    } else {
        os::closeFd(mFd);
        mFd = -1;
    }
}

bool Lane::announceViaHub() {
    // Announced already, so a second nested call writes no further frame.
    if (inTurn(Turn::ServingViaHub)) return true;
    if (!mTurns.empty()) mTurns.back() = Turn::ServingViaHub;
    return write(LaneViaHubFrame::encode(LaneViaHub{}));
}

void Lane::repliedViaHub() {
    if (inTurn(Turn::ServingViaHub)) mTurns.pop_back();
}

void Lane::hubReplied() {
    // The peer answered: it took what we sent.
    mSendBusy = false;
    if (inTurn(Turn::CallingViaHub)) mTurns.pop_back();
}

void Lane::dropInFds() {
    for (int fd : mInFds) os::closeFd(fd);
    mInFds.clear();
}

void Lane::releaseAreas() {
    dropInFds();
    for (Area* area : {&mSend, &mPeer}) {
        if (area->base != nullptr) os::unmapArea(area->base, area->size);
        if (area->counted) unreserveAreaBytes(area->size);
        os::closeFd(area->fd);
        *area = Area{};
    }
    mSendShared = false;
    mSendBusy = false;
}

bool Lane::sendAreaFor(size_t size) {
    // HOSTBINDER_LANE_AREAS=0: every frame takes the socket, as before the
    // areas (for a figure of both in one run, and the socket's own bounds).
    static const bool kAreas = [] {
        const char* v = std::getenv("HOSTBINDER_LANE_AREAS");
        return v == nullptr || std::strcmp(v, "0") != 0;
    }();
    if (!kAreas || mSendBusy) return false;
    if (mSend.base != nullptr && mSend.size >= size) return true;
    // Sized in powers of two from the threshold up, so a payload that creeps
    // up replaces its area a few times at most.
    size_t want = size_t{64} * 1024;
    while (want < size) want *= 2;
    if (want > kMaxAreaSize) want = kMaxAreaSize;
    if (want < size || !reserveAreaBytes(want)) return false;
    const int fd = os::createSealedArea(want);
    int err = 0;
    void* base = fd >= 0 ? os::mapArea(fd, want, true, &err) : nullptr;
    if (base == nullptr) {
        if (fd >= 0) os::closeFd(fd);
        unreserveAreaBytes(want);
        return false;
    }
    // The old area goes: the peer lets its mapping of it go with the next
    // frame, which brings the new one.
    if (mSend.base != nullptr) os::unmapArea(mSend.base, mSend.size);
    if (mSend.counted) unreserveAreaBytes(mSend.size);
    os::closeFd(mSend.fd);
    mSend = Area{fd, static_cast<uint8_t*>(base), want, true};
    mSendShared = false;
    return true;
}

int Lane::writeInArea(bool call, const void* fixed, const Parcel* payload,
                      std::vector<uint8_t>* scratch) {
    if (dead()) return -1;
    const size_t size = payload->dataSize();
    if (!sendAreaFor(size)) return 0;
    std::memcpy(mSend.base, payload->data(), size);
    LaneArea area{};
    area.offset = 0;
    area.size = static_cast<uint32_t>(size);
    area.areaFlags = mSendShared ? 0 : LANE_AREA_NEW;
    if (call) {
        LaneTxnArea f{};
        std::memcpy(&f.txn, fixed, sizeof f.txn);
        f.area = area;
        LaneTxnAreaFrame::begin(scratch, f, 0);
    } else {
        LaneReplyArea f{};
        std::memcpy(&f.reply, fixed, sizeof f.reply);
        f.area = area;
        LaneReplyAreaFrame::begin(scratch, f, 0);
    }
    if (mSendShared) {
        if (!write(*scratch)) return -1;
    } else {
        const int err = os::writeAllWithFd(mFd, scratch->data(), scratch->size(), mSend.fd,
                                           mServing ? kServingWriteWaitMs : -1);
        if (err != 0) {
            end();
            return -1;
        }
        mSendShared = true;
    }
    mSendBusy = true;
    return 1;
}

bool Lane::writeLargeCall(int32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                          std::vector<uint8_t>* scratch) {
    LaneTxn call{};
    call.handle = handle;
    call.code = code;
    call.flags = flags;
    call.dataSize = static_cast<uint32_t>(data.dataSize());
    return writeLarge(true, &call, &data, scratch);
}

bool Lane::writeLarge(bool call, const void* fixed, const Parcel* payload,
                      std::vector<uint8_t>* scratch) {
    int sent = writeInArea(call, fixed, payload, scratch);
    if (sent == 0) {
        if (call) {
            LaneTxn f;
            std::memcpy(&f, fixed, sizeof f);
            LaneTxnFrame::build(scratch, f, payload->data());
        } else {
            LaneReply f;
            std::memcpy(&f, fixed, sizeof f);
            LaneReplyFrame::build(scratch, f, payload->data());
        }
        sent = write(*scratch) ? 1 : -1;
        shrinkFrameBuffer(scratch);
    }
    if (sent > 0 && call) mTurns.push_back(Turn::Calling);
    return sent > 0;
}

bool Lane::takePeerArea(size_t atLeast) {
    const int fd = mInFds.front();
    mInFds.clear();
    // The area it replaces goes first: the peer has let it go.
    if (mPeer.base != nullptr) os::unmapArea(mPeer.base, mPeer.size);
    if (mPeer.counted) unreserveAreaBytes(mPeer.size);
    os::closeFd(mPeer.fd);
    mPeer = Area{};
    // Checked before anything is mapped: sealed so it cannot shrink under
    // our reads (a fault) nor grow past what we mapped; only a memfd takes
    // those seals.
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const int seals = os::areaSeals(fd);
    const long size = os::areaSize(fd);
    if (seals < 0 || (seals & kNeeded) != kNeeded || size <= 0 ||
        static_cast<size_t>(size) < atLeast || static_cast<size_t>(size) > kMaxAreaSize) {
        os::closeFd(fd);
        return false;
    }
    mPeer.fd = fd;
    mPeer.size = static_cast<size_t>(size);
    // Past the process's bound the area is read with pread, not mapped.
    if (reserveAreaBytes(mPeer.size)) {
        int err = 0;
        void* base = os::mapArea(fd, mPeer.size, false, &err);
        if (base != nullptr) {
            mPeer.base = static_cast<uint8_t*>(base);
            mPeer.counted = true;
        } else {
            unreserveAreaBytes(mPeer.size);
        }
    }
    return true;
}

Lane::Received Lane::receiveInArea(const FrameView& frame, bool calling) {
    Received r;
    LaneArea area{};
    if (frame.type() == LANE_TXN_AREA) {
        LaneTxnAreaFrame f;
        if (!(calling || (mServing && idle()))) {
            end();
            return r;
        }
        if (!f.decode(frame)) return malformed();
        // As for LANE_TXN: one call at a time.
        if (!calling && os::unreadByPeer(mFd) > 0) {
            end();
            return r;
        }
        area = f.fixed.area;
        r.kind = Received::Call;
        r.handle = f.fixed.txn.handle;
        r.code = f.fixed.txn.code;
        r.flags = f.fixed.txn.flags;
        r.dataSize = f.fixed.txn.dataSize;
    } else {
        LaneReplyAreaFrame f;
        if (!calling) {
            end();
            return r;
        }
        if (!f.decode(frame)) return malformed();
        area = f.fixed.area;
        r.kind = Received::Reply;
        r.status = f.fixed.reply.status;
        r.dataSize = f.fixed.reply.dataSize;
    }
    const uint64_t areaEnd = uint64_t{area.offset} + area.size;
    if (area.size != r.dataSize || r.dataSize > kMaxTransactionData ||
        (area.areaFlags & ~LANE_AREA_NEW) != 0) {
        return malformed();
    }
    if (area.areaFlags & LANE_AREA_NEW) {
        if (mInFds.size() != 1 || !takePeerArea(static_cast<size_t>(areaEnd))) return malformed();
    } else if (!mInFds.empty() || mPeer.fd < 0) {
        return malformed();
    }
    if (areaEnd > mPeer.size) return malformed();
    r.inArea = true;
    r.areaOffset = area.offset;
    r.data = mPeer.base != nullptr ? mPeer.base + area.offset : nullptr;
    if (r.kind == Received::Call) {
        mTurns.push_back(Turn::Serving);
    } else {
        mTurns.pop_back();
    }
    return r;
}

void Lane::copyOut(const Received& got, Parcel& p) const {
    // The one copy: out of the shared area into the parcel's own buffer,
    // which the parcel then reads with no further copy.
    uint8_t* to = ParcelAccess::fillData(p, got.dataSize);
    if (got.dataSize == 0) return;
    if (got.data != nullptr) {
        std::memcpy(to, got.data, got.dataSize);
        return;
    }
    const ssize_t n = os::readAt(mPeer.fd, to, got.dataSize, got.areaOffset);
    // Sealed against shrinking: a short read cannot happen; zeroed if it did.
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (done < got.dataSize) std::memset(to + done, 0, got.dataSize - done);
}

}  // namespace android
