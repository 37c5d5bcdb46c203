// What the hub shows of the processes on it: hbinder procs names each one
// and counts its lanes, and hbinderd -v names who calls whom. And the names
// themselves under attack, on the hub and on the driver's context manager:
// a process that publishes over a live service, a take-over the hub's owner
// allowed and the holder that dies after it, names without bound.
#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "ProcFacts.h"

namespace nimbrel_e2e {
namespace {

using namespace nimbrel_test;

std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

TEST(HubNames, ProcsAndTheTraceNameTheProcessesTheirLanesAndTheService) {
    NIMBREL_HUB_ONLY("the hub's table of processes and lanes; on the driver the context manager sees only calls on handle 0");
    Hub hub;
    ASSERT_TRUE(hub.start({"-v"})) << hub.log();
    auto sim = ToolProcess::start(NIMBREL_SIM_PATH, {});
    ASSERT_TRUE(sim->waitFor([](const std::string& l) { return l.rfind("info published", 0) == 0; }))
        << sim->transcript();
    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();

    RunResult procs = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"procs"});
    ASSERT_EQ(procs.exitCode(), 0) << procs.err;
    std::vector<std::string> rows = procs.outLines();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "PID\tTHREADS\tNODES\tHANDLES\tLANES\tNAME");
    bool sawSim = false, sawListener = false;
    const bool lanes = std::getenv("HOSTBINDER_DIRECT") == nullptr ||
                       std::string(std::getenv("HOSTBINDER_DIRECT")) != "0";
    for (size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> f = fields(rows[i]);
        ASSERT_EQ(f.size(), 6u) << rows[i];
        EXPECT_TRUE(std::regex_match(f[4], std::regex(R"(\d+/\d+)"))) << rows[i];
        if (f[0] == std::to_string(sim->pid())) {
            sawSim = true;
            EXPECT_EQ(f[5], "nimbrel-sim");
        }
        if (f[0] == std::to_string(listener->pid())) {
            sawListener = true;
            EXPECT_EQ(f[5], "nimbrelctl");
            // Its query crossed the hub once, and went on a lane of its own.
            if (lanes) {
                EXPECT_NE(f[4].rfind("0/", 0), 0u) << rows[i];
            }
        }
    }
    EXPECT_TRUE(sawSim && sawListener) << procs.out;

    // The listener's connect: from nimbrelctl to the service's node, by name.
    const std::regex connect("^hbinderd: \\S+Z pid " + std::to_string(listener->pid()) +
                             R"( \(nimbrelctl\) thread \d+ -> handle \d+ code 0x1 size \d+, to pid )" +
                             std::to_string(sim->pid()) + R"( \(nimbrel-sim\) halvex\.nimbrel$)");
    bool traced = false;
    for (const std::string& line : splitLines(hub.log())) traced = traced || std::regex_match(line, connect);
    EXPECT_TRUE(traced) << hub.log();
}

// ---- the names under attack ----

constexpr char kService[] = "halvex.nimbrel";

bool isPublished(const std::string& l) { return l.rfind("info published", 0) == 0; }

std::unique_ptr<ToolProcess> startPublishedSim(const std::vector<std::string>& args = {}) {
    auto sim = ToolProcess::start(NIMBREL_SIM_PATH, args);
    EXPECT_TRUE(sim && sim->waitFor(isPublished, 20000ms)) << (sim ? sim->transcript() : "");
    return sim;
}

// How many of `n` fresh nimbrelctl clients had their command reach `sim`.
int commandsReaching(ToolProcess& sim, int n) {
    int reached = 0;
    for (int i = 0; i < n; ++i) {
        const std::string uri = "http://fresh/" + std::to_string(i) + "/" + std::to_string(::getpid());
        RunResult r = runTool(NIMBRELCTL_PATH, {"load-page", uri, "1"});
        if (r.exitCode() != 0) continue;
        reached += sim.waitFor([&](const std::string& l) { return l.find(uri) != std::string::npos; },
                               2000ms);
    }
    return reached;
}

// A process that publishes names of its own. "one NAME" publishes NAME (a
// plain object, not the service) and answers "status S", then "again" makes
// it publish NAME once more with a new object; "many COUNT LENGTH" publishes
// COUNT names of LENGTH units each and answers "accepted A first-refusal S".
// Holds what it published until "stop".
NIMBREL_PEER_ROLE(name_publisher) {
    android::ProcessState::self()->startThreadPool();
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    std::vector<android::sp<android::IBinder>> held;
    auto publish = [&](const std::u16string& name) {
        held.push_back(new android::BBinder());
        return sm->addService(android::String16(name.data(), name.size()), held.back());
    };
    if (args.at(0) == "one") {
        const std::string name = args.at(1);
        peerChannel().send("status " + std::to_string(publish(std::u16string(name.begin(), name.end()))));
    } else {
        const size_t count = std::stoul(args.at(1)), length = std::stoul(args.at(2));
        size_t accepted = 0;
        int32_t refusal = 0;
        for (size_t i = 0; i < count; ++i) {
            std::u16string name = u"n" + std::u16string(length, u'x');
            const std::string no = std::to_string(i);
            name.replace(1, no.size(), std::u16string(no.begin(), no.end()));
            name.resize(length);
            android::status_t err = publish(name);
            if (err == android::NO_ERROR) {
                ++accepted;
            } else if (refusal == 0) {
                refusal = err;
            }
            if (err != android::NO_ERROR) held.pop_back();
        }
        peerChannel().send("accepted " + std::to_string(accepted) + " first-refusal " +
                           std::to_string(refusal));
    }
    for (;;) {
        auto line = peerChannel().recv(120000ms);
        if (!line || *line == "stop") return 0;
        if (*line == "again") {
            const std::string name = args.at(1);
            peerChannel().send("status " +
                               std::to_string(publish(std::u16string(name.begin(), name.end()))));
        }
    }
}

std::string statusLine(android::status_t s) { return "status " + std::to_string(s); }

// Another process of the same user publishes the service's name while the
// service runs: it is refused, every fresh client still reaches the real
// service, and when the impostor ends the name is still served.
TEST(HubNames, ALiveServicesNameIsNotTakenByAnotherProcess) {
    Hub hub;
    ASSERT_TRUE(hub.start()) << hub.log();
    auto sim = startPublishedSim();
    ASSERT_TRUE(sim);
    Peer impostor = Peer::spawn("name_publisher", {"one", kService});
    auto said = impostor.channel().recv(20000ms);
    std::printf("the impostor's publication: %s\n", said.value_or("no answer").c_str());
    EXPECT_EQ(said.value_or(""), statusLine(android::ALREADY_EXISTS));
    const int reached = commandsReaching(*sim, 12);
    std::printf("fresh clients reaching the real service while the impostor runs: %d of 12\n", reached);
    EXPECT_EQ(reached, 12);
    impostor.channel().send("stop");
    EXPECT_TRUE(impostor.exitedWith(0));
    const int after = commandsReaching(*sim, 3);
    std::printf("once the impostor ended: %d of 3\n", after);
    EXPECT_EQ(after, 3);
    EXPECT_NE(hub.log().find("may not take halvex.nimbrel from pid " + std::to_string(sim->pid())),
              std::string::npos)
        << hub.log();
}

// The holder itself publishes again (a new object for its name) and a
// service killed and started again publishes at once: neither is a take-over.
TEST(HubNames, TheHolderPublishesAgainAndARestartTakesItsNameAtOnce) {
    Hub hub;
    ASSERT_TRUE(hub.start()) << hub.log();
    Peer holder = Peer::spawn("name_publisher", {"one", "a.name"});
    EXPECT_TRUE(holder.channel().expect(statusLine(android::NO_ERROR), 20000ms));
    holder.channel().send("again");
    EXPECT_TRUE(holder.channel().expect(statusLine(android::NO_ERROR), 20000ms));
    holder.kill(SIGKILL);
    holder.wait();
    Peer next = Peer::spawn("name_publisher", {"one", "a.name"});
    EXPECT_TRUE(next.channel().expect(statusLine(android::NO_ERROR), 20000ms))
        << "a name whose holder was killed was kept from the next";
    next.channel().send("stop");
    EXPECT_TRUE(next.exitedWith(0));

    auto sim = startPublishedSim();
    ASSERT_TRUE(sim);
    sim->kill(SIGKILL);
    sim->wait();
    auto again = startPublishedSim();
    EXPECT_TRUE(again) << "a restarted service could not take its name";
}

// The hub's owner allows the service's name to be taken over: nimbrel-sim
// --replace takes it, and when it dies the name falls back to the service it
// replaced, which never stopped. Without the allowance --replace is refused.
TEST(HubNames, AnAllowedTakeOverFallsBackToTheEarlierHolderWhenItsTakerDies) {
    {
        Hub plain;
        ASSERT_TRUE(plain.start()) << plain.log();
        auto first = startPublishedSim();
        ASSERT_TRUE(first);
        RunResult refused = runTool(NIMBREL_SIM_PATH, {"--replace"});
        EXPECT_EQ(refused.exitCode(), 1);
        EXPECT_EQ(refused.err,
                  "nimbrel-sim: cannot publish halvex.nimbrel: ALREADY_EXISTS (-17): another "
                  "process serves it; the hub lets it be taken over only when started with "
                  "--allow-replace halvex.nimbrel\n");
    }
    Hub hub;
    ASSERT_TRUE(hub.start({"--allow-replace", kService})) << hub.log();
    auto first = startPublishedSim();
    ASSERT_TRUE(first);
    // Another name is still no one's to take.
    Peer other = Peer::spawn("name_publisher", {"one", "other.name"});
    EXPECT_TRUE(other.channel().expect(statusLine(android::NO_ERROR), 20000ms));
    Peer taker = Peer::spawn("name_publisher", {"one", "other.name"});
    EXPECT_TRUE(taker.channel().expect(statusLine(android::ALREADY_EXISTS), 20000ms));

    auto replacing = startPublishedSim({"--replace"});
    ASSERT_TRUE(replacing);
    EXPECT_EQ(commandsReaching(*replacing, 2), 2);
    replacing->kill(SIGKILL);
    replacing->wait();
    // The death reaches the service manager a moment later.
    int reached = 0;
    waitUntil([&] { return (reached = commandsReaching(*first, 1)) == 1; }, 10000ms);
    EXPECT_EQ(reached, 1) << "the name did not fall back to the service that still runs";
    EXPECT_EQ(commandsReaching(*first, 3), 3);
}

// One process publishes names of 200,000 UTF-16 units, and then names
// without number: each name past 127 units is refused with BAD_VALUE, each
// past the process's 256 with NO_MEMORY, and the hub (or the context
// manager) stays small. Once the process is gone its names are free again.
TEST(HubNames, NamesHaveALengthBoundAndAProcessABoundOnHowMany) {
    Hub hub;
    ASSERT_TRUE(hub.start()) << hub.log();
    const size_t before = residentKiB(hub.pid());
    struct Case {
        const char* what;
        size_t count, length;
        std::string answer;
    };
    const size_t longNames = hub.onDriver() || kSanitized ? 500 : 2000;
    const std::vector<Case> cases = {
        {"at the length bound", 1, 127, "accepted 1 first-refusal 0"},
        {"one past it", 1, 128, "accepted 0 first-refusal " + std::to_string(android::BAD_VALUE)},
        {"200,000 units each", longNames, 200000,
         "accepted 0 first-refusal " + std::to_string(android::BAD_VALUE)},
        {"2,000 short names", 2000, 20,
         "accepted 256 first-refusal " + std::to_string(android::NO_MEMORY)},
    };
    for (const Case& c : cases) {
        Peer publisher = Peer::spawn(
            "name_publisher", {"many", std::to_string(c.count), std::to_string(c.length)});
        auto said = publisher.channel().recv(120000ms);
        const size_t during = residentKiB(hub.pid());
        std::printf("%s: %s; hub RSS %zu KiB before, %zu KiB with them\n", c.what,
                    said.value_or("no answer").c_str(), before, during);
        EXPECT_EQ(said.value_or(""), c.answer) << c.what;
        // A sanitizer's allocator keeps what was freed (256 MiB of it): not measured there.
        if (!kSanitized) {
            EXPECT_LT(during, before + 16 * 1024) << c.what;
        }
        publisher.channel().send("stop");
        EXPECT_TRUE(publisher.exitedWith(0));
    }
    // The last process's names went with it: a new one has its own share.
    Peer next = Peer::spawn("name_publisher", {"many", "300", "20"});
    EXPECT_EQ(next.channel().recv(60000ms).value_or(""),
              "accepted 256 first-refusal " + std::to_string(android::NO_MEMORY));
    next.channel().send("stop");
    EXPECT_TRUE(next.exitedWith(0));
}

}  // namespace
}  // namespace nimbrel_e2e
