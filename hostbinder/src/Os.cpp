/*
 * Wraps the Linux calls behind the hub and its lanes: Unix sockets, descriptor passing, sealed
 * shared areas, epoll, event and signal descriptors, device access and /proc. Failures mostly come
 * back as negative errno values, so callers need not read errno themselves. The writers come in
 * two kinds: some loop until every byte is out, the others make one transfer and answer -EAGAIN
 * when the socket is full. A listener exists only while the lock taken beside its path is held,
 * and connections to it are accepted non-blocking. The connector and the device hooks are
 * process-wide atomic pointers that, when set, replace the real calls.
 */
#include "Os.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace hostbinder::os {

namespace {

// The terminator must fit as well: with Linux's 108-byte sun_path, 107 characters pass and 108
// give -ENAMETOOLONG. An empty path is refused too, since Linux would not bind it to a file.
int fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return -ENAMETOOLONG;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return 0;
}

// Creates missing parents first. For /a/b/c with only /a there, it recurses to /a/b, then to /a,
// which stat finds, and makes b and c on the way back. The recursion stops before the root.
int makeDirs(const std::string& dir) {
    if (dir.empty()) return 0;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        int r = makeDirs(dir.substr(0, slash));
        if (r < 0) return r;
    }
    // Another process may make the folder between the stat and the mkdir, so EEXIST counts as
    // success.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
    return 0;
}

// Room for the largest frame in the kernel's buffers, so one frame is not
// split into many small writes.
void enlargeBuffers(int fd) {
    // Asks for 1 MiB each way. The results are ignored: the kernel may grant less, and smaller
    // buffers only mean more writes.
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

namespace {

// The user id keeps users apart in the shared /tmp: uid 1000 gets /tmp/hostbinder-1000. A variable
// that is set but empty counts as unset.
std::string defaultHubFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/hostbinder";
    return "/tmp/hostbinder-" + std::to_string(::getuid());
}

// The default folder may be made by someone else before the hub (in /tmp,
// anyone can): use it only when it is a real folder of this user, closed to
// others.
int claimDefaultFolder(const std::string& dir) {
    struct stat st;
    // lstat does not follow a link, so a link put here fails the folder test below instead of
    // leading to its target.
    if (::lstat(dir.c_str(), &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        std::fprintf(stderr, "hbinderd: %s is not a folder of this user; not serving there\n",
                     dir.c_str());
        return -EPERM;
    }
    // 077 picks the bits of group and others: 0755 leaves 055 and is tightened to 0700, while 0700
    // leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return -errno;
    return 0;
}

}  // namespace

// An explicit path wins over the default folder. listenUnix checks owner and mode only for the
// default folder, so a folder named here keeps the mode it has.
std::string hubSocketPath() {
    const char* explicitPath = std::getenv("HOSTBINDER_SOCKET");
    if (explicitPath && *explicitPath) return explicitPath;
    return defaultHubFolder() + "/hub";
}

namespace {

// Bounds a blocking connect or send on `fd`; 0 lifts the bound.
void setIoTimeout(int fd, int timeoutMs) {
    // Splits the milliseconds: 1500 becomes 1 second and 500000 microseconds.
    timeval tv{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The monotonic clock keeps a deadline right when the wall clock is set forward or back.
int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events` or the deadline passes.
int waitUntilReady(int fd, short events, int64_t deadline) {
    for (;;) {
        // Worked out anew each round, so interrupted polls cannot stretch the wait beyond the
        // deadline.
        int64_t left = deadline - nowMs();
        if (left <= 0) return -ETIMEDOUT;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // An error or a hang-up also counts as ready; the caller's next send then returns the real
        // error.
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return -errno;
    }
}

}  // namespace

// Returns a blocking, close-on-exec socket that the caller owns. With a timeout of 0 or less the
// connect has no bound.
int connectUnix(const std::string& path, int timeoutMs) {
    sockaddr_un addr;
    int r = fillAddress(path, &addr);
    if (r < 0) return r;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    enlargeBuffers(fd);
    // A local connect waits only for room in the listener's backlog, and
    // gives up after the send timeout (with EAGAIN).
    if (timeoutMs > 0) setIoTimeout(fd, timeoutMs);
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // The send timeout would otherwise stay on the socket and cut off later blocking
            // writes too.
            if (timeoutMs > 0) setIoTimeout(fd, 0);
            return fd;
        }
        if (errno == EINTR) continue;
        // A full backlog becomes -ETIMEDOUT, which listenUnix needs to tell a busy listener from a
        // dead one. The error is taken before close can change errno.
        int err = errno == EAGAIN && timeoutMs > 0 ? -ETIMEDOUT : -errno;
        ::close(fd);
        return err;
    }
}

// One deadline covers the whole buffer, unlike writeAllWithin, where each wait gets the full time.
// It is looked at only when the socket is full. After a failure, part of the data may already be
// sent.
int sendWithin(int fd, const void* data, size_t len, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        int r = waitUntilReady(fd, POLLOUT, deadline);
        if (r < 0) return r;
    }
    return 0;
}

namespace {
std::atomic<HubConnector> sHubConnector{nullptr};
}  // namespace

int connectHub(const std::string& path, int timeoutMs) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces it in between.
    HubConnector connector = sHubConnector.load();
    return connector != nullptr ? connector(path, timeoutMs) : connectUnix(path, timeoutMs);
}

void setHubConnector(HubConnector connector) { sHubConnector.store(connector); }

// On success the caller owns two descriptors: the returned listener and the lock in *lockFd, which
// must stay open as long as the hub serves, because closing it gives up the claim. On failure
// *lockFd is not written.
int listenUnix(const std::string& path, int* lockFd) {
    sockaddr_un addr;
    int r = fillAddress(path, &addr);
    if (r < 0) return r;
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        // Noted before makeDirs, so that the chmod below changes only a folder made here and not
        // one that was already there.
        bool existed = ::access(dir.c_str(), F_OK) == 0;
        r = makeDirs(dir);
        if (r < 0) return r;
        if (!existed) ::chmod(dir.c_str(), 0700);
        if (dir == defaultHubFolder()) {
            r = claimDefaultFolder(dir);
            if (r < 0) return r;
        }
    }
    // Only a socket file that nobody answers on is left over from a dead hub
    // and replaced; anything else there (a file, a link, a folder) is not
    // ours. What is there: 1 a socket, 0 nothing, else the refusal.
    auto existing = [&path]() -> int {
        struct stat st;
        // Any lstat failure reads as nothing there; if the path really cannot be used, bind
        // reports it later. A link is seen as a link and refused, even when it points to a socket.
        if (::lstat(path.c_str(), &st) != 0) return 0;
        if (S_ISDIR(st.st_mode)) return -EISDIR;
        return S_ISSOCK(st.st_mode) ? 1 : -EEXIST;
    };
    // Looking before the lock is taken avoids leaving a lock file beside a path that is refused
    // anyway.
    if (int err = existing(); err < 0) return err;
    // The path is claimed by holding a lock beside it: the hub that holds it
    // alone may replace a stale socket, so two hubs started at once cannot
    // both replace it and serve. The kernel lets go of it with the process;
    // the file itself stays, as removing it would race with the next claim.
    const std::string lockPath = path + ".lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return -errno;
    // Without LOCK_NB a second hub would hang here until the first one ended, instead of failing
    // with -EADDRINUSE.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int err = errno == EWOULDBLOCK ? -EADDRINUSE : -errno;
        ::close(lock);
        return err;
    }
    // Every failure from here on must go through this, or the lock would stay held. The argument
    // is evaluated first, so fail(-errno) keeps the error that close might overwrite.
    auto fail = [lock](int err) {
        ::close(lock);
        return err;
    };
    // Looked at again under the claim: only now does what it finds hold.
    int there = existing();
    if (there < 0) return fail(there);
    if (there == 1) {
        // A listener too busy to take the probe still listens.
        int probe = connectUnix(path, 2000);
        if (probe >= 0 || probe == -ETIMEDOUT) {
            if (probe >= 0) ::close(probe);
            return fail(-EADDRINUSE);
        }
        // Only a refused connection proves that nobody listens. After any other error the file
        // stays, and bind fails on it.
        if (probe == -ECONNREFUSED) ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(-errno);
    // Created closed to others, not opened up until a chmod after it.
    const mode_t oldMask = ::umask(0177);
    // Under the mask 0177 the socket file gets at most 0777 & ~0177 = 0600. The mask belongs to
    // the whole process, so it is put back right after this call.
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErrno = errno;
    ::umask(oldMask);
    if (bound != 0 || ::listen(fd, 128) != 0) {
        int err = bound != 0 ? -bindErrno : -errno;
        ::close(fd);
        return fail(err);
    }
    ::chmod(path.c_str(), 0600);
    *lockFd = lock;
    return fd;
}

// The accepted socket is non-blocking whatever the listener is. With a listener from listenUnix,
// -EAGAIN means that no connection is waiting.
int acceptConnection(int listenFd) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            enlargeBuffers(fd);
            return fd;
        }
        if (errno == EINTR) continue;
        return -errno;
    }
}

// The kernel recorded these when the connection was made; they do not come from anything the peer
// wrote.
int peerCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -errno;
    *pid = cred.pid;
    *uid = cred.uid;
    return 0;
}

// Meant for a blocking socket; on a non-blocking one a full buffer ends the write with -EAGAIN. An
// error can come after part of the data went out, which is why Lane::write ends the lane on any
// failure. MSG_NOSIGNAL turns a closed peer into -EPIPE instead of a SIGPIPE.
int writeAll(int fd, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {
// Waits up to `timeoutMs` (-1: for ever) for room to write; false when the
// time ran out.
bool waitWritable(int fd, int timeoutMs) {
    pollfd w{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&w, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A failed poll counts as writable too: the caller sends again and gets the real error there.
    return ready != 0;
}
}  // namespace

// The time bounds each wait for room, not the whole write. With 5000 ms, a peer that makes room
// every 4 seconds never times out, while one that reads nothing does after 5.
int writeAllWithin(int fd, const void* data, size_t len, int timeoutMs) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
            if (!waitWritable(fd, timeoutMs)) return -ETIMEDOUT;
            continue;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// The kernel's figure can include its own buffer overhead, so only zero or non-zero is meaningful,
// which is how Lane::receive uses it. A failed query reads as 0, as if the peer had read
// everything.
size_t unreadByPeer(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
}

// Returns 0 when the peer has closed its end, and -EAGAIN when a non-blocking socket has nothing
// to read.
ssize_t readSome(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd, buf, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return -EAGAIN;
        return -errno;
    }
}

// May write less than `len`; the caller keeps the rest. MSG_DONTWAIT makes this hold on blocking
// sockets too.
ssize_t writeSome(int fd, const void* data, size_t len) {
    for (;;) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return -EAGAIN;
        return -errno;
    }
}

// The descriptors added to `fds` belong to the caller, who must close them. They are close-on-exec
// from the moment they arrive, so a concurrent fork and exec cannot inherit them.
ssize_t readSomeWithFds(int fd, void* buf, size_t len, std::vector<int>* fds) {
    // Room for a few descriptors: the hub sends at most one with a frame.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    for (;;) {
        iovec iov{buf, len};
        // Built again for each try, because recvmsg writes its results into the header, the
        // control length among them.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return -EAGAIN;
            return -errno;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // cmsg_len counts its header too. With two 4-byte descriptors, the 8 bytes left after
            // taking off CMSG_LEN(0) give a count of 2.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                // A truncated set is worth nothing: what came is closed.
                if (msg.msg_flags & MSG_CTRUNC) {
                    ::close(passed);
                } else {
                    fds->push_back(passed);
                }
            }
        }
        return n;
    }
}

namespace {

// Unlike readSomeWithFds, this keeps the descriptors of a truncated set and adds a -1 as a mark.
// One descriptor and the mark make two entries, more than Lane::read accepts. Whoever closes the
// list must pass over the -1, as closeFd does.
[[gnu::noinline]] void takePassedFds(msghdr* msg, std::vector<int>* fds) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            fds->push_back(passed);
        }
    }
    // A truncated set: what came still counts, so the lane refuses it.
    if (msg->msg_flags & MSG_CTRUNC) fds->push_back(-1);
}

}  // namespace

ssize_t readLaneSome(int fd, void* buf, size_t len, std::vector<int>* fds) {
    // Room for two, one more than a frame may bring, so that an extra descriptor shows up in the
    // count.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    iovec iov{buf, len};
    msghdr msg{nullptr, 0, &iov, 1, control, sizeof control, 0};
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    // An interrupted read did nothing: the caller reads again.
    if (n < 0) [[unlikely]] return errno == EINTR || errno == EWOULDBLOCK ? -EAGAIN : -errno;
    // The kernel sets this length to what actually came, so an ordinary read without descriptors
    // skips the walk.
    if (msg.msg_controllen != 0) [[unlikely]] takePassedFds(&msg, fds);
    return n;
}

ssize_t writeSomeWithFd(int fd, const void* data, size_t len, int passFd) {
    if (passFd < 0) return writeSome(fd, data, len);
    const Piece whole{data, len};
    return writeSomePieces(fd, &whole, 1, passFd);
}

// The descriptor travels with the first bytes that go out. If 60 of 100 bytes are taken, it has
// gone with them, and the other 40 must follow without it, or the peer would receive it twice.
// `len` must be above 0, as a write of nothing returns -EPIPE. The caller's own descriptor stays
// open.
int writeAllWithFd(int fd, const void* data, size_t len, int passFd, int timeoutMs) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (;;) {
        ssize_t n = writeSomeWithFd(fd, p, len, passFd);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            break;
        }
        if (n != -EAGAIN) return n == 0 ? -EPIPE : static_cast<int>(n);
        if (!waitWritable(fd, timeoutMs)) return -ETIMEDOUT;
    }
    if (len == 0) return 0;
    // A negative timeout means no bound, here as in waitWritable.
    return timeoutMs >= 0 ? writeAllWithin(fd, p, len, timeoutMs) : writeAll(fd, p, len);
}

// The size must be set before the seals, which then fix it for good; F_SEAL_SEAL stops any later
// change to the seals. Since the area cannot shrink, a peer's mapping within its size cannot lose
// pages. Writing stays possible, because the sender fills the area through its mapping.
int createSealedArea(size_t size) {
    int fd = ::memfd_create("hostbinder-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -errno;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        int err = -errno;
        ::close(fd);
        return err;
    }
    return fd;
}

// A descriptor that does not support sealing gives a negative errno, so a caller can tell it from
// a memfd.
int areaSeals(int fd) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals < 0 ? -errno : seals;
}

long areaSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    // A memfd counts as a regular file. Sockets, pipes and devices are refused, as their st_size
    // says nothing about what can be mapped.
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    return static_cast<long>(st.st_size);
}

void* mapArea(int fd, size_t size, bool writable, int* err) {
    // MAP_SHARED lets the peer see what the sender writes; a private mapping would keep the writes
    // in this process. *err is set only on failure.
    void* base = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                        fd, 0);
    if (base == MAP_FAILED) {
        *err = -errno;
        return nullptr;
    }
    return base;
}

void unmapArea(void* base, size_t size) {
    if (base != nullptr) ::munmap(base, size);
}

// Returns less than `len` only when the file ends first. pread leaves the file offset alone, which
// matters because a passed descriptor shares its offset with the sender's.
ssize_t readAt(int fd, void* buf, size_t len, size_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, static_cast<uint8_t*>(buf) + done, len - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {
// The pieces from byte `skip` of their whole on, as iovecs; their count.
size_t piecesFrom(const Piece* pieces, size_t count, size_t skip, iovec* iov) {
    size_t n = 0;
    for (size_t i = 0; i < count && i < kMaxPieces; ++i) {
        // With pieces of 8 and 100 bytes and a skip of 20, the first is dropped, 12 remain to
        // skip, and the second gives its last 88 bytes. Empty pieces and pieces already sent in
        // full drop out here too.
        if (skip >= pieces[i].len) {
            skip -= pieces[i].len;
            continue;
        }
        iov[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].data) + skip);
        iov[n].iov_len = pieces[i].len - skip;
        skip = 0;
        n++;
    }
    return n;
}
}  // namespace

int writeAllPieces(int fd, const Piece* pieces, size_t count) {
    size_t total = 0;
    // Must stop at the same kMaxPieces as piecesFrom. Otherwise the total would count bytes that
    // are never sent, and the loop below would not end.
    for (size_t i = 0; i < count && i < kMaxPieces; ++i) total += pieces[i].len;
    size_t done = 0;
    while (done < total) {
        iovec iov[kMaxPieces];
        msghdr msg{};
        msg.msg_iov = iov;
        // A short write can stop inside a piece, so the list is rebuilt from the bytes already
        // sent.
        msg.msg_iovlen = piecesFrom(pieces, count, done, iov);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

ssize_t writeSomePieces(int fd, const Piece* pieces, size_t count, int passFd) {
    iovec iov[kMaxPieces];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = piecesFrom(pieces, count, 0, iov);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Without a descriptor the control fields stay null and this is a plain gathered write. With
    // one, it goes out with the first bytes, so the caller must not pass it again once the result
    // is above 0.
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return -EAGAIN;
        return -errno;
    }
}

// Both ends are blocking, and *a and *b are written only on success.
int socketPair(int* a, int* b) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -errno;
    *a = fds[0];
    *b = fds[1];
    return 0;
}

// Wakes threads blocked on the socket but keeps its number taken, so a thread still using it
// cannot hit an unrelated descriptor that reused the number.
void shutdownFd(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

int pollCreate() {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

namespace {
// Level-triggered, as EPOLLET is not set: a descriptor is reported again until it is dealt with.
// Hang-ups and errors are reported even with no events asked for. The key comes back unchanged
// from pollWait.
int pollCtl(int epfd, int op, int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = ((events & kPollIn) ? EPOLLIN : 0u) | ((events & kPollOut) ? EPOLLOUT : 0u);
    ev.data.u64 = key;
    return ::epoll_ctl(epfd, op, fd, &ev) == 0 ? 0 : -errno;
}
}  // namespace

int pollAdd(int epfd, int fd, uint32_t events, uint64_t key) {
    return pollCtl(epfd, EPOLL_CTL_ADD, fd, events, key);
}

int pollModify(int epfd, int fd, uint32_t events, uint64_t key) {
    return pollCtl(epfd, EPOLL_CTL_MOD, fd, events, key);
}

int pollRemove(int epfd, int fd) {
    return ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : -errno;
}

// Hands over at most 64 events; further ready descriptors come with the next call. On a timeout it
// returns 0 and empties `out`, on failure `out` keeps its old content.
int pollWait(int epfd, std::vector<PollEvent>* out, int timeoutMs) {
    epoll_event events[64];
    int n;
    do {
        n = ::epoll_wait(epfd, events, 64, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    out->clear();
    for (int i = 0; i < n; ++i) {
        out->push_back({events[i].data.u64, (events[i].events & EPOLLIN) != 0,
                        (events[i].events & EPOLLOUT) != 0,
                        (events[i].events & (EPOLLHUP | EPOLLERR)) != 0});
    }
    return n;
}

int terminationSignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The signals must be blocked, or their default action would end the process before the
    // descriptor is read. The mask is the calling thread's and is inherited by threads it starts
    // later, so this belongs before them.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -errno;
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    return fd < 0 ? -errno : fd;
}

// Returns 0 when no signal is waiting or the read fails.
int readSignal(int fd) {
    signalfd_siginfo info;
    ssize_t n = ::read(fd, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

int eventCreate() {
    // In semaphore mode each read takes one count: three signals allow three takes. Without it,
    // the first take would clear them all.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    return fd < 0 ? -errno : fd;
}

void eventSignal(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The descriptor is non-blocking, so a count of zero gives false at once.
bool eventTake(int fd) {
    uint64_t value;
    for (;;) {
        if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno != EINTR) return false;
    }
}

// Returns 1 for `a`, 2 for `b`, 3 for both, and 0 on timeout or a failed poll. A negative `b`
// leaves only `a` watched. A hang-up counts as readable, so the caller finds the end by reading.
int waitReadable(int a, int b, int timeoutMs) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int n;
    do {
        n = ::poll(fds, b >= 0 ? 2 : 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    int bits = 0;
    if (fds[0].revents) bits |= 1;
    if (b >= 0 && fds[1].revents) bits |= 2;
    return bits;
}

// Raising the soft limit to the hard one needs no privilege. If it fails, `lim` keeps the old
// value, so the result is the limit in force.
long raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -errno;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<long>(lim.rlim_cur);
}

// Nothing is read from it: it holds one place in the descriptor limit, and closing it makes room
// for one more open.
int reserveDescriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

namespace {
std::atomic<const DeviceHooks*> sDeviceHooks{nullptr};
}  // namespace

// Only the pointer is kept, so the hooks must outlive their use; null brings the real calls back.
// Changing them while a device is open or mapped would hand its descriptor or mapping to the wrong
// side.
void setDeviceHooks(const DeviceHooks* hooks) { sDeviceHooks.store(hooks); }

int openDevice(const std::string& path, bool nonBlocking) {
    if (const DeviceHooks* hooks = sDeviceHooks.load()) return hooks->open(path, nonBlocking);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
        if (fd >= 0) return fd;
        if (errno != EINTR) return -errno;
    }
}

// Any non-negative ioctl result becomes 0. An interrupted call is not retried here but returned as
// -EINTR.
int deviceIoctl(int fd, unsigned long request, void* arg) {
    if (const DeviceHooks* hooks = sDeviceHooks.load()) return hooks->ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg) < 0 ? -errno : 0;
}

void* mapDevice(int fd, size_t size, int* err) {
    if (const DeviceHooks* hooks = sDeviceHooks.load()) return hooks->map(fd, size, err);
    // Mapped read-only, and MAP_NORESERVE avoids setting swap aside for the whole size.
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) {
        *err = -errno;
        return nullptr;
    }
    *err = 0;
    return base;
}

void unmapDevice(void* base, size_t size) {
    if (const DeviceHooks* hooks = sDeviceHooks.load()) return hooks->unmap(base, size);
    if (base != nullptr) ::munmap(base, size);
}

pid_t selfPid() { return ::getpid(); }
uid_t selfUid() { return ::getuid(); }

// Gives "?" when the process is gone or its entry cannot be read, so the result is for display and
// not for identifying a process.
std::string processName(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char buf[64];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return "?";
    std::string name(buf, static_cast<size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}
void unlinkPath(const std::string& path) { ::unlink(path.c_str()); }

// False means that no limit is set or the usage could not be read; the outputs are then not
// written.
bool addressSpace(size_t* used, size_t* limit) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[128];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The first field of statm is the total size in pages: 1000 pages of 4096 bytes make 4096000.
    unsigned long long pages = 0;
    if (std::sscanf(buf, "%llu", &pages) != 1) return false;
    *used = static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    *limit = static_cast<size_t>(lim.rlim_cur);
    return true;
}

// A pid can be reused, but the new process has another start time, so the pair tells them apart.
// The value is in clock ticks since boot, and 0 stands for a process that is gone or cannot be
// read.
uint64_t processStartTime(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char* at = std::strrchr(buf, ')');
    if (at == nullptr) return 0;
    char state = 0;
    // The scan reads field 3, skips the 18 fields from 4 to 21 and reads field 22; both must be
    // found for the result to count.
    unsigned long long start = 0;
    // state is field 3, starttime field 22.
    if (std::sscanf(at + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                            "%*s %*s %llu",
                    &state, &start) != 2) {
        return 0;
    }
    // A zombie still has its /proc entry until it is reaped, but it counts as gone here.
    return state == 'Z' || state == 'X' ? 0 : start;
}

}  // namespace hostbinder::os
