// Pool work handed to a pool thread whose connection ended before the
// thread was heard from: a process gives up a greeting whose answer it
// waited on too long (a hub that was stopped or starved) and greets again
// on a new connection, while the hub, once it runs, reads the abandoned
// greeting first and hands that connection work. A notice or a one-way call
// must reach the thread that greets next, not vanish with the connection.
#include <gtest/gtest.h>

#include <ScriptedHub.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace hostbinder;
using namespace hostbinder::scripted;

namespace {

constexpr uint32_t kCaller = 1;
constexpr uint32_t kAbandoned = 2;  // a pool thread's greeting given up
constexpr uint32_t kRetry = 3;      // the same pool thread, greeting again
constexpr uint64_t kNode = 0xb0;

struct AbandonedCase {
    const char* name;
    // The work: a one-way call of the client to the service's pool, else
    // the death notice of the service to the client's.
    bool call;
    uint32_t expected;  // the frame the retried greeting receives
};

void PrintTo(const AbandonedCase& c, std::ostream* os) { *os << c.name; }

class HubPoolTest : public ::testing::TestWithParam<AbandonedCase> {};

TEST_P(HubPoolTest, WorkHandedToAnAbandonedGreetingGoesToTheNextPoolThread) {
    const AbandonedCase& c = GetParam();
    ScriptedHub hub;
    ScriptedProcess& service = hub.connect(100);
    ScriptedProcess& client = hub.connect(200);
    service.connectThread(kCaller, false);
    client.connectThread(kCaller, false);
    ASSERT_EQ(service.publish(kCaller, u"svc", kNode), kStatusOk);
    int32_t h = client.lookUp(kCaller, u"svc");
    ASSERT_NE(h, 0);

    ScriptedProcess& pool = c.call ? service : client;
    pool.connectThread(kAbandoned, true);
    if (c.call) {
        client.call(kCaller, h, 7, {}, kTxnFlagOneway);
    } else {
        client.linkToDeath(h);
        service.die();
    }
    ASSERT_EQ(pool.receivedOne(kAbandoned).type, c.expected) << "the work went to the greeting";
    hub.core().onClosed(pool.threadConn(kAbandoned));

    pool.connectThread(kRetry, true);
    Delivered again = pool.receivedOne(kRetry);
    EXPECT_EQ(again.type, c.expected) << "the work was lost with the abandoned connection";
    if (c.call) {
        EXPECT_EQ(again.code, 7u);
        EXPECT_EQ(again.flags & kTxnFlagOneway, kTxnFlagOneway);
    } else {
        EXPECT_EQ(again.handle, h);
    }
    // Done once, by the thread that got it.
    pool.workDone(kRetry);
    EXPECT_TRUE(pool.received(kRetry).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HubPoolTest,
                         ::testing::Values(AbandonedCase{"AOnewayCall", true, MSG_DELIVER_TXN},
                                           AbandonedCase{"ADeathNotice", false, MSG_DEATH_NOTICE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A node's one-way calls, one at a time in the order they came: the next
// waits for the thread running the last to be done with it, whichever way
// that thread is done; two-way calls and another node's calls pass by.
struct OnewayEnd {
    const char* name;
    // GreetingGivenUp: the thread ends before the hub heard from it, so its
    // call goes to another, and is still the one out.
    enum How { WorkDone, ThreadEnds, GreetingGivenUp, ProcessDies } how;
};

void PrintTo(const OnewayEnd& c, std::ostream* os) { *os << c.name; }

class HubOnewayOrderTest : public ::testing::TestWithParam<OnewayEnd> {};

TEST_P(HubOnewayOrderTest, ANodesNextOneWayCallWaitsForTheLastAndNothingElseDoes) {
    constexpr uint64_t kOther = 0xc0;
    constexpr uint32_t kPool[] = {10, 11, 12, 13};
    constexpr uint32_t kClientPool = 20;
    ScriptedHub hub;
    ScriptedProcess& service = hub.connect(100);
    ScriptedProcess& client = hub.connect(200);
    service.connectThread(kCaller, false);
    client.connectThread(kCaller, false);
    ASSERT_EQ(service.publish(kCaller, u"svc", kNode), kStatusOk);
    ASSERT_EQ(service.publish(kCaller, u"other", kOther), kStatusOk);
    int32_t h = client.lookUp(kCaller, u"svc");
    int32_t other = client.lookUp(kCaller, u"other");
    ASSERT_NE(h, 0);
    ASSERT_NE(other, 0);
    client.connectThread(kClientPool, true);
    client.workDone(kClientPool);
    for (uint32_t no : kPool) {
        service.connectThread(no, true);
        // Heard from: its work is its own.
        if (GetParam().how != OnewayEnd::GreetingGivenUp) service.workDone(no);
    }
    // Which pool thread each code reached, and in what order.
    std::map<uint32_t, uint32_t> ranOn;
    std::vector<uint32_t> order;
    auto look = [&] {
        for (uint32_t no : kPool) {
            for (const Delivered& d : service.received(no)) {
                if (d.type != MSG_DELIVER_TXN) continue;
                ranOn[d.code] = no;
                order.push_back(d.code);
            }
        }
    };
    // The object each one-way call carries: the client's, held while queued.
    client.call(kCaller, h, 1, {local(0x1001)}, kTxnFlagOneway);
    client.call(kCaller, h, 2, {local(0x1002)}, kTxnFlagOneway);
    client.call(kCaller, h, 3, {local(0x1003)}, kTxnFlagOneway);
    client.call(kCaller, other, 4, {}, kTxnFlagOneway);
    look();
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 4}))
        << "only the node's first one-way call runs, and the other node's beside it";
    // A two-way call to the node is not held behind its one-way calls.
    client.call(kCaller, h, 5);
    look();
    EXPECT_EQ(order.back(), 5u) << "the two-way call waited for the one-way calls";
    ASSERT_EQ(ranOn.count(1), 1u);
    const uint32_t first = ranOn[1];

    switch (GetParam().how) {
        case OnewayEnd::WorkDone: service.workDone(first); break;
        case OnewayEnd::ThreadEnds: service.endThread(first); break;
        case OnewayEnd::GreetingGivenUp:
            service.endThread(first);
            look();
            EXPECT_EQ(order, (std::vector<uint32_t>{1, 4, 5, 1})) << "the call was not handed on";
            EXPECT_NE(ranOn[1], first);
            order.pop_back();
            service.workDone(ranOn[1]);
            break;
        case OnewayEnd::ProcessDies: service.die(); break;
    }
    look();
    if (GetParam().how == OnewayEnd::ProcessDies) {
        // What the queued calls held is let go: the client's pool hears
        // that each of its objects is no longer held, one release at a time.
        std::set<uint64_t> released;
        for (int i = 0; i < 8; ++i) {
            for (const Delivered& d : client.received(kClientPool)) {
                if (d.type == MSG_NODE_RELEASE) released.insert(d.nodeId);
            }
            client.workDone(kClientPool);
        }
        EXPECT_EQ(released, (std::set<uint64_t>{0x1001, 0x1002, 0x1003}))
            << "the queued calls' objects are still held";
        return;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 4, 5, 2})) << "the node's next one-way call";
    service.workDone(ranOn[2]);
    look();
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 4, 5, 2, 3}));
    // Each done once: nothing more comes.
    service.workDone(ranOn[3]);
    look();
    EXPECT_EQ(order.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Table, HubOnewayOrderTest,
                         ::testing::Values(OnewayEnd{"TheThreadIsDone", OnewayEnd::WorkDone},
                                           OnewayEnd{"ItsThreadEnds", OnewayEnd::ThreadEnds},
                                           OnewayEnd{"ItsGreetingWasGivenUp",
                                                     OnewayEnd::GreetingGivenUp},
                                           OnewayEnd{"TheProcessDies", OnewayEnd::ProcessDies}),
                         [](const auto& info) { return std::string(info.param.name); });

// A node's one-way calls held behind its running one count in the process's
// queue bound, and take at most half of it: past that a one-way call goes
// nowhere, while a two-way call still finds room; the held calls run in
// their turn, and the room comes back as they do.
TEST(HubOnewayBoundTest, HeldOneWayCallsTakeHalfTheProcessQueueAndTwoWayCallsStillGetIn) {
    constexpr uint32_t kPoolThread = 10;
    // Enough bare one-way calls to pass their half with room to spare.
    const uint32_t kFlood = static_cast<uint32_t>(hub::kMaxQueuedOnewayBytes /
                                                  (sizeof(FrameHeader) + sizeof(DeliverTxn))) +
                            1000;
    constexpr uint32_t kTwoWay = 0x7fff0000;
    ScriptedHub hub;
    ScriptedProcess& service = hub.connect(100, 1);
    ScriptedProcess& client = hub.connect(200);
    service.connectThread(kCaller, false);
    client.connectThread(kCaller, false);
    ASSERT_EQ(service.publish(kCaller, u"svc", kNode), kStatusOk);
    int32_t h = client.lookUp(kCaller, u"svc");
    ASSERT_NE(h, 0);
    service.connectThread(kPoolThread, true);
    service.workDone(kPoolThread);
    for (uint32_t code = 0; code <= kFlood; ++code) client.call(kCaller, h, code, {}, kTxnFlagOneway);
    ASSERT_EQ(service.receivedOne(kPoolThread).code, 0u);
    client.connectThread(2, false);
    client.call(2, h, kTwoWay);
    EXPECT_TRUE(client.received(2).empty()) << "the two-way call was refused";
    // The pool's one thread runs the rest: the two-way call first (it waited
    // in the pool's queue), then the node's one-way calls in turn.
    uint32_t ran = 0;
    bool inOrder = true, twoWayServed = false;
    service.workDone(kPoolThread);
    for (;;) {
        std::vector<Delivered> got = service.received(kPoolThread);
        if (got.empty()) break;
        for (const Delivered& d : got) {
            if ((d.flags & kTxnFlagOneway) == 0) {
                twoWayServed = d.code == kTwoWay && ran == 0;
                service.reply(kPoolThread);
                continue;
            }
            inOrder = inOrder && d.code == ++ran;
            service.workDone(kPoolThread);
        }
    }
    EXPECT_TRUE(twoWayServed) << "the two-way call waited behind the node's one-way calls";
    EXPECT_EQ(client.receivedOne(2).status, kStatusOk);
    EXPECT_TRUE(inOrder);
    EXPECT_GT(ran, kFlood / 2);
    EXPECT_LT(ran, kFlood) << "one-way calls past their half were queued";
    // Drained, the process takes one-way calls again.
    client.call(kCaller, h, 8, {}, kTxnFlagOneway);
    EXPECT_EQ(service.receivedOne(kPoolThread).code, 8u);
}

}  // namespace
