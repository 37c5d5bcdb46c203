// Fuzz target: what the peer at the other end of a lane sends, as the process
// half of the host binder reads it, and what the hub sends a thread with or
// without descriptors. The target plays the hub with the tests' played hub
// ends (a socket pair per connection the library makes) and the lanes' peer.
// Once, and again only when an input ended the hub: an object of its own (the
// callee) is made known, the pool is started, the pool thread is handed a call
// with a grant and a lane's serving end (the library starts a lane thread for
// it), and a thread of the target's own (the caller) is handed a lane's
// calling end in the hub's reply to its first call. A lane is used again by
// the next input when the conversation on it ended cleanly; else it is ended
// and a new one made.
//
// An input is a script, native-endian as the wire:
//   byte 0: bit 0 clear: the library holds the serving end (its lane thread
//           reads calls); set: the calling end (the caller, waiting in a call
//           on its lane, reads what comes back)
//   then records of [kind u8][arg u8][length u16][length bytes]:
//   kind % 3 == 0  the bytes on the peer's end of the lane, in 1 + arg % 4
//                  pieces (a new lane, and a new call for the calling end,
//                  when the one before is over)
//   kind % 3 == 1  the bytes on a thread connection (the pool thread's, or the
//                  caller's), with arg % 4 descriptors attached (ends of socket
//                  pairs); a DELIVER_TXN whose target is kCalleeToken is
//                  given the callee's node id
//   kind % 3 == 2  the peer shuts its end of the lane for writing
// After each piece the target waits until every thread of the library is
// blocked again and has stopped running, reading all the library writes.
//
// Besides the sanitizers, it checks: every frame the library writes on a lane
// is a lane frame of the right size; while a conversation is plain (calls
// without nesting) each call gets the answer it must (BAD_VALUE for a handle
// never granted), a call sent to a serving end before the answer ahead of it
// was read is answered or ends the lane (with every call ahead of it
// answered), and a frame out of turn closes the lane; a lane its peer
// ended is closed; a thread in a call returns once its lane ends; and no
// descriptor is left open that nothing holds.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Internal.h"
#include "Os.h"
#include "PlayedHubEnds.h"
#include "Protocol.h"

using namespace android;
using namespace hostbinder;

namespace {

constexpr uint64_t kOwnProc = 0x6f776e;     // this process, as the hub numbers it
constexpr uint64_t kPeerProc = 0x70656572;  // the lanes' peer
constexpr int32_t kPeerPid = 4242;
constexpr uint32_t kPeerUid = 4343;
constexpr int32_t kGrantedHandle = 5;  // the peer's handle for the callee
constexpr int32_t kDirectHandle = 9;   // this process's handle for an object of the peer
constexpr uint32_t kServingLane = 3;
constexpr uint32_t kCallingLane = 7;
constexpr uint64_t kCalleeToken = 0x6565'6c6c'6163;  // "callee"

// What the callee, the object the peer calls, does for a call, by code.
enum : uint32_t {
    kEcho = 1,            // answers its int32 plus one
    kCallBack = 2,        // calls the peer back, on the lane the call came on
    kReplyObject = 3,     // answers with an object: the reply goes through the hub
    kCallWithObject = 4,  // calls the peer with an object: through the hub
};

constexpr size_t kPoolThreads = 2;
// New lanes one input may make: each costs a round trip through the pool.
constexpr int kLanesPerInput = 4;
// No thread of ours takes this long to come to rest; one that does spins.
constexpr auto kRestBound = std::chrono::seconds(60);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_lane_reader: %s\n", what);
    std::abort();
}

int32_t plusOne(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) + 1); }

class Callee : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (reply == nullptr) return NO_ERROR;
        switch (code) {
            case kEcho:
                return reply->writeInt32(plusOne(data.readInt32()));
            case kCallBack: {
                Parcel out, in;
                out.writeInt32(data.readInt32());
                status_t err = IPCThreadState::self()->transact(kDirectHandle, kEcho, out, &in, 0);
                reply->writeInt32(err);
                return reply->writeInt32(in.readInt32());
            }
            case kReplyObject:
                return reply->writeStrongBinder(sp<IBinder>(this));
            case kCallWithObject: {
                Parcel out, in;
                out.writeStrongBinder(sp<IBinder>(this));
                return reply->writeInt32(
                    IPCThreadState::self()->transact(kDirectHandle, kEcho, out, &in, 0));
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

// ---- a model of a stream's reader ----

// What a reader of a stream makes of the bytes written to it: whole frames,
// the frame begun, or a break (a size below a header or over the limit).
class Shadow {
public:
    enum class Piece { Frame, Break };
    struct Item {
        Piece piece;
        std::vector<uint8_t> bytes;
    };
    std::vector<Item> feed(const uint8_t* p, size_t n) {
        std::vector<Item> items;
        if (mBroken) return items;
        mBegun.insert(mBegun.end(), p, p + n);
        while (!mBroken && mBegun.size() >= sizeof(FrameHeader)) {
            FrameHeader h;
            std::memcpy(&h, mBegun.data(), sizeof h);
            if (h.size < sizeof h) {
                mBroken = true;
                items.push_back({Piece::Break, {}});
            } else if (h.size > kMaxFrame) {
                if (mBegun.size() < sizeof h + fixedSizeOf(h.type)) break;
                mBroken = true;
                items.push_back({Piece::Break, {}});
            } else if (mBegun.size() >= h.size) {
                items.push_back({Piece::Frame, {mBegun.begin(), mBegun.begin() + h.size}});
                mBegun.erase(mBegun.begin(), mBegun.begin() + h.size);
            } else {
                break;
            }
        }
        return items;
    }
    bool clean() const { return mBegun.empty() && !mBroken; }
    bool broken() const { return mBroken; }
    // Zeros that end the frame begun (none when none is begun or it broke).
    std::vector<uint8_t> completion() const {
        if (mBroken || mBegun.empty()) return {};
        std::vector<uint8_t> head = mBegun;
        if (head.size() < sizeof(FrameHeader)) head.resize(sizeof(FrameHeader), 0);
        FrameHeader h;
        std::memcpy(&h, head.data(), sizeof h);
        size_t want = h.size < sizeof h ? sizeof h
                      : h.size > kMaxFrame ? sizeof h + fixedSizeOf(h.type)
                                           : h.size;
        want = std::max(want, head.size());
        return std::vector<uint8_t>(want - mBegun.size(), 0);
    }

private:
    std::vector<uint8_t> mBegun;
    bool mBroken = false;
};

// ---- the caller: a thread of ours that makes calls through the library ----

class Caller {
public:
    explicit Caller(sp<IBinder> callee) : mCallee(std::move(callee)) {
        mThread = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mLock);
        mWake.wait(lock, [this] { return mTid != 0; });
    }
    ~Caller() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQuit = true;
        }
        mWake.notify_all();
        mThread.join();
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // Sends the callee to the hub (one-way), which makes it a node.
    void publish() { start(true, 0); }
    // A two-way call on kDirectHandle: on the lane when there is one.
    void call(int32_t arg) { start(false, arg); }
    bool done() {
        std::lock_guard<std::mutex> lock(mLock);
        return mDone;
    }
    status_t result() {
        std::lock_guard<std::mutex> lock(mLock);
        return mResult;
    }
    std::vector<uint8_t> reply() {
        std::lock_guard<std::mutex> lock(mLock);
        return mReply;
    }
    pid_t tid() {
        std::lock_guard<std::mutex> lock(mLock);
        return mTid;
    }

private:
    void start(bool publish, int32_t arg) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (!mDone) fail("a call started while the caller was in one");
            mPublish = publish;
            mArg = arg;
            mDone = false;
            mHasWork = true;
        }
        mWake.notify_all();
    }
    void run() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mTid = ::gettid();
        }
        mWake.notify_all();
        for (;;) {
            bool publish;
            int32_t arg;
            {
                std::unique_lock<std::mutex> lock(mLock);
                mWake.wait(lock, [this] { return mHasWork || mQuit; });
                if (mQuit) return;
                mHasWork = false;
                publish = mPublish;
                arg = mArg;
            }
            Parcel data, reply;
            status_t err;
            if (publish) {
                data.writeStrongBinder(mCallee);
                err = IPCThreadState::self()->transact(0, 1, data, nullptr, IBinder::FLAG_ONEWAY);
            } else {
                data.writeInt32(arg);
                err = IPCThreadState::self()->transact(kDirectHandle, kEcho, data, &reply, 0);
            }
            std::lock_guard<std::mutex> lock(mLock);
            mResult = err;
            mReply.assign(reply.data(), reply.data() + reply.dataSize());
            mDone = true;
        }
    }

    sp<IBinder> mCallee;
    std::mutex mLock;
    std::condition_variable mWake;
    bool mHasWork = false;
    bool mQuit = false;
    bool mDone = true;
    bool mPublish = false;
    int32_t mArg = 0;
    status_t mResult = NO_ERROR;
    std::vector<uint8_t> mReply;
    pid_t mTid = 0;
    std::thread mThread;
};

// ---- the hub's and the peer's ends ----

struct HubEnd {
    int fd = -1;
    bool process = false;
    pid_t tid = 0;  // the thread that connected
    bool greeted = false;
    uint32_t threadNo = 0;
    bool looper = false;
    FrameReader in;  // what the library wrote
    Shadow out;      // what it was sent
};

// A conversation on a lane, followed while it is plain: calls the peer made
// and the answers due for them, and the one call of the library's thread.
struct Conversation {
    struct Due {
        std::optional<int32_t> status;  // the answer it must get, when known
        std::optional<int32_t> value;
        // Sent to a serving end before the answer to the call ahead of it
        // was read: the library may end the lane instead of taking it.
        bool pipelined = false;
    };
    bool plain = true;
    bool predict = true;  // nothing but the lane changed what a call does
    std::deque<Due> peerCalls;
    int libraryCalls = 0;
    std::optional<int32_t> expectArg;  // the library's call carries this
    bool mustClose = false;
    std::optional<status_t> callResult;  // what the caller must return
    std::vector<uint8_t> callReply;
};

struct PeerLane {
    int fd = -1;
    bool shut = false;
    FrameReader in;  // what the library wrote
    Shadow out;      // what the peer wrote
    Conversation talk;
    bool usable() const { return fd >= 0 && !shut; }
};

// Sockets open in the process: every one the library has is one end of a
// pair whose other end the target holds. (The fuzzer has files and pipes of
// its own, opened when it likes.)
size_t openSockets() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) fail("cannot list /proc/self/fd");
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
        char path[300], target[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t len = ::readlink(path, target, sizeof target - 1);
        if (len > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

// A thread's state and how often it was switched out: unchanged twice over
// and sleeping, the thread waits for something.
struct TaskSample {
    pid_t tid;
    char state;
    unsigned long switches;
    bool operator==(const TaskSample& o) const {
        return tid == o.tid && state == o.state && switches == o.switches;
    }
};

std::vector<pid_t> tasks() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) fail("cannot list /proc/self/task");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
    return out;
}

bool sampleTask(pid_t tid, TaskSample* out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // gone
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    out->tid = tid;
    out->state = '?';
    out->switches = 0;
    if (const char* s = std::strstr(buf, "\nState:")) {
        s += 7;
        while (*s == ' ' || *s == '\t') ++s;
        out->state = *s;
    }
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        if (const char* s = std::strstr(buf, key)) {
            out->switches += std::strtoul(s + std::strlen(key), nullptr, 10);
        }
    }
    return true;
}

class Target {
public:
    Target() {
        // The threads there before ours (the fuzzer's) are not the library's.
        for (pid_t t : tasks()) mForeign.insert(t);
        os::setHubConnector(played::pairPerConnection);
        mCalleeId = reinterpret_cast<uintptr_t>(mCallee.get());
        build(true);
    }

    // At exit: the threads started late (the caller, the lanes') end first,
    // for the same reason as the pool is filled at once.
    void shutdown() {
        for (int fd : mSpares) ::close(fd);
        mSpares.clear();
        settle();
        if (mServing.fd >= 0) dropServingLane();
        retireCaller();
    }

    void run(const uint8_t* data, size_t size) {
        mThreads.erase(std::remove_if(mThreads.begin(), mThreads.end(),
                                      [](const auto& t) { return t->fd < 0; }),
                       mThreads.end());
        if (lost()) rebuild();
        if (size == 0) return;
        const bool calling = (data[0] & 1) != 0;
        mLanesMade = 0;
        mPredict = true;
        size_t at = 1;
        while (at + 4 <= size && !lost()) {
            uint8_t kind = data[at];
            uint8_t arg = data[at + 1];
            uint16_t len;
            std::memcpy(&len, data + at + 2, sizeof len);
            at += 4;
            size_t n = std::min<size_t>(len, size - at);
            const uint8_t* bytes = data + at;
            at += n;
            switch (kind % 3) {
                case 0: laneBytes(calling, bytes, n, 1 + arg % 4); break;
                case 1: hubBytes(calling, bytes, n, arg % 4); break;
                case 2: endLane(calling); break;
            }
        }
        finish();
    }

private:
    // ---- the script ----

    void laneBytes(bool calling, const uint8_t* bytes, size_t n, size_t pieces) {
        PeerLane* lane = calling ? readyCallingLane() : readyServingLane();
        if (lane == nullptr) return;
        size_t step = n / pieces + 1;
        for (size_t at = 0; at < n && lane->usable() && !lost(); at += step) {
            size_t len = std::min(step, n - at);
            auto items = lane->out.feed(bytes + at, len);
            for (const auto& item : items) peerWrote(*lane, calling, item);
            if (!writeLane(*lane, bytes + at, len)) break;
            settle();
            checkPlain(*lane, calling);
        }
    }

    void hubBytes(bool calling, const uint8_t* bytes, size_t n, size_t fds) {
        HubEnd* end = calling ? threadEnd(mCaller ? mCaller->tid() : 0) : poolEnd();
        if (end == nullptr) return;
        // Predictions are off: the hub may grant, revoke, and hand over lanes
        // that the library takes as it is told.
        mPredict = false;
        for (PeerLane* lane : {&mServing, &mCalling}) lane->talk.predict = lane->talk.plain = false;
        (calling ? mCallerDirty : mPoolDirty) = true;
        std::vector<uint8_t> frame(bytes, bytes + n);
        if (frame.size() >= sizeof(FrameHeader) + 16) {
            FrameHeader h;
            std::memcpy(&h, frame.data(), sizeof h);
            uint64_t target;
            std::memcpy(&target, frame.data() + sizeof h + 8, sizeof target);
            if (h.type == MSG_DELIVER_TXN && target == kCalleeToken) {
                std::memcpy(frame.data() + sizeof h + 8, &mCalleeId, sizeof mCalleeId);
            }
        }
        std::vector<int> passed;
        for (size_t i = 0; i < fds; ++i) {
            int a, b;
            if (os::socketPair(&a, &b) != 0) fail("no socket pair");
            passed.push_back(a);
            mSpares.push_back(b);
        }
        sendTo(*end, frame, passed, false);
        for (int fd : passed) ::close(fd);
        settle();
    }

    void endLane(bool calling) {
        PeerLane& lane = calling ? mCalling : mServing;
        if (!lane.usable()) return;
        ::shutdown(lane.fd, SHUT_WR);
        lane.shut = true;
        Conversation& t = lane.talk;
        // An end while a call waits on the lane is the peer's death; for a
        // serving end, the end of its thread.
        if (t.plain && (!calling || t.libraryCalls > 0)) {
            t.mustClose = true;
            if (calling) t.callResult = DEAD_OBJECT;
            t.plain = false;
        }
        settle();
        checkPlain(lane, calling);
    }

    // ---- the conversation's model ----

    // A frame (or break) the peer wrote.
    void peerWrote(PeerLane& lane, bool calling, const Shadow::Item& item) {
        Conversation& t = lane.talk;
        if (!t.plain) return;
        // A calling end is read only while its thread waits in a call.
        if (calling && t.libraryCalls == 0) {
            t.plain = false;
            return;
        }
        FrameView f;
        f.data = item.bytes.data();
        f.size = item.bytes.size();
        LaneTxn txn;
        LaneReply rep;
        // Of the right size, and no more than a transaction carries.
        const bool isTxn = item.piece == Shadow::Piece::Frame && f.type() == LANE_TXN &&
                           f.fixed(&txn) && f.bodySize() - sizeof txn == txn.dataSize &&
                           txn.dataSize <= kMaxTransactionData;
        const bool isReply = item.piece == Shadow::Piece::Frame && f.type() == LANE_REPLY &&
                             f.fixed(&rep) && f.bodySize() - sizeof rep == rep.dataSize &&
                             rep.dataSize <= kMaxTransactionData;
        if (isTxn && (txn.flags & IBinder::FLAG_ONEWAY) == 0 && txn.handle == kGrantedHandle &&
            txn.code != kEcho && txn.code <= kCallWithObject) {
            t.plain = false;  // the callee talks back or goes through the hub
            return;
        }
        if (isTxn) {
            Conversation::Due due;
            // The peer wrote it while a call of its own was unanswered, so
            // before it could have read that answer.
            due.pipelined = !calling && !t.peerCalls.empty();
            if (t.predict && (txn.handle != kGrantedHandle || (txn.flags & IBinder::FLAG_ONEWAY))) {
                due.status = BAD_VALUE;
            } else if (t.predict && txn.code == kEcho) {
                int32_t v = 0;
                if (txn.dataSize >= sizeof v) std::memcpy(&v, f.body() + sizeof txn, sizeof v);
                due.status = NO_ERROR;
                due.value = plusOne(v);
            }
            t.peerCalls.push_back(due);
            return;
        }
        if (isReply && t.libraryCalls > 0 && t.peerCalls.empty()) {
            t.libraryCalls--;
            if (calling) {
                t.callResult = rep.status;
                t.callReply.clear();
                if (rep.status == NO_ERROR) {
                    t.callReply.assign(f.body() + sizeof rep, f.body() + sizeof rep + rep.dataSize);
                }
            }
            return;
        }
        if (item.piece == Shadow::Piece::Frame && f.type() == LANE_VIA_HUB && t.libraryCalls > 0) {
            t.plain = false;  // the waiting thread now hears the hub too
            return;
        }
        // Out of turn, unknown, of a wrong size or over the limit. A call or
        // reply not of its kind's size fails the wait as unreadable.
        const bool wrongSize = item.piece == Shadow::Piece::Frame &&
                               (f.type() == LANE_TXN || f.type() == LANE_REPLY);
        if (t.peerCalls.empty()) {
            t.mustClose = true;
            if (calling) t.callResult = wrongSize ? FAILED_TRANSACTION : DEAD_OBJECT;
        }
        t.plain = false;
    }

    // A frame the library wrote on a lane.
    void libraryWrote(PeerLane& lane, bool calling, const FrameView& f) {
        LaneTxn txn;
        LaneReply rep;
        switch (f.type()) {
            case LANE_TXN:
                if (!f.fixed(&txn) || f.bodySize() - sizeof txn != txn.dataSize ||
                    txn.dataSize > kMaxTransactionData) {
                    fail("the library wrote a call of a wrong size on a lane");
                }
                if (txn.handle != kDirectHandle) {
                    fail("the library called on a lane by another handle");
                }
                break;
            case LANE_REPLY:
                if (!f.fixed(&rep) || f.bodySize() - sizeof rep != rep.dataSize ||
                    rep.dataSize > kMaxTransactionData) {
                    fail("the library wrote a reply of a wrong size on a lane");
                }
                if (rep.status != NO_ERROR && rep.dataSize != 0) fail("a failure came with data");
                break;
            case LANE_VIA_HUB:
                if (f.bodySize() != sizeof(LaneViaHub)) {
                    fail("a via-hub announcement of a wrong size");
                }
                break;
            default:
                fail("the library wrote a frame no lane carries");
        }
        Conversation& t = lane.talk;
        if (!t.plain) return;
        if (f.type() == LANE_REPLY) {
            if (t.peerCalls.empty()) fail("the library answered a call nobody made");
            Conversation::Due due = t.peerCalls.front();
            t.peerCalls.pop_front();
            if (due.status && rep.status != *due.status) {
                fail("a call on the lane got a wrong status");
            }
            if (due.value) {
                int32_t v;
                if (rep.dataSize != sizeof v) fail("an echo came back of a wrong size");
                std::memcpy(&v, f.body() + sizeof rep, sizeof v);
                if (v != *due.value) fail("an echo came back wrong");
            }
        } else if (f.type() == LANE_TXN && calling && t.peerCalls.empty() && t.libraryCalls == 0) {
            t.libraryCalls++;
            int32_t v = 0;
            if (txn.dataSize >= sizeof v) std::memcpy(&v, f.body() + sizeof txn, sizeof v);
            if (t.predict && (txn.code != kEcho || !t.expectArg || v != *t.expectArg)) {
                fail("the caller's call came on its lane changed");
            }
            t.expectArg.reset();
        } else if (t.predict) {
            fail("a plain conversation made the library call back or go through the hub");
        } else {
            t.plain = false;
        }
    }

    // After the library came to rest: what a plain conversation must show.
    void checkPlain(PeerLane& lane, bool calling) {
        Conversation& t = lane.talk;
        if (t.mustClose) {
            if (lane.fd >= 0) {
                fail("a lane stayed open after a frame out of turn or its peer's end");
            }
            t.mustClose = false;
        }
        if (t.plain && !t.peerCalls.empty()) {
            // A serving end takes one call at a time: one pipelined behind an
            // answer still unread ends the lane, and with it every call after
            // it. Each call ahead of it has had its answer all the same.
            if (!t.peerCalls.front().pipelined || lane.fd >= 0) {
                fail("a call on a lane got no answer");
            }
            t.peerCalls.clear();
            t.plain = false;
        }
        if (calling && t.callResult) {
            if (!mCaller || !mCaller->done()) fail("the caller waits on after its answer came");
            if (t.predict && mCaller->result() != *t.callResult) {
                fail("the caller returned a wrong status");
            }
            if (t.predict && t.plain && mCaller->reply() != t.callReply) {
                fail("the caller got a wrong reply");
            }
            t.callResult.reset();
        }
    }

    bool reusable(PeerLane& lane, bool calling) {
        const Conversation& t = lane.talk;
        if (!lane.usable() || !t.plain || !t.peerCalls.empty() || t.libraryCalls != 0) return false;
        if (!lane.out.clean() || lane.in.pending() != 0) return false;
        return !calling || (mCaller && mCaller->done() && !mCallerDirty);
    }

    // ---- lanes ----

    PeerLane freshLane(int fd) const {
        PeerLane lane;
        lane.fd = fd;
        lane.talk.plain = lane.talk.predict = mPredict;
        return lane;
    }

    PeerLane* readyServingLane() {
        if (mServing.usable()) return &mServing;
        if (mLanesMade >= kLanesPerInput) return nullptr;
        mLanesMade++;
        dropServingLane();
        return makeServingLane() ? &mServing : nullptr;
    }

    PeerLane* readyCallingLane() {
        if (mCaller && !mCaller->done()) return mCalling.usable() ? &mCalling : nullptr;
        if (!mCalling.usable()) {
            if (mLanesMade >= kLanesPerInput) return nullptr;
            mLanesMade++;
            if (!makeCallingLane()) return nullptr;
        }
        // A new call, the lane's conversation.
        mCalling.talk.expectArg = ++mCallArg;
        mCaller->call(mCallArg);
        settle();
        Conversation& t = mCalling.talk;
        if (t.plain && t.predict && mCalling.usable() && t.libraryCalls != 1) {
            fail("a call on a granted handle did not go on its lane");
        }
        return mCalling.usable() ? &mCalling : nullptr;
    }

    bool makeServingLane() {
        HubEnd* pool = poolEnd();
        if (pool == nullptr) return false;
        // A frame the script began is ended first: it may be a call too.
        std::vector<uint8_t> rest = pool->out.completion();
        if (!rest.empty()) {
            sendTo(*pool, rest, {}, false);
            settle();
            if (lost() || (pool = poolEnd()) == nullptr || pool->out.broken()) return false;
        }
        int lib, peer;
        if (os::socketPair(&lib, &peer) != 0) fail("no socket pair");
        DeliverTxn d{};
        d.msgId = mNextMsgId++;
        d.target = mCalleeId;
        d.callingPid = kPeerPid;
        d.callingUid = kPeerUid;
        d.code = kEcho;
        d.hubFlags = HUB_GRANT | HUB_LANE_END;
        d.dataSize = sizeof(int32_t);
        d.senderProc = kPeerProc;
        d.senderHandle = kGrantedHandle;
        d.newLane = kServingLane;
        int32_t arg = 0;
        const size_t before = mPoolReplies;
        sendTo(*pool, makeFrame(MSG_DELIVER_TXN, &d, sizeof d, &arg, sizeof arg), {lib}, true);
        ::close(lib);
        settle();
        if (lost()) {
            ::close(peer);
            return false;
        }
        if (mPredict && mPoolReplies != before + 1) {
            fail("the pool thread did not answer the call that brought a lane");
        }
        if (mPredict && (mLastPoolReplyFlags & REPLY_LANE_REFUSED)) {
            fail("the library refused a lane");
        }
        mServing = freshLane(peer);
        return true;
    }

    void dropServingLane() {
        if (mServing.fd < 0) return;
        if (!mServing.shut) ::shutdown(mServing.fd, SHUT_WR);
        mServing.shut = true;
        settle();
        if (mServing.fd >= 0) fail("the library kept a lane its peer ended");
    }

    bool makeCallingLane() {
        // A lane the library may still hold goes with the thread that holds it.
        if (mCalling.fd >= 0) retireCaller();
        if (!mCaller) mCaller = std::make_unique<Caller>(mCallee);
        mOfferLane = true;
        mCaller->call(0);
        settle();
        mOfferLane = false;
        if (lost()) return false;
        if (mCaller->done() && mCalling.usable()) return true;
        if (mPredict) fail("the caller took no lane from the hub's reply");
        return false;
    }

    // Ends the caller's thread, and with it its connection and its lanes.
    void retireCaller() {
        if (!mCaller) return;
        if (!mCaller->done()) {
            if (mCalling.fd >= 0 && !mCalling.shut) ::shutdown(mCalling.fd, SHUT_WR);
            mCalling.shut = true;
            settle();
            if (!mCaller->done() && !lost()) {
                fail("a thread waits on in its call after its lane ended");
            }
        }
        if (!mCaller->done()) {
            // The hub ended: its ends are closed, which wakes the thread.
            closeEnds();
            settle();
            if (!mCaller->done()) fail("a thread waits on in its call after its hub ended");
        }
        mCaller.reset();
        mCallerDirty = false;
        settle();
        // The script's hub may have had another frame take the lane's end
        // (descriptors go to frames in order): only then may it stay open.
        if (mCalling.fd >= 0 && !lost() && mPredict) fail("a thread that ended kept its lane");
        if (mCalling.fd >= 0) {
            ::close(mCalling.fd);
            settle();
        }
        mCalling = PeerLane();
    }

    // ---- the end of an input ----

    void finish() {
        // Lanes handed over in the script end with it.
        for (int fd : mSpares) ::close(fd);
        mSpares.clear();
        settle();
        // A frame the script began on the pool thread's connection is ended,
        // so the library has read all it was sent.
        if (HubEnd* pool = mPoolDirty ? poolEnd() : nullptr) {
            std::vector<uint8_t> rest = pool->out.completion();
            if (!rest.empty()) sendTo(*pool, rest, {}, false);
            settle();
        }
        if (mServing.fd >= 0 && !lost() && !reusable(mServing, false)) dropServingLane();
        if (mCaller && (mPoolDirty || !reusable(mCalling, true))) retireCaller();
        if (mPoolDirty && !lost()) restorePool();
        mPoolDirty = false;
        if (lost()) rebuild();
        checkDescriptors();
        mServing.talk = Conversation();
        mCalling.talk = Conversation();
    }

    // What the script may have changed through the pool thread: the peer's
    // grants and the callee's node.
    void restorePool() {
        HubEnd* pool = poolEnd();
        if (pool == nullptr || pool->out.broken()) return;  // the library ends this hub
        if (processImpl().localNode(mCalleeId) == nullptr) {
            if (!mCaller) mCaller = std::make_unique<Caller>(mCallee);
            mCaller->publish();
            settle();
            if (lost() || (pool = poolEnd()) == nullptr) return;
        }
        sendTo(*pool, makeFrame(MSG_FORGET_PEER, ForgetPeer{kPeerProc, 0, 0}), {}, true);
        DeliverTxn d{};
        d.msgId = mNextMsgId++;
        d.target = mCalleeId;
        d.callingPid = kPeerPid;
        d.callingUid = kPeerUid;
        d.code = kEcho;
        d.hubFlags = HUB_GRANT;
        d.senderProc = kPeerProc;
        d.senderHandle = kGrantedHandle;
        sendTo(*pool, makeFrame(MSG_DELIVER_TXN, d), {}, true);
        settle();
    }

    size_t heldEnds() const {
        size_t n = (mProc.fd >= 0 ? 1 : 0) + mSpares.size();
        for (const auto& t : mThreads) n += t->fd >= 0 ? 1 : 0;
        for (const PeerLane* lane : {&mServing, &mCalling}) n += lane->fd >= 0 ? 1 : 0;
        return n;
    }

    // Every end held here has its other end in the library; nothing else of
    // the library's may stay open.
    void checkDescriptors() {
        size_t now = openSockets();
        size_t expected = 2 * heldEnds();
        if (now != expected) {
            std::fprintf(stderr, "fuzz_lane_reader: %zu sockets open, %zu expected\n", now,
                         expected);
            fail("a descriptor leaked");
        }
    }

    // ---- the world: hub, pool, lanes ----

    bool lost() { return mProc.fd < 0 || processImpl().generation() != mGeneration; }

    void build(bool first) {
        mCaller = std::make_unique<Caller>(mCallee);
        mCaller->publish();
        if (!waitFor([this] { return mProc.fd >= 0 && processImpl().generation() != 0; })) {
            fail("the library did not connect");
        }
        mGeneration = processImpl().generation();
        if (first) {
            // A small pool: the hub's requests for more threads are honoured
            // up to it, and every thread is looked at each time the target waits.
            ProcessState::self()->setThreadPoolMaxThreadCount(kPoolThreads);
            ProcessState::self()->startThreadPool();
            settle();
            for (auto& t : mThreads) {
                if (t->looper) mPoolTid = t->tid;
            }
            // The pool is filled now, so no pool thread starts late: a leak
            // checker that takes a thread for an ended one of the same id
            // (ids come round again) would report what only it holds.
            for (size_t i = 1; i < kPoolThreads; ++i) {
                if (HubEnd* pool = poolEnd()) {
                    sendTo(*pool, makeFrame(MSG_NOOP, Noop{0, HUB_SPAWN_LOOPER}), {}, true);
                }
            }
            auto loopers = [this] {
                size_t n = 0;
                for (auto& t : mThreads) n += t->looper && t->fd >= 0 ? 1 : 0;
                return n;
            };
            if (!waitFor([&] { return loopers() == kPoolThreads; })) fail("the pool did not fill");
        }
        // A pool thread whose hub failed looks for a new one now and then.
        if (!waitFor([this] { return poolEnd() != nullptr && poolEnd()->greeted; })) {
            fail("the pool thread did not connect");
        }
        if (!makeServingLane()) fail("no serving lane");
        if (!makeCallingLane()) fail("no calling lane");
    }

    void closeEnds() {
        for (const played::NewEnd& e : played::takeNewEnds()) ::close(e.fd);
        for (int fd : mSpares) ::close(fd);
        mSpares.clear();
        os::closeFd(mProc.fd);
        mProc = HubEnd();
        for (auto& t : mThreads) os::closeFd(t->fd);
        for (auto& t : mThreads) t->fd = -1;
        mPending.clear();
        for (PeerLane* lane : {&mServing, &mCalling}) {
            os::closeFd(lane->fd);
            *lane = PeerLane();
        }
    }

    // The library ended the hub (a frame that broke a thread connection):
    // the hub and its lanes start again.
    void rebuild() {
        closeEnds();
        settle();
        retireCaller();
        mPoolDirty = mCallerDirty = false;
        build(false);
    }

    // Settles until `done` holds, for a bounded time: false when it never does.
    template <typename F>
    bool waitFor(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + kRestBound;
        for (;;) {
            settle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            waitReadable(10);
        }
    }

    HubEnd* threadEnd(pid_t tid) {
        if (tid == 0) return nullptr;
        for (auto& t : mThreads) {
            if (t->tid == tid && t->fd >= 0) return t.get();
        }
        return nullptr;
    }
    HubEnd* poolEnd() { return threadEnd(mPoolTid); }

    // Writes a frame, or any bytes, to a thread; `ours` frames first end a
    // frame the script began, so they are read as written.
    void sendTo(HubEnd& end, const std::vector<uint8_t>& bytes, const std::vector<int>& fds,
                bool ours) {
        // Descriptors go with bytes on a stream: none is passed alone.
        if (bytes.empty()) return;
        if (ours) {
            std::vector<uint8_t> rest = end.out.completion();
            if (!rest.empty()) sendTo(end, rest, {}, false);
        }
        end.out.feed(bytes.data(), bytes.size());
        size_t sent = 0;
        bool rested = false;
        while (sent < bytes.size() && end.fd >= 0) {
            ssize_t n = played::sendSomeWith(end.fd, bytes.data() + sent, bytes.size() - sent,
                                             sent == 0 ? fds : std::vector<int>{});
            if (n > 0) {
                sent += static_cast<size_t>(n);
                rested = false;
                continue;
            }
            if (n < 0 && n != -EAGAIN) return;  // the library hung up: it shows when read
            if (!rested) {
                // Full: the thread takes what it reads once the library rests.
                settle();
                rested = true;
                continue;
            }
            // Full, and the library at rest: the thread does not read it, as
            // the script's hub may have led it to. It hears its hub end.
            if (mPredict) fail("a thread connection stays full");
            ::shutdown(end.fd, SHUT_RDWR);
            return;
        }
    }

    bool writeLane(PeerLane& lane, const uint8_t* bytes, size_t n) {
        size_t sent = 0;
        bool rested = false;
        while (sent < n) {
            ssize_t w = ::send(lane.fd, bytes + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                sent += static_cast<size_t>(w);
                rested = false;
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) return false;
            if (!rested) {
                settle();
                rested = true;
                if (!lane.usable()) return false;
                continue;
            }
            // Full, and the library at rest: nobody reads the lane.
            if (mPredict) fail("a lane stays full");
            return false;
        }
        return true;
    }

    // ---- reading what the library wrote ----

    // Reads what is there on every end, answering the library's calls as a
    // hub; true when anything came.
    bool pump() {
        bool moved = false;
        for (bool again = true; again;) {
            again = false;
            for (const played::NewEnd& e : played::takeNewEnds()) {
                auto t = std::make_unique<HubEnd>();
                t->fd = e.fd;
                t->tid = e.tid;
                mThreads.push_back(std::move(t));
                again = true;
            }
            for (size_t i = 0; i < mThreads.size();) {
                HubEnd& t = *mThreads[i];
                if (t.fd < 0) {
                    ++i;
                    continue;
                }
                int got = readEnd(t.fd, t.in, [&](const FrameView& f) { threadSaid(t, f); });
                if (got != 0) again = true;
                if (got < 0) {
                    // Kept until the input is over: a write to it may be under way.
                    ::close(t.fd);
                    t.fd = -1;
                    ++i;
                    continue;
                }
                if (t.process) {
                    // The library opens one only when it ended the one before.
                    os::closeFd(mProc.fd);
                    mProc = std::move(t);
                    mThreads.erase(mThreads.begin() + static_cast<long>(i));
                    continue;
                }
                ++i;
            }
            if (mProc.fd >= 0) {
                int got = readEnd(mProc.fd, mProc.in, [&](const FrameView& f) { processSaid(f); });
                if (got != 0) again = true;
                if (got < 0) {
                    ::close(mProc.fd);
                    mProc.fd = -1;
                }
            }
            if (!mPending.empty()) {
                std::vector<TxnHeader> pending;
                pending.swap(mPending);
                for (const TxnHeader& h : pending) answer(h);
                if (mPending.size() < pending.size()) again = true;
            }
            for (PeerLane* lane : {&mServing, &mCalling}) {
                if (lane->fd < 0) continue;
                const bool calling = lane == &mCalling;
                int got = readEnd(lane->fd, lane->in,
                                  [&](const FrameView& f) { libraryWrote(*lane, calling, f); });
                if (got != 0) again = true;
                if (got < 0) {
                    ::close(lane->fd);
                    lane->fd = -1;
                }
            }
            for (size_t i = 0; i < mSpares.size();) {
                uint8_t sink[256];
                ssize_t n = ::recv(mSpares[i], sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(mSpares[i]);
                    mSpares.erase(mSpares.begin() + static_cast<long>(i));
                    again = true;
                    continue;
                }
                if (n > 0) again = true;
                ++i;
            }
            moved |= again;
        }
        return moved;
    }

    // Reads what is there: 1 when something came, 0 when nothing, -1 at its end.
    template <typename F>
    int readEnd(int fd, FrameReader& in, F&& onFrame) {
        int got = played::readWhatCame(fd, in, onFrame);
        if (got == -EPROTO) fail("the library wrote a broken frame");
        return got < 0 ? -1 : got;
    }

    // The first frame on a connection says what it is; a thread writes
    // nothing else on its own.
    void threadSaid(HubEnd& t, const FrameView& f) {
        HelloThread hello;
        if (!t.greeted && f.type() == MSG_HELLO_PROCESS) {
            t.greeted = t.process = true;
            std::vector<uint8_t> welcome = played::welcomeFrame(kOwnProc);
            os::writeAll(t.fd, welcome.data(), welcome.size());
            return;
        }
        if (t.greeted || f.type() != MSG_HELLO_THREAD || !f.fixed(&hello)) {
            fail("a thread wrote on its own connection after its hello");
        }
        t.greeted = true;
        t.threadNo = hello.threadNo;
        t.looper = hello.looper != 0;
        std::vector<uint8_t> ready = played::threadReadyFrame(hello.threadNo);
        os::writeAll(t.fd, ready.data(), ready.size());
    }

    void processSaid(const FrameView& f) {
        if (fixedSizeOf(f.type()) == 0 || f.bodySize() < fixedSizeOf(f.type())) {
            fail("the library wrote a frame the hub does not know");
        }
        if (f.type() == MSG_TRANSACTION) {
            TxnHeader h;
            f.fixed(&h);
            if ((h.flags & IBinder::FLAG_ONEWAY) == 0) answer(h);
        } else if (f.type() == MSG_REPLY) {
            ReplyHeader r;
            f.fixed(&r);
            HubEnd* pool = poolEnd();
            if (pool != nullptr && pool->greeted && r.threadNo == pool->threadNo) {
                mPoolReplies++;
                mLastPoolReplyFlags = r.flags;
            }
        }
    }

    // The hub's reply to a call: with a lane for the caller when one is
    // offered, else an empty success.
    void answer(const TxnHeader& h) {
        HubEnd* t = nullptr;
        for (auto& e : mThreads) {
            if (e->greeted && e->threadNo == h.threadNo && e->fd >= 0) t = e.get();
        }
        if (t == nullptr) {
            mPending.push_back(h);
            return;
        }
        int32_t value = 0;
        if (mOfferLane && mCaller && t->tid == mCaller->tid() && h.handle == kDirectHandle) {
            int lib, peer;
            if (os::socketPair(&lib, &peer) != 0) fail("no socket pair");
            DeliverReply d{};
            d.msgId = mNextMsgId++;
            d.status = NO_ERROR;
            d.dataSize = sizeof value;
            d.hubFlags = HUB_GRANTED | HUB_LANE_END;
            d.newLane = kCallingLane;
            d.peerProc = kPeerProc;
            d.peerPid = kPeerPid;
            d.peerUid = kPeerUid;
            sendTo(*t, makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value), {lib},
                   true);
            ::close(lib);
            mCalling = freshLane(peer);
            mOfferLane = false;
            return;
        }
        DeliverReply d{};
        d.msgId = mNextMsgId++;
        d.status = NO_ERROR;
        d.dataSize = sizeof value;
        sendTo(*t, makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value), {}, true);
    }

    void waitReadable(int timeoutMs) {
        std::vector<pollfd> fds;
        if (mProc.fd >= 0) fds.push_back({mProc.fd, POLLIN, 0});
        for (auto& t : mThreads) {
            if (t->fd >= 0) fds.push_back({t->fd, POLLIN, 0});
        }
        for (const PeerLane* lane : {&mServing, &mCalling}) {
            if (lane->fd >= 0) fds.push_back({lane->fd, POLLIN, 0});
        }
        for (int fd : mSpares) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), timeoutMs);
    }

    // Bytes written on `fd` that its reader has not taken yet.
    static int unread(int fd) {
        int n = 0;
        return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
    }

    // What the library is sure to read has been read: a thread woken by a
    // write may still show as sleeping for a moment. The pool thread reads
    // all it is sent; without a script that speaks for the hub, so does
    // every thread (it is sent only what it waits for) and the serving lane.
    bool taken() {
        if (!mPredict) {
            HubEnd* pool = poolEnd();
            return pool == nullptr || unread(pool->fd) == 0;
        }
        for (const auto& t : mThreads) {
            if (unread(t->fd) > 0) return false;
        }
        return unread(mServing.fd) == 0;
    }

    // Until every thread of the library (and the caller) sleeps, twice over
    // unchanged, with nothing more to read from it.
    void settle() {
        const auto deadline = std::chrono::steady_clock::now() + kRestBound;
        std::vector<TaskSample> before;
        int calm = 0;
        for (int round = 0;; ++round) {
            bool moved = pump();
            std::vector<TaskSample> now;
            bool asleep = true;
            for (pid_t tid : tasks()) {
                if (mForeign.count(tid)) continue;
                TaskSample s;
                if (!sampleTask(tid, &s)) continue;
                if (s.state != 'S' && s.state != 'Z' && s.state != 'X') asleep = false;
                now.push_back(s);
            }
            if (!moved && asleep && now == before && taken()) {
                if (++calm >= 2) return;
            } else {
                calm = 0;
            }
            before = std::move(now);
            if (std::chrono::steady_clock::now() > deadline) {
                fail("the library does not come to rest");
            }
            // A thread at work is mostly done in a few microseconds: yield
            // to it for a while before waiting on what it may write.
            if ((asleep && !moved) || round < 200) {
                sched_yield();
            } else {
                waitReadable(1);
            }
        }
    }

    std::set<pid_t> mForeign;
    sp<Callee> mCallee = new Callee();
    uint64_t mCalleeId = 0;
    uint64_t mGeneration = 0;
    pid_t mPoolTid = 0;
    HubEnd mProc;
    std::vector<std::unique_ptr<HubEnd>> mThreads;
    std::vector<TxnHeader> mPending;  // calls of threads whose hello is not read yet
    std::vector<int> mSpares;         // the other ends of descriptors the script passed
    PeerLane mServing;
    PeerLane mCalling;
    std::unique_ptr<Caller> mCaller;
    bool mOfferLane = false;
    bool mPredict = true;  // the script wrote nothing to a thread connection yet
    bool mPoolDirty = false;
    bool mCallerDirty = false;
    int mLanesMade = 0;
    int32_t mCallArg = 0;
    uint64_t mNextMsgId = 1;
    size_t mPoolReplies = 0;
    uint32_t mLastPoolReplyFlags = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once and kept: the library's process state lives as long as the process.
    static Target* sTarget = [] {
        Target* target = new Target();
        std::atexit([] { sTarget->shutdown(); });
        return target;
    }();
    sTarget->run(data, size);
    return 0;
}
