// nimbrel-sim attacked as a real process: a neighbour on the machine against
// its view (connections held, requests that trickle, bodies and header blocks
// past the bounds) and a careless client against its model and its threads.
// Each test asserts bounds on what the service refuses and on its memory,
// threads and descriptors, and prints a good client's latency meanwhile.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrowserModel.h"
#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"
#include "ProcFacts.h"
#include "RecordStream.h"
#include "SimService.h"
#include "ViewFixture.h"
#include "ViewServer.h"

namespace nimbrel_e2e {
namespace {

using android::sp;
using nimbrel_test::QuietClient;
using nimbrel_test::waitUntil;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Usage {
    long threads = 0;
    long descriptors = 0;
    long rssKiB = 0;
    long peakKiB = 0;  // the most it was resident
    long virtualKiB = 0;
};

Usage usageOf(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "Threads:" && status >> value) u.threads = value;
        if (key == "VmRSS:" && status >> value) u.rssKiB = value;
        if (key == "VmHWM:" && status >> value) u.peakKiB = value;
        if (key == "VmSize:" && status >> value) u.virtualKiB = value;
        status.ignore(1 << 20, '\n');
    }
    u.descriptors = static_cast<long>(nimbrel_test::descriptorsOf(pid));
    return u;
}

// The processor time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::string describe(const Usage& u) {
    std::ostringstream out;
    out << u.threads << " threads, " << u.descriptors << " descriptors, RSS " << u.rssKiB / 1024
        << " MiB (peak " << u.peakKiB / 1024 << " MiB)";
    return out.str();
}

// A connection to the view, written and read by hand.
class RawConnection {
public:
    explicit RawConnection(int port) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~RawConnection() {
        if (mFd >= 0) ::close(mFd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool open() const { return mFd >= 0 && !mClosed; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (mFd >= 0 && done < bytes.size()) {
            ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return done == bytes.size();
    }
    // What the server said, waiting up to `timeout` for its first line.
    std::string statusLine(Millis timeout) {
        auto deadline = Clock::now() + timeout;
        while (mText.find("\r\n") == std::string::npos && !mClosed && Clock::now() < deadline) {
            take(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        }
        return mText.substr(0, mText.find("\r\n"));
    }
    // Whether the server has ended the connection, without waiting.
    bool closedByServer() {
        while (!mClosed && take(0ms)) {
        }
        return mClosed;
    }

private:
    // Reads what came; false when nothing did in `timeout`.
    bool take(Millis timeout) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n <= 0) {
            mClosed = true;
            return false;
        }
        mText.append(buf, static_cast<size_t>(n));
        return true;
    }

    int mFd = -1;
    bool mClosed = false;
    std::string mText;
};

class SimAttackTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        mSim = startSim({"--http", "127.0.0.1:0"});
        ASSERT_TRUE(mSim);
        auto address = viewAddressOf(*mSim);
        ASSERT_TRUE(address) << mSim->transcript();
        mView = *address;
        mService = android::interface_cast<INimbrelService>(
            android::defaultServiceManager()->checkService(android::String16("halvex.nimbrel")));
        ASSERT_NE(mService, nullptr);
        mGood = mService->connect(new QuietClient());
        ASSERT_NE(mGood, nullptr);
        mGood->LoadPage("http://long-lived.example/", 1);
    }

    void TearDown() override {
        if (mGood != nullptr) mGood->disconnect();
    }

    // The long-lived client's calls, in milliseconds: median and worst.
    struct Latency {
        double median = 0, worst = 0;
    };
    Latency goodClient(int calls) {
        std::vector<double> ms;
        for (int i = 0; i < calls; ++i) {
            auto start = Clock::now();
            mGood->SetPageVisible(i % 2, 1);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        return {ms[ms.size() / 2], ms.back()};
    }
    static std::string figures(const Latency& now, const Latency& idle) {
        char text[160];
        std::snprintf(text, sizeof text, "median %.2f ms, worst %.2f ms (idle %.2f/%.2f: worst %.1fx)",
                      now.median, now.worst, idle.median, idle.worst,
                      idle.worst > 0 ? now.worst / idle.worst : 0.0);
        return text;
    }

    int getState(Millis timeout = 10000ms) {
        httplib::Client client(mView.host, mView.port);
        client.set_connection_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        auto res = client.Get("/state");
        return res ? res->status : 0;
    }

    std::unique_ptr<ToolProcess> mSim;
    ViewAddress mView;
    sp<INimbrelService> mService;
    sp<INimbrel> mGood;
};

// Before, each connection took a descriptor and waited in an unbounded
// queue for one of the server's threads: 20,000 of them starved the view
// and took the service's descriptors.
TEST_F(SimAttackTest, ConnectionsPastTheBoundAreClosedAtOnceAndTheViewServesAgain) {
    Latency idle = goodClient(50);
    const size_t kHeld = nimbrel_sim::kMaxConnections * 5;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (size_t i = 0; i < kHeld; ++i) held.push_back(std::make_unique<RawConnection>(mView.port));
    size_t closed = 0;
    EXPECT_TRUE(waitUntil([&] {
        closed = 0;
        for (auto& c : held) closed += c->closedByServer() ? 1 : 0;
        return closed >= kHeld - nimbrel_sim::kMaxConnections;
    })) << closed << " of " << kHeld << " closed";
    Latency during = goodClient(200);
    Usage u = usageOf(mSim->pid());
    std::printf("[ figures  ] %zu connections held, %zu closed at once; service: %s; the long-lived "
                "client: %s\n", kHeld, closed, describe(u).c_str(), figures(during, idle).c_str());
    EXPECT_LE(u.descriptors, static_cast<long>(nimbrel_sim::kMaxConnections) + 32);
    EXPECT_LE(u.threads, static_cast<long>(nimbrel_sim::kMaxConnections) + 32);
    // The holders that were let in are dropped at their deadline; then the
    // view answers again, though none of them has let go.
    int status = 0;
    EXPECT_TRUE(waitUntil([&] { return (status = getState(2000ms)) == 200; },
                          nimbrel_sim::kRequestDeadline + 10s));
}

// Before, a request that sent a byte now and then held a server thread for
// as long as it liked.
TEST_F(SimAttackTest, ARequestThatTricklesInIsClosedAtItsDeadline) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawConnection>(mView.port));
        ASSERT_TRUE(slow.back()->send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    auto start = Clock::now();
    int answered = 0, asked = 0;
    // A byte each half second: far inside any idle timeout.
    bool allClosed = waitUntil([&] {
        size_t open = 0;
        for (auto& c : slow) {
            if (c->closedByServer()) continue;
            c->send("a");
            ++open;
        }
        ++asked;
        answered += getState(2000ms) == 200 ? 1 : 0;
        std::this_thread::sleep_for(500ms);
        return open == 0;
    }, nimbrel_sim::kRequestDeadline + 15s);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ figures  ] 8 trickling requests closed after %.1f s; GET /state meanwhile "
                "answered %d of %d; service: %s\n", took, answered, asked,
                describe(usageOf(mSim->pid())).c_str());
    EXPECT_TRUE(allClosed);
    EXPECT_EQ(answered, asked);
}

// Each request is refused on its header block alone: the answer comes
// though not a byte of the body was sent. Before, the server read a chunked
// or encoded body whole (and inflated it), and a body without the token
// before it said 403.
TEST_F(SimAttackTest, WhatTheHeaderBlockRefusesIsRefusedBeforeTheBody) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(mView.port) + "\r\n";
    const std::string token = std::string(nimbrel_sim::kTokenHeader) + ": " + mView.token + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        const char* status;
    };
    const Case cases[] = {
        {"a chunked body", "POST /send HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411"},
        {"a chunked body with the token",
         "POST /send HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411"},
        {"a gzip body", "POST /send HTTP/1.1\r\n" + host + token +
                            "Content-Encoding: gzip\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 415"},
        {"300 MiB declared", "POST /send HTTP/1.1\r\n" + host + token +
                                 "Content-Length: 314572800\r\n\r\n",
         "HTTP/1.1 413"},
        {"no token", "POST /send HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n",
         "HTTP/1.1 403"},
        {"another site", "POST /send HTTP/1.1\r\n" + host + token +
                             "Origin: http://elsewhere.example\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 403"},
        {"a header block past the bound, unfinished",
         "GET /state HTTP/1.1\r\n" + host +
             [] {
                 std::string lines;
                 while (lines.size() <= nimbrel_sim::kConnectionMemory) {
                     lines += "X-Filler: " + std::string(1000, 'b') + "\r\n";
                 }
                 return lines;
             }(),
         "HTTP/1.1 431"},
    };
    Usage before = usageOf(mSim->pid());
    for (const Case& c : cases) {
        RawConnection connection(mView.port);
        ASSERT_TRUE(connection.send(c.head)) << c.what;
        std::string line = connection.statusLine(5000ms);
        EXPECT_EQ(line.substr(0, 12), c.status) << c.what << ": " << line;
    }
    // A chunked body streamed anyway goes nowhere: the connection ends.
    RawConnection streamed(mView.port);
    ASSERT_TRUE(streamed.send(cases[0].head));
    std::string mib = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    int sent = 0;
    while (sent < 300 && streamed.send(mib)) ++sent;
    Usage after = usageOf(mSim->pid());
    std::printf("[ figures  ] a chunked body streamed: %d MiB taken before the end; service "
                "before: %s; after: %s\n", sent, describe(before).c_str(), describe(after).c_str());
    EXPECT_LT(sent, 300);
    EXPECT_LT(after.peakKiB - before.peakKiB, 32 * 1024);
    EXPECT_EQ(getState(), 200);
}

// Before, slots and their addresses had no bound: 100 slots of 1 MB made
// every GET /state copy and render 100 MB under the service's lock.
TEST_F(SimAttackTest, TheModelIsBoundedAndItsReadersDoNotHoldUpACall) {
    sp<INimbrel> careless = mService->connect(new QuietClient());
    ASSERT_NE(careless, nullptr);
    std::string huge = "http://" + std::string(1000000, 'a');
    careless->LoadPage(huge.c_str(), 2);
    std::string refused;
    EXPECT_TRUE(mSim->waitFor([&](const std::string& l) {
        refused = l;
        return l.rfind("call LoadPage", 0) == 0 && l.find("index=2") != std::string::npos;
    })) << mSim->transcript();
    EXPECT_NE(refused.find("error=\"address longer than " + std::to_string(nimbrel_sim::kMaxText) +
                           " bytes (1000007)\""),
              std::string::npos)
        << refused.substr(refused.size() - std::min<size_t>(refused.size(), 200));
    EXPECT_LT(refused.size(), nimbrel_sim::kMaxText + 200);

    // Slot 1 is the long-lived client's.
    for (int i = 0; i < 40; ++i) careless->LoadPage("http://short.example/", 100 + i);
    EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
        return l.find("index=139") != std::string::npos &&
               l.find("error=\"32 slots are loaded, the most the service holds; unload one "
                      "first\"") != std::string::npos;
    })) << mSim->transcript();
    // Every slot's address at the bound. The log drops lines of this many
    // bytes while nobody reads it; the model keeps all.
    const std::string atBound = "http://" + std::string(nimbrel_sim::kMaxText - 7, 'b');
    careless->LoadPage(atBound.c_str(), 1);
    for (int i = 0; i < 40; ++i) careless->LoadPage(atBound.c_str(), 100 + i);
    // The records of 300 loads more: a page carries only the latest of them.
    for (int i = 0; i < 300; ++i) careless->LoadPage(atBound.c_str(), 100);

    httplib::Client client(mView.host, mView.port);
    auto state = client.Get("/state");
    ASSERT_TRUE(state && state->status == 200);
    json s = json::parse(state->body);
    EXPECT_EQ(s["slots"].size(), nimbrel_sim::kMaxSlots);
    auto page = client.Get("/");
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_LT(page->body.size(),
              state->body.size() + 2 * nimbrel_sim::RecordStream::kBacklogBytes + 64 * 1024);

    // Eight readers of the full state beside a client's calls.
    Latency idle = goodClient(200);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            httplib::Client reader(mView.host, mView.port);
            while (!stop) {
                auto res = reader.Get("/state");
                if (res && res->status == 200) ++reads;
            }
        });
    }
    EXPECT_TRUE(waitUntil([&] { return reads > 8; }));
    Latency during = goodClient(400);
    stop = true;
    for (auto& t : readers) t.join();
    Usage u = usageOf(mSim->pid());
    std::printf("[ figures  ] full model, %zu-byte state, %zu-byte page; %d reads of it beside "
                "the long-lived client: %s; service: %s\n", state->body.size(), page->body.size(),
                reads.load(), figures(during, idle).c_str(), describe(u).c_str());
    // Sanitizers' allocators keep what was freed: no bound to check there.
    if (!nimbrel_test::kSanitized) {
        EXPECT_LT(u.peakKiB, 128 * 1024);
    }
    careless->disconnect();
}

// Before, every connect started a thread: 5,000 connects from one process
// made 5,000 threads.
TEST_F(SimAttackTest, OneProcessHasNoMoreThanItsShareOfClients) {
    Usage before = usageOf(mSim->pid());
    std::vector<sp<INimbrel>> managers;
    size_t refused = 0;
    for (size_t i = 0; i < nimbrel_sim::kMaxClientsPerProcess * 3; ++i) {
        sp<INimbrel> m = mService->connect(new QuietClient());
        if (m == nullptr) {
            ++refused;
        } else {
            managers.push_back(m);
        }
    }
    Usage after = usageOf(mSim->pid());
    std::printf("[ figures  ] %zu connects from one process: %zu refused; service threads %ld "
                "before, %ld after\n", nimbrel_sim::kMaxClientsPerProcess * 3, refused,
                before.threads, after.threads);
    // The long-lived client is one of this process's.
    EXPECT_EQ(managers.size() + 1, nimbrel_sim::kMaxClientsPerProcess);
    EXPECT_LE(after.threads, before.threads + static_cast<long>(managers.size()) + 8);
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(mSim->waitForLine("call connect pid=" + pid + " error=\"process " + pid + " has " +
                                  std::to_string(nimbrel_sim::kMaxClientsPerProcess) +
                                  " clients connected, the most one process may have\""))
        << mSim->transcript();
    // Another process is not held to this one's share, and a client that
    // leaves makes room.
    RunResult other = ctl({"load-page", "http://other.example/", "3"});
    EXPECT_EQ(other.exitCode(), 0) << other.out << other.err;
    managers.back()->disconnect();
    managers.pop_back();
    sp<INimbrel> again = mService->connect(new QuietClient());
    EXPECT_NE(again, nullptr);
    for (auto& m : managers) m->disconnect();
    if (again != nullptr) again->disconnect();
}

// Before, a neighbour that held the view's 64 connections and renewed them
// as they were dropped left a browser 1 of 150 `GET /state`, and one that
// held the 16 streams had `/events` answer 503 throughout. Now a newcomer
// takes the place of the oldest idle connection, and a stream of the page
// (it shows the token) that of the oldest stream without it.
TEST_F(SimAttackTest, ABrowserGetsThePageAndAStreamWhileANeighbourHoldsEveryConnection) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> renewed{0};
    // The neighbour: every connection and stream it can, each renewed as
    // soon as the server ends it; its streams are read.
    std::thread neighbour([&] {
        std::vector<std::unique_ptr<RawConnection>> idle, streams;
        auto openStream = [&] {
            auto c = std::make_unique<RawConnection>(mView.port);
            c->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            return c;
        };
        for (size_t i = 0; i < nimbrel_sim::kMaxStreams; ++i) streams.push_back(openStream());
        for (size_t i = 0; i < nimbrel_sim::kMaxConnections; ++i) {
            idle.push_back(std::make_unique<RawConnection>(mView.port));
        }
        while (!stop) {
            for (auto& c : idle) {
                if (!c->open() || c->closedByServer()) {
                    c = std::make_unique<RawConnection>(mView.port);
                    ++renewed;
                }
            }
            for (auto& c : streams) {
                if (!c->open() || c->closedByServer()) {
                    c = openStream();
                    ++renewed;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // Until the neighbour holds all it can.
    EXPECT_TRUE(waitUntil([&] {
        httplib::Client probe(mView.host, mView.port);
        auto res = probe.Get("/state");
        return res && res->status == 200 &&
               json::parse(res->body)["streams"].get<size_t>() >= nimbrel_sim::kMaxStreams;
    }, 10000ms));
    std::this_thread::sleep_for(500ms);
    // A page that stays open: its stream shows the token, so the
    // neighbour's renewals end their own streams, never this one.
    RawConnection page(mView.port);
    page.send("GET /events?token=" + mView.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(page.statusLine(5000ms), "HTTP/1.1 200 OK");
    const long cpuBefore = cpuTicks(mSim->pid());
    const auto cpuFrom = Clock::now();
    // The browser, as the page does it: the page, then the stream with the
    // token, then the state, each timed.
    std::vector<double> pageMs, streamMs, stateMs;
    for (int round = 0; round < 10; ++round) {
        auto start = Clock::now();
        httplib::Client page(mView.host, mView.port);
        page.set_read_timeout(5, 0);
        auto res = page.Get("/");
        EXPECT_TRUE(res && res->status == 200) << "round " << round;
        pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        RawConnection stream(mView.port);
        stream.send("GET /events?token=" + mView.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(stream.statusLine(5000ms), "HTTP/1.1 200 OK") << "round " << round;
        streamMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        EXPECT_EQ(getState(5000ms), 200) << "round " << round;
        stateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    EXPECT_FALSE(page.closedByServer()) << "the open page's stream was ended";
    const double seconds = std::chrono::duration<double>(Clock::now() - cpuFrom).count();
    const double cpu = static_cast<double>(cpuTicks(mSim->pid()) - cpuBefore) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    stop = true;
    neighbour.join();
    auto slowest = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
    Usage u = usageOf(mSim->pid());
    std::printf("[ figures  ] neighbour renewing 64 connections and 16 read streams (%zu renewals): "
                "the browser's page slowest %.1f ms, stream %.1f ms, state %.1f ms in 10 rounds; "
                "service %.0f%% of a processor, %s\n",
                renewed.load(), slowest(pageMs), slowest(streamMs), slowest(stateMs), cpu * 100,
                describe(u).c_str());
    EXPECT_LE(u.threads, static_cast<long>(nimbrel_sim::kMaxConnections) + 40);
}

// Before, a connect that found no thread to make ended the service
// (std::system_error, uncaught), and then was refused. A client needs no
// thread of its own now: the connect is answered, and a delivery that finds
// no courier thread says so once and waits. Here the service's address
// space is cut so that no thread stack fits.
TEST_F(SimAttackTest, AClientNeedsNoThreadAndADeliveryWithoutOneWaits) {
    if (nimbrel_test::kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
    // Under qemu user-mode the limit binds the emulator, whose guest memory
    // is reserved already.
    if (std::getenv("NIMBREL_TEST_EMULATED") != nullptr) {
        GTEST_SKIP() << "under qemu user-mode emulation the address-space limit binds the emulator, "
                        "whose guest memory is reserved already, not the service's threads";
    }
    const pid_t pid = mSim->pid();
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0);
    // Room for small allocations, none for a courier's 1 MiB stack (no
    // courier runs yet: the long-lived client's events go back on its call).
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(usageOf(pid).virtualKiB + 512) * 1024;
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
    sp<INimbrel> taken = mService->connect(new QuietClient());
    EXPECT_NE(taken, nullptr);
    mGood->LoadPage("http://still-served.example/", 4);
    // The service lives and serves the client it had.
    EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
        return l.find("uri=\"http://still-served.example/\"") != std::string::npos;
    })) << mSim->transcript();
    EXPECT_TRUE(mSim->waitFor([](const std::string& l) {
        return l.rfind("error courier", 0) == 0 &&
               l.find("error=\"no thread for deliveries: ") != std::string::npos;
    })) << mSim->transcript();
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &old, nullptr), 0);
    sp<INimbrel> later = mService->connect(new QuietClient());
    EXPECT_NE(later, nullptr);
    if (later != nullptr) later->disconnect();
    if (taken != nullptr) taken->disconnect();
}

}  // namespace
}  // namespace nimbrel_e2e
