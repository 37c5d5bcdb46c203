// The service's screen in a web browser: an HTTP server (off unless asked
// for) that serves the view's page from the binary, the model as JSON, a
// Server-Sent Events stream of every record and state change, and the
// console's event and message for the page's form.
//
// Threads: requests run on the server's own pool; a stream holds one pool
// thread for its life and waits on its subscriber queue, never on a call.
#ifndef NIMBREL_SIM_VIEWSERVER_H
#define NIMBREL_SIM_VIEWSERVER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "RecordStream.h"
#include "SimService.h"

namespace httplib {
class Server;
}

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
    // Serves on a thread of its own until stop().
    void start();
    void stop();

    int port() const { return mPort; }
    // "http://HOST:PORT/", with the token after '#' so it never reaches a
    // server's log: the page reads it from there.
    std::string pageAddress() const;
    const std::string& token() const { return mToken; }

private:
    void routes();
    // The state as JSON and the version it is of: rendered again only when
    // it changed, and at most once per gathering of the streams.
    std::pair<uint64_t, std::string> stateSnapshot();
    std::string withInitialData(const std::string& page);

    SimService& mService;
    RecordStream& mStream;
    std::string mToken;
    std::string mHost;
    int mPort = -1;
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;

    std::mutex mSnapshotMutex;
    uint64_t mSnapshotVersion = 0;
    bool mHaveSnapshot = false;
    std::chrono::steady_clock::time_point mSnapshotTime;
    std::string mSnapshot;
};

}  // namespace nimbrel_sim

#endif
