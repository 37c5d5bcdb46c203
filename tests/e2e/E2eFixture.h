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

    // The simulator's lines since the last check, compared exactly (without
    // client and process ids) with `expected`: it waits for the last one,
    // then for the answer to a console command, and takes every line before
    // that answer, so a line too many fails as one too few does.
    static void expectSimLines(ToolProcess& sim, const std::vector<std::string>& expected) {
        const size_t from = sim.cursor();
        if (!expected.empty()) {
            sim.waitFor([&](const std::string& l) { return withoutIds(l) == expected.back(); });
        }
        sim.writeLine("help");
        const bool synced = sim.waitFor([](const std::string& l) {
            return l.rfind("info help", 0) == 0 || l.rfind(R"({"kind":"info","name":"help")", 0) == 0;
        });
        ASSERT_TRUE(synced) << "the service did not answer its console:\n" << sim.transcript();
        std::vector<std::string> said;
        for (size_t i = from; i + 1 < sim.cursor(); ++i) said.push_back(withoutIds(sim.lines()[i]));
        EXPECT_EQ(said, expected) << "service said:\n" << sim.transcript();
    }

    nimbrel_test::Hub mHub;
};

// `expected` appears in `lines` in this order, other lines between allowed.
::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected);

}  // namespace nimbrel_e2e
