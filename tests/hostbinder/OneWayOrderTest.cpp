// A node's one-way calls, as the platform runs them: one at a time, in the
// order one thread sent them, each after the last one's handler returned;
// two-way calls to the node and calls to other nodes are not held behind
// them. A hub, a service and a client as separate processes (or the
// kernel's driver in their place).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "MultiProcess.h"
#include "TestBinders.h"

using namespace android;
using hbtest::CountedBinder;
using hbtest::waitForService;
using nimbrel_test::Hub;
using nimbrel_test::Peer;
using nimbrel_test::peerChannel;
using nimbrel_test::ready;
using nimbrel_test::statusName;
using nimbrel_test::waitUntil;

namespace {

enum : uint32_t {
    NOTE = IBinder::FIRST_CALL_TRANSACTION,  // (one-way) int32 sequence number, maybe a binder
    HOLD_UP,      // (one-way) runs until LET_GO (at most 60 s)
    AWAIT_OTHER,  // (one-way) runs until the other node has had a NOTE (at most 20 s)
    LET_GO,       // -> int32 1 when a HOLD_UP was running, and lets it go
    SEEN,         // -> int32 NOTEs run, int32 of them out of order, int32 HOLD_UPs running,
                  //    int32 AWAIT_OTHERs that met the other's NOTE, int32 NOTEs whose bytes changed
    NOTE_BYTES,   // (one-way) int32 sequence number, int32 n, n bytes of (seq + i) & 0xff
};

// One node of the service: what its one-way calls did. Never destroyed, as
// pool threads may be inside at exit.
class OrderNode : public BBinder {
public:
    OrderNode* other = nullptr;

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        std::unique_lock<std::mutex> lock(mLock);
        switch (code) {
            case NOTE: {
                if (data.readInt32() != mNotes) ++mOutOfOrder;
                sp<IBinder> carried = data.readStrongBinder();
                ++mNotes;
                mChanged.notify_all();
                return NO_ERROR;
            }
            case NOTE_BYTES: {
                const int32_t seq = data.readInt32();
                if (seq != mNotes) ++mOutOfOrder;
                const int32_t n = data.readInt32();
                const auto* bytes = static_cast<const uint8_t*>(data.readInplace(n));
                bool whole = n > 0 && bytes != nullptr;
                for (int32_t i = 0; whole && i < n; ++i) {
                    whole = bytes[i] == static_cast<uint8_t>(seq + i);
                }
                mAltered += whole ? 0 : 1;
                ++mNotes;
                mChanged.notify_all();
                return NO_ERROR;
            }
            case HOLD_UP:
                ++mHolding;
                mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return mLetGo > 0; });
                if (mLetGo > 0) --mLetGo;
                --mHolding;
                return NO_ERROR;
            case AWAIT_OTHER: {
                lock.unlock();
                bool met = other != nullptr && other->awaitNote(std::chrono::seconds(20));
                lock.lock();
                mMet += met ? 1 : 0;
                return NO_ERROR;
            }
            case LET_GO:
                reply->writeInt32(mHolding > 0 ? 1 : 0);
                ++mLetGo;
                mChanged.notify_all();
                return NO_ERROR;
            case SEEN:
                reply->writeInt32(mNotes);
                reply->writeInt32(mOutOfOrder);
                reply->writeInt32(mHolding);
                reply->writeInt32(mMet);
                return reply->writeInt32(mAltered);
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    bool awaitNote(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, bound, [this] { return mNotes > 0; });
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    int32_t mNotes = 0, mOutOfOrder = 0, mHolding = 0, mLetGo = 0, mMet = 0, mAltered = 0;
};

struct Seen {
    status_t status = UNKNOWN_ERROR;
    int32_t notes = 0, outOfOrder = 0, holding = 0, met = 0, changed = 0;
};

Seen seen(const sp<IBinder>& node) {
    Parcel data, reply;
    Seen s;
    s.status = node->transact(SEEN, data, &reply);
    s.notes = reply.readInt32();
    s.outOfOrder = reply.readInt32();
    s.holding = reply.readInt32();
    s.met = reply.readInt32();
    s.changed = reply.readInt32();
    return s;
}

status_t oneway(const sp<IBinder>& node, uint32_t code, int32_t seq = 0,
                const sp<IBinder>& carried = nullptr) {
    Parcel data;
    data.writeInt32(seq);
    if (carried != nullptr) data.writeStrongBinder(carried);
    return node->transact(code, data, nullptr, IBinder::FLAG_ONEWAY);
}

class OneWayOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHub.start()) << mHub.log();
        // The client's pool: the service lets go of carried objects through it.
        ProcessState::self()->startThreadPool();
        mService = Peer::spawn("oneway_order_service");
        ASSERT_TRUE(mService.waitReady());
        mA = waitForService("oneway.a");
        mB = waitForService("oneway.b");
        ASSERT_NE(mA, nullptr);
        ASSERT_NE(mB, nullptr);
    }

    void TearDown() override {
        if (mService.pid() > 0 && !mKilled) {
            mService.channel().send("quit");
            EXPECT_TRUE(mService.exitedWith(0));
        }
    }

    // The node's HOLD_UP runs: its two-way SEEN is served meanwhile.
    bool holding(const sp<IBinder>& node) {
        return waitUntil([&] { return seen(node).holding == 1; }, std::chrono::seconds(20));
    }

    Hub mHub;
    Peer mService;
    bool mKilled = false;
    sp<IBinder> mA, mB;
};

}  // namespace

NIMBREL_PEER_ROLE(oneway_order_service) {
    auto* a = new OrderNode();
    auto* b = new OrderNode();
    a->other = b;
    b->other = a;
    sp<IBinder> keepA = a, keepB = b;
    auto* sm = defaultServiceManager().get();
    if (sm->addService(String16("oneway.a"), keepA) != NO_ERROR) return 3;
    if (sm->addService(String16("oneway.b"), keepB) != NO_ERROR) return 3;
    peerChannel();  // made before the pool threads
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

TEST_F(OneWayOrderTest, AFloodFromOneThreadRunsInOrderBehindASlowOneWhileTwoWayCallsAreServed) {
    constexpr int kCalls = 2000;
    ASSERT_EQ(oneway(mA, HOLD_UP), NO_ERROR);
    ASSERT_TRUE(holding(mA)) << "a two-way call waited behind a one-way handler";
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(oneway(mA, NOTE, i), NO_ERROR) << i;
    // Held behind the one that runs, and the node still answers.
    Seen during = seen(mA);
    ASSERT_EQ(during.status, NO_ERROR) << statusName(during.status);
    EXPECT_EQ(during.notes, 0) << "one-way calls ran beside the node's running one";
    EXPECT_EQ(during.holding, 1);
    Parcel data, reply;
    ASSERT_EQ(mA->transact(LET_GO, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 1);
    Seen after;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = seen(mA);
            return after.status != NO_ERROR || after.notes == kCalls;
        },
        std::chrono::seconds(60)))
        << after.notes << " of " << kCalls << " ran";
    EXPECT_EQ(after.notes, kCalls);
    EXPECT_EQ(after.outOfOrder, 0) << "of " << kCalls << " one-way calls";
}

// A held call outlives the read that brought it: large ones, whose bytes the
// hub would otherwise forward from where it read them, arrive whole.
TEST_F(OneWayOrderTest, LargeOneWayCallsHeldBehindASlowOneArriveWhole) {
    constexpr int32_t kSizes[] = {8 * 1024, 70 * 1024, 8 * 1024, 70 * 1024, 8 * 1024, 70 * 1024};
    constexpr int kCalls = sizeof kSizes / sizeof kSizes[0];
    ASSERT_EQ(oneway(mA, HOLD_UP), NO_ERROR);
    ASSERT_TRUE(holding(mA));
    for (int i = 0; i < kCalls; ++i) {
        Parcel data;
        data.writeInt32(i);
        data.writeInt32(kSizes[i]);
        auto* bytes = static_cast<uint8_t*>(data.writeInplace(kSizes[i]));
        ASSERT_NE(bytes, nullptr);
        for (int32_t b = 0; b < kSizes[i]; ++b) bytes[b] = static_cast<uint8_t>(i + b);
        ASSERT_EQ(mA->transact(NOTE_BYTES, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR) << i;
    }
    // Other traffic on the hub meanwhile, so what it read those calls into is used again.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(seen(mB).status, NO_ERROR);
    Parcel data, reply;
    ASSERT_EQ(mA->transact(LET_GO, data, &reply), NO_ERROR);
    Seen after;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = seen(mA);
            return after.status != NO_ERROR || after.notes == kCalls;
        },
        std::chrono::seconds(30)))
        << after.notes << " of " << kCalls << " ran";
    EXPECT_EQ(after.notes, kCalls);
    EXPECT_EQ(after.outOfOrder, 0);
    EXPECT_EQ(after.changed, 0) << "of " << kCalls << " calls arrived changed";
}

TEST_F(OneWayOrderTest, TwoNodesOneWayCallsRunAtOnce) {
    // A's one-way call runs until B's has run: held behind A's, B's never would.
    ASSERT_EQ(oneway(mA, AWAIT_OTHER), NO_ERROR);
    ASSERT_EQ(oneway(mA, NOTE, 0), NO_ERROR);
    ASSERT_EQ(oneway(mB, NOTE, 0), NO_ERROR);
    Seen a;
    EXPECT_TRUE(waitUntil(
        [&] {
            a = seen(mA);
            return a.status != NO_ERROR || a.notes == 1;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(a.met, 1) << "B's one-way call waited for A's";
    EXPECT_EQ(a.notes, 1);
    EXPECT_EQ(a.outOfOrder, 0) << "A's second one-way call ran beside its first";
    EXPECT_EQ(seen(mB).notes, 1);
}

TEST_F(OneWayOrderTest, AServiceKilledWithOneWayCallsQueuedLetsGoOfAllTheyCarried) {
    constexpr int kCalls = 200;
    const int before = CountedBinder::sDestroyed.load();
    ASSERT_EQ(oneway(mA, HOLD_UP), NO_ERROR);
    ASSERT_TRUE(holding(mA));
    // Each queued call holds an object of ours, held nowhere else.
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(oneway(mA, NOTE, i, new CountedBinder()), NO_ERROR) << i;
    }
    EXPECT_EQ(seen(mA).notes, 0);
    EXPECT_EQ(CountedBinder::sDestroyed.load(), before) << "let go while queued";
    mService.kill(SIGKILL);
    mKilled = true;
    ASSERT_TRUE(mService.wait().has_value());
    EXPECT_TRUE(waitUntil([&] { return CountedBinder::sDestroyed.load() == before + kCalls; },
                          std::chrono::seconds(30)))
        << CountedBinder::sDestroyed.load() - before << " of " << kCalls << " let go";
    // The node is dead, and a new service is served in order from the start.
    Parcel data, reply;
    EXPECT_EQ(mA->transact(SEEN, data, &reply), DEAD_OBJECT);
    Peer again = Peer::spawn("oneway_order_service");
    ASSERT_TRUE(again.waitReady());
    sp<IBinder> a;
    ASSERT_TRUE(waitUntil([&] {
        a = defaultServiceManager()->checkService(String16("oneway.a"));
        return a != nullptr && a != mA;
    }, std::chrono::seconds(20)));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(oneway(a, NOTE, i), NO_ERROR) << i;
    Seen s;
    EXPECT_TRUE(waitUntil([&] {
        s = seen(a);
        return s.status != NO_ERROR || s.notes == 100;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(s.notes, 100);
    EXPECT_EQ(s.outOfOrder, 0);
    again.channel().send("quit");
    EXPECT_TRUE(again.exitedWith(0));
}
