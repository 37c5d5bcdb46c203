// What the hub shows of the processes on it: hbinder procs names each one
// and counts its lanes, and hbinderd -v names who calls whom.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"

namespace nimbrel_e2e {
namespace {

std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

TEST(HubNames, ProcsAndTheTraceNameTheProcessesTheirLanesAndTheService) {
    NIMBREL_HUB_ONLY("the hub's table of processes and lanes; on the driver the context manager sees only calls on handle 0");
    nimbrel_test::Hub hub;
    ASSERT_TRUE(hub.start({"-v"})) << hub.log();
    auto sim = ToolProcess::start(NIMBREL_SIM_PATH, {});
    ASSERT_TRUE(sim->waitFor([](const std::string& l) { return l.rfind("info published", 0) == 0; }))
        << sim->transcript();
    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();

    RunResult procs = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"procs"});
    ASSERT_EQ(procs.exitCode(), 0) << procs.err;
    std::vector<std::string> rows = procs.outLines();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "PID\tTHREADS\tNODES\tHANDLES\tLANES\tNAME");
    bool sawSim = false, sawListener = false;
    const bool lanes = std::getenv("HOSTBINDER_DIRECT") == nullptr ||
                       std::string(std::getenv("HOSTBINDER_DIRECT")) != "0";
    for (size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> f = fields(rows[i]);
        ASSERT_EQ(f.size(), 6u) << rows[i];
        EXPECT_TRUE(std::regex_match(f[4], std::regex(R"(\d+/\d+)"))) << rows[i];
        if (f[0] == std::to_string(sim->pid())) {
            sawSim = true;
            EXPECT_EQ(f[5], "nimbrel-sim");
        }
        if (f[0] == std::to_string(listener->pid())) {
            sawListener = true;
            EXPECT_EQ(f[5], "nimbrelctl");
            // Its query crossed the hub once, and went on a lane of its own.
            if (lanes) {
                EXPECT_NE(f[4].rfind("0/", 0), 0u) << rows[i];
            }
        }
    }
    EXPECT_TRUE(sawSim && sawListener) << procs.out;

    // The listener's connect: from nimbrelctl to the service's node, by name.
    const std::regex connect("^hbinderd: \\S+Z pid " + std::to_string(listener->pid()) +
                             R"( \(nimbrelctl\) thread \d+ -> handle \d+ code 0x1 size \d+, to pid )" +
                             std::to_string(sim->pid()) + R"( \(nimbrel-sim\) halvex\.nimbrel$)");
    bool traced = false;
    for (const std::string& line : splitLines(hub.log())) traced = traced || std::regex_match(line, connect);
    EXPECT_TRUE(traced) << hub.log();
}

}  // namespace
}  // namespace nimbrel_e2e
