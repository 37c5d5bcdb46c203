// Lifetimes and death across real processes: counted references keep a sent
// object alive exactly as long as a remote proxy names it; kill -9 of a
// service and of the hub notifies each linked recipient once, on a pool
// thread, and nothing hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TestBinders.h"

using namespace android;
using namespace hbtest;
using namespace nimbrel_test;

namespace {

constexpr const char* kVictim = "hbtest.victim";

enum : uint32_t {
    BLOCK = 50,      // tells the test it is inside, then waits
    KEEP,            // binder -> holds it
    LET_GO,          // drops what KEEP held
    GIVE,            // -> a new CountedBinder of the service
    LIVE,            // -> int32 CountedBinder::sLive in the service
    NOP,
};

// Never destroyed: pool threads may still use it as the peer exits.
sp<IBinder>& sKept = *new sp<IBinder>;

status_t victimHandler(uint32_t code, const Parcel& data, Parcel* reply) {
    switch (code) {
        case BLOCK:
            peerChannel().send("blocked");
            std::this_thread::sleep_for(std::chrono::seconds(30));
            return NO_ERROR;
        case KEEP:
            sKept = data.readStrongBinder();
            return sKept != nullptr ? NO_ERROR : BAD_VALUE;
        case LET_GO:
            sKept.clear();
            IPCThreadState::self()->flushCommands();
            return NO_ERROR;
        case GIVE:
            reply->writeStrongBinder(new CountedBinder());
            return NO_ERROR;
        case LIVE:
            reply->writeInt32(CountedBinder::sLive.load());
            return NO_ERROR;
        case NOP:
            return NO_ERROR;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

// Records each notice with the thread it ran on.
class Recipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> lock(mLock);
        mThreads.push_back(std::this_thread::get_id());
        mWho = who.unsafe_get();
        mCount++;
    }
    int count() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCount;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreads;
    }
    IBinder* who() {
        std::lock_guard<std::mutex> lock(mLock);
        return mWho;
    }

private:
    std::mutex mLock;
    int mCount = 0;
    IBinder* mWho = nullptr;
    std::vector<std::thread::id> mThreads;
};

status_t call(const sp<IBinder>& binder, uint32_t code, Parcel* reply = nullptr) {
    Parcel data, scratch;
    return binder->transact(code, data, reply ? reply : &scratch);
}

// The threads of a process, as the kernel counts them.
std::set<long> taskIds(pid_t pid) {
    std::set<long> ids;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
    }
    closedir(dir);
    return ids;
}

int32_t remoteLive(const sp<IBinder>& victim) {
    Parcel reply;
    if (call(victim, LIVE, &reply) != NO_ERROR) return -1;
    return reply.readInt32();
}

}  // namespace

// args: [service name]; "register NAME" on the channel registers again,
// "call NAME" calls that service once.
NIMBREL_PEER_ROLE(victim) {
    sp<IBinder> service = new FnBinder(victimHandler, String16("hbtest.IVictim"));
    std::string name = args.empty() ? kVictim : args[0];
    if (defaultServiceManager()->addService(String16(name.c_str()), service) != NO_ERROR) return 3;
    peerChannel();  // made before the pool threads that use it
    ProcessState::self()->startThreadPool();
    ready();
    // Held, so that no release wakes the owner's pool after the call.
    sp<IBinder> called;
    for (;;) {
        auto line = peerChannel().recv(std::chrono::minutes(5));
        if (!line || *line == "quit") return 0;
        if (line->rfind("register ", 0) == 0) {
            status_t err = defaultServiceManager()->addService(String16(line->substr(9).c_str()), service);
            peerChannel().send(err == NO_ERROR ? "registered" : "failed " + statusName(err));
        } else if (line->rfind("call ", 0) == 0) {
            called = defaultServiceManager()->checkService(String16(line->substr(5).c_str()));
            status_t err = called == nullptr ? NAME_NOT_FOUND : call(called, NOP);
            peerChannel().send("called " + statusName(err));
        }
    }
}

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHub.start());
        ProcessState::self()->startThreadPool();
    }

    sp<IBinder> startVictim(Peer* peer, const std::string& name = kVictim) {
        *peer = Peer::spawn("victim", {name});
        EXPECT_TRUE(peer->waitReady());
        return waitForService(name.c_str());
    }

    Hub mHub;
};

TEST_F(LifetimeTest, KilledServiceFailsTheBlockedCallAndNotifiesEachLinkOnce) {
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    sp<Recipient> first = new Recipient, second = new Recipient, unlinked = new Recipient;
    ASSERT_EQ(victim->linkToDeath(first), NO_ERROR);
    ASSERT_EQ(victim->linkToDeath(second, reinterpret_cast<void*>(2)), NO_ERROR);
    ASSERT_EQ(victim->linkToDeath(unlinked), NO_ERROR);
    ASSERT_EQ(victim->unlinkToDeath(unlinked), NO_ERROR);

    std::atomic<status_t> blocked{UNKNOWN_ERROR};
    std::thread::id callerThread;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        callerThread = std::this_thread::get_id();
        blocked = call(victim, BLOCK);
        returned = true;
    });
    ASSERT_TRUE(peer.channel().expect("blocked"));
    peer.kill(9);
    ASSERT_TRUE(peer.wait().has_value());
    EXPECT_TRUE(waitUntil([&] { return returned.load(); })) << "the blocked call hung";
    caller.join();
    EXPECT_EQ(blocked.load(), DEAD_OBJECT) << statusName(blocked.load());

    EXPECT_TRUE(waitUntil([&] { return first->count() == 1 && second->count() == 1; }));
    for (auto& r : {first, second}) {
        ASSERT_EQ(r->threads().size(), 1u);
        EXPECT_NE(r->threads()[0], std::this_thread::get_id());
        EXPECT_NE(r->threads()[0], callerThread);
        EXPECT_EQ(r->who(), victim.get());
    }
    EXPECT_EQ(defaultServiceManager()->checkService(String16(kVictim)), nullptr);
    EXPECT_EQ(call(victim, NOP), DEAD_OBJECT);
    EXPECT_FALSE(victim->isBinderAlive());

    // A link made after the death hears of it at once; the others never again.
    sp<Recipient> late = new Recipient;
    EXPECT_EQ(victim->linkToDeath(late), NO_ERROR);
    EXPECT_TRUE(waitUntil([&] { return late->count() == 1; }));
    ASSERT_EQ(late->threads().size(), 1u);
    EXPECT_NE(late->threads()[0], std::this_thread::get_id());
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
    EXPECT_EQ(unlinked->count(), 0);
}

TEST_F(LifetimeTest, DestroyedRecipientIsSkippedAndLinkingKeepsNothingAlive) {
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    sp<Recipient> kept = new Recipient;
    wp<Recipient> gone;
    {
        sp<Recipient> temporary = new Recipient;
        gone = temporary;
        ASSERT_EQ(victim->linkToDeath(temporary), NO_ERROR);
    }
    EXPECT_EQ(gone.promote(), nullptr) << "the link kept its recipient alive";
    ASSERT_EQ(victim->linkToDeath(kept), NO_ERROR);
    peer.kill(9);
    EXPECT_TRUE(waitUntil([&] { return kept->count() == 1; }));
}

TEST_F(LifetimeTest, SentObjectLivesWhileTheServiceHoldsItsProxy) {
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    int before = CountedBinder::sDestroyed.load();
    {
        sp<IBinder> mine = new CountedBinder();
        Parcel data, reply;
        data.writeStrongBinder(mine);
        ASSERT_EQ(victim->transact(KEEP, data, &reply), NO_ERROR);
    }
    // Several round trips later it is still alive: only the service names it.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(call(victim, NOP), NO_ERROR);
    EXPECT_EQ(CountedBinder::sLive.load(), 1);
    ASSERT_EQ(call(victim, LET_GO), NO_ERROR);
    EXPECT_TRUE(waitUntil([] { return CountedBinder::sLive.load() == 0; }))
        << "released by the service but never destroyed";
    EXPECT_EQ(CountedBinder::sDestroyed.load(), before + 1);

    // And when the holder dies instead.
    {
        sp<IBinder> mine = new CountedBinder();
        Parcel data, reply;
        data.writeStrongBinder(mine);
        ASSERT_EQ(victim->transact(KEEP, data, &reply), NO_ERROR);
    }
    EXPECT_EQ(CountedBinder::sLive.load(), 1);
    peer.kill(9);
    EXPECT_TRUE(waitUntil([] { return CountedBinder::sLive.load() == 0; }))
        << "its holder died but it lives on";
    EXPECT_EQ(CountedBinder::sDestroyed.load(), before + 2);
}

TEST_F(LifetimeTest, DroppedProxyReleasesTheServiceObject) {
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    {
        Parcel reply;
        ASSERT_EQ(call(victim, GIVE, &reply), NO_ERROR);
        sp<IBinder> given = reply.readStrongBinder();
        ASSERT_NE(given, nullptr);
        EXPECT_NE(given->remoteBinder(), nullptr);
        EXPECT_EQ(remoteLive(victim), 1);
        // Each GIVE makes a new object: both live while their proxies do.
        Parcel reply2;
        ASSERT_EQ(call(victim, GIVE, &reply2), NO_ERROR);
        EXPECT_EQ(remoteLive(victim), 2);
    }
    IPCThreadState::self()->flushCommands();
    EXPECT_TRUE(waitUntil([&] { return remoteLive(victim) == 0; }))
        << "the service's objects outlived every proxy";
}

// A name published again with a second object: the service manager lets
// go of the first, which then lives only as long as its owner holds it.
TEST_F(LifetimeTest, AnObjectReplacedUnderItsNameIsReleasedAndDestroyedOnceItsOwnerDropsIt) {
    const String16 name("hbtest.replaced");
    const int destroyedBefore = CountedBinder::sDestroyed.load();
    sp<IBinder> second = new CountedBinder();
    {
        sp<IBinder> first = new CountedBinder();
        ASSERT_EQ(defaultServiceManager()->addService(name, first), NO_ERROR);
        ASSERT_EQ(defaultServiceManager()->checkService(name).get(), first.get());
        ASSERT_EQ(defaultServiceManager()->addService(name, second), NO_ERROR);
        ASSERT_EQ(defaultServiceManager()->checkService(name).get(), second.get());
        // Still held here: the service manager's release alone destroys nothing.
        for (int i = 0; i < 3; ++i) (void)defaultServiceManager()->checkService(name);
        EXPECT_EQ(CountedBinder::sDestroyed.load(), destroyedBefore);
    }
    EXPECT_TRUE(waitUntil([&] { return CountedBinder::sDestroyed.load() == destroyedBefore + 1; }))
        << "the first object outlived its owner's last reference";
    // The name's object is the second, alive.
    EXPECT_EQ(defaultServiceManager()->checkService(name).get(), second.get());
    EXPECT_EQ(CountedBinder::sDestroyed.load(), destroyedBefore + 1);
}

TEST_F(LifetimeTest, HubKilledNotifiesEveryoneAndANewHubServesAgain) {
    NIMBREL_HUB_ONLY("the end of the hub; the kernel's driver does not end under its processes");
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    sp<Recipient> recipient = new Recipient;
    ASSERT_EQ(victim->linkToDeath(recipient), NO_ERROR);
    std::atomic<status_t> blocked{UNKNOWN_ERROR};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        blocked = call(victim, BLOCK);
        returned = true;
    });
    ASSERT_TRUE(peer.channel().expect("blocked"));
    mHub.kill9();
    EXPECT_TRUE(waitUntil([&] { return returned.load(); })) << "a call hung when the hub died";
    caller.join();
    EXPECT_EQ(blocked.load(), DEAD_OBJECT);
    EXPECT_TRUE(waitUntil([&] { return recipient->count() == 1; }));
    EXPECT_EQ(call(victim, NOP), DEAD_OBJECT);
    EXPECT_EQ(defaultServiceManager()->checkService(String16(kVictim)), nullptr);

    ASSERT_TRUE(mHub.start());
    // The old service process reconnects by itself and registers again.
    EXPECT_TRUE(waitUntil([&] {
        peer.channel().send("register hbtest.again");
        return peer.channel().expect("registered", std::chrono::milliseconds(500));
    }));
    sp<IBinder> again = waitForService("hbtest.again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(call(again, NOP), NO_ERROR);
    // And a new service process works as well.
    Peer fresh;
    sp<IBinder> other = startVictim(&fresh, "hbtest.fresh");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(call(other, NOP), NO_ERROR);
    EXPECT_EQ(recipient->count(), 1);
    fresh.channel().send("quit");
    peer.channel().send("quit");
    EXPECT_TRUE(fresh.exitedWith(0));
    EXPECT_TRUE(peer.exitedWith(0));
}

// A recipient linked from inside binderDied hears of the death too, as one
// linked after it does, on either driver.
TEST_F(LifetimeTest, ALinkMadeInsideBinderDiedIsTold) {
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    sp<Recipient> late = new Recipient;
    std::atomic<status_t> lateLink{UNKNOWN_ERROR};
    class Linker : public IBinder::DeathRecipient {
    public:
        Linker(sp<Recipient> late, std::atomic<status_t>* status) : mLate(late), mStatus(status) {}
        void binderDied(const wp<IBinder>& who) override {
            sp<IBinder> dead = who.promote();
            mStatus->store(dead != nullptr ? dead->linkToDeath(mLate) : UNKNOWN_ERROR);
        }

    private:
        sp<Recipient> mLate;
        std::atomic<status_t>* mStatus;
    };
    sp<Linker> linker = new Linker(late, &lateLink);
    ASSERT_EQ(victim->linkToDeath(linker), NO_ERROR);
    peer.kill(9);
    ASSERT_TRUE(peer.wait().has_value());
    ASSERT_TRUE(waitUntil([&] { return lateLink.load() != UNKNOWN_ERROR; })) << "no notice ran";
    EXPECT_EQ(lateLink.load(), NO_ERROR);
    EXPECT_TRUE(waitUntil([&] { return late->count() == 1; }))
        << "the recipient linked inside binderDied was never told";
    EXPECT_EQ(late->who(), victim.get());
}

// A proxy of an earlier hub has no hub to report on it: the process notifies
// itself, and a pool thread that waits on its connection to the new hub must
// still be woken to run the notice.
TEST_F(LifetimeTest, LinkToAProxyOfAnEarlierHubIsNotifiedOnAPoolThread) {
    NIMBREL_HUB_ONLY("proxies of an earlier hub; the driver has no earlier one");
    Peer peer;
    sp<IBinder> victim = startVictim(&peer);
    ASSERT_NE(victim, nullptr);
    sp<Recipient> before = new Recipient;
    ASSERT_EQ(victim->linkToDeath(before), NO_ERROR);
    mHub.kill9();
    ASSERT_TRUE(waitUntil([&] { return before->count() == 1; })) << "the hub's death went unseen";
    ASSERT_TRUE(mHub.start());

    // A service here that the peer calls proves a pool thread is connected
    // to the new hub and back waiting on it.
    static std::atomic<int> served{0};  // the binder may outlive this test's frame
    sp<IBinder> mine = new FnBinder([](uint32_t, const Parcel&, Parcel*) {
        served++;
        return NO_ERROR;
    });
    ASSERT_TRUE(waitUntil([&] {
        return defaultServiceManager()->addService(String16("hbtest.linker"), mine) == NO_ERROR;
    }));
    ASSERT_TRUE(waitUntil([&] {
        peer.channel().send("call hbtest.linker");
        return peer.channel().expect("called " + statusName(NO_ERROR), std::chrono::milliseconds(500));
    }));
    ASSERT_GE(served.load(), 1);

    sp<Recipient> late = new Recipient;
    EXPECT_EQ(victim->linkToDeath(late), NO_ERROR);
    EXPECT_TRUE(waitUntil([&] { return late->count() == 1; })) << "no pool thread ran the notice";
    ASSERT_EQ(late->threads().size(), 1u);
    EXPECT_NE(late->threads()[0], std::this_thread::get_id());
    EXPECT_EQ(late->who(), victim.get());
    EXPECT_FALSE(victim->isBinderAlive());

    // The pool still serves, and neither notice came again.
    peer.channel().send("call hbtest.linker");
    EXPECT_TRUE(peer.channel().expect("called " + statusName(NO_ERROR)));
    EXPECT_EQ(late->count(), 1);
    EXPECT_EQ(before->count(), 1);
    peer.channel().send("quit");
    EXPECT_TRUE(peer.exitedWith(0));
}

// Links to the victim's death from its main thread, without a pool; "pool"
// starts one. Says "died" when the notice runs.
NIMBREL_PEER_ROLE(late_pool) {
    class Teller : public IBinder::DeathRecipient {
        void binderDied(const wp<IBinder>&) override { peerChannel().send("died"); }
    };
    sp<IBinder> victim = defaultServiceManager()->getService(String16(kVictim));
    if (victim == nullptr) return 3;
    sp<Teller> teller = new Teller;
    if (victim->linkToDeath(teller) != NO_ERROR) return 4;
    ready();
    while (auto line = peerChannel().recv(std::chrono::minutes(5))) {
        if (*line == "quit") return 0;
        if (*line == "pool") ProcessState::self()->startThreadPool();
    }
    return 0;
}

// The hub ends while no thread of a process reads from it: the first pool
// thread finds no hub to connect to, and must still tell the process that
// its hub is gone, so that the linked recipients run.
TEST_F(LifetimeTest, AHubThatEndedUnreadIsNoticedByAPoolThreadThatCannotConnect) {
    NIMBREL_HUB_ONLY("the end of the hub; the kernel's driver does not end under its processes");
    Peer victimPeer;
    ASSERT_NE(startVictim(&victimPeer), nullptr);
    Peer linker = Peer::spawn("late_pool");
    ASSERT_TRUE(linker.waitReady());
    mHub.kill9();
    linker.channel().send("pool");
    EXPECT_TRUE(linker.channel().expect("died", std::chrono::seconds(20)))
        << "the linked recipient never ran";
    linker.channel().send("quit");
    EXPECT_TRUE(linker.exitedWith(0));
}

// A service keeps running across a hub's restart: the names it published
// are published again on the new hub, and calls reach it there.
TEST_F(LifetimeTest, ANewHubServesTheNamesThatRunningServicesPublishedBefore) {
    Peer peer;
    ASSERT_NE(startVictim(&peer), nullptr);
    peer.channel().send("register hbtest.second");
    ASSERT_TRUE(peer.channel().expect("registered"));
    mHub.kill9();
    ASSERT_TRUE(mHub.start());

    sp<IBinder> victim, second;
    EXPECT_TRUE(waitUntil([&] {
        victim = defaultServiceManager()->checkService(String16(kVictim));
        second = defaultServiceManager()->checkService(String16("hbtest.second"));
        return victim != nullptr && second != nullptr;
    }, std::chrono::seconds(20))) << "the running service's names were not published again";
    if (victim != nullptr) {
        EXPECT_EQ(call(victim, NOP), NO_ERROR);
    }
    // Both names still name the one object.
    EXPECT_EQ(victim, second);
    peer.channel().send("quit");
    EXPECT_TRUE(peer.exitedWith(0));
}

// A pool of at most kPoolMax threads whose calls wait for "release"; sends
// "base N" (its threads before the pool) and "blocked" as each call waits.
constexpr size_t kPoolMax = 4;

NIMBREL_PEER_ROLE(small_pool) {
    // Never destroyed: pool threads may still wait in them as the peer exits.
    static std::mutex& sLock = *new std::mutex;
    static std::condition_variable& sReleased = *new std::condition_variable;
    static bool sRelease = false;
    sp<IBinder> service = new FnBinder([](uint32_t, const Parcel&, Parcel*) {
        peerChannel().send("blocked");
        std::unique_lock<std::mutex> lock(sLock);
        sReleased.wait(lock, [] { return sRelease; });
        return NO_ERROR;
    });
    if (defaultServiceManager()->addService(String16("hbtest.small"), service) != NO_ERROR) return 3;
    peerChannel();  // its own threads, if any, before the count
    // A sanitizer starts a helper thread with the first one: not the pool's.
    std::thread([] {}).join();
    // The threads there before the pool, by id: under emulation a joined
    // thread may still be listed a moment after, so a count would be off.
    std::string base;
    for (long id : taskIds(getpid())) base += " " + std::to_string(id);
    ProcessState::self()->setThreadPoolMaxThreadCount(kPoolMax);
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().send("base" + base);
    while (auto line = peerChannel().recv(std::chrono::minutes(5))) {
        if (*line == "quit") return 0;
        if (*line == "release") {
            std::lock_guard<std::mutex> lock(sLock);
            sRelease = true;
            sReleased.notify_all();
        }
    }
    return 0;
}

// Pool threads still inside a call of the hub that died are the process's
// all the same: a new hub that asks for threads must not take the process
// past its maximum while they finish and come back.
TEST_F(LifetimeTest, PoolThreadsBusyWhenTheHubDiesCountAgainstTheMaximumOnTheNext) {
    NIMBREL_HUB_ONLY("the pool across two hubs; the driver does not end under its processes");
    Peer peer = Peer::spawn("small_pool");
    ASSERT_TRUE(peer.waitReady());
    auto baseLine = peer.channel().recv();
    ASSERT_TRUE(baseLine && baseLine->rfind("base ", 0) == 0);
    std::set<long> base;
    std::istringstream baseIds(baseLine->substr(5));
    for (long id; baseIds >> id;) base.insert(id);
    // Threads made for lanes are not the pool's: they are told apart by name.
    auto poolThreads = [&] {
        long count = 0;
        for (long id : taskIds(peer.pid())) {
            if (base.count(id) != 0) continue;
            std::ifstream comm("/proc/" + std::to_string(peer.pid()) + "/task/" +
                               std::to_string(id) + "/comm");
            std::string name;
            // A thread gone since the listing (a lane's, as the hub went) counts for nothing.
            if (!std::getline(comm, name)) continue;
            count += name != "hbinder:lane";
        }
        return count;
    };
    sp<IBinder> small = waitForService("hbtest.small");
    ASSERT_NE(small, nullptr);

    // All but one pool thread wait inside a call; the hub fills the pool.
    auto block = [&](std::vector<std::thread>* callers) {
        sp<IBinder> target = small;
        for (size_t i = 0; i + 1 < kPoolMax; ++i) {
            callers->emplace_back([target] { call(target, BLOCK); });
        }
    };
    std::vector<std::thread> before;
    block(&before);
    for (size_t i = 0; i + 1 < kPoolMax; ++i) ASSERT_TRUE(peer.channel().expect("blocked"));
    EXPECT_TRUE(waitUntil([&] { return poolThreads() == static_cast<long>(kPoolMax); }))
        << poolThreads() << " pool threads";
    small.clear();
    mHub.kill9();
    for (auto& t : before) t.join();

    // The idle one publishes again on the new hub and takes the first call;
    // the others are still inside their calls of the old one.
    ASSERT_TRUE(mHub.start());
    small = waitForService("hbtest.small", 20000);
    ASSERT_NE(small, nullptr);
    std::vector<std::thread> after;
    block(&after);
    ASSERT_TRUE(peer.channel().expect("blocked"));
    EXPECT_LE(poolThreads(), static_cast<long>(kPoolMax)) << "while the earlier ones still run";

    peer.channel().send("release");
    for (auto& t : after) t.join();
    EXPECT_LE(poolThreads(), static_cast<long>(kPoolMax)) << "once they came back";
    EXPECT_EQ(call(small, NOP), NO_ERROR);
    small.clear();
    peer.channel().send("quit");
    EXPECT_TRUE(peer.exitedWith(0));
}

// Runs with no hub at its socket; reports what it saw on the channel.
NIMBREL_PEER_ROLE(no_hub) {
    std::string errPath = args.at(0);
    FILE* errFile = std::fopen(errPath.c_str(), "w");
    if (errFile == nullptr) return 3;
    ::dup2(fileno(errFile), 2);
    auto start = std::chrono::steady_clock::now();
    bool allNull = true;
    for (int i = 0; i < 3; ++i) {
        allNull = allNull && defaultServiceManager()->checkService(String16(kVictim)) == nullptr &&
                  defaultServiceManager()->getService(String16(kVictim)) == nullptr;
    }
    Parcel data, reply;
    status_t ping = ProcessState::self()->getContextObject(nullptr)->transact(
        IBinder::PING_TRANSACTION, data, &reply);
    auto took = std::chrono::steady_clock::now() - start;
    std::fflush(stderr);
    peerChannel().send(std::string(allNull ? "null" : "found") + " " + statusName(ping) + " " +
                       (took < std::chrono::seconds(2) ? "fast" : "slow"));
    return 0;
}

TEST_F(LifetimeTest, NoHubFailsAtOnceAndSaysWhereInOneLine) {
    NIMBREL_HUB_ONLY("a process without a hub; on the driver the device is there");
    TempDir dir;
    std::string errPath = dir.path() + "/stderr";
    std::string missing = dir.path() + "/no-hub-here";
    std::string saved = std::getenv("HOSTBINDER_SOCKET");
    ::setenv("HOSTBINDER_SOCKET", missing.c_str(), 1);
    Peer peer = Peer::spawn("no_hub", {errPath});
    ::setenv("HOSTBINDER_SOCKET", saved.c_str(), 1);
    EXPECT_TRUE(peer.channel().expect("null " + statusName(DEAD_OBJECT) + " fast"));
    EXPECT_TRUE(peer.exitedWith(0));
    std::string text = readFile(errPath);
    EXPECT_EQ(text.find("hostbinder: no hub at " + missing + ": "), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line, not one per call:\n" << text;
}
