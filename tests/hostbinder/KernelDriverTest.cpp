// The kernel driver's state machine (KernelDriver.cpp) against a test that
// plays the binder device (ScriptedDevice.h): buffers given back, references
// taken and released and their acknowledgements, death notices and their
// order, looper commands and the pool's bound, what a forked child may do,
// and the context manager's reads. Each test runs in a child of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "ContextManager.h"
#include "Internal.h"
#include "MultiProcess.h"
#include "Os.h"
#include "ScriptedDevice.h"

using namespace android;
using namespace hostbinder;
using scripted::Command;
using scripted::Device;
using scripted::inChild;
using scripted::Reply;

namespace {

constexpr uint32_t kCode = 0x20;

flat_binder_object handleObj(uint32_t handle, uint32_t type = BINDER_TYPE_HANDLE) {
    flat_binder_object obj{};
    obj.hdr.type = type;
    obj.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS;
    obj.handle = handle;
    return obj;
}

// Where in the log the first command matching `match` is; the log's size when none.
size_t indexOf(const std::vector<Command>& log, const std::function<bool(const Command&)>& match) {
    return static_cast<size_t>(std::find_if(log.begin(), log.end(), match) - log.begin());
}

// The cookie of the death notice the library asked for on `handle`.
binder_uintptr_t deathCookie(Device& d, uint32_t handle) {
    binder_uintptr_t cookie = 0;
    d.waitFor([&](const std::vector<Command>& log) {
        for (const auto& c : log) {
            if (c.code == BC_REQUEST_DEATH_NOTIFICATION && c.handle == handle) cookie = c.cookie;
        }
        return cookie != 0;
    });
    return cookie;
}

class Recipient : public IBinder::DeathRecipient {
public:
    explicit Recipient(std::function<void(const wp<IBinder>&)> onDied = {})
        : mOnDied(std::move(onDied)) {}
    void binderDied(const wp<IBinder>& who) override {
        if (mOnDied) mOnDied(who);
        mDied.store(true);
    }
    std::atomic<bool> mDied{false};

private:
    std::function<void(const wp<IBinder>&)> mOnDied;
};

// ---- buffers ----

// The buffer of a reply goes back to the driver as soon as its parcel was
// read, before the caller returns, when it is large or holds objects: an
// idle caller holds none of those. A small one without objects goes with the
// thread's next write (its next call, or its end): one at a time per thread.
struct ReplyCase {
    const char* name;
    size_t bytes;
    bool withHandle;
    bool keptForNextCall;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyBufferTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyBufferTest, IsGivenBackBeforeTheCallReturnsOrWithTheNext) {
    const ReplyCase c = GetParam();
    inChild([c] {
        Device& d = Device::instance();
        d.answerCall = [c](const Command&) -> std::optional<Reply> {
            Reply r;
            r.data.assign(c.bytes, 0x5a);
            if (c.withHandle) r.objects.push_back({0, handleObj(9)});
            return r;
        };
        // On a thread of its own, whose end is seen.
        std::thread([&d, c] {
            sp<IBinder> kept;
            for (int i = 0; i < 3; ++i) {
                Parcel data, reply;
                data.writeInt32(i);
                ASSERT_EQ(IPCThreadState::self()->transact(3, kCode, data, &reply, 0), NO_ERROR);
                // Our flat objects are smaller than the driver's.
                EXPECT_EQ(reply.dataSize(), c.bytes - (c.withHandle ? sizeof(flat_binder_object) - 16 : 0));
                if (c.withHandle) {
                    kept = reply.readStrongBinder();
                    EXPECT_NE(kept, nullptr);
                }
                EXPECT_EQ(d.buffersHeld(), c.keptForNextCall ? 1u : 0u)
                    << "after call " << i << ", with no ioctl since";
            }
        }).join();
        EXPECT_EQ(d.buffersHeld(), 0u) << "after the caller's thread ended";
    });
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyBufferTest,
                         ::testing::Values(ReplyCase{"Small", 8, false, true},
                                           ReplyCase{"SmallWithAHandle", 64, true, false},
                                           ReplyCase{"AboveTheBoundOfTheNextCall", 1028, false, false},
                                           ReplyCase{"Large", 200000, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the shape of a call ----

// A plain two-way call on a thread with nothing pending is one
// BINDER_WRITE_READ: the call, with the last reply's buffer given back
// before it, is written with the read that waits, and that read brings the
// completion and the reply together.
struct ShapeCase {
    const char* name;
    size_t replyBytes;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class CallShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CallShapeTest, APlainCallIsOneWriteRead) {
    const ShapeCase c = GetParam();
    inChild([c] {
        Device& d = Device::instance();
        d.answerCall = [c](const Command& call) -> std::optional<Reply> {
            Reply r;
            r.data.assign(c.replyBytes, static_cast<uint8_t>(call.txCode));
            return r;
        };
        std::vector<uint8_t> payload(64, 0x11);
        auto once = [&](uint32_t code) {
            Parcel data, reply;
            data.write(payload.data(), payload.size());
            ASSERT_EQ(IPCThreadState::self()->transact(3, code, data, &reply, 0), NO_ERROR);
            ASSERT_EQ(reply.dataSize(), c.replyBytes);
            for (size_t i = 0; i < c.replyBytes; ++i) {
                ASSERT_EQ(reply.data()[i], static_cast<uint8_t>(code)) << "byte " << i;
            }
        };
        once(kCode);  // the thread's first touch of the device
        constexpr size_t kCalls = 20;
        const size_t before = d.ioctls();
        for (size_t i = 0; i < kCalls; ++i) once(kCode + 1 + static_cast<uint32_t>(i));
        EXPECT_EQ(d.ioctls() - before, kCalls) << "ioctls for " << kCalls << " calls";
        EXPECT_LE(d.buffersHeld(), 1u);
        auto log = d.log();
        size_t frees = 0;
        for (size_t i = 1; i < log.size(); ++i) {
            if (log[i].code == BC_TRANSACTION && log[i].txCode > kCode) {
                EXPECT_EQ(log[i - 1].code, static_cast<uint32_t>(BC_FREE_BUFFER))
                    << "the last reply's buffer goes just before call " << log[i].txCode - kCode;
                EXPECT_EQ(log[i - 1].ioctl, log[i].ioctl)
                    << "the buffer and call " << log[i].txCode - kCode << " in one write";
                frees++;
            }
        }
        EXPECT_EQ(frees, kCalls);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, CallShapeTest,
                         ::testing::Values(ShapeCase{"EmptyReply", 0}, ShapeCase{"SmallReply", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A served two-way call costs the pool thread two BINDER_WRITE_READs, the
// fewest the driver allows: the call's buffer given back and the reply in
// one write, with the read that brings the reply's completion (which the
// driver gives at once), then the read that waits for the next call.
struct ServeCase {
    const char* name;
    size_t replyBytes;
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ServeShapeTest : public ::testing::TestWithParam<ServeCase> {};

class Answer : public BBinder {
public:
    explicit Answer(size_t bytes) : mBytes(bytes) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
        std::vector<uint8_t> out(mBytes, 0x44);
        return reply->write(out.data(), out.size());
    }

private:
    const size_t mBytes;
};

TEST_P(ServeShapeTest, AServedCallIsTwoWriteReads) {
    const ServeCase c = GetParam();
    inChild([c] {
        Device& d = Device::instance();
        ProcessState::self()->startThreadPool();
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.loopers() >= 1; }));
        sp<BBinder> object = new Answer(c.replyBytes);
        auto ptr = static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(object.get()));
        {
            // Sent out and held by the driver, as a published object is.
            Parcel data;
            data.writeStrongBinder(object);
            ASSERT_EQ(
                IPCThreadState::self()->transact(3, kCode, data, nullptr, IBinder::FLAG_ONEWAY),
                NO_ERROR);
        }
        d.toLoopers(Device::brNode(BR_INCREFS, ptr, ptr));
        d.toLoopers(Device::brNode(BR_ACQUIRE, ptr, ptr));
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.count(BC_ACQUIRE_DONE) == 1; }));

        constexpr size_t kCalls = 12;
        Reply payload;
        payload.data.assign(64, 0x33);
        std::vector<binder_uintptr_t> buffers;
        for (size_t i = 0; i < kCalls; ++i) {
            const std::vector<uint8_t> call = d.brTransaction(ptr, kCode, 0, payload);
            binder_transaction_data tr;
            std::memcpy(&tr, call.data() + sizeof(uint32_t), sizeof tr);
            buffers.push_back(tr.data.ptr.buffer);
            d.toLoopers(call);
            ASSERT_TRUE(d.waitFor([&](const auto&) { return d.count(BC_REPLY) == i + 1; }))
                << "the reply to call " << i;
        }
        const auto log = d.log();
        std::vector<size_t> replyIoctls;
        for (size_t i = 1; i < log.size(); ++i) {
            if (log[i].code != BC_REPLY) continue;
            const size_t n = replyIoctls.size();
            ASSERT_LT(n, kCalls);
            EXPECT_EQ(log[i].data.size(), c.replyBytes) << "reply " << n;
            EXPECT_EQ(log[i - 1].code, static_cast<uint32_t>(BC_FREE_BUFFER))
                << "the call's buffer goes just before reply " << n;
            EXPECT_EQ(log[i - 1].ptr, buffers[n]) << "reply " << n;
            EXPECT_EQ(log[i - 1].ioctl, log[i].ioctl)
                << "the buffer and reply " << n << " in one write";
            replyIoctls.push_back(log[i].ioctl);
        }
        ASSERT_EQ(replyIoctls.size(), kCalls);
        for (size_t n = 1; n < kCalls; ++n) {
            EXPECT_EQ(replyIoctls[n] - replyIoctls[n - 1], 2u)
                << "write-reads from reply " << n - 1 << " to reply " << n;
        }
        EXPECT_EQ(d.buffersHeld(), 0u) << "every call's buffer went back with its reply";
    });
}

INSTANTIATE_TEST_SUITE_P(Table, ServeShapeTest,
                         ::testing::Values(ServeCase{"EmptyReply", 0}, ServeCase{"SmallReply", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- references on handles ----

// Every reference a proxy takes on its handle is given back when it goes,
// however the proxy was made.
struct RefCase {
    const char* name;
    bool fromReply;  // else getStrongProxyForHandle
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class HandleRefTest : public ::testing::TestWithParam<RefCase> {};

TEST_P(HandleRefTest, WhatIsAcquiredIsReleased) {
    const RefCase c = GetParam();
    inChild([c] {
        Device& d = Device::instance();
        d.answerCall = [](const Command&) -> std::optional<Reply> {
            Reply r;
            r.objects.push_back({0, handleObj(7)});
            return r;
        };
        constexpr int kCycles = 50;
        for (int i = 0; i < kCycles; ++i) {
            sp<IBinder> proxy;
            if (c.fromReply) {
                Parcel data, reply;
                ASSERT_EQ(IPCThreadState::self()->transact(3, kCode, data, &reply, 0), NO_ERROR);
                proxy = reply.readStrongBinder();
            } else {
                proxy = ProcessState::self()->getStrongProxyForHandle(7);
            }
            ASSERT_NE(proxy, nullptr);
        }
        EXPECT_EQ(d.count(BC_ACQUIRE, 7), static_cast<size_t>(kCycles));
        EXPECT_EQ(d.count(BC_RELEASE, 7), d.count(BC_ACQUIRE, 7));
        EXPECT_EQ(d.count(BC_DECREFS, 7), d.count(BC_INCREFS, 7));
    });
}

INSTANTIATE_TEST_SUITE_P(Table, HandleRefTest,
                         ::testing::Values(RefCase{"TakenByHandle", false},
                                           RefCase{"TakenFromAReply", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A weak reference from another process is not a binder this process can
// use: reading it says so, as the platform's parcel does.
TEST(KernelParcelTest, AWeakHandleReadsAsBadType) {
    inChild([] {
        Device& d = Device::instance();
        d.answerCall = [](const Command&) -> std::optional<Reply> {
            Reply r;
            r.objects.push_back({0, handleObj(11, BINDER_TYPE_WEAK_HANDLE)});
            r.data.resize(sizeof(flat_binder_object) + 4);
            return r;
        };
        Parcel data, reply;
        ASSERT_EQ(IPCThreadState::self()->transact(3, kCode, data, &reply, 0), NO_ERROR);
        sp<IBinder> binder;
        EXPECT_EQ(reply.readStrongBinder(&binder), BAD_TYPE);
        EXPECT_EQ(binder, nullptr);
        EXPECT_EQ(d.count(BC_ACQUIRE, 11), 0u) << "no proxy is made for it";
    });
}

// ---- local objects ----

// Objects sent out are known while the driver holds them, and their entries
// go with the driver's last reference: the table does not keep its peak.
TEST(KernelLocalNodeTest, EntriesGoWithTheirNodes) {
    inChild([] {
        Device& d = Device::instance();
        ProcessState::self()->startThreadPool();
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.loopers() >= 1; }));
        constexpr int kObjects = 20;
        for (int i = 0; i < kObjects; ++i) {
            sp<BBinder> object = new BBinder();
            auto ptr = static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(object.get()));
            Parcel data;
            data.writeStrongBinder(object);
            ASSERT_EQ(IPCThreadState::self()->transact(3, kCode, data, nullptr, IBinder::FLAG_ONEWAY),
                      NO_ERROR);
            d.toLoopers(Device::brNode(BR_INCREFS, ptr, ptr));
            d.toLoopers(Device::brNode(BR_ACQUIRE, ptr, ptr));
            // This object's own acknowledgement: a new object may take the
            // address of the one before.
            ASSERT_TRUE(d.waitFor([&](const auto&) {
                return d.count(BC_ACQUIRE_DONE) == static_cast<size_t>(i + 1);
            }));
            EXPECT_EQ(processImpl().localNode(ptr), object) << "held by the driver";
            object.clear();
            d.toLoopers(Device::brNode(BR_RELEASE, ptr, ptr));
            d.toLoopers(Device::brNode(BR_DECREFS, ptr, ptr));
        }
        EXPECT_TRUE(nimbrel_test::waitUntil([] { return processImpl().localNodeCount() == 0; }))
            << processImpl().localNodeCount() << " entries left of " << kObjects;
    });
}

// ---- death notices ----

// A recipient linked from inside binderDied hears of the death too, as one
// linked after it does: the driver is asked again once the first notice is
// done, and answers at once for a dead node.
TEST(KernelDeathTest, ALinkFromInsideBinderDiedIsTold) {
    inChild([] {
        Device& d = Device::instance();
        // Once the handle is dead, the driver answers a request at once.
        std::atomic<binder_uintptr_t> firstCookie{0};
        d.onCommand = [&d, &firstCookie](const Command& c) {
            binder_uintptr_t first = firstCookie.load();
            if (c.code == BC_REQUEST_DEATH_NOTIFICATION && first != 0 && c.cookie != first) {
                d.toLoopers(Device::brCookie(BR_DEAD_BINDER, c.cookie));
            }
        };
        ProcessState::self()->startThreadPool();
        sp<IBinder> proxy = ProcessState::self()->getStrongProxyForHandle(7);
        sp<Recipient> late = new Recipient();
        std::atomic<status_t> lateLink{1};
        sp<Recipient> first = new Recipient([&](const wp<IBinder>& who) {
            sp<IBinder> dead = who.promote();
            lateLink.store(dead != nullptr ? dead->linkToDeath(late) : UNKNOWN_ERROR);
        });
        ASSERT_EQ(proxy->linkToDeath(first), NO_ERROR);
        binder_uintptr_t cookie = deathCookie(d, 7);
        ASSERT_NE(cookie, 0u);
        firstCookie.store(cookie);
        d.toLoopers(Device::brCookie(BR_DEAD_BINDER, cookie));
        ASSERT_TRUE(nimbrel_test::waitUntil([&] { return first->mDied.load(); }));
        EXPECT_EQ(lateLink.load(), NO_ERROR);
        EXPECT_TRUE(nimbrel_test::waitUntil([&] { return late->mDied.load(); }))
            << "the recipient linked from binderDied was never told";
        auto log = d.log();
        size_t done = indexOf(log, [&](const Command& c) {
            return c.code == BC_DEAD_BINDER_DONE && c.cookie == cookie;
        });
        size_t again = indexOf(log, [&](const Command& c) {
            return c.code == BC_REQUEST_DEATH_NOTIFICATION && c.cookie != cookie;
        });
        EXPECT_LT(done, again) << "asked again only once the first notice is done";
    });
}

// A recipient that lets go of the proxy in binderDied: the driver hears the
// notice cleared and done before the references go, never a done for a
// notice it already dropped.
TEST(KernelDeathTest, TheNoticeIsDoneBeforeTheReferencesGo) {
    inChild([] {
        Device& d = Device::instance();
        ProcessState::self()->startThreadPool();
        std::atomic<bool> died{false};
        {
            sp<IBinder> proxy = ProcessState::self()->getStrongProxyForHandle(7);
            sp<IBinder>* holder = new sp<IBinder>(proxy);
            sp<Recipient> recipient = new Recipient([holder, &died](const wp<IBinder>&) {
                delete holder;  // the last strong reference but the notice's own
                died.store(true);
            });
            ASSERT_EQ(proxy->linkToDeath(recipient), NO_ERROR);
            proxy.clear();
            binder_uintptr_t cookie = deathCookie(d, 7);
            ASSERT_NE(cookie, 0u);
            d.toLoopers(Device::brCookie(BR_DEAD_BINDER, cookie));
            ASSERT_TRUE(nimbrel_test::waitUntil([&] { return died.load(); }));
            ASSERT_TRUE(d.waitFor([](const std::vector<Command>& log) {
                return indexOf(log, [](const Command& c) { return c.code == BC_DECREFS; }) < log.size();
            }));
            auto log = d.log();
            size_t clear = indexOf(log, [&](const Command& c) {
                return c.code == BC_CLEAR_DEATH_NOTIFICATION && c.cookie == cookie;
            });
            size_t done = indexOf(log, [&](const Command& c) {
                return c.code == BC_DEAD_BINDER_DONE && c.cookie == cookie;
            });
            size_t release = indexOf(log, [](const Command& c) { return c.code == BC_RELEASE; });
            size_t decrefs = indexOf(log, [](const Command& c) { return c.code == BC_DECREFS; });
            EXPECT_LT(clear, log.size()) << "the notice is cleared";
            EXPECT_LT(done, log.size()) << "and done";
            EXPECT_LT(clear, release);
            EXPECT_LT(done, release);
            EXPECT_LT(done, decrefs);
        }
    });
}

// A thread's call goes to the driver before anything the thread had read
// and not run yet is run: code run there (binderDied) writes after it.
TEST(KernelDeathTest, ACallIsWrittenBeforePendingReturnsRun) {
    inChild([] {
        Device& d = Device::instance();
        sp<IBinder> dying = ProcessState::self()->getStrongProxyForHandle(7);
        sp<IBinder>* other = new sp<IBinder>(ProcessState::self()->getStrongProxyForHandle(8));
        sp<Recipient> recipient = new Recipient([other](const wp<IBinder>&) { delete other; });
        ASSERT_EQ(dying->linkToDeath(recipient), NO_ERROR);
        binder_uintptr_t cookie = deathCookie(d, 7);
        ASSERT_NE(cookie, 0u);
        const pid_t me = scripted::selfTid();
        // The notice comes right behind the completion of a one-way call.
        d.onCommand = [&d, cookie, me](const Command& c) {
            if (c.code == BC_TRANSACTION && (c.txFlags & TF_ONE_WAY) && c.tid == me) {
                d.toThread(me, Device::brCookie(BR_DEAD_BINDER, cookie));
            }
        };
        Parcel data, reply;
        ASSERT_EQ(IPCThreadState::self()->transact(3, kCode, data, nullptr, IBinder::FLAG_ONEWAY),
                  NO_ERROR);
        d.onCommand = nullptr;
        ASSERT_EQ(IPCThreadState::self()->transact(3, kCode + 1, data, &reply, 0), NO_ERROR);
        EXPECT_TRUE(recipient->mDied.load()) << "the waiting caller ran the notice";
        auto log = d.log();
        size_t call = indexOf(log, [](const Command& c) {
            return c.code == BC_TRANSACTION && c.txCode == kCode + 1;
        });
        size_t release = indexOf(log, [](const Command& c) {
            return c.code == BC_RELEASE && c.handle == 8;
        });
        ASSERT_LT(release, log.size()) << "binderDied let go of handle 8";
        EXPECT_LT(call, release) << "the call was written first";
    });
}

// The service manager is a node like any other on the driver: its proxy
// holds a real reference on handle 0 (so it may go in a parcel), and a link
// to its death is told when the context manager dies.
TEST(KernelDeathTest, TheServiceManagerIsHeldAndWatchedAsAnyHandle) {
    inChild([] {
        Device& d = Device::instance();
        ProcessState::self()->startThreadPool();
        {
            sp<IBinder> manager = ProcessState::self()->getContextObject(nullptr);
            ASSERT_NE(manager, nullptr);
            EXPECT_EQ(d.count(BC_INCREFS, 0), 1u);
            EXPECT_EQ(d.count(BC_ACQUIRE, 0), 1u);
            Parcel data;
            ASSERT_EQ(data.writeStrongBinder(manager), NO_ERROR);
            ASSERT_EQ(IPCThreadState::self()->transact(3, kCode, data, nullptr, IBinder::FLAG_ONEWAY),
                      NO_ERROR);
            auto log = d.log();
            size_t sent = indexOf(log, [](const Command& c) {
                return c.code == BC_TRANSACTION && c.handle == 3 && c.objects.size() == 1;
            });
            ASSERT_LT(sent, log.size());
            EXPECT_EQ(log[sent].objects[0].hdr.type, static_cast<uint32_t>(BINDER_TYPE_HANDLE));
            EXPECT_EQ(log[sent].objects[0].handle, 0u);

            sp<Recipient> recipient = new Recipient();
            ASSERT_EQ(manager->linkToDeath(recipient), NO_ERROR);
            binder_uintptr_t cookie = deathCookie(d, 0);
            ASSERT_NE(cookie, 0u);
            d.toLoopers(Device::brCookie(BR_DEAD_BINDER, cookie));
            EXPECT_TRUE(nimbrel_test::waitUntil([&] { return recipient->mDied.load(); }));
            // Calls on handle 0 reach whichever context manager the driver
            // has now: the death of one does not end the proxy.
            const size_t before = d.count(BC_TRANSACTION, 0);
            EXPECT_EQ(manager->pingBinder(), NO_ERROR);
            EXPECT_EQ(d.count(BC_TRANSACTION, 0), before + 1);
        }
        EXPECT_TRUE(d.waitFor([&](const auto&) { return d.count(BC_RELEASE, 0) == 1; }))
            << "the reference goes with the proxy";
        EXPECT_EQ(d.count(BC_DECREFS, 0), 1u);
    });
}

// A process that published hears the context manager's death, lets go of
// its reference on the dead one, and once a new one answers handle 0 takes
// its reference there, watches it and publishes its names again.
TEST(KernelDeathTest, NamesArePublishedAgainOnANewContextManager) {
    inChild([] {
        Device& d = Device::instance();
        std::atomic<bool> managerUp{true};
        d.answerCall = [&managerUp](const Command& c) -> std::optional<Reply> {
            if (c.handle == 0 && c.txCode == IBinder::PING_TRANSACTION && !managerUp.load()) {
                Reply r;
                r.failure = BR_DEAD_REPLY;
                return r;
            }
            return Reply{};
        };
        ProcessState::self()->startThreadPool();
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.loopers() >= 1; }));
        sp<IBinder> service = new BBinder();
        ASSERT_EQ(defaultServiceManager()->addService(String16("scripted.svc"), service), NO_ERROR);
        binder_uintptr_t cookie = deathCookie(d, 0);
        ASSERT_NE(cookie, 0u) << "a process that published watches the context manager";

        managerUp.store(false);
        d.toLoopers(Device::brCookie(BR_DEAD_BINDER, cookie));
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.count(BC_RELEASE, 0) == 1; }))
            << "the dead manager's reference goes";
        auto pings = [&d] {
            size_t n = 0;
            for (const auto& c : d.log()) {
                n += c.code == BC_TRANSACTION && c.handle == 0 && c.txCode == IBinder::PING_TRANSACTION;
            }
            return n;
        };
        ASSERT_TRUE(nimbrel_test::waitUntil([&] { return pings() >= 2; }))
            << "the process looks for a new context manager";
        auto adds = [&d] {
            size_t n = 0;
            for (const auto& c : d.log()) {
                n += c.code == BC_TRANSACTION && c.handle == 0 && c.txCode == SM_ADD_SERVICE;
            }
            return n;
        };
        EXPECT_EQ(adds(), 1u) << "nothing published while none answers";
        managerUp.store(true);
        ASSERT_TRUE(nimbrel_test::waitUntil([&] { return adds() == 2; }))
            << "the name is published again on the new context manager";
        auto log = d.log();
        size_t done = indexOf(log, [&](const Command& c) {
            return c.code == BC_DEAD_BINDER_DONE && c.cookie == cookie;
        });
        size_t released = indexOf(log, [](const Command& c) {
            return c.code == BC_RELEASE && c.handle == 0;
        });
        size_t watched = indexOf(log, [&](const Command& c) {
            return c.code == BC_REQUEST_DEATH_NOTIFICATION && c.handle == 0 && c.cookie != cookie;
        });
        EXPECT_LT(done, released) << "the notice is done before its reference goes";
        EXPECT_LT(watched, log.size()) << "the new context manager is watched";
        EXPECT_EQ(d.count(BC_ACQUIRE, 0), 2u) << "handle 0 is held again, on the new one";
        size_t reacquired = 0;
        for (size_t i = 0, seen = 0; i < log.size(); ++i) {
            if (log[i].code == BC_ACQUIRE && log[i].handle == 0 && ++seen == 2) reacquired = i;
        }
        EXPECT_LT(reacquired, watched) << "held before it is watched";
    });
}

// ---- the pool ----

// The pool's maximum counts every thread that serves, the threads that
// joined by themselves (the pool's first, the main thread) among them: the
// driver is asked for only as many more as leave the bound kept.
TEST(KernelPoolTest, TheMaximumCountsTheThreadsThatJoined) {
    inChild([] {
        Device& d = Device::instance();
        ProcessState::self()->setThreadPoolMaxThreadCount(15);
        ProcessState::self()->startThreadPool();
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.loopers() == 1; }));
        EXPECT_EQ(d.maxThreads(), 14u) << "the pool's first thread is one of the 15";
        std::thread([] { IPCThreadState::self()->joinThreadPool(true); }).detach();
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.loopers() == 2; }));
        EXPECT_TRUE(d.waitFor([&](const auto&) { return d.maxThreads() == 13u; }))
            << "two threads joined by themselves: the driver may start 13, not "
            << d.maxThreads();
        EXPECT_EQ(d.count(BC_ENTER_LOOPER), 2u);
        EXPECT_EQ(d.count(BC_REGISTER_LOOPER), 0u);
        // A thread the driver asked for registers as such.
        d.toLoopers(Device::br(BR_SPAWN_LOOPER));
        EXPECT_TRUE(d.waitFor([&](const auto&) { return d.count(BC_REGISTER_LOOPER) == 1; }));
        EXPECT_EQ(d.maxThreads(), 13u) << "a spawned thread is the driver's to count";
    });
}

// ---- a forked child ----

// A child forked without exec shares the parent's descriptor of the device:
// its calls fail cleanly and never reach the device.
TEST(KernelForkTest, AChildsCallsFailWithoutTouchingTheDevice) {
    inChild([] {
        Device& d = Device::instance();
        sp<IBinder> proxy = ProcessState::self()->getStrongProxyForHandle(7);
        ASSERT_EQ(proxy->pingBinder(), NO_ERROR);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const size_t before = d.ioctls();
            int bad = 0;
            if (proxy->pingBinder() != DEAD_OBJECT) bad |= 1;
            sp<IBinder> manager = ProcessState::self()->getContextObject(nullptr);
            if (manager == nullptr || manager->pingBinder() != DEAD_OBJECT) bad |= 2;
            Parcel data, reply;
            if (IPCThreadState::self()->transact(3, kCode, data, &reply, 0) != DEAD_OBJECT) bad |= 4;
            if (d.ioctls() != before) bad |= 8;
            ::_exit(bad);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a proxy's call, 2: handle 0's, 4: a raw "
                                             "transact did not fail; 8: the device was used";
        EXPECT_EQ(proxy->pingBinder(), NO_ERROR) << "the parent goes on";
    });
}

// ---- the context manager ----

// The context manager reads its non-blocking descriptor only when the
// driver has something: no read that finds nothing (the driver logs each).
TEST(KernelContextManagerTest, ReadsOnlyWhenTheDeviceIsReadable) {
    inChild([] {
        Device& d = Device::instance();
        const char* path = std::getenv("HOSTBINDER_DEVICE");
        ASSERT_NE(path, nullptr);
        int signals = os::terminationSignalFd();
        ASSERT_GE(signals, 0);
        std::atomic<int> exitCode{-1};
        std::thread manager([&] {
            exitCode.store(runContextManager(path, signals, false, hub::NamePolicy{}, [] { return true; }));
        });
        ASSERT_TRUE(d.waitFor([&](const auto&) { return d.loopers() == 1; }));
        constexpr int kCalls = 5;
        // Calls, one-way calls and references: each has the manager write.
        for (int i = 0; i < kCalls; ++i) {
            d.toLoopers(d.brTransaction(0, SM_PING, 0, Reply{}));
            ASSERT_TRUE(d.waitFor([&](const auto&) { return d.count(BC_REPLY) == size_t(i + 1); }));
            d.toLoopers(d.brTransaction(0, SM_PING, TF_ONE_WAY, Reply{}));
            ASSERT_TRUE(d.waitFor([&](const auto&) { return d.buffersHeld() == 0; }));
            d.toLoopers(Device::brNode(BR_INCREFS, 0, 0));
            ASSERT_TRUE(d.waitFor(
                [&](const auto&) { return d.count(BC_INCREFS_DONE) == size_t(i + 1); }));
        }
        EXPECT_TRUE(d.waitFor([&](const auto&) { return d.buffersHeld() == 0; }));
        EXPECT_EQ(d.emptyReads(), 0u) << "reads that found nothing, for " << kCalls << " calls";
        ::kill(::getpid(), SIGTERM);
        manager.join();
        EXPECT_EQ(exitCode.load(), 0);
    });
}

}  // namespace
