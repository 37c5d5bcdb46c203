// The process half of the host binder (a thread's reply wait and what it runs
// while it waits) driven over socket pairs, the test playing the hub: the
// frames the hub would send are written before the call, and what the
// process wrote is read back after it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>

#include <cstring>
#include <string>
#include <vector>

#include "Greeting.h"
#include "Internal.h"
#include "Os.h"
#include "Protocol.h"

using namespace android;
using namespace hostbinder;

namespace {

// The library's ends of the two socket pairs, handed out in the order the
// process connects: its process connection, then its thread's.
std::vector<int> sLibraryEnds;

int takeLibraryEnd(const std::string&, int) {
    if (sLibraryEnds.empty()) return -ECONNREFUSED;
    int fd = sLibraryEnds.front();
    sLibraryEnds.erase(sLibraryEnds.begin());
    return fd;
}

// A local object that records the calls it serves.
class Recorder : public BBinder {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        codes.push_back(code);
        args.push_back(data.readInt32());
        callingPid = IPCThreadState::self()->getCallingPid();
        if (reply) reply->writeInt32(args.back() + 1);
        return NO_ERROR;
    }
    std::vector<uint32_t> codes;
    std::vector<int32_t> args;
    pid_t callingPid = 0;
};

constexpr uint64_t kProcId = 7;
constexpr uint32_t kCode = 0x10;

class ProcessHalfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A connection of an earlier test in this process is over.
        processImpl().hubLost(processImpl().generation());
        int proc[2], thread[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proc), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, thread), 0);
        sLibraryEnds = {proc[0], thread[0]};
        mHubProc = proc[1];
        mHubThread = thread[1];
        os::setHubConnector(takeLibraryEnd);
        hubSends(mHubProc, makeFrame(MSG_WELCOME, Welcome{kProcId, ::getpid(), 0}));
        hubSends(mHubThread, makeFrame(MSG_THREAD_READY, ThreadOnly{1, 0}));

        // The process makes its object known by sending it (one-way, to handle 0).
        Parcel data;
        data.writeStrongBinder(mRecorder);
        ASSERT_EQ(IPCThreadState::self()->transact(0, 1, data, nullptr, IBinder::FLAG_ONEWAY),
                  NO_ERROR);
        ASSERT_EQ(processWrote().type, MSG_HELLO_PROCESS);
        FrameView hello;
        ASSERT_EQ(readFrame(mHubThread, &mThreadIn, &hello, 5000), 1);
        ASSERT_EQ(hello.type(), MSG_HELLO_THREAD);
        ASSERT_EQ(processWrote().type, MSG_TRANSACTION);
    }
    void TearDown() override {
        os::setHubConnector(nullptr);
        os::closeFd(mHubProc);
        os::closeFd(mHubThread);
    }

    static void hubSends(int fd, const std::vector<uint8_t>& frame) {
        ASSERT_EQ(os::writeAll(fd, frame.data(), frame.size()), 0);
    }
    // A delivered transaction for the recorder, carrying one int32.
    std::vector<uint8_t> callFor(uint64_t msgId, uint32_t flags, int32_t arg) {
        DeliverTxn d{msgId, reinterpret_cast<uintptr_t>(mRecorder.get()), 4242, 0, kCode, flags,
                     0, sizeof arg, 0, 0, 0, 0, 0};
        return makeFrame(MSG_DELIVER_TXN, &d, sizeof d, &arg, sizeof arg);
    }
    static std::vector<uint8_t> replyWith(int32_t status, int32_t value) {
        DeliverReply d{0, status, sizeof value, 0, 0, 0, 0, 0, 0, 0};
        return makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value);
    }

    struct Written {
        uint32_t type = 0;
        std::vector<uint8_t> body;
    };
    // The next frame the process wrote on its process connection.
    Written processWrote() {
        FrameView frame;
        Written w;
        if (readFrame(mHubProc, &mProcIn, &frame, 5000) != 1) return w;
        w.type = frame.type();
        w.body.assign(frame.body(), frame.body() + frame.bodySize());
        return w;
    }

    sp<Recorder> mRecorder = new Recorder();
    int mHubProc = -1;
    int mHubThread = -1;
    FrameReader mProcIn;
    FrameReader mThreadIn;
};

// What a waiting caller does with each frame that comes before its reply.
struct IncomingCase {
    const char* name;
    uint32_t flags;           // of a delivered transaction (0: none comes)
    bool nodeRelease;         // a node release comes instead
    uint32_t processWrites;   // what the process answers with
};

void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

class IncomingWhileWaitingTest : public ProcessHalfTest,
                                 public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingWhileWaitingTest, TheCallerRunsItInsideItsCallThenTakesItsReply) {
    const IncomingCase& c = GetParam();
    if (c.nodeRelease) {
        // The hub's release of one of two sends: the object stays.
        hubSends(mHubThread, makeFrame(MSG_NODE_RELEASE,
                                       NodeRelease{reinterpret_cast<uintptr_t>(mRecorder.get()), 0, 0}));
    } else {
        hubSends(mHubThread, callFor(11, c.flags, 41));
    }
    hubSends(mHubThread, replyWith(NO_ERROR, 99));

    Parcel data, reply;
    data.writeInt32(5);
    ASSERT_EQ(IPCThreadState::self()->transact(1, kCode, data, &reply, 0), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 99);

    Written call = processWrote();
    ASSERT_EQ(call.type, MSG_TRANSACTION);
    TxnHeader h;
    std::memcpy(&h, call.body.data(), sizeof h);
    EXPECT_EQ(h.handle, 1);
    EXPECT_EQ(h.code, kCode);
    Written answer = processWrote();
    EXPECT_EQ(answer.type, c.processWrites);
    if (!c.nodeRelease) {
        ASSERT_EQ(mRecorder->args.size(), 1u);
        EXPECT_EQ(mRecorder->args[0], 41);
        EXPECT_EQ(mRecorder->callingPid, 4242) << "the caller's identity while it runs";
    }
    if (c.processWrites == MSG_REPLY) {
        ReplyHeader r;
        std::memcpy(&r, answer.body.data(), sizeof r);
        int32_t value;
        std::memcpy(&value, answer.body.data() + sizeof r, sizeof value);
        EXPECT_EQ(r.status, NO_ERROR);
        EXPECT_EQ(value, 42);
    }
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), ::getpid()) << "restored after the call";
}

INSTANTIATE_TEST_SUITE_P(
    Table, IncomingWhileWaitingTest,
    ::testing::Values(IncomingCase{"ACallbackIsAnswered", 0, false, MSG_REPLY},
                      IncomingCase{"AOnewayCallbackIsFinished", IBinder::FLAG_ONEWAY, false,
                                   MSG_WORK_DONE},
                      IncomingCase{"ANodeReleaseIsFinished", 0, true, MSG_WORK_DONE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessHalfTest, AReplyWithAFailureStatusIsTheCallsResult) {
    DeliverReply d{0, DEAD_OBJECT, 0, 0, 0, 0, 0, 0, 0, 0};
    hubSends(mHubThread, makeFrame(MSG_DELIVER_REPLY, d));
    Parcel data, reply;
    EXPECT_EQ(IPCThreadState::self()->transact(1, kCode, data, &reply, 0), DEAD_OBJECT);
}

TEST_F(ProcessHalfTest, TheHubEndingWhileACallerWaitsFailsTheCall) {
    os::closeFd(mHubThread);
    mHubThread = -1;
    Parcel data, reply;
    EXPECT_EQ(IPCThreadState::self()->transact(1, kCode, data, &reply, 0), DEAD_OBJECT);
}

}  // namespace
