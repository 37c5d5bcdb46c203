// A recording stand-in of the browser service, run as a peer process.
//
// The peer publishes "halvex.nimbrel". Each connect() gets a client number
// (1, 2, ...) and a recording manager object of its own; the service keeps
// that client's callback object until `drop`, the client's DISCONNECT, or its
// own death. Every call that reaches the service is recorded with its fields
// in order, for example
//     connect()   SendKeyCode(1, 2, 3, 4)   LoadPage("http://a", 3)
//     SetPageVisible(0, 2)   SendCommand(1, "7^abc")   SendQuery(1, 512, "")
//     disconnect()   code(11)   (a code that the stub does not serve)
// Texts are quoted, with \\, \" and \n escaped, and null as `null`.
//
// From a test (the role is linked in with this library):
//     nimbrel_test::Hub hub;  hub.start();
//     nimbrel_test::RecordingService service;
//     ASSERT_TRUE(service.start());                 // spawned and published
//     ... connect a client in this or another process ...
//     EXPECT_EQ(service.calls(1), (std::vector<std::string>{"connect()", ...}));
//     EXPECT_EQ(service.sendEvent(1, 3, 4), 7);     // the client's reply
//
// Line protocol on the peer channel (one reply line per request, escaped
// texts are the rest of the line):
//     publish                          -> ok        (after start with --no-publish)
//     calls                            -> calls N, then N lines "<client>\t<record>"
//     clear                            -> ok
//     connects                         -> connects N
//     connect-null on|off              -> ok        (connect() hands out no manager)
//     answer <text>                    -> ok        (the text of every query answer)
//     key-result <n>                   -> ok        (SendKeyCode/SendMouseCode result)
//     event <client> <evt> <index>     -> result <n> | error <why>
//     message <client> <evt> <text>    -> result <n> | error <why>
//     message-null <client> <evt>      -> result <n> | error <why>  (no text in the parcel)
//     drop <client>                    -> ok        (releases its callback object)
//     arm <Call> event <evt> <index>   -> ok        (the next <Call>, e.g. SendKeyCode,
//     arm <Call> message <evt> <text>  -> ok         calls its client back from inside the
//                                                    handler; recorded as
//                                                    onReceiveEvent(evt, index) = result)
//     exit-after <Call>                -> ok        (the next <Call>, after its armed
//                                                    callback, ends the peer before
//                                                    it replies: the caller sees
//                                                    DEAD_OBJECT)
//     hold <Call>                      -> ok        (the next <Call>, once recorded,
//     release                          -> ok         waits to reply until `release`)
//     quit                             -> bye, and the peer exits 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MultiProcess.h"

namespace nimbrel_test {

// The peer role's body; `args` may hold "--no-publish".
int runRecordingService(const std::vector<std::string>& args);

class RecordingService {
public:
    RecordingService() = default;
    ~RecordingService();
    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    // Spawns the peer (the hub must be running) and waits until it is
    // published, or only running with publish = false.
    bool start(bool publish = true);
    bool publish();
    // Ends the peer with `quit` and checks that it exited 0.
    bool quit();
    void kill9();

    // The records of one client, or of all clients as "<client>: <record>".
    std::vector<std::string> calls(int client);
    std::vector<std::string> calls();
    // Polls until the client's records contain `record`.
    bool waitForCall(int client, const std::string& record, Millis timeout = 5000ms);
    bool clear();
    int connects();

    bool setConnectNull(bool on);
    bool setQueryAnswer(const std::string& text);
    bool setKeyResult(int32_t result);
    bool drop(int client);
    bool arm(const std::string& call, int32_t evtType, int32_t index);
    bool armMessage(const std::string& call, int32_t evtType, const std::string& text);
    bool exitAfter(const std::string& call);
    bool hold(const std::string& call);
    bool release();

    // The client's reply to a callback; nullopt when the service had no such
    // client or the channel failed.
    std::optional<int32_t> sendEvent(int client, int32_t evtType, int32_t index);
    std::optional<int32_t> sendMessage(int client, int32_t evtType, const std::string& text);
    std::optional<int32_t> sendNullMessage(int client, int32_t evtType);
    // The same in two halves, for a callback that blocks in the client.
    bool postEvent(int client, int32_t evtType, int32_t index);
    bool postMessage(int client, int32_t evtType, const std::string& text);
    std::optional<int32_t> awaitResult(Millis timeout = 10000ms);
    // The last reply to a callback request, errors included, for messages.
    const std::string& lastReply() const { return mLastReply; }

    Peer& peer() { return mPeer; }
    pid_t pid() const { return mPeer.pid(); }

private:
    std::optional<std::string> request(const std::string& line);
    bool requestOk(const std::string& line);
    std::vector<std::pair<int, std::string>> records();

    Peer mPeer;
    std::string mLastReply;
};

}  // namespace nimbrel_test
