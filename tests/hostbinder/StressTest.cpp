// The host binder under pressure: objects raced between two processes while
// proxies drop, and a peer that never reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <array>
#include <cstring>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Greeting.h"
#include "Os.h"
#include "Protocol.h"
#include "TestBinders.h"

using namespace android;
using namespace hbtest;
using namespace nimbrel_test;

namespace {

// Made in each process, with ids 0 to 31 in the test and 1000 to 1031 in the peer, so 64 objects
// take part.
constexpr int kObjectsPerSide = 32;
constexpr int kThreadsPerSide = 4;
// Rounds of this side before both stop: enough for every object to change
// hands many times over, however slow the machine.
constexpr long kRaceRounds = 20000;
// mMagic holds this from construction until the destructor writes 0; both valid() and the
// destructor compare against it.
constexpr uint32_t kMagic = 0x51ab1e00;

// The values run on from 60, so MEET is 61, STOP 62 and LIVE_COUNT 63. They must stay between
// FIRST_CALL_TRANSACTION and LAST_CALL_TRANSACTION, because FnBinder hands only that range to its
// function.
enum : uint32_t {
    BOUNCE = 60,  // binder -> keeps it in a slot, answers with a binder of its own slots
    MEET,         // binder (the other side's table) -> starts racing back
    STOP,         // -> stops the racing threads and drops everything
    LIVE_COUNT,   // -> int32 objects alive, int32 destroyed twice, int32 bad reads
};

// An object of the race: it must never be seen after its destruction.
class RaceObject : public BBinder {
public:
    explicit RaceObject(int id) : mId(id) { sLive++; }
    // A second run on the same object finds the magic already gone and counts in sTwice.
    ~RaceObject() override {
        if (mMagic != kMagic) sTwice++;
        mMagic = 0;
        sLive--;
    }
    bool valid() const { return mMagic == kMagic; }
    // Statics are per process: the test reads its own directly and has to ask for the peer's with
    // LIVE_COUNT.
    static std::atomic<int> sLive;
    static std::atomic<int> sTwice;

private:
    int mId;
    uint32_t mMagic = kMagic;
};
std::atomic<int> RaceObject::sLive{0};
std::atomic<int> RaceObject::sTwice{0};

// Counts binders that reached put() null, or as a local object whose magic was wrong.
std::atomic<int> sBadReads{0};

// Slots of binders this side holds, mixed local objects and proxies.
class Table {
public:
    explicit Table(uint64_t seed) : mRandom(seed) {}
    // Checks a binder that has just arrived, then lets it replace a random slot. The reference the
    // slot held before goes away here, which may be the last one to that object or proxy.
    void put(const sp<IBinder>& b) {
        if (b == nullptr) {
            sBadReads++;
            return;
        }
        // localBinder() is non-null only for an object of this process. The cast relies on BOUNCE
        // carrying nothing but what pick() returns, so every local binder here is a RaceObject.
        if (BBinder* local = b->localBinder()) {
            if (!static_cast<RaceObject*>(local)->valid()) sBadReads++;
        }
        std::lock_guard<std::mutex> lock(mLock);
        mSlots[mRandom() % mSlots.size()] = b;
    }
    // Returns a copy made under the lock, so the caller's reference outlasts another thread
    // clearing the slot. After eight empty slots it falls back to an own object, as it must at the
    // start when all 24 are empty. mOwn may not be empty then, or the modulo divides by zero: no
    // pick() may follow clear().
    sp<IBinder> pick() {
        std::lock_guard<std::mutex> lock(mLock);
        for (int tries = 0; tries < 8; ++tries) {
            auto& slot = mSlots[mRandom() % mSlots.size()];
            if (slot != nullptr) return slot;
        }
        return mOwn[mRandom() % mOwn.size()];
    }
    void dropSome() {
        std::lock_guard<std::mutex> lock(mLock);
        mSlots[mRandom() % mSlots.size()].clear();
    }
    // Takes no lock, which holds because Side calls it in its constructor, before any other thread
    // can reach the table.
    void own(std::vector<sp<IBinder>> objects) { mOwn = std::move(objects); }
    void clear() {
        // Declared outside the locked block so that the references are released after mLock is,
        // and no destructor runs under it.
        std::vector<sp<IBinder>> doomed;
        {
            std::lock_guard<std::mutex> lock(mLock);
            for (auto& s : mSlots) doomed.push_back(std::move(s));
            for (auto& s : mOwn) doomed.push_back(std::move(s));
            mSlots = {};
            mOwn.clear();
        }
    }

private:
    std::mutex mLock;
    // Also guarded by mLock: racing threads and pool threads draw from it, and a generator's state
    // can't be advanced by two threads at once.
    std::mt19937_64 mRandom;
    // Fewer slots than the 64 objects in play, so arrivals keep pushing others out and references
    // drop all the time.
    std::array<sp<IBinder>, 24> mSlots;
    std::vector<sp<IBinder>> mOwn;
};

// One side: a table object that answers BOUNCE, and racing threads.
class Side {
public:
    explicit Side(uint64_t seed, int firstId) : mTable(seed) {
        std::vector<sp<IBinder>> own;
        for (int i = 0; i < kObjectsPerSide; ++i) own.push_back(new RaceObject(firstId + i));
        mTable.own(std::move(own));
        // The function captures a bare this, so the Side must outlive every call that can still
        // arrive on its endpoint.
        mEndpoint = new FnBinder([this](uint32_t code, const Parcel& data, Parcel* reply) {
            return onCall(code, data, reply);
        });
    }

    sp<IBinder> endpoint() const { return mEndpoint; }

    void race(const sp<IBinder>& other) {
        // Set before the threads start, since a thread that saw false would leave its loop at
        // once.
        mRunning = true;
        for (int t = 0; t < kThreadsPerSide; ++t) {
            mThreads.emplace_back([this, other, t] {
                // Gives each thread its own fixed sequence: seeds 1, 7920, 15839 and 23758 for t
                // from 0 to 3.
                std::mt19937 random(t * 7919 + 1);
                while (mRunning) {
                    Parcel data, reply;
                    data.writeStrongBinder(mTable.pick());
                    // A failed call is counted but is not a round. The thread goes on, and the
                    // test's wait ends at the first failure it sees.
                    if (other->transact(BOUNCE, data, &reply) != NO_ERROR) {
                        mFailures++;
                        continue;
                    }
                    mTable.put(reply.readStrongBinder());
                    // In about one round of three a further slot is emptied, so proxies also die
                    // without being replaced.
                    if (random() % 3 == 0) mTable.dropSome();
                    mRounds++;
                }
            });
        }
    }

    // Stops this side's callers; its table still answers the other side.
    void stop() {
        // Each thread finishes the round it is in, so the other side must still be answering or
        // the join could wait on an open call.
        mRunning = false;
        for (auto& t : mThreads) t.join();
        mThreads.clear();
    }

    void clear() {
        mTable.clear();
        // Reference releases are queued per thread until it next talks to the driver side.
        // Flushing sends them now, so the other process can destroy its objects without waiting
        // for this thread's next call.
        IPCThreadState::self()->flushCommands();
    }

    long rounds() const { return mRounds.load(); }
    long failures() const { return mFailures.load(); }
    // Only the peer sets these two; a Side without them answers MEET and STOP with NO_ERROR and
    // does nothing.
    std::function<void(const sp<IBinder>&)> onMeet;
    std::function<void()> onStop;

private:
    status_t onCall(uint32_t code, const Parcel& data, Parcel* reply) {
        switch (code) {
            case BOUNCE:
                // Stored before the pick, so the answer can be the very binder that just came in,
                // going straight back to its sender.
                mTable.put(data.readStrongBinder());
                reply->writeStrongBinder(mTable.pick());
                return NO_ERROR;
            case MEET:
                // race() only launches threads, so the caller gets its reply while the racing goes
                // on.
                if (onMeet) onMeet(data.readStrongBinder());
                return NO_ERROR;
            case STOP:
                if (onStop) onStop();
                return NO_ERROR;
            case LIVE_COUNT:
                // The test reads the three numbers back in this order.
                reply->writeInt32(RaceObject::sLive.load());
                reply->writeInt32(RaceObject::sTwice.load());
                reply->writeInt32(sBadReads.load());
                return NO_ERROR;
            default:
                return UNKNOWN_TRANSACTION;
        }
    }

    Table mTable;
    sp<IBinder> mEndpoint;
    std::atomic<bool> mRunning{false};
    std::vector<std::thread> mThreads;
    std::atomic<long> mRounds{0};
    std::atomic<long> mFailures{0};
};

}  // namespace

NIMBREL_PEER_ROLE(race_peer) {
    // 4 * 2 + 2 = 10 threads, well above the 4 calls that the other side's racing threads can have
    // open at once.
    ProcessState::self()->setThreadPoolMaxThreadCount(kThreadsPerSide * 2 + 2);
    // Never destroyed: pool threads may still be inside when the peer exits.
    auto* side = new Side(12345, 1000);
    // Both handlers are in place before addService publishes the endpoint, so no MEET or STOP can
    // find them empty.
    side->onMeet = [side](const sp<IBinder>& b) { side->race(b); };
    side->onStop = [side] {
        // Stopping from a pool thread while racing threads still call out.
        std::thread([side] {
            // Both steps run on the one helper thread, because flushCommands() flushes only the
            // calling thread's queue and the releases of clear() are queued there. The join holds
            // back the STOP reply until all this is done.
            side->stop();
            side->clear();
        }).join();
    };
    if (defaultServiceManager()->addService(String16("hbtest.race"), side->endpoint()) != NO_ERROR) {
        return 3;
    }
    ProcessState::self()->startThreadPool();
    ready();
    // Any message ends the role; the time limit keeps a peer whose test has died from staying
    // forever.
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

TEST(StressTest, ObjectsRacedBetweenTwoProcessesAreDestroyedOnceAndNeverEarly) {
    Hub hub;
    ASSERT_TRUE(hub.start());
    ProcessState::self()->setThreadPoolMaxThreadCount(kThreadsPerSide * 2 + 2);
    ProcessState::self()->startThreadPool();
    Peer peer = Peer::spawn("race_peer");
    ASSERT_TRUE(peer.waitReady());
    sp<IBinder> remote = waitForService("hbtest.race");
    ASSERT_NE(remote, nullptr);
    {
        Side side(777, 0);
        {
            // Scoped so that the parcel's reference to the endpoint is gone before the race
            // begins.
            Parcel data, reply;
            data.writeStrongBinder(side.endpoint());
            ASSERT_EQ(remote->transact(MEET, data, &reply), NO_ERROR);
        }
        side.race(remote);
        const auto start = std::chrono::steady_clock::now();
        // Ends at 20000 rounds or at the first failure, so a broken race doesn't use up the 120
        // seconds.
        EXPECT_TRUE(waitUntil([&] { return side.rounds() >= kRaceRounds || side.failures() > 0; },
                              std::chrono::seconds(120)))
            << "only " << side.rounds() << " rounds";
        // Both sides stop calling before either lets go of its objects.
        side.stop();
        Parcel data, reply;
        ASSERT_EQ(remote->transact(STOP, data, &reply), NO_ERROR);
        // Only now is the peer known to have stopped calling. Clearing earlier would leave pick()
        // with an empty mOwn while BOUNCE calls still came in.
        side.clear();
        std::printf("race: %d objects, %d threads, %ld rounds here in %lld ms\n",
                    2 * kObjectsPerSide, 2 * kThreadsPerSide, side.rounds(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        EXPECT_EQ(side.failures(), 0);
    }
    // Leaving the block released the Side's endpoint and the parcels after the flush in clear(),
    // so this thread flushes once more.
    IPCThreadState::self()->flushCommands();
    // Polled, as the last references are given up by the other process and that news arrives some
    // time later.
    EXPECT_TRUE(waitUntil([] { return RaceObject::sLive.load() == 0; }, std::chrono::seconds(10)))
        << RaceObject::sLive.load() << " objects of this side still alive";
    // A -1 left in the failure text means that no LIVE_COUNT call was ever answered.
    int32_t remoteLive = -1, remoteTwice = -1, remoteBad = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            Parcel data, reply;
            if (remote->transact(LIVE_COUNT, data, &reply) != NO_ERROR) return false;
            remoteLive = reply.readInt32();
            remoteTwice = reply.readInt32();
            remoteBad = reply.readInt32();
            return remoteLive == 0;
        },
        std::chrono::seconds(10)))
        << remoteLive << " objects of the peer still alive";
    EXPECT_EQ(RaceObject::sTwice.load(), 0);
    EXPECT_EQ(sBadReads.load(), 0) << "a binder arrived null or destroyed";
    EXPECT_EQ(remoteTwice, 0);
    EXPECT_EQ(remoteBad, 0);
    peer.channel().send("quit");
    EXPECT_TRUE(peer.exitedWith(0));
}

// ---- a peer that never reads ----

NIMBREL_PEER_ROLE(echo_service) {
    sp<IBinder> echo = new FnBinder([](uint32_t, const Parcel& data, Parcel* reply) {
        reply->writeInt32(data.readInt32());
        return NO_ERROR;
    });
    if (defaultServiceManager()->addService(String16("hbtest.echo"), echo) != NO_ERROR) return 3;
    // Many names of the longest kind make every listing the silent peer asks for large (60 KiB).
    for (int i = 0; i < 240; ++i) {
        std::string name = "hbtest.echo." + std::to_string(i) + ".";
        name.resize(127, 'n');
        if (defaultServiceManager()->addService(String16(name.c_str()), echo) != NO_ERROR) return 3;
    }
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

// One thread floods the hub with listing requests whose answers nobody reads, while this thread
// keeps calling the echo service. A failed write on the raw socket is taken as the cut-off and
// ends both loops.
TEST(StressTest, PeerThatNeverReadsIsCutOffWhileOthersGoOn) {
    NIMBREL_HUB_ONLY("the hub's flow control over its sockets");
    using namespace hostbinder;
    Hub hub;
    ASSERT_TRUE(hub.start());
    Peer service = Peer::spawn("echo_service");
    ASSERT_TRUE(service.waitReady());
    sp<IBinder> echo = waitForService("hbtest.echo");
    ASSERT_NE(echo, nullptr);

    // The silent peer: a process connection and a thread it never reads.
    int proc = os::connectUnix(hub.socketPath());
    ASSERT_GE(proc, 0);
    Welcome welcome{};
    // Fills in welcome, whose procId ties the second connection to this process.
    ASSERT_EQ(greetAsProcess(proc, 1, 5000, &welcome), 0);
    int thread = os::connectUnix(hub.socketPath());
    // Greeted without waiting for the readiness, which it never reads.
    auto hello = helloThreadFrame(welcome.procId, 1, false);
    ASSERT_EQ(os::writeAll(thread, hello.data(), hello.size()), 0);

    PlainWriter list;
    list.writeInterfaceToken(kServiceManagerDescriptor);
    TxnHeader h{};
    // The same number that helloThreadFrame was given above.
    h.threadNo = 1;
    h.code = IServiceManager::LIST_SERVICES_TRANSACTION;
    h.dataSize = static_cast<uint32_t>(list.data().size());
    auto request = makeFrame(MSG_TRANSACTION, &h, sizeof h, list.data().data(), list.data().size());

    std::atomic<bool> cutOff{false};
    std::thread flood([&] {
        // The cap bounds the flood if the hub never cuts it off, so the join below can return.
        for (int i = 0; i < 100000 && !cutOff; ++i) {
            if (os::writeAll(proc, request.data(), request.size()) != 0) cutOff = true;
        }
    });
    long calls = 0, failures = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Every poll is one echo call that carries its own count, so a reply belonging to
            // another call would show as a mismatch. The reply is read only if the call succeeded.
            Parcel data, reply;
            data.writeInt32(static_cast<int32_t>(calls));
            if (echo->transact(1, data, &reply) != NO_ERROR || reply.readInt32() != calls) failures++;
            calls++;
            return cutOff.load();
        },
        std::chrono::seconds(20)))
        << "the hub never cut off the peer that does not read";
    // Joined before the checks because the thread uses this function's locals by reference.
    flood.join();
    EXPECT_EQ(failures, 0) << "calls between the others stalled or failed";
    EXPECT_GT(calls, 0);
    // One more call after the cut-off shows that the hub still serves the other peers.
    Parcel data, reply;
    data.writeInt32(99);
    EXPECT_EQ(echo->transact(1, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 99);
    os::closeFd(proc);
    os::closeFd(thread);
    service.channel().send("quit");
    EXPECT_TRUE(service.exitedWith(0));
}
