// The service's screen in a web browser: an HTTP server (off unless asked
// for) that serves the view's page from the binary, the model as JSON, a
// Server-Sent Events stream of every record and state change, and the
// console's event and message for the page's form.
//
// Threads: each open connection has a thread of the server's (libmicrohttpd,
// one per connection, so at most kMaxConnections); a stream holds its
// connection's thread for its life and waits on its subscriber queue, never
// on a call. One more thread closes connections whose request is overdue,
// and one accepts connections (and past the bound ends the oldest idle).
#ifndef NIMBREL_SIM_VIEWSERVER_H
#define NIMBREL_SIM_VIEWSERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "RecordStream.h"
#include "SimService.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace nimbrel_sim {

// Where to listen: "[ADDR:]PORT", ADDR 127.0.0.1 when not given, an IPv6
// address in brackets ("[::1]:8080"), port 0 for a free one.
struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};
std::optional<HttpAddress> parseHttpAddress(const std::string& text);

// The header that carries the token on POST /send.
inline constexpr const char* kTokenHeader = "X-Nimbrel-Token";
// Longest request body taken, and most streams open at once.
inline constexpr size_t kMaxRequestBody = 4096;
inline constexpr size_t kMaxStreams = 16;
// Most connections open at once; past it a newcomer takes the place of the
// oldest idle one (or is closed when none is idle). Browsers open six per
// server, the streams take sixteen.
inline constexpr unsigned kMaxConnections = 64;
// What a connection keeps of a request: its header block must fit, else it
// is refused (431) and nothing more is read.
inline constexpr size_t kConnectionMemory = size_t{32} * 1024;
// How long a request's header block and body may take to arrive, counted
// from the connection's start or from the end of its previous answer.
inline constexpr std::chrono::seconds kRequestDeadline{10};

// A fresh random token, 32 hexadecimal digits; empty when the system gives
// no randomness.
std::string newToken();

// Whether a request's Host header names this server in a way that no other
// site can: an address literal, "localhost", or the name it was bound to.
// Pages of other sites reaching it through their own name (DNS rebinding)
// are refused.
bool hostIsOurs(const std::string& hostHeader, const std::string& boundHost);

class ViewServer {
public:
    ViewServer(SimService& service, RecordStream& stream, std::string token);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds the listening socket; false with the reason when it cannot.
    bool bind(const HttpAddress& address, std::string* why);
    // Serves on threads of its own until stop(); false with the reason when
    // it cannot start them.
    bool start(std::string* why);
    void stop();

    int port() const { return mPort; }
    // "http://HOST:PORT/", with the token after '#' so it never reaches a
    // server's log: the page reads it from there.
    std::string pageAddress() const;
    const std::string& token() const { return mToken; }

    struct Request;
    struct Answer;
    struct Connection;

private:
    // The server library's callbacks, which lead here.
    friend struct ViewCallbacks;

    // What the request's header block alone decides: a refusal, or the
    // answer to a request without a body. Empty when a body must be read.
    std::optional<Answer> beforeBody(const Request& request);
    Answer send(const Request& request);
    Answer stream(const Request& request);
    // Takes the connections in, and past the bound ends the oldest idle one
    // to make room for the newcomer.
    void acceptLoop();
    // Shuts the sockets of connections whose request is overdue.
    void sweepLoop();
    // The state as JSON and the version it is of: rendered again only when
    // it changed, and at most once per gathering of the streams.
    std::pair<uint64_t, std::string> stateSnapshot();
    std::string withInitialData(const std::string& page);

    SimService& mService;
    RecordStream& mStream;
    std::string mToken;
    std::string mHost;
    int mPort = -1;
    int mListenFd = -1;
    MHD_Daemon* mDaemon = nullptr;

    std::mutex mConnectionsMutex;
    std::condition_variable mSweepWake;
    std::set<Connection*> mConnections;  // guarded by mConnectionsMutex
    bool mStopping = false;              // guarded by mConnectionsMutex
    std::thread mSweeper;
    std::thread mAcceptor;
    // Accepted, their thread not started yet, by descriptor; guarded by
    // mConnectionsMutex.
    std::map<int, Connection*> mStarting;

    std::mutex mSnapshotMutex;
    uint64_t mSnapshotVersion = 0;
    bool mHaveSnapshot = false;
    std::chrono::steady_clock::time_point mSnapshotTime;
    std::string mSnapshot;
};

}  // namespace nimbrel_sim

#endif
