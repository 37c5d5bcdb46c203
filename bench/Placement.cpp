/*
 * Works out which cpus each process of the suite may use, and binds processes to them.
 * planPlacement only computes lists, which eachOnItsOwn can check for overlap; pinProcess carries
 * out one entry of such a plan. It goes thread by thread, with threadsOf reading the ids from
 * /proc, because Linux keeps the cpu binding per thread and not per process.
 */
#include "Placement.h"

#include <dirent.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace nimbrel_bench {

const char* placementName(Placement p) {
    switch (p) {
        case Placement::OneCore: return "one core";
        case Placement::OwnCores: return "own cores";
        case Placement::Scheduler: return "scheduler";
    }
    return "?";
}

std::vector<int> threadCpus(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

// Id 0 means the calling thread, so once that thread is bound this returns the narrowed set.
std::vector<int> allowedCpus() { return threadCpus(0); }

std::vector<std::vector<int>> planPlacement(Placement p, const std::vector<int>& cpus,
                                            size_t processes) {
    std::vector<std::vector<int>> plan(processes);
    // Leaves every entry empty, and keeps the modulo below from dividing by zero.
    if (cpus.empty()) return plan;
    for (size_t i = 0; i < processes; ++i) {
        switch (p) {
            case Placement::OneCore: plan[i] = {cpus.front()}; break;
            // With cpus {2, 3} and three processes the entries are {2}, {3}, {2}.
            case Placement::OwnCores: plan[i] = {cpus[i % cpus.size()]}; break;
            case Placement::Scheduler: plan[i] = cpus; break;
        }
    }
    return plan;
}

bool eachOnItsOwn(const std::vector<std::vector<int>>& plan) {
    std::set<int> seen;
    for (const auto& cpus : plan) {
        if (cpus.empty()) return false;
        for (int c : cpus) {
            // insert reports false for a cpu that an earlier entry already took.
            if (!seen.insert(c).second) return false;
        }
    }
    return true;
}

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return tids;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        // Takes only names that are numbers throughout, which drops "." and "..".
        if (end != e->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(dir);
    return tids;
}

int pinProcess(pid_t pid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
    }
    std::set<pid_t> done;
    int result = 0;
    // Again while threads appear: one started meanwhile by a thread not yet
    // bound inherited the old binding.
    for (int pass = 0; pass < 3; ++pass) {
        bool fresh = false;
        for (pid_t tid : threadsOf(pid)) {
            // done outlives the pass, so a later pass binds just the threads that are new.
            if (!done.insert(tid).second) continue;
            fresh = true;
            // A thread that ended meanwhile needs no binding.
            if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH && result == 0) {
                // The first error is kept, and the remaining threads are still bound.
                result = -errno;
            }
        }
        if (!fresh) break;
    }
    // Not one thread was listed in any pass, so there was no process to bind.
    return done.empty() ? -ESRCH : result;
}

}  // namespace nimbrel_bench
