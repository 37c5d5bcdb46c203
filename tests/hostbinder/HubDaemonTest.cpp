// hbinderd as a program: where it listens, one hub per socket, stale socket
// files, its log and its clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "Os.h"

#ifndef HBINDERD_BINARY
#error "HBINDERD_BINARY must name the hub"
#endif

using namespace nimbrel_test;

namespace {

bool answers(const std::string& path) {
    int fd = hostbinder::os::connectUnix(path);
    if (fd < 0) return false;
    hostbinder::os::closeFd(fd);
    return true;
}

int exitCode(Peer& p) {
    auto status = p.wait();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A socket file that nobody listens on, as a dead hub leaves it.
void bindStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// True when `pid` has `path` open.
bool holds(pid_t pid, const std::string& path) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 16; ++fd) {
        char target[4096];
        ssize_t n = ::readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
}

// The hub with its standard error (where it logs) in output().
Peer hubWithLog(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" 2>&1", HBINDERD_BINARY};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    return Peer::exec("/bin/sh", shArgs, env);
}

}  // namespace

TEST(HubDaemonTest, SecondHubOnTheSameSocketRefusesToStart) {
    Hub hub;
    ASSERT_TRUE(hub.start());
    Peer second = Peer::exec(HBINDERD_BINARY, {"--socket", hub.socketPath()});
    EXPECT_EQ(exitCode(second), 1);
    EXPECT_TRUE(answers(hub.socketPath())) << "the first hub lost its socket";
}

TEST(HubDaemonTest, StaleSocketFileIsReplacedAndStopIsClean) {
    TempDir dir;
    std::string path = dir.path() + "/hub";
    // A socket file that nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    for (int sig : {SIGTERM, SIGINT}) {
        Peer hub = Peer::exec(HBINDERD_BINARY, {"--socket", path});
        ASSERT_TRUE(waitUntil([&] { return answers(path); })) << "signal " << sig;
        hub.kill(sig);
        EXPECT_EQ(exitCode(hub), 0) << "signal " << sig;
        EXPECT_FALSE(answers(path));
    }
}

TEST(HubDaemonTest, DefaultSocketIsInAPrivateFolder) {
    TempDir dir;
    std::string runtime = dir.path() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
    std::string saved = std::getenv("HOSTBINDER_SOCKET") ? std::getenv("HOSTBINDER_SOCKET") : "";
    ::unsetenv("HOSTBINDER_SOCKET");
    Peer hub = Peer::exec(HBINDERD_BINARY, {}, {{"XDG_RUNTIME_DIR", runtime}});
    if (!saved.empty()) ::setenv("HOSTBINDER_SOCKET", saved.c_str(), 1);
    std::string path = runtime + "/hostbinder/hub";
    ASSERT_TRUE(waitUntil([&] { return answers(path); }));
    struct stat st;
    ASSERT_EQ(::stat((runtime + "/hostbinder").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    hub.kill(SIGTERM);
    EXPECT_EQ(exitCode(hub), 0);
}

TEST(HubDaemonTest, LogsStartAndStopAndTracesWithVerbose) {
    Hub hub;
    ASSERT_TRUE(hub.start({"-v"}));
    // One transaction to trace: a look-up through the service manager.
    Peer tool = Peer::exec(HBINDER_BINARY, {"check", "x"});
    EXPECT_TRUE(tool.wait().has_value());
    hub.stop();
    std::string log = hub.log();
    EXPECT_NE(log.find("hbinderd: serving " + hub.socketPath()), std::string::npos) << log;
    EXPECT_NE(log.find("-> handle 0 code 0x2"), std::string::npos) << log;
    EXPECT_NE(log.find("hbinderd: stopped"), std::string::npos) << log;
}

// Only a stale socket is the hub's to replace: a file, a link or a folder at
// its path is someone else's, kept as it is, and said so.
TEST(HubDaemonTest, RefusesToReplaceWhatIsNotASocket) {
    TempDir dir;
    std::string notes = dir.path() + "/notes.txt";
    std::ofstream(notes) << "keep me\n";
    std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(notes.c_str(), link.c_str()), 0);
    std::string folder = dir.path() + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string notASocket = " exists and is not a socket; not replacing it\n";
    struct Case {
        std::string path;
        bool throughEnvironment;
        std::string said;
    };
    const Case cases[] = {
        {notes, false, notes + notASocket},
        {notes, true, notes + notASocket},
        {link, false, link + notASocket},
        {link, true, link + notASocket},
        {folder, false, folder + " is a folder; --socket names the socket itself, as " + folder +
                            "/hub\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.throughEnvironment ? " in HOSTBINDER_SOCKET" : " with --socket"));
        Peer hub = c.throughEnvironment ? hubWithLog({}, {{"HOSTBINDER_SOCKET", c.path}})
                                        : hubWithLog({"--socket", c.path});
        EXPECT_EQ(exitCode(hub), 1);
        EXPECT_EQ(hub.output(), "hbinderd: " + c.said);
        EXPECT_EQ(readFile(notes), "keep me\n");
        struct stat st;
        EXPECT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

// Hubs started at the same moment on a stale socket: one claims the path and
// serves, every other one says another hub serves and exits. (Without an
// atomic claim two could both replace the stale file, and one would serve on
// a socket that no longer has a name.)
TEST(HubDaemonTest, OfHubsStartedTogetherOnAStaleSocketOneServes) {
    constexpr int kRounds = 10;
    constexpr int kHubs = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        std::string path = dir.path() + "/hub";
        bindStaleSocket(path);
        // All wait on one pipe, and start when it gives them a line each.
        std::string gate = dir.path() + "/gate";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        std::vector<Peer> hubs;
        for (int i = 0; i < kHubs; ++i) {
            hubs.push_back(Peer::exec(
                "/bin/sh", {"-c", "read _ < \"$2\"; exec \"$0\" --socket \"$1\" 2>&1",
                            HBINDERD_BINARY, path, gate}));
        }
        // Opened once they are forked, so that only their own opening counts.
        int gateFd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(gateFd, 0);
        EXPECT_TRUE(waitUntil([&] {
            for (Peer& hub : hubs) {
                if (!holds(hub.pid(), gate)) return false;
            }
            return true;
        }));
        // One after the other, a little further apart each round: the claims
        // then overlap in every way.
        for (int i = 0; i < kHubs; ++i) {
            ASSERT_EQ(::write(gateFd, "\n", 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(round * 25));
        }
        ::close(gateFd);
        // Each one either serves (and says so) or has exited.
        auto serving = [&](Peer& hub) {
            return hub.output().find("hbinderd: serving") != std::string::npos;
        };
        int exited = 0, served = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                exited = served = 0;
                for (Peer& hub : hubs) {
                    if (serving(hub)) {
                        served++;
                    } else if (hub.wait(0ms)) {
                        exited++;
                    }
                }
                return exited + served == kHubs;
            },
            20000ms));
        EXPECT_EQ(served, 1);
        for (Peer& hub : hubs) {
            if (serving(hub)) continue;
            EXPECT_EQ(exitCode(hub), 1);
            EXPECT_EQ(hub.output(), "hbinderd: another hub already serves " + path + "\n");
        }
        EXPECT_TRUE(answers(path));
    }
}

// The claim of the path is held by a live hub, not read from its socket file:
// with the file made to look stale under a running hub, a second hub still
// refuses; the claim ends with the hub, killed or stopped.
TEST(HubDaemonTest, ARunningHubKeepsItsClaimWhateverItsSocketFileLooksLike) {
    Hub first;
    ASSERT_TRUE(first.start());
    const std::string& path = first.socketPath();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    bindStaleSocket(path);
    Peer second = hubWithLog({"--socket", path});
    EXPECT_EQ(exitCode(second), 1);
    EXPECT_EQ(second.output(), "hbinderd: another hub already serves " + path + "\n");
    first.kill9();
    for (int sig : {SIGKILL, SIGTERM}) {
        Peer next = hubWithLog({"--socket", path});
        EXPECT_TRUE(waitUntil([&] { return answers(path); })) << next.output();
        next.kill(sig);
        next.wait();
    }
    Peer last = hubWithLog({"--socket", path});
    EXPECT_TRUE(waitUntil([&] { return answers(path); })) << last.output();
}
