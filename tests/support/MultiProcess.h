// Multi-process test fixtures: a private hub per test, peers as real
// processes, bounded waits and captured standard output.
//
// A peer is this very test binary re-executed in a named role (see
// NIMBREL_PEER_ROLE), so it starts with a clean binder state whatever the
// test process has done before. Peer and test talk over a line channel.
#pragma once

#include <sys/types.h>
#include <utils/Errors.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../../hostbinder/src/Sanitized.h"

namespace nimbrel_test {

// Built with ASan or TSan: processes are larger and slower, so tests that
// spawn many or bound a recovery take fewer or wait longer.
using hostbinder::kSanitized;

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// True when the suite runs on the kernel's binder driver: fixtures serve
// devices of HOSTBINDER_KERNEL_DEVICES instead of private hubs.
bool onKernelDriver();

// Skips, on the kernel's driver, a test of what only the hub does, saying why.
#define NIMBREL_HUB_ONLY(reason)                                  \
    do {                                                          \
        if (::nimbrel_test::onKernelDriver()) {                   \
            GTEST_SKIP() << "only the hub does this: " << reason; \
        }                                                         \
    } while (0)

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, Millis timeout = 5000ms);

// Variables laid over this process's environment; no value removes one.
using Environment = std::map<std::string, std::optional<std::string>>;

// The one way tests start a program: fork, and exec `argv` (argv[0] is the
// program's path) with `env` laid over the environment, as a child that dies
// with this process. In the child, `wire` sets up descriptors first. The
// child's pid, or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const Environment& env = {},
                   const std::function<void()>& wire = {});

// A text on one line of a channel: newlines as "\n", backslashes doubled.
std::string escapeLine(const std::string& text);
std::string unescapeLine(const std::string& text);

// "DEAD_OBJECT (-32)" rather than "-32" in failure messages.
std::string statusName(android::status_t status);

// A private folder, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// One hub daemon on a socket of its own. start() also points this process
// (and so every peer started afterwards) at it through HOSTBINDER_SOCKET.
// When HOSTBINDER_KERNEL_DEVICES lists kernel binder devices, the "hub" is
// hbinderd as the context manager of a device this process claims (a lock
// per device under /tmp, held for the process's life), and start() points
// this process and its peers at that device through HOSTBINDER_DEVICE.
class Hub {
public:
    Hub();
    ~Hub();  // stops the hub (SIGTERM, then SIGKILL)
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    bool start(const std::vector<std::string>& extraArgs = {});
    void stop();                  // SIGTERM and wait
    void kill9();                 // SIGKILL and wait
    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    const std::string& socketPath() const { return mSocket; }
    // The kernel device served, when the suite runs on the driver.
    const std::string& device() const { return mDevice; }
    bool onDriver() const { return !mDevice.empty(); }
    // Standard error of the hub so far (it logs there).
    std::string log() const;

private:
    bool startOnDevice(const std::vector<std::string>& devices,
                       const std::vector<std::string>& extraArgs);

    TempDir mDir;
    std::string mSocket;
    std::string mDevice;
    std::string mLogPath;
    pid_t mPid = -1;
};

// The line channel between a test and its peer (both sides use it).
class Channel {
public:
    explicit Channel(int fd = -1) : mFd(fd) {}
    ~Channel();
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool send(const std::string& line);
    // The next line, or nullopt on timeout or when the other side closed.
    std::optional<std::string> recv(Millis timeout = 5000ms);
    // Waits for the next line and checks it equals `expected`.
    bool expect(const std::string& expected, Millis timeout = 5000ms);
    int fd() const { return mFd; }
    void close();

private:
    int mFd;
    std::string mBuffer;
};

// A peer process running a registered role of this test binary.
class Peer {
public:
    Peer() = default;
    ~Peer();  // kills a peer still running (SIGKILL) and reaps it
    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Re-executes this binary in `role` with `args`; the peer dies with the test.
    // `program` may name another build of this same test, for its roles in
    // a process of another ABI.
    static Peer spawn(const std::string& role, const std::vector<std::string>& args = {},
                      const std::string& program = "/proc/self/exe");
    // Any program; its standard output goes to a file readable with output().
    static Peer exec(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

    pid_t pid() const { return mPid; }
    Channel& channel() { return mChannel; }
    // Waits for the role to call ready().
    bool waitReady(Millis timeout = 10000ms) { return mChannel.expect("ready", timeout); }

    void kill(int sig = 9);
    // Waits for the exit; the wait status, or nullopt on timeout.
    std::optional<int> wait(Millis timeout = 10000ms);
    // True when the peer exited normally with `code` within the timeout.
    bool exitedWith(int code, Millis timeout = 10000ms);
    std::string output() const;  // standard output (exec peers only)

private:
    pid_t mPid = -1;
    Channel mChannel;
    std::string mOutputPath;
    std::optional<int> mStatus;
};

// Inside a peer: its channel to the test, and the ready signal.
Channel& peerChannel();
void ready();

// Registers a role; the function's return value is the peer's exit code.
using RoleFunction = int (*)(const std::vector<std::string>& args);
struct RoleRegistrar {
    RoleRegistrar(const char* name, RoleFunction fn);
};
#define NIMBREL_PEER_ROLE(name)                                                    \
    static int nimbrelRole_##name(const std::vector<std::string>& args);          \
    static ::nimbrel_test::RoleRegistrar nimbrelRoleReg_##name(#name,              \
                                                               nimbrelRole_##name); \
    static int nimbrelRole_##name([[maybe_unused]] const std::vector<std::string>& args)

// Redirects file descriptor 1 into a file for its lifetime; text() flushes
// stdio and returns what was written since construction.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();
    void stop();

private:
    int mSaved = -1;
    std::string mPath;
};

// Reads a whole file (empty when missing).
std::string readFile(const std::string& path);

}  // namespace nimbrel_test
