// The process half's lane modules driven alone: a Lane's conversation, one
// transition per frame kind in each turn, and what it writes; the
// GrantTable's grants, granted handles and serving ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/Parcel.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "Frames.h"
#include "GrantTable.h"
#include "HubDriver.h"
#include "Greeting.h"
#include "Internal.h"
#include "Lane.h"
#include "LaneAreas.h"
#include "Os.h"

using namespace android;
using namespace hostbinder;

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = Lane::Received::Kind;
using Turn = Lane::Turn;

Bytes txnFrame(int32_t handle, uint32_t dataSize) {
    LaneTxn t{};
    t.handle = handle;
    t.code = 0x10;
    t.dataSize = dataSize;
    Bytes data(dataSize, 0x22), out;
    LaneTxnFrame::build(&out, t, data.data());
    return out;
}

Bytes replyFrame(int32_t status, uint32_t dataSize, size_t extra = 0) {
    LaneReply r{};
    r.status = status;
    r.dataSize = dataSize;
    Bytes data(dataSize, 0x33), out;
    LaneReplyFrame::build(&out, r, data.data());
    out.resize(out.size() + extra, 0);
    uint32_t size = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &size, sizeof size);
    return out;
}

Bytes viaHubFrame() { return LaneViaHubFrame::encode(LaneViaHub{}); }

Bytes unknownFrame() { return makeFrame(0x7777, LaneViaHub{}); }

// Where the conversation stands when the frame comes.
enum class Start {
    ServingIdle,      // a serving end between calls
    ServingInCall,    // a serving end in a call it has not answered
    CallingIdle,      // a calling end with no call on it
    Calling,          // a call written, its reply awaited
    CallingViaHub,    // ... and the peer said the reply may come through the hub
};

// Whether the thread reading the lane can hear the hub.
enum class Hub { Reachable, Unreachable };
// What is left of the lane after the frame.
enum class After { Ended, Idle, InTurn };

struct TurnCase {
    const char* name;
    Start start;
    Bytes frame;
    Hub hub;
    Kind got;
    After after;
    Turn turn;  // After::InTurn: the innermost turn
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class LaneTurnTest : public ::testing::TestWithParam<TurnCase> {
protected:
    void SetUp() override { ASSERT_EQ(os::socketPair(&mOurs, &mPeer), 0); }
    void TearDown() override { os::closeFd(mPeer); }

    // Where a serving end is given back.
    GrantTable mTable;

    std::shared_ptr<Lane> laneAt(Start start) {
        const bool serving = start == Start::ServingIdle || start == Start::ServingInCall;
        auto lane = std::make_shared<Lane>(mOurs, 3, 9, 100, 200, 1, serving ? &mTable : nullptr);
        Bytes out;
        Parcel data;
        data.writeInt32(7);
        switch (start) {
            case Start::ServingIdle:
            case Start::CallingIdle:
                break;
            case Start::ServingInCall:
                EXPECT_EQ(receive(*lane, txnFrame(5, 4), false).kind, Kind::Call);
                break;
            case Start::Calling:
                EXPECT_TRUE(lane->writeCall(5, 0x10, 0, data, &out));
                break;
            case Start::CallingViaHub:
                EXPECT_TRUE(lane->writeCall(5, 0x10, 0, data, &out));
                EXPECT_EQ(receive(*lane, viaHubFrame(), true).kind, Kind::ViaHub);
                break;
        }
        return lane;
    }

    static Lane::Received receive(Lane& lane, const Bytes& frame, bool hub) {
        FrameView view{frame.data(), frame.size()};
        return lane.receive(view, hub);
    }

    int mOurs = -1;
    int mPeer = -1;
};

TEST_P(LaneTurnTest, EachFrameIsOneTransitionAndOutOfTurnEndsTheLane) {
    const TurnCase& c = GetParam();
    auto lane = laneAt(c.start);
    ASSERT_FALSE(lane->dead());
    Lane::Received got = receive(*lane, c.frame, c.hub == Hub::Reachable);
    EXPECT_EQ(got.kind, c.got);
    EXPECT_EQ(lane->dead(), c.after == After::Ended);
    if (c.after != After::Ended) {
        EXPECT_EQ(lane->idle(), c.after == After::Idle);
    }
    if (c.after == After::InTurn) {
        EXPECT_TRUE(lane->inTurn(c.turn));
    }
    lane->end();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneTurnTest,
    ::testing::Values(
        TurnCase{"ServingIdleTakesACall", Start::ServingIdle, txnFrame(5, 4),
                 Hub::Unreachable, Kind::Call, After::InTurn, Turn::Serving},
        TurnCase{"ServingIdleRefusesAReply", Start::ServingIdle, replyFrame(0, 4),
                 Hub::Unreachable, Kind::Broken, After::Ended, Turn::Serving},
        TurnCase{"ServingIdleRefusesTheHint", Start::ServingIdle, viaHubFrame(),
                 Hub::Reachable, Kind::Broken, After::Ended, Turn::Serving},
        TurnCase{"ServingInACallRefusesAnotherCall", Start::ServingInCall, txnFrame(5, 0),
                 Hub::Unreachable, Kind::Broken, After::Ended, Turn::Serving},
        TurnCase{"CallingIdleRefusesAReply", Start::CallingIdle, replyFrame(0, 0),
                 Hub::Unreachable, Kind::Broken, After::Ended, Turn::Serving},
        // No call of its own on it: a call there is not for this thread to take.
        TurnCase{"CallingIdleRefusesACall", Start::CallingIdle, txnFrame(5, 4),
                 Hub::Reachable, Kind::Broken, After::Ended, Turn::Serving},
        TurnCase{"CallingTakesItsReply", Start::Calling, replyFrame(0, 4),
                 Hub::Unreachable, Kind::Reply, After::Idle, Turn::Serving},
        TurnCase{"CallingTakesANestedCall", Start::Calling, txnFrame(5, 4),
                 Hub::Unreachable, Kind::Call, After::InTurn, Turn::Serving},
        TurnCase{"CallingTakesTheHintWithAHub", Start::Calling, viaHubFrame(),
                 Hub::Reachable, Kind::ViaHub, After::InTurn, Turn::CallingViaHub},
        TurnCase{"CallingWithoutAHubRefusesTheHint", Start::Calling, viaHubFrame(),
                 Hub::Unreachable, Kind::Broken, After::Ended, Turn::Serving},
        TurnCase{"ViaHubStillTakesTheReplyOnTheLane", Start::CallingViaHub, replyFrame(0, 0),
                 Hub::Reachable, Kind::Reply, After::Idle, Turn::Serving},
        TurnCase{"ViaHubTakesTheHintAgain", Start::CallingViaHub, viaHubFrame(),
                 Hub::Reachable, Kind::ViaHub, After::InTurn, Turn::CallingViaHub},
        TurnCase{"AReplyWhoseSizesDoNotAddUp", Start::Calling, replyFrame(0, 4, 1),
                 Hub::Unreachable, Kind::Malformed, After::Ended, Turn::Serving},
        TurnCase{"AReplyAboveATransaction", Start::Calling, replyFrame(0, kMaxTransactionData + 1),
                 Hub::Unreachable, Kind::Malformed, After::Ended, Turn::Serving},
        TurnCase{"AnUnknownKind", Start::Calling, unknownFrame(),
                 Hub::Reachable, Kind::Broken, After::Ended, Turn::Serving}),
    [](const auto& info) { return std::string(info.param.name); });

// What the peer reads of a lane's writes.
class LaneWritesTest : public LaneTurnTest {
protected:
    uint32_t peerReads(Bytes* body) {
        FrameView frame;
        if (readFrame(mPeer, &mPeerIn, &frame, 5000) != 1) return 0;
        body->assign(frame.body(), frame.body() + frame.bodySize());
        return frame.type();
    }
    bool peerHasNothing() { return os::waitReadable(mPeer, -1, 0) == 0 && mPeerIn.pending() == 0; }
    FrameReader mPeerIn;
};

TEST_F(LaneWritesTest, ACallItsHintOnceAndItsReplyReachThePeerAsFramesOfTheirTurns) {
    auto lane = laneAt(Start::ServingIdle);
    Lane::Received call = receive(*lane, txnFrame(5, 0), false);
    ASSERT_EQ(call.kind, Kind::Call);
    // Inside the call: back on the lane, then the hint, said once.
    Parcel data;
    data.writeInt32(41);
    Bytes out, body;
    ASSERT_TRUE(lane->writeCall(6, 0x11, 0, data, &out));
    ASSERT_EQ(peerReads(&body), LANE_TXN);
    LaneTxn t;
    std::memcpy(&t, body.data(), sizeof t);
    EXPECT_EQ(t.handle, 6);
    EXPECT_EQ(t.code, 0x11u);
    EXPECT_EQ(t.dataSize, data.dataSize());
    EXPECT_EQ(receive(*lane, replyFrame(0, 0), false).kind, Kind::Reply);
    EXPECT_TRUE(lane->inTurn(Turn::Serving));

    EXPECT_TRUE(lane->announceViaHub());
    EXPECT_TRUE(lane->announceViaHub());
    ASSERT_EQ(peerReads(&body), LANE_VIA_HUB);
    EXPECT_TRUE(peerHasNothing()) << "the hint is said once per call";

    Parcel reply;
    reply.writeInt32(42);
    ASSERT_TRUE(lane->writeReply(NO_ERROR, &reply, &out));
    ASSERT_EQ(peerReads(&body), LANE_REPLY);
    LaneReply r;
    std::memcpy(&r, body.data(), sizeof r);
    EXPECT_EQ(r.status, NO_ERROR);
    ASSERT_EQ(r.dataSize, reply.dataSize());
    int32_t value;
    std::memcpy(&value, body.data() + sizeof r, sizeof value);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(lane->idle());

    // A peer gone: the next write ends the lane and says so.
    os::closeFd(mPeer);
    mPeer = -1;
    ASSERT_EQ(receive(*lane, txnFrame(5, 0), false).kind, Kind::Call);
    EXPECT_FALSE(lane->writeReply(NO_ERROR, &reply, &out));
    EXPECT_TRUE(lane->dead());
}

// A serving end takes one call per reply its peer has read: a call sent
// before the last reply was read (pipelined, as no waiting caller can) ends
// the lane; the same call after the reply was read is taken.
TEST_F(LaneWritesTest, ACallSentBeforeTheLastReplyWasReadEndsTheLane) {
    Bytes out, body;
    Parcel reply;
    reply.writeInt32(42);
    for (bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "the reply read first" : "the reply unread");
        if (!readFirst) SetUp();
        auto lane = laneAt(Start::ServingIdle);
        ASSERT_EQ(receive(*lane, txnFrame(5, 0), false).kind, Kind::Call);
        ASSERT_TRUE(lane->writeReply(NO_ERROR, &reply, &out));
        if (readFirst) {
            ASSERT_EQ(peerReads(&body), LANE_REPLY);
        }
        EXPECT_EQ(receive(*lane, txnFrame(5, 0), false).kind, readFirst ? Kind::Call : Kind::Broken);
        EXPECT_EQ(lane->dead(), !readFirst);
        lane->end();
        TearDown();
        mPeer = -1;
        mPeerIn = FrameReader();
    }
}

// A caller that reads nothing cannot hold a serving thread in its reply:
// the write gives up within its bound and ends the lane.
TEST_F(LaneWritesTest, AReplyTheCallerDoesNotReadEndsTheLane) {
    auto lane = laneAt(Start::ServingIdle);
    ASSERT_EQ(receive(*lane, txnFrame(5, 0), false).kind, Kind::Call);
    Parcel reply;
    std::vector<uint8_t> big(kMaxTransactionData, 0x44);
    reply.write(big.data(), big.size());
    // A large reply goes in the area with a small frame: the socket is
    // filled first, as a caller that reads nothing leaves it.
    const std::vector<uint8_t> chunk(4096, 0x11);
    while (::send(mOurs, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    Bytes out;
    EXPECT_FALSE(lane->writeReply(NO_ERROR, &reply, &out));
    EXPECT_TRUE(lane->dead());
}

// The process's bound on the bytes of areas mapped: lanes take areas up to
// it, past it their large frames take the socket, and an area's bytes come
// back when its lane ends, for the next lane's.
TEST(LaneAreaBoundTest, PastTheProcessBoundLargeFramesTakeTheSocket) {
    Parcel big;
    const std::vector<uint8_t> bytes(kMaxTransactionData, 0x27);
    big.write(bytes.data(), bytes.size());
    const size_t start = Lane::areaBytesMapped();
    const size_t room = (Lane::kMaxAreaBytes - start) / Lane::kMaxAreaSize;
    struct Held {
        std::shared_ptr<Lane> lane;
        int peer;
    };
    std::vector<Held> held;
    // One large call on a new lane: the kind of frame its peer reads.
    auto callOnANewLane = [&]() -> uint32_t {
        int ours = -1, peer = -1;
        if (os::socketPair(&ours, &peer) != 0) return 0;
        auto lane = std::make_shared<Lane>(ours, static_cast<uint32_t>(held.size() + 1), 9, 100,
                                           200, 1, nullptr);
        held.push_back({lane, peer});
        bool written = false;
        std::thread writer([&] {
            Bytes out;
            written = lane->writeCall(5, 0x10, 0, big, &out);
        });
        FrameReader in;
        FrameView frame;
        const int got = readFrame(peer, &in, &frame, 10000);
        const uint32_t type = got == 1 ? frame.type() : 0;
        writer.join();
        return written ? type : 0;
    };
    for (size_t i = 0; i < room; ++i) {
        SCOPED_TRACE("lane " + std::to_string(i));
        EXPECT_EQ(callOnANewLane(), LANE_TXN_AREA);
    }
    EXPECT_LE(Lane::areaBytesMapped(), Lane::kMaxAreaBytes);
    EXPECT_EQ(callOnANewLane(), LANE_TXN) << "past the bound, the socket";
    EXPECT_EQ(callOnANewLane(), LANE_TXN);
    {
        // A peer's area past the bound is read with pread, not mapped: its
        // payload arrives the same.
        int ours = -1, peer = -1;
        ASSERT_EQ(os::socketPair(&ours, &peer), 0);
        Lane rx(ours, 99, 9, 100, 200, 1, nullptr);
        Parcel small;
        small.writeInt32(1);
        Bytes out;
        ASSERT_TRUE(rx.writeCall(5, 0x10, 0, small, &out));
        FrameReader in;
        FrameView call;
        ASSERT_EQ(readFrame(peer, &in, &call, 5000), 1);
        const int area = nimbrel_test::memfdArea(kMaxTransactionData, nimbrel_test::kGoodSeals);
        ASSERT_GE(area, 0);
        std::vector<uint8_t> pattern(kMaxTransactionData);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 1);
        ASSERT_EQ(::pwrite(area, pattern.data(), pattern.size(), 0),
                  static_cast<ssize_t>(pattern.size()));
        ASSERT_TRUE(nimbrel_test::sendWithFds(
            peer, nimbrel_test::areaReply(NO_ERROR, 0, kMaxTransactionData, true), {area}));
        ::close(area);
        FrameView frame;
        ASSERT_EQ(rx.read(&frame), 1);
        const size_t mapped = Lane::areaBytesMapped();
        Lane::Received got = rx.receive(frame, false);
        ASSERT_EQ(got.kind, Lane::Received::Reply);
        EXPECT_TRUE(got.inArea);
        EXPECT_EQ(got.data, nullptr) << "mapped past the bound";
        EXPECT_EQ(Lane::areaBytesMapped(), mapped);
        Parcel reply;
        rx.copyOut(got, reply);
        ASSERT_EQ(reply.dataSize(), pattern.size());
        EXPECT_EQ(std::memcmp(reply.data(), pattern.data(), pattern.size()), 0);
        rx.end();
        os::closeFd(peer);
    }
    for (Held& h : held) {
        h.lane->end();
        os::closeFd(h.peer);
    }
    EXPECT_EQ(Lane::areaBytesMapped(), start) << "the ended lanes kept their areas' bytes";
    held.clear();
    EXPECT_EQ(callOnANewLane(), LANE_TXN_AREA) << "the bytes given back serve a new lane";
    for (Held& h : held) {
        h.lane->end();
        os::closeFd(h.peer);
    }
}

// Grants as the hub gives them and takes them away.
TEST(GrantTableTest, AGrantNamesItsObjectForItsPeerAndHubOnly) {
    GrantTable grants;
    sp<BBinder> a = new BBinder(), b = new BBinder();
    grants.grant(1, 5, a, 1, 1);
    grants.grant(2, 5, b, 1, 1);
    grants.grant(1, 6, b, 2, 1);  // of a hub not in use: dropped

    struct Lookup {
        uint64_t peer;
        int32_t handle;
        uint64_t generation;
        BBinder* expected;
    };
    for (const Lookup& l : {Lookup{1, 5, 1, a.get()}, Lookup{2, 5, 1, b.get()},
                            Lookup{1, 6, 1, nullptr}, Lookup{3, 5, 1, nullptr},
                            Lookup{1, 5, 2, nullptr}}) {
        EXPECT_EQ(grants.granted(l.peer, l.handle, l.generation).get(), l.expected)
            << "peer " << l.peer << " handle " << l.handle << " generation " << l.generation;
    }

    grants.grant(1, 7, b, 1, 1);
    grants.revoke(1, 5);
    EXPECT_EQ(grants.granted(1, 5, 1), nullptr) << "revoked";
    EXPECT_EQ(grants.granted(1, 7, 1), b) << "a revocation takes one grant";
    grants.forgetPeer(1);
    EXPECT_EQ(grants.granted(1, 7, 1), nullptr) << "a peer gone takes all of its own";
    EXPECT_EQ(grants.granted(2, 5, 1), b) << "and no other peer's";

    // A grant keeps nothing alive.
    wp<BBinder> weak = b;
    b.clear();
    EXPECT_EQ(grants.granted(2, 5, 1), nullptr);
    EXPECT_EQ(weak.promote(), nullptr);

    // The first word of a new hub starts the tables again.
    grants.grant(4, 1, a, 2, 2);
    EXPECT_EQ(grants.granted(4, 1, 2), a);
    EXPECT_EQ(grants.granted(1, 5, 1), nullptr);
}

// A thread's last grant found is taken again without the table only while
// the table has not changed: each way a grant goes, it goes for it too.
TEST(GrantTableTest, ALastGrantFoundGoesWithTheGrant) {
    struct Change {
        const char* name;
        void (*apply)(GrantTable&);
    };
    for (const Change& c : {Change{"revoked", [](GrantTable& g) { g.revoke(1, 5); }},
                            Change{"its peer gone", [](GrantTable& g) { g.forgetPeer(1); }},
                            Change{"its hub gone", [](GrantTable& g) { g.reset(); }},
                            Change{"a new hub", [](GrantTable& g) {
                                       g.grant(2, 1, new BBinder(), 2, 2);
                                   }}}) {
        SCOPED_TRACE(c.name);
        GrantTable grants;
        sp<BBinder> a = new BBinder();
        GrantTable::Found last;
        grants.grant(1, 5, a, 1, 1);
        EXPECT_EQ(grants.granted(1, 5, 1, &last), a);
        EXPECT_EQ(grants.granted(1, 5, 1, &last), a) << "found again";
        EXPECT_EQ(grants.granted(1, 6, 1, &last), nullptr) << "another handle is looked up";
        EXPECT_EQ(grants.granted(1, 5, 1, &last), a);
        c.apply(grants);
        EXPECT_EQ(grants.granted(1, 5, 1, &last), nullptr);
    }
}

TEST(GrantTableTest, AGrantedHandleIsOfOneHubAndGoesWithItsProxy) {
    GrantTable grants;
    grants.noteGranted(8, 42, 1, 1);
    grants.noteGranted(9, 43, 2, 1);  // of a hub not in use: dropped
    EXPECT_EQ(grants.grantedIn(8, 1), 42u);
    EXPECT_EQ(grants.grantedIn(9, 1), 0u);
    EXPECT_EQ(grants.grantedIn(8, 2), 0u);
    grants.handleGone(8, 2);
    EXPECT_EQ(grants.grantedIn(8, 1), 42u) << "a proxy of another hub says nothing of this one";
    grants.handleGone(8, 1);
    EXPECT_EQ(grants.grantedIn(8, 1), 0u);
}

TEST(GrantTableTest, ServingEndsAreTakenForTheHubInUseAndShutDownWithIt) {
    GrantTable grants;
    int stale[2], kept[2];
    ASSERT_EQ(os::socketPair(&stale[0], &stale[1]), 0);
    ASSERT_EQ(os::socketPair(&kept[0], &kept[1]), 0);
    EXPECT_FALSE(grants.acceptServing(stale[0], 7, 2, 1));
    EXPECT_TRUE(os::waitReadable(stale[1], -1, 1000) & 1) << "refused, and closed";
    char byte;
    EXPECT_EQ(::read(stale[1], &byte, 1), 0);

    ASSERT_TRUE(grants.acceptServing(kept[0], 7, 1, 1));
    EXPECT_EQ(grants.servingCount(), 1u);
    grants.reset();
    // Shut down, not closed: its thread reads the end, then gives it back.
    EXPECT_EQ(::read(kept[0], &byte, 1), 0);
    int fd = kept[0];
    grants.servingEnded(&fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(grants.servingCount(), 0u);
    os::closeFd(stale[1]);
    os::closeFd(kept[1]);
}

// One peer's threads get serving ends up to the bound, and another peer's
// are still taken: one client cannot make this process start thousands of
// threads, nor keep others off the lanes.
TEST(GrantTableTest, OnePeerGetsNoMoreServingEndsThanTheBound) {
    GrantTable grants;
    std::vector<int> others;
    auto offer = [&](uint64_t peer) {
        int pair[2];
        if (os::socketPair(&pair[0], &pair[1]) != 0) return false;
        others.push_back(pair[1]);
        bool taken = grants.acceptServing(pair[0], peer, 1, 1);
        if (taken) others.push_back(pair[0]);
        return taken;
    };
    for (size_t i = 0; i < GrantTable::kMaxServingPerPeer; ++i) ASSERT_TRUE(offer(7)) << i;
    EXPECT_FALSE(offer(7)) << "past the bound";
    EXPECT_TRUE(offer(8)) << "another peer";
    int first = others[1];
    grants.servingEnded(&first);
    others[1] = -1;
    EXPECT_TRUE(offer(7)) << "once one of its ends went";
    // Each given back (and closed), and the callers' ends closed.
    for (int fd : others) {
        if (fd >= 0) grants.servingEnded(&fd);
    }
}

// The calls a process serves at once: a lane thread waits for room while
// the pool's bound is taken, and the end of a call lets it in, however the
// two meet.
TEST(ServingRoomTest, TheEndOfACallLetsAWaitingLaneThreadIn) {
    ProcessStateImpl& ps = processImpl();
    processDriver();  // the hub's, made on first use
    HubProcessDriver& hub = hubProcess();
    ps.setMaxThreads(1);
    for (int round = 0; round < 200; ++round) {
        hub.takeCallRoom(false);  // a pool thread's call holds the one room
        std::atomic<bool> in{false};
        std::thread lane([&] {
            hub.takeCallRoom(true);
            in = true;
            hub.giveCallRoom();
        });
        if (round % 2 == 0) std::this_thread::yield();
        hub.giveCallRoom();
        bool seen = false;
        for (int i = 0; i < 5000 && !(seen = in.load()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!seen) {
            lane.detach();  // still waiting: the room it was given went unheard
            FAIL() << "round " << round << ": the lane thread was never let in";
        }
        lane.join();
    }
    ps.setMaxThreads(15);
}

}  // namespace
