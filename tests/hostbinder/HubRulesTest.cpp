// The hub's routing rules as tables, over its core with scripted processes:
// what processes reach only by chance (a callback while a caller waits, a
// death while a caller is inside a callback) is stated here step by step.
#include <gtest/gtest.h>

#include <ScriptedHub.h>

#include "HubRuleProcs.h"

#include <ostream>
#include <string>
#include <vector>

using namespace hostbinder;
using namespace hostbinder::scripted;
using namespace hostbinder::hubrules;

namespace {

// ---- the callback rule ----

// How the chain's calls are made, by name in each row.
enum ChainCalls : unsigned {
    kAllTwoWayInTheChain = 0,
    kFirstOneWay = 1u << 0,      // the first call is one-way: nobody waits on it
    kLastFromOutside = 1u << 1,  // the last call comes from a thread outside the chain
};

struct CallbackCase {
    const char* name;
    std::vector<int> chain;  // each process calls the next from where it was called
    unsigned calls;
    uint32_t expectedThread;  // of the last process
    bool firstOneway() const { return (calls & kFirstOneWay) != 0; }
    bool lastFromOtherThread() const { return (calls & kLastFromOutside) != 0; }
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class CallbackRuleTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallbackRuleTest, ACallGoesToTheThreadThatWaitsUpItsChainElseToThePool) {
    const CallbackCase& c = GetParam();
    Procs procs;
    uint32_t from = kCaller;
    for (size_t hop = 0; hop + 1 < c.chain.size(); ++hop) {
        int caller = c.chain[hop], callee = c.chain[hop + 1];
        bool last = hop + 2 == c.chain.size();
        if (last && c.lastFromOtherThread()) from = from == kCaller ? kPool : kCaller;
        uint32_t flags = hop == 0 && c.firstOneway() ? kTxnFlagOneway : 0;
        procs[caller].call(from, procs.handle(caller, callee), 100 + hop, {}, flags);
        Delivered txn;
        from = procs.whoGotACall(callee, &txn);
        ASSERT_NE(from, 0u) << "hop " << hop << " was not delivered";
        EXPECT_EQ(txn.target, Procs::nodeOf(callee));
        EXPECT_EQ(txn.code, 100 + hop);
    }
    EXPECT_EQ(from, c.expectedThread) << "thread 1 is the waiting caller, thread 2 the pool";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallbackRuleTest,
    ::testing::Values(
        CallbackCase{"CallIntoAnIdleProcess", {A, B}, kAllTwoWayInTheChain, kPool},
        CallbackCase{"CallbackToTheWaitingCaller", {A, B, A}, kAllTwoWayInTheChain, kCaller},
        CallbackCase{"CallbackTwoHopsUp", {A, B, C, A}, kAllTwoWayInTheChain, kCaller},
        CallbackCase{"OnwardToAProcessOutsideTheChain", {A, B, C}, kAllTwoWayInTheChain, kPool},
        CallbackCase{"FromAThreadOutsideTheChain", {A, B, A}, kLastFromOutside, kPool},
        CallbackCase{"NobodyWaitsOnAOnewayCall", {A, B, A}, kFirstOneWay, kPool}),
    caseName<CallbackCase>);

// ---- a failure while the caller is inside a callback ----

// What happens to B's side, by name in each row.
enum Ending : unsigned {
    kServingThreadEnds = 0,
    kInsideCallback = 1u << 0,     // A serves B's callback when B's side ends
    kWholeProcessDies = 1u << 1,   // else only B's serving thread ends
    kGoneBeforeTheCall = 1u << 2,  // B's process is gone before A calls: the hub answers
};

struct DeferredCase {
    const char* name;
    unsigned ending;
    bool callerInsideCallback() const { return (ending & kInsideCallback) != 0; }
    bool wholeProcessDies() const { return (ending & kWholeProcessDies) != 0; }
    bool goneBeforeTheCall() const { return (ending & kGoneBeforeTheCall) != 0; }
};

void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.name; }

class DeferredFailureTest : public ::testing::TestWithParam<DeferredCase> {};

TEST_P(DeferredFailureTest, TheCallerHearsOfTheFailureOnlyOnceBackFromItsCallback) {
    const DeferredCase& c = GetParam();
    Procs procs;
    if (c.goneBeforeTheCall()) procs[B].die();
    procs[A].call(kCaller, procs.handle(A, B), 1);
    ASSERT_EQ(procs.whoGotACall(B), c.goneBeforeTheCall() ? 0u : kPool);
    if (c.callerInsideCallback()) {
        procs[B].call(kPool, procs.handle(B, A), 2);
        ASSERT_EQ(procs.whoGotACall(A), kCaller);
    }
    if (c.wholeProcessDies()) {
        procs[B].die();
    } else {
        procs.hub().core().onClosed(procs[B].threadConn(kPool));
    }
    if (c.callerInsideCallback()) {
        EXPECT_TRUE(procs[A].received(kCaller).empty()) << "told while inside the callback";
        procs[A].reply(kCaller);
    }
    Delivered answer = procs[A].receivedOne(kCaller);
    EXPECT_EQ(answer.type, MSG_DELIVER_REPLY);
    EXPECT_EQ(answer.status, kStatusDeadObject);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeferredFailureTest,
    ::testing::Values(
        DeferredCase{"NotInACallbackHearsAtOnce", kWholeProcessDies},
        DeferredCase{"ServerProcessDiesDuringTheCallback", kInsideCallback | kWholeProcessDies},
        DeferredCase{"ServingThreadEndsDuringTheCallback", kInsideCallback | kServingThreadEnds},
        DeferredCase{"CallToANodeWhoseProcessIsGone", kWholeProcessDies | kGoneBeforeTheCall}),
    caseName<DeferredCase>);

// ---- temporaries held until the acknowledgement ----

// What the receiver does with the object it was sent, by name in each row.
enum Receiver : unsigned {
    kReleases = 1u << 0,  // B lets go of its handle to A's object
    kAcks = 1u << 1,
    kReplies = 1u << 2,
};
// Whether A is told its object is no longer held.
enum class Owner { HearsRelease, HearsNothing };

struct TemporaryCase {
    const char* name;
    unsigned receiver;
    Owner owner;
    bool receiverReleases() const { return (receiver & kReleases) != 0; }
    bool receiverAcks() const { return (receiver & kAcks) != 0; }
    bool receiverReplies() const { return (receiver & kReplies) != 0; }
};

void PrintTo(const TemporaryCase& c, std::ostream* os) { *os << c.name; }

class TemporaryTest : public ::testing::TestWithParam<TemporaryCase> {};

TEST_P(TemporaryTest, AnObjectSentIsHeldUntilTheReceiverAcknowledgesOrAnswers) {
    const TemporaryCase& c = GetParam();
    Procs procs;
    constexpr uint64_t kObject = 0x77;
    procs[A].call(kCaller, procs.handle(A, B), 1, {local(kObject)});
    Delivered txn;
    ASSERT_EQ(procs.whoGotACall(B, &txn), kPool);
    ASSERT_EQ(txn.objects.size(), 1u);
    ASSERT_EQ(txn.objects[0].kind, OBJECT_HANDLE);
    if (c.receiverReleases()) procs[B].releaseHandle(static_cast<int32_t>(txn.objects[0].value));
    if (c.receiverAcks()) procs[B].ack(txn.msgId);
    if (c.receiverReplies()) procs[B].reply(kPool);
    bool released = false;
    for (const Delivered& d : procs[A].received(kPool)) {
        if (d.type == MSG_NODE_RELEASE && d.nodeId == kObject) {
            released = true;
            EXPECT_EQ(d.count, 1u) << "the owner subtracts the one send it made";
        }
    }
    EXPECT_EQ(released, c.owner == Owner::HearsRelease);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryTest,
    ::testing::Values(
        TemporaryCase{"HandleReleasedBeforeTheAck", kReleases, Owner::HearsNothing},
        TemporaryCase{"ReleasedAndAcknowledged", kReleases | kAcks, Owner::HearsRelease},
        TemporaryCase{"ReleasedAndAnswered", kReleases | kReplies, Owner::HearsRelease},
        TemporaryCase{"AcknowledgedButStillHeld", kAcks | kReplies, Owner::HearsNothing}),
    caseName<TemporaryCase>);

// ---- the spawn request ----

struct SpawnCase {
    const char* name;
    uint32_t maxThreads;
    uint32_t poolThreads;  // connected before the work arrives
    std::vector<bool> spawnAsked;  // for each one-way work in turn, each done before the next
};

// A server with `poolThreads` pool threads and a client holding a handle to it.
struct ServerAndClient {
    ServerAndClient(uint32_t maxThreads, uint32_t poolThreads)
        : server(hub.connect(100, maxThreads)), client(hub.connect(200)) {
        server.connectThread(kCaller, false);
        for (uint32_t i = 0; i < poolThreads; ++i) server.connectThread(kPool + i, true);
        EXPECT_EQ(server.publish(kCaller, u"svc", 0x5), kStatusOk);
        client.connectThread(kCaller, false);
        handle = client.lookUp(kCaller, u"svc");
        EXPECT_NE(handle, 0);
    }
    ScriptedHub hub;
    ScriptedProcess& server;
    ScriptedProcess& client;
    int32_t handle = 0;
};

void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.name; }

class SpawnTest : public ::testing::TestWithParam<SpawnCase> {};

TEST_P(SpawnTest, WorkThatTakesTheLastIdlePoolThreadAsksForOneMoreOnceWithinTheBound) {
    const SpawnCase& c = GetParam();
    ServerAndClient s(c.maxThreads, c.poolThreads);
    for (size_t i = 0; i < c.spawnAsked.size(); ++i) {
        s.client.call(kCaller, s.handle, static_cast<uint32_t>(i), {}, kTxnFlagOneway);
        Delivered work = s.server.receivedOne(kPool);
        ASSERT_EQ(work.type, MSG_DELIVER_TXN) << "work " << i;
        EXPECT_EQ((work.hubFlags & HUB_SPAWN_LOOPER) != 0, c.spawnAsked[i]) << "work " << i;
        s.server.workDone(kPool);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpawnTest,
    ::testing::Values(SpawnCase{"OnceWhileTheRequestIsOutstanding", 4, 1, {true, false}},
                      SpawnCase{"NeverAtTheBound", 1, 1, {false, false}},
                      SpawnCase{"NeverWhileAnotherThreadStaysIdle", 3, 2, {false, false}}),
    caseName<SpawnCase>);

TEST(SpawnTest, WorkWithEveryPoolThreadBusyWaitsForTheNewThread) {
    ServerAndClient s(2, 1);
    s.client.call(kCaller, s.handle, 1, {}, kTxnFlagOneway);
    EXPECT_EQ(s.server.receivedOne(kPool).hubFlags & HUB_SPAWN_LOOPER, HUB_SPAWN_LOOPER);
    // Two-way: the node's next one-way call would wait for its first instead.
    s.client.call(kCaller, s.handle, 2);
    EXPECT_TRUE(s.server.received(kPool).empty());
    s.server.connectThread(kPool + 1, true);
    Delivered work = s.server.receivedOne(kPool + 1);
    EXPECT_EQ(work.code, 2u);
    EXPECT_EQ(work.hubFlags & HUB_SPAWN_LOOPER, 0u) << "the pool is at its bound";
}

}  // namespace
