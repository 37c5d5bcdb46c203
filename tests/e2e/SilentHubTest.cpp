// A socket where no hub answers: a foreign listener that accepts and stays
// silent, or sends part of a welcome and stops. Every tool waits a bounded
// time for the welcome and then fails as it does with no hub at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "MultiProcess.h"
#include "ToolProcess.h"

namespace nimbrel_e2e {
namespace {

enum class Answer { Silent, CutShort };

// Listens on a socket of its own and answers each connection as told,
// holding every connection open until it goes.
class ForeignSocket {
public:
    explicit ForeignSocket(Answer answer) : mPath(mDir.path() + "/hub"), mAnswer(answer) {
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, mPath.c_str(), sizeof addr.sun_path - 1);
        mListening = mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(mFd, 64) == 0;
        mThread = std::thread([this] { serve(); });
    }
    ~ForeignSocket() {
        mStop = true;
        mThread.join();
        for (int fd : mAccepted) ::close(fd);
        ::close(mFd);
    }
    bool listening() const { return mListening; }
    const std::string& path() const { return mPath; }
    // Connections on which a greeting came: each is one wait for a welcome.
    // A tool that only asks the socket's credentials sends nothing.
    int accepted() const {
        std::lock_guard<std::mutex> lock(mLock);
        int greeted = 0;
        for (int fd : mAccepted) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ++greeted;
        }
        return greeted;
    }

private:
    void serve() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mLock);
                mAccepted.push_back(fd);
            }
            // The first bytes of a frame header, and then nothing. A peer
            // may have gone already (a tool asking the socket's credentials).
            if (mAnswer == Answer::CutShort) (void)!::send(fd, "\x18\0", 2, MSG_NOSIGNAL);
        }
    }

    nimbrel_test::TempDir mDir;
    std::string mPath;
    Answer mAnswer;
    int mFd = -1;
    bool mListening = false;
    std::atomic<bool> mStop{false};
    mutable std::mutex mLock;  // guards mAccepted, read by the test's thread
    std::vector<int> mAccepted;
    std::thread mThread;
};

struct ToolCase {
    const char* name;
    std::string program;
    std::vector<std::string> args;
};

const std::vector<ToolCase>& toolCases() {
    static const std::vector<ToolCase> cases = {
        {"nimbrelctl", NIMBRELCTL_PATH, {"load-page", "http://a", "1"}},
        {"hbinder", std::string(TOOLS_BIN_DIR) + "/hbinder", {"list"}},
        {"nimbrel-sim", NIMBREL_SIM_PATH, {}},
        {"C example", EXAMPLE_C_PATH, {}},
    };
    return cases;
}

// The lines with the socket's path as SOCKET, and the host binder's line
// about it without its reason; `hubLines` counts those. A tool's word that a
// call still waits for what listens there (after 2 s, while the welcome is
// waited for) is left out: it names the listener, which differs.
std::vector<std::string> withoutReason(const std::vector<std::string>& lines,
                                       const std::string& path, int* hubLines) {
    std::vector<std::string> out;
    const std::string prefix = "hostbinder: no hub at SOCKET: ";
    for (std::string line : lines) {
        for (size_t at; (at = line.find(path)) != std::string::npos;) line.replace(at, path.size(), "SOCKET");
        if (line.find(": waiting for the hub at SOCKET (pid ") != std::string::npos) continue;
        if (line.rfind(prefix, 0) == 0) {
            ++*hubLines;
            line = prefix + "...";
        }
        out.push_back(line);
    }
    return out;
}

// All tools at once, against `path`; results in the order of toolCases().
std::vector<RunResult> runAll(const std::string& path) {
    std::vector<std::future<RunResult>> running;
    for (const auto& c : toolCases()) {
        running.push_back(std::async(std::launch::async, [&c, path] {
            return runTool(c.program, c.args, 60000ms, {{"HOSTBINDER_SOCKET", path}});
        }));
    }
    std::vector<RunResult> results;
    for (auto& r : running) results.push_back(r.get());
    return results;
}

TEST(SilentHub, EveryToolGivesUpOnTheWelcomeAndFailsAsWithoutAHub) {
    NIMBREL_HUB_ONLY("a socket that does not welcome; the driver has no welcome to wait for");
    nimbrel_test::TempDir none;
    const std::string nowhere = none.path() + "/hub";
    const std::vector<RunResult> withoutHub = runAll(nowhere);

    for (Answer answer : {Answer::Silent, Answer::CutShort}) {
        SCOPED_TRACE(answer == Answer::Silent ? "silent" : "cut-short welcome");
        ForeignSocket foreign(answer);
        ASSERT_TRUE(foreign.listening());
        const std::vector<RunResult> results = runAll(foreign.path());
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(toolCases()[i].name);
            ASSERT_TRUE(results[i].status.has_value()) << "still waiting after a minute";
            EXPECT_EQ(results[i].exitCode(), withoutHub[i].exitCode());
            int hubLines = 0, hubLinesWithout = 0;
            EXPECT_EQ(withoutReason(results[i].errLines(), foreign.path(), &hubLines),
                      withoutReason(withoutHub[i].errLines(), nowhere, &hubLinesWithout));
            EXPECT_EQ(hubLines, 1);
            EXPECT_NE(results[i].err.find("no hub at " + foreign.path() + ": Connection timed out"),
                      std::string::npos)
                << results[i].err;
        }
    }
}

// A tool waits for the welcome of a silent socket once: every later attempt
// of its run fails at once, as without a hub, instead of waiting the whole
// welcome again. Each tool against a silent socket of its own, all at once:
// each socket is asked once.
TEST(SilentHub, AToolWaitsForTheWelcomeOnceNotOnEachRetry) {
    NIMBREL_HUB_ONLY("a socket that does not welcome; the driver has no welcome to wait for");
    std::vector<std::unique_ptr<ForeignSocket>> sockets;
    std::vector<std::future<RunResult>> running;
    for (const auto& c : toolCases()) {
        sockets.push_back(std::make_unique<ForeignSocket>(Answer::Silent));
        ASSERT_TRUE(sockets.back()->listening());
        const std::string path = sockets.back()->path();
        running.push_back(std::async(std::launch::async, [&c, path] {
            return runTool(c.program, c.args, 60000ms, {{"HOSTBINDER_SOCKET", path}});
        }));
    }
    for (size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(toolCases()[i].name);
        RunResult r = running[i].get();
        ASSERT_TRUE(r.status.has_value()) << "still waiting after a minute";
        EXPECT_NE(r.exitCode(), 0);
        EXPECT_EQ(sockets[i]->accepted(), 1) << "welcome waits in one run";
    }
}

}  // namespace
}  // namespace nimbrel_e2e
