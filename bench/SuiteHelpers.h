// Small pieces the suite's parts share: waiting, pipes to child processes,
// the socket floors' round trip.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel_bench {

// A figure that was not measured.
constexpr double kNone = NAN;

// Polls `cond` until it holds or `seconds` pass; its last answer.
bool waitFor(const std::function<bool()>& cond, double seconds);
bool exists(const std::string& path);
bool onPath(const std::string& program);
// Forks a floor peer before any thread of this process exists.
pid_t forkPeer(const std::function<int()>& body);
// 64 bytes out and back on a floor's socket.
bool pingPong(int fd);
// The child's exit status, 128 + signal when killed.
int wait0(pid_t pid);
// A pipe whose one end (`childEnd`, 0 read or 1 write) survives exec.
bool childPipe(int fds[2], int childEnd);
std::string readAll(int fd);
// The median of the measured values, kNone when there are none.
double medianOf(std::vector<double> values);

}  // namespace nimbrel_bench
