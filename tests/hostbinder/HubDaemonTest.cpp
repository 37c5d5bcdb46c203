// hbinderd as a program: where it listens, one hub per socket, stale socket
// files, its log and its clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <cstring>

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
