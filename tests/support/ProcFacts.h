// What a test reads of another process in /proc: its memory, threads and
// descriptors, for the attack tests that hold a service to its bounds.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace nimbrel_test {

inline std::string procPath(pid_t pid, const char* what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// The entries of a /proc folder, "." and ".." aside; 0 when it cannot be read.
inline size_t procEntries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

inline size_t residentKiB(pid_t pid) {
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

inline size_t threadsOf(pid_t pid) { return procEntries(procPath(pid, "task")); }
inline size_t descriptorsOf(pid_t pid) { return procEntries(procPath(pid, "fd")); }

// The lowest descriptor number the process does not use: with its limit
// there, it has none left.
inline int lowestFreeDescriptor(pid_t pid) {
    std::vector<bool> used;
    DIR* d = ::opendir(procPath(pid, "fd").c_str());
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        size_t fd = std::stoul(e->d_name);
        if (used.size() <= fd) used.resize(fd + 1);
        used[fd] = true;
    }
    ::closedir(d);
    size_t fd = 0;
    while (fd < used.size() && used[fd]) ++fd;
    return static_cast<int>(fd);
}

// This process's calling ends of lanes, but `except`: socket pairs the hub
// made, so neither end has a name (the hub's connections are bound to its
// path).
inline std::vector<int> laneEnds(int except) {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == except || fd == ::dirfd(d)) continue;
        sockaddr_un peer{}, self{};
        socklen_t peerLen = sizeof peer, selfLen = sizeof self;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) continue;
        if (peer.sun_family != AF_UNIX) continue;
        if (peerLen > sizeof(sa_family_t) || selfLen > sizeof(sa_family_t)) continue;
        fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
}

}  // namespace nimbrel_test
