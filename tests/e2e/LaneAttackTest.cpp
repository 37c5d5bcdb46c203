// What a hostile or careless client does to nimbrel-sim over lanes, each a
// real process against the real service on a hub of its own, with a good
// client's calls and the service's memory, threads and descriptors measured
// while it runs. Latencies are printed, never asserted.
#include <gtest/gtest.h>

#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "E2eFixture.h"
#include "PidsCage.h"
#include "Frames.h"
#include "LaneAreas.h"
#include "NimbrelClientInterface.h"
#include "ProcFacts.h"
#include "Protocol.h"

using namespace nimbrel_test;
using namespace nimbrel_e2e;

namespace {

constexpr char kService[] = "halvex.nimbrel";

// ---- what /proc says of a process (ProcFacts.h) ----

struct Sample {
    size_t rssKiB, threads, fds;
};
Sample sample(pid_t pid) { return {residentKiB(pid), threadsOf(pid), descriptorsOf(pid)}; }
std::string describe(const Sample& s) {
    std::ostringstream out;
    out << "RSS " << s.rssKiB << " KiB, " << s.threads << " threads, " << s.fds << " descriptors";
    return out.str();
}

// ---- the attacker's side ----

std::vector<uint8_t> laneCall(int32_t handle, uint32_t declared) {
    hostbinder::LaneTxn call{};
    call.handle = handle;
    call.code = android::IBinder::PING_TRANSACTION;
    std::vector<uint8_t> frame;
    const uint8_t none = 0;
    hostbinder::LaneTxnFrame::build(&frame, call, &none);
    if (declared != 0) {
        // Only the header and the fixed part of a frame that says it is `declared` long.
        hostbinder::LaneTxnFrame::update(&frame, [&](hostbinder::LaneTxn& f) {
            f.dataSize = declared - static_cast<uint32_t>(frame.size());
        });
        hostbinder::FrameHeader header{declared, hostbinder::LANE_TXN};
        std::memcpy(frame.data(), &header, sizeof header);
    }
    return frame;
}

// Writes `frame` on `fd` as long as the socket takes it (a reader that
// stops for a while stops it), at most `times`.
size_t writeWhileTaken(int fd, const std::vector<uint8_t>& frame, size_t times) {
    size_t sent = 0;
    for (; sent < times; ++sent) {
        size_t done = 0;
        while (done < frame.size()) {
            ssize_t n = ::send(fd, frame.data() + done, frame.size() - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 300) > 0 && !(p.revents & POLLHUP)) {
                continue;
            }
            return sent;
        }
    }
    return sent;
}

// True when the other end closed `fd`; what came before is read and dropped.
bool endedByPeer(int fd) {
    uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || errno != EAGAIN;
    }
}

// Above the threshold of any lane: the payload goes in an area.
constexpr uint32_t kAreaPayload = 64 * 1024 + 64;

// One lane frame read whole within a bound: its header and body, or false.
bool readLaneFrame(int fd, std::vector<uint8_t>* frame, int timeoutMs) {
    frame->assign(sizeof(hostbinder::FrameHeader), 0);
    size_t got = 0;
    for (;;) {
        if (got == frame->size()) {
            if (got == sizeof(hostbinder::FrameHeader)) {
                hostbinder::FrameHeader h;
                std::memcpy(&h, frame->data(), sizeof h);
                if (h.size < sizeof h || h.size > (1u << 21)) return false;
                frame->resize(h.size);
                if (got == frame->size()) return true;
                continue;
            }
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = ::recv(fd, frame->data() + got, frame->size() - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
}

// "areas": on each lane but the last, one way of nimbrel_test::badAreas(),
// and whether the service ended that lane; on the last, a sound area the
// attacker scribbles on from another thread while the service copies calls
// out of it. Answers "areas ENDED of CASES, scribbled ANSWERED of CALLS",
// then waits for "stop".
int abuseAreas(const std::vector<int>& lanes, int32_t handle) {
    const auto& cases = nimbrel_test::badAreas();
    if (lanes.size() < cases.size() + 1) return 6;
    const uint32_t code = android::IBinder::PING_TRANSACTION;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::vector<int> fds = c.fds(kAreaPayload);
        std::vector<uint8_t> frame;
        if (c.plainFrame) {
            frame = laneCall(handle, 0);
        } else {
            frame = nimbrel_test::areaCall(handle, code, c.offset, kAreaPayload, c.fresh);
        }
        const bool sent = nimbrel_test::sendWithFds(lanes[i], frame, fds);
        nimbrel_test::closeAll(fds);
        if (!sent) return 7;
    }
    size_t ended = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        pollfd p{lanes[i], POLLIN, 0};
        if (::poll(&p, 1, 10000) > 0 && endedByPeer(lanes[i])) ++ended;
    }

    const int lane = lanes[cases.size()];
    const size_t areaSize = 1u << 20;
    const int area = nimbrel_test::memfdArea(areaSize, nimbrel_test::kGoodSeals);
    void* at = area >= 0 ? ::mmap(nullptr, areaSize, PROT_READ | PROT_WRITE, MAP_SHARED, area, 0)
                         : MAP_FAILED;
    if (at == MAP_FAILED) return 8;
    std::atomic<bool> scribbling{true};
    std::thread scribbler([&] {
        auto* bytes = static_cast<volatile uint8_t*>(at);
        for (uint32_t round = 0; scribbling.load(std::memory_order_relaxed); ++round) {
            for (size_t i = 0; i < areaSize; i += 64) bytes[i] = static_cast<uint8_t>(round + i);
        }
    });
    constexpr int kCalls = 200;
    int answered = 0;
    std::vector<uint8_t> reply;
    for (int i = 0; i < kCalls; ++i) {
        const uint32_t size = i % 2 ? static_cast<uint32_t>(areaSize) : kAreaPayload;
        const auto frame = nimbrel_test::areaCall(handle, code, 0, size, i == 0);
        if (!nimbrel_test::sendWithFds(lane, frame, i == 0 ? std::vector<int>{area} : std::vector<int>{})) break;
        if (!readLaneFrame(lane, &reply, 10000)) break;
        hostbinder::FrameHeader h;
        std::memcpy(&h, reply.data(), sizeof h);
        if (h.type != hostbinder::LANE_REPLY && h.type != hostbinder::LANE_REPLY_AREA) break;
        ++answered;
    }
    scribbling = false;
    scribbler.join();
    ::munmap(at, areaSize);
    ::close(area);
    peerChannel().send("areas " + std::to_string(ended) + " of " + std::to_string(cases.size()) +
                       ", scribbled " + std::to_string(answered) + " of " + std::to_string(kCalls));
    for (;;) {
        auto line = peerChannel().recv(120000ms);
        if (!line || *line == "stop") break;
    }
    return 0;
}

// Opens lanes to the service, one per thread it starts, and then abuses them
// by hand while the threads that own them idle: "pipeline" writes calls
// without ever reading a reply, "open" only opens them. Answers "lanes N"
// once done; then, until "stop", "ended K" for each "ended?", and "sent"
// for each "half", once each lane has sent the first bytes of a frame that
// declares the largest size.
NIMBREL_PEER_ROLE(lane_attacker) {
    const std::string mode = args.at(0);
    const size_t threads = std::stoul(args.at(1));
    android::ProcessState::self();
    android::sp<android::IBinder> service =
        android::defaultServiceManager()->checkService(android::String16(kService));
    if (service == nullptr || service->remoteBinder() == nullptr) return 2;
    const int32_t handle = service->remoteBinder()->handle();

    std::mutex lock;
    std::condition_variable cv;
    bool stop = false;
    size_t pinged = 0;
    std::vector<std::thread> owners;
    for (size_t i = 0; i < threads; ++i) {
        owners.emplace_back([&] {
            // The first call goes through the hub and brings the lane.
            service->pingBinder();
            std::unique_lock<std::mutex> l(lock);
            ++pinged;
            cv.notify_all();
            cv.wait(l, [&] { return stop; });
        });
    }
    {
        std::unique_lock<std::mutex> l(lock);
        cv.wait(l, [&] { return pinged == threads; });
    }
    std::vector<int> lanes = nimbrel_test::laneEnds(peerChannel().fd());
    if (mode == "areas") {
        const int result = abuseAreas(lanes, handle);
        {
            std::lock_guard<std::mutex> l(lock);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : owners) t.join();
        return result;
    }
    if (mode == "pipeline") {
        const std::vector<uint8_t> call = laneCall(handle, 0);
        for (int fd : lanes) writeWhileTaken(fd, call, 20000);
    }
    peerChannel().send("lanes " + std::to_string(lanes.size()));
    for (;;) {
        auto line = peerChannel().recv(120000ms);
        if (!line || *line == "stop") break;
        if (*line == "half") {
            const std::vector<uint8_t> half = laneCall(handle, hostbinder::kMaxFrame);
            for (int fd : lanes) {
                if (::send(fd, half.data(), half.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return 3;
            }
            peerChannel().send("sent");
            continue;
        }
        size_t ended = 0;
        for (int fd : lanes) ended += endedByPeer(fd);
        peerChannel().send("ended " + std::to_string(ended));
    }
    {
        std::lock_guard<std::mutex> l(lock);
        stop = true;
    }
    cv.notify_all();
    for (auto& t : owners) t.join();
    return 0;
}

// A long-lived client of the C interface: "load N" makes N LoadPage
// commands and answers "loaded <failures> <slowest us> <median us>
// <events so far>".
std::atomic<int> gEvents{0};
int32_t countEvent(int32_t, int32_t) {
    gEvents++;
    return 0;
}

NIMBREL_PEER_ROLE(good_client) {
    Nimbrel_RegisterOnReceiveEvent(countEvent);
    if (Nimbrel_LoadPage("http://good/0", 0) != 0) return 2;
    ready();
    for (;;) {
        auto line = peerChannel().recv(120000ms);
        if (!line || *line == "stop") return 0;
        const int count = std::stoi(line->substr(5));
        std::vector<long> us;
        int failures = 0;
        for (int i = 0; i < count; ++i) {
            auto start = std::chrono::steady_clock::now();
            failures += Nimbrel_LoadPage("http://good/1", 1) != 0;
            us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        }
        std::sort(us.begin(), us.end());
        peerChannel().send("loaded " + std::to_string(failures) + " " + std::to_string(us.back()) +
                           " " + std::to_string(us[us.size() / 2]) + " " +
                           std::to_string(gEvents.load()));
    }
}

// The careless client: loads the next page from inside the callback that
// says the last one finished. Its standard error goes to args[0]; answers
// "deepest N" once the chain has unwound.
std::atomic<int> gDeepest{0};
std::atomic<int> gRefused{0};
std::atomic<int> gLevel{0};
int32_t loadTheNext(int32_t event, int32_t) {
    if (event != E_NIMBREL_EVENT_LOAD_FINISHED) return 0;
    // How deep the chain is, counted here: the slots the service keeps are few.
    const int level = ++gLevel;
    gDeepest = std::max(gDeepest.load(), level);
    // The call refused at the nesting bound never reached the service: it
    // answers -1, not success.
    if (level < 100000 && Nimbrel_LoadPage("http://careless/next", level % 8) == -1) ++gRefused;
    --gLevel;
    return 0;
}

NIMBREL_PEER_ROLE(careless_client) {
    int err = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) return 2;
    Nimbrel_RegisterOnReceiveEvent(loadTheNext);
    // Twice: the first chain may start through the hub, the second on a lane.
    for (int round = 0; round < 2; ++round) Nimbrel_LoadPage("http://careless/0", 0);
    peerChannel().send("deepest " + std::to_string(gDeepest.load()) + " refused " +
                       std::to_string(gRefused.load()));
    peerChannel().recv(120000ms);
    return 0;
}

// ---- the tests ----

class LaneAttackTest : public E2eTest {
protected:
    virtual std::vector<std::string> hubArgs() const { return {}; }

    void SetUp() override {
        ASSERT_TRUE(mHub.start(hubArgs())) << mHub.log();
        mSim = startSim();
        ASSERT_TRUE(mSim);
        mGood = Peer::spawn("good_client");
        ASSERT_TRUE(mGood.waitReady(20000ms));
        // A few calls so the good client's thread has its lane.
        ASSERT_TRUE(goodCalls(5));
        mIdle = sample(mSim->pid());
    }

    // The good client's next `n` commands, all answered: its figures printed.
    bool goodCalls(int n, const char* when = nullptr, Millis bound = 30000ms) {
        if (!mGood.channel().send("load " + std::to_string(n))) return false;
        auto answer = mGood.channel().recv(bound);
        if (!answer) {
            ADD_FAILURE() << "the good client's commands were not answered within "
                          << bound.count() << " ms" << (when ? std::string(" ") + when : "");
            return false;
        }
        int failures = -1, events = 0;
        long slowest = 0, median = 0;
        std::sscanf(answer->c_str(), "loaded %d %ld %ld %d", &failures, &slowest, &median, &events);
        mEvents = events;
        if (when != nullptr) {
            std::printf("good client %s: %d commands, slowest %ld us, median %ld us\n", when, n,
                        slowest, median);
        }
        EXPECT_EQ(failures, 0) << answer.value();
        return failures == 0;
    }

    std::unique_ptr<ToolProcess> mSim;
    Peer mGood;
    Sample mIdle{};
    int mEvents = 0;
};

// Calls written on lanes without the replies ever being read: the service
// serves each lane's first and gives the lane up at its second, so no lane
// thread blocks on a reply holding a serving slot, and the good client is
// answered while the attacker still holds its lanes.
TEST_F(LaneAttackTest, CallsPipelinedOnLanesHoldNoServingSlot) {
    if (const char* direct = std::getenv("HOSTBINDER_DIRECT"); direct && std::string(direct) == "0") {
        GTEST_SKIP() << "lanes are off";
    }
    ASSERT_TRUE(goodCalls(50, "idle"));
    Peer attacker = Peer::spawn("lane_attacker", {"pipeline", "16"});
    auto lanes = attacker.channel().recv(30000ms);
    ASSERT_TRUE(lanes && lanes->rfind("lanes ", 0) == 0) << lanes.value_or("no answer");
    EXPECT_GE(std::stoul(lanes->substr(6)), 15u) << "the attacker got too few lanes to fill the slots";
    EXPECT_TRUE(goodCalls(50, "while 16 lanes are not read", 20000ms)) << mSim->transcript();
    std::string ended;
    EXPECT_TRUE(waitUntil(
        [&] {
            attacker.channel().send("ended?");
            ended = attacker.channel().recv(5000ms).value_or("");
            return ended == "ended " + lanes->substr(6);
        },
        20000ms))
        << "lanes the service gave up: " << ended << " of " << *lanes;
    const Sample during = sample(mSim->pid());
    std::printf("service idle: %s; under attack: %s\n", describe(mIdle).c_str(),
                describe(during).c_str());
    EXPECT_LE(during.threads, mIdle.threads + 20);
    attacker.channel().send("stop");
    EXPECT_TRUE(attacker.exitedWith(0));
}

// Areas a hostile client gets wrong, each on a lane of its own, and a sound
// one it writes while the service copies calls out of it: each bad one ends
// its lane and the service keeps none of what came (descriptors, mappings);
// the scribbled calls are all answered; the service stays up and serves.
TEST_F(LaneAttackTest, AreasOutOfShapeEndTheirLanesAndLeaveTheServiceWhole) {
    if (const char* direct = std::getenv("HOSTBINDER_DIRECT"); direct && std::string(direct) == "0") {
        GTEST_SKIP() << "lanes are off";
    }
    const size_t cases = nimbrel_test::badAreas().size();
    const nimbrel_test::AreasSeen idleAreas = nimbrel_test::laneAreasOf(mSim->pid());
    Peer attacker =
        Peer::spawn("lane_attacker", {"areas", std::to_string(cases + 1)});
    auto answer = attacker.channel().recv(90000ms);
    ASSERT_TRUE(answer) << "no answer from the attacker";
    const std::string all = std::to_string(cases);
    EXPECT_EQ(*answer, "areas " + all + " of " + all + ", scribbled 200 of 200") << mSim->transcript();
    EXPECT_EQ(::kill(mSim->pid(), 0), 0) << "the service died";
    EXPECT_TRUE(goodCalls(20, "after the areas")) << mSim->transcript();
    attacker.channel().send("stop");
    EXPECT_TRUE(attacker.exitedWith(0));
    // With the attacker gone its lanes go, and every area with them.
    nimbrel_test::AreasSeen after;
    Sample now{};
    EXPECT_TRUE(waitUntil(
        [&] {
            after = nimbrel_test::laneAreasOf(mSim->pid());
            now = sample(mSim->pid());
            // A pool thread the hub had the service start holds one
            // connection: descriptors beyond those are kept ones.
            return after.maps <= idleAreas.maps && after.fds <= idleAreas.fds &&
                   now.fds <= mIdle.fds + (now.threads - std::min(now.threads, mIdle.threads));
        },
        20000ms))
        << after.maps << " area mappings, " << after.fds << " area descriptors; " << describe(now)
        << " against " << describe(mIdle) << " idle";
}

// Lanes that each send only the start of a frame that declares the largest
// size: the service holds what came, not what was declared, and takes no
// more lanes from one process than its bound, whatever it asks for.
TEST_F(LaneAttackTest, HalfSentFramesOnManyLanesCostTheServiceLittle) {
    if (const char* direct = std::getenv("HOSTBINDER_DIRECT"); direct && std::string(direct) == "0") {
        GTEST_SKIP() << "lanes are off";
    }
    const size_t asked = kSanitized ? 150 : 300;
    Peer attacker = Peer::spawn("lane_attacker", {"open", std::to_string(asked)});
    auto lanes = attacker.channel().recv(60000ms);
    ASSERT_TRUE(lanes && lanes->rfind("lanes ", 0) == 0) << lanes.value_or("no answer");
    const size_t got = std::stoul(lanes->substr(6));
    // A lane's thread costs what a thread costs (much more under a
    // sanitizer); what the frames cost is the growth once they come.
    auto settled = [&] {
        Sample s{};
        waitUntil(
            [&] {
                s = sample(mSim->pid());
                return false;
            },
            1000ms);
        return s;
    };
    const Sample open = settled();
    ASSERT_TRUE(attacker.channel().send("half"));
    ASSERT_TRUE(attacker.channel().expect("sent", 30000ms));
    EXPECT_TRUE(goodCalls(50, "while lanes hold half-sent frames", 20000ms));
    const Sample during = settled();
    std::printf("%zu lanes asked, %zu given; service idle: %s; lanes open: %s; "
                "holding half-sent frames: %s\n",
                asked, got, describe(mIdle).c_str(), describe(open).c_str(),
                describe(during).c_str());
    EXPECT_LE(got, 64u) << "lanes one process was given";
    EXPECT_LE(during.threads, mIdle.threads + 64 + 16);
    EXPECT_LE(during.fds, mIdle.fds + 64 + 16);
    // At the declared size, a MiB each, the frames would cost 64 MiB.
    EXPECT_LT(during.rssKiB, open.rssKiB + 4 * 1024);
    attacker.channel().send("stop");
    EXPECT_TRUE(attacker.exitedWith(0));
}

// A client that loads the next page from inside the callback that says the
// last one finished: the call past the nesting bound fails with a line, the
// chain unwinds, and the service lives to serve the good client.
// Through the hub alone too: the bound is the same on every path.
class CarelessClientTest : public LaneAttackTest, public ::testing::WithParamInterface<bool> {
protected:
    std::vector<std::string> hubArgs() const override {
        return GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"--no-lanes"};
    }
};

TEST_P(CarelessClientTest, ACallbackThatLoadsTheNextPageEndsAtTheNestingBound) {
    TempDir dir;
    const std::string err = dir.path() + "/careless.err";
    Peer careless = Peer::spawn("careless_client", {err});
    auto deepest = careless.channel().recv(60000ms);
    ASSERT_TRUE(deepest) << "the careless client's chain did not end:\n" << mSim->transcript();
    std::printf("careless client: %s\n", deepest->c_str());
    EXPECT_TRUE(::kill(mSim->pid(), 0) == 0 && goodCalls(5, "after the careless client"))
        << mSim->transcript();
    // Said by whichever side reached the bound first.
    const std::string line = "hostbinder: a call inside 64 nested calls is refused (FAILED_TRANSACTION)";
    EXPECT_TRUE(readFile(err).find(line) != std::string::npos ||
                mSim->transcript().find(line) != std::string::npos)
        << "client:\n" << readFile(err) << "service:\n" << mSim->transcript();
    const int reached = std::stoi(deepest->substr(8));
    // A refusal on the client's side is a call that answers -1 (it answered
    // 0 before); one on the service's side fails only its delivery.
    if (readFile(err).find(line) != std::string::npos) {
        EXPECT_GE(std::stoi(deepest->substr(deepest->find("refused ") + 8)), 1) << *deepest;
    }
    EXPECT_GE(reached, 30);
    EXPECT_LE(reached, 70);
    careless.channel().send("stop");
    EXPECT_TRUE(careless.exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Paths, CarelessClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lanes" : "HubOnly"; });


// A service that runs out of threads (a pids cgroup with room for a few
// more) while one client opens many lanes and the hub asks for pool
// threads: the lanes and pool threads it cannot start are refused, it
// lives, and the good client is still served.
TEST_F(LaneAttackTest, AServiceOutOfThreadsRefusesLanesAndLives) {
    if (const char* direct = std::getenv("HOSTBINDER_DIRECT"); direct && std::string(direct) == "0") {
        GTEST_SKIP() << "lanes are off: the pings need no thread the pool lacks";
    }
    PidsCage cage(mSim->pid(), "lane-attack");
    if (!cage.ok()) GTEST_SKIP() << "no writable pids cgroup here";
    ASSERT_TRUE(cage.limit(cage.current() + 4));
    Peer attacker = Peer::spawn("lane_attacker", {"open", "40"});
    auto lanes = attacker.channel().recv(60000ms);
    ASSERT_TRUE(lanes && lanes->rfind("lanes ", 0) == 0) << lanes.value_or("no answer");
    std::printf("service out of threads: %s of 40 threads given a lane; service %s\n",
                lanes->c_str() + 6, describe(sample(mSim->pid())).c_str());
    EXPECT_EQ(::kill(mSim->pid(), 0), 0);
    EXPECT_TRUE(goodCalls(20, "while the service is out of threads")) << mSim->transcript();
    EXPECT_NE(mSim->transcript().find("hostbinder: cannot start a thread to serve calls"),
              std::string::npos)
        << mSim->transcript();
    attacker.channel().send("stop");
    EXPECT_TRUE(attacker.exitedWith(0));
}

// A neighbour forks processes that each open every lane it may and leave
// them idle: the lanes into the service stay within their service-wide
// bound, and a new client still connects and is served. Held to a 32-bit
// set's address space (3 GiB) and, where a pids cgroup can be made, to 200
// threads, the service takes lanes only while they leave it room.
class IdleLanesTest : public LaneAttackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IdleLanesTest, IdleLanesOfManyProcessesLeaveRoomForANewClient) {
    if (const char* direct = std::getenv("HOSTBINDER_DIRECT"); direct && std::string(direct) == "0") {
        GTEST_SKIP() << "lanes are off";
    }
    const bool limited = GetParam();
    if (limited && kSanitized) GTEST_SKIP() << "a sanitizer's allocator reserves more than the limit";
    // Under qemu user-mode the limit binds the emulator, whose guest memory it reserves.
    if (limited && std::getenv("NIMBREL_TEST_EMULATED") != nullptr) GTEST_SKIP() << "an emulated process";
    PidsCage cage(limited ? mSim->pid() : 0, "idle-lanes");
    if (limited) {
        rlimit as{3ull << 30, 3ull << 30};
        ASSERT_EQ(::prlimit(mSim->pid(), RLIMIT_AS, &as, nullptr), 0);
        if (cage.ok()) {
            ASSERT_TRUE(cage.limit(200));
        }
    }
    const size_t processes = 26;
    std::vector<Peer> attackers;
    for (size_t i = 0; i < processes; ++i) attackers.push_back(Peer::spawn("lane_attacker", {"open", "64"}));
    size_t lanes = 0;
    for (Peer& attacker : attackers) {
        auto got = attacker.channel().recv(120000ms);
        ASSERT_TRUE(got && got->rfind("lanes ", 0) == 0) << got.value_or("no answer");
        lanes += std::stoul(got->substr(6));
    }
    const Sample during = sample(mSim->pid());
    std::printf("%zu processes x 64 idle lanes%s: %zu lanes given; service %s\n", processes,
                !limited ? "" : cage.ok() ? " (AS 3 GiB, pids 200)" : " (AS 3 GiB)", lanes,
                describe(during).c_str());
    Peer fresh = Peer::spawn("good_client");
    const bool connected = fresh.waitReady(30000ms);
    EXPECT_TRUE(connected) << "a new client was locked out:\n" << mSim->transcript();
    if (connected) {
        std::swap(fresh, mGood);
        EXPECT_TRUE(goodCalls(20, "a new client among the idle lanes"));
        std::swap(fresh, mGood);
    }
    EXPECT_LE(lanes, 128u) << "lanes into the service";
    // The lanes, and the pool threads the first calls through the hub ask for.
    EXPECT_LE(during.threads, mIdle.threads + 128 + 16);
    EXPECT_TRUE(goodCalls(20, "the long-lived client among the idle lanes"));
    for (Peer& attacker : attackers) attacker.channel().send("stop");
    for (Peer& attacker : attackers) EXPECT_TRUE(attacker.exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleLanesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "Free"; });

// A lane thread of the service that cannot reach the hub for its first
// callback (the hub refuses every newcomer) fails that one delivery; the
// client's callback object is not taken for dead, and once the hub takes
// connections again its events arrive.
TEST_F(LaneAttackTest, AHubThatRefusesAThreadForAWhileLosesNoLaterEvent) {
    // A client whose next command is its first on its lane: the lane's
    // thread in the service has never needed the hub.
    Peer fresh = Peer::spawn("good_client");
    ASSERT_TRUE(fresh.waitReady(20000ms));
    std::swap(fresh, mGood);
    // Every descriptor of the hub in use: it accepts and closes each newcomer.
    rlimit lim{};
    ASSERT_EQ(::prlimit(mHub.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
    const rlimit saved = lim;
    lim.rlim_cur = lowestFreeDescriptor(mHub.pid());
    ASSERT_EQ(::prlimit(mHub.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    const bool served = goodCalls(3, "while the hub refuses newcomers");
    ASSERT_EQ(::prlimit(mHub.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    ASSERT_TRUE(served);
    const int before = mEvents;
    ASSERT_TRUE(goodCalls(3, "once the hub takes newcomers again"));
    EXPECT_EQ(mEvents - before, 3) << mSim->transcript();
    EXPECT_EQ(mSim->transcript().find("client is gone"), std::string::npos) << mSim->transcript();
    std::swap(fresh, mGood);
}

}  // namespace
