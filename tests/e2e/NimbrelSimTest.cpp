// nimbrel-sim as a service process: bad input from clients is logged and
// answered, clients come and go, every client hears the events, and the
// console and the options do what they say.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <binder/ProcessState.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "E2eFixture.h"
#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"

namespace nimbrel_e2e {
namespace {

using android::IBinder;
using nimbrel_test::QuietClient;
using android::Parcel;
using android::sp;
using android::String16;

sp<INimbrelService> findService() {
    return android::interface_cast<INimbrelService>(
        android::defaultServiceManager()->checkService(String16("halvex.nimbrel")));
}

bool startsWith(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

TEST_F(E2eTest, SimLogsAndAnswersBadInputFromAClient) {
    auto sim = startSim({"--app", "Weather"});
    ASSERT_TRUE(sim);
    sp<INimbrelService> service = findService();
    ASSERT_NE(service, nullptr);
    sp<QuietClient> callback = new QuietClient();
    sp<INimbrel> manager = service->connect(callback);
    ASSERT_NE(manager, nullptr);
    sp<IBinder> binder = manager->asBinder();

    // Requests that end after their token or their code: the stub refuses
    // them before the service sees them.
    {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        EXPECT_EQ(binder->transact(4, data, &reply), android::BAD_VALUE);
    }
    {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        data.writeInt32(15);
        EXPECT_EQ(binder->transact(9, data, &reply), android::BAD_VALUE);
    }
    // A code no stub knows.
    {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        EXPECT_NE(binder->transact(42, data, &reply), android::NO_ERROR);
    }
    // An answer longer than the caller's buffer is cut to fit it.
    char answer[3] = "";
    manager->SendQuery(1, sizeof answer, answer);
    EXPECT_STREQ(answer, "We");
    manager->SendCommand(-4, "x");
    manager->UnloadPage(12);
    // A connect without a callback object is refused.
    {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrelService::descriptor);
        data.writeStrongBinder(nullptr);
        EXPECT_EQ(service->asBinder()->transact(1, data, &reply), android::NO_ERROR);
        EXPECT_EQ(reply.readStrongBinder(), nullptr);
    }

    expectSimLines(*sim, {
        "call connect",
        R"(error transaction code=42 error="unknown transaction code")",
        R"(call SendQuery query=1 queryName="APPNAME" size=3 answer="Weather" note="answer cut to 2 bytes")",
        R"(call SendCommand cmd=-4 command="CODE_-4" args="x" error="unknown command code -4")",
        R"(call UnloadPage index=12 error="slot 12 was never loaded")",
        R"(call connect error="no callback object")",
    });
    // Still serving.
    manager->LoadPage("http://a.example/", 1);
    expectSimLines(*sim, {R"(call LoadPage uri="http://a.example/" index=1)",
                          "event LOAD_FINISHED code=0 index=1 reply=0"});
}

TEST_F(E2eTest, SimForgetsAClientThatDiesOrDisconnects) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();
    expectSimLines(*sim, {"call connect", R"(call SendQuery query=2 queryName="STATE" size=64 answer="0")"});
    listener->kill(SIGKILL);
    expectSimLines(*sim, {R"(info client-gone reason="died")"});

    sp<INimbrelService> service = findService();
    ASSERT_NE(service, nullptr);
    sp<INimbrel> manager = service->connect(new QuietClient());
    ASSERT_NE(manager, nullptr);
    manager->disconnect();
    expectSimLines(*sim, {"call connect", "call disconnect", R"(info client-gone reason="disconnected")"});

    // With nobody left, an event goes nowhere and says so.
    sim->writeLine("event LOAD_FINISHED 1");
    expectSimLines(*sim, {"event LOAD_FINISHED code=0 clients=0"});
}

// The hub is killed and started again while the service runs: the service
// publishes its name on the new hub, and clients reach it there.
TEST_F(E2eTest, SimIsPublishedAgainOnANewHub) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    mHub.kill9();
    ASSERT_TRUE(mHub.start());
    const std::string hbinder = std::string(TOOLS_BIN_DIR) + "/hbinder";
    EXPECT_TRUE(nimbrel_test::waitUntil(
        [&] { return runTool(hbinder, {"check", "halvex.nimbrel"}).out == "Service halvex.nimbrel: found\n"; },
        20000ms))
        << sim->transcript();
    RunResult load = ctl({"load-page", "http://after", "1"});
    EXPECT_EQ(load.exitCode(), 0) << load.out << load.err;
    EXPECT_TRUE(sim->waitFor([](const std::string& l) { return startsWith(l, "call LoadPage"); }))
        << sim->transcript();
}

// Standard output is a pipe that nobody reads: the service still answers
// every call, drops what its bounded log cannot hold, and says how many
// lines it dropped once the reader is back.
TEST_F(E2eTest, SimAnswersWhileNobodyReadsItsLogAndCountsWhatItDropped) {
    auto sim = ToolProcess::start(NIMBREL_SIM_PATH, {});
    ASSERT_TRUE(sim);
    ASSERT_TRUE(nimbrel_test::waitUntil([] { return findService() != nullptr; }, 10000ms));
    sp<INimbrel> manager = findService()->connect(new QuietClient());
    ASSERT_NE(manager, nullptr);

    // About twice what the pipe and the log's queue hold together (a line
    // is some 70 bytes).
    constexpr int kCalls = 10000;
    std::atomic<int> done{0};
    std::thread caller([&] {
        for (int i = 0; i < kCalls; ++i, ++done) manager->UnloadPage(i);
    });
    // Stalled: no call answered for 20 s (a slow machine only slows it down).
    bool stalled = false;
    while (!stalled && done.load() < kCalls) {
        const int before = done.load();
        stalled = !nimbrel_test::waitUntil([&] { return done.load() != before; }, 20000ms);
    }
    const int answered = done.load();
    if (stalled) sim->kill(SIGKILL);  // frees the stuck caller
    caller.join();
    ASSERT_FALSE(stalled) << "the service stalled after " << answered << " calls";

    long seen = 0, dropped = 0;
    EXPECT_TRUE(sim->waitFor(
        [&](const std::string& l) {
            if (startsWith(l, "call UnloadPage")) ++seen;
            const std::string w = withoutIds(l);
            if (startsWith(w, "info log-dropped lines=")) dropped += std::stol(w.substr(23));
            return seen + dropped >= kCalls;
        },
        30000ms))
        << seen << " calls logged, " << dropped << " dropped";
    EXPECT_GT(dropped, 0);
    // Every call was either logged or counted.
    EXPECT_EQ(seen + dropped, kCalls);
}

// A client that refuses the delivery: the service logs the failure, not a
// reply of 0.
TEST_F(E2eTest, SimLogsADeliveryThatFailed) {
    class RefusingClient : public BnNimbrelClient {
    public:
        int onReceiveEvent(int32_t, int32_t) override { return 0; }
        int onReceiveMessage(int32_t, const char*) override { return 0; }
        android::status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
            return android::BAD_VALUE;
        }
    };
    auto sim = startSim();
    ASSERT_TRUE(sim);
    android::ProcessState::self()->startThreadPool();
    sp<INimbrel> manager = findService()->connect(new RefusingClient());
    ASSERT_NE(manager, nullptr);
    sim->writeLine("message CMD_FROM_PAGE hello");
    EXPECT_TRUE(sim->waitFor([](const std::string& l) {
        return startsWith(l, "message CMD_FROM_PAGE") &&
               l.find(R"x(reply=0 error="not delivered: BAD_VALUE (-22)")x") != std::string::npos;
    })) << sim->transcript();
}

// A second service refuses to take the name from a running one; a service
// that was just killed leaves its name to the next at once. (--replace, and
// the hub that must allow it: HubNames.AnAllowedTakeOver...)
TEST_F(E2eTest, SimRefusesToTakeOverAServedNameUnlessToldTo) {
    auto first = startSim();
    ASSERT_TRUE(first);
    RunResult second = runTool(NIMBREL_SIM_PATH, {});
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(second.err, "nimbrel-sim: halvex.nimbrel is already served; --replace takes it over\n");

    first->kill(SIGKILL);
    first->wait();
    auto next = startSim();
    EXPECT_TRUE(next) << "the name of a killed service was still taken for a served one";
}

// This test process connects but serves no callbacks (it runs no binder
// pool); the other client still hears the event and the service goes on.
TEST_F(E2eTest, SimClientThatServesNoCallbacksDelaysNoOneElse) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    sp<INimbrelService> service = findService();
    ASSERT_NE(service, nullptr);
    sp<INimbrel> deaf = service->connect(new QuietClient());
    ASSERT_NE(deaf, nullptr);

    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen", "--count", "2", "--timeout", "20"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();
    sim->writeLine("event LOAD_FINISHED 9");
    sim->writeLine("event LOAD_FINISHED 10");
    EXPECT_TRUE(listener->waitForLine("event LOAD_FINISHED index=9")) << listener->transcript();
    EXPECT_TRUE(listener->waitForLine("event LOAD_FINISHED index=10")) << listener->transcript();
    EXPECT_TRUE(listener->exitedWith(0));
    sim->writeLine("state");
    EXPECT_TRUE(sim->waitFor([](const std::string& l) { return startsWith(l, "info state "); }))
        << sim->transcript();
}

TEST_F(E2eTest, SimConsoleStateAndErrors) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    RunResult r = ctl({"load-page", "http://a.example/", "1"});
    ASSERT_EQ(r.exitCode(), 0) << r.out;
    ASSERT_EQ(ctl({"show-page", "1"}).exitCode(), 0);
    ASSERT_EQ(ctl({"hotkeys", "10", "20"}).exitCode(), 0);
    ASSERT_EQ(ctl({"browser", "on", "http://home.example/"}).exitCode(), 0);

    sim->writeLine("state");
    EXPECT_TRUE(sim->waitFor([](const std::string& l) {
        return withoutIds(l) ==
               R"(info state browser="on" url="http://home.example/" app="" appState=0 hotkeys="10^20" pages="1:shown:http://a.example/" clientIds="")";
    })) << sim->transcript();

    for (const char* bad : {"fly", "event NOPE 1", "event 1", "event 1 x", "message"}) {
        sim->writeLine(bad);
        EXPECT_TRUE(sim->waitFor([&](const std::string& l) {
            return startsWith(withoutIds(l), std::string("error console line=\"") + bad + "\"");
        })) << bad << "\n" << sim->transcript();
    }
}

TEST_F(E2eTest, SimJsonLines) {
    auto sim = startSim({"--json"});
    ASSERT_TRUE(sim);
    ASSERT_EQ(ctl({"load-page", "http://a.example/\"q\"", "1"}).exitCode(), 0);
    expectSimLines(*sim, {
        R"({"kind":"call","name":"connect"})",
        R"({"kind":"call","name":"LoadPage","uri":"http://a.example/\"q\"","index":1})",
        R"({"kind":"event","name":"LOAD_FINISHED","code":0,"index":1,"reply":0})",
        R"({"kind":"call","name":"disconnect"})",
        R"({"kind":"info","name":"client-gone","reason":"disconnected"})",
    });
}

TEST_F(E2eTest, SimExitsCleanlyOnSigterm) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    sim->kill(SIGTERM);
    EXPECT_TRUE(sim->waitForLine(R"(info exiting signal="Terminated")")) << sim->transcript();
    EXPECT_TRUE(sim->exitedWith(0));
    EXPECT_TRUE(nimbrel_test::waitUntil([&] { return findService() == nullptr; }));
}

TEST_F(E2eTest, SimHelpAndUsageErrors) {
    RunResult help = runTool(NIMBREL_SIM_PATH, {"--help"});
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(startsWith(help.out, "usage: nimbrel-sim"));
    RunResult bad = runTool(NIMBREL_SIM_PATH, {"--colour"});
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_EQ(bad.err, "nimbrel-sim: unknown argument --colour (try --help)\n");
    RunResult noName = runTool(NIMBREL_SIM_PATH, {"--app"});
    EXPECT_EQ(noName.exitCode(), 2);
    EXPECT_EQ(noName.err, "nimbrel-sim: --app needs a name (try --help)\n");
}

}  // namespace
}  // namespace nimbrel_e2e
