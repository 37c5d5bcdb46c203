// Pool work handed to a pool thread whose connection ended before the
// thread was heard from: a process gives up a greeting whose answer it
// waited on too long (a hub that was stopped or starved) and greets again
// on a new connection, while the hub, once it runs, reads the abandoned
// greeting first and hands that connection work. A notice or a one-way call
// must reach the thread that greets next, not vanish with the connection.
#include <gtest/gtest.h>

#include <ScriptedHub.h>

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

}  // namespace
