/*
 * Times calls, reduces the samples to statistics, and starts, inspects and ends child processes.
 * The clock readings that sample collects in nanoseconds go to summarize, which reports
 * microseconds.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Bench.h"

namespace nimbrel_bench {

int64_t nowNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double nowSeconds() { return static_cast<double>(nowNanos()) / 1e9; }

Stats summarize(std::vector<int64_t> ns) {
    Stats s;
    s.samples = ns.size();
    if (ns.empty()) return s;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        // Picks the nearest rank: for 101 samples p99 is index lround(0.99 * 100) = 99, and for 4
        // samples the median is index lround(1.5) = 2, the upper middle one.
        size_t i = static_cast<size_t>(std::lround(q * static_cast<double>(ns.size() - 1)));
        return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
    };
    s.medianUs = at(0.5);
    s.p99Us = at(0.99);
    double total = 0;
    for (int64_t v : ns) total += static_cast<double>(v);
    s.callsPerSecond = total > 0 ? 1e9 * static_cast<double>(ns.size()) / total : 0;
    return s;
}

bool sample(const std::function<bool()>& call, int warmup, int count, std::vector<int64_t>* out) {
    for (int i = 0; i < warmup; ++i) {
        if (!call()) return false;
    }
    // Reserved up front so that the vector does not grow between timed calls.
    out->reserve(out->size() + static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int64_t start = nowNanos();
        if (!call()) return false;
        out->push_back(nowNanos() - start);
    }
    return true;
}

std::string selfExe() {
    char buf[4096];
    // readlink adds no terminator, so one byte is left for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = '\0';
    return buf;
}

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    return pid;
}

void killAndReap(pid_t pid) {
    // kill would take 0 as the own process group and -1 as every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace nimbrel_bench
