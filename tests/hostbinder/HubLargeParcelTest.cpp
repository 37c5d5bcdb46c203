// Large parcels through the hub alone (no lanes), between real processes:
// they cross intact either way up to the largest a transaction carries, with
// objects (translated) and without (sent on as they came), and a process
// sending them without pause does not keep another client's small calls
// from being served.
#include <gtest/gtest.h>

#include <MultiProcess.h>
#include <algorithm>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Protocol.h"
#include "TestBinders.h"

using namespace android;
using namespace hbtest;
using namespace nimbrel_test;

namespace {

constexpr const char* kServiceName = "hbtest.large";
// Where a flood of large calls goes: its own process, so that a queue it
// fills refuses no call of the other's.
constexpr const char* kSinkName = "hbtest.large.sink";

enum : uint32_t {
    // int32 size, int32 seed, [binder], size bytes of pattern(seed) ->
    // int32 1 when the bytes were the pattern, [the binder back], then
    // `size` bytes of pattern(seed + 1)
    ECHO_LARGE = IBinder::FIRST_CALL_TRANSACTION,
    SMALL,  // int32 v -> int32 v + 1
};

uint8_t patternAt(uint32_t seed, size_t i) {
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
}

void writePattern(Parcel* p, uint32_t seed, size_t size) {
    auto* at = static_cast<uint8_t*>(p->writeInplace(size));
    ASSERT_NE(at, nullptr);
    for (size_t i = 0; i < size; ++i) at[i] = patternAt(seed, i);
}

// The first byte that is not the pattern, or `size` when all are.
size_t firstWrongByte(const uint8_t* at, uint32_t seed, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (at[i] != patternAt(seed, i)) return i;
    }
    return size;
}

status_t largeHandler(uint32_t code, const Parcel& data, Parcel* reply) {
    if (code == SMALL) {
        reply->writeInt32(data.readInt32() + 1);
        return NO_ERROR;
    }
    if (code != ECHO_LARGE) return UNKNOWN_TRANSACTION;
    const int32_t size = data.readInt32();
    const int32_t seed = data.readInt32();
    const bool withBinder = data.readInt32() != 0;
    sp<IBinder> binder = withBinder ? data.readStrongBinder() : nullptr;
    if (size < 0) return BAD_VALUE;
    const auto* bytes = static_cast<const uint8_t*>(data.readInplace(static_cast<size_t>(size)));
    const bool intact = bytes != nullptr && (!withBinder || binder != nullptr) &&
                        firstWrongByte(bytes, static_cast<uint32_t>(seed),
                                       static_cast<size_t>(size)) == static_cast<size_t>(size);
    reply->writeInt32(intact ? 1 : 0);
    reply->writeInt32(withBinder ? 1 : 0);
    if (withBinder) reply->writeStrongBinder(binder);
    // The reply as large as the call, within the largest a reply carries.
    const size_t room = hostbinder::kMaxTransactionData - reply->dataSize();
    const size_t back = std::min(static_cast<size_t>(size), room & ~size_t{3});
    reply->writeInt32(static_cast<int32_t>(back));
    auto* at = static_cast<uint8_t*>(reply->writeInplace(back));
    if (at == nullptr) return NO_MEMORY;
    for (size_t i = 0; i < back; ++i) at[i] = patternAt(static_cast<uint32_t>(seed) + 1, i);
    return NO_ERROR;
}

// A parcel for ECHO_LARGE of `size` pattern bytes, or (size 0) as many as
// make the parcel the largest a transaction carries.
void largeCall(Parcel* data, size_t size, uint32_t seed, const sp<IBinder>& binder) {
    data->writeInt32(0);
    data->writeInt32(static_cast<int32_t>(seed));
    data->writeInt32(binder != nullptr ? 1 : 0);
    if (binder != nullptr) data->writeStrongBinder(binder);
    if (size == 0) size = hostbinder::kMaxTransactionData - data->dataSize();
    data->setDataPosition(0);
    data->writeInt32(static_cast<int32_t>(size));
    data->setDataPosition(data->dataSize());
    writePattern(data, seed, size);
}

}  // namespace

// args: [the name it publishes]
NIMBREL_PEER_ROLE(large_service) {
    sp<IBinder> service = new FnBinder(largeHandler, String16("hbtest.ILarge"));
    const String16 name(args.empty() ? kServiceName : args[0].c_str());
    if (defaultServiceManager()->addService(name, service) != NO_ERROR) return 3;
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

// args: threads. Sends the largest parcels from that many threads until told
// to stop, then says how many calls it made and how many came back with
// the bytes changed.
// Every other thread sends one-way calls, which wait for nothing: its
// process connection is never empty for long.
NIMBREL_PEER_ROLE(large_sender) {
    sp<IBinder> service = waitForService(kSinkName);
    if (service == nullptr) return 3;
    ProcessState::self()->startThreadPool();
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    const int count = args.empty() ? 4 : std::stoi(args[0]);
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            const bool oneway = t % 2 == 1;
            while (!stop.load()) {
                Parcel data, reply;
                largeCall(&data, 0, static_cast<uint32_t>(t), nullptr);
                const status_t err = service->transact(ECHO_LARGE, data, &reply,
                                                       oneway ? IBinder::FLAG_ONEWAY : 0);
                // A call the sink's full queue refuses is no wrong one.
                if (err == NO_ERROR && !oneway && reply.readInt32() != 1) wrong++;
                calls++;
            }
        });
    }
    ready();
    peerChannel().recv(std::chrono::minutes(2));
    stop = true;
    for (auto& thread : threads) thread.join();
    peerChannel().send(std::to_string(calls.load()) + " " + std::to_string(wrong.load()));
    peerChannel().recv(std::chrono::seconds(30));
    return 0;
}

class HubLargeParcelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHub.start({"--no-lanes"}));
        mService = Peer::spawn("large_service");
        ASSERT_TRUE(mService.waitReady());
        mBinder = waitForService(kServiceName);
        ASSERT_NE(mBinder, nullptr);
    }

    void TearDown() override {
        if (mService.pid() > 0) {
            mService.channel().send("quit");
            EXPECT_TRUE(mService.exitedWith(0));
        }
    }

    Hub mHub;
    Peer mService;
    sp<IBinder> mBinder;
};

struct LargeCase {
    const char* name;
    size_t size;  // 0: the largest a transaction carries
    bool withBinder;
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class HubLargeParcelCases : public HubLargeParcelTest,
                            public ::testing::WithParamInterface<LargeCase> {};

// Each size twice in a row: the second reads into what the first left.
TEST_P(HubLargeParcelCases, CrossesIntactBothWays) {
    const LargeCase& c = GetParam();
    sp<IBinder> local = c.withBinder ? sp<IBinder>(new BBinder()) : nullptr;
    for (uint32_t seed : {3u, 4u}) {
        Parcel data, reply;
        largeCall(&data, c.size, seed, local);
        if (c.size == 0) {
            ASSERT_EQ(data.dataSize(), hostbinder::kMaxTransactionData);
        }
        ASSERT_EQ(mBinder->transact(ECHO_LARGE, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 1) << "the service saw the bytes changed";
        ASSERT_EQ(reply.readInt32(), c.withBinder ? 1 : 0);
        if (c.withBinder) {
            EXPECT_EQ(reply.readStrongBinder(), local) << "the binder back";
        }
        const int32_t back = reply.readInt32();
        ASSERT_GT(back, 0);
        const auto* bytes = static_cast<const uint8_t*>(reply.readInplace(static_cast<size_t>(back)));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(firstWrongByte(bytes, seed + 1, static_cast<size_t>(back)),
                  static_cast<size_t>(back))
            << "first byte changed in the reply";
        if (c.size != 0) {
            EXPECT_EQ(static_cast<size_t>(back), c.size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubLargeParcelCases,
    ::testing::Values(LargeCase{"Small", 100, false},
                      LargeCase{"AtTheInPlaceSize", 4096, false},
                      LargeCase{"SixtyFourKiB", 64 * 1024, false},
                      LargeCase{"OddSize", 300001, false},
                      LargeCase{"Largest", 0, false},
                      LargeCase{"SixtyFourKiBWithABinder", 64 * 1024, true},
                      LargeCase{"LargestWithABinder", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A process sending the largest parcels to another service from four
// threads without pause, while this one makes small calls: each is
// answered, none waits for the flood to end, and the flood's two-way calls
// come back intact.
TEST_F(HubLargeParcelTest, SmallCallsAreServedBesideAFloodOfLargeOnes) {
    Peer sink = Peer::spawn("large_service", {kSinkName});
    ASSERT_TRUE(sink.waitReady());
    Peer sender = Peer::spawn("large_sender", {"4"});
    ASSERT_TRUE(sender.waitReady(20000ms));
    std::atomic<int> answered{0};
    std::atomic<bool> failed{false};
    std::thread small([&] {
        while (answered.load() < 200) {
            Parcel data, reply;
            data.writeInt32(answered.load());
            if (mBinder->transact(SMALL, data, &reply) != NO_ERROR ||
                reply.readInt32() != answered.load() + 1) {
                failed = true;
                return;
            }
            answered++;
        }
    });
    // Counted while the flood goes on; stopping it afterwards lets a small
    // call that is stuck behind it finish.
    waitUntil([&] { return answered.load() >= 200 || failed.load(); }, 60000ms);
    const int beside = answered.load();
    ASSERT_TRUE(sender.channel().send("stop"));
    small.join();
    auto tally = sender.channel().recv(60000ms);
    sender.channel().send("quit");
    EXPECT_TRUE(sender.exitedWith(0));
    sink.channel().send("quit");
    EXPECT_TRUE(sink.exitedWith(0));
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(beside, 200) << "small calls answered while the flood went on";
    ASSERT_TRUE(tally.has_value());
    std::printf("beside the flood (calls, wrong): %s; small calls answered: %d\n", tally->c_str(),
                beside);
    EXPECT_GT(std::stoi(*tally), 0) << "the flood made no call";
    EXPECT_EQ(tally->substr(tally->find(' ') + 1), "0") << "large calls that came back wrong";
}

// A service stopped while the largest calls come for it: its one pool
// thread gets the first, the others wait in the hub (without objects, in
// the buffers they were read into, taken from the caller's reader; with
// objects, as translated copies), and once the service runs again each call
// arrives whole and is answered.
TEST_F(HubLargeParcelTest, LargestCallsToAStoppedServiceArriveWholeOnceItRuns) {
    for (bool withBinder : {false, true}) {
        SCOPED_TRACE(withBinder ? "with a binder" : "without objects");
        sp<IBinder> local = withBinder ? sp<IBinder>(new BBinder()) : nullptr;
        ASSERT_EQ(::kill(mService.pid(), SIGSTOP), 0);
        constexpr int kCalls = 3;
        std::atomic<int> intact{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCalls; ++i) {
            callers.emplace_back([&, i] {
                Parcel data, reply;
                largeCall(&data, 0, 10u + static_cast<uint32_t>(i), local);
                if (mBinder->transact(ECHO_LARGE, data, &reply) == NO_ERROR &&
                    reply.readInt32() == 1) {
                    intact++;
                }
            });
        }
        // Time for the calls to reach the hub and fill the stopped service's socket.
        waitUntil([] { return false; }, 300ms);
        ASSERT_EQ(::kill(mService.pid(), SIGCONT), 0);
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(intact.load(), kCalls) << "calls answered with their bytes intact";
    }
}
