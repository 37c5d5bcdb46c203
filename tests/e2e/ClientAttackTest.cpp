// Careless clients against nimbrel-sim, each a real process on a hub of its
// own (or the kernel's driver): callbacks that never return, clients that
// never take their deliveries while another floods events, and a neighbour
// that forks connects. Each holds the service to its bounds (its limits
// table in docs/reliability.md) and times a good client meanwhile; the
// times are printed as ratios to the same run's idle figures, never asserted.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eFixture.h"
#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"
#include "NimbrelEvent.h"
#include "PidsCage.h"
#include "ProcFacts.h"
#include "SimService.h"

using namespace nimbrel_test;
using namespace nimbrel_e2e;
using android::sp;
using Clock = std::chrono::steady_clock;

namespace {

sp<INimbrelService> findSim() {
    return android::interface_cast<INimbrelService>(
        android::defaultServiceManager()->checkService(android::String16("halvex.nimbrel")));
}

// An app whose main thread is busy for good: its callbacks never return.
class StuckClient : public BnNimbrelClient {
public:
    int onReceiveEvent(int32_t, int32_t) override { return hang(); }
    int onReceiveMessage(int32_t, const char*) override { return hang(); }

private:
    static int hang() {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

size_t peakKiB(pid_t pid) {
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// Connects args[0] clients and says "connected K refused R". args[1] says
// what they are: "stuck" (callbacks that never return; each then makes a
// call from a thread of its own, which its own event holds for good),
// "nopool" (no binder pool: nothing the service sends of its own accord is
// ever taken) or "quiet" (answers at once). Then, until "stop", "call I"
// makes client I's SendKeyCode from a fresh thread and says "result N".
NIMBREL_PEER_ROLE(careless_clients) {
    const size_t count = std::stoul(args.at(0));
    const std::string kind = args.at(1);
    if (kind != "nopool") android::ProcessState::self()->startThreadPool();
    sp<INimbrelService> service = findSim();
    if (service == nullptr) return 2;
    std::vector<sp<INimbrel>> managers;
    size_t refused = 0;
    for (size_t i = 0; i < count; ++i) {
        sp<INimbrelClient> client;
        if (kind == "stuck") {
            client = new StuckClient();
        } else {
            client = new QuietClient();
        }
        sp<INimbrel> m = service->connect(client);
        if (m == nullptr) {
            ++refused;
        } else {
            managers.push_back(m);
        }
    }
    if (kind == "stuck") {
        for (auto& m : managers) {
            std::thread([m] { m->LoadPage("http://stuck.example/", 7); }).detach();
        }
    }
    peerChannel().send("connected " + std::to_string(managers.size()) + " refused " +
                       std::to_string(refused));
    for (;;) {
        auto line = peerChannel().recv(300000ms);
        if (!line || *line == "stop") break;
        if (line->rfind("call ", 0) == 0) {
            sp<INimbrel> m = managers.at(std::stoul(line->substr(5)));
            int32_t result = 0;
            std::thread([&] { result = m->SendKeyCode(1, 2, 0, 0); }).join();
            peerChannel().send("result " + std::to_string(result));
        }
    }
    // Stuck threads do not unwind: leave at once.
    _exit(0);
}

class ClientAttackTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        android::ProcessState::self()->startThreadPool();
        mSim = startSim();
        ASSERT_TRUE(mSim);
        mService = findSim();
        ASSERT_NE(mService, nullptr);
        mGood = mService->connect(new QuietClient());
        ASSERT_NE(mGood, nullptr);
        mGood->LoadPage("http://good.example/", 1);
    }

    void TearDown() override {
        for (Peer& p : mPeers) p.kill();
        if (mGood != nullptr) mGood->disconnect();
    }

    // Starts `processes` peers of `clients` each; the clients each took.
    size_t spawn(size_t processes, size_t clients, const std::string& kind,
                 size_t* refused = nullptr) {
        size_t taken = 0;
        for (size_t i = 0; i < processes; ++i) {
            mPeers.push_back(Peer::spawn("careless_clients", {std::to_string(clients), kind}));
            auto line = mPeers.back().channel().recv(60000ms);
            EXPECT_TRUE(line) << "peer " << i << " did not connect\n" << mSim->transcript();
            if (!line) break;
            size_t k = 0, r = 0;
            std::sscanf(line->c_str(), "connected %zu refused %zu", &k, &r);
            taken += k;
            if (refused != nullptr) *refused += r;
        }
        return taken;
    }

    // Client 0 of peer `peer` makes a call from a fresh thread: its result.
    std::string callFrom(size_t peer) {
        if (!mPeers.at(peer).channel().send("call 0")) return "no peer";
        return mPeers[peer].channel().recv(20000ms).value_or("no answer");
    }

    // The good client's median LoadPage in microseconds; each call answered
    // within the test's bound, or the test fails.
    double goodMedianUs(int calls) {
        std::vector<double> us;
        std::atomic<bool> done{false};
        std::thread caller([&] {
            for (int i = 0; i < calls; ++i) {
                auto start = Clock::now();
                mGood->LoadPage("http://good.example/", 1);
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            done = true;
        });
        // The service's lines are read as they come: two a call would fill
        // what waits for a reader, and the service would drop the line a
        // test waits for next.
        const bool answered = waitUntil(
            [&] {
                mSim->lines();
                return done.load();
            },
            60000ms);
        EXPECT_TRUE(answered) << "the good client's calls were not answered\n" << mSim->transcript();
        if (!answered) {
            caller.detach();
            return 0;
        }
        caller.join();
        std::sort(us.begin(), us.end());
        return us[us.size() / 2];
    }

    // Where each of the service's threads is, for a failure that waited.
    std::string serviceStacks() {
        if (::access("/usr/bin/gdb", X_OK) != 0) return "";
        RunResult r = runTool("/usr/bin/gdb", {"-p", std::to_string(mSim->pid()), "-batch", "-ex",
                                               "thread apply all bt 12"}, 30000ms);
        return "\nthe service's threads:\n" + r.out;
    }

    std::unique_ptr<ToolProcess> mSim;
    sp<INimbrelService> mService;
    sp<INimbrel> mGood;
    std::vector<Peer> mPeers;
};

// Before, 15 such clients on the hub (16 on the driver, or one process with
// 16 threads) held every binder thread of the service in a callback: every
// other client's calls waited for as long as they lived.
TEST_F(ClientAttackTest, ClientsWhoseCallbacksNeverReturnHoldOnlyTheirShareAndAreGivenUp) {
    goodMedianUs(300);  // its lanes and the service's threads made first
    const double idle = goodMedianUs(1000);
    // 64 such clients: four processes of 16, each client's own call held
    // by its own event, and every later event to them by its courier.
    const size_t stuck = spawn(4, 16, "stuck");
    ASSERT_EQ(stuck, 64u) << mSim->transcript();
    // Once their calls and first events hold what they can.
    std::this_thread::sleep_for(500ms);
    const double attacked = goodMedianUs(1000);
    std::printf("[ figures  ] good client's median LoadPage: %.0f us idle, %.0f us with 64 stuck "
                "clients (%.2fx); service %zu threads\n",
                idle, attacked, idle > 0 ? attacked / idle : 0.0, threadsOf(mSim->pid()));
    // A fresh client connects and is answered, and one that listens gets
    // an event the others' couriers could not take from it.
    RunResult fresh = ctl({"load-page", "http://fresh.example/", "2"}, 20000ms);
    EXPECT_EQ(fresh.exitCode(), 0) << fresh.out << fresh.err << mSim->transcript();
    auto listener =
        ToolProcess::start(NIMBRELCTL_PATH, {"listen", "--count", "1", "--timeout", "20"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();
    mSim->writeLine("event LOAD_FINISHED 9");
    EXPECT_TRUE(listener->waitForLine("event LOAD_FINISHED index=9", 10000ms))
        << listener->transcript() << mSim->transcript();
    // Past the deadline each is given up with its id and why, and its next
    // call is told so.
    const std::string why = "reason=\"given-up\" why=\"no answer to event LOAD_FINISHED in " +
                            std::to_string(nimbrel_sim::kDeliveryDeadlineMs) + " ms\"";
    EXPECT_TRUE(mSim->waitFor([&](const std::string& l) {
        return l.rfind("info client-gone ", 0) == 0 && l.find(why) != std::string::npos;
    }, Millis(nimbrel_sim::kDeliveryDeadlineMs * 4))) << mSim->transcript();
    // Each is given up on its own deadline, so client 0 may be a little
    // after the first: its calls are answered until it is.
    std::string answer;
    const auto until = Clock::now() + Millis(nimbrel_sim::kDeliveryDeadlineMs * 4);
    while ((answer = callFrom(0)) != "result -1" && Clock::now() < until) {
        mSim->lines();  // read as they come, so that none is dropped
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answer, "result -1");
    EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
        return l.rfind("call SendKeyCode", 0) == 0 && l.find("error=\"given up: ") != std::string::npos;
    })) << mSim->transcript();
    // The threads they hold are their processes' shares, no more.
    EXPECT_LE(threadsOf(mSim->pid()), 16u + 4 * (nimbrel_sim::kCouriersPerProcess +
                                                 nimbrel_sim::kNestedPerProcess) + 4 * 16 + 8)
        << "threads";
    // One more stuck process, and the good client is still served.
    spawn(1, 16, "stuck");
    std::this_thread::sleep_for(500ms);
    const double later = goodMedianUs(1000);
    std::printf("[ figures  ] with 80 stuck clients, some given up: %.0f us (%.2fx)\n", later,
                idle > 0 ? later / idle : 0.0);
    // Their deaths give the threads back.
    for (Peer& p : mPeers) p.kill();
    EXPECT_TRUE(waitUntil([&] { return mService->connect(new QuietClient()) != nullptr; }));
}

// Before, clients that took no deliveries while another flooded grew the
// service from 10 MB to 1,535 MiB in 4.5 s, kept after they died.
TEST_F(ClientAttackTest, ClientsThatTakeNoDeliveriesUnderAFloodCostABoundedQueueAndAreGivenUp) {
    // 32 without a pool and 32 whose callbacks never return.
    ASSERT_EQ(spawn(2, 16, "nopool"), 32u);
    ASSERT_EQ(spawn(2, 16, "stuck"), 32u);
    const pid_t sim = mSim->pid();
    const size_t before = residentKiB(sim);
    // 4 KiB picture-in-picture texts, as fast as the service takes them.
    const std::string pip = std::string(4000, '0') + "1^2^3^4";
    const auto until = Clock::now() + std::chrono::seconds(nimbrel_sim::kBehindMs / 1000 + 3);
    size_t sent = 0;
    while (Clock::now() < until) {
        mGood->SendCommand(E_NIMBREL_COMMAND_PIP, pip.c_str());
        ++sent;
    }
    const size_t peak = peakKiB(sim);
    std::printf("[ figures  ] %zu texts of 4 KiB to 64 clients that take none: RSS %zu KiB "
                "before, peak %zu KiB\n", sent, before, peak);
    // Said once per spell of drops, with the count so far.
    EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
        return l.rfind("info delivery-dropped ", 0) == 0 && l.find(" dropped=1") != std::string::npos;
    }, 20000ms)) << mSim->transcript();
    // Given up, by the deadline or for staying behind (the log's own
    // bound may have dropped the line that said so, under this flood).
    EXPECT_EQ(callFrom(0), "result -1");
    EXPECT_EQ(callFrom(2), "result -1");
    // Under sanitizers freed memory is kept; under emulation the emulator's
    // own memory is counted.
    const bool measured = !kSanitized && std::getenv("NIMBREL_TEST_EMULATED") == nullptr;
    if (measured) {
        // The queues' bound (16 MiB, and 8 KiB for each client under it)
        // over what the service holds at rest.
        EXPECT_LT(peak, before + 40 * 1024);
    }
    for (Peer& p : mPeers) p.kill();
    mPeers.clear();
    if (measured) {
        EXPECT_TRUE(waitUntil([&] { return residentKiB(sim) < before + 8 * 1024; }, 10000ms))
            << residentKiB(sim) << " KiB after the attackers died, " << before << " before";
    }
    // The good client was served throughout and still is.
    RunResult fresh = ctl({"load-page", "http://after.example/", "2"}, 20000ms);
    EXPECT_EQ(fresh.exitCode(), 0) << fresh.out << fresh.err;
}

// Before, 1,024 clients were 1,108 threads and 13.8 GB of address space: in
// a 3 GiB address space 23 processes (359 clients) locked every new client
// out, in a pids limit of 200, 13 processes.
TEST_F(ClientAttackTest, ANeighbourThatForksConnectsLeavesRoomForANewClient) {
    const pid_t sim = mSim->pid();
    rlimit old{};
    ASSERT_EQ(::prlimit(sim, RLIMIT_AS, nullptr, &old), 0);
    // A 32-bit set's address space; the sanitizers' allocators reserve more
    // than that alone, and under qemu user-mode the limit binds the emulator.
    const bool boundAs = !kSanitized && std::getenv("NIMBREL_TEST_EMULATED") == nullptr;
    if (boundAs) {
        rlimit as = old;
        as.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t{3} << 30);
        ASSERT_EQ(::prlimit(sim, RLIMIT_AS, &as, nullptr), 0);
    }
    PidsCage cage(sim, "client-attack");
    if (cage.ok()) {
        EXPECT_TRUE(cage.limit(200));
    }
    // Fewer where each process is much larger (sanitized, or emulated).
    const size_t processes = std::getenv("NIMBREL_TEST_EMULATED") != nullptr ? 24
                             : kSanitized                                 ? 40
                                                                          : 64;
    size_t refused = 0;
    const size_t taken = spawn(processes, 16, "quiet", &refused);
    std::printf("[ figures  ] %zu processes x 16 connects: %zu taken, %zu refused; service %zu "
                "threads, RSS %zu KiB%s%s\n",
                processes, taken, refused, threadsOf(sim), residentKiB(sim),
                boundAs ? ", AS 3 GiB" : "", cage.ok() ? ", pids.max 200" : ", no pids cgroup");
    EXPECT_LE(taken + 1, nimbrel_sim::kMaxClients);
    if (processes * 16 + 1 > nimbrel_sim::kMaxClients - nimbrel_sim::kClientReserve) {
        EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
            return l.rfind("call connect", 0) == 0 &&
                   l.find("places are for processes that have none") != std::string::npos;
        })) << mSim->transcript();
    }
    // A client at rest costs no thread.
    EXPECT_LE(threadsOf(sim), 120u);
    // A new client, from a process that has none, connects and is answered.
    RunResult fresh = ctl({"load-page", "http://new.example/", "2"}, 20000ms);
    EXPECT_EQ(fresh.exitCode(), 0) << fresh.out << fresh.err << serviceStacks();
    EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
        return l.find("uri=\"http://new.example/\"") != std::string::npos;
    })) << mSim->transcript();
    for (Peer& p : mPeers) p.kill();
    mPeers.clear();
    if (!cage.ok()) {
        std::printf("[ skipped  ] the pids limit: no writable pids cgroup here\n");
    }
    ASSERT_EQ(::prlimit(sim, RLIMIT_AS, &old, nullptr), 0);
}

}  // namespace
