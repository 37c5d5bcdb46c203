// The one seam to the operating system: sockets, credentials, polling and
// signals. Everything else in the host binder is plain logic over frames.
// Results are 0 (or a count) on success and -errno on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostbinder::os {

// HOSTBINDER_SOCKET; else $XDG_RUNTIME_DIR/hostbinder/hub; else
// /tmp/hostbinder-<uid>/hub.
std::string hubSocketPath();

// Connects to the hub's socket (blocking, close-on-exec). With a bound, a
// full backlog is waited on for at most `timeoutMs`: -ETIMEDOUT then.
int connectUnix(const std::string& path, int timeoutMs = -1);
// Writes all of `data` within `timeoutMs`: a peer that does not take it
// gives -ETIMEDOUT.
int sendWithin(int fd, const void* data, size_t len, int timeoutMs);

// How a process reaches its hub: connectUnix unless a test replaced it, to
// hand the process one end of a socket pair and play the hub on the other.
using HubConnector = int (*)(const std::string& path, int timeoutMs);
int connectHub(const std::string& path, int timeoutMs);
// nullptr puts connectUnix back.
void setHubConnector(HubConnector connector);

// Creates the socket's folder (0700), claims the path with a lock on
// PATH.lock (held through *lockFd while the process lives) and listens on it.
// A stale socket file is replaced; -EADDRINUSE when another hub holds the
// claim or answers there, -EISDIR when the path is a folder, -EEXIST when it
// is anything else but a socket.
int listenUnix(const std::string& path, int* lockFd);
int acceptConnection(int listenFd);  // non-blocking, close-on-exec

int peerCredentials(int fd, pid_t* pid, uid_t* uid);

// Blocking I/O that retries EINTR and never raises SIGPIPE.
int writeAll(int fd, const void* data, size_t len);
// writeAll for a peer that must keep reading: -ETIMEDOUT when the socket
// took nothing for `timeoutMs`.
int writeAllWithin(int fd, const void* data, size_t len, int timeoutMs);
// Bytes written on stream socket `fd` that its peer has not read yet.
size_t unreadByPeer(int fd);
// One read or write: the count done, 0 at end of stream on read, -EAGAIN
// when a non-blocking descriptor can do nothing now.
ssize_t readSome(int fd, void* buf, size_t len);
ssize_t writeSome(int fd, const void* data, size_t len);

// The same, for a socket that may carry descriptors: each one that came
// with the bytes read is appended to `fds` (close-on-exec); those of a
// truncated set are closed.
constexpr size_t kMaxPassedFds = 4;
ssize_t readSomeWithFds(int fd, void* buf, size_t len, std::vector<int>* fds);
// readSomeWithFds for a lane, where a descriptor is rare: lean when none
// comes (room for two, so a peer's second is seen and refused); -EAGAIN
// also when a signal interrupted it.
ssize_t readLaneSome(int fd, void* buf, size_t len, std::vector<int>* fds);
// writeSome, with `passFd` (when not -1) going along with the bytes.
ssize_t writeSomeWithFd(int fd, const void* data, size_t len, int passFd);

// writeAll (or writeAllWithin, for `timeoutMs` >= 0) with `passFd` going
// along with the first bytes.
int writeAllWithFd(int fd, const void* data, size_t len, int passFd, int timeoutMs);

// A lane's shared area: a memfd of `size` bytes (close-on-exec), sealed
// against shrinking, growing and further seals; -errno when any step fails.
int createSealedArea(size_t size);
// What a peer's descriptor is: its seals (F_GET_SEALS; -errno for what is
// no memfd) and its size (-errno when it is no regular file).
int areaSeals(int fd);
long areaSize(int fd);
// Maps an area shared, read-write or read-only; nullptr with *err = -errno.
void* mapArea(int fd, size_t size, bool writable, int* err);
void unmapArea(void* base, size_t size);
// Reads `len` bytes at `offset` of a file; the count read or -errno.
ssize_t readAt(int fd, void* buf, size_t len, size_t offset);
// A frame written from where its pieces lie (header, then a parcel's bytes)
// in one sendmsg, instead of being copied together first.
struct Piece {
    const void* data;
    size_t len;
};
constexpr size_t kMaxPieces = 4;
// writeAll and writeSomeWithFd of up to kMaxPieces pieces, in order.
int writeAllPieces(int fd, const Piece* pieces, size_t count);
ssize_t writeSomePieces(int fd, const Piece* pieces, size_t count, int passFd);


// A connected pair of stream sockets (close-on-exec).
int socketPair(int* a, int* b);
// Ends both directions of a socket: a thread blocked reading it wakes.
void shutdownFd(int fd);
void closeFd(int fd);

// epoll: events are EPOLLIN / EPOLLOUT style bit masks.
int pollCreate();
int pollAdd(int epfd, int fd, uint32_t events, uint64_t key);
int pollModify(int epfd, int fd, uint32_t events, uint64_t key);
int pollRemove(int epfd, int fd);
struct PollEvent {
    uint64_t key;
    bool readable;
    bool writable;
    bool hangup;
};
int pollWait(int epfd, std::vector<PollEvent>* out, int timeoutMs);
constexpr uint32_t kPollIn = 1;
constexpr uint32_t kPollOut = 4;

// A descriptor that becomes readable on SIGTERM or SIGINT (blocked otherwise).
int terminationSignalFd();
// Which signal arrived on it, or 0.
int readSignal(int fd);

// A counting wake-up descriptor for the pool's local notices.
int eventCreate();
void eventSignal(int fd);
bool eventTake(int fd);  // consumes one count when there is one
// Waits until `a` or `b` is readable: bit 1 for a, bit 2 for b, 0 on timeout.
int waitReadable(int a, int b, int timeoutMs);

// Raises the soft limit of open descriptors to the hard one (a hub serves a
// thousand processes on two descriptors each); the limit now in force.
long raiseFileLimit();

// A spare descriptor (on /dev/null) to give up when the limit is reached.
int reserveDescriptor();

// The kernel's binder device. Opened read-write and close-on-exec; the
// receive area is mapped read-only and private, as the driver wants it.
// With `nonBlocking`, a read that finds nothing gives -EAGAIN.
int openDevice(const std::string& path, bool nonBlocking = false);
// One ioctl; EINTR is the caller's to handle (the driver may have done part
// of a write-read), other failures are -errno.
int deviceIoctl(int fd, unsigned long request, void* arg);
// The mapping's address, or nullptr with *err set to -errno.
void* mapDevice(int fd, size_t size, int* err);
void unmapDevice(void* base, size_t size);

// How a process reaches the device: the four calls above, unless a test
// replaced them to play the driver itself (tests/hostbinder/ScriptedDevice).
// Every member must be set; nullptr puts the real device back.
struct DeviceHooks {
    int (*open)(const std::string& path, bool nonBlocking);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*map)(int fd, size_t size, int* err);
    void (*unmap)(void* base, size_t size);
};
void setDeviceHooks(const DeviceHooks* hooks);

pid_t selfPid();
uid_t selfUid();
// The command name of process `pid` (/proc/PID/comm), "?" when it cannot be read.
std::string processName(pid_t pid);
void unlinkPath(const std::string& path);
// When process `pid` started (/proc/PID/stat, in clock ticks since boot),
// which tells one life of a pid from the next; 0 when it is gone or a zombie.
uint64_t processStartTime(pid_t pid);
// This process's address space in use and its limit (RLIMIT_AS), in bytes;
// false when no limit is set or it cannot be read.
bool addressSpace(size_t* used, size_t* limit);

}  // namespace hostbinder::os
