// The demonstration script and the two examples, run as a newcomer runs them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"

namespace nimbrel_e2e {
namespace {

TEST(Demo, RunsTheNarratedSessionAndStopsAllItStarted) {
    // On the kernel's driver the fixture claims a device with its context
    // manager and points this process at it: the demo's tools inherit that
    // and go through the driver (the hub the demo starts is left idle).
    nimbrel_test::Hub device;
    if (nimbrel_test::onKernelDriver()) {
        ASSERT_TRUE(device.start()) << device.log();
    }
    RunResult r = runTool("/bin/bash", {DEMO_SCRIPT, TOOLS_BIN_DIR}, 120000ms);
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_TRUE(containsInOrder(r.outLines(), {
        "    nimbrelctl | status: service halvex.nimbrel found",
        "    nimbrelctl | event LOAD_FINISHED index=1",
        "    nimbrelctl | load-page: done",
        "    nimbrelctl | key: done",
        "    nimbrelctl | launch: launched (0)",
        "    nimbrelctl | launch: already running (13)",
        "    nimbrelctl | hotkeys: done",
        R"(    nimbrelctl | message PIP_ON {"x":1300,"y":700,"w":560,"h":315})",
        "    nimbrelctl | exit-browser: done",
        "    nimbrelctl | status: service halvex.nimbrel not found",
        "    nimbrelctl | load-page: no service",
        "    nimbrelctl | event LOAD_FINISHED index=2",
        "    nimbrelctl | load-page: done",
        "demo: done",
    }));

    // Every process it named is gone, and so is its working folder.
    std::regex started(R"(^demo: started .*\(pid (\d+)\))");
    std::regex folder(R"(^demo: working in (.*)$)");
    int processes = 0;
    for (const auto& line : r.outLines()) {
        std::smatch m;
        if (std::regex_search(line, m, started)) {
            ++processes;
            pid_t pid = std::stoi(m[1]);
            EXPECT_TRUE(nimbrel_test::waitUntil([&] { return ::kill(pid, 0) != 0; }))
                << "still running: " << line;
        }
        if (std::regex_search(line, m, folder)) {
            EXPECT_NE(::access(m[1].str().c_str(), F_OK), 0) << "left behind: " << m[1];
        }
    }
    EXPECT_EQ(processes, 4);  // the hub, the service twice, the shell
}

// The README's "To try them by hand" block, with its folder and the build's
// bin folder put where this test may use them.
std::string byHandBlock(const nimbrel_test::TempDir& dir) {
    std::ifstream file(README_PATH);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const size_t intro = readme.find("To try them by hand");
    if (intro == std::string::npos) return "";
    const size_t open = readme.find("```sh\n", intro);
    const size_t close = readme.find("\n```\n", open);
    if (open == std::string::npos || close == std::string::npos) return "";
    std::string block = readme.substr(open + 6, close + 1 - (open + 6));
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = block.find(from, at)) != std::string::npos; at += to.size()) {
            block.replace(at, from.size(), to);
        }
    };
    replaceAll("/tmp/nimbrel-try", dir.path() + "/try");
    replaceAll("build/default/bin/", std::string(TOOLS_BIN_DIR) + "/");
    return block;
}

// The block run by a script, without a terminal.
TEST(Readme, TheByHandBlockRunsAsPasted) {
    nimbrel_test::TempDir dir;
    const std::string block = byHandBlock(dir);
    ASSERT_FALSE(block.empty()) << "no by-hand block in " << README_PATH;
    // Each line must work; whatever it left running is stopped at the end.
    const std::string script = "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT\n" + block;
    RunResult r = runTool("/bin/bash", {"-c", script}, 60000ms);
    ASSERT_EQ(r.exitCode(), 0) << script << "\n" << r.out << r.err;
    EXPECT_TRUE(containsInOrder(r.outLines(), {
        "Hub: answers",
        "wait-for-service: service halvex.nimbrel found",
        "LoadPage: 0",
        "ExitBrowser: 0",
    })) << r.out;
}

// The block typed into an interactive shell on a terminal, as a person
// does: its "&" jobs run in the background of that terminal, where a job
// that reads the terminal is stopped and its service answers no one.
TEST(Readme, TheByHandBlockFinishesTypedIntoATerminal) {
    nimbrel_test::TempDir dir;
    const std::string block = byHandBlock(dir);
    ASSERT_FALSE(block.empty()) << "no by-hand block in " << README_PATH;

    int master = -1;
    pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0) << std::strerror(errno);
    if (shell == 0) {
        ::setenv("PS1", "$ ", 1);
        ::setenv("TERM", "dumb", 1);
        ::setenv("INPUTRC", "/dev/null", 1);
        ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Typed all at once, as a paste: the shell reads it line by line, and a
    // job that read the terminal would take the lines meant for the shell.
    // The echo of the typed marker is "$((6*7))"; only the shell's answer
    // reads 42.
    const std::string typed = block + "echo by-hand-end-$((6*7)) jobs=$(jobs | wc -l)\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::regex end(R"(by-hand-end-42 jobs=(\d+))");
    std::smatch m;
    while (!std::regex_search(screen, m, end) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
    }
    const bool finished = std::regex_search(screen, m, end);
    // Whatever is left goes with the terminal: a hung-up interactive shell
    // hangs up its jobs, stopped ones included.
    ::kill(shell, SIGHUP);
    ::close(master);
    int status = 0;
    EXPECT_TRUE(nimbrel_test::waitUntil([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }));
    ASSERT_TRUE(finished) << "the block did not finish within 60 s; the terminal showed:\n" << screen;
    EXPECT_EQ(screen.find("Stopped"), std::string::npos) << screen;
    EXPECT_NE(screen.find("console=\"none\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("LoadPage: 0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ExitBrowser: 0"), std::string::npos) << screen;
}

// ./run.sh screen ends on a signal and leaves the service's and the hub's
// logs where its last line says.
TEST(Screen, KeepsTheLogsWhenItEndsAndSaysWhere) {
    NIMBREL_HUB_ONLY("what ./run.sh screen keeps of its logs when it ends: nothing of it crosses a driver");
    nimbrel_test::TempDir tmp;
    auto screen = ToolProcess::start("/bin/bash", {SCREEN_SCRIPT, TOOLS_BIN_DIR},
                                     {{"TMPDIR", tmp.path()}});
    ASSERT_TRUE(screen->waitFor([](const std::string& l) { return l.find("Ctrl-C") != std::string::npos; }))
        << screen->transcript();
    screen->kill(SIGTERM);
    ASSERT_TRUE(screen->exitedWith(0)) << screen->transcript();
    std::regex kept(R"(^screen: the service's log is kept in (.*)/service\.log, the hub's in (.*)/hub\.log$)");
    std::smatch m;
    const std::string last = screen->lines().back();
    ASSERT_TRUE(std::regex_match(last, m, kept)) << screen->transcript();
    std::ifstream log(m[1].str() + "/service.log");
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first.rfind("info published ", 0), 0u) << first;
    EXPECT_EQ(::access((m[2].str() + "/hub.log").c_str(), F_OK), 0);
    EXPECT_NE(::access((m[1].str() + "/hub").c_str(), F_OK), 0) << "the socket is not kept";
    std::string cleanup = "rm -rf '" + m[1].str() + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// With no build at all, the hub's program is the one that gets named, and nothing but this line
// may appear on stderr.
TEST(Demo, RefusesAMissingBuild) {
    RunResult r = runTool("/bin/bash", {DEMO_SCRIPT, "/nonexistent"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "demo: /nonexistent/hbinderd is missing; build first (./run.sh build)\n");
}

TEST_F(E2eTest, CExampleRunsAgainstTheSimulator) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    RunResult r = runTool(EXAMPLE_C_PATH, {"http://example.com/c"});
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_TRUE(containsInOrder(r.outLines(), {
        "event 0 index 1",
        "LoadPage: 0",
        "ShowPage: 0",
        "SendKeyCode: 0",
        "event 6 index 0",
        "LaunchBrowser: 0",
        "running: FLINGO",
        "RegisterHotkeySet: 0",
        R"(message 2 {"x":10,"y":20,"w":640,"h":360})",
        "SendCommand PIP: 0",
        "event 7 index 0",
        "ExitBrowser: 0",
    }));
    expectSimLines(*sim, {
        "call connect",
        R"(call LoadPage uri="http://example.com/c" index=1)",
        "event LOAD_FINISHED code=0 index=1 reply=0",
        "call SetPageVisible enable=1 index=1",
        "call SendKeyCode type=0 keyCode=415 modifiers=0 index=1 result=0",
        R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="")",
        R"(call SendCommand cmd=15 command="SHOW_APP" args="100^50^1280^720^http://example.com/c^0")",
        "event WEBAPP_ON code=6 index=0 reply=0",
        R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="FLINGO")",
        R"(call SendCommand cmd=20 command="FLINGO_REGISTER_KEYS" args="415^416")",
        R"(call SendCommand cmd=7 command="PIP" args="10^20^640^360")",
        R"(message PIP_ON code=2 text="10^20^640^360" reply=0)",
        R"(call SendCommand cmd=12 command="CLOSE_APP" args="")",
        "event WEBAPP_OFF code=7 index=0 reply=0",
        "call disconnect",
        R"(info client-gone reason="disconnected")",
    });
}

// The C example with --follow hears the service killed for real and a new
// one started, loads its page into the new one, and leaves it cleanly.
TEST_F(E2eTest, CExampleHearsARestartAndLoadsItsPageAgain) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    auto example = ToolProcess::start(EXAMPLE_C_PATH, {"http://example.com/f", "--follow"});
    ASSERT_TRUE(example);
    ASSERT_TRUE(example->waitForLine("following the service until SIGTERM")) << example->transcript();

    sim->kill(SIGKILL);
    ASSERT_TRUE(sim->wait().has_value());
    ASSERT_TRUE(example->waitForLine("service gone")) << example->transcript();
    auto again = startSim();
    ASSERT_TRUE(again);
    ASSERT_TRUE(example->waitForLine("service back: loading the page again")) << example->transcript();
    EXPECT_TRUE(example->waitForLine("LoadPage: 0")) << example->transcript();
    EXPECT_TRUE(example->waitForLine("ShowPage: 0")) << example->transcript();

    example->kill(SIGTERM);
    EXPECT_TRUE(example->exitedWith(0)) << example->transcript();
    expectSimLines(*again, {
        "call connect",
        R"(call LoadPage uri="http://example.com/f" index=1)",
        "event LOAD_FINISHED code=0 index=1 reply=0",
        "call SetPageVisible enable=1 index=1",
        "call disconnect",
        R"(info client-gone reason="disconnected")",
    });
}

TEST_F(E2eTest, CppExampleRunsAgainstTheSimulator) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    RunResult r = runTool(EXAMPLE_CPP_PATH, {"http://example.com/cpp"});
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    // Unlike the C program, this one receives the picture message unchanged, as 10^20^640^360.
    EXPECT_TRUE(containsInOrder(r.outLines(), {
        "event 0 index 2",
        "LoadPage: 0",
        "ShowPage: 0",
        "SendMessage: 0",
        "message 2 10^20^640^360",
        "SendCommand PIP: 0",
        "state: 0",
    }));
    // SendMessage travels as the command TO_PAGE with the page index put in front of the text:
    // index 2 and "hello page" become 2^hello page. The size 64 in the query is the one this
    // program asks with; the C example's queries show 512.
    expectSimLines(*sim, {
        "call connect",
        R"(call LoadPage uri="http://example.com/cpp" index=2)",
        "event LOAD_FINISHED code=0 index=2 reply=0",
        "call SetPageVisible enable=1 index=2",
        R"(call SendCommand cmd=1 command="TO_PAGE" args="2^hello page" note="to slot 2")",
        R"(call SendCommand cmd=7 command="PIP" args="10^20^640^360")",
        R"(message PIP_ON code=2 text="10^20^640^360" reply=0)",
        R"(call SendQuery query=2 queryName="STATE" size=64 answer="0")",
        R"(info client-gone reason="died")",
    });
}

// No simulator is started, so both programs must give up with exit code 3. The C program's stderr
// is compared whole, while for the other one it is enough that the status line is among its
// output.
TEST_F(E2eTest, ExamplesSayWhenThereIsNoService) {
    RunResult c = runTool(EXAMPLE_C_PATH, {});
    EXPECT_EQ(c.exitCode(), 3);
    EXPECT_EQ(c.err, "halvex.nimbrel is not published\n");
    RunResult cpp = runTool(EXAMPLE_CPP_PATH, {});
    EXPECT_EQ(cpp.exitCode(), 3);
    EXPECT_TRUE(containsInOrder(cpp.errLines(), {"connect: No service"}));
}

}  // namespace
}  // namespace nimbrel_e2e
