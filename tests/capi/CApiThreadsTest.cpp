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

}  // namespace
}  // namespace capi_test
