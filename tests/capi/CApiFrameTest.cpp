// The shared client of the C interface: made ready on demand, rebuilt after
// the service's death or a reset, and never left half connected.
#include "CApiFixture.h"

namespace capi_test {
namespace {

using nimbrel_test::RecordingService;
using namespace std::chrono_literals;

const char kNoServiceOutput[] =
    "[WARNNING][NIMBREL]NimbrelService not published, waiting...\n"
    "[WARNNING][NIMBREL]NimbrelService not published, waiting...\n"
    "[ERROR][NIMBREL]Can't get halvex.nimbrel service!\n"
    "[WARNNING][NIMBREL] Connection status = No service\n\n";

TEST_F(CApiTest, FirstCommandConnectsAndEquipsOneClientLaterOnesReuseIt) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    EXPECT_EQ(client.callInt("SendKeyCode 1 2 3 4"), 0);
    EXPECT_EQ(client.callInt("UnloadPage 5"), 0);
    EXPECT_EQ(service.connects(), 1);
    EXPECT_EQ(service.calls(1), (Records{"connect()", "SendKeyCode(1, 2, 3, 4)", "UnloadPage(5)"}));

    // Equipped: the client's listener hands events to the C callback.
    EXPECT_EQ(service.sendEvent(1, 3, 4), 0);
    EXPECT_EQ(client.callbackLog(), (Records{"event 3 4"}));
}

TEST_F(CApiTest, WithoutServiceACommandWarnsReturnsMinusOneAndTheNextCallTriesAgain) {
    ASSERT_TRUE(client.start());
    client.capture();
    EXPECT_EQ(client.callInt("LoadPage http://a 1"), -1);
    EXPECT_EQ(client.captured(), kNoServiceOutput);

    ASSERT_TRUE(service.start());
    EXPECT_EQ(client.callInt("LoadPage http://a 1"), 0);
    EXPECT_EQ(service.calls(1), (Records{"connect()", "LoadPage(\"http://a\", 1)"}));
}

TEST_F(CApiTest, AConnectionWithoutManagerObjectIsNotKept) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_TRUE(service.setConnectNull(true));
    client.capture();
    EXPECT_EQ(client.callInt("UnloadPage 1"), -1);
    EXPECT_EQ(client.captured(), "[WARNNING][NIMBREL] Connection status = Connect fail\n\n");

    ASSERT_TRUE(service.setConnectNull(false));
    EXPECT_EQ(client.callInt("UnloadPage 2"), 0);
    EXPECT_EQ(service.connects(), 2);
    EXPECT_EQ(service.calls(2), (Records{"connect()", "UnloadPage(2)"}));
    // The refused client got no listener that could still feed the callbacks.
    broadcastEvent(service, 6, 1);
    EXPECT_EQ(client.callbackLog(), (Records{"event 6 1"}));
}

TEST_F(CApiTest, AfterTheServiceDiedTheNextCommandRebuildsTheSharedClient) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_EQ(client.callInt("SendKeyCode 1 1 0 0"), 0);
    service.kill9();

    // Until the client hears of the death, commands still go to the dead
    // manager object and report 0; from then on the rebuild fails while the
    // service is away.
    ASSERT_TRUE(nimbrel_test::waitUntil(
        [&] { return client.callInt("SendKeyCode 1 2 0 0") == -1; }, 20000ms))
        << "the death of the service was never acted on";

    RecordingService restarted;
    ASSERT_TRUE(restarted.start());
    EXPECT_EQ(client.callInt("SendKeyCode 1 3 0 0"), 0);
    EXPECT_EQ(restarted.calls(1), (Records{"connect()", "SendKeyCode(1, 3, 0, 0)"}));

    EXPECT_EQ(restarted.sendEvent(1, 5, 6), 0);
    EXPECT_EQ(client.callbackLog(), (Records{"event 5 6"}));
}

// A process without a pool hears of no death: the command that meets the dead
// manager object (or the ended hub) is the one lost, and the next one reaches
// the successor.
TEST_F(CApiTest, WithoutAPoolAtMostTheCommandThatMetTheDeathIsLost) {
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(client.start(/*pool=*/false));
    ASSERT_EQ(client.callInt("SendKeyCode 1 1 0 0"), 0);

    service.kill9();
    RecordingService second;
    ASSERT_TRUE(second.start());
    client.callInt("SendKeyCode 1 2 0 0");
    EXPECT_EQ(client.callInt("SendKeyCode 1 3 0 0"), 0);
    EXPECT_EQ(second.calls(1), (Records{"connect()", "SendKeyCode(1, 3, 0, 0)"}));

    // The same when the hub ends and a new one starts on its socket.
    second.kill9();
    hub.kill9();
    ASSERT_TRUE(hub.start());
    RecordingService third;
    ASSERT_TRUE(third.start());
    client.callInt("SendKeyCode 1 4 0 0");
    EXPECT_EQ(client.callInt("SendKeyCode 1 5 0 0"), 0);
    EXPECT_EQ(third.calls(1), (Records{"connect()", "SendKeyCode(1, 5, 0, 0)"}));
}

// Another client's connect() clears the class-wide death flag; the shared
// client's own dead manager object still tells that it must be rebuilt.
TEST_F(CApiTest, AnotherClientConnectingAfterADeathDoesNotKeepTheDeadSharedClient) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_EQ(client.callInt("SendKeyCode 1 1 0 0"), 0);
    service.kill9();
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return client.callInt("BinderDied") == 1; }, 20000ms))
        << "the death notice never ran";
    RecordingService restarted;
    ASSERT_TRUE(restarted.start());
    ASSERT_TRUE(nimbrel_test::waitUntil(
        [&] { return client.callInt("OtherClientConnect") == 0; }, 20000ms));
    ASSERT_EQ(client.callInt("BinderDied"), 0) << "the other client's connect clears the flag";

    // The manager object's own notice may still be on its way: then the
    // first command meets it dead and is lost, the next one arrives.
    client.callInt("SendKeyCode 1 3 0 0");
    EXPECT_EQ(client.callInt("SendKeyCode 1 4 0 0"), 0);
    EXPECT_TRUE(restarted.waitForCall(restarted.connects(), "SendKeyCode(1, 4, 0, 0)"))
        << "the commands went to the dead manager object";
}

// The old service's death notice may come late: held back behind the
// process's busy pool thread while a command has already rebuilt the shared
// client onto the successor. That notice must leave the healthy client be.
TEST_F(CApiTest, ALateDeathNoticeOfTheOldServiceLeavesTheClientOnItsSuccessor) {
    auto sawNotice = [](const Records& traces) {
        return std::count(traces.begin(), traces.end(), "2 [NIMBREL] INimbrelService died!\n") > 0;
    };
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(client.startWithOnePoolThread());
    ASSERT_EQ(client.call("RegisterCallbacks"), "0 0");
    ASSERT_EQ(client.callInt("UnloadPage 0"), 0);
    ASSERT_EQ(client.call("KeepServiceBinder"), "ok");
    ASSERT_EQ(client.callInt("OtherClientHolding"), 0);
    ASSERT_TRUE(service.postEvent(2, 4, 1));
    ASSERT_TRUE(nimbrel_test::waitUntil(
        [&] {
            const Records log = client.callbackLog();
            return std::count(log.begin(), log.end(), "holding 4 1") > 0;
        },
        10000ms))
        << "the pool thread never took the event";

    service.kill9();
    ASSERT_TRUE(nimbrel_test::waitUntil(
        [&] { return client.callInt("IsServiceAvailable") == 0; }, 10000ms))
        << "the hub never saw the service go";
    RecordingService successor;
    ASSERT_TRUE(successor.start());
    // The first command meets the dead manager object; the next rebuilds.
    client.callInt("UnloadPage 1");
    ASSERT_EQ(client.callInt("UnloadPage 2"), 0);
    ASSERT_EQ(successor.calls(), (Records{"1: connect()", "1: UnloadPage(2)"}));
    ASSERT_FALSE(sawNotice(client.traces())) << "the notice was not held back";

    // Once free, the pool thread runs the held notices before this event.
    ASSERT_EQ(client.call("ReleaseHolding"), "ok");
    EXPECT_EQ(successor.sendEvent(1, 5, 6), 0);
    ASSERT_TRUE(sawNotice(client.traces()));
    EXPECT_EQ(client.callInt("BinderDied"), 0);
    EXPECT_EQ(client.callInt("UnloadPage 3"), 0);
    EXPECT_EQ(successor.calls(), (Records{"1: connect()", "1: UnloadPage(2)", "1: UnloadPage(3)"}));
}

TEST_F(CApiTest, ReInitDisconnectsTheSharedClientKeepsTheCallbacksAndTheNextCommandConnectsAnew) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    EXPECT_EQ(client.callInt("ReInit"), -1) << "without a shared client";
    EXPECT_EQ(client.callInt("ReInit"), -1) << "twice in a row";
    EXPECT_EQ(service.connects(), 0);

    ASSERT_EQ(client.callInt("SendKeyCode 7 7 7 7"), 0);
    EXPECT_EQ(client.callInt("ReInit"), -1) << "with a shared client";
    EXPECT_TRUE(service.waitForCall(1, "disconnect()"))
        << "the dropped client stayed connected at the service";

    EXPECT_EQ(client.callInt("SendKeyCode 8 8 8 8"), 0);
    EXPECT_EQ(service.connects(), 2);
    EXPECT_EQ(service.calls(2), (Records{"connect()", "SendKeyCode(8, 8, 8, 8)"}));

    // Only the new client still delivers, to the callbacks registered before.
    broadcastEvent(service, 2, 9);
    service.sendMessage(2, 8, "hello");
    EXPECT_EQ(client.callbackLog(), (Records{"event 2 9", "message 8 hello"}));
}

TEST_F(CApiTest, IsServiceAvailableAnswersWithoutMakingAClient) {
    ASSERT_TRUE(service.start(/*publish=*/false));
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.callInt("IsServiceAvailable"), 0);
    ASSERT_TRUE(service.publish());
    EXPECT_EQ(client.callInt("IsServiceAvailable"), 1);
    EXPECT_EQ(service.connects(), 0);
}

TEST_F(CApiTest, RegistrationsApplyFromTheNextDeliveryAndNullStopsThem) {
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(client.start());
    ASSERT_EQ(client.callInt("UnloadPage 0"), 0);  // connected before any registration
    EXPECT_EQ(service.sendEvent(1, 1, 1), -1);
    EXPECT_EQ(service.sendMessage(1, 1, "a"), -1);

    ASSERT_EQ(client.call("RegisterCallbacks"), "0 0");
    EXPECT_EQ(service.sendEvent(1, 1, 2), 0);
    EXPECT_EQ(service.sendMessage(1, 1, "b"), 0);

    EXPECT_EQ(client.callInt("UnregisterEvent"), 0);
    EXPECT_EQ(client.callInt("UnregisterMessage"), 0);
    EXPECT_EQ(service.sendEvent(1, 1, 3), -1);
    EXPECT_EQ(service.sendMessage(1, 1, "c"), -1);
    EXPECT_EQ(client.callbackLog(), (Records{"event 1 2", "message 1 b"}));
}

}  // namespace
}  // namespace capi_test
