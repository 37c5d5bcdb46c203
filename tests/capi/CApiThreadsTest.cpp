// Several caller threads against callbacks that call back into the library:
// the one recursive lock must serialise them without a deadlock.
#include <algorithm>

#include "CApiFixture.h"

namespace capi_test {
namespace {

using namespace std::chrono_literals;

TEST_F(CApiTest, CallerThreadsAndReenteringCallbacksAllFinish) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_EQ(client.callInt("UnloadPage 0"), 0);
    ASSERT_EQ(client.call("CallbackReenter re"), "ok");

    const int kThreads = 4, kRounds = 40, kCallbacks = 30;
    ASSERT_TRUE(client.peer().channel().send("Hammer " + std::to_string(kThreads) + " " +
                                             std::to_string(kRounds)));
    int answered = 0;
    for (int i = 0; i < kCallbacks; ++i) {
        // Callbacks on the client's pool threads, and now and then one inside
        // a command that a caller thread is waiting for.
        if (i % 5 == 0) {
            ASSERT_TRUE(service.arm("SendKeyCode", 4, i));
        }
        auto result = i % 2 ? service.sendEvent(1, 1, i) : service.sendMessage(1, 8, "m");
        answered += result == 0;
    }
    EXPECT_EQ(answered, kCallbacks);

    const int total = kThreads * kRounds * 3;
    EXPECT_EQ(client.peer().channel().recv(120000ms).value_or("(no answer)"),
              "done " + std::to_string(total) + " " + std::to_string(total));

    const Records log = client.callbackLog();
    const auto reentered = std::count_if(log.begin(), log.end(), [](const std::string& e) {
        return e.rfind("reenter", 0) == 0;
    });
    EXPECT_EQ(std::count(log.begin(), log.end(), "reenter 0"), reentered);
    // Every pool callback re-entered; armed ones only if a caller sent
    // SendKeyCode after the arming, which the hammer does until it ends.
    EXPECT_GE(reentered, kCallbacks);
    const Records calls = service.calls(1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendCommand(0, \"re\")"), reentered);
}

// A launch's query and command are made without another thread's command in
// between. The service holds the query's answer until the other thread has
// printed its entry line: that thread then waits for the library's lock.
TEST_F(CApiTest, NoOtherThreadsCommandComesBetweenALaunchsQueryAndItsCommand) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_EQ(client.callInt("UnloadPage 0"), 0);
    ASSERT_TRUE(service.clear());
    ASSERT_TRUE(service.hold("SendQuery"));

    ASSERT_EQ(client.call("LaunchRace"), "ok");
    ASSERT_TRUE(service.waitForCall(1, "SendQuery(1, 512, \"\")"));
    client.traces();
    ASSERT_EQ(client.call("LaunchRaceSecond"), "ok");
    ASSERT_TRUE(nimbrel_test::waitUntil(
        [&] {
            const Records traces = client.traces();
            return std::count(traces.begin(), traces.end(),
                              "3 [NIMBREL]  Entering. Nimbrel_ChangeStateTo\n") > 0;
        },
        10000ms))
        << "the second thread never entered the library";
    ASSERT_TRUE(service.release());

    EXPECT_EQ(client.call("LaunchRaceJoin"), "launch 0 state 0");
    EXPECT_EQ(service.calls(1), (Records{"SendQuery(1, 512, \"\")",
                                         "SendCommand(15, \"100^50^1280^720^http://a^1\")",
                                         "SendCommand(18, \"7\")"}));
}

}  // namespace
}  // namespace capi_test
