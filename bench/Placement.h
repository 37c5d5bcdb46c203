// Where the suite's processes run: all on one core, each on a core of its
// own, or wherever the scheduler puts them. Every latency figure is taken in
// all three in the same run, each set against the floors taken in the same
// placement.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace nimbrel_bench {

enum class Placement { OneCore, OwnCores, Scheduler };
constexpr std::array<Placement, 3> kPlacements = {Placement::OneCore, Placement::OwnCores,
                                                  Placement::Scheduler};
constexpr size_t index(Placement p) { return static_cast<size_t>(p); }
// Pinned placements are those the targets are held to; the scheduler's is
// reported beside them.
constexpr bool pinned(Placement p) { return p != Placement::Scheduler; }
// "one core", "own cores", "scheduler"
const char* placementName(Placement p);

// The cpus this process may run on, ascending.
std::vector<int> allowedCpus();

// The cpus each of `processes` processes may run on: one core puts all on
// the first of `cpus`; own cores gives the i-th process the i-th cpu (round
// again from the first when there are fewer cpus than processes); the
// scheduler gets all of them for every process.
std::vector<std::vector<int>> planPlacement(Placement p, const std::vector<int>& cpus,
                                            size_t processes);

// Whether every process of the plan has cpus no other process has.
bool eachOnItsOwn(const std::vector<std::vector<int>>& plan);

// Binds every thread of `pid` to `cpus` (threads it starts later inherit the
// binding of the thread that starts them). 0, or -errno of the first thread
// that could not be bound.
int pinProcess(pid_t pid, const std::vector<int>& cpus);

// The cpus a thread may run on; empty when it cannot be read.
std::vector<int> threadCpus(pid_t tid);
// The thread ids of a process (from /proc/PID/task).
std::vector<pid_t> threadsOf(pid_t pid);

}  // namespace nimbrel_bench
