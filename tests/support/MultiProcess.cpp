/*
 * Starts the processes of a multi-process test, talks to them and reaps them. spawnProcess forks
 * each child; Hub and Peer build on it, and waitPid collects what they started. A hub counts as up
 * once its socket accepts a connection or, on a kernel device, once its log holds the ready line.
 * A spawned peer gets one end of a socket pair as fd 3, and both sides trade newline-ended lines
 * over Channel. Hub::start sets variables in the caller's environment, which children copy when
 * spawned, so the hub must be started before the peers that need it.
 */
#include "MultiProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef HBINDERD_PATH
#error "HBINDERD_PATH must name the hub daemon"
#endif

namespace nimbrel_test {

namespace {

using Clock = std::chrono::steady_clock;

// A function-local static, so that a RoleRegistrar running during static initialisation of another
// source file finds the map already constructed.
std::map<std::string, RoleFunction>& roles() {
    static std::map<std::string, RoleFunction> sRoles;
    return sRoles;
}

// The result points into the buffers of `strings`, which must outlive it and stay unchanged until
// execve has read it. execve needs the closing null pointer.
std::vector<char*> toArgv(std::vector<std::string>& strings) {
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

// `env` is laid over the caller's environment: a name with a value replaces or adds that variable,
// a name with nullopt removes it. execve does no PATH search, so argv[0] must be a path. A failed
// fork returns -1; a failed execve shows up later as exit status 127.
pid_t spawnProcess(const std::vector<std::string>& argv, const Environment& env,
                   const std::function<void()>& wire) {
    std::vector<std::string> argvStrings = argv;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // Variables named in `env` are left out here and added below if they have a value, so no
        // name appears twice. With env {A: nullopt, B: "2"}, the inherited "A=1" and "B=1" both go
        // and "B=2" comes in.
        if (eq != std::string::npos && env.count(entry.substr(0, eq))) continue;
        envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) envStrings.push_back(name + "=" + *value);
    }
    // Built before the fork, so that the child has no memory to allocate for them between fork and
    // execve.
    auto args = toArgv(argvStrings);
    auto envp = toArgv(envStrings);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the signal was asked for.
        if (::getppid() != parent) ::_exit(127);
        // Runs in the child only. Descriptors opened close-on-exec are put in place here with
        // dup2, whose copy survives execve.
        if (wire) wire();
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

namespace {

// Waits for `pid` up to `timeout`; the wait status or nullopt.
std::optional<int> waitPid(pid_t pid, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // Any error but EINTR, such as ECHILD for a process already reaped, cannot get better by
        // waiting. The deadline is tested after waitpid, so a zero timeout still polls once.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

// Tries both socket types because connecting with a type other than the listener's fails. A socket
// file left behind by a dead process refuses the connection, so the file's mere existence does not
// count.
bool canConnect(const std::string& path) {
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

// Made by peerChannel() on first use and not deleted, so the descriptor stays open until the
// process ends.
Channel* sPeerChannel = nullptr;

// The kernel's binder devices this run may use (HOSTBINDER_KERNEL_DEVICES,
// comma-separated), none when the suite runs on hubs.
std::vector<std::string> kernelDevices() {
    std::vector<std::string> devices;
    const char* list = std::getenv("HOSTBINDER_KERNEL_DEVICES");
    std::stringstream in(list != nullptr ? list : "");
    std::string device;
    while (std::getline(in, device, ',')) {
        // Empty items are skipped: "a,,b" gives a and b, and an unset or empty variable gives an
        // empty list, which onKernelDriver() reads as a run on hubs.
        if (!device.empty()) devices.push_back(device);
    }
    return devices;
}

// A device claimed for this process: a process opens its device once and
// keeps it, so every fixture of the process serves that one. The claim is a
// lock on a file per device, held until the process ends.
std::string claimKernelDevice(const std::vector<std::string>& devices) {
    static std::string sClaimed;
    // Later calls return the first claim whatever `devices` holds. An empty result means that no
    // device came free within the timeout.
    if (!sClaimed.empty()) return sClaimed;
    waitUntil(
        [&] {
            for (const auto& device : devices) {
                // "/dev/binder0" gives "binder0". Without a slash, npos + 1 wraps to 0 and the
                // whole name is kept.
                std::string name = device.substr(device.find_last_of('/') + 1);
                std::string lockPath = "/tmp/hostbinder-kernel-" + name + ".lock";
                int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) continue;
                // LOCK_NB makes a device held elsewhere fail at once, so the loop goes on to the
                // next one; waitUntil repeats the sweep over all devices.
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    sClaimed = device;  // the descriptor stays open: the claim holds
                    return true;
                }
                ::close(fd);
            }
            return false;
        },
        120000ms);
    return sClaimed;
}

}  // namespace

bool onKernelDriver() { return !kernelDevices().empty(); }

// The condition runs at least once, and once more after the deadline has passed, so a success
// during the last sleep is not missed. It may run many times and is not interrupted: one slow call
// can overrun the timeout.
bool waitUntil(const std::function<bool()>& condition, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(2ms);
    }
}

// Makes text fit one Channel line, since recv splits at each newline. Backslashes are doubled so
// that unescapeLine can tell a real newline from a backslash followed by the letter n.
std::string escapeLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeLine(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept. After a backslash, a
        // character other than n stands for itself, which also turns a doubled backslash back into
        // one.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string statusName(android::status_t status) {
    using namespace android;
    const char* name = nullptr;
    switch (status) {
        case NO_ERROR: name = "NO_ERROR"; break;
        case UNKNOWN_ERROR: name = "UNKNOWN_ERROR"; break;
        case NO_MEMORY: name = "NO_MEMORY"; break;
        case INVALID_OPERATION: name = "INVALID_OPERATION"; break;
        case BAD_VALUE: name = "BAD_VALUE"; break;
        case BAD_TYPE: name = "BAD_TYPE"; break;
        case NAME_NOT_FOUND: name = "NAME_NOT_FOUND"; break;
        case PERMISSION_DENIED: name = "PERMISSION_DENIED"; break;
        case NO_INIT: name = "NO_INIT"; break;
        case ALREADY_EXISTS: name = "ALREADY_EXISTS"; break;
        case DEAD_OBJECT: name = "DEAD_OBJECT"; break;
        case FAILED_TRANSACTION: name = "FAILED_TRANSACTION"; break;
        case BAD_INDEX: name = "BAD_INDEX"; break;
        case NOT_ENOUGH_DATA: name = "NOT_ENOUGH_DATA"; break;
        case WOULD_BLOCK: name = "WOULD_BLOCK"; break;
        case TIMED_OUT: name = "TIMED_OUT"; break;
        case UNKNOWN_TRANSACTION: name = "UNKNOWN_TRANSACTION"; break;
        default: break;
    }
    std::ostringstream out;
    // The number is printed in either case: NO_ERROR gives "NO_ERROR (0)", and a code not listed
    // gives "status" with its number.
    out << (name ? name : "status") << " (" << status << ")";
    return out.str();
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- TempDir ----

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nimbrel-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    mPath = buf.data();
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

// ---- Hub ----

Hub::Hub() : mSocket(mDir.path() + "/hub"), mLogPath(mDir.path() + "/hub.log") {}

// The body runs before the members are destroyed, so the hub is stopped before mDir goes.
Hub::~Hub() { stop(); }

// Does nothing while a hub is held. After stop() or kill9() it starts a new one on the same socket
// path, so processes that know the path can find it again.
bool Hub::start(const std::vector<std::string>& extraArgs) {
    if (mPid > 0) return true;
    ::setenv("HOSTBINDER_SOCKET", mSocket.c_str(), 1);
    const std::vector<std::string> devices = kernelDevices();
    if (!devices.empty()) return startOnDevice(devices, extraArgs);
    std::vector<std::string> args{HBINDERD_PATH};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // Opened for appending, so the log keeps the text of earlier hubs on this path across
    // restarts.
    int logFd = ::open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = spawnProcess(args, {}, [logFd] {
        if (logFd >= 0) ::dup2(logFd, 2);
    });
    if (pid < 0) {
        if (logFd >= 0) ::close(logFd);
        return false;
    }
    if (logFd >= 0) ::close(logFd);
    mPid = pid;
    bool up = waitUntil(
        [&] {
            int status = 0;
            // A hub that exits during start-up ends the wait at once instead of using up the 10 s;
            // it is reaped here, so mPid is cleared.
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return true;
            }
            return canConnect(mSocket);
        },
        10000ms);
    // The wait also ends with true when the hub exited, hence the test of mPid. After a timeout
    // mPid stays set, so stop() can still end the process.
    return up && mPid > 0;
}

bool Hub::startOnDevice(const std::vector<std::string>& devices,
                        const std::vector<std::string>& extraArgs) {
    mDevice = claimKernelDevice(devices);
    if (mDevice.empty()) {
        std::fprintf(stderr, "no free binder device among HOSTBINDER_KERNEL_DEVICES\n");
        return false;
    }
    // This process and every one it starts use the driver.
    ::setenv("HOSTBINDER_DEVICE", mDevice.c_str(), 1);
    std::vector<std::string> args{HBINDERD_PATH, "--device", mDevice};
    // Of the hub's options only tracing, the ready file and the names that
    // may be taken over mean anything to the context manager.
    for (size_t i = 0; i < extraArgs.size(); ++i) {
        if (extraArgs[i] == "-v") args.push_back(extraArgs[i]);
        if ((extraArgs[i] == "--allow-replace" || extraArgs[i] == "--ready-file") &&
            i + 1 < extraArgs.size()) {
            args.push_back(extraArgs[i]);
            // Takes the option's value along and steps over it, so that the value is not examined
            // as an option itself.
            args.push_back(extraArgs[++i]);
        }
    }
    const std::string readyLine = "hbinderd: serving " + mDevice + "\n";
    // The context manager of an earlier test may still be on its way out.
    bool up = waitUntil(
        [&] {
            // Truncated for each try, so that a ready line from an earlier one is not taken for
            // this one's.
            int logFd = ::open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            pid_t pid = spawnProcess(args, {}, [logFd] {
                if (logFd >= 0) ::dup2(logFd, 2);
            });
            if (logFd >= 0) ::close(logFd);
            if (pid < 0) return false;
            bool served = waitUntil(
                [&] {
                    int status = 0;
                    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
                    return log().find(readyLine) != std::string::npos;
                },
                10000ms);
            // The inner wait ends on exit as well as on the ready line, so the log is read again
            // to tell them apart.
            if (served && log().find(readyLine) != std::string::npos) {
                mPid = pid;
                return true;
            }
            ::kill(pid, SIGKILL);
            // Waits for the process to be gone before the next try, which asks for the same
            // device.
            waitPid(pid, 5000ms);
            return false;
        },
        15000ms);
    return up;
}

void Hub::stop() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    // Gives the hub 5 s to end by itself before it is killed. Clearing mPid afterwards makes a
    // second stop() do nothing.
    if (!waitPid(mPid, 5000ms)) {
        ::kill(mPid, SIGKILL);
        waitPid(mPid, 5000ms);
    }
    mPid = -1;
}

void Hub::kill9() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    waitPid(mPid, 5000ms);
    mPid = -1;
}

std::string Hub::log() const { return readFile(mLogPath); }

// ---- Channel ----

Channel::~Channel() { close(); }

Channel::Channel(Channel&& other) noexcept : mFd(other.mFd), mBuffer(std::move(other.mBuffer)) {
    // Two owners would close the same number twice, and by then it could belong to another file.
    other.mFd = -1;
}

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        close();
        mFd = other.mFd;
        mBuffer = std::move(other.mBuffer);
        other.mFd = -1;
    }
    return *this;
}

void Channel::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

// Blocks while the socket buffer is full. `line` must hold no raw newline, or the other side reads
// several lines. MSG_NOSIGNAL turns a closed far end into false instead of a fatal SIGPIPE.
bool Channel::send(const std::string& line) {
    if (mFd < 0) return false;
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(mFd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A stream socket may accept only part of the data, so the loop goes on from there.
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> Channel::recv(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto nl = mBuffer.find('\n');
        // The buffer is searched before the descriptor is touched, so lines already received are
        // returned even after a close or with a zero timeout. If one read brings "paused\nsta",
        // this returns "paused" and "sta" waits for its rest.
        if (nl != std::string::npos) {
            std::string line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return line;
        }
        if (mFd < 0) return std::nullopt;
        // Worked out anew each round, so data arriving in pieces does not extend the deadline. A
        // remainder under 1 ms rounds to 0 and counts as expired.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{mFd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(mFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of stream, error and timeout all give nullopt; an unfinished line stays in the
        // buffer.
        if (n <= 0) return std::nullopt;
        mBuffer.append(buf, static_cast<size_t>(n));
    }
}

bool Channel::expect(const std::string& expected, Millis timeout) {
    // The line is consumed even when it does not match.
    auto line = recv(timeout);
    return line && *line == expected;
}

// ---- Peer ----

Peer::~Peer() {
    // Once mStatus is set the process has been reaped and its pid may belong to another one, so it
    // must not be signalled.
    if (mPid > 0 && !mStatus) {
        ::kill(mPid, SIGKILL);
        waitPid(mPid, 5000ms);
    }
    if (!mOutputPath.empty()) ::unlink(mOutputPath.c_str());
}

Peer::Peer(Peer&& other) noexcept
    : mPid(other.mPid),
      mChannel(std::move(other.mChannel)),
      mOutputPath(std::move(other.mOutputPath)),
      mStatus(other.mStatus) {
    other.mPid = -1;
    other.mOutputPath.clear();
}

Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        // Kills and reaps the process held so far, then builds the object anew in place. The move
        // constructor is noexcept, so the object cannot be left destroyed halfway.
        this->~Peer();
        new (this) Peer(std::move(other));
    }
    return *this;
}

Peer Peer::spawn(const std::string& role, const std::vector<std::string>& args,
                 const std::string& program) {
    Peer peer;
    int sv[2];
    // Close-on-exec on both ends keeps them out of other children; a stray copy there would hold
    // the channel open after this peer had died.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return peer;
    std::vector<std::string> argvStrings{program, "--nimbrel-peer-role", role};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    const int childEnd = sv[1];
    pid_t pid = spawnProcess(argvStrings, {}, [childEnd] {
        // fd 3 is the channel in every peer; dup2 clears close-on-exec.
        if (childEnd == 3) {
            // dup2 onto the same number would do nothing and leave close-on-exec set, so the flag
            // is cleared by hand.
            int flags = ::fcntl(3, F_GETFD);
            ::fcntl(3, F_SETFD, flags & ~FD_CLOEXEC);
        } else if (::dup2(childEnd, 3) < 0) {
            ::_exit(127);
        }
    });
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return peer;
    }
    peer.mPid = pid;
    peer.mChannel = Channel(sv[0]);
    return peer;
}

Peer Peer::exec(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    Peer peer;
    char tmpl[] = "/tmp/nimbrel-peer-out-XXXXXX";
    // Output goes to a file, not a pipe, so the program cannot block on a reader, however much it
    // writes.
    int outFd = ::mkstemp(tmpl);
    if (outFd < 0) return peer;
    peer.mOutputPath = tmpl;
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    // The values here are plain strings, so this overlay can set variables but not remove any.
    Environment overlay(env.begin(), env.end());
    pid_t pid = spawnProcess(argvStrings, overlay, [outFd] {
        ::dup2(outFd, 1);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
    });
    ::close(outFd);
    peer.mPid = pid;
    return peer;
}

void Peer::kill(int sig) {
    if (mPid > 0 && !mStatus) ::kill(mPid, sig);
}

std::optional<int> Peer::wait(Millis timeout) {
    // waitpid hands out a status once, so it is kept for later calls. After a timeout mStatus is
    // still empty and wait() may be called again.
    if (mStatus) return mStatus;
    if (mPid <= 0) return std::nullopt;
    mStatus = waitPid(mPid, timeout);
    return mStatus;
}

bool Peer::exitedWith(int code, Millis timeout) {
    auto status = wait(timeout);
    // Death by a signal does not count as an exit, whatever the code asked for.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string Peer::output() const { return mOutputPath.empty() ? "" : readFile(mOutputPath); }

// ---- inside a peer ----

Channel& peerChannel() {
    if (!sPeerChannel) {
        const char* fdText = std::getenv("NIMBREL_PEER_FD");
        // The default of 3 matches the descriptor that Peer::spawn sets up.
        sPeerChannel = new Channel(fdText ? std::atoi(fdText) : 3);
    }
    return *sPeerChannel;
}

void ready() { peerChannel().send("ready"); }

// A second registration under the same name replaces the first.
RoleRegistrar::RoleRegistrar(const char* name, RoleFunction fn) { roles()[name] = fn; }

// Used by the shared main; not part of the header on purpose.
int runPeerRole(const std::string& role, const std::vector<std::string>& args) {
    auto it = roles().find(role);
    if (it == roles().end()) {
        std::fprintf(stderr, "no peer role named %s\n", role.c_str());
        return 127;
    }
    // The channel is fd 3 and must not leak into programs the role starts.
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    int code = it->second(args);
    std::fflush(stdout);
    return code;
}

// ---- StdoutCapture ----

StdoutCapture::StdoutCapture() {
    char tmpl[] = "/tmp/nimbrel-stdout-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    mPath = tmpl;
    // Text buffered before the capture must go to the old stdout. The swap is made on descriptor
    // 1, so output of child processes and direct writes are captured too.
    std::fflush(stdout);
    mSaved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    stop();
    if (!mPath.empty()) ::unlink(mPath.c_str());
}

void StdoutCapture::stop() {
    if (mSaved < 0) return;
    // Pushes captured text still in the buffer into the file before descriptor 1 is put back.
    std::fflush(stdout);
    ::dup2(mSaved, 1);
    ::close(mSaved);
    mSaved = -1;
}

std::string StdoutCapture::text() {
    // Works during the capture and after stop(), since the file stays until the destructor removes
    // it.
    std::fflush(stdout);
    return readFile(mPath);
}

}  // namespace nimbrel_test
