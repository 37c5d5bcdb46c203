// libNimbrelPool's watch of the service, in a process that starts no binder
// threads: no death notice runs here, so the watch hears the death by its
// ping, and a new service by its look-ups.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "E2eFixture.h"
#include "NimbrelWatch.h"

namespace nimbrel_e2e {
namespace {

std::mutex gSaidMutex;
std::vector<int32_t> gSaid;

void onChange(int32_t what, void* context) {
    std::lock_guard<std::mutex> lock(gSaidMutex);
    gSaid.push_back(what);
    ++*static_cast<int*>(context);
}

std::vector<int32_t> said() {
    std::lock_guard<std::mutex> lock(gSaidMutex);
    return gSaid;
}

TEST_F(E2eTest, TheWatchHearsADeathAndANewServiceWithoutBinderThreads) {
    int calls = 0;
    // Nothing there yet: 0, and the first service is news.
    ASSERT_EQ(NimbrelWatch_Start(onChange, &calls), 0);
    EXPECT_EQ(NimbrelWatch_Start(onChange, &calls), -1) << "a second watch";
    auto sim = startSim();
    ASSERT_TRUE(sim);
    EXPECT_TRUE(nimbrel_test::waitUntil([] { return said().size() == 1; }, 10000ms));

    sim->kill(SIGKILL);
    ASSERT_TRUE(sim->wait().has_value());
    EXPECT_TRUE(nimbrel_test::waitUntil([] { return said().size() == 2; }, 10000ms));
    auto again = startSim();
    ASSERT_TRUE(again);
    EXPECT_TRUE(nimbrel_test::waitUntil([] { return said().size() == 3; }, 10000ms));
    NimbrelWatch_Stop();
    EXPECT_EQ(said(),
              (std::vector<int32_t>{NIMBREL_WATCH_THERE, NIMBREL_WATCH_GONE, NIMBREL_WATCH_THERE}));
    EXPECT_EQ(calls, 3);

    // Stopped, it can start again; the service there now is not news.
    EXPECT_EQ(NimbrelWatch_Start(nullptr, nullptr), -1);
    EXPECT_EQ(NimbrelWatch_Start(onChange, &calls), 1);
    NimbrelWatch_Leave();
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace nimbrel_e2e
