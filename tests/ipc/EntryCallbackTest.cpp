// INimbrelService and INimbrelClient across real processes: the test is the
// client, with its callback stub; the service role holds the proxies.
#include <android/log.h>
#include <binder/ProcessState.h>
#include <stdarg.h>
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "IpcFixture.h"

using namespace android;
using namespace ipc_test;
using nimbrel_test::StdoutCapture;
using nimbrel_test::statusName;
using nimbrel_test::waitUntil;
using testing::ElementsAre;
using testing::IsEmpty;

// ---- the platform log, observed ----

namespace {
// Guards sLogLines, which pool threads append to while the test's thread takes lines out.
std::mutex sLogLock;
std::vector<std::string> sLogLines;

// The swap leaves the shared list empty, so each call returns only the lines logged since the last
// one.
std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> lock(sLogLock);
    std::vector<std::string> lines;
    lines.swap(sLogLines);
    return lines;
}
}  // namespace

// Defined here, exported, so the dynamic linker binds the library's calls to
// this one instead of the platform log's.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio,
                                                                          const char* tag,
                                                                          const char* fmt, ...) {
    // vsnprintf cuts longer lines to 511 characters and always ends them with a NUL.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(sLogLock);
    // Stored as priority, tag and text with spaces between. A null tag becomes "(null)", since
    // building a string from a null pointer is undefined.
    sLogLines.push_back(std::to_string(prio) + " " + (tag ? tag : "(null)") + " " + text);
    return 1;
}

namespace {

// The expected lines carry a null tag and keep the newline at the end of the text, as the lines
// are recorded just as they are passed in.
const std::string kEventLog =
    std::to_string(ANDROID_LOG_VERBOSE) + " (null) Receive ON_RECEIVE_EVENT\n";
const std::string kMessageLog =
    std::to_string(ANDROID_LOG_VERBOSE) + " (null) Receive ON_RECEIVE_MESSAGE\n";

class EntryTest : public IpcTest {
protected:
    void SetUp() override {
        IpcTest::SetUp();
        // Callbacks from the service arrive on this process's pool.
        ProcessState::self()->startThreadPool();
        mCallback = new RecordingClient;
    }

    // Connects with mCallback and returns the manager.
    sp<INimbrel> connectClient() {
        // Returns null both when the lookup fails and when the service answers null, so a test
        // that expects null must also check serviceCalls().
        sp<INimbrelService> service = interface_cast<INimbrelService>(lookUp(kEntryName));
        if (service == nullptr) return nullptr;
        return service->connect(mCallback);
    }

    sp<RecordingClient> mCallback;
};

// Follows one connection in both directions: connect and LoadPage go from here to the service,
// then ask() has the service call back through the proxy it was given. Traces are checked in each
// process separately, because the sender writes the Send line and the receiver the Receive line.
TEST_F(EntryTest, ConnectTradesTheCallbackForAManagerBothWays) {
    sp<INimbrel> manager = connectClient();
    ASSERT_NE(manager, nullptr);
    // A non-null remoteBinder() means that the manager is a proxy and not an object of this
    // process.
    EXPECT_NE(manager->asBinder()->remoteBinder(), nullptr);
    EXPECT_THAT(serviceCalls(), ElementsAre("connect remote"));
    EXPECT_THAT(takeTraces(), ElementsAre("2 [NIMBREL] Send CONNECT\n"));
    EXPECT_THAT(serviceTraces(), ElementsAre("2 [NIMBREL] Receive CONNECT\n"));

    manager->LoadPage("http://p", 2);
    EXPECT_THAT(serviceCalls(), ElementsAre("LoadPage [http://p] 2"));
    EXPECT_THAT(serviceTraces(), ElementsAre("3 [NIMBREL] Receive LOAD_PAGE\n"));

    // Drops what connecting and LoadPage left behind, so the checks below see only the callbacks.
    takeLog();
    takeTraces();
    EXPECT_EQ(ask("event 5 9"), "result -1");
    EXPECT_EQ(ask("message 3 1^2^30^40"), "result 7");
    EXPECT_EQ(ask("message-null 4"), "result 7");
    // A null message arrives as an empty string, hence the empty brackets for message-null.
    EXPECT_THAT(mCallback->mCalls.take(),
                ElementsAre("onReceiveEvent 5 9", "onReceiveMessage 3 [1^2^30^40]",
                            "onReceiveMessage 4 []"));
    EXPECT_THAT(takeLog(), ElementsAre(kEventLog, kMessageLog, kMessageLog));
    // The receive lines go to the platform log only; the message proxy has no line.
    EXPECT_THAT(takeTraces(), IsEmpty());
    EXPECT_THAT(serviceTraces(), ElementsAre("2 [NIMBREL] Send ON_RECEIVE_EVENT\n"));
}

TEST_F(EntryTest, NullManagerFromTheServiceArrivesAsNull) {
    ASSERT_EQ(ask("connect-null"), "ok");
    EXPECT_EQ(connectClient(), nullptr);
    // Shows that connect did reach the service, so the null came from its answer and not from a
    // failed lookup.
    EXPECT_THAT(serviceCalls(), ElementsAre("connect remote"));
}

TEST_F(EntryTest, AsInterfaceOfNullLocalAndRemote) {
    EXPECT_EQ(INimbrelService::asInterface(nullptr), nullptr);
    EXPECT_EQ(INimbrel::asInterface(nullptr), nullptr);
    EXPECT_EQ(INimbrelClient::asInterface(nullptr), nullptr);

    // Local objects come back as themselves and are called directly.
    sp<ReportingNimbrel> localManager = new ReportingNimbrel;
    sp<ReportingService> localService = new ReportingService(localManager);
    sp<INimbrelService> service = interface_cast<INimbrelService>(localService->asBinder());
    EXPECT_EQ(service.get(), localService.get());
    EXPECT_EQ(service->connect(mCallback).get(), localManager.get());
    EXPECT_EQ(localService->mTransactions, 0);
    EXPECT_THAT(takeTraces(), IsEmpty()) << "neither Send nor Receive CONNECT";

    sp<INimbrelClient> client = interface_cast<INimbrelClient>(mCallback->asBinder());
    EXPECT_EQ(client.get(), mCallback.get());
    EXPECT_EQ(client->onReceiveEvent(1, 2), RecordingClient::kEventResult);
    EXPECT_EQ(mCallback->mTransactions, 0);
    EXPECT_THAT(mCallback->mCalls.take(), ElementsAre("onReceiveEvent 1 2"));

    sp<INimbrel> manager = interface_cast<INimbrel>(localManager->asBinder());
    EXPECT_EQ(manager.get(), localManager.get());

    // Remote binders get proxies, whatever interface they really serve.
    sp<IBinder> remote = lookUp(kEntryName);
    ASSERT_NE(remote, nullptr);
    sp<INimbrelService> proxy = interface_cast<INimbrelService>(remote);
    // The conversion picks the proxy class from the interface asked for and doesn't query the
    // remote side, so one binder yields all three proxy types.
    EXPECT_NE(dynamic_cast<BpNimbrelService*>(proxy.get()), nullptr);
    EXPECT_EQ(proxy->asBinder(), remote);
    EXPECT_NE(dynamic_cast<BpNimbrel*>(interface_cast<INimbrel>(remote).get()), nullptr);
    EXPECT_NE(dynamic_cast<BpNimbrelClient*>(interface_cast<INimbrelClient>(remote).get()),
              nullptr);
}

TEST_F(EntryTest, ServiceStubRefusesWrongTokensAndUnknownCodes) {
    sp<IBinder> binder = lookUp(kEntryName);
    ASSERT_NE(binder, nullptr);
    // Tries the names of the two sibling interfaces and then "none"; the stub must accept no other
    // descriptor than its own.
    for (const char* token : {"halvex.INimbrel", "halvex.INimbrelClient", "none"}) {
        SCOPED_TRACE(token);
        RawResult r = rawTransact(binder, 1, token, {});
        EXPECT_EQ(statusName(r.status), statusName(PERMISSION_DENIED));
        EXPECT_TRUE(r.replyBinderNull);
        // A refused call leaves the reply empty, so the caller can't take a leftover value for an
        // answer.
        EXPECT_EQ(r.replySize, 0u);
    }
    // Here the token is right and the code is not, so the status must be the one defaultAnswer()
    // gives for code 2. No connect may be recorded for any of the four calls.
    RawResult r = rawTransact(binder, 2, "halvex.INimbrelService", {});
    EXPECT_EQ(statusName(r.status), statusName(defaultAnswer(2)));
    EXPECT_THAT(serviceCalls(), IsEmpty());
    // The receive line comes before the token check.
    EXPECT_THAT(serviceTraces(), ElementsAre("2 [NIMBREL] Receive CONNECT\n",
                                             "2 [NIMBREL] Receive CONNECT\n",
                                             "2 [NIMBREL] Receive CONNECT\n",
                                             "2 [NIMBREL] Receive unknown code(00000002)\n"));
    // All of this interface's lines are level 2.
    EXPECT_EQ(serviceStdout(), "");
}

// One request and all it may cause: the status and reply seen by the service, then the calls,
// platform log lines and traces seen in this process.
struct CallbackRawCase {
    const char* name;
    const char* request;  // code, token, fields: sent by the service
    status_t status;
    size_t replySize;
    int replyInt;
    std::vector<std::string> calls;
    std::vector<std::string> log;
    std::vector<std::string> traces;  // debugPrintf calls of the stub
};

// The service sends each raw request to the callback stub in this process and reports what came
// back. ask() returns only with that report, so the stub has finished by the time its calls and
// logs are taken.
TEST_F(EntryTest, CallbackStubChecksEveryRequest) {
    ASSERT_NE(connectClient(), nullptr);
    EXPECT_THAT(serviceCalls(), ElementsAre("connect remote"));
    const int E = RecordingClient::kEventResult;
    const int M = RecordingClient::kMessageResult;
    const std::string kNotifyTrace = "2 [NIMBREL] Receive NOTIFY_CALLBACK\n";
    // Codes 2 and 3 log before they check the token, so refused requests still leave a line. A
    // text that is missing or has no NUL gives BAD_VALUE, and onReceiveMessage is not called. Code
    // 1 accepts any token or none, answers NO_ERROR with an empty reply, and leaves a trace but no
    // platform log line.
    const std::vector<CallbackRawCase> cases = {
        {"event", "2 halvex.INimbrelClient i32:6 i32:-3", NO_ERROR, 4, E,
         {"onReceiveEvent 6 -3"}, {kEventLog}, {}},
        {"event, manager's token", "2 halvex.INimbrel i32:6 i32:-3", PERMISSION_DENIED, 0, 0, {},
         {kEventLog}, {}},
        {"message, no token", "3 none i32:6 cstr:hi", PERMISSION_DENIED, 0, 0, {},
         {kMessageLog}, {}},
        {"message", "3 halvex.INimbrelClient i32:6 cstr:a^b", NO_ERROR, 4, M,
         {"onReceiveMessage 6 [a^b]"}, {kMessageLog}, {}},
        {"message without its NUL", "3 halvex.INimbrelClient i32:6 raw:abcd", BAD_VALUE, 0, 0, {},
         {kMessageLog}, {}},
        {"message cut before the text", "3 halvex.INimbrelClient i32:6", BAD_VALUE, 0, 0, {},
         {kMessageLog}, {}},
        {"message cut before everything", "3 halvex.INimbrelClient", BAD_VALUE, 0, 0, {},
         {kMessageLog}, {}},
        {"notify, no token", "1 none", NO_ERROR, 0, 0, {}, {}, {kNotifyTrace}},
        {"notify, own token", "1 halvex.INimbrelClient i32:1", NO_ERROR, 0, 0, {}, {},
         {kNotifyTrace}},
        {"notify, manager's token", "1 halvex.INimbrel cstr:x", NO_ERROR, 0, 0, {}, {},
         {kNotifyTrace}},
    };
    // Connecting has already left a Send CONNECT trace, which would be counted against the first
    // case.
    takeLog();
    takeTraces();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the text that raw-client answers with. A refused request, for example, gives
        // "status -1 size 0 int 0".
        std::string expected = "status " + std::to_string(c.status) + " size " +
                               std::to_string(c.replySize) + " int " +
                               std::to_string(c.replyInt);
        EXPECT_EQ(ask(std::string("raw-client ") + c.request), expected);
        // Each take empties its list, so a stray call or line fails the case that caused it and
        // not the next one.
        EXPECT_EQ(mCallback->mCalls.take(), c.calls);
        EXPECT_EQ(takeLog(), c.log);
        EXPECT_EQ(takeTraces(), c.traces);
    }
}

// Code 4 comes with the right token and the big one with none, and both get the default answer, so
// the token makes no difference to an unknown code. 305419896 is 0x12345678, which shows that
// codes are printed as eight hex digits.
TEST_F(EntryTest, UnknownCodeAtTheCallbackStubWarnsOnStandardOutput) {
    ASSERT_NE(connectClient(), nullptr);
    EXPECT_THAT(serviceCalls(), ElementsAre("connect remote"));
    std::string printed, answer4, answerBig;
    takeTraces();
    {
        // The block ends the capture before the checks, so that their failure messages reach the
        // real standard output.
        StdoutCapture capture;
        answer4 = ask("raw-client 4 halvex.INimbrelClient i32:1");
        answerBig = ask("raw-client 305419896 none");
        printed = capture.text();
    }
    EXPECT_EQ(answer4, "status " + std::to_string(defaultAnswer(4)) + " size 0 int 0");
    EXPECT_EQ(answerBig, "status " + std::to_string(defaultAnswer(305419896)) + " size 0 int 0");
    // The printed line has no space after the second bracket, while the trace below has one. Both
    // are compared byte for byte, spelling included.
    EXPECT_EQ(printed,
              "[WARNNING][NIMBREL]Receive unknown code(00000004)\n"
              "[WARNNING][NIMBREL]Receive unknown code(12345678)\n");
    EXPECT_THAT(takeTraces(),
                ElementsAre("1 [WARNNING][NIMBREL] Receive unknown code(00000004)\n",
                            "1 [WARNNING][NIMBREL] Receive unknown code(12345678)\n"));
    EXPECT_THAT(mCallback->mCalls.take(), IsEmpty());
}

TEST_F(EntryTest, ServiceKeepsTheCallbackObjectAlive) {
    ASSERT_NE(connectClient(), nullptr);
    EXPECT_THAT(serviceCalls(), ElementsAre("connect remote"));
    // A weak pointer doesn't keep the object alive, so it can tell whether somebody else does.
    wp<RecordingClient> weak = mCallback;
    mCallback.clear();
    // Only the service's proxy holds it now.
    EXPECT_EQ(ask("event 1 1"), "result -1");
    // promote() gives null once the last strong reference is gone. A non-null result after
    // mCallback was cleared means that the reference held for the service's proxy kept the object
    // alive, and the recorded call shows that it is the same object.
    sp<RecordingClient> still = weak.promote();
    ASSERT_NE(still, nullptr);
    EXPECT_THAT(still->mCalls.take(), ElementsAre("onReceiveEvent 1 1"));
}

}  // namespace
