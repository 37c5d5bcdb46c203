// Other users: they can neither reach the hub through its folder nor, when
// the folder is opened up, be served by it; and the hub keeps its default
// folder and its socket closed to them.
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String16.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "MultiProcess.h"
#include "RecordingService.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using nimbrel_test::waitUntil;

// Used as both user id and group id: asUser passes it to setgid and setuid, and one folder case
// below chowns to it.
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process of uid `uid`; its result is the exit code.
int asUser(uid_t uid, int (*body)()) {
    // The child is a copy of the test process, so `body` finds globals such as sSocket already
    // filled in. It leaves through _exit, which runs none of the exit handlers or destructors that
    // belong to the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Exit code 90 lies outside the 0 to 2 that lookUpService returns, so a failed
        // switch of user cannot pass for an answer.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
                         ::setuid(uid) != 0)) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    // Polled with WNOHANG so that a child stuck in a lookup costs 20 seconds at the most and not
    // the whole run.
    bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // Exit codes are 0 to 255, so -1 (timed out) and -2 (ended by a signal) cannot be confused
    // with a result of `body`.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

int connectErrno(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // errno is saved before close(), which may overwrite it.
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// A global because asUser takes a plain function pointer, which can carry no captured path. SetUp
// fills it before any child is forked.
std::string sSocket;

// 0 when the process finds the service, 1 when it does not, 2 when the
// socket cannot even be connected to.
int lookUpService() {
    // The bare connect comes first to tell a closed path (2) from a hub that can be connected to
    // but does not serve the caller (1).
    if (connectErrno(sSocket) != 0) return 2;
    auto sm = android::defaultServiceManager();
    auto binder = sm != nullptr ? sm->checkService(android::String16("halvex.nimbrel")) : nullptr;
    return binder != nullptr ? 0 : 1;
}

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_TRUE(mHub.start());
        ASSERT_TRUE(mService.start());
        sSocket = mHub.socketPath();
    }
    nimbrel_test::Hub mHub;
    nimbrel_test::RecordingService mService;
};

TEST_F(AccessTest, AnotherUserReachesNeitherTheSocketNorTheHub) {
    EXPECT_EQ(asUser(0, lookUpService), 0) << "the hub's own user finds the service";
    EXPECT_EQ(asUser(kNobody, lookUpService), 2) << "the folder lets another user through";

    // Even with the folder and the socket opened up, the hub serves no one else.
    const std::string dir = sSocket.substr(0, sSocket.rfind('/'));
    // Both modes are needed to get from result 2 to result 1: others need search permission on the
    // folder to reach the socket, and write permission on the socket to connect to it.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sSocket.c_str(), 0666), 0);
    EXPECT_EQ(asUser(kNobody, lookUpService), 1);
    EXPECT_TRUE(waitUntil([&] { return mHub.log().find("refused pid") != std::string::npos; }))
        << mHub.log();
    EXPECT_EQ(asUser(0, lookUpService), 0) << "the hub went on serving its own user";
}

// hbinderd in the default place under XDG_RUNTIME_DIR=runtime, no explicit socket.
pid_t startDefaultHub(const std::string& runtime, const std::string& log) {
    // O_CLOEXEC closes this descriptor at exec, while the copy that dup2 puts on 2 stays open, so
    // the hub's error output lands in the log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = nimbrel_test::spawnProcess(
        {HBINDERD_PATH}, {{"HOSTBINDER_SOCKET", std::nullopt}, {"XDG_RUNTIME_DIR", runtime}},
        [fd] {
            if (fd >= 0) ::dup2(fd, 2);
        });
    if (fd >= 0) ::close(fd);
    return pid;
}

// Uses lstat so that a link is reported as a link and not as the folder it points to. A missing
// path gives 0, which S_ISDIR rejects.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(HubFolder, DefaultFolderAndSocketAreClosedToOthers) {
    nimbrel_test::TempDir scratch;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        void (*prepare)(const std::string& folder, const std::string& scratch);
        bool serves;
        bool needsRoot;
    };
    const Case cases[] = {
        {"no folder yet", [](const std::string&, const std::string&) {}, true, false},
        {"a folder of ours open to all",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0777);
             ::chmod(f.c_str(), 0777);
         },
         true, false},
        {"a folder of another user",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0777);
             // Giving a folder away takes root, hence needsRoot. A failed setup aborts, since the
             // case would otherwise run against a folder of our own.
             if (::chown(f.c_str(), kNobody, kNobody) != 0) std::abort();
         },
         false, true},
        {"a link to a folder elsewhere",
         [](const std::string& f, const std::string& s) {
             // The target is our own and has mode 0700, so the link itself is the only thing the
             // hub can object to.
             const std::string elsewhere = s + "/elsewhere";
             ::mkdir(elsewhere.c_str(), 0700);
             if (::symlink(elsewhere.c_str(), f.c_str()) != 0) std::abort();
         },
         false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.what);
        // Each case that runs gets its own runtime folder and log. The number counts only those:
        // without root the third case is skipped and the link case uses run3 and log3.
        const std::string runtime = scratch.path() + "/run" + std::to_string(++n);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
        const std::string folder = runtime + "/hostbinder", socket = folder + "/hub";
        c.prepare(folder, scratch.path());
        const std::string log = scratch.path() + "/log" + std::to_string(n);
        const pid_t hub = startDefaultHub(runtime, log);
        int status = 0;
        bool exited = false;
        // Waits for whichever comes first, the hub's exit or a socket that accepts. Once waitpid
        // has reaped the hub the wait ends, so `status` keeps its exit status for the checks
        // below.
        const bool settled = waitUntil(
            [&] {
                exited = ::waitpid(hub, &status, WNOHANG) == hub;
                return exited || connectErrno(socket) == 0;
            },
            10000ms);
        EXPECT_TRUE(settled) << nimbrel_test::readFile(log);
        if (c.serves) {
            EXPECT_FALSE(exited) << nimbrel_test::readFile(log);
            EXPECT_TRUE(S_ISDIR(modeOf(folder)));
            // The mask 077 keeps the group and other bits: 0700 gives 0, while 0755 would give 055
            // and fail.
            EXPECT_EQ(modeOf(folder) & 077, 0u) << std::oct << modeOf(folder);
            EXPECT_EQ(modeOf(socket) & 077, 0u) << std::oct << modeOf(socket);
        } else {
            EXPECT_TRUE(exited) << "the hub listens in a folder it does not own";
            EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) != 0);
            EXPECT_NE(nimbrel_test::readFile(log), "") << "the hub says why it stops";
        }
        // Only a hub that has not been reaped is killed; after waitpid its pid may belong to
        // another process.
        if (!exited) {
            ::kill(hub, SIGKILL);
            ::waitpid(hub, nullptr, 0);
        }
        ::unlink(socket.c_str());
    }
}

}  // namespace
}  // namespace security
