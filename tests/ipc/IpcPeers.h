// Implementations of the three interfaces that report or record each call, a raw-transaction
// helper, and the service role that publishes them, for the wire tests.
#pragma once

#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "MultiProcess.h"
#include "TraceCapture.h"

namespace ipc_test {

// Names under which the service role publishes its objects.
extern const char* const kManagerName;   // a ReportingNimbrel
extern const char* const kEntryName;     // a ReportingService
extern const char* const kRawQueryName;  // a long text for queries, -2 for codes 11, 12
extern const char* const kWireName;      // reports each request's bytes: "bytes CODE HEX"

// What a recording object saw: one line per call, in order.
class Recorder {
public:
    void add(const std::string& line);
    std::vector<std::string> take();

private:
    std::mutex mLock;
    std::vector<std::string> mLines;
};

// Counts the transactions that reach a stub, so a test can tell a direct
// call from one that went through a parcel.
template <typename Bn>
class CountingStub : public Bn {
public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags) override {
        ++mTransactions;
        return Bn::onTransact(code, data, reply, flags);
    }
    std::atomic<int> mTransactions{0};
};

// The manager of the service role: each operation sends one line to the
// test over the peer channel before it returns.
class ReportingNimbrel : public CountingStub<BnNimbrel> {
public:
    static constexpr int32_t kKeyResult = -1000000007;
    static constexpr int32_t kMouseResult = 2147483646;

    void disconnect() override;
    int32_t SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index) override;
    int32_t SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y, uint32_t axisRel,
                          uint32_t modifiers, int32_t index) override;
    void LoadPage(const char* uri, int32_t index) override;
    void UnloadPage(int32_t index) override;
    void SetPageVisible(int32_t enable, int32_t index) override;
    void SetBrowserEnabled(int32_t enable, const char* uri) override;
    void SetBrowserUrl(const char* uri) override;
    void SendCommand(int32_t cmd, const char* args) override;
    void SendQuery(int32_t query, uint32_t size, char* answer) override;
    void AddEvRx() override;
    void RemoveEvRx() override;

    // "text" writes mAnswerText (cut to size - 1, as a service must);
    // "fill" writes all size bytes, leaving no NUL (a faulty service).
    std::mutex mAnswerLock;
    std::string mAnswerMode = "text";
    std::string mAnswerText = "FLINGO";

    // Where lines go; the service role points this at its channel.
    void (*mReport)(const std::string& line) = nullptr;

private:
    void report(const std::string& line);
};

class ReportingService : public CountingStub<BnNimbrelService> {
public:
    explicit ReportingService(const android::sp<INimbrel>& manager) : mManager(manager) {}
    android::sp<INimbrel> connect(const android::sp<INimbrelClient>& nimbrelClient) override;

    std::mutex mLock;
    android::sp<INimbrelClient> mClient;
    android::sp<INimbrel> mManager;
    bool mGiveNull = false;
    void (*mReport)(const std::string& line) = nullptr;
};

// A callback object: records calls and answers -1 to events, 7 to messages.
class RecordingClient : public CountingStub<BnNimbrelClient> {
public:
    static constexpr int kEventResult = -1;
    static constexpr int kMessageResult = 7;

    int onReceiveEvent(int32_t evtType, int32_t index) override;
    int onReceiveMessage(int32_t evtType, const char* msg) override;

    Recorder mCalls;
};

// A request built field by field from words: "i32:N", "cstr:TEXT" (with its
// NUL), "str8:TEXT" (a String8), "raw:TEXT" (the bytes alone, no NUL; use a
// multiple of four so no padding follows). `token` "none" writes no
// interface token.
void buildRequest(android::Parcel* data, const std::string& token,
                  const std::vector<std::string>& fields);
// The bytes of a parcel as lower-case hex.
std::string hexOf(const android::Parcel& parcel);
struct RawResult {
    android::status_t status = 0;
    size_t replySize = 0;
    int32_t replyInt = 0;
    bool replyBinderNull = true;
};
RawResult rawTransact(const android::sp<android::IBinder>& target, uint32_t code,
                      const std::string& token, const std::vector<std::string>& fields);
std::vector<std::string> splitWords(const std::string& line);

// The answer of the framework's own default handling for `code`.
android::status_t defaultAnswer(uint32_t code);

// Every debugPrintf call of this process since the last take.
using nimbrel_test::takeTraces;

// A captured text on one channel line.
using nimbrel_test::escapeLine;
using nimbrel_test::unescapeLine;

}  // namespace ipc_test
