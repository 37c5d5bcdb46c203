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

struct CallbackCase {
    const char* name;
    std::vector<int> chain;  // each process calls the next from where it was called
    bool firstOneway;        // the first call is one-way: nobody waits on it
    bool lastFromOtherThread;  // the last call comes from a thread outside the chain
    uint32_t expectedThread;   // of the last process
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
        if (last && c.lastFromOtherThread) from = from == kCaller ? kPool : kCaller;
        uint32_t flags = hop == 0 && c.firstOneway ? kTxnFlagOneway : 0;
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
        CallbackCase{"CallIntoAnIdleProcess", {A, B}, false, false, kPool},
        CallbackCase{"CallbackToTheWaitingCaller", {A, B, A}, false, false, kCaller},
        CallbackCase{"CallbackTwoHopsUp", {A, B, C, A}, false, false, kCaller},
        CallbackCase{"OnwardToAProcessOutsideTheChain", {A, B, C}, false, false, kPool},
        CallbackCase{"FromAThreadOutsideTheChain", {A, B, A}, false, true, kPool},
        CallbackCase{"NobodyWaitsOnAOnewayCall", {A, B, A}, true, false, kPool}),
    caseName<CallbackCase>);

// ---- a failure while the caller is inside a callback ----

struct DeferredCase {
    const char* name;
    bool callerInsideCallback;  // A serves B's callback when B's side ends
    bool wholeProcessDies;      // else only B's serving thread ends
    bool goneBeforeTheCall = false;  // B's process is gone before A calls: the hub answers
};

void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.name; }

class DeferredFailureTest : public ::testing::TestWithParam<DeferredCase> {};

TEST_P(DeferredFailureTest, TheCallerHearsOfTheFailureOnlyOnceBackFromItsCallback) {
    const DeferredCase& c = GetParam();
    Procs procs;
    if (c.goneBeforeTheCall) procs[B].die();
    procs[A].call(kCaller, procs.handle(A, B), 1);
    ASSERT_EQ(procs.whoGotACall(B), c.goneBeforeTheCall ? 0u : kPool);
    if (c.callerInsideCallback) {
        procs[B].call(kPool, procs.handle(B, A), 2);
        ASSERT_EQ(procs.whoGotACall(A), kCaller);
    }
    if (c.wholeProcessDies) {
        procs[B].die();
    } else {
        procs.hub().core().onClosed(procs[B].threadConn(kPool));
    }
    if (c.callerInsideCallback) {
        EXPECT_TRUE(procs[A].received(kCaller).empty()) << "told while inside the callback";
        procs[A].reply(kCaller);
    }
    Delivered answer = procs[A].receivedOne(kCaller);
    EXPECT_EQ(answer.type, MSG_DELIVER_REPLY);
    EXPECT_EQ(answer.status, kStatusDeadObject);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeferredFailureTest,
    ::testing::Values(DeferredCase{"NotInACallbackHearsAtOnce", false, true},
                      DeferredCase{"ServerProcessDiesDuringTheCallback", true, true},
                      DeferredCase{"ServingThreadEndsDuringTheCallback", true, false},
                      DeferredCase{"CallToANodeWhoseProcessIsGone", false, true, true}),
    caseName<DeferredCase>);

// ---- temporaries held until the acknowledgement ----

struct TemporaryCase {
    const char* name;
    bool receiverReleases;  // B lets go of its handle to A's object
    bool receiverAcks;
    bool receiverReplies;
    bool ownerHearsRelease;  // A is told its object is no longer held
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
    if (c.receiverReleases) procs[B].releaseHandle(static_cast<int32_t>(txn.objects[0].value));
    if (c.receiverAcks) procs[B].ack(txn.msgId);
    if (c.receiverReplies) procs[B].reply(kPool);
    bool released = false;
    for (const Delivered& d : procs[A].received(kPool)) {
        if (d.type == MSG_NODE_RELEASE && d.nodeId == kObject) {
            released = true;
            EXPECT_EQ(d.count, 1u) << "the owner subtracts the one send it made";
        }
    }
    EXPECT_EQ(released, c.ownerHearsRelease);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryTest,
    ::testing::Values(TemporaryCase{"HandleReleasedBeforeTheAck", true, false, false, false},
                      TemporaryCase{"ReleasedAndAcknowledged", true, true, false, true},
                      TemporaryCase{"ReleasedAndAnswered", true, false, true, true},
                      TemporaryCase{"AcknowledgedButStillHeld", false, true, true, false}),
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
    s.client.call(kCaller, s.handle, 2, {}, kTxnFlagOneway);
    EXPECT_TRUE(s.server.received(kPool).empty());
    s.server.connectThread(kPool + 1, true);
    Delivered work = s.server.receivedOne(kPool + 1);
    EXPECT_EQ(work.code, 2u);
    EXPECT_EQ(work.hubFlags & HUB_SPAWN_LOOPER, 0u) << "the pool is at its bound";
}

}  // namespace
