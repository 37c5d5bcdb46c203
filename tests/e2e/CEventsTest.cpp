// A C program hears what the service sends of its own accord, once it has
// binder threads from libNimbrelPool: the hub, the simulator and the program
// as separate processes, the event typed at the simulator's console.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "E2eFixture.h"

namespace nimbrel_e2e {
namespace {

struct PoolCase {
    const char* name;
    const char* mode;  // c_listener's argument
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class CEventsTest : public E2eTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(CEventsTest, AnUnsolicitedEventAndMessageReachTheCallbacks) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    auto program = ToolProcess::start(C_LISTENER_PATH, {GetParam().mode});
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->waitForLine("ready")) << program->transcript();
    auto connected = [](const std::string& l) { return l.rfind("call SendQuery", 0) == 0; };
    ASSERT_TRUE(sim->waitFor(connected)) << sim->transcript();

    sim->writeLine("event PAGE_URL 4");
    ASSERT_TRUE(program->waitForLine("event 9 index 4")) << program->transcript();
    sim->writeLine("message PIP_ON 1^2^3^4");
    EXPECT_TRUE(program->waitForLine(R"(message 2 {"x":1,"y":2,"w":3,"h":4})"))
        << program->transcript();
    // The callbacks' answers travel back as the replies.
    expectSimLines(*sim, {"event PAGE_URL code=9 index=4 reply=7",
                          R"(message PIP_ON code=2 text="1^2^3^4" reply=7)"});
}

INSTANTIATE_TEST_SUITE_P(Table, CEventsTest,
                         ::testing::Values(PoolCase{"PoolStarted", "start"},
                                           PoolCase{"MainThreadJoined", "join"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel_e2e
