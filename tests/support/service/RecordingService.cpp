/*
 * Runs a fake browser service in a child process and drives it from the test process over a line
 * channel. In the child, runRecordingService() reads one request at a time and handle() applies it
 * to the single ServiceState, while binder threads enter the recording objects and consult that
 * same state inside each incoming call. In the test, the RecordingService methods build those
 * request lines and parse the replies. Replies carry no identifier and are matched to requests
 * purely by order, so a posted callback must be collected with awaitResult() before another
 * request is made.
 */
#include "RecordingService.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <unistd.h>
#include <utils/String16.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"

namespace nimbrel_test {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;

namespace {

const char* const kServiceName = "halvex.nimbrel";
// The callback interface's message code; a raw transaction sends it without text.
const uint32_t kOnReceiveMessage = 3;

// Takes a raw pointer so that a null argument is recorded as a bare null, while the text "null"
// appears inside quotes. Escaping the newline keeps a record on one line when a test prints or
// compares it.
std::string quoted(const char* text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += *p; break;
        }
    }
    return out + "\"";
}

// Builds the text that tests compare exactly, so the order of the fields and the ", " between them
// are part of the contract. record("SendKeyCode", 1, 2, 3, 4) gives SendKeyCode(1, 2, 3, 4).
template <typename... Fields>
std::string record(const char* name, Fields... fields) {
    std::ostringstream out;
    out << name << "(";
    // Empty before the first field and ", " after it. With no fields the fold expands to nothing
    // and leaves this unread, as for record("disconnect"), which gives disconnect().
    [[maybe_unused]] const char* sep = "";
    ((out << sep << fields, sep = ", "), ...);
    out << ")";
    return out.str();
}

// One callback waiting for a named call. `message` selects which payload counts: `text` when true,
// `index` when false.
struct Armed {
    std::string call;
    bool message = false;
    int32_t evtType = 0;
    int32_t index = 0;
    std::string text;
};

// The state of the service peer, shared by its binder threads and the
// channel loop.
class ServiceState {
public:
    void add(int client, const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.emplace_back(client, text);
    }
    // Returns a copy, so the caller can format the list while binder threads go on adding to it.
    std::vector<std::pair<int, std::string>> records() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.clear();
    }
    // Numbers start at 1 and a refused connect uses one up too, so after one refusal the next
    // client is 2. A refused client has no stored callback, and callback() later returns null for
    // it.
    int newClient(const sp<INimbrelClient>& callback, bool* refuse) {
        std::lock_guard<std::mutex> lock(mMutex);
        int id = ++mConnects;
        *refuse = mConnectNull;
        if (!mConnectNull) mCallbacks[id] = callback;
        return id;
    }
    // The strong reference handed back keeps the callback object usable after the lock is
    // released, even if drop() removes the entry meanwhile.
    sp<INimbrelClient> callback(int client) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mCallbacks.find(client);
        return it == mCallbacks.end() ? nullptr : it->second;
    }
    void drop(int client) {
        sp<INimbrelClient> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mCallbacks.find(client);
            if (it == mCallbacks.end()) return;
            // A second reference is taken before the erase, so erasing the entry under the lock
            // cannot be what releases the object.
            gone = it->second;
            mCallbacks.erase(it);
        }
        // The last reference goes outside the lock: releasing a proxy talks to the hub.
        gone.clear();
        // Binder queues reference releases in the calling thread's outgoing buffer. Flushing hands
        // them to the driver now instead of at this thread's next transaction, which may be much
        // later.
        android::IPCThreadState::self()->flushCommands();
    }
    int connects() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mConnects;
    }
    void setConnectNull(bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        mConnectNull = on;
    }
    void setAnswer(const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswer = text;
    }
    std::string answer() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswer;
    }
    void setKeyResult(int32_t result) {
        std::lock_guard<std::mutex> lock(mMutex);
        mKeyResult = result;
    }
    int32_t keyResult() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKeyResult;
    }
    void arm(const Armed& armed) {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmed.push_back(armed);
    }
    void exitAfter(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mExitAfter = call;
    }
    // Compares and clears under one lock, so a request fires once even if two matching calls
    // arrive together.
    bool takeExitAfter(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mExitAfter.empty() || mExitAfter != call) return false;
        mExitAfter.clear();
        return true;
    }
    // Resets mReleased so that a release left over from an earlier hold does not let the new one
    // through. A release sent after this but before the call arrives does count, and the call then
    // passes without waiting.
    void hold(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHold = call;
        mReleased = false;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReleased = true;
        }
        mReleasedCv.notify_all();
    }
    // Bounded, so a test that never releases still ends.
    void waitIfHeld(const std::string& call) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mHold.empty() || mHold != call) return;
        // Cleared before the wait, so just this one call is held and later calls of the same name
        // pass. The wait gives up the mutex, which lets the channel loop keep serving requests,
        // `release` among them.
        mHold.clear();
        mReleasedCv.wait_for(lock, std::chrono::seconds(60), [this] { return mReleased; });
    }
    // Takes the oldest entry for this call and leaves the others. Two callbacks armed for
    // SendKeyCode therefore run on two successive SendKeyCode calls, in the order they were armed.
    std::optional<Armed> takeArmed(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mArmed.begin(); it != mArmed.end(); ++it) {
            if (it->call == call) {
                Armed armed = *it;
                mArmed.erase(it);
                return armed;
            }
        }
        return std::nullopt;
    }

private:
    // Guards all the fields below. No method calls out to a client while holding it, since a
    // callback can lead to new calls that need the same lock.
    std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mRecords;
    // Keyed by client number; an entry keeps the client's callback object referenced until drop()
    // removes it.
    std::map<int, sp<INimbrelClient>> mCallbacks;
    std::vector<Armed> mArmed;
    // Empty means nothing is requested. This and mHold are single slots, so a later request
    // replaces one that has not fired.
    std::string mExitAfter;
    std::string mHold;
    bool mReleased = false;
    std::condition_variable mReleasedCv;
    int mConnects = 0;
    bool mConnectNull = false;
    std::string mAnswer;
    int32_t mKeyResult = 0;
};

ServiceState& state() {
    static ServiceState* sState = new ServiceState();  // outlives the binder threads
    return *sState;
}

// Serves one client, whose number tags its records. Each override passes through log() before it
// returns, and log() may call the client back, block or end the process.
class RecordingNimbrel : public BnNimbrel {
public:
    explicit RecordingNimbrel(int client) : mClient(client) {}

    void disconnect() override {
        // Logged before the drop because a callback armed for disconnect still needs the client's
        // callback object.
        log(record("disconnect"));
        state().drop(mClient);
    }
    int32_t SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index) override {
        log(record("SendKeyCode", type, keyCode, modifiers, index));
        // Read after log() returns, so a test can hold the call, change the result with
        // setKeyResult() and then release it with the new value.
        return state().keyResult();
    }
    int32_t SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y, uint32_t axisRel,
                          uint32_t modifiers, int32_t index) override {
        log(record("SendMouseCode", type, btn, x, y, axisRel, modifiers, index));
        return state().keyResult();
    }
    void LoadPage(const char* uri, int32_t index) override {
        log(record("LoadPage", quoted(uri), index));
    }
    void UnloadPage(int32_t index) override { log(record("UnloadPage", index)); }
    void SetPageVisible(int32_t enable, int32_t index) override {
        log(record("SetPageVisible", enable, index));
    }
    void SetBrowserEnabled(int32_t enable, const char* uri) override {
        log(record("SetBrowserEnabled", enable, quoted(uri)));
    }
    void SetBrowserUrl(const char* uri) override { log(record("SetBrowserUrl", quoted(uri))); }
    void SendCommand(int32_t cmd, const char* args) override {
        log(record("SendCommand", cmd, quoted(args)));
    }
    void SendQuery(int32_t query, uint32_t size, char* answer) override {
        // The buffer carries text in both directions, so what the client put there is copied
        // before the answer overwrites it. strnlen stops at `size` when no terminator is present.
        std::string seed = answer != nullptr ? std::string(answer, strnlen(answer, size)) : "";
        log(record("SendQuery", query, size, quoted(seed.c_str())));
        std::string text = state().answer();
        if (answer != nullptr && size > 0) {
            // Leaves one byte for the terminator: with size 4 and the answer "hello", n is 3 and
            // the client gets "hel".
            size_t n = std::min<size_t>(text.size(), size - 1);
            std::memcpy(answer, text.data(), n);
            answer[n] = '\0';
        }
    }
    // Codes 11 and 12 never reach these through the stub.
    void AddEvRx() override { log(record("AddEvRx")); }
    void RemoveEvRx() override { log(record("RemoveEvRx")); }

    android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                 uint32_t flags) override {
        // Recorded ahead of the stub, so the code is seen whatever status the stub returns. It
        // goes through log() under the name "code", which arm, hold and exit-after can therefore
        // match.
        if (code < 1 || code > 10) log(record("code", code));
        return BnNimbrel::onTransact(code, data, reply, flags);
    }

private:
    // Records the call, then runs a callback armed for it while the client
    // still waits for this call's reply, and dies before replying if asked.
    void log(const std::string& text) {
        // Recorded before anything that can block, so a test can use waitForCall() to learn that a
        // held call has arrived.
        state().add(mClient, text);
        // SendKeyCode(1, 2, 3, 4) is cut to SendKeyCode, the form in which arm, hold and
        // exit-after name a call.
        std::string name = text.substr(0, text.find('('));
        callBackIfArmed(name);
        // Comes after the callback and before the exit check, so one call can be armed, held and
        // then made to end the process.
        state().waitIfHeld(name);
        if (state().takeExitAfter(name)) {
            // _exit does not flush stdio buffers, so pending output would be lost without this.
            std::fflush(stdout);
            ::_exit(0);
        }
    }

    void callBackIfArmed(const std::string& name) {
        // The entry is used up even when the client turns out to have no callback object; the
        // record then says so, and the next call of that name does not try again.
        auto armed = state().takeArmed(name);
        if (!armed) return;
        sp<INimbrelClient> callback = state().callback(mClient);
        if (callback == nullptr) {
            state().add(mClient, "no callback object");
            return;
        }
        if (armed->message) {
            int result = callback->onReceiveMessage(armed->evtType, armed->text.c_str());
            state().add(mClient, record("onReceiveMessage", armed->evtType,
                                        quoted(armed->text.c_str())) +
                                     " = " + std::to_string(result));
        } else {
            // A blocking call into the client, made with no state lock held. Its record is added
            // once the client answers, so records of calls the client makes from inside the
            // callback come before it.
            int result = callback->onReceiveEvent(armed->evtType, armed->index);
            state().add(mClient, record("onReceiveEvent", armed->evtType, armed->index) + " = " +
                                     std::to_string(result));
        }
    }

    int mClient;
};

class RecordingNimbrelService : public BnNimbrelService {
public:
    // Records through add() and not log(), so arm, hold and exit-after have no effect on connect.
    // A refused connect is still numbered and recorded.
    sp<INimbrel> connect(const sp<INimbrelClient>& nimbrelClient) override {
        bool refuse = false;
        int id = state().newClient(nimbrelClient, &refuse);
        state().add(id, "connect()");
        if (refuse) return nullptr;
        return new RecordingNimbrel(id);
    }
};

// Splits off up to `count` words at single spaces and unescapes what follows into `rest`. With
// count 3, "message 1 3 hello world" gives message, 1 and 3, and rest "hello world". A line with
// too few words gives a shorter list and an empty rest, so callers check the size; an empty line
// still gives one empty word.
std::vector<std::string> words(const std::string& line, size_t count, std::string* rest) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() < count && pos <= line.size()) {
        size_t space = line.find(' ', pos);
        if (space == std::string::npos) space = line.size();
        out.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    if (rest) *rest = pos <= line.size() ? unescapeLine(line.substr(pos)) : "";
    return out;
}

// Accepts the text only if the number reaches its end: "12" passes, while "" and "12x" fail and
// leave `value` unchanged.
bool toInt(const std::string& text, int32_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0') return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// Serves event, message and message-null; `w` holds the command, the client, the event type and,
// for event, the index. It runs on the channel loop and blocks until the client answers, so no
// further request is read in the meantime.
std::string callBack(const std::vector<std::string>& w, const std::string& rest) {
    int32_t client = 0, evt = 0, index = 0;
    if (w.size() < 3 || !toInt(w[1], &client) || !toInt(w[2], &evt)) return "error usage";
    sp<INimbrelClient> callback = state().callback(client);
    if (callback == nullptr) return "error no-client";
    if (w[0] == "event") {
        if (w.size() < 4 || !toInt(w[3], &index)) return "error usage";
        return "result " + std::to_string(callback->onReceiveEvent(evt, index));
    }
    if (w[0] == "message") {
        return "result " + std::to_string(callback->onReceiveMessage(evt, rest.c_str()));
    }
    // message-null: a well-formed request that simply carries no text.
    Parcel data, reply;
    data.writeInterfaceToken(INimbrelClient::descriptor);
    data.writeInt32(evt);
    android::status_t status = callback->asBinder()->transact(kOnReceiveMessage, data, &reply, 0);
    // A transaction that failed has no result to read, so its status is reported as an error and
    // not as a client reply.
    if (status != android::NO_ERROR) return "error status " + std::to_string(status);
    return "result " + std::to_string(reply.readInt32());
}

// Maps one request to its reply text. Only `quit` sets the flag, and the caller acts on it after
// sending the reply.
std::string handle(const std::string& line, bool* quit, const sp<IBinder>& service) {
    std::string rest;
    std::vector<std::string> w = words(line, 1, nullptr);
    const std::string& cmd = w[0];
    if (cmd == "publish") {
        auto status = android::defaultServiceManager()->addService(String16(kServiceName), service);
        return status == android::NO_ERROR ? "ok" : "error status " + std::to_string(status);
    }
    if (cmd == "calls") {
        // Works from one snapshot, so the count in the first line matches the lines that follow
        // even while calls keep arriving.
        auto records = state().records();
        std::string out = "calls " + std::to_string(records.size());
        for (auto& [client, text] : records) {
            out += "\n" + std::to_string(client) + "\t" + escapeLine(text);
        }
        return out;
    }
    if (cmd == "clear") {
        state().clear();
        return "ok";
    }
    if (cmd == "connects") return "connects " + std::to_string(state().connects());
    if (cmd == "connect-null") {
        // Anything but `on` turns refusal off, including a missing word, since back() is then the
        // command itself.
        state().setConnectNull(words(line, 2, nullptr).back() == "on");
        return "ok";
    }
    if (cmd == "answer") {
        words(line, 1, &rest);
        state().setAnswer(rest);
        return "ok";
    }
    if (cmd == "key-result") {
        int32_t value = 0;
        // Without an argument, back() is the word key-result, which toInt() rejects, so the
        // request ends as a usage error. `drop` relies on the same effect.
        if (!toInt(words(line, 2, nullptr).back(), &value)) return "error usage";
        state().setKeyResult(value);
        return "ok";
    }
    if (cmd == "event") return callBack(words(line, 4, nullptr), "");
    if (cmd == "message") {
        auto args = words(line, 3, &rest);
        return callBack(args, rest);
    }
    if (cmd == "message-null") return callBack(words(line, 3, nullptr), "");
    if (cmd == "drop") {
        int32_t client = 0;
        if (!toInt(words(line, 2, nullptr).back(), &client)) return "error usage";
        state().drop(client);
        return "ok";
    }
    if (cmd == "arm") {
        // The index or text is left in `rest`: "arm SendKeyCode event 3 4" gives SendKeyCode,
        // event and 3 as words and "4" as rest. A message text may thus contain spaces.
        auto args = words(line, 4, &rest);
        Armed armed;
        if (args.size() < 4 || !toInt(args[3], &armed.evtType)) return "error usage";
        armed.call = args[1];
        if (args[2] == "event") {
            if (!toInt(rest, &armed.index)) return "error usage";
        } else if (args[2] == "message") {
            armed.message = true;
            armed.text = rest;
        } else {
            return "error usage";
        }
        state().arm(armed);
        return "ok";
    }
    if (cmd == "exit-after") {
        auto args = words(line, 2, nullptr);
        if (args.size() < 2 || args[1].empty()) return "error usage";
        state().exitAfter(args[1]);
        return "ok";
    }
    if (cmd == "hold") {
        auto args = words(line, 2, nullptr);
        if (args.size() < 2 || args[1].empty()) return "error usage";
        state().hold(args[1]);
        return "ok";
    }
    if (cmd == "release") {
        state().release();
        return "ok";
    }
    if (cmd == "quit") {
        *quit = true;
        return "bye";
    }
    return "error unknown request";
}

}  // namespace

// Returns 3 if the first publish fails; otherwise the process leaves through _exit once `quit` has
// been answered.
int runRecordingService(const std::vector<std::string>& args) {
    bool publishNow = true;
    for (auto& a : args) {
        if (a == "--no-publish") publishNow = false;
    }
    // Started before publishing, so threads are there to serve a client that connects as soon as
    // the name appears.
    android::ProcessState::self()->startThreadPool();
    sp<IBinder> service = new RecordingNimbrelService();
    Channel& channel = peerChannel();
    if (publishNow) {
        bool quit = false;
        if (handle("publish", &quit, service) != "ok") return 3;
    }
    // Signalled after publishing, so a successful start() means that clients can already find the
    // service.
    ready();
    for (;;) {
        auto line = channel.recv(std::chrono::hours(1));
        if (!line) continue;
        bool quit = false;
        // Sent before the quit check, because the test waits for "bye" before it looks at the exit
        // status.
        channel.send(handle(*line, &quit, service));
        if (quit) break;
    }
    // Binder threads are still running: leave without static destruction.
    std::fflush(stdout);
    ::_exit(0);
}

// The role name must stay equal to the one start() passes to Peer::spawn.
NIMBREL_PEER_ROLE(nimbrel_recording_service) { return runRecordingService(args); }

// ---- the test side ----

RecordingService::~RecordingService() = default;

bool RecordingService::start(bool publish) {
    std::vector<std::string> args;
    if (!publish) args.push_back("--no-publish");
    mPeer = Peer::spawn("nimbrel_recording_service", args);
    return mPeer.pid() > 0 && mPeer.waitReady();
}

bool RecordingService::publish() { return requestOk("publish"); }

// Needs both the "bye" reply and exit status 0, so a peer that died earlier gives false.
bool RecordingService::quit() {
    auto reply = request("quit");
    return reply && *reply == "bye" && mPeer.exitedWith(0);
}

// Ends the peer without a request, as a crash would, and then waits for it to be gone.
void RecordingService::kill9() {
    mPeer.kill(9);
    mPeer.wait();
}

// Takes the next line on the channel as the reply, waiting up to 10 seconds. A callback reply not
// yet collected would be taken for this one.
std::optional<std::string> RecordingService::request(const std::string& line) {
    if (!mPeer.channel().send(line)) return std::nullopt;
    return mPeer.channel().recv(10000ms);
}

bool RecordingService::requestOk(const std::string& line) {
    auto reply = request(line);
    return reply && *reply == "ok";
}

// Reads the header and then as many lines as it announces, which leaves the channel clean for the
// next request. A failed request gives an empty list, just like a service with no records.
std::vector<std::pair<int, std::string>> RecordingService::records() {
    std::vector<std::pair<int, std::string>> out;
    auto head = request("calls");
    if (!head || head->rfind("calls ", 0) != 0) return out;
    int count = std::atoi(head->c_str() + 6);
    for (int i = 0; i < count; ++i) {
        auto line = mPeer.channel().recv(10000ms);
        if (!line) break;
        auto tab = line->find('\t');
        if (tab == std::string::npos) continue;
        out.emplace_back(std::atoi(line->substr(0, tab).c_str()),
                         unescapeLine(line->substr(tab + 1)));
    }
    return out;
}

std::vector<std::string> RecordingService::calls(int client) {
    std::vector<std::string> out;
    for (auto& [id, text] : records()) {
        if (id == client) out.push_back(text);
    }
    return out;
}

std::vector<std::string> RecordingService::calls() {
    std::vector<std::string> out;
    for (auto& [id, text] : records()) out.push_back(std::to_string(id) + ": " + text);
    return out;
}

// Compares whole records, not parts of them. Each poll fetches the full list over the channel, so
// it cannot run between postEvent() and awaitResult().
bool RecordingService::waitForCall(int client, const std::string& text, Millis timeout) {
    return waitUntil(
        [&] {
            for (auto& r : calls(client)) {
                if (r == text) return true;
            }
            return false;
        },
        timeout);
}

bool RecordingService::clear() { return requestOk("clear"); }

// Counts refused connects as well, and is not reset by clear(). -1 means that no valid reply came.
int RecordingService::connects() {
    auto reply = request("connects");
    if (!reply || reply->rfind("connects ", 0) != 0) return -1;
    return std::atoi(reply->c_str() + 9);
}

bool RecordingService::setConnectNull(bool on) {
    return requestOk(std::string("connect-null ") + (on ? "on" : "off"));
}

bool RecordingService::setQueryAnswer(const std::string& text) {
    // Escaped so that a newline in the text does not end the request line early.
    return requestOk("answer " + escapeLine(text));
}

bool RecordingService::setKeyResult(int32_t result) {
    return requestOk("key-result " + std::to_string(result));
}

bool RecordingService::drop(int client) { return requestOk("drop " + std::to_string(client)); }

// The call name travels as a single word, so it must hold no space and must match the recorded
// name exactly, as in SendKeyCode.
bool RecordingService::arm(const std::string& call, int32_t evtType, int32_t index) {
    return requestOk("arm " + call + " event " + std::to_string(evtType) + " " +
                     std::to_string(index));
}

bool RecordingService::armMessage(const std::string& call, int32_t evtType,
                                  const std::string& text) {
    return requestOk("arm " + call + " message " + std::to_string(evtType) + " " +
                     escapeLine(text));
}

bool RecordingService::exitAfter(const std::string& call) {
    return requestOk("exit-after " + call);
}

bool RecordingService::hold(const std::string& call) { return requestOk("hold " + call); }

bool RecordingService::release() { return requestOk("release"); }

// Sends without reading the reply, so true means only that the request went out. The test can then
// act while the client is inside the callback, and must call awaitResult() afterwards.
bool RecordingService::postEvent(int client, int32_t evtType, int32_t index) {
    return mPeer.channel().send("event " + std::to_string(client) + " " +
                                std::to_string(evtType) + " " + std::to_string(index));
}

bool RecordingService::postMessage(int client, int32_t evtType, const std::string& text) {
    return mPeer.channel().send("message " + std::to_string(client) + " " +
                                std::to_string(evtType) + " " + escapeLine(text));
}

std::optional<int32_t> RecordingService::awaitResult(Millis timeout) {
    auto reply = mPeer.channel().recv(timeout);
    // Stored before the reply is checked, so an answer such as "error no-client" can still be
    // shown when the method returns nullopt.
    mLastReply = reply.value_or("(no reply)");
    if (!reply || reply->rfind("result ", 0) != 0) return std::nullopt;
    return static_cast<int32_t>(std::atoi(reply->c_str() + 7));
}

std::optional<int32_t> RecordingService::sendEvent(int client, int32_t evtType, int32_t index) {
    if (!postEvent(client, evtType, index)) return std::nullopt;
    return awaitResult();
}

std::optional<int32_t> RecordingService::sendMessage(int client, int32_t evtType,
                                                     const std::string& text) {
    if (!postMessage(client, evtType, text)) return std::nullopt;
    return awaitResult();
}

std::optional<int32_t> RecordingService::sendNullMessage(int client, int32_t evtType) {
    if (!mPeer.channel().send("message-null " + std::to_string(client) + " " +
                              std::to_string(evtType))) {
        return std::nullopt;
    }
    return awaitResult();
}

}  // namespace nimbrel_test
