// Calls across real processes: values and statuses, binder identity, the
// callback thread rule, the nesting bound, one-way calls, the pool, calling
// identity, the service manager and refused transactions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <MultiProcess.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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

// Drives binder calls between the test process and peer processes that it spawns, all joined
// through a hub started anew for each test. A peer role publishes its object with the service
// manager, starts its thread pool, signals readiness and then waits on its channel, so the order
// publish, ready, look-up matters. The tests find the object by name, transact on it and compare
// the values, statuses and thread identities that come back. The state behind the calls, such as
// the gather counters and the held binder, lives in the peer. The last test goes below the library
// and writes frames to the hub's socket itself.
constexpr const char* kServiceName = "hbtest.service";

// Never destroyed: pool threads may still be inside when the peer exits.
std::mutex& sGatherLock = *new std::mutex;
std::condition_variable& sGatherCv = *new std::condition_variable;
// These counters are read and written under sGatherLock. The peak is not reset between rounds, so
// it covers the whole life of the peer process.
int sInside = 0;
int sMaxInside = 0;
int sSeen = 0;  // callers that have read the peak, over all rounds
// Keeps a caller's binder referenced from HOLD until DROP, beyond the transaction that brought it.
// Being on the heap, it is not released by static destruction at exit.
sp<IBinder>& sHeld = *new sp<IBinder>;

// Runs on the peer's pool threads, several at a time, so state shared between calls needs a lock.
// The returned status becomes the result of the caller's transact(); on an error the caller sees
// an empty reply whatever was written here.
status_t serviceHandler(uint32_t code, const Parcel& data, Parcel* reply) {
    switch (code) {
        case ECHO: {
            // A parcel carries no field names, so the reads must follow the order in which the
            // caller wrote: int32, int64, String8, C string, String16.
            int32_t v = data.readInt32();
            int64_t w = data.readInt64();
            String8 s = data.readString8();
            const char* c = data.readCString();
            String16 s16 = data.readString16();
            reply->writeInt32(v);
            reply->writeInt64(w);
            reply->writeString8(s);
            // readCString() gives null when no terminated text is left, as for a request that
            // holds an int32 and nothing else; the substitute keeps the null out of
            // writeCString().
            reply->writeCString(c ? c : "(null)");
            reply->writeString16(s16);
            return NO_ERROR;
        }
        case FAIL_WITH: {
            status_t status = data.readInt32();
            // Written before the status is known to be an error: 77 must reach the caller with
            // NO_ERROR and must not with any other status.
            reply->writeInt32(77);
            return status;
        }
        case SAME_TWICE: {
            sp<IBinder> a = data.readStrongBinder();
            sp<IBinder> b = data.readStrongBinder();
            // Compares pointers, not contents: two reads of one remote object must yield one
            // proxy. A non-null remoteBinder() shows that it is a proxy and not an object of this
            // process.
            reply->writeInt32(a != nullptr && a == b && a->remoteBinder() != nullptr ? 1 : 0);
            reply->writeStrongBinder(a);
            return NO_ERROR;
        }
        case CALL_BACK: {
            sp<IBinder> cb = data.readStrongBinder();
            if (cb == nullptr) return BAD_VALUE;
            Parcel d, r;
            d.writeInt32(5);
            // Made while the caller still waits for this transaction, so the callback belongs to
            // the caller's chain and can run on its waiting thread.
            status_t err = cb->transact(CALLBACK_CODE, d, &r);
            // The callback's status travels as data. Returning it instead would empty the reply
            // and hide whether this call or the callback failed.
            reply->writeInt32(err);
            reply->writeInt32(r.readInt32());
            return NO_ERROR;
        }
        case CALL_BACK_LATER: {
            sp<IBinder> cb = data.readStrongBinder();
            if (cb == nullptr) return BAD_VALUE;
            status_t err = UNKNOWN_ERROR;
            int32_t result = 0;
            // The new thread serves no transaction, so its call is outside the caller's chain and
            // needs a pool thread in the caller's process. The join keeps the captured locals
            // alive and makes err and result visible before they are written to the reply.
            std::thread([&] {
                Parcel d, r;
                d.writeInt32(6);
                err = cb->transact(CALLBACK_CODE, d, &r);
                result = r.readInt32();
            }).join();
            reply->writeInt32(err);
            reply->writeInt32(result);
            return NO_ERROR;
        }
        case CALLING_PID:
            reply->writeInt32(IPCThreadState::self()->getCallingPid());
            reply->writeInt32(static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
            return NO_ERROR;
        case HOLD:
            sHeld = data.readStrongBinder();
            return NO_ERROR;
        case DROP:
            sHeld.clear();
            // Dropping the last reference queues a command for this thread; flushing sends it now
            // and not with the thread's next exchange.
            IPCThreadState::self()->flushCommands();
            return NO_ERROR;
        case GATHER: {
            int32_t n = data.readInt32();
            std::unique_lock<std::mutex> lock(sGatherLock);
            sInside++;
            sMaxInside = std::max(sMaxInside, sInside);
            sGatherCv.notify_all();
            // The wait gives up the lock, which lets other callers in. Its time limit keeps a pool
            // with fewer than n threads from blocking for good.
            sGatherCv.wait_for(lock, std::chrono::seconds(3), [&] { return sInside >= n; });
            reply->writeInt32(sMaxInside);
            // Stay inside until every caller of this round has seen the peak.
            const int round = sSeen++ / n;
            sGatherCv.notify_all();
            // With n = 4 the first four callers draw 0 to 3, which is round 0, and wait until
            // sSeen reaches 4; the next four are round 1 and wait for 8. Leaving earlier would
            // lower sInside while others of the round still count on it.
            sGatherCv.wait_for(lock, std::chrono::seconds(3), [&] { return sSeen >= (round + 1) * n; });
            sInside--;
            return NO_ERROR;
        }
        default:
            return UNKNOWN_TRANSACTION;
    }
}

}  // namespace

// args: [max pool threads]
NIMBREL_PEER_ROLE(calls_service) {
    // Set before the pool starts, so the maximum already holds when threads are added. Without an
    // argument the library's own default stays.
    if (!args.empty()) ProcessState::self()->setThreadPoolMaxThreadCount(std::stoul(args[0]));
    sp<IBinder> service = new FnBinder(serviceHandler, String16("hbtest.IService"));
    if (defaultServiceManager()->addService(String16(kServiceName), service) != NO_ERROR) return 3;
    ProcessState::self()->startThreadPool();
    // Sent after the object is published and the pool runs, so a test that has seen it can look
    // the name up and call at once.
    ready();
    // The main thread only waits here while pool threads serve. The test's "quit" ends the wait,
    // and the exit code 0 is what TearDown() checks.
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

namespace {

enum : uint32_t {
    NOTE = IBinder::FIRST_CALL_TRANSACTION,  // one-way: counted with its flags
    SEEN,  // int32 v -> int32 v + 222, int32 the NOTEs seen, int32 the last one's flags
};

// Counts the one-way calls it serves and the flags they came with; never
// destroyed, as pool threads may still be inside when the peer exits.
class NoteCounter : public BBinder {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Held for the whole call, so the count and the flags that SEEN reports belong together
        // even when another pool thread is serving a NOTE.
        std::lock_guard<std::mutex> lock(mLock);
        if (code == NOTE) {
            ++mNotes;
            mLastFlags = flags;
            // Written, and never to be sent: a one-way call has no reply.
            if (reply != nullptr) reply->writeInt32(111);
            return NO_ERROR;
        }
        if (code == SEEN) {
            // The offset ties a reply to its request: 1 gives 223, 2 gives 224. A stray reply of a
            // NOTE would carry 111 and stand out.
            reply->writeInt32(data.readInt32() + 222);
            reply->writeInt32(mNotes);
            reply->writeInt32(static_cast<int32_t>(mLastFlags));
            return NO_ERROR;
        }
        return BBinder::onTransact(code, data, reply, flags);
    }

private:
    std::mutex mLock;
    int32_t mNotes = 0;
    uint32_t mLastFlags = 0;
};

}  // namespace

NIMBREL_PEER_ROLE(oneway_service) {
    sp<IBinder> service = new NoteCounter();
    if (defaultServiceManager()->addService(String16("hbtest.oneway"), service) != NO_ERROR) return 3;
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

// Gives each test its own hub, so names published by one test are unknown to the next, and at most
// one calls_service peer, which must end cleanly.
class CallsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mHub.start()); }

    sp<IBinder> startService(std::vector<std::string> args = {}) {
        mService = Peer::spawn("calls_service", args);
        // EXPECT and not ASSERT, since a fatal assertion cannot leave a function that returns a
        // value. Callers check the returned binder for null themselves.
        EXPECT_TRUE(mService.waitReady());
        return waitForService(kServiceName);
    }

    void TearDown() override {
        // Skipped when the test did not use startService(), as the one-way test, which spawns and
        // stops a peer of its own.
        if (mService.pid() > 0) {
            mService.channel().send("quit");
            EXPECT_TRUE(mService.exitedWith(0));
        }
    }

    // Declared before mService, so it is destroyed after it and the hub outlives the peer's
    // handle.
    Hub mHub;
    Peer mService;
};

TEST_F(CallsTest, ValuesCrossIntact) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    struct Case {
        int32_t i;
        int64_t l;
        const char* text;
        const char* text16;
    };
    // The case table keeps just a pointer to this text, so it must outlive the table. Sent both as
    // String8 and as C string, it makes a request of over 200,000 bytes.
    std::string longText(100000, 'x');
    const Case cases[] = {
        {0, 0, "", ""},
        {-1, INT64_MIN, "a", "b"},
        {INT32_MAX, INT64_MAX, "h\xc3\xa9llo w\xc3\xb6rld", "\xe2\x82\xac uro"},
        {INT32_MIN, 42, longText.c_str(), "z"},
    };
    for (const auto& c : cases) {
        Parcel data, reply;
        data.writeInt32(c.i);
        data.writeInt64(c.l);
        data.writeString8(String8(c.text));
        data.writeCString(c.text);
        data.writeString16(String16(c.text16));
        ASSERT_EQ(service->transact(ECHO, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), c.i);
        EXPECT_EQ(reply.readInt64(), c.l);
        EXPECT_STREQ(reply.readString8().string(), c.text);
        EXPECT_STREQ(reply.readCString(), c.text);
        EXPECT_EQ(String8(reply.readString16()), String8(c.text16));
    }
}

TEST_F(CallsTest, StatusesReachTheCallerWithAnEmptyReply) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    // The plain 5 shows that a positive status, which is no error code of the library, also
    // arrives unchanged.
    for (status_t status : std::vector<status_t>{PERMISSION_DENIED, BAD_VALUE, UNKNOWN_TRANSACTION, 5}) {
        Parcel data, reply;
        data.writeInt32(status);
        EXPECT_EQ(service->transact(FAIL_WITH, data, &reply), status) << statusName(status);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    Parcel data, reply;
    EXPECT_EQ(service->transact(999, data, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(String8(service->getInterfaceDescriptor()), String8("hbtest.IService"));
    EXPECT_EQ(service->pingBinder(), NO_ERROR);
}

TEST_F(CallsTest, BinderComesBackAsTheSameLocalObjectAndOneProxy) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    sp<IBinder> mine = new FnBinder([](uint32_t, const Parcel&, Parcel*) { return NO_ERROR; });
    // Later rounds send the object again after the handler's own references from the round before
    // have gone out of scope.
    for (int round = 0; round < 3; ++round) {
        Parcel data, reply;
        data.writeStrongBinder(mine);
        data.writeStrongBinder(mine);
        ASSERT_EQ(service->transact(SAME_TWICE, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 1) << "the service read two different proxies";
        sp<IBinder> back = reply.readStrongBinder();
        // The object went out as a local binder, became a proxy in the service and must turn back
        // into the very same pointer here, not into a proxy for itself.
        EXPECT_EQ(back.get(), mine.get());
        EXPECT_NE(back->localBinder(), nullptr);
    }
}

TEST_F(CallsTest, CallbackReachesTheWaitingThreadThatHoldsTheLock) {
    // Gives the process other threads that could take the callback, so running on the waiting
    // thread is a real choice and not the sole possibility.
    ProcessState::self()->startThreadPool();
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    // Held by the caller across its call: only the caller's own thread can
    // take it again, as a library's recursive lock is taken by its callback.
    std::recursive_mutex clientLock;
    std::thread::id callerThread = std::this_thread::get_id();
    std::atomic<bool> sameThread{false};
    std::atomic<bool> tookLock{false};
    std::atomic<int> calls{0};
    sp<IBinder> callback = new FnBinder([&](uint32_t code, const Parcel& data, Parcel* reply) {
        if (code != CALLBACK_CODE) return UNKNOWN_TRANSACTION;
        calls++;
        sameThread = std::this_thread::get_id() == callerThread;
        // try_lock() and not lock(): on a wrong thread it fails and the test reports it, whereas
        // lock() would wait for the caller, which itself waits for this callback.
        if (clientLock.try_lock()) {
            tookLock = true;
            clientLock.unlock();
        }
        reply->writeInt32(data.readInt32() * 10);
        return NO_ERROR;
    });
    std::lock_guard<std::recursive_mutex> hold(clientLock);
    Parcel data, reply;
    data.writeStrongBinder(callback);
    ASSERT_EQ(service->transact(CALL_BACK, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), NO_ERROR);
    // The service passes 5 and the callback multiplies by ten.
    EXPECT_EQ(reply.readInt32(), 50);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(sameThread.load()) << "the callback did not run on the waiting thread";
    EXPECT_TRUE(tookLock.load()) << "the callback could not take the caller's lock";
}

// A callback that calls the service again, whose call calls it back again:
// a thread may wait in 64 calls nested in one another, and the 65th call is
// refused at once with FAILED_TRANSACTION while the 64 below it complete.
TEST_F(CallsTest, SixtyFourNestedCallsSucceedAndTheSixtyFifthFails) {
    constexpr int kNestingBound = 64;
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    int made = 0;
    std::map<int, status_t> results;  // by the number of the call, 1 the outermost
    std::map<int, status_t> callbacksSeen;  // what the service heard of each callback
    sp<IBinder> callback;
    // Takes its number before the call, because nested calls raise `made` further before this one
    // returns. Results therefore fill from the inside out: call 65 is recorded first and call 1
    // last. No lock is needed, as this process starts no pool and the chain runs on one thread.
    auto callOnce = [&] {
        const int n = ++made;
        Parcel data, reply;
        data.writeStrongBinder(callback);
        results[n] = service->transact(CALL_BACK, data, &reply);
        if (results[n] == NO_ERROR) callbacksSeen[n] = reply.readInt32();
    };
    // Assigned after callOnce is defined, which works because each lambda captures the other by
    // reference. When call 65 is refused, its callback still replies normally, so the 64 calls
    // around it can complete.
    callback = new FnBinder([&](uint32_t code, const Parcel&, Parcel* reply) {
        if (code != CALLBACK_CODE) return UNKNOWN_TRANSACTION;
        // A safety net well past the bound: a thread without one stops here.
        if (made < kNestingBound + 10) callOnce();
        reply->writeInt32(made);
        return NO_ERROR;
    });
    callOnce();
    ASSERT_EQ(made, kNestingBound + 1) << "the chain did not end at the bound";
    for (int n = 1; n <= kNestingBound; ++n) {
        ASSERT_EQ(results[n], NO_ERROR) << "call " << n << ": " << statusName(results[n]);
        EXPECT_EQ(callbacksSeen[n], NO_ERROR) << "the callback inside call " << n;
    }
    EXPECT_EQ(results[kNestingBound + 1], FAILED_TRANSACTION)
        << statusName(results[kNestingBound + 1]);
    // The thread is back at the top: a plain call works.
    Parcel data, reply;
    data.writeInt32(NO_ERROR);
    EXPECT_EQ(service->transact(FAIL_WITH, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 77);
}

// One-way calls, two in a row to one object and then two-way calls: both
// run (the first's buffer was given back, so the second is let through),
// each arrives as one-way, and the two-way calls after them get their own
// replies (no reply of a one-way call is waiting in their place).
TEST_F(CallsTest, OneWayCallsInARowAllRunAsOneWayAndTheNextTwoWayCallGetsItsOwnReply) {
    Peer service = Peer::spawn("oneway_service");
    ASSERT_TRUE(service.waitReady());
    sp<IBinder> counter = waitForService("hbtest.oneway");
    ASSERT_NE(counter, nullptr);
    struct Seen {
        status_t status = UNKNOWN_ERROR;
        int32_t value = 0, notes = 0, flags = 0;
    };
    // One two-way probe: sends v and collects the status with the three values that SEEN writes,
    // in the same order.
    auto seen = [&](int32_t v) {
        Parcel data, reply;
        data.writeInt32(v);
        Seen s;
        s.status = counter->transact(SEEN, data, &reply);
        s.value = reply.readInt32();
        s.notes = reply.readInt32();
        s.flags = reply.readInt32();
        return s;
    };
    int32_t v = 0;
    // The counter runs on across rounds, so two calls per round give 2 and then 4.
    for (int32_t expected : {2, 4}) {
        SCOPED_TRACE(std::to_string(expected) + " one-way calls sent");
        for (int i = 0; i < 2; ++i) {
            Parcel data;
            data.writeInt32(i);
            // NO_ERROR says that the call was handed over, not that it has run, hence the polling
            // below.
            ASSERT_EQ(counter->transact(NOTE, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
        }
        Seen s;
        // Each probe uses a new v, so a reply left over from an earlier probe cannot match. A bad
        // status or a wrong value ends the wait early, and the checks after it then name the
        // cause.
        EXPECT_TRUE(waitUntil([&] {
            s = seen(++v);
            return s.status != NO_ERROR || s.value != v + 222 || s.notes >= expected;
        }))
            << "one-way calls that ran: " << s.notes;
        ASSERT_EQ(s.status, NO_ERROR) << statusName(s.status);
        EXPECT_EQ(s.value, v + 222) << "the two-way call got another call's reply";
        EXPECT_EQ(s.notes, expected);
        EXPECT_EQ(s.flags & IBinder::FLAG_ONEWAY, int32_t{IBinder::FLAG_ONEWAY})
            << "the callee did not see the call as one-way";
    }
    service.channel().send("quit");
    EXPECT_TRUE(service.exitedWith(0));
}

TEST_F(CallsTest, UnrelatedCallbackRunsOnAPoolThread) {
    ProcessState::self()->startThreadPool();
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    std::thread::id callerThread = std::this_thread::get_id();
    // Starts as true, so a callback that never ran fails the last check.
    std::atomic<bool> onCaller{true};
    sp<IBinder> callback = new FnBinder([&](uint32_t, const Parcel& data, Parcel* reply) {
        onCaller = std::this_thread::get_id() == callerThread;
        reply->writeInt32(data.readInt32() * 10);
        return NO_ERROR;
    });
    Parcel data, reply;
    data.writeStrongBinder(callback);
    ASSERT_EQ(service->transact(CALL_BACK_LATER, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 60);
    EXPECT_FALSE(onCaller.load());
}

TEST_F(CallsTest, ProcessWithoutPoolGetsOnlyNestedCalls) {
    // No startThreadPool here: a call from outside the chain waits unserved.
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    std::atomic<int> calls{0};
    sp<IBinder> callback = new FnBinder([&](uint32_t, const Parcel&, Parcel* reply) {
        calls++;
        reply->writeInt32(1);
        return NO_ERROR;
    });
    Parcel data, reply;
    data.writeStrongBinder(callback);
    ASSERT_EQ(service->transact(CALL_BACK, data, &reply), NO_ERROR);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(CallsTest, ConcurrentCallsAreAnsweredAndThePoolStaysWithinItsMaximum) {
    constexpr int kMax = 4;
    sp<IBinder> service = startService({std::to_string(kMax)});
    ASSERT_NE(service, nullptr);
    constexpr int kCallers = 8;
    // Sized in advance with values that cannot pass for success. Each thread writes its own slot,
    // so no lock is needed, and the slots are read after the joins.
    std::vector<int32_t> peaks(kCallers, -1);
    std::vector<status_t> results(kCallers, UNKNOWN_ERROR);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            Parcel data, reply;
            data.writeInt32(kMax);
            results[i] = service->transact(GATHER, data, &reply);
            peaks[i] = reply.readInt32();
        });
    }
    for (auto& t : threads) t.join();
    int32_t peak = 0;
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(results[i], NO_ERROR) << statusName(results[i]);
        peak = std::max(peak, peaks[i]);
    }
    // The peak need not reach the maximum, but it must exceed one, or the calls were merely served
    // in turn. More than four would mean that the pool outgrew its limit.
    EXPECT_GT(peak, 1) << "the pool never grew";
    EXPECT_LE(peak, kMax);
}

TEST_F(CallsTest, CallingPidIsTheCallerInsideAndSelfOutside) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    Parcel data, reply;
    ASSERT_EQ(service->transact(CALLING_PID, data, &reply), NO_ERROR);
    // The peer is another process, so this pid must have come with the transaction. Outside a
    // transaction, as below, a thread sees its own ids.
    EXPECT_EQ(reply.readInt32(), getpid());
    EXPECT_EQ(static_cast<uid_t>(reply.readInt32()), getuid());
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
    EXPECT_EQ(IPCThreadState::self()->getCallingUid(), getuid());
}

TEST_F(CallsTest, ServiceManagerAddsFindsAndLists) {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<IBinder> mine = new FnBinder([](uint32_t, const Parcel&, Parcel*) { return NO_ERROR; },
                                    String16("hbtest.IMine"));
    // Added in the order b, a, while the list below must come back as a, b. One object may stand
    // under two names.
    ASSERT_EQ(sm->addService(String16("b.mine"), mine), NO_ERROR);
    ASSERT_EQ(sm->addService(String16("a.other"), mine), NO_ERROR);
    EXPECT_EQ(sm->checkService(String16("b.mine")).get(), mine.get());
    EXPECT_EQ(sm->getService(String16("b.mine")).get(), mine.get());
    Vector<String16> names = sm->listServices();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(String8(names[0]), String8("a.other"));
    EXPECT_EQ(String8(names[1]), String8("b.mine"));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sm->getService(String16("no.such")), nullptr);
    EXPECT_EQ(sm->checkService(String16("no.such")), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "getService of a missing name waited";

    sp<IBinder> remote = startService();
    ASSERT_NE(remote, nullptr);
    EXPECT_NE(remote->remoteBinder(), nullptr);
    EXPECT_EQ(sm->listServices().size(), 3u);
}

TEST_F(CallsTest, OversizedTransactionFailsAloneAndTheNextCallWorks) {
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    Parcel big, reply;
    std::vector<uint8_t> bytes(hostbinder::kMaxTransactionData + 16, 0xab);
    big.write(bytes.data(), bytes.size());
    EXPECT_EQ(service->transact(ECHO, big, &reply), FAILED_TRANSACTION);
    // A fresh parcel with an int32 in front: ECHO reads the 7 first, so it comes back even though
    // the filler bytes make no valid texts.
    Parcel limit, reply2;
    limit.writeInt32(7);
    std::vector<uint8_t> fill(256 * 1024, 1);
    limit.write(fill.data(), fill.size());
    EXPECT_EQ(service->transact(ECHO, limit, &reply2), NO_ERROR) << "256 KiB must pass";
    EXPECT_EQ(reply2.readInt32(), 7);
}

// ---- refused frames, sent by a process that speaks the wire itself ----

namespace {

// A peer that speaks raw frames: one process connection, one thread.
class RawPeer {
public:
    bool connect(const std::string& path) {
        using namespace hostbinder;
        // The process connection must be greeted first, because the thread's greeting carries the
        // procId from its welcome. The thread number 1 is the one that call() puts into its
        // headers.
        mProc = os::connectUnix(path);
        if (mProc < 0) return false;
        Welcome w{};
        if (greetAsProcess(mProc, 1, 5000, &w) != 0) return false;
        mThread = os::connectUnix(path);
        return greetAsThread(mThread, w.procId, 1, false, 5000, &mIn) == 0;
    }
    ~RawPeer() {
        hostbinder::os::closeFd(mProc);
        hostbinder::os::closeFd(mThread);
    }
    // Sends a transaction frame with the given header fields and payload.
    status_t call(int32_t handle, const std::vector<uint8_t>& data,
                  const std::vector<uint32_t>& offsets, int32_t dataSizeDelta = 0) {
        using namespace hostbinder;
        TxnHeader h{};
        h.threadNo = 1;
        h.handle = handle;
        h.code = 1;
        // A non-zero delta makes the header claim a size other than the payload's: 8 announces
        // eight bytes more than follow.
        h.dataSize = static_cast<uint32_t>(data.size() + dataSizeDelta);
        h.objectCount = static_cast<uint32_t>(offsets.size());
        auto f = makeFrame(MSG_TRANSACTION, &h, sizeof h, data.data(), data.size(), offsets.data(),
                           offsets.size() * 4);
        // The request goes out on the process connection, and the answer is read from the thread
        // connection. DEAD_OBJECT stands for a failed write or an unusable answer, which keeps it
        // apart from the statuses expected of the hub.
        if (os::writeAll(mProc, f.data(), f.size()) != 0) return DEAD_OBJECT;
        FrameView answer;
        DeliverReply d;
        if (readFrame(mThread, &mIn, &answer) <= 0 || !answer.fixed(&d)) return DEAD_OBJECT;
        return d.status;
    }
    int procFd() const { return mProc; }

private:
    int mProc = -1;
    int mThread = -1;
    hostbinder::FrameReader mIn;
};

// Builds the data of a service look-up: the service manager's interface token, then the name.
// Widening char by char is right for ASCII names.
std::vector<uint8_t> tokenAndName(const char* name) {
    hostbinder::PlainWriter w;
    w.writeInterfaceToken(hostbinder::kServiceManagerDescriptor);
    std::string n(name);
    w.writeString16(std::u16string(n.begin(), n.end()));
    return w.data();
}

}  // namespace

TEST_F(CallsTest, MalformedTransactionsFailWithTheirStatusAndTheHubGoesOn) {
    NIMBREL_HUB_ONLY("it writes malformed frames of the hub's wire");
    sp<IBinder> service = startService();
    ASSERT_NE(service, nullptr);
    RawPeer raw;
    ASSERT_TRUE(raw.connect(mHub.socketPath()));
    std::vector<uint8_t> data = tokenAndName(kServiceName);
    hostbinder::FlatObject handleObj{hostbinder::OBJECT_HANDLE, 0, 12345};
    std::vector<uint8_t> withObject = data;
    // Appends the object behind the well-formed request, so its offset is the old data size,
    // objAt.
    withObject.resize(withObject.size() + sizeof handleObj);
    std::memcpy(withObject.data() + data.size(), &handleObj, sizeof handleObj);
    uint32_t objAt = static_cast<uint32_t>(data.size());
    struct Case {
        const char* what;
        int32_t handle;
        std::vector<uint8_t> data;
        std::vector<uint32_t> offsets;
        int32_t sizeDelta;
        status_t expected;
    };
    // Each case spoils one aspect of a look-up. An offset equal to the data size leaves no room
    // for an object, and objAt + 4 points into the object that begins at objAt.
    const Case cases[] = {
        {"a handle never given", 777, data, {}, 0, BAD_VALUE},
        {"an object naming a foreign handle", 0, withObject, {objAt}, 0, BAD_VALUE},
        {"an offset outside the data", 0, data, {static_cast<uint32_t>(data.size())}, 0, BAD_VALUE},
        {"overlapping objects", 0, withObject, {objAt, objAt + 4}, 0, BAD_VALUE},
        {"an unaligned offset", 0, withObject, {objAt + 2}, 0, BAD_VALUE},
        {"sizes that do not add up", 0, data, {}, 8, FAILED_TRANSACTION},
        {"a data size beyond the limit", 0, data, {}, 1 << 30, FAILED_TRANSACTION},
    };
    for (const auto& c : cases) {
        // All cases share one connection, so a refused frame must also leave the stream in step
        // for the next one.
        EXPECT_EQ(raw.call(c.handle, c.data, c.offsets, c.sizeDelta), c.expected)
            << c.what << ": " << statusName(c.expected);
    }
    // The raw peer's own well-formed look-up still works, and so does the library.
    EXPECT_EQ(raw.call(0, data, {}), NO_ERROR);
    Parcel d, reply;
    d.writeInt32(3);
    EXPECT_EQ(service->transact(ECHO, d, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 3);
}
