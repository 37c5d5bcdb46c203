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
#include "PlayedHub.h"
#include "Protocol.h"

using namespace android;
using namespace hostbinder;

namespace {

using played::Recorder;
using played::kProcId;
constexpr uint32_t kCode = 0x10;

class ProcessHalfTest : public played::PlayedHub {
protected:
    void SetUp() override { connectLibrary(mRecorder); }

    // A delivered transaction for the recorder, carrying one int32.
    std::vector<uint8_t> callFor(uint64_t msgId, uint32_t flags, int32_t arg) {
        DeliverTxn d{};
        d.msgId = msgId;
        d.target = reinterpret_cast<uintptr_t>(mRecorder.get());
        d.callingPid = 4242;
        d.code = kCode;
        d.flags = flags;
        d.dataSize = sizeof arg;
        return makeFrame(MSG_DELIVER_TXN, &d, sizeof d, &arg, sizeof arg);
    }
    static std::vector<uint8_t> replyWith(int32_t status, int32_t value) {
        DeliverReply d{};
        d.status = status;
        d.dataSize = sizeof value;
        return makeFrame(MSG_DELIVER_REPLY, &d, sizeof d, &value, sizeof value);
    }

    sp<Recorder> mRecorder = new Recorder();
};

// What a waiting caller does with each frame that comes before its reply.
struct IncomingCase {
    const char* name;
    uint32_t flags;           // of the delivered transaction
    uint32_t processWrites;   // what the process answers with
};

void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

class IncomingWhileWaitingTest : public ProcessHalfTest,
                                 public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingWhileWaitingTest, TheCallerRunsItInsideItsCallThenTakesItsReply) {
    const IncomingCase& c = GetParam();
    hubSends(mHubThread, callFor(11, c.flags, 41));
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
    ASSERT_EQ(mRecorder->calls(), 1u);
    EXPECT_EQ(mRecorder->lastArg(), 41);
    EXPECT_EQ(mRecorder->callingPid(), 4242) << "the caller's identity while it runs";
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
    ::testing::Values(IncomingCase{"ACallbackIsAnswered", 0, MSG_REPLY},
                      IncomingCase{"AOnewayCallbackIsFinished", IBinder::FLAG_ONEWAY,
                                   MSG_WORK_DONE}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub's release of a local object it was sent, as a waiting caller runs
// it: each send is one count, and the object goes with the last.
struct ReleaseCase {
    const char* name;
    uint32_t sends;     // of the object, each one-way to handle 0
    uint32_t released;  // the count the hub releases
    bool stays;         // the object still resolves afterwards
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class NodeReleaseTest : public ProcessHalfTest,
                        public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(NodeReleaseTest, EachSendIsOneCountAndTheLastReleaseDestroysTheObject) {
    const ReleaseCase& c = GetParam();
    sp<Recorder> object = new Recorder();
    const wp<Recorder> weak = object;
    const uint64_t id = reinterpret_cast<uintptr_t>(object.get());
    for (uint32_t i = 0; i < c.sends; ++i) {
        Parcel data;
        data.writeStrongBinder(object);
        ASSERT_EQ(IPCThreadState::self()->transact(0, 1, data, nullptr, IBinder::FLAG_ONEWAY),
                  NO_ERROR);
        ASSERT_EQ(processWrote().type, MSG_TRANSACTION);
    }
    object.clear();  // from here only the sends hold it

    NodeRelease release{};
    release.nodeId = id;
    release.count = c.released;
    hubSends(mHubThread, makeFrame(MSG_NODE_RELEASE, release));
    hubSends(mHubThread, replyWith(NO_ERROR, 99));
    Parcel data, reply;
    ASSERT_EQ(IPCThreadState::self()->transact(1, kCode, data, &reply, 0), NO_ERROR);
    ASSERT_EQ(processWrote().type, MSG_TRANSACTION);
    EXPECT_EQ(processWrote().type, MSG_WORK_DONE) << "the release is finished";

    EXPECT_EQ(processImpl().localNode(id) != nullptr, c.stays);
    EXPECT_EQ(weak.promote() != nullptr, c.stays);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeReleaseTest,
    ::testing::Values(ReleaseCase{"AReleaseOfOneOfTwoSendsKeepsTheObject", 2, 1, true},
                      ReleaseCase{"AReleaseOfBothSendsDestroysIt", 2, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessHalfTest, AReplyWithAFailureStatusIsTheCallsResult) {
    DeliverReply d{};
    d.status = DEAD_OBJECT;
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
