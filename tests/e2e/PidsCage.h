// A pids cgroup of its own for a process under attack, for the tests that
// run a service out of threads; none where the machine gives no writable
// pids hierarchy (the test then skips, saying so).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "MultiProcess.h"

namespace nimbrel_test {

// A pids cgroup of its own for a process, removed with the object; none
// where the machine gives no writable pids hierarchy, or for no process
// (a pid of 0).
class PidsCage {
public:
    PidsCage(pid_t pid, const std::string& name) {
        if (pid <= 0) return;
        // The first hierarchy (v1's pids), else the unified one with its
        // pids controller given to its children.
        mRoot = "/sys/fs/cgroup/pids";
        if (::access((mRoot + "/cgroup.procs").c_str(), W_OK) != 0) {
            mRoot = "/sys/fs/cgroup";
            std::ofstream(mRoot + "/cgroup.subtree_control") << "+pids";
        }
        mDir = mRoot + "/" + name + "-" + std::to_string(::getpid());
        if (::access((mRoot + "/cgroup.procs").c_str(), W_OK) != 0 ||
            ::mkdir(mDir.c_str(), 0700) != 0) {
            mDir.clear();
            return;
        }
        if (::access((mDir + "/pids.max").c_str(), W_OK) != 0 ||
            !put("cgroup.procs", std::to_string(pid))) {
            ::rmdir(mDir.c_str());
            mDir.clear();
        }
    }
    ~PidsCage() {
        if (mDir.empty()) return;
        put("pids.max", "max");
        // What is still in it goes back where it came from.
        std::istringstream procs(readFile(mDir + "/cgroup.procs"));
        for (std::string pid; std::getline(procs, pid);) {
            std::ofstream(mRoot + "/cgroup.procs") << pid;
        }
        waitUntil([&] { return ::rmdir(mDir.c_str()) == 0; }, 5000ms);
    }
    bool ok() const { return !mDir.empty(); }
    size_t current() const { return std::stoul("0" + readFile(mDir + "/pids.current")); }
    bool limit(size_t max) { return put("pids.max", std::to_string(max)); }

private:
    bool put(const std::string& file, const std::string& value) {
        std::ofstream out(mDir + "/" + file);
        out << value;
        out.flush();
        return out.good();
    }
    std::string mRoot;
    std::string mDir;
};

}  // namespace nimbrel_test
