// The hub's rules for lanes as tables, over its core with scripted processes
// and fake channels: which call brings a grant and a lane, what the reply
// hands the caller, which claims reach the thread at a lane's other end,
// who may greet as a lane's serving thread, when grants are revoked, and
// what goes with a thread or a process.
#include <gtest/gtest.h>

#include <ScriptedHub.h>

#include "HubRuleProcs.h"

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace hostbinder;
using namespace hostbinder::scripted;
using namespace hostbinder::hubrules;

namespace {

// ---- the offer: a grant and a lane with a call ----

// What a delivered call brings, by name in each row.
enum Brings : unsigned {
    kNothing = 0,
    kGrant = 1u << 0,  // HUB_GRANT with senderHandle
    kLane = 1u << 1,   // HUB_LANE_END with the serving end
};
enum class Call { TwoWay, OneWay };

struct OfferCase {
    const char* name;
    void (*before)(Procs&);
    int from;
    uint32_t thread;
    int to;
    Call call;
    unsigned brings;
    bool grant() const { return (brings & kGrant) != 0; }
    bool lane() const { return (brings & kLane) != 0; }
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class OfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferTest, AThreadsFirstTwoWayCallToAPoolBringsTheGrantAndTheServingEnd) {
    const OfferCase& c = GetParam();
    Procs p;
    c.before(p);
    std::set<int> heldBefore = p.hub().heldDescriptors();
    int32_t h = p.handle(c.from, c.to);
    p[c.from].call(c.thread, h, 7, {}, c.call == Call::OneWay ? kTxnFlagOneway : 0);
    Procs::Got got = p.callIn(c.to);
    ASSERT_EQ(got.count, 1);
    const Delivered& call = got.txn;
    EXPECT_EQ(call.code, 7u);
    EXPECT_EQ(call.senderProc, p[c.from].procId());
    EXPECT_EQ(has(call.hubFlags, HUB_GRANT), c.grant());
    EXPECT_EQ(call.senderHandle, c.grant() ? h : 0);
    EXPECT_EQ(has(call.hubFlags, HUB_LANE_END), c.lane());
    EXPECT_EQ(call.newLane != 0, c.lane());
    EXPECT_EQ(call.fd >= 0, c.lane());
    // The hub keeps the caller's end until the reply, and nothing else.
    std::set<int> held = heldBefore;
    if (c.lane()) held.insert(p.hub().otherEnd(call.fd));
    EXPECT_EQ(p.hub().heldDescriptors(), held);
}

void nothing(Procs&) {}
void laneFromAToB(Procs& p) { p.openLane(A, kCaller, B); }
void noChannels(Procs& p) { p.hub().makeChannels(false); }
// D has no pool: it is only called back while it waits in a call of its own.
void poolLessDCallsA(Procs& p) {
    ASSERT_EQ(p.add(false), D);
    p[D].call(kCaller, p.handle(D, A), 1);
    ASSERT_EQ(p.callIn(A).thread, kPool);
}
// A's call to B is offered a lane; B calls A back, and A calls B again
// from inside the callback, with the first offer still out.
void offerOutAndInACallback(Procs& p) {
    p[A].call(kCaller, p.handle(A, B), 1);
    ASSERT_TRUE(has(p[B].receivedOne(kPool).hubFlags, HUB_LANE_END));
    p[B].call(kPool, p.handle(B, A), 2);
    ASSERT_EQ(p.callIn(A).thread, kCaller);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfferTest,
    ::testing::Values(
        OfferCase{"FirstTwoWayCall", nothing, A, kCaller, B, Call::TwoWay, kGrant | kLane},
        OfferCase{"SecondCallOfTheThreadWithItsLane", laneFromAToB, A, kCaller, B, Call::TwoWay,
                  kNothing},
        OfferCase{"AnotherThreadOnAGrantedHandle", laneFromAToB, A, kPool, B, Call::TwoWay, kLane},
        OfferCase{"OneWayCall", nothing, A, kCaller, B, Call::OneWay, kNothing},
        OfferCase{"ProcessWithoutPoolThreads", poolLessDCallsA, A, kPool, D, Call::TwoWay,
                  kNothing},
        OfferCase{"FromALanesServingThread", laneFromAToB, B, kServing, C, Call::TwoWay, kGrant},
        OfferCase{"WhileTheThreadsOfferIsOut", offerOutAndInACallback, A, kCaller, B,
                  Call::TwoWay, kNothing},
        OfferCase{"HubWithoutChannels", noChannels, A, kCaller, B, Call::TwoWay, kGrant}),
    caseName<OfferCase>);

TEST(LaneBoundTest, AThreadHasOneLanePerProcessUpToTheBoundAndAServersDeathFreesOne) {
    Procs p;
    std::vector<int> servers{B, C};
    while (servers.size() < kMaxLanesPerThread + 1) servers.push_back(p.add(true));
    for (size_t i = 0; i < kMaxLanesPerThread; ++i) p.openLane(A, kCaller, servers[i]);

    int last = servers.back();
    p[A].call(kCaller, p.handle(A, last), 1);
    Delivered call = p[last].receivedOne(kPool);
    EXPECT_FALSE(has(call.hubFlags, HUB_LANE_END)) << "a lane past the bound";
    EXPECT_TRUE(has(call.hubFlags, HUB_GRANT));
    p[last].reply(kPool);
    EXPECT_EQ(p[A].receivedOne(kCaller).fd, -1);

    // The bound is the thread's: another thread of A still gets a lane there.
    p[A].call(kPool, p.handle(A, last), 2);
    EXPECT_TRUE(has(p[last].receivedOne(kPool).hubFlags, HUB_LANE_END));
    p[last].reply(kPool);
    EXPECT_GE(p[A].receivedOne(kPool).fd, 0);

    // A server that dies takes its lane along: the room is free again.
    p[B].die();
    p[A].call(kCaller, p.handle(A, last), 3);
    EXPECT_TRUE(has(p[last].receivedOne(kPool).hubFlags, HUB_LANE_END));
    p[last].reply(kPool);
    EXPECT_TRUE(has(p[A].receivedOne(kCaller).hubFlags, HUB_LANE_END));
    EXPECT_TRUE(p.hub().heldDescriptors().empty());
}

// ---- when callers hear that a handle is granted ----

// Two threads of A call B's object at once; B has two pool threads and
// answers the call without the grant first. That reply must not say the
// handle is granted: B has not taken the grant yet, and a lane call on the
// handle would find nothing.
TEST(GrantTest, CallersHearOfAGrantOnlyOnceTheCallThatCarriedItIsAnswered) {
    Procs p;
    constexpr uint32_t kSecondPool = 4;
    ASSERT_TRUE(p[B].connectThread(kSecondPool, true));
    const int32_t h = p.handle(A, B);
    p[A].call(kCaller, h, 1);
    p[A].call(kPool, h, 2);
    Delivered first = p[B].receivedOne(kPool);
    Delivered second = p[B].receivedOne(kSecondPool);
    ASSERT_EQ(first.code, 1u);
    ASSERT_EQ(second.code, 2u);
    EXPECT_TRUE(has(first.hubFlags, HUB_GRANT));
    EXPECT_FALSE(has(second.hubFlags, HUB_GRANT));

    p[B].reply(kSecondPool);
    Delivered overtaking = p[A].receivedOne(kPool);
    ASSERT_EQ(overtaking.type, MSG_DELIVER_REPLY);
    EXPECT_FALSE(has(overtaking.hubFlags, HUB_GRANTED)) << "told before B took the grant";

    p[B].reply(kPool);
    Delivered carrying = p[A].receivedOne(kCaller);
    EXPECT_TRUE(has(carrying.hubFlags, HUB_GRANTED));
    EXPECT_EQ(carrying.peerProc, p[B].procId());

    // From then on every reply on the handle says so, and none grants again.
    p[A].call(kPool, h, 3);
    Delivered third = p.callIn(B).txn;
    EXPECT_FALSE(has(third.hubFlags, HUB_GRANT));
    p[B].reply(kPool);
    EXPECT_TRUE(has(p[A].receivedOne(kPool).hubFlags, HUB_GRANTED));
}

// The call that carried the grant ends unanswered: B may never have taken
// it, so the next call carries it again, and only its answer tells A.
TEST(GrantTest, AGrantWhoseCallWasNeverAnsweredIsOfferedAgain) {
    Procs p;
    constexpr uint32_t kSecondPool = 4;
    ASSERT_TRUE(p[B].connectThread(kSecondPool, true));
    const int32_t h = p.handle(A, B);
    p[A].call(kCaller, h, 1);
    Procs::Got got = p.callIn(B);
    ASSERT_TRUE(has(got.txn.hubFlags, HUB_GRANT));
    p[B].endThread(got.thread);
    Delivered failed = p[A].receivedOne(kCaller);
    EXPECT_EQ(Status{failed.status}, Status{kStatusDeadObject});
    EXPECT_FALSE(has(failed.hubFlags, HUB_GRANTED));

    p[A].call(kCaller, h, 2);
    got = p.callIn(B);
    EXPECT_TRUE(has(got.txn.hubFlags, HUB_GRANT)) << "the grant was not offered again";
    EXPECT_EQ(got.txn.senderHandle, h);
    p[B].reply(got.thread);
    EXPECT_TRUE(has(p[A].receivedOne(kCaller).hubFlags, HUB_GRANTED));
}

// ---- the reply to an offered call ----

enum class Answer {
    Accepts,            // B replies and keeps its end
    Refuses,            // B replies with REPLY_LANE_REFUSED
    Fails,              // B replies with an error status
    ServerDies,         // B dies while it serves the call
    ServingThreadEnds,  // B's thread that serves the call ends
    ServerDiesInCallback,  // B dies while A serves B's callback
    CallerThreadEnds,   // A's calling thread ends while it waits
    CallerDies,         // A dies while it waits
};

constexpr int32_t kNoReply = 1;  // the caller is gone: there is no reply to see

// What the reply tells the caller, by name in each row.
enum Tells : unsigned {
    kNone = 0,
    kGranted = 1u << 0,    // HUB_GRANTED with peerProc
    kLaneGiven = 1u << 1,  // HUB_LANE_END with the caller's end
};

struct ReplyCase {
    const char* name;
    Answer answer;
    int32_t status;  // of the reply A sees
    unsigned tells;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class OfferReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(OfferReplyTest, TheCallerGetsItsEndOnlyWhenTheServerKeptItsOwnElseTheHubClosesIt) {
    const ReplyCase& c = GetParam();
    const bool granted = (c.tells & kGranted) != 0;
    const bool laneGiven = (c.tells & kLaneGiven) != 0;
    Procs p;
    p[A].call(kCaller, p.handle(A, B), 1);
    Delivered offer = p[B].receivedOne(kPool);
    ASSERT_TRUE(has(offer.hubFlags, HUB_LANE_END));
    ASSERT_GE(offer.fd, 0);
    const int callerEnd = p.hub().otherEnd(offer.fd);
    ASSERT_EQ(p.hub().heldDescriptors(), std::set<int>{callerEnd});

    switch (c.answer) {
        case Answer::Accepts: p[B].reply(kPool); break;
        case Answer::Refuses: p[B].reply(kPool, kStatusOk, {}, REPLY_LANE_REFUSED); break;
        case Answer::Fails: p[B].reply(kPool, kStatusUnknownTransaction); break;
        case Answer::ServerDies: p[B].die(); break;
        case Answer::ServingThreadEnds: p[B].endThread(kPool); break;
        case Answer::ServerDiesInCallback:
            p[B].call(kPool, p.handle(B, A), 2);
            ASSERT_EQ(p.callIn(A).thread, kCaller);
            p[B].die();
            // Closed at the death, though A hears of it only once back.
            EXPECT_TRUE(p.hub().descriptorClosed(callerEnd));
            EXPECT_TRUE(p[A].received(kCaller).empty());
            p[A].reply(kCaller);
            break;
        case Answer::CallerThreadEnds: p[A].endThread(kCaller); break;
        case Answer::CallerDies: p[A].die(); break;
    }
    // Whatever happened, the hub holds no end now.
    EXPECT_TRUE(p.hub().heldDescriptors().empty());
    EXPECT_EQ(p.hub().descriptorClosed(callerEnd), !laneGiven);

    if (c.status != kNoReply) {
        Delivered r = p[A].receivedOne(kCaller);
        ASSERT_EQ(r.type, MSG_DELIVER_REPLY);
        EXPECT_EQ(Status{r.status}, Status{c.status});
        EXPECT_EQ(has(r.hubFlags, HUB_GRANTED), granted);
        EXPECT_EQ(has(r.hubFlags, HUB_LANE_END), laneGiven);
        EXPECT_EQ(r.fd, laneGiven ? callerEnd : -1);
        EXPECT_EQ(r.newLane, laneGiven ? offer.newLane : 0u);
        EXPECT_EQ(r.peerProc, granted || laneGiven ? p[B].procId() : 0u);
        EXPECT_EQ(r.peerPid, laneGiven ? p[B].pid() : 0);
        EXPECT_EQ(r.peerUid, laneGiven ? p.hub().uid() : 0u);
    } else {
        // The server goes on and answers into the void.
        p[B].reply(kPool);
        EXPECT_TRUE(p.hub().heldDescriptors().empty());
    }
    // A lane not given is forgotten: its serving thread may not greet.
    if (c.answer != Answer::ServerDies && c.answer != Answer::ServerDiesInCallback) {
        EXPECT_EQ(p[B].connectThread(kServing, false, offer.newLane), laneGiven);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfferReplyTest,
    ::testing::Values(
        ReplyCase{"ServerKeepsItsEnd", Answer::Accepts, kStatusOk, kGranted | kLaneGiven},
        ReplyCase{"ServerRefusesTheLane", Answer::Refuses, kStatusOk, kGranted},
        ReplyCase{"ServerAnswersAnError", Answer::Fails, kStatusUnknownTransaction, kNone},
        ReplyCase{"ServerDies", Answer::ServerDies, kStatusDeadObject, kNone},
        ReplyCase{"ServingThreadEnds", Answer::ServingThreadEnds, kStatusDeadObject, kNone},
        ReplyCase{"ServerDiesWhileTheCallerIsInACallback", Answer::ServerDiesInCallback,
                  kStatusDeadObject, kNone},
        ReplyCase{"CallerThreadEnds", Answer::CallerThreadEnds, kNoReply, kNone},
        ReplyCase{"CallerDies", Answer::CallerDies, kNoReply, kNone}),
    caseName<ReplyCase>);

// ---- claims ----

// What a lane's thread is doing when the thread at the other end sends.
enum class Busy {
    Nobody,
    CallerInAHubCall,   // A's calling thread waits on a call to C through the hub
    ServingInAHubCall,  // B's serving thread waits on a call to C through the hub
    CallerDoesNotRead,  // frames wait in the hub for A's calling thread
};

constexpr int kHandleZero = -1;  // the call goes to the hub's own handle

// The claim a call makes, by name in each row.
enum Claim : unsigned {
    kPlainClaim = 0,
    kOnTheLane = 1u << 0,       // it names A's lane to B, else a lane that is not
    kOneWay = 1u << 1,          // the call is one-way
    kServingGreeted = 1u << 2,  // B's serving thread greeted the hub
};
// Whether the taker is handed the call with viaLane set.
enum class Via { Lane, Hub };

struct ClaimCase {
    const char* name;
    int from;
    uint32_t thread;
    int to;  // or kHandleZero
    unsigned claim;  // Claim flags
    Busy busy;
    // Who takes the call: process and thread, with viaLane set or not; a
    // thread of 0 says the sender is answered `status` instead.
    int takerProc;
    uint32_t takerThread;
    Via via;
    int32_t status;
    bool onTheLane() const { return (claim & kOnTheLane) != 0; }
    bool oneway() const { return (claim & kOneWay) != 0; }
    bool greeted() const { return (claim & kServingGreeted) != 0; }
    bool viaLane() const { return via == Via::Lane; }
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class ClaimTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimTest, AClaimReachesTheThreadAtTheOtherEndOnlyFromTheLanesOwnThreads) {
    const ClaimCase& c = GetParam();
    Procs p;
    const uint32_t lane = p.openLane(A, kCaller, B, c.greeted());
    if (c.busy == Busy::CallerInAHubCall) {
        p[A].call(kCaller, p.handle(A, C), 1);
        ASSERT_EQ(p.callIn(C).thread, kPool);
    } else if (c.busy == Busy::ServingInAHubCall) {
        p[B].call(kServing, p.handle(B, C), 1);
        ASSERT_EQ(p.callIn(C).thread, kPool);
    } else if (c.busy == Busy::CallerDoesNotRead) {
        p.hub().setUnsent(p[A].threadConn(kCaller), 64);
    }
    const uint32_t claim = c.onTheLane() ? lane : kNoLane;
    const int32_t h = c.to == kHandleZero ? 0 : p.handle(c.from, c.to);
    const uint32_t code = c.to == kHandleZero ? SM_PING : 9;
    p[c.from].call(c.thread, h, code, {}, c.oneway() ? kTxnFlagOneway : 0, claim);
    std::vector<Delivered> answer = p[c.from].received(c.thread);

    int takers = 0;
    for (int i : {A, B, C}) {
        Procs::Got got = p.callIn(i);
        takers += got.count;
        if (got.count == 0) continue;
        EXPECT_EQ(i, c.takerProc);
        EXPECT_EQ(got.thread, c.takerThread);
        EXPECT_EQ(got.txn.code, code);
        EXPECT_EQ(got.txn.viaLane, c.viaLane() ? lane : 0u);
        EXPECT_FALSE(has(got.txn.hubFlags, HUB_LANE_END)) << "a claimed call is offered no lane";
        if (c.oneway()) continue;
        // The reply goes back to the claimer as to any caller.
        p[i].reply(got.thread);
        EXPECT_EQ(Status{p[c.from].receivedOne(c.thread).status}, Status{kStatusOk});
    }
    if (c.takerThread == 0) {
        EXPECT_EQ(takers, 0);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].type, MSG_DELIVER_REPLY);
        EXPECT_EQ(Status{answer[0].status}, Status{c.status});
    } else {
        EXPECT_EQ(takers, 1);
        EXPECT_TRUE(answer.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClaimTest,
    ::testing::Values(
        ClaimCase{"ServingThreadClaimsTheCaller", B, kServing, A, kOnTheLane | kServingGreeted,
                  Busy::Nobody, A, kCaller, Via::Lane, 0},
        ClaimCase{"CallerClaimsTheServingThread", A, kCaller, B, kOnTheLane | kServingGreeted,
                  Busy::Nobody, B, kServing, Via::Lane, 0},
        ClaimCase{"ClaimForAThirdProcessReachesItsPool", B, kServing, C,
                  kOnTheLane | kServingGreeted, Busy::Nobody, C, kPool, Via::Hub, 0},
        ClaimCase{"NoSuchLane", B, kServing, A, kServingGreeted, Busy::Nobody, A, 0, Via::Hub,
                  kStatusBadValue},
        ClaimCase{"AnotherThreadOfTheServingProcess", B, kPool, A, kOnTheLane | kServingGreeted,
                  Busy::Nobody, A, 0, Via::Hub, kStatusBadValue},
        ClaimCase{"AnotherThreadOfTheCallingProcess", A, kPool, B, kOnTheLane | kServingGreeted,
                  Busy::Nobody, A, 0, Via::Hub, kStatusBadValue},
        ClaimCase{"AThreadOfAThirdProcess", C, kCaller, A, kOnTheLane | kServingGreeted,
                  Busy::Nobody, A, 0, Via::Hub, kStatusBadValue},
        ClaimCase{"ServingThreadNeverGreeted", A, kCaller, B, kOnTheLane, Busy::Nobody, A, 0,
                  Via::Hub, kStatusBadValue},
        ClaimCase{"CallerIsInACallOfTheHub", B, kServing, A, kOnTheLane | kServingGreeted,
                  Busy::CallerInAHubCall, A, 0, Via::Hub, kStatusBadValue},
        ClaimCase{"ServingThreadIsInACallOfTheHub", A, kCaller, B, kOnTheLane | kServingGreeted,
                  Busy::ServingInAHubCall, A, 0, Via::Hub, kStatusBadValue},
        ClaimCase{"CallerDoesNotReadWhatItIsSent", B, kServing, A, kOnTheLane | kServingGreeted,
                  Busy::CallerDoesNotRead, A, 0, Via::Hub, kStatusBadValue},
        ClaimCase{"OneWayOnTheLaneGoesToThePool", B, kServing, A,
                  kOnTheLane | kOneWay | kServingGreeted, Busy::Nobody, A, kPool, Via::Hub, 0},
        ClaimCase{"OneWayOnNoLaneIsNotRefused", B, kServing, A, kOneWay | kServingGreeted,
                  Busy::Nobody, A, kPool, Via::Hub, 0},
        ClaimCase{"HandleZeroIsAnsweredAsEver", B, kServing, kHandleZero, kServingGreeted,
                  Busy::Nobody, A, 0, Via::Hub, kStatusOk}),
    caseName<ClaimCase>);

// A lane offered with A's call is not A's until B's reply hands A its end.
// From inside B's callback, A's thread names that lane anyway (its id is
// easy to guess): B's serving thread has greeted for it and waits on
// nothing, but the claim is refused and nobody is handed the call.
TEST(ClaimOfferedLaneTest, AClaimOnALaneOfferedButNotYetGivenIsRefusedWithNoTaker) {
    Procs p;
    p[A].call(kCaller, p.handle(A, B), 1);
    Delivered offer = p[B].receivedOne(kPool);
    ASSERT_TRUE(has(offer.hubFlags, HUB_LANE_END));
    ASSERT_TRUE(p[B].connectThread(kServing, false, offer.newLane));
    p[B].call(kPool, p.handle(B, A), 2);
    ASSERT_EQ(p.whoGotACall(A), kCaller);

    p[A].call(kCaller, p.handle(A, B), 3, {}, 0, offer.newLane);
    Delivered refused = p[A].receivedOne(kCaller);
    EXPECT_EQ(refused.type, MSG_DELIVER_REPLY);
    EXPECT_EQ(Status{refused.status}, Status{kStatusBadValue});
    for (int i : {A, B, C}) EXPECT_EQ(p.callIn(i).count, 0) << "process " << i << " took it";

    // The offer itself goes on as ever: B's reply hands A its end.
    p[A].reply(kCaller);
    EXPECT_EQ(Status{p[B].receivedOne(kPool).status}, Status{kStatusOk});
    p[B].reply(kPool);
    Delivered given = p[A].receivedOne(kCaller);
    EXPECT_EQ(given.newLane, offer.newLane);
    EXPECT_GE(given.fd, 0);
}

// ---- the chain through a lane ----

struct ChainCase {
    const char* name;
    int claimer;  // A's calling thread or B's serving thread: it calls C
    uint32_t claimerThread;
    bool claims;  // names the lane in that call
    int backTo;   // C calls it from inside that call
    uint32_t takerThread;
    bool viaLane;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class LaneChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LaneChainTest, ACallbackFromAThirdProcessReachesTheThreadThatWaitsOnTheLane) {
    const ChainCase& c = GetParam();
    Procs p;
    const uint32_t lane = p.openLane(A, kCaller, B);
    p[c.claimer].call(c.claimerThread, p.handle(c.claimer, C), 1, {}, 0, c.claims ? lane : 0);
    ASSERT_EQ(p.callIn(C).thread, kPool);
    p[C].call(kPool, p.handle(C, c.backTo), 2);
    Procs::Got got = p.callIn(c.backTo);
    ASSERT_EQ(got.count, 1);
    EXPECT_EQ(got.thread, c.takerThread);
    EXPECT_EQ(got.txn.viaLane, c.viaLane ? lane : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneChainTest,
    ::testing::Values(
        ChainCase{"BackToTheCallerWaitingOnTheLane", B, kServing, true, A, kCaller, true},
        ChainCase{"BackToTheServingThreadWaitingOnTheLane", A, kCaller, true, B, kServing, true},
        ChainCase{"BackToTheClaimerItself", B, kServing, true, B, kServing, false},
        ChainCase{"WithoutTheClaimThePoolTakesIt", B, kServing, false, A, kPool, false}),
    caseName<ChainCase>);

// ---- a reply through the hub for a call on a lane ----

constexpr uint64_t kObject = 0x55;

enum class Carries { Nothing, ItsObject, AHandleItLacks };

struct LaneReplyCase {
    const char* name;
    int from;  // A's calling thread or B's serving thread replies
    uint32_t thread;
    bool onTheLane;
    Busy waiter;  // the thread at the other end
    int32_t status;
    Carries carries;
    // The thread of the other process it reaches, or 0 when it is dropped,
    // and the status it arrives with.
    uint32_t takerThread;
    int32_t arrives;
};

void PrintTo(const LaneReplyCase& c, std::ostream* os) { *os << c.name; }

class LaneReplyTest : public ::testing::TestWithParam<LaneReplyCase> {};

TEST_P(LaneReplyTest, AReplyNamingALaneReachesTheOtherEndElseItsObjectsAreStillAccounted) {
    const LaneReplyCase& c = GetParam();
    Procs p;
    const uint32_t lane = p.openLane(A, kCaller, B);
    const int other = c.from == A ? B : A;
    const uint32_t otherThread = c.from == A ? kServing : kCaller;
    if (c.waiter == Busy::CallerInAHubCall || c.waiter == Busy::ServingInAHubCall) {
        p[other].call(otherThread, p.handle(other, C), 1);
        ASSERT_EQ(p.callIn(C).thread, kPool);
    } else if (c.waiter == Busy::CallerDoesNotRead) {
        p.hub().setUnsent(p[other].threadConn(otherThread), 64);
    }
    std::vector<FlatObject> objects;
    if (c.carries == Carries::ItsObject) objects.push_back(local(kObject));
    if (c.carries == Carries::AHandleItLacks) objects.push_back(handle(99));
    p[c.from].reply(c.thread, c.status, objects, 0, c.onTheLane ? lane : kNoLane);

    auto ownerReleases = [&] {
        std::vector<Delivered> out;
        for (const Delivered& d : p[c.from].received(kPool)) {
            if (d.type == MSG_NODE_RELEASE) out.push_back(d);
        }
        return out;
    };
    std::vector<Delivered> released = ownerReleases();
    if (c.takerThread == 0) {
        for (int i : {A, B, C}) {
            for (uint32_t no : p[i].threadNos()) {
                for (const Delivered& d : p[i].received(no)) {
                    EXPECT_NE(d.type, MSG_DELIVER_REPLY) << "process " << i << " thread " << no;
                }
            }
        }
    } else {
        Delivered r = p[other].receivedOne(c.takerThread);
        ASSERT_EQ(r.type, MSG_DELIVER_REPLY);
        EXPECT_EQ(r.viaLane, lane);
        EXPECT_EQ(Status{r.status}, Status{c.arrives});
        EXPECT_EQ(r.objects.size(), c.arrives == kStatusOk ? objects.size() : 0u);
        if (!r.objects.empty()) {
            EXPECT_EQ(r.objects[0].kind, OBJECT_HANDLE) << "translated for the receiver";
            EXPECT_TRUE(released.empty()) << "released while the receiver holds it";
            p[other].ack(r.msgId);
            p[other].releaseHandle(static_cast<int32_t>(r.objects[0].value));
            released = ownerReleases();
        }
    }
    if (c.carries == Carries::ItsObject && c.status == kStatusOk) {
        // The node the reply made is let go of as usual, whoever saw it.
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].nodeId, kObject);
        EXPECT_EQ(released[0].count, 1u);
    } else {
        EXPECT_TRUE(released.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneReplyTest,
    ::testing::Values(
        LaneReplyCase{"ServingThreadRepliesWithAnObject", B, kServing, true, Busy::Nobody,
                      kStatusOk, Carries::ItsObject, kCaller, kStatusOk},
        LaneReplyCase{"CallerRepliesToANestedCallWithAnObject", A, kCaller, true, Busy::Nobody,
                      kStatusOk, Carries::ItsObject, kServing, kStatusOk},
        LaneReplyCase{"AnErrorStatus", B, kServing, true, Busy::Nobody,
                      kStatusUnknownTransaction, Carries::Nothing, kCaller,
                      kStatusUnknownTransaction},
        LaneReplyCase{"AHandleItDoesNotHold", B, kServing, true, Busy::Nobody, kStatusOk,
                      Carries::AHandleItLacks, kCaller, kStatusBadValue},
        LaneReplyCase{"NoSuchLane", B, kServing, false, Busy::Nobody, kStatusOk,
                      Carries::ItsObject, 0, 0},
        LaneReplyCase{"NotAThreadOfTheLane", B, kPool, true, Busy::Nobody, kStatusOk,
                      Carries::ItsObject, 0, 0},
        LaneReplyCase{"TheOtherEndIsInACallOfTheHub", B, kServing, true, Busy::CallerInAHubCall,
                      kStatusOk, Carries::ItsObject, 0, 0},
        LaneReplyCase{"TheOtherEndDoesNotReadWhatItIsSent", B, kServing, true,
                      Busy::CallerDoesNotRead, kStatusOk, Carries::ItsObject, 0, 0}),
    caseName<LaneReplyCase>);

// ---- the serving thread's greeting ----

// How a thread greets for a lane, by name in each row.
enum Greeting : unsigned {
    kPlainGreeting = 0,
    kFirstGreeted = 1u << 0,  // B's serving thread greeted for the lane before
    kAsPoolThread = 1u << 1,  // the thread greets as a pool thread
    kNoSuchLane = 1u << 2,    // it names a lane the hub never made
};
enum class Greet { Accepted, Refused };

struct HelloCase {
    const char* name;
    int who;  // greets for the lane as its thread 4
    unsigned greeting;
    Greet outcome;
    bool firstGreeted() const { return (greeting & kFirstGreeted) != 0; }
    bool looper() const { return (greeting & kAsPoolThread) != 0; }
    bool onTheLane() const { return (greeting & kNoSuchLane) == 0; }
    bool accepted() const { return outcome == Greet::Accepted; }
};

void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

class LaneHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(LaneHelloTest, OneThreadOfTheServingProcessGreetsForALane) {
    const HelloCase& c = GetParam();
    Procs p;
    const uint32_t lane = p.openLane(A, kCaller, B, c.firstGreeted());
    constexpr uint32_t kSecond = kServing + 1;
    EXPECT_EQ(p[c.who].connectThread(kSecond, c.looper(), c.onTheLane() ? lane : kNoLane), c.accepted());
    EXPECT_EQ(p.hub().closed(p[c.who].threadConn(kSecond)), !c.accepted());

    // A refused greeting takes nothing from the lane: the thread that holds
    // it (or may still greet for it) takes A's claims.
    uint32_t serving = c.accepted() ? kSecond : kServing;
    if (!c.accepted() && !c.firstGreeted()) {
        ASSERT_TRUE(p[B].connectThread(kServing, false, lane));
    }
    p[A].call(kCaller, p.handle(A, B), 9, {}, 0, lane);
    Delivered claimed = p[B].receivedOne(serving);
    EXPECT_EQ(claimed.type, MSG_DELIVER_TXN);
    EXPECT_EQ(claimed.viaLane, lane);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneHelloTest,
    ::testing::Values(HelloCase{"ServingProcessOnce", B, kPlainGreeting, Greet::Accepted},
                      HelloCase{"ASecondThreadForTheLane", B, kFirstGreeted, Greet::Refused},
                      HelloCase{"TheCallingProcess", A, kPlainGreeting, Greet::Refused},
                      HelloCase{"AThirdProcess", C, kPlainGreeting, Greet::Refused},
                      HelloCase{"APoolThread", B, kAsPoolThread, Greet::Refused},
                      HelloCase{"NoSuchLane", B, kNoSuchLane, Greet::Refused}),
    caseName<HelloCase>);

// ---- revocation ----

// Pool work process `i` is handed, each finished before the next, as
// long as it comes; only grants' and nodes' news.
std::vector<Delivered> poolNews(ScriptedProcess& proc) {
    std::vector<Delivered> news;
    for (;;) {
        std::vector<Delivered> work = proc.received(kPool);
        if (work.empty()) return news;
        for (const Delivered& d : work) {
            if (d.type == MSG_REVOKE_GRANT || d.type == MSG_FORGET_PEER ||
                d.type == MSG_NODE_RELEASE) {
                news.push_back(d);
            }
            proc.workDone(kPool);
        }
    }
}

std::vector<uint32_t> typesOf(const std::vector<Delivered>& frames) {
    std::vector<uint32_t> types;
    for (const Delivered& d : frames) types.push_back(d.type);
    return types;
}

enum class Use { None, TwoWay, OneWay };

struct RevokeCase {
    const char* name;
    bool named;       // B also publishes the object: the name holds it
    uint32_t receipts;  // times A was handed the handle; it releases one
    Use use;          // A's call on the handle before
    std::vector<uint32_t> news;  // B's pool then hears, in order
};

void PrintTo(const RevokeCase& c, std::ostream* os) { *os << c.name; }

class RevokeTest : public ::testing::TestWithParam<RevokeCase> {};

TEST_P(RevokeTest, TheOwnerForgetsAGrantBeforeItHearsOfTheNodesRelease) {
    const RevokeCase& c = GetParam();
    Procs p;
    int32_t h = 0;
    if (c.named) {
        ASSERT_EQ(p[B].publish(kCaller, u"obj", kObject), kStatusOk);
    }
    for (uint32_t i = 0; i < c.receipts; ++i) {
        if (c.named) {
            h = p[A].lookUp(kCaller, u"obj");
            continue;
        }
        p[A].call(kCaller, p.handle(A, B), 1);
        ASSERT_EQ(p.callIn(B).thread, kPool);
        p[B].reply(kPool, kStatusOk, {local(kObject)});
        Delivered r = p[A].receivedOne(kCaller);
        ASSERT_EQ(r.objects.size(), 1u);
        h = static_cast<int32_t>(r.objects[0].value);
        p[A].ack(r.msgId);
    }
    ASSERT_NE(h, 0);
    if (c.use != Use::None) {
        p[A].call(kCaller, h, 2, {}, c.use == Use::OneWay ? kTxnFlagOneway : 0);
        Delivered call = p[B].receivedOne(kPool);
        EXPECT_EQ(has(call.hubFlags, HUB_GRANT), c.use == Use::TwoWay);
        if (c.use == Use::TwoWay) {
            p[B].reply(kPool);
            EXPECT_TRUE(has(p[A].receivedOne(kCaller).hubFlags, HUB_GRANTED));
        } else {
            p[B].workDone(kPool);
        }
    }
    ASSERT_TRUE(poolNews(p[B]).empty());

    p[A].releaseHandle(h);
    std::vector<Delivered> news = poolNews(p[B]);
    EXPECT_EQ(typesOf(news), c.news);
    for (const Delivered& d : news) {
        if (d.type == MSG_REVOKE_GRANT) {
            EXPECT_EQ(d.peerProc, p[A].procId());
            EXPECT_EQ(d.handle, h);
        } else if (d.type == MSG_NODE_RELEASE) {
            EXPECT_EQ(d.nodeId, kObject);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RevokeTest,
    ::testing::Values(
        RevokeCase{"LastReceiptOfAGrantedHandle", false, 1, Use::TwoWay,
                   {MSG_REVOKE_GRANT, MSG_NODE_RELEASE}},
        RevokeCase{"NeverCalled", false, 1, Use::None, {MSG_NODE_RELEASE}},
        RevokeCase{"CalledOneWayOnly", false, 1, Use::OneWay, {MSG_NODE_RELEASE}},
        RevokeCase{"NotTheLastReceipt", false, 2, Use::TwoWay, {}},
        RevokeCase{"TheOwnersNameStillHoldsTheNode", true, 1, Use::TwoWay, {MSG_REVOKE_GRANT}}),
    caseName<RevokeCase>);

struct ForgetCase {
    const char* name;
    int granted;  // of A's two handles to B's objects, the ones A called two-way
};

void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class ForgetPeerTest : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(ForgetPeerTest, AProcessWithGrantsDiesAndEachOwnerForgetsItOnceBeforeAnyRelease) {
    const ForgetCase& c = GetParam();
    Procs p;
    // A's second handle to B names an object only A holds: B hands it over.
    p[B].call(kCaller, p.handle(B, A), 1, {local(kObject)});
    Procs::Got got = p.callIn(A);
    ASSERT_EQ(got.txn.objects.size(), 1u);
    const int32_t second = static_cast<int32_t>(got.txn.objects[0].value);
    p[A].ack(got.txn.msgId);
    p[A].reply(got.thread);
    ASSERT_EQ(p[B].receivedOne(kCaller).type, MSG_DELIVER_REPLY);
    // A's handle to C is granted, whatever it does with B's.
    p[A].call(kCaller, p.handle(A, C), 1);
    ASSERT_EQ(p.callIn(C).thread, kPool);
    p[C].reply(kPool);
    ASSERT_EQ(p[A].receivedOne(kCaller).type, MSG_DELIVER_REPLY);

    std::vector<int32_t> handles{p.handle(A, B), second};
    for (int i = 0; i < c.granted; ++i) {
        p[A].call(kCaller, handles[i], 2);
        ASSERT_EQ(p.callIn(B).thread, kPool);
        p[B].reply(kPool);
        ASSERT_TRUE(has(p[A].receivedOne(kCaller).hubFlags, HUB_GRANTED));
    }
    poolNews(p[B]);
    poolNews(p[C]);

    p[A].die();
    std::vector<uint32_t> expected;
    if (c.granted > 0) expected.push_back(MSG_FORGET_PEER);
    expected.push_back(MSG_NODE_RELEASE);  // of the object only A held
    std::vector<Delivered> news = poolNews(p[B]);
    EXPECT_EQ(typesOf(news), expected);
    if (c.granted > 0) {
        EXPECT_EQ(news.front().peerProc, p[A].procId());
    }
    EXPECT_EQ(typesOf(poolNews(p[C])), std::vector<uint32_t>{MSG_FORGET_PEER});
}

INSTANTIATE_TEST_SUITE_P(Table, ForgetPeerTest,
                         ::testing::Values(ForgetCase{"TwoGrantedHandles", 2},
                                           ForgetCase{"OneGrantedHandle", 1},
                                           ForgetCase{"NoGrantedHandle", 0}),
                         caseName<ForgetCase>);

// ---- endings ----

enum class Ends { Nothing, CallerThread, CallerProcess, ServingThread, ServingProcess };

struct EndingCase {
    const char* name;
    Ends ends;
    bool refused;  // the surviving end's claim, on a call to C
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class LaneEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LaneEndingTest, ALaneEndsWithEitherOfItsThreads) {
    const EndingCase& c = GetParam();
    Procs p;
    const uint32_t lane = p.openLane(A, kCaller, B);
    bool callerSurvives = true;
    switch (c.ends) {
        case Ends::Nothing: break;
        case Ends::CallerThread: p[A].endThread(kCaller); callerSurvives = false; break;
        case Ends::CallerProcess: p[A].die(); callerSurvives = false; break;
        case Ends::ServingThread: p[B].endThread(kServing); break;
        case Ends::ServingProcess: p[B].die(); break;
    }
    const int from = callerSurvives ? A : B;
    const uint32_t thread = callerSurvives ? kCaller : kServing;
    p[from].call(thread, p.handle(from, C), 9, {}, 0, lane);
    Procs::Got got = p.callIn(C);
    if (c.refused) {
        EXPECT_EQ(got.count, 0);
        EXPECT_EQ(Status{p[from].receivedOne(thread).status}, Status{kStatusBadValue});
    } else {
        EXPECT_EQ(got.count, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneEndingTest,
    ::testing::Values(EndingCase{"NothingEnds", Ends::Nothing, false},
                      EndingCase{"CallerThreadEnds", Ends::CallerThread, true},
                      EndingCase{"CallerProcessDies", Ends::CallerProcess, true},
                      EndingCase{"ServingThreadEnds", Ends::ServingThread, true},
                      EndingCase{"ServingProcessDies", Ends::ServingProcess, true}),
    caseName<EndingCase>);

}  // namespace
