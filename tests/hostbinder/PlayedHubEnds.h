// The hub ends a played hub holds, without a test framework: how the library
// is handed its connections (os::setHubConnector), the answers to its
// greetings, and writing and reading frames on those ends. PlayedHub.h builds
// the test fixture on it; the lane reader's fuzz target plays its hub with it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Os.h"
#include "Protocol.h"

namespace hostbinder::played {

// The library's ends of socket pairs made beforehand, handed out in the order
// the process connects: its process connection, its first thread's, then any
// other thread's. Threads connect from threads of their own, hence the lock.
inline std::mutex sEndsLock;
inline std::vector<int> sLibraryEnds;

inline int takeLibraryEnd(const std::string&, int) {
    std::lock_guard<std::mutex> lock(sEndsLock);
    if (sLibraryEnds.empty()) return -ECONNREFUSED;
    int fd = sLibraryEnds.front();
    sLibraryEnds.erase(sLibraryEnds.begin());
    return fd;
}

inline void addLibraryEnd(int fd) {
    std::lock_guard<std::mutex> lock(sEndsLock);
    sLibraryEnds.push_back(fd);
}

// A connection the library made while every connection is a new socket
// pair: the hub's end, and the thread that connected.
struct NewEnd {
    int fd;
    pid_t tid;
};
inline std::vector<NewEnd> sNewEnds;  // under sEndsLock

// A connector for a hub that takes any number of connections: each is a new
// socket pair, whose hub end waits in sNewEnds until taken.
inline int pairPerConnection(const std::string&, int) {
    int lib, hub;
    if (os::socketPair(&lib, &hub) != 0) return -EMFILE;
    std::lock_guard<std::mutex> lock(sEndsLock);
    sNewEnds.push_back({hub, ::gettid()});
    return lib;
}

inline std::vector<NewEnd> takeNewEnds() {
    std::lock_guard<std::mutex> lock(sEndsLock);
    std::vector<NewEnd> ends;
    ends.swap(sNewEnds);
    return ends;
}

// The hub's answers to a process's and a thread's hello.
inline std::vector<uint8_t> welcomeFrame(uint64_t procId) {
    return makeFrame(MSG_WELCOME, Welcome{procId, ::getpid(), 0});
}
inline std::vector<uint8_t> threadReadyFrame(uint32_t threadNo) {
    return makeFrame(MSG_THREAD_READY, ThreadOnly{threadNo, 0});
}

// Writes what the socket takes now of `n` bytes, with `fds` going along with
// the first of them (at most four): the count written, or -errno.
inline ssize_t sendSomeWith(int fd, const uint8_t* bytes, size_t n, const std::vector<int>& fds) {
    constexpr size_t kMaxFds = 4;
    if (fds.size() > kMaxFds) return -EINVAL;
    iovec iov{const_cast<uint8_t*>(bytes), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

// Reads what is there on `fd` without waiting, handing each whole frame to
// `onFrame`: 1 when something came, 0 when nothing, -ECONNRESET at the end
// of the stream, -EPROTO when what came is no frame.
template <typename F>
int readWhatCame(int fd, FrameReader& in, F&& onFrame) {
    int got = 0;
    for (;;) {
        size_t room = 0;
        uint8_t* at = in.room(&room);
        ssize_t n = ::recv(fd, at, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return got;
        if (n <= 0) return -ECONNRESET;
        in.commit(static_cast<size_t>(n));
        got = 1;
        FrameView f;
        for (;;) {
            FrameReader::Result r = in.next(&f);
            if (r == FrameReader::Result::None) break;
            if (r != FrameReader::Result::Frame) return -EPROTO;
            onFrame(f);
        }
    }
}

}  // namespace hostbinder::played
