// The process half's lanes driven over socket pairs, the test playing both
// the hub and the peer at a lane's other end: what a lane reaches is what
// the hub granted that lane's peer, and nothing a peer writes on a lane,
// in turn or out of it, runs anything else, crashes or hangs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Greeting.h"
#include "Internal.h"
#include "Lane.h"
#include "LaneAreas.h"
#include "Os.h"
#include "PlayedHub.h"
#include "Protocol.h"

using namespace android;
using namespace hostbinder;

namespace {

using played::addLibraryEnd;

// The hub's ends of pool threads' connections, never closed: a pool thread
// serves for good, and so stays asleep on its connection once a test is over
// instead of looking for a hub among the next test's ends.
std::vector<int>& sParkedPoolEnds = *new std::vector<int>;

using played::Recorder;

using played::kProcId;
constexpr uint32_t kCode = 0x10;
// Two peers, as the hub numbers processes, and who they are.
constexpr uint64_t kPeerX = 21;
constexpr pid_t kPidX = 4242;
constexpr uint64_t kPeerY = 22;
constexpr pid_t kPidY = 4343;
// A handle the outer call of a test names (of the test's hub).
constexpr int32_t kOuterHandle = 1;

// What came back on a lane for one call.
struct LaneAnswer {
    bool answered = false;  // a LANE_REPLY came (else the lane ended)
    int32_t status = 0;
    int32_t value = 0;
};

class LaneHalfTest : public played::PlayedHub {
protected:
    void SetUp() override { connectLibrary(mRecorder); }
    void TearDown() override {
        for (int fd : mLaneEnds) os::closeFd(fd);
        PlayedHub::TearDown();
    }

    // The process calls kOuterHandle through the test's hub; `before` is
    // what the hub delivers to it first (with `passFd`, when not -1), then
    // `reply` answers the call (the plain one when empty). The call's status
    // and the frame the process answered the delivered call with.
    status_t outerCall(const std::vector<uint8_t>& before, int passFd,
                       const std::vector<uint8_t>& reply = {}, int replyFd = -1,
                       int32_t handle = kOuterHandle) {
        if (!before.empty()) {
            if (passFd >= 0) {
                hubSendsWith(mHubThread, before, passFd);
            } else {
                hubSends(mHubThread, before);
            }
        }
        std::vector<uint8_t> answer = reply;
        if (answer.empty()) {
            DeliverReply d{};
            d.status = NO_ERROR;
            d.dataSize = sizeof(int32_t);
            int32_t value = 99;
            answer = makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value);
        }
        if (replyFd >= 0) {
            hubSendsWith(mHubThread, answer, replyFd);
        } else {
            hubSends(mHubThread, answer);
        }
        Parcel data, out;
        data.writeInt32(1);
        status_t err = IPCThreadState::self()->transact(handle, kCode, data, &out, 0);
        EXPECT_EQ(processWrote().type, MSG_TRANSACTION);
        mOuterReply = out.dataSize() >= sizeof(int32_t) ? out.readInt32() : 0;
        if (!before.empty()) mDeliveredAnswer = processWrote();
        return err;
    }

    // A delivered call for the recorder from `peer` (who is `pid`), with the
    // hub's flags: HUB_GRANT names the peer's `handle`.
    std::vector<uint8_t> deliveredCall(uint64_t peer, pid_t pid, int32_t handle, uint32_t hubFlags,
                                       uint32_t lane, uint32_t viaLane = 0) {
        int32_t arg = 1000;
        DeliverTxn d{};
        d.msgId = ++mMsgId;
        d.target = reinterpret_cast<uintptr_t>(mRecorder.get());
        d.callingPid = pid;
        d.callingUid = ::getuid();
        d.code = kCode;
        d.hubFlags = hubFlags;
        d.dataSize = sizeof arg;
        d.senderProc = peer;
        d.senderHandle = handle;
        d.newLane = lane;
        d.viaLane = viaLane;
        return makeFrame(MSG_DELIVER_TXN, &d, sizeof d, &arg, sizeof arg);
    }

    // The hub tells the process that `peer`'s `handle` names the recorder.
    void grant(uint64_t peer, pid_t pid, int32_t handle) {
        ASSERT_EQ(outerCall(deliveredCall(peer, pid, handle, HUB_GRANT, 0), -1), NO_ERROR);
        ASSERT_EQ(mDeliveredAnswer.type, MSG_REPLY);
    }

    // As grant(), with the serving end of a new lane from `peer`: the test's
    // end of it, or -1.
    int serveLaneFrom(uint64_t peer, pid_t pid, int32_t handle) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
        uint32_t lane = ++mLaneId;
        status_t err =
            outerCall(deliveredCall(peer, pid, handle, HUB_GRANT | HUB_LANE_END, lane), ends[1]);
        os::closeFd(ends[1]);
        EXPECT_EQ(err, NO_ERROR);
        EXPECT_EQ(mDeliveredAnswer.type, MSG_REPLY);
        auto r = mDeliveredAnswer.fixed<ReplyHeader>();
        EXPECT_EQ(r.flags & REPLY_LANE_REFUSED, 0u) << "the lane was refused";
        mLaneEnds.push_back(ends[0]);
        return ends[0];
    }

    // Gives the process's thread the calling end of a lane to `peer`, on
    // kOuterHandle: its next call there goes on it. The test's end, or -1.
    int callOnLaneTo(uint64_t peer, pid_t pid) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
        DeliverReply d{};
        d.status = NO_ERROR;
        d.dataSize = sizeof(int32_t);
        d.hubFlags = HUB_GRANTED | HUB_LANE_END;
        d.newLane = ++mLaneId;
        d.peerProc = peer;
        d.peerPid = pid;
        d.peerUid = ::getuid();
        int32_t value = 99;
        status_t err = outerCall({}, -1, makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value),
                                 ends[1]);
        os::closeFd(ends[1]);
        EXPECT_EQ(err, NO_ERROR);
        mLaneEnds.push_back(ends[0]);
        return ends[0];
    }

    // Writes a LANE_TXN as the lane's peer and reads what comes back.
    static LaneAnswer laneCall(int end, int32_t handle, int32_t arg, uint32_t flags = 0) {
        LaneTxn t{handle, kCode, flags, sizeof arg};
        auto frame = makeFrame(LANE_TXN, &t, sizeof t, &arg, sizeof arg);
        LaneAnswer a;
        if (os::writeAll(end, frame.data(), frame.size()) != 0) return a;
        return readAnswer(end);
    }
    static LaneAnswer readAnswer(int end) {
        LaneAnswer a;
        FrameReader in;
        FrameView f;
        LaneReply r;
        if (readFrame(end, &in, &f, 5000) != 1 || f.type() != LANE_REPLY || !f.fixed(&r)) return a;
        a.answered = true;
        a.status = r.status;
        if (r.dataSize == sizeof(int32_t) && f.bodySize() == sizeof r + sizeof(int32_t)) {
            std::memcpy(&a.value, f.body() + sizeof r, sizeof a.value);
        }
        return a;
    }
    // True when the other side closed the lane (within a bound that is only
    // a safety net), whatever it wrote first.
    static bool laneClosed(int end) {
        for (;;) {
            if (os::waitReadable(end, -1, 10000) == 0) return false;
            uint8_t buf[256];
            ssize_t n = os::readSome(end, buf, sizeof buf);
            if (n <= 0) return n == 0 || n == -ECONNRESET;
        }
    }

    // A pool thread of the process, connected to the test's hub: the hub's
    // end of its connection.
    int startPoolThread() {
        int pool[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pool) != 0) return -1;
        addLibraryEnd(pool[0]);
        sParkedPoolEnds.push_back(pool[1]);
        hubSends(pool[1], makeFrame(MSG_THREAD_READY, ThreadOnly{2, 0}));
        std::thread([] { IPCThreadState::self()->joinThreadPool(true); }).detach();
        FrameReader in;
        FrameView hello;
        HelloThread h{};
        EXPECT_EQ(readFrame(pool[1], &in, &hello, 5000), 1);
        EXPECT_EQ(hello.type(), MSG_HELLO_THREAD);
        EXPECT_TRUE(hello.fixed(&h) && h.looper == 1);
        return pool[1];
    }

    sp<Recorder> mRecorder = new Recorder();
    Written mDeliveredAnswer;
    int32_t mOuterReply = 0;  // the int32 the last outer call's reply carried
    std::vector<int> mLaneEnds;
    uint64_t mMsgId = 100;
    uint32_t mLaneId = 0;
};

// ---- the serving end: what a peer's handle reaches ----

TEST_F(LaneHalfTest, ALaneReachesOnlyWhatTheHubGrantedItsPeer) {
    const int x = serveLaneFrom(kPeerX, kPidX, 5);
    const int y = serveLaneFrom(kPeerY, kPidY, 7);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    struct Case {
        const char* what;
        int lane;
        int32_t handle;
        uint32_t flags;
        status_t status;
        pid_t callingPid;  // the object ran for it; 0: it did not run
    };
    const Case cases[] = {
        {"a handle granted to the lane's peer", x, 5, 0, NO_ERROR, kPidX},
        {"a handle never granted", x, 6, 0, BAD_VALUE, 0},
        {"a handle granted to another peer", x, 7, 0, BAD_VALUE, 0},
        {"that other peer's handle on its own lane", y, 7, 0, NO_ERROR, kPidY},
        {"the first peer's handle on the other lane", y, 5, 0, BAD_VALUE, 0},
        {"a one-way call, which a lane never carries", x, 5, IBinder::FLAG_ONEWAY, BAD_VALUE, 0},
        {"a negative handle", x, -5, 0, BAD_VALUE, 0},
    };
    int32_t arg = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = mRecorder->calls();
        LaneAnswer a = laneCall(c.lane, c.handle, ++arg, c.flags);
        ASSERT_TRUE(a.answered) << "the lane ended";
        EXPECT_EQ(a.status, c.status);
        if (c.callingPid != 0) {
            EXPECT_EQ(mRecorder->calls(), before + 1);
            EXPECT_EQ(mRecorder->lastArg(), arg);
            EXPECT_EQ(a.value, arg + 1);
            EXPECT_EQ(mRecorder->callingPid(), c.callingPid) << "the lane's peer is the caller";
        } else {
            EXPECT_EQ(mRecorder->calls(), before) << "the object ran";
            EXPECT_EQ(a.value, 0) << "a failure carries no data";
        }
    }
}

// ---- calls routed to a thread for a lane it does not wait on ----

// The hub hands the thread a call that says it is for the thread waiting on
// a lane, while the thread waits on a call of the hub's that has nothing to
// do with that lane: the call is refused and runs nothing, and the thread's
// own reply still reaches it.
TEST_F(LaneHalfTest, ACallNamingALaneWhileTheThreadWaitsOnTheHubIsRefused) {
    ASSERT_GE(serveLaneFrom(kPeerX, kPidX, 5), 0);
    ASSERT_GE(callOnLaneTo(kPeerX, kPidX), 0);
    // The lane the thread holds the calling end of, and one it never had.
    const uint32_t held = mLaneId;
    constexpr int32_t kUnrelatedHandle = 2;  // never granted: the call goes through the hub
    struct Case {
        const char* what;
        uint32_t viaLane;
    };
    const Case cases[] = {
        {"the lane whose calling end the thread holds", held},
        {"a lane the thread never had", held + 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = mRecorder->calls();
        const status_t err = outerCall(deliveredCall(kPeerX, kPidX, 5, 0, 0, c.viaLane), -1, {}, -1,
                                       kUnrelatedHandle);
        EXPECT_EQ(err, NO_ERROR) << "the thread's own call";
        EXPECT_EQ(mOuterReply, 99) << "the thread's own reply";
        ASSERT_EQ(mDeliveredAnswer.type, MSG_REPLY);
        EXPECT_EQ(mDeliveredAnswer.fixed<ReplyHeader>().status, PERMISSION_DENIED);
        EXPECT_EQ(mRecorder->calls(), before) << "the object ran";
    }
}

// ---- the serving end: grants revoked by the hub's pool work ----

struct RevokeCase {
    const char* name;
    uint32_t type;  // MSG_REVOKE_GRANT or MSG_FORGET_PEER
    uint64_t peer;
    int32_t handle;
    status_t onX5;  // then X's handle 5 on X's lane
    status_t onY7;  // and Y's handle 7 on Y's lane
};

void PrintTo(const RevokeCase& c, std::ostream* os) { *os << c.name; }

class LaneRevokeTest : public LaneHalfTest, public ::testing::WithParamInterface<RevokeCase> {};

TEST_P(LaneRevokeTest, PoolWorkTakesAGrantAwayAndNoOther) {
    const RevokeCase& c = GetParam();
    const int x = serveLaneFrom(kPeerX, kPidX, 5);
    const int y = serveLaneFrom(kPeerY, kPidY, 7);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    ASSERT_EQ(laneCall(x, 5, 1).status, NO_ERROR);
    const int pool = startPoolThread();
    ASSERT_GE(pool, 0);
    if (c.type == MSG_REVOKE_GRANT) {
        hubSends(pool, makeFrame(MSG_REVOKE_GRANT, RevokeGrant{c.peer, c.handle, 0}));
    } else {
        hubSends(pool, makeFrame(MSG_FORGET_PEER, ForgetPeer{c.peer, 0, 0}));
    }
    // The pool thread says it is done with the work.
    ASSERT_EQ(processWrote().type, MSG_WORK_DONE);

    const size_t before = mRecorder->calls();
    LaneAnswer onX = laneCall(x, 5, 2);
    LaneAnswer onY = laneCall(y, 7, 3);
    ASSERT_TRUE(onX.answered && onY.answered) << "a lane ended";
    EXPECT_EQ(onX.status, c.onX5);
    EXPECT_EQ(onY.status, c.onY7);
    EXPECT_EQ(mRecorder->calls(), before + (c.onX5 == NO_ERROR) + (c.onY7 == NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneRevokeTest,
    ::testing::Values(
        RevokeCase{"TheHandleRevoked", MSG_REVOKE_GRANT, kPeerX, 5, BAD_VALUE, NO_ERROR},
        RevokeCase{"AnotherPeersHandleOfTheSameNumberRevoked", MSG_REVOKE_GRANT, kPeerY, 5,
                   NO_ERROR, NO_ERROR},
        RevokeCase{"ThePeerForgotten", MSG_FORGET_PEER, kPeerX, 0, BAD_VALUE, NO_ERROR},
        RevokeCase{"AnotherPeerForgotten", MSG_FORGET_PEER, kPeerY, 0, NO_ERROR, BAD_VALUE}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the serving end: frames out of turn ----

std::vector<uint8_t> headerOnly(uint32_t size, uint32_t type) {
    std::vector<uint8_t> bytes(sizeof(FrameHeader));
    FrameHeader h{size, type};
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

TEST_F(LaneHalfTest, AFrameOutOfTurnOnAServingEndClosesThatLaneAlone) {
    int32_t arg = 0;
    LaneTxn call{5, kCode, 0, sizeof arg};
    const auto goodCall = makeFrame(LANE_TXN, &call, sizeof call, &arg, sizeof arg);
    LaneTxn lying{5, kCode, 0, 64};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool thenEnd;  // the peer closes its writing side after the bytes
    };
    // Within a frame's bound, but more than the hub lets a transaction carry.
    std::vector<uint8_t> big(kMaxTransactionData + 4, 0);
    LaneTxn tooBig{5, kCode, 0, static_cast<uint32_t>(big.size())};
    const auto overATransaction = makeFrame(LANE_TXN, &tooBig, sizeof tooBig, big.data(), big.size());
    std::vector<uint8_t> aboveTheLimit = headerOnly(kMaxFrame + 1, LANE_TXN);
    aboveTheLimit.insert(aboveTheLimit.end(), goodCall.begin() + sizeof(FrameHeader), goodCall.end());
    const Case cases[] = {
        {"a reply, with no call to answer", makeFrame(LANE_REPLY, LaneReply{NO_ERROR, 0}), false},
        {"the via-hub hint, with no call", makeFrame(LANE_VIA_HUB, LaneViaHub{0, 0}), false},
        {"an unknown type", makeFrame(999, LaneViaHub{0, 0}), false},
        {"a hub's frame", makeFrame(MSG_REVOKE_GRANT, RevokeGrant{kPeerX, 5, 0}), false},
        {"a size above the frame limit", aboveTheLimit, false},
        {"more data than a transaction carries", overATransaction, false},
        {"a size below a frame header", headerOnly(4, LANE_TXN), false},
        {"a call whose sizes do not add up",
         makeFrame(LANE_TXN, &lying, sizeof lying, &arg, sizeof arg), false},
        {"a call cut short by the end",
         std::vector<uint8_t>(goodCall.begin(), goodCall.begin() + goodCall.size() / 2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int lane = serveLaneFrom(kPeerX, kPidX, 5);
        ASSERT_GE(lane, 0);
        const size_t before = mRecorder->calls();
        ASSERT_EQ(os::writeAll(lane, c.bytes.data(), c.bytes.size()), 0);
        if (c.thenEnd) ::shutdown(lane, SHUT_WR);
        EXPECT_TRUE(laneClosed(lane)) << "the lane is still open";
        EXPECT_EQ(mRecorder->calls(), before) << "the object ran";
    }
    // The process still serves: a new lane, and the hub's path.
    const int lane = serveLaneFrom(kPeerX, kPidX, 5);
    ASSERT_GE(lane, 0);
    LaneAnswer a = laneCall(lane, 5, 8);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.status, NO_ERROR);
    EXPECT_EQ(a.value, 9);
}

// ---- a peer's shared areas, both ends ----

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

// A payload in the peer's area is taken when the area is a sealed memfd that
// holds it; any other descriptor, or one out of place, fails what waits on
// the lane (FAILED_TRANSACTION), ends the lane, runs nothing and leaves no
// descriptor and no mapping here, on a serving end and a calling end alike.
TEST_F(LaneHalfTest, AnAreaOutOfShapeEndsTheLaneAndLeavesNothingBehind) {
    constexpr size_t kSize = Lane::kAreaThreshold + 64;
    ASSERT_GE(serveLaneFrom(kPeerX, kPidX, 5), 0);

    for (const auto& c : nimbrel_test::badAreas()) {
        for (bool serving : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (serving ? ", in a call" : ", in a reply"));
            const nimbrel_test::AreasSeen areasBefore = nimbrel_test::laneAreasOf(::getpid());
            const size_t before = openDescriptors();
            const int lane = serving ? serveLaneFrom(kPeerX, kPidX, 5) : callOnLaneTo(kPeerX, kPidX);
            ASSERT_GE(lane, 0);
            std::vector<int> fds = c.fds(kSize);
            std::vector<uint8_t> frame;
            if (c.plainFrame) {
                int32_t value = 5;
                if (serving) {
                    LaneTxn t{5, kCode, 0, sizeof value};
                    frame = makeFrame(LANE_TXN, &t, sizeof t, &value, sizeof value);
                } else {
                    LaneReply r{NO_ERROR, sizeof value};
                    frame = makeFrame(LANE_REPLY, &r, sizeof r, &value, sizeof value);
                }
            } else {
                frame = serving ? nimbrel_test::areaCall(5, kCode, c.offset, kSize, c.fresh)
                                : nimbrel_test::areaReply(NO_ERROR, c.offset, kSize, c.fresh);
            }
            ASSERT_TRUE(nimbrel_test::sendWithFds(lane, frame, fds));
            nimbrel_test::closeAll(fds);
            const size_t ran = mRecorder->calls();
            if (!serving) {
                Parcel data, reply;
                data.writeInt32(2);
                EXPECT_EQ(IPCThreadState::self()->transact(kOuterHandle, kCode, data, &reply, 0),
                          FAILED_TRANSACTION);
                EXPECT_EQ(reply.dataSize(), 0u);
            }
            EXPECT_TRUE(laneClosed(lane)) << "the lane is still open";
            EXPECT_EQ(mRecorder->calls(), ran) << "the object ran";
            os::closeFd(lane);
            mLaneEnds.erase(std::find(mLaneEnds.begin(), mLaneEnds.end(), lane));
            // What came is closed, nothing is mapped (a serving end's thread
            // lets its lane go as it ends).
            nimbrel_test::AreasSeen after;
            size_t now = 0;
            for (int i = 0; i < 200; ++i) {
                after = nimbrel_test::laneAreasOf(::getpid());
                now = openDescriptors();
                if (now <= before && after.maps <= areasBefore.maps) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_LE(now, before) << "descriptors were kept";
            EXPECT_LE(after.maps, areasBefore.maps) << "an area stays mapped";
        }
    }
    // And a good one: the bytes arrive as they were (last: the lane stays
    // the thread's way to the peer).
    {
        const int lane = callOnLaneTo(kPeerX, kPidX);
        ASSERT_GE(lane, 0);
        std::vector<int> fds = nimbrel_test::goodArea(kSize);
        void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
        ASSERT_NE(at, MAP_FAILED);
        std::memset(at, 0x3c, kSize);
        int32_t first = 61;
        std::memcpy(at, &first, sizeof first);
        ASSERT_TRUE(nimbrel_test::sendWithFds(lane, nimbrel_test::areaReply(NO_ERROR, 0, kSize, true), fds));
        nimbrel_test::closeAll(fds);
        Parcel data, reply;
        data.writeInt32(1);
        ASSERT_EQ(IPCThreadState::self()->transact(kOuterHandle, kCode, data, &reply, 0), NO_ERROR);
        ASSERT_EQ(reply.dataSize(), kSize);
        EXPECT_EQ(reply.readInt32(), 61);
        const uint8_t* rest = static_cast<const uint8_t*>(reply.readInplace(kSize - 4));
        ASSERT_NE(rest, nullptr);
        EXPECT_TRUE(std::all_of(rest, rest + kSize - 4, [](uint8_t b) { return b == 0x3c; }));
        // A later reply in the same area brings no descriptor.
        std::memset(at, 0x3d, kSize);
        ASSERT_TRUE(nimbrel_test::sendWithFds(lane, nimbrel_test::areaReply(NO_ERROR, 0, kSize, false), {}));
        Parcel again;
        ASSERT_EQ(IPCThreadState::self()->transact(kOuterHandle, kCode, data, &again, 0), NO_ERROR);
        ASSERT_EQ(again.dataSize(), kSize);
        EXPECT_EQ(again.data()[kSize - 1], 0x3d);
        ::munmap(at, kSize);
    }

}

// ---- the calling end: what the peer may say while a thread waits ----

struct CallingCase {
    const char* name;
    // What the peer writes on the lane before the thread's call reads it.
    std::vector<std::vector<uint8_t>> peer;
    bool peerEnds;                // then it closes its end
    std::vector<uint8_t> hub;     // what the hub sends the waiting thread, if anything
    status_t status;              // the call's result
    int32_t value;                // and its reply's int32
    std::vector<status_t> served; // the thread's answers on the lane to the peer's calls
    bool laneStays;               // the thread's next call goes on the same lane
};

void PrintTo(const CallingCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> laneReply(status_t status, int32_t value) {
    LaneReply r{status, status == NO_ERROR ? uint32_t{sizeof value} : 0u};
    return makeFrame(LANE_REPLY, &r, sizeof r, &value, r.dataSize);
}

std::vector<uint8_t> peerCall(int32_t handle, int32_t arg, uint32_t flags = 0) {
    LaneTxn t{handle, kCode, flags, sizeof arg};
    return makeFrame(LANE_TXN, &t, sizeof t, &arg, sizeof arg);
}

// The lane ids the fixture gives out: the calling end of each case is the
// second lane of its test (the first serves the grant of X's handle 5).
constexpr uint32_t kCallingLane = 2;

std::vector<uint8_t> hubReply(uint32_t viaLane, status_t status, int32_t value) {
    DeliverReply d{};
    d.status = status;
    d.dataSize = sizeof value;
    d.viaLane = viaLane;
    return makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value);
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

std::vector<uint8_t> cut(std::vector<uint8_t> frame, size_t keep) {
    frame.resize(keep);
    return frame;
}

// The frame with its body cut to `body` bytes, its header saying so.
std::vector<uint8_t> cutBody(std::vector<uint8_t> frame, size_t body) {
    frame.resize(sizeof(FrameHeader) + body);
    const uint32_t size = static_cast<uint32_t>(frame.size());
    std::memcpy(frame.data(), &size, sizeof size);
    return frame;
}

std::vector<uint8_t> hintWithExtra() {
    LaneViaHub hint{};
    int32_t extra = 0;
    return makeFrame(LANE_VIA_HUB, &hint, sizeof hint, &extra, sizeof extra);
}

class LaneCallingEndTest : public LaneHalfTest, public ::testing::WithParamInterface<CallingCase> {};

TEST_P(LaneCallingEndTest, TheWaitingThreadTakesItsReplyAndNothingElse) {
    const CallingCase& c = GetParam();
    // X's handle 5 names the recorder here, for X's calls back on the lane.
    ASSERT_GE(serveLaneFrom(kPeerX, kPidX, 5), 0);
    const int lane = callOnLaneTo(kPeerX, kPidX);
    ASSERT_GE(lane, 0);
    for (const auto& frame : c.peer) ASSERT_EQ(os::writeAll(lane, frame.data(), frame.size()), 0);
    if (c.peerEnds) ::shutdown(lane, SHUT_WR);
    if (!c.hub.empty()) hubSends(mHubThread, c.hub);

    const size_t before = mRecorder->calls();
    Parcel data, reply;
    data.writeInt32(30);
    EXPECT_EQ(IPCThreadState::self()->transact(kOuterHandle, kCode, data, &reply, 0), c.status);
    if (c.status == NO_ERROR) {
        EXPECT_EQ(reply.readInt32(), c.value);
    }
    EXPECT_EQ(reply.dataSize() == 0, c.status != NO_ERROR) << "a failure carries no data";

    // On the lane: the thread's call, then its answers to the peer's calls.
    FrameReader in;
    FrameView f;
    LaneTxn t{};
    ASSERT_EQ(readFrame(lane, &in, &f, 5000), 1);
    ASSERT_EQ(f.type(), LANE_TXN);
    ASSERT_TRUE(f.fixed(&t));
    EXPECT_EQ(t.handle, kOuterHandle);
    EXPECT_EQ(t.code, kCode);
    size_t ran = 0;
    for (status_t expected : c.served) {
        LaneReply r{};
        ASSERT_EQ(readFrame(lane, &in, &f, 5000), 1);
        ASSERT_EQ(f.type(), LANE_REPLY);
        ASSERT_TRUE(f.fixed(&r));
        EXPECT_EQ(r.status, expected);
        ran += expected == NO_ERROR;
    }
    EXPECT_EQ(mRecorder->calls(), before + ran);
    if (ran > 0) {
        EXPECT_EQ(mRecorder->lastThread(), std::this_thread::get_id()) << "a call back runs on the waiting thread";
        EXPECT_EQ(mRecorder->callingPid(), kPidX);
    }

    Parcel again, againReply;
    again.writeInt32(31);
    if (c.laneStays) {
        // The next call goes on the lane again.
        auto next = laneReply(NO_ERROR, 77);
        ASSERT_EQ(os::writeAll(lane, next.data(), next.size()), 0);
        EXPECT_EQ(IPCThreadState::self()->transact(kOuterHandle, kCode, again, &againReply, 0), NO_ERROR);
        EXPECT_EQ(againReply.readInt32(), 77);
        ASSERT_EQ(readFrame(lane, &in, &f, 5000), 1);
        EXPECT_EQ(f.type(), LANE_TXN);
    } else {
        // The lane is gone; the hub's path is not.
        EXPECT_TRUE(laneClosed(lane));
        hubSends(mHubThread, hubReply(0, NO_ERROR, 88));
        EXPECT_EQ(IPCThreadState::self()->transact(kOuterHandle, kCode, again, &againReply, 0), NO_ERROR);
        EXPECT_EQ(againReply.readInt32(), 88);
        EXPECT_EQ(processWrote().type, MSG_TRANSACTION);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneCallingEndTest,
    ::testing::Values(
        CallingCase{"AReplyIsTheResult", {laneReply(NO_ERROR, 40)}, false, {}, NO_ERROR, 40, {}, true},
        CallingCase{"AFailureIsTheResult", {laneReply(PERMISSION_DENIED, 0)}, false, {},
                    PERMISSION_DENIED, 0, {}, true},
        CallingCase{"ACallBackOnAGrantedHandleRunsFirst",
                    {peerCall(5, 50), laneReply(NO_ERROR, 41)}, false, {}, NO_ERROR, 41,
                    {NO_ERROR}, true},
        CallingCase{"ACallBackOnAHandleNeverGrantedRunsNothing",
                    {peerCall(6, 50), laneReply(NO_ERROR, 42)}, false, {}, NO_ERROR, 42,
                    {BAD_VALUE}, true},
        CallingCase{"AOnewayCallBackRunsNothing",
                    {peerCall(5, 50, IBinder::FLAG_ONEWAY), laneReply(NO_ERROR, 43)}, false, {},
                    NO_ERROR, 43, {BAD_VALUE}, true},
        CallingCase{"TheReplyThroughTheHubAfterTheHint",
                    {makeFrame(LANE_VIA_HUB, LaneViaHub{0, 0})}, false,
                    hubReply(kCallingLane, NO_ERROR, 44), NO_ERROR, 44, {}, true},
        CallingCase{"HubRepliesForAnotherLaneOrNoneAreDropped",
                    {makeFrame(LANE_VIA_HUB, LaneViaHub{0, 0})}, false,
                    concat({hubReply(kCallingLane + 7, NO_ERROR, 45), hubReply(0, NO_ERROR, 46),
                            hubReply(kCallingLane, NO_ERROR, 47)}),
                    NO_ERROR, 47, {}, true},
        CallingCase{"TheEndOfTheLaneIsDeath", {}, true, {}, DEAD_OBJECT, 0, {}, false},
        CallingCase{"AnUnknownTypeEndsTheLane", {makeFrame(999, LaneViaHub{0, 0})}, false, {},
                    DEAD_OBJECT, 0, {}, false},
        // A frame not of its kind's size fails the call and ends the lane.
        CallingCase{"AReplyWhoseSizesDoNotAddUpEndsTheLane",
                    {makeFrame(LANE_REPLY, LaneReply{NO_ERROR, 64})}, false, {},
                    FAILED_TRANSACTION, 0, {}, false},
        CallingCase{"AReplyShorterThanItsFixedPartEndsTheLane",
                    {cutBody(laneReply(NO_ERROR, 0), sizeof(LaneReply) - 1)}, false, {},
                    FAILED_TRANSACTION, 0, {}, false},
        CallingCase{"ACallBackShorterThanItsFixedPartEndsTheLane",
                    {cutBody(peerCall(5, 50), sizeof(LaneTxn) - 1), laneReply(NO_ERROR, 49)},
                    false, {}, FAILED_TRANSACTION, 0, {}, false},
        CallingCase{"AHintLongerThanItsKindEndsTheLane",
                    {hintWithExtra()}, false,
                    hubReply(kCallingLane, NO_ERROR, 49), FAILED_TRANSACTION, 0, {}, false},
        CallingCase{"AHubReplyTooShortAfterTheHintFailsTheCall",
                    {makeFrame(LANE_VIA_HUB, LaneViaHub{0, 0})}, false,
                    concat({cutBody(hubReply(kCallingLane, NO_ERROR, 0), sizeof(DeliverReply) - 1),
                            hubReply(kCallingLane, NO_ERROR, 49)}),
                    FAILED_TRANSACTION, 0, {}, true},
        CallingCase{"ASizeAboveTheFrameLimitEndsTheLane",
                    {headerOnly(kMaxFrame + 1, 999)}, false, {}, DEAD_OBJECT, 0, {}, false},
        CallingCase{"AReplyCutShortByTheEnd", {cut(laneReply(NO_ERROR, 48), 10)}, true, {},
                    DEAD_OBJECT, 0, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- the call room ----

// The argument of a call that waits at the gate.
constexpr int32_t kGated = 77;

// A recorder whose calls of kGated wait at a gate, counting how many are
// inside at once.
class GatedRecorder : public Recorder {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        const size_t start = data.dataPosition();
        const bool gated = data.readInt32() == kGated;
        data.setDataPosition(start);
        if (gated) {
            std::unique_lock<std::mutex> lock(mLock);
            mMostInside = std::max(mMostInside, ++mInside);
            mChanged.notify_all();
            mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mOpen; });
            --mInside;
        }
        return Recorder::onTransact(code, data, reply, flags);
    }
    bool waitInside(int n, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, bound, [&] { return mInside >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    int mostInside() {
        std::lock_guard<std::mutex> lock(mLock);
        return mMostInside;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mInside = 0;
    int mMostInside = 0;
    bool mOpen = false;
};

class LaneRoomTest : public LaneHalfTest {
protected:
    LaneRoomTest() : mGate(new GatedRecorder()) { mRecorder = mGate; }
    sp<GatedRecorder> mGate;
};

// Calls on lanes are served within the pool's maximum, as pool threads'
// are: with room for one, a second lane's call waits for the first to end.
TEST_F(LaneRoomTest, LaneThreadsServeWithinThePoolMaximum) {
    processImpl().setMaxThreads(1);
    ASSERT_EQ(processWrote().type, static_cast<uint32_t>(MSG_SET_MAX_THREADS));
    const int x = serveLaneFrom(kPeerX, kPidX, 5);
    const int y = serveLaneFrom(kPeerY, kPidY, 7);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    for (auto [end, handle] : {std::pair{x, 5}, std::pair{y, 7}}) {
        int32_t arg = kGated;
        LaneTxn t{handle, kCode, 0, sizeof arg};
        auto frame = makeFrame(LANE_TXN, &t, sizeof t, &arg, sizeof arg);
        ASSERT_EQ(os::writeAll(end, frame.data(), frame.size()), 0);
    }
    ASSERT_TRUE(mGate->waitInside(1, std::chrono::milliseconds(5000)));
    // A second call let in would be inside well within this.
    EXPECT_FALSE(mGate->waitInside(2, std::chrono::milliseconds(300)));
    mGate->open();
    EXPECT_TRUE(readAnswer(x).answered);
    EXPECT_TRUE(readAnswer(y).answered);
    EXPECT_EQ(mGate->mostInside(), 1) << "two calls served at once with room for one";
    processImpl().setMaxThreads(15);
}
