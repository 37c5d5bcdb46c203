// A careless or hostile neighbour against a real hbinderd, over real
// connections made by hand: what the hub keeps for a peer that sends part of
// a frame or nothing at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <ProcFacts.h>
#include <cstring>
#include <fstream>
#include <vector>

#include "Greeting.h"
#include "Os.h"
#include "Protocol.h"

#ifndef HBINDERD_BINARY
#error "HBINDERD_BINARY must name the hub"
#endif

using namespace nimbrel_test;
using namespace hostbinder;

namespace {

// A connection to the hub made by hand, closed with the object.
class RawConn {
public:
    explicit RawConn(const std::string& path) : mFd(os::connectUnix(path)) {}
    ~RawConn() { os::closeFd(mFd); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    bool ok() const { return mFd >= 0; }
    int fd() const { return mFd; }

    // As much of `bytes` as the hub takes until it stops reading or closes.
    size_t sendSome(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{mFd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
            ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    // True when the hub has closed its end (what it sent first is read and
    // dropped).
    bool closedByHub() {
        uint8_t buf[4096];
        ssize_t n = ::recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }
    bool closedByHub(Millis timeout) {
        return waitUntil([&] { return closedByHub(); }, timeout);
    }

    // Greets as a process; the id the hub gave it, or 0.
    uint64_t helloProcess() {
        Welcome welcome{};
        return greetAsProcess(mFd, 1, 5000, &welcome) == 0 ? welcome.procId : 0;
    }

    bool helloThread(uint64_t procId, uint32_t threadNo) {
        FrameReader reader;
        return greetAsThread(mFd, procId, threadNo, true, 5000, &reader) == 0;
    }

private:
    int mFd;
};

// The hub's address space: room it took and has not written yet counts here,
// where the resident size shows only what was written.
size_t virtualKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    }
    return 0;
}

// Slack for what 40 connections cost the hub beside their frames (more
// under a sanitizer, whose shadow of each buffer is resident too).
constexpr size_t kSlackKiB = 8 * 1024;
// What 40 connections holding 64 KiB each of a frame may cost the hub: room
// of twice that each, four spare buffers of a largest frame, and slack.
constexpr size_t kConns64KiBBoundKiB = 40 * 128 + 4 * 1100 + kSlackKiB;

// All but the last byte of a largest transaction frame.
std::vector<uint8_t> partialLargestFrame() {
    std::vector<uint8_t> bytes(kMaxFrame - 1, 0);
    FrameHeader header{kMaxFrame, MSG_TRANSACTION};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// A process that greets, as every tool does, and is answered.
bool aGoodClientIsServed(const Hub& hub) {
    RawConn good(hub.socketPath());
    return good.ok() && good.helloProcess() != 0;
}


// Sets the soft limit of open descriptors of `pid` (the hard one stays).
bool setFileLimit(pid_t pid, rlim_t limit) {
    rlimit lim{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return false;
    lim.rlim_cur = limit;
    return ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

}  // namespace

// Connections that send most of a largest frame before their greeting are
// closed at once: the hub keeps no more than a greeting for any of them.
TEST(HubNeighbourTest, PartialFramesBeforeAGreetingAreNotKept) {
    Hub hub;
    ASSERT_TRUE(hub.start());
    size_t before = residentKiB(hub.pid());
    const auto bytes = partialLargestFrame();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 40; ++i) {
        conns.push_back(std::make_unique<RawConn>(hub.socketPath()));
        ASSERT_TRUE(conns.back()->ok());
        conns.back()->sendSome(bytes);
    }
    size_t closed = 0;
    waitUntil([&] {
        closed = 0;
        for (auto& conn : conns) closed += conn->closedByHub() ? 1 : 0;
        return closed == conns.size();
    });
    EXPECT_EQ(closed, conns.size()) << "connections closed by the hub";
    // 40 frames kept would be 43 MiB.
    EXPECT_LT(residentKiB(hub.pid()), before + 8 * 1024)
        << "from " << before << " KiB before the connections";
    EXPECT_TRUE(aGoodClientIsServed(hub));
}

// Greeted processes that each send the start of a frame declaring the
// largest size and stop: the hub holds about what came (its room grows with
// the bytes, to twice them at most, beside its few spare buffers), not what
// was declared. Then each sends the rest a piece at a time, as a slow peer
// would, and is still connected when the frame is whole.
struct HeldCase {
    const char* name;
    size_t sent;      // bytes of the frame sent before stopping
    size_t boundKiB;  // what the hub may have grown by, all connections together
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HubHeldFrameTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HubHeldFrameTest, APeerThatDeclaresALargeFrameCostsWhatItSent) {
    const HeldCase& c = GetParam();
    constexpr size_t kConns = 40;
    Hub hub;
    ASSERT_TRUE(hub.start());
    ASSERT_TRUE(aGoodClientIsServed(hub));
    const size_t before = residentKiB(hub.pid());
    const size_t mappedBefore = virtualKiB(hub.pid());
    const auto frame = partialLargestFrame();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t i = 0; i < kConns; ++i) {
        conns.push_back(std::make_unique<RawConn>(hub.socketPath()));
        ASSERT_NE(conns.back()->helloProcess(), 0u);
        ASSERT_EQ(conns.back()->sendSome(std::vector<uint8_t>(frame.begin(),
                                                              frame.begin() + c.sent)),
                  c.sent);
    }
    // Time for the hub to read what was sent.
    waitUntil([] { return false; }, 300ms);
    EXPECT_TRUE(aGoodClientIsServed(hub));
    const size_t held = residentKiB(hub.pid());
    const size_t mapped = virtualKiB(hub.pid());
    std::printf("%zu connections holding %zu bytes of a %u-byte frame: hub %zu KiB resident "
                "(from %zu), %zu KiB mapped (from %zu)\n",
                kConns, c.sent, kMaxFrame, held, before, mapped, mappedBefore);
    // At the declared size the frames would take 40 MiB.
    EXPECT_LT(held, before + c.boundKiB) << "resident, from " << before << " KiB";
    EXPECT_LT(mapped, mappedBefore + c.boundKiB) << "mapped, from " << mappedBefore << " KiB";

    // The rest in pieces, a good client served between them; the last byte too.
    const size_t piece = 64 * 1024;
    for (size_t at = c.sent; at < frame.size(); at += piece) {
        for (auto& conn : conns) {
            const size_t n = std::min(piece, frame.size() - at);
            ASSERT_EQ(conn->sendSome(std::vector<uint8_t>(frame.begin() + at,
                                                          frame.begin() + at + n)),
                      n);
        }
        ASSERT_TRUE(aGoodClientIsServed(hub)) << "at byte " << at;
    }
    for (auto& conn : conns) ASSERT_EQ(conn->sendSome({0}), 1u);
    EXPECT_TRUE(aGoodClientIsServed(hub));
    for (auto& conn : conns) EXPECT_FALSE(conn->closedByHub(10ms)) << "a slow peer was closed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubHeldFrameTest,
    ::testing::Values(
        // Its header and two bytes: what the hub reads into costs it 16 KiB.
        HeldCase{"TenBytes", 10, kSlackKiB},
        // 64 KiB each: 128 KiB of room each at most, and four spares of a frame.
        HeldCase{"SixtyFourKiB", 64 * 1024, kConns64KiBBoundKiB}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread connection only reads: the first bytes written on it, even part
// of a frame, end its process (instead of a frame's worth kept for it).
TEST(HubNeighbourTest, BytesOnAThreadConnectionEndItsProcess) {
    Hub hub;
    ASSERT_TRUE(hub.start());
    RawConn process(hub.socketPath());
    uint64_t procId = process.helloProcess();
    ASSERT_NE(procId, 0u);
    RawConn thread(hub.socketPath());
    ASSERT_TRUE(thread.helloThread(procId, 1));
    auto bytes = partialLargestFrame();
    bytes.resize(100000);
    thread.sendSome(bytes);
    EXPECT_TRUE(thread.closedByHub(5000ms));
    EXPECT_TRUE(process.closedByHub(5000ms));
    EXPECT_TRUE(aGoodClientIsServed(hub));
}

// A frame that closes its connection ends what that connection sent: a
// greeting that came behind it in the same read makes no process, and the
// hub goes on serving. (Counted by the hub's trace of each process it
// greets: only the good client's.)
size_t processesGreeted(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find(") connected"); at != std::string::npos;
         at = log.find(") connected", at + 1)) {
        count++;
    }
    return count;
}

TEST(HubNeighbourTest, FramesBehindOneThatClosedTheConnectionAreDropped) {
    Hub hub;
    ASSERT_TRUE(hub.start({"-v"}));
    RawConn bad(hub.socketPath());
    ASSERT_TRUE(bad.ok());
    // No greeting starts with a pool thread's work done; a good one follows.
    const FrameHeader notAGreeting{sizeof(FrameHeader) + sizeof(ThreadOnly), MSG_WORK_DONE};
    std::vector<uint8_t> bytes(notAGreeting.size, 0);
    std::memcpy(bytes.data(), &notAGreeting, sizeof notAGreeting);
    const auto hello = helloProcessFrame(1);
    bytes.insert(bytes.end(), hello.begin(), hello.end());
    ASSERT_EQ(bad.sendSome(bytes), bytes.size());
    EXPECT_TRUE(bad.closedByHub(5000ms));
    EXPECT_TRUE(aGoodClientIsServed(hub));
    hub.stop();
    EXPECT_EQ(processesGreeted(hub.log()), 1u) << hub.log();
}

// A connection that never greets gives its descriptor back after the
// greeting's time; one that greeted stays however long it is silent.
TEST(HubNeighbourTest, AConnectionThatDoesNotGreetIsClosed) {
    Hub hub;
    ASSERT_TRUE(hub.start());
    RawConn greeted(hub.socketPath());
    ASSERT_NE(greeted.helloProcess(), 0u);
    RawConn silent(hub.socketPath());
    RawConn halfGreeting(hub.socketPath());
    ASSERT_TRUE(silent.ok() && halfGreeting.ok());
    auto hello = helloProcessFrame(1);
    hello.resize(hello.size() - 1);
    halfGreeting.sendSome(hello);
    EXPECT_TRUE(silent.closedByHub(20000ms));
    EXPECT_TRUE(halfGreeting.closedByHub(5000ms));
    EXPECT_FALSE(greeted.closedByHub(100ms));
    EXPECT_NE(hub.log().find("did not greet within 5 s: closed"),
              std::string::npos)
        << hub.log();
}

// Past its bound of connections (its descriptor limit less its own few), the
// hub refuses a newcomer at once, by closing it, and says so once; it serves
// again as soon as peers leave.
TEST(HubNeighbourTest, PastItsBoundTheHubRefusesAtOnce) {
    TempDir dir;
    std::string path = dir.path() + "/hub";
    std::string log = dir.path() + "/log";
    Peer daemon = Peer::exec("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" --socket \"$1\" 2>\"$2\"",
                                         HBINDERD_BINARY, path, log});
    ASSERT_TRUE(waitUntil([&] { return RawConn(path).ok(); }));
    std::vector<std::unique_ptr<RawConn>> held;
    std::unique_ptr<RawConn> refused;
    while (held.size() < 64) {
        auto conn = std::make_unique<RawConn>(path);
        ASSERT_TRUE(conn->ok());
        if (conn->helloProcess() == 0) {
            refused = std::move(conn);
            break;
        }
        held.push_back(std::move(conn));
    }
    ASSERT_TRUE(refused) << held.size() << " connections served on 64 descriptors";
    EXPECT_TRUE(refused->closedByHub(5000ms)) << "the hub neither served nor refused it";
    EXPECT_EQ(held.size(), 48u);
    EXPECT_NE(readFile(log).find("hbinderd: 48 connections, the most it takes: refusing new ones"),
              std::string::npos)
        << readFile(log);
    held.resize(40);
    ASSERT_TRUE(waitUntil([&] {
        RawConn next(path);
        return next.helloProcess() != 0;
    }));
}

// With its descriptors taken away while it runs, the hub gives up its spare
// one to accept and close each newcomer, instead of spinning on a listening
// socket it cannot empty; with them back, it serves again.
TEST(HubNeighbourTest, OutOfDescriptorsTheHubStillRefusesAtOnce) {
    Hub hub;
    ASSERT_TRUE(hub.start());
    RawConn greeted(hub.socketPath());
    ASSERT_NE(greeted.helloProcess(), 0u);
    int limit = lowestFreeDescriptor(hub.pid());
    ASSERT_GT(limit, 0);
    ASSERT_TRUE(setFileLimit(hub.pid(), static_cast<rlim_t>(limit)));
    for (int i = 0; i < 3; ++i) {
        RawConn newcomer(hub.socketPath());
        ASSERT_TRUE(newcomer.ok());
        EXPECT_EQ(newcomer.helloProcess(), 0u);
        EXPECT_TRUE(newcomer.closedByHub(5000ms)) << "the hub neither served nor refused it";
    }
    EXPECT_NE(hub.log().find("hbinderd: out of descriptors with 1 connections: refusing new ones"),
              std::string::npos)
        << hub.log();
    EXPECT_FALSE(greeted.closedByHub());
    ASSERT_TRUE(setFileLimit(hub.pid(), 1024));
    EXPECT_TRUE(aGoodClientIsServed(hub));
}
