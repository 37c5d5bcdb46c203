// The floors: what a 64-byte request and reply cost over the hub's kind of
// socket (AF_UNIX, SOCK_STREAM) with nothing of ours in the way, directly
// (1 hop) and through a minimal single-threaded epoll relay (2 hops, the
// hub's topology).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Bench.h"

namespace nimbrel_bench {

namespace {

bool readExact(int fd, char* p, size_t len) {
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool writeExact(int fd, const char* p, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int runEchoServer(int fd) {
    char buf[64];
    for (;;) {
        if (!readExact(fd, buf, sizeof buf) || !writeExact(fd, buf, sizeof buf)) return 0;
    }
}

// One read per readiness, written straight through; a short write (never
// seen for 64 bytes) falls back to a blocking finish.
int runRelay(int clientFd, int serverFd) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int fds[2] = {clientFd, serverFd};
    for (int i = 0; i < 2; ++i) {
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    char buf[65536];
    epoll_event events[8];
    for (;;) {
        int n = epoll_wait(ep, events, 8, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        for (int i = 0; i < n; ++i) {
            int from = fds[events[i].data.u32];
            int to = fds[1 - events[i].data.u32];
            ssize_t got = recv(from, buf, sizeof buf, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) return 0;
            ssize_t sent = send(to, buf, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN) return 0;
            if (sent < got) {
                size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
                fcntl(to, F_SETFL, fcntl(to, F_GETFL) & ~O_NONBLOCK);
                if (!writeExact(to, buf + done, static_cast<size_t>(got) - done)) return 0;
                fcntl(to, F_SETFL, fcntl(to, F_GETFL) | O_NONBLOCK);
            }
        }
    }
}

}  // namespace nimbrel_bench
