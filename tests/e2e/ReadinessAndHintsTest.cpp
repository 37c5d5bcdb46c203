// What a script or a service manager waits on (ready files, READY=1 on
// NOTIFY_SOCKET, the tools' wait commands), and what the tools say when
// there is no hub, no such name, or a call the service did not answer in
// words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"

namespace nimbrel_e2e {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The service manager's end of NOTIFY_SOCKET: a datagram socket of the test.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : mPath(path) {
        mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        mBound = ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(mFd); }
    bool bound() const { return mBound; }
    const std::string& path() const { return mPath; }

    // The next message, or "" when none came within the bound.
    std::string next(Millis timeout = 10000ms) {
        std::string got;
        nimbrel_test::waitUntil(
            [&] {
                char buf[512];
                ssize_t n = ::recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.assign(buf, static_cast<size_t>(n));
                return n > 0;
            },
            timeout);
        return got;
    }

private:
    std::string mPath;
    int mFd = -1;
    bool mBound = false;
};

const char kNoHubHint[] = "; start hbinderd, or set HOSTBINDER_SOCKET to the socket of the one running";

// The hub and the service, started by a service manager or by a script:
// both say READY=1 once they serve, write their ready file, and the
// service takes its file away and says STOPPING=1 when it ends.
TEST(Readiness, HubAndServiceTellAManagerAndAScriptWhenTheyServe) {
    nimbrel_test::TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.bound());
    const std::string hubSocket = dir.path() + "/hub";
    const std::map<std::string, std::string> env{{"NOTIFY_SOCKET", manager.path()},
                                                 {"HOSTBINDER_SOCKET", hubSocket}};

    auto hub = ToolProcess::start(std::string(TOOLS_BIN_DIR) + "/hbinderd",
                                  {"--ready-file", dir.path() + "/hub.ready"}, env);
    ASSERT_TRUE(hub);
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving " + hubSocket);
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return exists(dir.path() + "/hub.ready"); }));
    EXPECT_EQ(readFile(dir.path() + "/hub.ready"), hubSocket + "\n");

    auto sim = ToolProcess::start(NIMBREL_SIM_PATH, {"--ready-file", dir.path() + "/sim.ready"}, env);
    ASSERT_TRUE(sim);
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving halvex.nimbrel");
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return exists(dir.path() + "/sim.ready"); }));
    // The start line, and only once the name answers; for the user alone,
    // since with --http that line holds the view's token.
    EXPECT_EQ(withoutIds(readFile(dir.path() + "/sim.ready")),
              "info published service=\"halvex.nimbrel\" app=\"\"\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/sim.ready").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RunResult check = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"check", "halvex.nimbrel"},
                              10000ms, {{"HOSTBINDER_SOCKET", hubSocket}});
    EXPECT_EQ(check.out, "Service halvex.nimbrel: found\n");

    sim->kill(SIGTERM);
    EXPECT_TRUE(sim->exitedWith(0)) << sim->transcript();
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_FALSE(exists(dir.path() + "/sim.ready"));
    hub->kill(SIGTERM);
    EXPECT_TRUE(hub->exitedWith(0)) << hub->transcript();
    EXPECT_FALSE(exists(dir.path() + "/hub.ready"));
}

// wait-for-service gives up within its bound, and returns as soon as a
// service started after it is published.
TEST_F(E2eTest, WaitForServiceEndsWhenTheServiceIsPublishedOrItsTimeIsUp) {
    RunResult none = ctl({"wait-for-service", "--timeout", "0.2"});
    EXPECT_EQ(none.exitCode(), 3);
    EXPECT_EQ(none.out, "wait-for-service: gave up after 0.2 s: service halvex.nimbrel not found\n");

    auto waiter = ToolProcess::start(NIMBRELCTL_PATH, {"wait-for-service", "--timeout", "30"});
    auto sim = startSim();
    ASSERT_TRUE(sim);
    EXPECT_TRUE(waiter->waitForLine("wait-for-service: service halvex.nimbrel found"))
        << waiter->transcript();
    EXPECT_TRUE(waiter->exitedWith(0));
}

// Without a hub, each tool says that it is the hub that is missing and
// what to do, once, with the exit status it has without a service.
TEST(NoHub, ToolsNameTheMissingHubAndWhatToDo) {
    nimbrel_test::TempDir dir;
    const std::string socket = dir.path() + "/hub";
    const std::map<std::string, std::string> env{{"HOSTBINDER_SOCKET", socket}};
    const std::string hint = "no hub answers at HOSTBINDER_SOCKET=" + socket + kNoHubHint;
    const std::string libraryLine = "hostbinder: no hub at " + socket +
                                    ": No such file or directory (start hbinderd, or set "
                                    "HOSTBINDER_SOCKET to its socket)";

    RunResult status = runTool(NIMBRELCTL_PATH, {"status"}, 30000ms, env);
    EXPECT_EQ(status.exitCode(), 3);
    EXPECT_EQ(status.out, "status: " + hint + "\n");
    EXPECT_EQ(status.errLines(), std::vector<std::string>{libraryLine});

    RunResult load = runTool(NIMBRELCTL_PATH, {"load-page", "http://a.example/", "1"}, 30000ms, env);
    EXPECT_EQ(load.exitCode(), 3);
    EXPECT_TRUE(containsInOrder(load.outLines(), {"load-page: no service"})) << load.out;
    EXPECT_TRUE(containsInOrder(load.errLines(), {libraryLine, "nimbrelctl: " + hint})) << load.err;

    RunResult sim = runTool(NIMBREL_SIM_PATH, {}, 30000ms, env);
    EXPECT_EQ(sim.exitCode(), 1);
    EXPECT_TRUE(containsInOrder(sim.errLines(),
                                {libraryLine, "nimbrel-sim: cannot publish halvex.nimbrel: "
                                              "DEAD_OBJECT (-32): " + hint}))
        << sim.err;
}

// On the kernel's driver with no context manager, the tools name the device
// and hbinderd --device, not a hub's socket.
TEST(NoHub, OnADeviceToolsNameTheDeviceAndItsContextManager) {
    nimbrel_test::TempDir dir;
    const std::string device = dir.path() + "/binder";
    const std::map<std::string, std::string> env{{"HOSTBINDER_DEVICE", device}};
    const std::string hint = "no context manager answers on the binder device " + device +
                             " (HOSTBINDER_DEVICE); start hbinderd --device " + device +
                             ", or unset HOSTBINDER_DEVICE to use the hub";
    RunResult status = runTool(NIMBRELCTL_PATH, {"status"}, 30000ms, env);
    EXPECT_EQ(status.exitCode(), 3);
    EXPECT_EQ(status.out, "status: " + hint + "\n");
    EXPECT_EQ(status.errLines(),
              std::vector<std::string>{"hostbinder: cannot use the binder device " + device +
                                       ": No such file or directory"});
}

// Every line of the service carries its wall-clock time, in words and in
// JSON, in one format.
TEST_F(E2eTest, SimLinesCarryTheirTime) {
    const std::regex words(R"re(^info published time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z" service=)re");
    const std::regex json(R"re(^\{"kind":"info","name":"published","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z",)re");
    auto plain = startSim();
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::regex_search(plain->lines().at(0), words)) << plain->lines().at(0);
    auto asJson = ToolProcess::start(NIMBREL_SIM_PATH, {"--json", "--replace"});
    ASSERT_TRUE(asJson->waitFor([](const std::string& l) { return l.find("published") != std::string::npos; }));
    EXPECT_TRUE(std::regex_search(asJson->lines().back(), json)) << asJson->lines().back();
}

// The hub ends under a service with a client: the client is gone with the
// hub, not dead, and the service says when its name is published again.
TEST_F(E2eTest, SimTellsAClientLostWithTheHubAndItsNamePublishedAgain) {
    NIMBREL_HUB_ONLY("the end of the hub and a name published again on a new hub");
    auto sim = startSim();
    ASSERT_TRUE(sim);
    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();
    mHub.kill9();
    EXPECT_TRUE(sim->waitForLine(R"(info client-gone client=1 reason="hub-lost")")) << sim->transcript();
    EXPECT_TRUE(containsInOrder(sim->lines(), {"hostbinder: the hub at " + mHub.socketPath() + " ended"}))
        << sim->transcript();
    ASSERT_TRUE(mHub.start());
    EXPECT_TRUE(sim->waitForLine("hostbinder: halvex.nimbrel published again on the new hub", 20000ms))
        << sim->transcript();
}

// --verbose says what came back from the service during the call, which
// for a call without a reply value is nothing at all.
TEST_F(E2eTest, VerboseSaysWhatTheServiceSentBackDuringTheCall) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"--verbose", "unload-page", "9"},
         {"unload-page: done", "verbose: unload-page: the service sent nothing back during the call"}},
        {{"--verbose", "load-page", "http://a.example/", "1"},
         {"event LOAD_FINISHED index=1", "load-page: done",
          "verbose: load-page: the service sent 1 event or message during the call"}},
    };
    for (const Case& c : cases) {
        RunResult r = ctl(c.args);
        EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
        EXPECT_EQ(r.outLines(), c.lines);
    }
}

// Help on one command, with the names it takes, and the version.
TEST(CtlHelp, PerCommandHelpListsTheNamesAndVersionNamesTheTool) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"key", "--help"}, "usage: nimbrelctl key CODE [--type N] [--modifiers N] [--index N]\n"},
        {{"state", "-h"},
         "usage: nimbrelctl state STATE\n  OVERLAY, FULLSCREEN or a number\nStates: OVERLAY FULLSCREEN\n"},
        {{"query", "APPNAME", "--help"},
         "usage: nimbrelctl query CODE\n  APPNAME or STATE, or a number\n"
         "Query codes: QUERY APPNAME STATE\n"
         "A code goes by its name, its full name (E_NIMBREL_COMMAND_SHOW_APP) or its number.\n"},
    };
    for (const Case& c : cases) {
        RunResult r = runTool(NIMBRELCTL_PATH, c.args);
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    RunResult help = runTool(NIMBRELCTL_PATH, {"--help"});
    EXPECT_NE(help.out.find("\nCommand codes: COMMAND TO_PAGE LAUNCH_WIDGET"), std::string::npos) << help.out;
    for (const char* tool : {"hbinderd", "hbinder", "nimbrelctl", "nimbrel-sim"}) {
        RunResult version = runTool(std::string(TOOLS_BIN_DIR) + "/" + tool, {"--version"});
        EXPECT_EQ(version.exitCode(), 0) << tool;
        EXPECT_EQ(version.out.rfind(std::string(tool) + " (libNimbrel) ", 0), 0u) << version.out;
    }
}

}  // namespace
}  // namespace nimbrel_e2e
