// Lanes across real processes: a two-way call without objects goes direct to
// the service once its thread has a lane, so it needs no hub (a stopped hub
// shows it); a service killed inside such a call fails it at once while the
// death notice still comes from the hub, once; a callback that must cross
// the hub while its caller waits on a lane reaches that very thread, and a
// call nested in it reaches the lane's serving thread, and one to a third
// process reaches that process; callers that read no reply, as many as the
// service's serving slots, leave a good client answered; a thousand client
// processes with lanes into one service keep it within its descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <ProcFacts.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/BpBinder.h>

#include "Frames.h"
#include "Lane.h"
#include "LaneAreas.h"
#include "Protocol.h"
#include "TestBinders.h"

using namespace android;
using namespace hbtest;
using namespace nimbrel_test;

namespace {

constexpr const char* kLaneService = "hbtest.lanes";
// A third process's service, which the lane service calls from inside its calls.
constexpr const char* kThirdService = "hbtest.lanes.third";

enum : uint32_t {
    // int32 v -> int32 v + 1, int32 1 when served by a lane's thread, int32 its tid
    WHERE = IBinder::FIRST_CALL_TRANSACTION,
    BLOCK,      // says "blocked" to the test, then never returns
    KEEP,       // binder -> kept for CALL_KEPT
    // int32 withBinder -> calls the kept binder (CALLBACK_CODE, int32 withBinder,
    // then a binder of the service when asked): int32 its status, its three
    // int32 answers, then int32 1 when served by a lane's thread, int32 its tid
    CALL_KEPT,
    NESTED,     // binder -> int32 1 when served by a lane's thread, int32 its tid
    // int32 v -> calls the third process's WHERE(v) kRelayCalls times: for each,
    // int32 its status, int32 the value, int32 the pid that served it; then
    // int32 1 when served by a lane's thread
    RELAY,
    BIG,        // -> kBigReply bytes: more than a socket buffer holds
    // int32 seed, int32 back, int32 nested, bytes -> int32 1 when the bytes
    // are intact, then (nested > 0) calls the kept binder with CALLBACK_BIG and
    // `nested` bytes: int32 its status, int32 1 when its answer is intact;
    // then int32 1 when served by a lane's thread, and `back` bytes of seed + 3
    ECHO_BIG,
    PID,        // -> int32 its pid
};
constexpr uint32_t CALLBACK_BIG = CALLBACK_CODE + 1;

// Bytes a receiver can tell apart from any shift or mix of them.
void fillPattern(uint8_t* at, size_t size, uint32_t seed) {
    for (size_t i = 0; i < size; ++i) at[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 7);
}
bool hasPattern(const uint8_t* at, size_t size, uint32_t seed) {
    if (at == nullptr) return size == 0;
    for (size_t i = 0; i < size; ++i) {
        if (at[i] != static_cast<uint8_t>((i * 2654435761u + seed) >> 7)) return false;
    }
    return true;
}
// The rest of a parcel from its position, as a pattern of `seed`.
bool restHasPattern(const Parcel& p, size_t size, uint32_t seed) {
    const void* at = p.readInplace(size);
    return at != nullptr && hasPattern(static_cast<const uint8_t*>(at), size, seed);
}
constexpr size_t kBigReply = 900 * 1024;
// The first relayed call goes through the hub and brings the grant; those
// after it are on a handle granted to the lane service.
constexpr int kRelayCalls = 3;

using nimbrel_test::kSanitized;

// Threads the host binder starts for a lane's serving end are named so.
bool onLaneThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "hbinder:lane") == 0;
}

// Never destroyed: lane threads may still be inside as the peer exits.
std::mutex& sKeptLock = *new std::mutex;
sp<IBinder>& sKept = *new sp<IBinder>;

status_t laneServiceHandler(uint32_t code, const Parcel& data, Parcel* reply) {
    switch (code) {
        case WHERE:
            reply->writeInt32(data.readInt32() + 1);
            reply->writeInt32(onLaneThread() ? 1 : 0);
            reply->writeInt32(::gettid());
            return NO_ERROR;
        case BLOCK:
            peerChannel().send("blocked");
            // Killed while it waits here.
            for (;;) ::pause();
        case KEEP: {
            std::lock_guard<std::mutex> lock(sKeptLock);
            sKept = data.readStrongBinder();
            return sKept != nullptr ? NO_ERROR : BAD_VALUE;
        }
        case CALL_KEPT: {
            int32_t withBinder = data.readInt32();
            sp<IBinder> kept;
            {
                std::lock_guard<std::mutex> lock(sKeptLock);
                kept = sKept;
            }
            if (kept == nullptr) return BAD_VALUE;
            Parcel d, r;
            d.writeInt32(withBinder);
            // A binder in the parcel: the call must go through the hub.
            if (withBinder) d.writeStrongBinder(new FnBinder([](uint32_t, const Parcel&, Parcel*) {
                return NO_ERROR;
            }));
            reply->writeInt32(kept->transact(CALLBACK_CODE, d, &r));
            for (int i = 0; i < 3; ++i) reply->writeInt32(r.readInt32());
            reply->writeInt32(onLaneThread() ? 1 : 0);
            reply->writeInt32(::gettid());
            return NO_ERROR;
        }
        case RELAY: {
            sp<IBinder> third = defaultServiceManager()->checkService(String16(kThirdService));
            if (third == nullptr) return NAME_NOT_FOUND;
            const int32_t v = data.readInt32();
            for (int i = 0; i < kRelayCalls; ++i) {
                Parcel d, r;
                d.writeInt32(v);
                reply->writeInt32(third->transact(WHERE, d, &r));
                reply->writeInt32(r.readInt32());
                reply->writeInt32(r.readInt32());
            }
            reply->writeInt32(onLaneThread() ? 1 : 0);
            return NO_ERROR;
        }
        case BIG:
            std::memset(reply->writeInplace(kBigReply), 0x5a, kBigReply);
            return NO_ERROR;
        case ECHO_BIG: {
            const uint32_t seed = data.readUint32();
            const uint32_t back = data.readUint32();
            const uint32_t nested = data.readUint32();
            reply->writeInt32(restHasPattern(data, data.dataAvail(), seed) ? 1 : 0);
            if (nested > 0) {
                sp<IBinder> kept;
                {
                    std::lock_guard<std::mutex> lock(sKeptLock);
                    kept = sKept;
                }
                if (kept == nullptr) return BAD_VALUE;
                Parcel d, r;
                d.writeUint32(seed + 1);
                d.writeUint32(nested);
                fillPattern(static_cast<uint8_t*>(d.writeInplace(nested - 8)), nested - 8, seed + 1);
                reply->writeInt32(kept->transact(CALLBACK_BIG, d, &r));
                reply->writeInt32(restHasPattern(r, nested, seed + 2) ? 1 : 0);
            }
            reply->writeInt32(onLaneThread() ? 1 : 0);
            const size_t at = reply->dataSize();
            if (back > at) fillPattern(static_cast<uint8_t*>(reply->writeInplace(back - at)), back - at, seed + 3);
            return NO_ERROR;
        }
        case PID:
            reply->writeInt32(::getpid());
            return NO_ERROR;
        case NESTED:
            if (data.readStrongBinder() == nullptr) return BAD_VALUE;
            reply->writeInt32(onLaneThread() ? 1 : 0);
            reply->writeInt32(::gettid());
            return NO_ERROR;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

// One thread that runs what it is given, in order: a lane is its thread's
// own, so every call of a test that must use it runs here.
class CallerThread {
public:
    CallerThread() : mState(std::make_shared<State>()) {
        std::shared_ptr<State> state = mState;
        mThread = std::thread([state] { state->loop(); });
    }
    ~CallerThread() {
        bool busy = mState->stop();
        // A call that never came back keeps its thread: the test failed already.
        if (busy) {
            mThread.detach();
        } else {
            mThread.join();
        }
    }
    CallerThread(const CallerThread&) = delete;
    CallerThread& operator=(const CallerThread&) = delete;

    // Starts `fn` on the thread; its result comes in the future.
    std::future<status_t> start(std::function<status_t()> fn) {
        auto task = std::make_shared<std::packaged_task<status_t()>>(std::move(fn));
        std::future<status_t> result = task->get_future();
        mState->push([task] { (*task)(); });
        return result;
    }
    // Runs `fn` there: its result, or UNKNOWN_ERROR when it did not return
    // within the bound (which is only a safety net).
    status_t run(std::function<status_t()> fn, Millis bound = 30000ms) {
        std::future<status_t> result = start(std::move(fn));
        if (result.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "a call did not return";
            return UNKNOWN_ERROR;
        }
        return result.get();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        bool stopping = false;
        bool busy = false;

        void push(std::function<void()> fn) {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(std::move(fn));
            cv.notify_all();
        }
        bool stop() {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
            cv.notify_all();
            return busy || !queue.empty();
        }
        void loop() {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                cv.wait(guard, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                std::function<void()> fn = std::move(queue.front());
                queue.pop_front();
                busy = true;
                guard.unlock();
                fn();
                guard.lock();
                busy = false;
            }
        }
    };
    std::shared_ptr<State> mState;
    std::thread mThread;
};

struct Where {
    status_t status = UNKNOWN_ERROR;
    int32_t value = 0;
    bool onLane = false;
    int32_t tid = 0;
};

Where where(const sp<IBinder>& service, int32_t v) {
    Parcel data, reply;
    data.writeInt32(v);
    Where w;
    w.status = service->transact(WHERE, data, &reply);
    w.value = reply.readInt32();
    w.onLane = reply.readInt32() == 1;
    w.tid = reply.readInt32();
    return w;
}

// Calls from the current thread until one is served on a lane: the first
// goes through the hub, whose reply gives the thread its lane once the
// service's pool is up. True when one was.
bool callUntilOnALane(const sp<IBinder>& service) {
    // A lane comes after a call or two; on a loaded machine the service may
    // take a while to start the thread that serves it, so calls go on (a
    // little apart) for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int32_t i = 0;; ++i) {
        Where w = where(service, i);
        if (w.status != NO_ERROR || w.value != i + 1) return false;
        if (w.onLane) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (i >= 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

status_t call(const sp<IBinder>& binder, uint32_t code) {
    Parcel data, reply;
    return binder->transact(code, data, &reply);
}

// Counts each notice with the thread it ran on.
class Recipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {
        std::lock_guard<std::mutex> lock(mLock);
        mThreads.push_back(std::this_thread::get_id());
    }
    int count() {
        std::lock_guard<std::mutex> lock(mLock);
        return static_cast<int>(mThreads.size());
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreads;
    }

private:
    std::mutex mLock;
    std::vector<std::thread::id> mThreads;
};

// The threads of `pid` named `name`.
int threadsNamed(pid_t pid, const std::string& name) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) count++;
    }
    ::closedir(d);
    return count;
}

int openDescriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
    ::closedir(d);
    return count;
}

// The soft limit of open descriptors of `pid`, as the kernel keeps it.
long softFileLimit(pid_t pid) {
    rlimit lim{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return -1;
    return static_cast<long>(lim.rlim_cur);
}

// Stops the hub for its lifetime (SIGSTOP): a call that still completes
// crossed no hub.
class HubStopped {
public:
    explicit HubStopped(pid_t hub) : mHub(hub) { ::kill(mHub, SIGSTOP); }
    ~HubStopped() { resume(); }
    void resume() {
        if (mHub > 0) ::kill(mHub, SIGCONT);
        mHub = -1;
    }

private:
    pid_t mHub;
};

}  // namespace

// args: [max pool threads]
NIMBREL_PEER_ROLE(lane_service) {
    if (!args.empty()) ProcessState::self()->setThreadPoolMaxThreadCount(std::stoul(args[0]));
    // Replies through the socket alone, as a service whose areas cannot be had.
    if (args.size() > 1 && args[1] == "socket-only") ::setenv("HOSTBINDER_LANE_AREAS", "0", 1);
    sp<IBinder> service = new FnBinder(laneServiceHandler, String16("hbtest.ILanes"));
    if (defaultServiceManager()->addService(String16(kLaneService), service) != NO_ERROR) return 3;
    peerChannel();  // made before the threads that use it
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(10));
    return 0;
}

// The third process: WHERE(v) answers v + 1000 and its pid.
NIMBREL_PEER_ROLE(lane_third) {
    sp<IBinder> service = new FnBinder(
        [](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
            if (code != WHERE) return UNKNOWN_TRANSACTION;
            reply->writeInt32(data.readInt32() + 1000);
            reply->writeInt32(::getpid());
            return NO_ERROR;
        },
        String16("hbtest.IThird"));
    if (defaultServiceManager()->addService(String16(kThirdService), service) != NO_ERROR) return 3;
    peerChannel();
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(10));
    return 0;
}

class LaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub path alone is run too (HOSTBINDER_DIRECT=0): no lanes there.
        const char* direct = std::getenv("HOSTBINDER_DIRECT");
        if (direct != nullptr && std::string(direct) == "0")
            GTEST_SKIP() << "lanes are off (HOSTBINDER_DIRECT=0); these tests are of lanes";
        ASSERT_TRUE(mHub.start());
        ProcessState::self()->startThreadPool();
    }

    sp<IBinder> startService(const std::vector<std::string>& args = {}) {
        mService = Peer::spawn("lane_service", args);
        EXPECT_TRUE(mService.waitReady());
        return waitForService(kLaneService);
    }

    void quitService() {
        if (mService.pid() <= 0) return;
        mService.channel().send("quit");
        EXPECT_TRUE(mService.exitedWith(0));
    }

    Hub mHub;
    Peer mService;
};

// ---- a lane's peer killed in the middle of a call ----

struct KilledCase {
    const char* name;
    bool hubStopped;  // while the service dies and its caller hears of it
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class LaneKilledTest : public LaneTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(LaneKilledTest, TheCallOnTheLaneFailsAtOnceAndTheHubNotifiesOnce) {
    const KilledCase& c = GetParam();
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    sp<Recipient> recipient = new Recipient;
    ASSERT_EQ(service->linkToDeath(recipient), NO_ERROR);

    CallerThread caller;
    std::thread::id callerId;
    ASSERT_EQ(caller.run([&]() -> status_t {
        callerId = std::this_thread::get_id();
        return callUntilOnALane(service) ? NO_ERROR : UNKNOWN_ERROR;
    }),
              NO_ERROR)
        << "no call was served on a lane";
    {
        // Its next call needs no hub at all.
        HubStopped stopped(mHub.pid());
        Where w;
        ASSERT_EQ(caller.run([&] {
            w = where(service, 41);
            return w.status;
        }),
                  NO_ERROR);
        EXPECT_EQ(w.value, 42);
        EXPECT_TRUE(w.onLane);
    }

    std::future<status_t> blocked = caller.start([service] { return call(service, BLOCK); });
    ASSERT_TRUE(mService.channel().expect("blocked", 20000ms));
    std::unique_ptr<HubStopped> stopped;
    if (c.hubStopped) stopped = std::make_unique<HubStopped>(mHub.pid());
    mService.kill(SIGKILL);
    ASSERT_TRUE(mService.wait().has_value());

    ASSERT_EQ(blocked.wait_for(30000ms), std::future_status::ready) << "the call on the lane hung";
    EXPECT_EQ(blocked.get(), DEAD_OBJECT);
    // Dead stays dead, at once and on every thread, with or without a hub.
    EXPECT_FALSE(service->isBinderAlive());
    EXPECT_EQ(caller.run([service] { return call(service, BLOCK); }), DEAD_OBJECT);
    CallerThread other;
    EXPECT_EQ(other.run([service] { return call(service, BLOCK); }), DEAD_OBJECT);
    if (stopped) {
        // Nothing on a lane raises a notice.
        EXPECT_EQ(recipient->count(), 0);
        stopped->resume();
    }

    EXPECT_TRUE(waitUntil([&] { return recipient->count() >= 1; }, 30000ms))
        << "the hub's notice never came";
    // A round trip through the hub, which has long seen the death: a second
    // notice would be here by now.
    EXPECT_EQ(defaultServiceManager()->checkService(String16(kLaneService)), nullptr);
    ASSERT_EQ(recipient->count(), 1);
    EXPECT_NE(recipient->threads()[0], callerId) << "a notice runs on a pool thread";
}

INSTANTIATE_TEST_SUITE_P(Table, LaneKilledTest,
                         ::testing::Values(KilledCase{"HubRunning", false},
                                           KilledCase{"HubStopped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a callback that must cross the hub while its caller waits on a lane ----

TEST_F(LaneTest, ACallbackThroughTheHubReachesTheThreadWaitingOnTheLaneAndItsLock) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    CallerThread caller;
    // Held by the caller across its calls, as a library holds its own lock
    // while it calls out: only the caller's thread can take it again.
    std::recursive_mutex clientLock;
    std::thread::id callerId;
    struct Seen {
        int calls = 0;
        bool onCaller = true;
        bool tookLock = true;
        bool gotBinder = true;
    };
    std::mutex seenLock;
    Seen seen;
    sp<IBinder> callback = new FnBinder([&](uint32_t code, const Parcel& data, Parcel* reply) {
        if (code != CALLBACK_CODE) return UNKNOWN_TRANSACTION;
        const bool withBinder = data.readInt32() != 0;
        {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.calls++;
            seen.onCaller = seen.onCaller && std::this_thread::get_id() == callerId;
            if (clientLock.try_lock()) {
                clientLock.unlock();
            } else {
                seen.tookLock = false;
            }
            if (withBinder) seen.gotBinder = seen.gotBinder && data.readStrongBinder() != nullptr;
        }
        // Back into the service with a binder: through the hub again.
        Parcel d, r;
        d.writeStrongBinder(new FnBinder([](uint32_t, const Parcel&, Parcel*) { return NO_ERROR; }));
        reply->writeInt32(service->transact(NESTED, d, &r));
        reply->writeInt32(r.readInt32());
        reply->writeInt32(r.readInt32());
        return NO_ERROR;
    });

    ASSERT_EQ(caller.run([&]() -> status_t {
        callerId = std::this_thread::get_id();
        Parcel data, reply;
        data.writeStrongBinder(callback);
        status_t err = service->transact(KEEP, data, &reply);
        if (err != NO_ERROR) return err;
        return callUntilOnALane(service) ? NO_ERROR : UNKNOWN_ERROR;
    }),
              NO_ERROR);

    // The service calls back with a binder (through the hub, naming the
    // lane), then without one (on the lane itself: the first call granted
    // the handle), then with one again.
    for (int32_t withBinder : {1, 0, 1}) {
        SCOPED_TRACE(withBinder ? "a callback with a binder" : "a callback without one");
        struct Answer {
            status_t callback, nested;
            int32_t nestedOnLane, nestedTid, onLane, tid;
        } a{};
        ASSERT_EQ(caller.run([&] {
            std::lock_guard<std::recursive_mutex> hold(clientLock);
            Parcel data, reply;
            data.writeInt32(withBinder);
            status_t err = service->transact(CALL_KEPT, data, &reply);
            a.callback = reply.readInt32();
            a.nested = reply.readInt32();
            a.nestedOnLane = reply.readInt32();
            a.nestedTid = reply.readInt32();
            a.onLane = reply.readInt32();
            a.tid = reply.readInt32();
            return err;
        }),
                  NO_ERROR);
        EXPECT_EQ(a.onLane, 1) << "the call did not go on the lane";
        EXPECT_EQ(a.callback, NO_ERROR) << statusName(a.callback);
        EXPECT_EQ(a.nested, NO_ERROR) << statusName(a.nested);
        EXPECT_EQ(a.nestedTid, a.tid) << "the nested call did not reach the lane's thread";
        EXPECT_EQ(a.nestedOnLane, 1);
    }
    std::lock_guard<std::mutex> lock(seenLock);
    EXPECT_EQ(seen.calls, 3);
    EXPECT_TRUE(seen.onCaller) << "a callback ran on another thread than the waiting caller";
    EXPECT_TRUE(seen.tookLock) << "a callback could not take the lock its caller holds";
    EXPECT_TRUE(seen.gotBinder);
    quitService();
}

// ---- large parcels through the lanes' shared areas ----

using Areas = nimbrel_test::AreasSeen;
using nimbrel_test::laneAreasOf;

struct BigEcho {
    status_t status = UNKNOWN_ERROR;
    bool intact = false, nestedIntact = false, backIntact = false, onLane = false;
    status_t nested = UNKNOWN_ERROR;
};

// ECHO_BIG with a parcel of `size` bytes in all, `back` bytes back and a
// nested call of `nested` bytes either way.
BigEcho echoBig(const sp<IBinder>& service, uint32_t seed, size_t size, size_t back,
                size_t nested) {
    Parcel data, reply;
    data.writeUint32(seed);
    data.writeUint32(static_cast<uint32_t>(back));
    data.writeUint32(static_cast<uint32_t>(nested));
    fillPattern(static_cast<uint8_t*>(data.writeInplace(size - 12)), size - 12, seed);
    BigEcho e;
    e.status = service->transact(ECHO_BIG, data, &reply);
    e.intact = reply.readInt32() == 1;
    if (nested > 0) {
        e.nested = reply.readInt32();
        e.nestedIntact = reply.readInt32() == 1;
    }
    e.onLane = reply.readInt32() == 1;
    e.backIntact = reply.dataSize() == std::max(back, reply.dataPosition()) &&
                   restHasPattern(reply, reply.dataAvail(), seed + 3);
    return e;
}

// The client's callback for nested ECHO_BIG: checks what came, answers as much.
sp<IBinder> bigCallback() {
    return new FnBinder([](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
        if (code != CALLBACK_BIG) return UNKNOWN_TRANSACTION;
        const uint32_t seed = data.readUint32();
        const uint32_t size = data.readUint32();
        if (!restHasPattern(data, size - 8, seed)) return BAD_VALUE;
        fillPattern(static_cast<uint8_t*>(reply->writeInplace(size)), size, seed + 1);
        return NO_ERROR;
    });
}

TEST_F(LaneTest, LargeParcelsCrossTheAreasIntactBothWaysAndNestedEitherWay) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    sp<IBinder> callback = bigCallback();
    CallerThread caller;
    ASSERT_EQ(caller.run([&]() -> status_t {
        Parcel data, reply;
        data.writeStrongBinder(callback);
        status_t err = service->transact(KEEP, data, &reply);
        if (err != NO_ERROR) return err;
        return callUntilOnALane(service) ? NO_ERROR : UNKNOWN_ERROR;
    }),
              NO_ERROR);

    constexpr size_t kJustOver = Lane::kAreaThreshold + 4;
    constexpr size_t kLargest = hostbinder::kMaxTransactionData;
    struct Case {
        const char* name;
        size_t size, back, nested;
    };
    // Each size in turn, so the sender's area is made, reused and replaced
    // by a larger one, and its peer maps each once.
    const Case cases[] = {
        {"just over the threshold, both ways", kJustOver, kJustOver, 0},
        {"the largest, both ways", kLargest, kLargest, 0},
        {"a small call, a large reply", 64, kLargest, 0},
        {"a large call, a small reply", kLargest, 16, 0},
        {"nested, just over either way", kJustOver, kJustOver, kJustOver},
        {"nested, the largest either way", kLargest, kLargest, kLargest - 8},
        {"the largest again, both ways", kLargest, kLargest, 0},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            BigEcho e;
            ASSERT_EQ(caller.run([&] {
                e = echoBig(service, seed += 10, c.size, c.back, c.nested);
                return e.status;
            }),
                      NO_ERROR);
            EXPECT_TRUE(e.intact) << "the call's bytes came changed";
            EXPECT_TRUE(e.backIntact) << "the reply's bytes came changed";
            EXPECT_TRUE(e.onLane) << "the call did not go on the lane";
            if (c.nested > 0) {
                EXPECT_EQ(e.nested, NO_ERROR) << statusName(e.nested);
                EXPECT_TRUE(e.nestedIntact) << "the nested reply's bytes came changed";
            }
        }
    }
    // The payloads went through the areas: each side holds its own and maps
    // its peer's.
    Areas mine = laneAreasOf(::getpid());
    EXPECT_GE(mine.maps, 2) << "no area mapped here";
    EXPECT_GE(mine.fds, 2);
    quitService();
}

// Areas go with the lane, whichever end dies: the survivor unmaps and
// closes both, its own and its peer's.
NIMBREL_PEER_ROLE(lane_big_client) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16(kLaneService));
    if (service == nullptr) return 2;
    if (!callUntilOnALane(service)) return 3;
    BigEcho e = echoBig(service, 7, hostbinder::kMaxTransactionData, hostbinder::kMaxTransactionData, 0);
    if (e.status != NO_ERROR || !e.intact || !e.backIntact || !e.onLane) return 4;
    peerChannel().send("sent");
    peerChannel().recv(std::chrono::minutes(2));
    return 0;
}

TEST_F(LaneTest, AreasGoWithTheLaneWhenEitherProcessDies) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    const pid_t servicePid = mService.pid();
    ASSERT_EQ(laneAreasOf(servicePid).maps, 0);

    // The client dies: the service's lane thread sees its end and lets both
    // areas go.
    {
        Peer client = Peer::spawn("lane_big_client", {});
        ASSERT_EQ(client.channel().recv(60000ms).value_or("no answer"), "sent");
        Areas during = laneAreasOf(servicePid);
        EXPECT_GE(during.maps, 2) << "the service holds no area of the lane";
        EXPECT_GE(during.fds, 2);
        client.kill(SIGKILL);
        Areas after;
        EXPECT_TRUE(waitUntil(
            [&] {
                after = laneAreasOf(servicePid);
                return after.maps == 0 && after.fds == 0;
            },
            20000ms))
            << after.maps << " mappings and " << after.fds << " descriptors left in the service";
    }

    // The service dies while the client waits on the lane: the client's
    // thread sees its lane end and lets both areas go.
    CallerThread caller;
    ASSERT_EQ(caller.run([&] { return callUntilOnALane(service) ? NO_ERROR : UNKNOWN_ERROR; }),
              NO_ERROR);
    BigEcho e;
    ASSERT_EQ(caller.run([&] {
        e = echoBig(service, 9, hostbinder::kMaxTransactionData, hostbinder::kMaxTransactionData, 0);
        return e.status;
    }),
              NO_ERROR);
    EXPECT_TRUE(e.intact && e.backIntact && e.onLane);
    Areas during = laneAreasOf(::getpid());
    EXPECT_GE(during.maps, 2) << "the client holds no area of the lane";
    std::future<status_t> blocked = caller.start([&] {
        Parcel data, reply;
        return service->transact(BLOCK, data, &reply);
    });
    ASSERT_TRUE(mService.channel().expect("blocked", 30000ms));
    mService.kill(SIGKILL);
    mService.wait();
    ASSERT_EQ(blocked.wait_for(30000ms), std::future_status::ready);
    EXPECT_EQ(blocked.get(), DEAD_OBJECT);
    Areas after = laneAreasOf(::getpid());
    EXPECT_EQ(after.maps, 0) << "the client still maps an area of a dead lane";
    EXPECT_EQ(after.fds, 0);
}

// ---- a call to a third process from inside a call served on a lane ----

// The test calls P on a lane; inside that call P calls Q, a third process,
// on a handle Q's object granted to P: the call reaches Q (through the hub:
// the lane's peer is the test, not Q), and its answer comes back to P.
TEST_F(LaneTest, InsideACallServedOnALaneACallToAThirdProcessReachesIt) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    Peer third = Peer::spawn("lane_third");
    ASSERT_TRUE(third.waitReady());
    ASSERT_NE(waitForService(kThirdService), nullptr);

    CallerThread caller;
    ASSERT_EQ(caller.run([&] { return callUntilOnALane(service) ? NO_ERROR : UNKNOWN_ERROR; }),
              NO_ERROR)
        << "no call was served on a lane";
    // Twice: on the second relay P holds Q's grant from the very start.
    for (int32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Parcel reply;
        ASSERT_EQ(caller.run([&] {
            Parcel data;
            data.writeInt32(round);
            return service->transact(RELAY, data, &reply);
        }),
                  NO_ERROR);
        for (int i = 0; i < kRelayCalls; ++i) {
            SCOPED_TRACE("relayed call " + std::to_string(i));
            const status_t status = reply.readInt32();
            EXPECT_EQ(status, NO_ERROR) << statusName(status);
            EXPECT_EQ(reply.readInt32(), round + 1000);
            EXPECT_EQ(reply.readInt32(), third.pid()) << "served elsewhere than the third process";
        }
        EXPECT_EQ(reply.readInt32(), 1) << "the relay was not served on the lane";
    }
    third.channel().send("quit");
    EXPECT_TRUE(third.exitedWith(0));
    quitService();
}

// ---- callers that do not read their replies, as many as the slots ----

// args: threads. Each thread gets a lane into the service; then BIG is
// written by hand on every lane and its reply never read. Says "blocked N"
// once a reply has started to come on each of the N lanes; then "ended K"
// for each "ended?" (lanes the service closed, seen without reading), until
// "stop".
NIMBREL_PEER_ROLE(lane_hog) {
    const size_t threads = std::stoul(args.at(0));
    sp<IBinder> service = defaultServiceManager()->checkService(String16(kLaneService));
    if (service == nullptr || service->remoteBinder() == nullptr) return 2;
    const int32_t handle = service->remoteBinder()->handle();
    std::mutex lock;
    std::condition_variable cv;
    bool stop = false;
    size_t onLanes = 0;
    std::vector<std::thread> owners;
    for (size_t i = 0; i < threads; ++i) {
        owners.emplace_back([&] {
            const bool onLane = callUntilOnALane(service);
            std::unique_lock<std::mutex> l(lock);
            onLanes += onLane;
            cv.notify_all();
            cv.wait(l, [&] { return stop; });
        });
    }
    // The callers are let go however this ends, so none outlives the role.
    struct Release {
        std::mutex& lock;
        std::condition_variable& cv;
        bool& stop;
        std::vector<std::thread>& owners;
        ~Release() {
            {
                std::lock_guard<std::mutex> l(lock);
                stop = true;
            }
            cv.notify_all();
            for (auto& t : owners) t.join();
        }
    } release{lock, cv, stop, owners};
    {
        std::unique_lock<std::mutex> l(lock);
        if (!cv.wait_for(l, 30s, [&] { return onLanes == threads; })) return 4;
    }
    std::vector<int> lanes = nimbrel_test::laneEnds(peerChannel().fd());
    int32_t arg = 0;
    hostbinder::LaneTxn call{handle, BIG, 0, sizeof arg};
    const auto frame = hostbinder::makeFrame(hostbinder::LANE_TXN, &call, sizeof call, &arg, sizeof arg);
    for (int fd : lanes) {
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return 5;
    }
    // The first bytes of each reply: its call ran, and its thread writes the rest.
    const bool started = waitUntil(
        [&] {
            for (int fd : lanes) {
                int queued = 0;
                if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) return false;
            }
            return true;
        },
        30000ms);
    if (!started) return 6;
    peerChannel().send("blocked " + std::to_string(lanes.size()));
    for (;;) {
        auto line = peerChannel().recv(120000ms);
        if (!line || *line == "stop") break;
        size_t ended = 0;
        for (int fd : lanes) {
            pollfd p{fd, POLLRDHUP, 0};
            ended += ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
        }
        peerChannel().send("ended " + std::to_string(ended));
    }
    return 0;
}

// The service has two serving slots, and two callers each make a call whose
// reply is larger than a socket buffer and read none of it: their threads
// are stuck writing for up to the write bound (5 s). Each call gave back its
// slot before its reply was written, so a good client on its own lane is
// answered while both of those writes are still going on.
TEST_F(LaneTest, CallersThatReadNoReplyHoldNoServingSlot) {
    constexpr int kSlots = 2;
    // A large reply in an area is a small frame that never blocks: the bound
    // on a serving end's write is the socket's, where no area can be had.
    sp<IBinder> service = startService({std::to_string(kSlots), "socket-only"});
    ASSERT_NE(service, nullptr);
    CallerThread good;
    ASSERT_EQ(good.run([&] { return callUntilOnALane(service) ? NO_ERROR : UNKNOWN_ERROR; }),
              NO_ERROR)
        << "the good client got no lane";

    Peer hog = Peer::spawn("lane_hog", {std::to_string(kSlots)});
    auto blocked = hog.channel().recv(60000ms);
    ASSERT_EQ(blocked.value_or("no answer"), "blocked " + std::to_string(kSlots));
    Where w;
    ASSERT_EQ(good.run([&] {
        w = where(service, 70);
        return w.status;
    }),
              NO_ERROR);
    EXPECT_EQ(w.value, 71);
    EXPECT_TRUE(w.onLane);
    // Still within the write bound: neither stuck reply was given up before
    // the good client was answered.
    ASSERT_TRUE(hog.channel().send("ended?"));
    EXPECT_EQ(hog.channel().recv(10000ms).value_or("no answer"), "ended 0")
        << "the good client was answered only once a stuck reply was given up";
    // And past it the service gives the lanes up.
    std::string ended;
    EXPECT_TRUE(waitUntil(
        [&] {
            hog.channel().send("ended?");
            ended = hog.channel().recv(5000ms).value_or("");
            return ended == "ended " + std::to_string(kSlots);
        },
        30000ms))
        << ended;
    hog.channel().send("stop");
    EXPECT_TRUE(hog.exitedWith(0));
    quitService();
}

// ---- a thousand client processes with lanes into one service ----

// Calls the service from its one thread: the first call through the hub,
// the others on the lane it brings. Reports "ok ON_LANE" or what went wrong
// on the shared report socket (fd 3), then waits for the end of fd 4.
NIMBREL_PEER_ROLE(lane_client) {
    const int32_t base = std::stoi(args.at(0)) * 16;
    sp<IBinder> service = defaultServiceManager()->checkService(String16(kLaneService));
    std::string result;
    if (service == nullptr) {
        result = "no service";
    } else {
        int onLane = 0;
        for (int32_t i = 0; i < 4 && result.empty(); ++i) {
            Where w = where(service, base + i);
            if (w.status != NO_ERROR) {
                result = "call " + std::to_string(i) + ": " + statusName(w.status);
            } else if (w.value != base + i + 1) {
                result = "call " + std::to_string(i) + ": " + std::to_string(w.value);
            } else if (i > 0 && w.onLane) {
                onLane = 1;
            }
        }
        if (result.empty()) result = "ok " + std::to_string(onLane);
    }
    peerChannel().send(result);
    char byte;
    ssize_t n;
    do {
        n = ::read(4, &byte, 1);
    } while (n > 0 || (n < 0 && errno == EINTR));
    return 0;
}

// Light clients started by hand, and the descriptors the test shares with
// them: what a test that ends early leaves is killed and closed.
struct Clients {
    std::vector<pid_t> pids;
    int childReports = -1;  // the clients' end of the report socket
    int quit = -1;          // the test's end of the pipe they wait on
    ~Clients() {
        if (childReports >= 0) ::close(childReports);
        if (quit >= 0) ::close(quit);
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

struct ManyCase {
    const char* name;
    int clients;
    rlim_t serviceFiles;  // the service's hard limit of descriptors, 0: as it starts
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

class ManyClientsTest : public LaneTest, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(ManyClientsTest, EveryCallIsAnsweredAndTheServiceStaysWithinItsDescriptors) {
    const ManyCase& c = GetParam();
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    const pid_t servicePid = mService.pid();
    if (c.serviceFiles != 0) {
        // Lowered before its first lane: the library cannot raise it past this.
        rlimit lim{c.serviceFiles, c.serviceFiles};
        ASSERT_EQ(::prlimit(servicePid, RLIMIT_NOFILE, &lim, nullptr), 0);
    }
    // Each call from a thread of its own, which ends with its lane.
    auto freshCall = [&](int32_t v) {
        Where w;
        std::thread([&] { w = where(service, v); }).join();
        return w.status == NO_ERROR && w.value == v + 1;
    };
    ASSERT_TRUE(freshCall(5));
    // Its pool may still grow to its maximum, each thread with a connection.
    const int baseDescriptors = openDescriptors(servicePid) + 15;

    // One report socket and one end-of-test pipe, shared by every client:
    // the test holds two descriptors however many clients run.
    int reports[2], quit[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reports), 0);
    Channel results(reports[0]);
    Clients clients;
    clients.childReports = reports[1];
    ASSERT_EQ(::pipe2(quit, O_CLOEXEC), 0);
    clients.quit = quit[1];
    int received = 0, onLane = 0, peakDescriptors = 0;
    std::vector<std::string> failures;
    auto takeReport = [&] {
        auto line = results.recv(60000ms);
        if (!line) return false;
        received++;
        if (*line == "ok 1") {
            onLane++;
        } else if (*line != "ok 0") {
            failures.push_back(*line);
        }
        peakDescriptors = std::max(peakDescriptors, openDescriptors(servicePid));
        return true;
    };
    // A few dozen start at once, all stay: the hub's accept queue and the
    // machine are not what is tested.
    constexpr int kStarting = 48;
    for (int i = 0; i < c.clients; ++i) {
        while (static_cast<int>(clients.pids.size()) - received >= kStarting) {
            ASSERT_TRUE(takeReport()) << "a client never reported, " << received << " did";
        }
        pid_t pid = spawnProcess({"/proc/self/exe", "--nimbrel-peer-role", "lane_client",
                                  std::to_string(i)},
                                 {}, [&] {
                                     // Out of the way first: either may be 3 or 4.
                                     int r = ::fcntl(reports[1], F_DUPFD_CLOEXEC, 10);
                                     int q = ::fcntl(quit[0], F_DUPFD_CLOEXEC, 10);
                                     if (r < 0 || q < 0 || ::dup2(r, 3) < 0 || ::dup2(q, 4) < 0) {
                                         ::_exit(127);
                                     }
                                 });
        ASSERT_GT(pid, 0);
        clients.pids.push_back(pid);
    }
    ::close(quit[0]);
    ::close(clients.childReports);
    clients.childReports = -1;
    while (received < c.clients) {
        ASSERT_TRUE(takeReport()) << "a client never reported, " << received << " did";
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " clients failed, the first: "
                                  << failures.front();

    // Every client still holds its lane here.
    const long limit = softFileLimit(servicePid);
    const int descriptors = openDescriptors(servicePid);
    const int laneThreads = threadsNamed(servicePid, "hbinder:lane");
    std::printf("%d clients, %d on lanes; the service: %d lane threads, %d descriptors "
                "(at most %d), soft limit %ld\n",
                c.clients, onLane, laneThreads, descriptors, peakDescriptors, limit);
    EXPECT_LT(peakDescriptors, limit);
    EXPECT_GE(laneThreads, onLane);
    if (c.serviceFiles == 0) {
        // The hub offers a service at most 128 lanes from all its callers
        // (Lanes::kMaxServed); the other clients call through the hub.
        EXPECT_LE(onLane, 128) << "clients whose later calls went on a lane";
        EXPECT_GE(onLane, std::min(c.clients, 120)) << "clients whose later calls went on a lane";
    } else {
        // Past its budget the service takes no more lanes: calls go through the hub.
        EXPECT_GT(onLane, 0);
        EXPECT_LT(onLane, c.clients);
    }
    EXPECT_TRUE(freshCall(7)) << "with every client connected";

    // The end of the pipe is every client's cue to exit.
    ::close(clients.quit);
    clients.quit = -1;
    while (!clients.pids.empty()) {
        int status = 0;
        pid_t pid = clients.pids.back();
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << pid << ": " << status;
        clients.pids.pop_back();
    }
    EXPECT_TRUE(waitUntil([&] { return threadsNamed(servicePid, "hbinder:lane") == 0; }, 60000ms))
        << threadsNamed(servicePid, "hbinder:lane") << " lane threads left";
    EXPECT_TRUE(freshCall(9)) << "once the clients are gone";
    EXPECT_LE(openDescriptors(servicePid), baseDescriptors) << "lane descriptors were kept";
    quitService();
}

// Sanitizers make every process several times larger, and an emulated
// processor (the ARM suites under qemu) every process an emulator of its
// own: fewer clients there.
const bool kHeavy = kSanitized || std::getenv("NIMBREL_TEST_EMULATED") != nullptr;
INSTANTIATE_TEST_SUITE_P(
    Table, ManyClientsTest,
    ::testing::Values(ManyCase{"AThousand", kHeavy ? 150 : 1000, 0},
                      ManyCase{"PastTheServicesBudget", kHeavy ? 120 : 300, 256}),
    [](const auto& info) { return std::string(info.param.name); });
