/*
 * Gives the suite its plumbing for child processes and sockets: forking a peer, keeping one pipe
 * end open across exec, draining a pipe and turning an exit status into one number, beside a
 * polling wait and a median that skips unmeasured values.
 */
#include "SuiteHelpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "Bench.h"

namespace nimbrel_bench {

bool waitFor(const std::function<bool()>& cond, double seconds) {
    double end = nowSeconds() + seconds;
    while (nowSeconds() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more check after the deadline, so a condition that came true during the last sleep still
    // counts.
    return cond();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        dir += '/';
        dir += program;
        if (access(dir.c_str(), X_OK) == 0) return true;
    }
    return false;
}

pid_t forkPeer(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or flush twice.
        _exit(body());
    }
    return pid;
}

bool pingPong(int fd) {
    char buf[64] = {};
    if (send(fd, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) return false;
    size_t got = 0;
    // A stream socket may hand the 64 bytes over in pieces; 0 from recv means the peer has closed.
    while (got < sizeof buf) {
        ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int wait0(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool childPipe(int fds[2], int childEnd) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The parent must still close its own copy of a write end, or readAll never sees the end of
    // the pipe.
    fcntl(fds[childEnd], F_SETFD, 0);
    return true;
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

double medianOf(std::vector<double> v) {
    // NaN compares false with everything, which would break the order std::sort relies on.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return kNone;
    std::sort(v.begin(), v.end());
    // An even count takes the upper middle value: 1, 2, 3, 4 gives 3.
    return v[v.size() / 2];
}

}  // namespace nimbrel_bench
