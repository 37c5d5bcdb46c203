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

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "Protocol.h"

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

// A hub that holds back addService: a relay on a socket of its own in front
// of a real hub, which passes every connection's bytes (and descriptors) both
// ways, except that from the first frame that asks the service manager to add
// a service it keeps what that connection sends until release().
class AddServiceHolder {
public:
    AddServiceHolder(const std::string& path, const std::string& hub) : mHub(hub) {
        mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        mOk = ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(mListen, 16) == 0 && ::pipe2(mWake, O_CLOEXEC) == 0;
        if (mOk) mThread = std::thread([this] { run(); });
    }
    ~AddServiceHolder() {
        mStop = true;
        wake();
        if (mThread.joinable()) mThread.join();
        for (Pair& p : mPairs) {
            ::close(p.client);
            ::close(p.hub);
        }
        ::close(mListen);
        ::close(mWake[0]);
        ::close(mWake[1]);
    }
    bool ok() const { return mOk; }
    // True once a connection asked to add a service (and is held).
    bool holding() const { return mHeld.load(); }
    void release() {
        mRelease = true;
        wake();
    }

private:
    struct Pair {
        int client, hub;
        std::vector<uint8_t> in;  // from the client, not yet a whole frame
        std::vector<int> fds;     // came with it
        bool held = false;
        std::vector<uint8_t> kept;
    };
    void wake() {
        const char b = 0;
        (void)!::write(mWake[1], &b, 1);
    }
    static ssize_t receive(int fd, uint8_t* buf, size_t n, std::vector<int>* fds) {
        iovec iov{buf, n};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int one;
                std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
                fds->push_back(one);
            }
        }
        return got;
    }
    static bool sendAll(int fd, const uint8_t* bytes, size_t n, std::vector<int>* fds) {
        while (n > 0) {
            iovec iov{const_cast<uint8_t*>(bytes), n};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
            if (!fds->empty() && fds->size() <= 8) {
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds->size());
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds->size());
                std::memcpy(CMSG_DATA(c), fds->data(), sizeof(int) * fds->size());
            }
            ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            for (int d : *fds) ::close(d);
            fds->clear();
            bytes += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // The whole frames from the client go on, or are kept from the first
    // addService on.
    bool fromClient(Pair& p) {
        while (p.in.size() >= sizeof(hostbinder::FrameHeader)) {
            hostbinder::FrameHeader h;
            std::memcpy(&h, p.in.data(), sizeof h);
            if (h.size < sizeof h) return false;
            if (p.in.size() < h.size) break;
            if (!p.held && h.type == hostbinder::MSG_TRANSACTION &&
                h.size >= sizeof h + sizeof(hostbinder::TxnHeader)) {
                hostbinder::TxnHeader t;
                std::memcpy(&t, p.in.data() + sizeof h, sizeof t);
                if (t.handle == 0 && t.code == hostbinder::SM_ADD_SERVICE && !mRelease) {
                    p.held = true;
                    mHeld = true;
                }
            }
            if (p.held) {
                p.kept.insert(p.kept.end(), p.in.begin(), p.in.begin() + h.size);
            } else if (!sendAll(p.hub, p.in.data(), h.size, &p.fds)) {
                return false;
            }
            p.in.erase(p.in.begin(), p.in.begin() + h.size);
        }
        return true;
    }
    void run() {
        uint8_t buf[65536];
        while (!mStop) {
            if (mRelease) {
                for (Pair& p : mPairs) {
                    if (!p.held) continue;
                    p.held = false;
                    sendAll(p.hub, p.kept.data(), p.kept.size(), &p.fds);
                    p.kept.clear();
                }
            }
            std::vector<pollfd> fds{{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            for (Pair& p : mPairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.hub, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
            if (fds[1].revents) {
                char drop[16];
                (void)!::read(mWake[0], drop, sizeof drop);
            }
            for (size_t i = 0; i < mPairs.size(); ++i) {
                Pair& p = mPairs[i];
                bool alive = true;
                if (fds[2 + 2 * i].revents) {
                    ssize_t n = receive(p.client, buf, sizeof buf, &p.fds);
                    alive = n > 0;
                    if (alive) {
                        p.in.insert(p.in.end(), buf, buf + n);
                        alive = fromClient(p);
                    }
                }
                if (alive && fds[3 + 2 * i].revents) {
                    std::vector<int> passed;
                    ssize_t n = receive(p.hub, buf, sizeof buf, &passed);
                    alive = n > 0 && sendAll(p.client, buf, static_cast<size_t>(n), &passed);
                    for (int d : passed) ::close(d);
                }
                if (!alive) {
                    // Either end gone: the other hears it as the end of its connection.
                    ::shutdown(p.client, SHUT_RDWR);
                    ::shutdown(p.hub, SHUT_RDWR);
                }
            }
            if (fds[0].revents) {
                int client = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
                int hub = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", mHub.c_str());
                if (client >= 0 && hub >= 0 &&
                    ::connect(hub, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    mPairs.push_back(Pair{client, hub, {}, {}, false, {}});
                } else {
                    if (client >= 0) ::close(client);
                    if (hub >= 0) ::close(hub);
                }
            }
        }
    }

    std::string mHub;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    bool mOk = false;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mRelease{false};
    std::atomic<bool> mHeld{false};
    std::vector<Pair> mPairs;  // the relay's thread alone
    std::thread mThread;
};

const char kNoHubHint[] = "; start hbinderd, or set HOSTBINDER_SOCKET to the socket of the one running";

// The hub and the service, started by a service manager or by a script:
// both say READY=1 once they serve, write their ready file, and the
// service takes its file away and says STOPPING=1 when it ends. On the
// kernel's driver the hub is the context manager of a device, and says so
// of the device.
TEST(Readiness, HubAndServiceTellAManagerAndAScriptWhenTheyServe) {
    nimbrel_test::TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.bound());
    const std::string hubReady = dir.path() + "/hub.ready";
    std::map<std::string, std::string> env{{"NOTIFY_SOCKET", manager.path()}};

    std::string served;  // what the hub serves: its socket, or the device
    std::unique_ptr<ToolProcess> hub;
    nimbrel_test::Hub contextManager;
    if (nimbrel_test::onKernelDriver()) {
        // The fixture claims a device and points this process (and so the
        // service and the tool started below) at it.
        ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
        const bool started = contextManager.start({"--ready-file", hubReady});
        ::unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(started) << contextManager.log();
        served = contextManager.device();
    } else {
        served = dir.path() + "/hub";
        env["HOSTBINDER_SOCKET"] = served;
        hub = ToolProcess::start(std::string(TOOLS_BIN_DIR) + "/hbinderd", {"--ready-file", hubReady},
                                 env);
        ASSERT_TRUE(hub);
    }
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving " + served);
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return exists(hubReady); }));
    EXPECT_EQ(readFile(hubReady), served + "\n");

    auto sim = ToolProcess::start(NIMBREL_SIM_PATH, {"--ready-file", dir.path() + "/sim.ready"}, env);
    ASSERT_TRUE(sim);
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving halvex.nimbrel");
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return exists(dir.path() + "/sim.ready"); }));
    // The start line, and only once the name answers; for the user alone,
    // since with --http that line holds the view's token.
    EXPECT_EQ(withoutIds(readFile(dir.path() + "/sim.ready")),
              "info published service=\"halvex.nimbrel\" app=\"\" console=\"stdin\"\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/sim.ready").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    env.erase("NOTIFY_SOCKET");
    RunResult check = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"check", "halvex.nimbrel"},
                              10000ms, env);
    EXPECT_EQ(check.out, "Service halvex.nimbrel: found\n");

    sim->kill(SIGTERM);
    EXPECT_TRUE(sim->exitedWith(0)) << sim->transcript();
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_FALSE(exists(dir.path() + "/sim.ready"));
    if (hub) {
        hub->kill(SIGTERM);
        EXPECT_TRUE(hub->exitedWith(0)) << hub->transcript();
    } else {
        contextManager.stop();
    }
    EXPECT_FALSE(exists(hubReady));
}

// The service says it is ready only once its name is published: while the
// hub holds its addService back, no ready file and no READY=1; once let go,
// both, and the name answers. A service that cannot publish says neither.
TEST(Readiness, SimIsReadyOnlyOnceItsNameIsPublishedAndNeverWhenPublishingFails) {
    NIMBREL_HUB_ONLY("a relay in front of the hub's socket holds the call back");
    nimbrel_test::TempDir dir;
    const std::string hubSocket = dir.path() + "/hub";
    auto hub = ToolProcess::start(std::string(TOOLS_BIN_DIR) + "/hbinderd", {},
                                  {{"HOSTBINDER_SOCKET", hubSocket}});
    ASSERT_TRUE(hub);
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return exists(hubSocket); }));
    AddServiceHolder holder(dir.path() + "/held", hubSocket);
    ASSERT_TRUE(holder.ok());

    {
        SCOPED_TRACE("addService held back, then let go");
        NotifySocket manager(dir.path() + "/notify");
        ASSERT_TRUE(manager.bound());
        const std::string ready = dir.path() + "/sim.ready";
        auto sim = ToolProcess::start(NIMBREL_SIM_PATH, {"--ready-file", ready},
                                      {{"NOTIFY_SOCKET", manager.path()},
                                       {"HOSTBINDER_SOCKET", dir.path() + "/held"}});
        ASSERT_TRUE(sim);
        ASSERT_TRUE(nimbrel_test::waitUntil([&] { return holder.holding(); }, 10000ms))
            << "the service never asked to publish:\n" << sim->transcript();
        // Everything before the publishing has run, and what comes after it
        // cannot: the service waits on its addService.
        EXPECT_EQ(manager.next(500ms), "") << "ready before the name was published";
        EXPECT_FALSE(exists(ready)) << "ready file before the name was published";
        RunResult check = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"check", "halvex.nimbrel"},
                                  10000ms, {{"HOSTBINDER_SOCKET", hubSocket}});
        EXPECT_EQ(check.out, "Service halvex.nimbrel: not found\n");

        holder.release();
        EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving halvex.nimbrel");
        EXPECT_TRUE(nimbrel_test::waitUntil([&] { return exists(ready); }));
        sim->kill(SIGTERM);
        EXPECT_TRUE(sim->exitedWith(0)) << sim->transcript();
    }

    struct Case {
        const char* what;
        std::string socket;
        std::vector<std::string> args;
    };
    // A live service holds the name for the second case.
    auto holderSim = ToolProcess::start(NIMBREL_SIM_PATH, {}, {{"HOSTBINDER_SOCKET", hubSocket}});
    ASSERT_TRUE(holderSim && holderSim->waitFor([](const std::string& l) {
        return l.rfind("info published", 0) == 0;
    })) << (holderSim ? holderSim->transcript() : "");
    const Case cases[] = {
        {"no hub", dir.path() + "/none", {}},
        {"the name already served", hubSocket, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket manager(dir.path() + "/notify-failed");
        ASSERT_TRUE(manager.bound());
        const std::string ready = dir.path() + "/failed.ready";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--ready-file", ready});
        RunResult r = runTool(NIMBREL_SIM_PATH, args, 30000ms,
                              {{"NOTIFY_SOCKET", manager.path()}, {"HOSTBINDER_SOCKET", c.socket}});
        EXPECT_EQ(r.exitCode(), 1) << r.err;
        EXPECT_FALSE(exists(ready));
        EXPECT_EQ(manager.next(200ms), "");
        ::unlink(manager.path().c_str());
    }
    holderSim->kill(SIGTERM);
    EXPECT_TRUE(holderSim->exitedWith(0));
    hub->kill(SIGTERM);
    EXPECT_TRUE(hub->exitedWith(0)) << hub->transcript();
}

// A second hub on a socket already served leaves it to the first: it exits
// 1 without a ready file or READY=1, and the first one still serves.
TEST(Readiness, ASecondHubOnAServedSocketExitsWithoutSayingReady) {
    NIMBREL_HUB_ONLY("a socket already served is a hub's own");
    nimbrel_test::TempDir dir;
    const std::string hubSocket = dir.path() + "/hub";
    auto first = ToolProcess::start(std::string(TOOLS_BIN_DIR) + "/hbinderd",
                                    {"--ready-file", dir.path() + "/first.ready"},
                                    {{"HOSTBINDER_SOCKET", hubSocket}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(nimbrel_test::waitUntil([&] { return exists(dir.path() + "/first.ready"); }));

    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.bound());
    const std::string ready = dir.path() + "/second.ready";
    RunResult second = runTool(std::string(TOOLS_BIN_DIR) + "/hbinderd", {"--ready-file", ready},
                               30000ms,
                               {{"NOTIFY_SOCKET", manager.path()}, {"HOSTBINDER_SOCKET", hubSocket}});
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(second.err, "hbinderd: another hub already serves " + hubSocket + "\n");
    EXPECT_FALSE(exists(ready));
    EXPECT_EQ(manager.next(200ms), "");
    RunResult ping = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"list"}, 10000ms,
                             {{"HOSTBINDER_SOCKET", hubSocket}});
    EXPECT_EQ(ping.exitCode(), 0) << ping.out << ping.err;
    first->kill(SIGTERM);
    EXPECT_TRUE(first->exitedWith(0));
}

// wait-for-service gives up within its bound, and returns as soon as a
// service started after it is published.
TEST_F(E2eTest, WaitForServiceEndsWhenTheServiceIsPublishedOrItsTimeIsUp) {
    RunResult none = ctl({"wait-for-service", "--timeout", "0.2"});
    EXPECT_EQ(none.exitCode(), 3);
    EXPECT_EQ(none.out, "wait-for-service: gave up after 0.2 s: service halvex.nimbrel not found\n");
    RunResult noTime = ctl({"wait-for-service", "--timeout", "0"});
    EXPECT_EQ(noTime.exitCode(), 3);

    auto waiter = ToolProcess::start(NIMBRELCTL_PATH, {"wait-for-service", "--timeout", "30"});
    auto sim = startSim();
    ASSERT_TRUE(sim);
    EXPECT_TRUE(waiter->waitForLine("wait-for-service: service halvex.nimbrel found"))
        << waiter->transcript();
    EXPECT_TRUE(waiter->exitedWith(0));
    // No time to wait still asks once: a running service is found.
    RunResult once = ctl({"wait-for-service", "--timeout", "0"});
    EXPECT_EQ(once.exitCode(), 0) << once.out;
    EXPECT_EQ(once.out, "wait-for-service: service halvex.nimbrel found\n");
}

// Without a hub, each tool says that it is the hub that is missing and
// what to do, once, with the exit status it has without a service.
TEST(NoHub, ToolsNameTheMissingHubAndWhatToDo) {
    NIMBREL_HUB_ONLY("a socket with no hub behind it; on the driver the device is there");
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
    // The name is the plain one's while it lives.
    plain->kill(SIGKILL);
    plain->wait();
    auto asJson = ToolProcess::start(NIMBREL_SIM_PATH, {"--json"});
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
        {{"key", "--help"},
         "usage: nimbrelctl key CODE [--type N] [--modifiers N] [--index N]\n"
         "  send remote-control key CODE (type, modifiers: 0 unless given)\n"},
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
