// A hub of its own per test, the simulator as a real process, and
// nimbrelctl run to its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MultiProcess.h"
#include "ToolProcess.h"

namespace nimbrel_e2e {

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mHub.start()) << mHub.log(); }

    // Started and published, or a test failure.
    std::unique_ptr<ToolProcess> startSim(const std::vector<std::string>& args = {}) {
        auto sim = ToolProcess::start(NIMBREL_SIM_PATH, args);
        auto published = [](const std::string& l) {
            return l.rfind("info published", 0) == 0 ||
                   l.rfind(R"({"kind":"info","name":"published")", 0) == 0;
        };
        EXPECT_TRUE(sim && sim->waitFor(published, 10000ms))
            << (sim ? sim->transcript() : "not started");
        return sim;
    }

    RunResult ctl(const std::vector<std::string>& args, Millis timeout = 30000ms) {
        return runTool(NIMBRELCTL_PATH, args, timeout);
    }

    // Waits for each of `expected` in order among the simulator's lines,
    // compared without client and process ids.
    static void expectSimLines(ToolProcess& sim, const std::vector<std::string>& expected) {
        for (const auto& line : expected) {
            EXPECT_TRUE(sim.waitFor([&](const std::string& l) { return withoutIds(l) == line; }))
                << "missing service line: " << line << "\nservice said:\n"
                << sim.transcript();
        }
    }

    nimbrel_test::Hub mHub;
};

// `expected` appears in `lines` in this order, other lines between allowed.
::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected);

}  // namespace nimbrel_e2e
