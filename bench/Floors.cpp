// The floors: what a 64-byte request and reply cost over the hub's kind of
// socket (AF_UNIX, SOCK_STREAM) with nothing of ours in the way, directly
// (1 hop) and through a minimal single-threaded epoll relay (2 hops, the
// hub's topology).
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Bench.h"

namespace nimbrel_bench {

namespace {

// A stream socket may hand over fewer bytes than asked for, so the loop advances p until len
// reaches zero. An interrupted call is retried; end of stream and any other error both give false,
// even when part of the block has already arrived.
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

// The counterpart of readExact for sending. MSG_NOSIGNAL makes a vanished peer show up as a false
// return instead of a SIGPIPE that would kill the process. EAGAIN also counts as failure, which is
// why runRelay makes the socket blocking before calling this.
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

// Replies only once a full 64 bytes are in, so the other side must send blocks of exactly that
// size. A closed peer is the normal way out, hence the 0.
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
        // The tag is the index into fds, not the descriptor, so the opposite side is simply 1
        // minus the tag: data from fds[0] goes to fds[1] and the other way round.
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
            // Registration is level-triggered, so skipping here loses nothing: bytes still queued
            // are reported by the next epoll_wait.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) return 0;
            ssize_t sent = send(to, buf, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN) return 0;
            // Also reached when sent is -1 with EAGAIN, in which case done is 0 and the whole
            // block is still owed. With got 64 and sent 40, the last 24 bytes go out through
            // writeExact.
            if (sent < got) {
                size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
                fcntl(to, F_SETFL, fcntl(to, F_GETFL) & ~O_NONBLOCK);
                if (!writeExact(to, buf + done, static_cast<size_t>(got) - done)) return 0;
                // Back to non-blocking, since the same socket is also read by this loop.
                fcntl(to, F_SETFL, fcntl(to, F_GETFL) | O_NONBLOCK);
            }
        }
    }
}

// The scale floor: `clients` processes, each with an echo server of its own,
// all through one relay like the one above. Run in a process of its own
// (it forks and has no threads); prints the total calls per second.
int runRelayScale(int clients, double warmupSeconds, double seconds) {
    // Four parallel vectors indexed by client: clientEnd[i] pairs with relayClient[i], and
    // relayServer[i] with serverEnd[i]. The relay joins the two pairs.
    std::vector<int> clientEnd, relayClient, relayServer, serverEnd;
    for (int i = 0; i < clients; ++i) {
        int a[2], b[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) {
            return 1;
        }
        clientEnd.push_back(a[0]);
        relayClient.push_back(a[1]);
        relayServer.push_back(b[0]);
        serverEnd.push_back(b[1]);
    }
    std::vector<pid_t> children;
    // Runs body in a forked child and uses its result as the exit status. _exit keeps the child
    // from returning into the parent's code and from flushing stdio buffers copied from it.
    auto child = [&](auto body) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(body());
        }
        children.push_back(pid);
    };
    child([&] {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < clients; ++i) {
            for (int side = 0; side < 2; ++side) {
                int fd = side ? relayServer[i] : relayClient[i];
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                epoll_event ev{};
                ev.events = EPOLLIN;
                // One number carries both client and side: the server side of client 3 is 3 * 2 +
                // 1 = 7, and 7 / 2 and 7 % 2 give back 3 and 1.
                ev.data.u32 = static_cast<uint32_t>(i * 2 + side);
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            }
        }
        static char buf[65536];
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(ep, events, 64, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return 1;
            for (int e = 0; e < n; ++e) {
                size_t i = events[e].data.u32 / 2;
                bool fromServer = events[e].data.u32 % 2;
                int from = fromServer ? relayServer[i] : relayClient[i];
                int to = fromServer ? relayClient[i] : relayServer[i];
                ssize_t got = recv(from, buf, sizeof buf, 0);
                if (got == 0) return 0;
                if (got > 0 && !writeExact(to, buf, static_cast<size_t>(got))) return 0;
            }
        }
    });
    for (int i = 0; i < clients; ++i) child([&] { return runEchoServer(serverEnd[i]); });
    // One pipe serves all clients. Each rate is a single write far below PIPE_BUF, so the kernel
    // keeps it whole and concurrent results cannot mix.
    int results[2];
    if (pipe(results) != 0) return 1;
    for (int i = 0; i < clients; ++i) {
        child([&] {
            char buf[64] = {};
            auto once = [&] {
                return writeExact(clientEnd[i], buf, sizeof buf) && readExact(clientEnd[i], buf, sizeof buf);
            };
            double start = nowSeconds();
            while (nowSeconds() - start < warmupSeconds) {
                if (!once()) return 1;
            }
            long count = 0;
            // The clock restarts so that neither the warmup's time nor its calls enter the rate.
            start = nowSeconds();
            while (nowSeconds() - start < seconds) {
                if (!once()) return 1;
                ++count;
            }
            // Divides by the time really spent, because the last call may end after the deadline:
            // 100000 calls in 2.5 s count as 40000 per second.
            double rate = static_cast<double>(count) / (nowSeconds() - start);
            return write(results[1], &rate, sizeof rate) == static_cast<ssize_t>(sizeof rate) ? 0 : 1;
        });
    }
    double total = 0;
    bool ok = true;
    for (int i = 0; i < clients; ++i) {
        double rate = 0;
        // Rates arrive in whatever order clients finish, which a sum does not mind. After one bad
        // read, ok short-circuits the remaining ones.
        ok = ok && read(results[0], &rate, sizeof rate) == static_cast<ssize_t>(sizeof rate);
        total += rate;
    }
    // The relay and the echo servers loop without a deadline, so they are ended by signal, and
    // only after the results have been collected.
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    if (!ok) return 1;
    std::printf("%.1f\n", total);
    return 0;
}

}  // namespace nimbrel_bench
