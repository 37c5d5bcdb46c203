// The suite's placements and targets: which cpus each process gets, that a
// binding reaches every thread of a real process (those it starts later
// too), and when a target measured in several placements is met.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Placement.h"
#include "Target.h"

namespace {

using nimbrel_bench::allowedCpus;
using nimbrel_bench::eachOnItsOwn;
using nimbrel_bench::pinProcess;
using nimbrel_bench::Placement;
using nimbrel_bench::placementName;
using nimbrel_bench::planPlacement;
using nimbrel_bench::Target;
using nimbrel_bench::threadCpus;
using nimbrel_bench::threadsOf;

using Plan = std::vector<std::vector<int>>;

TEST(Placement, PlansEachProcessItsCpus) {
    struct Case {
        Placement placement;
        std::vector<int> cpus;
        size_t processes;
        Plan plan;
        bool ownEach;
    };
    const Case cases[] = {
        {Placement::OneCore, {2, 5, 7}, 3, {{2}, {2}, {2}}, false},
        {Placement::OwnCores, {2, 5, 7}, 3, {{2}, {5}, {7}}, true},
        {Placement::OwnCores, {2, 5, 7}, 2, {{2}, {5}}, true},
        // Fewer cpus than processes: round again, and say they share.
        {Placement::OwnCores, {0, 1}, 3, {{0}, {1}, {0}}, false},
        {Placement::Scheduler, {0, 1}, 2, {{0, 1}, {0, 1}}, false},
        {Placement::OneCore, {}, 2, {{}, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(placementName(c.placement)) + ", " +
                     std::to_string(c.cpus.size()) + " cpus, " + std::to_string(c.processes) +
                     " processes");
        Plan plan = planPlacement(c.placement, c.cpus, c.processes);
        EXPECT_EQ(plan, c.plan);
        EXPECT_EQ(eachOnItsOwn(plan), c.ownEach);
    }
    EXPECT_TRUE(eachOnItsOwn({{3}}));
}

// A child with two threads that, when told on `go`, starts a third, then
// waits to be killed.
pid_t threadedChild(int ready, int go) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([] { pause(); });
    char byte = 'r';
    if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(1);
    threads.emplace_back([] { pause(); });
    if (write(ready, &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
}

bool waitThreads(pid_t pid, size_t count) {
    for (int i = 0; i < 500; ++i) {
        if (threadsOf(pid).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Placement, BindsEveryThreadOfAProcess) {
    std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    // The last allowed cpu: when there are several, not where a child starts by default.
    const std::vector<int> one = {cpus.back()};
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = threadedChild(ready[1], go[0]);
    ASSERT_GT(child, 0);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_TRUE(waitThreads(child, 3));

    ASSERT_EQ(pinProcess(child, one), 0);
    std::vector<pid_t> before = threadsOf(child);
    for (pid_t tid : before) EXPECT_EQ(threadCpus(tid), one) << "thread " << tid;
    // A thread started after the binding inherits it. (A sanitizer's
    // runtime may have threads of its own: all are counted alike.)
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::vector<pid_t> after = threadsOf(child);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](pid_t tid) {
        return std::find(before.begin(), before.end(), tid) == before.end();
    })) << "no new thread";
    for (pid_t tid : after) EXPECT_EQ(threadCpus(tid), one) << "thread " << tid;

    // And back to all of them.
    ASSERT_EQ(pinProcess(child, cpus), 0);
    for (pid_t tid : threadsOf(child)) EXPECT_EQ(threadCpus(tid), cpus) << "thread " << tid;

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(pinProcess(child, one), -ESRCH);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(Target, MetInThePinnedPlacementsOrAsScheduled) {
    const double n = NAN;
    struct Case {
        const char* what;
        std::array<double, 3> measured;  // one core, own cores, scheduler
        bool atMost;
        bool goal;
        const char* verdict;
    };
    const Case cases[] = {
        {"both pinned hold; the scheduler's is only reported", {1.2, 1.25, 1.9}, true, false, "met"},
        {"one pinned over the limit", {1.2, 1.31, 1.0}, true, false, "NOT MET"},
        {"a goal over the limit is not yet met", {1.4, 1.2, 1.0}, true, true, "not yet met"},
        // Scale has no figure on one core: its one pinned placement counts.
        {"one pinned missing", {n, 1.2, 1.5}, true, false, "met"},
        {"a pinned one fails even with the other missing", {n, 1.5, 1.0}, true, false, "NOT MET"},
        {"only as scheduled: holds", {n, n, 1.3}, true, false, "met"},
        {"only as scheduled: fails", {n, n, 1.31}, true, false, "NOT MET"},
        {"at least, pinned", {2.0, 2.5, 1.0}, false, false, "met"},
        {"at least, below", {2.0, 1.9, 3.0}, false, true, "not yet met"},
        {"nothing measured", {n, n, n}, true, false, "not measured"},
    };
    for (const Case& c : cases) {
        Target t{"t", c.measured, c.atMost, c.atMost ? 1.3 : 2.0, c.goal};
        EXPECT_STREQ(t.verdictText(), c.verdict) << c.what;
    }
    // A figure that does not depend on placement is the scheduler's alone.
    Target scale{"scale", 3.2, false, 4.0};
    EXPECT_TRUE(std::isnan(scale.measured[0]) && std::isnan(scale.measured[1]));
    EXPECT_STREQ(scale.verdictText(), "NOT MET");
}

}  // namespace
