#include "ViewServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "CodeNames.h"
#include "EmbeddedFiles.h"

namespace nimbrel_sim {

using nimbrel_tools::CodeKind;
using nimbrel_tools::codeName;
using nimbrel_tools::parseCode;
using nlohmann::json;

namespace {

// A stream with nothing to say still writes this often, so a browser that
// went away is noticed (at the second write after it left) and its pool
// thread freed.
constexpr std::chrono::milliseconds kHeartbeat(2000);
// How long a woken stream waits for more records before it writes.
constexpr std::chrono::milliseconds kGather = RecordStream::kDefaultGather;
constexpr int kSendBuffer = 64 * 1024;
// A browser that takes nothing of an answer, or sends nothing of a
// request, for this long is dropped.
constexpr unsigned kIdleSeconds = 5;
// What a stream hands the server at most per write.
constexpr size_t kStreamBlock = size_t{64} * 1024;
// The connections' threads only parse, route and render small answers.
constexpr size_t kConnectionStack = size_t{512} * 1024;
// A pause of the accept loop after it made room or refused: bounds the
// churn to some 1,000 connections a second.
constexpr std::chrono::milliseconds kChurnPause(1);
// Connections waiting to be accepted: a browser's waits behind at most
// these many (each a pause at most).
constexpr int kListenBacklog = 128;
// Connections shut to make room that may still be closing, and how many
// pauses a newcomer waits for them (or for an idle one) before it is refused.
constexpr unsigned kClosingRoom = 16;
constexpr int kClosingWaits = 200;
// How often overdue requests are looked for.
constexpr std::chrono::milliseconds kSweepEvery(250);
// Where the page takes the state and records it starts with.
constexpr const char* kInitialMarker = "{\"initial\":null}";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isAddressLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

const char* contentType(const std::string& name) {
    auto endsWith = [&](const char* suffix) {
        size_t n = std::strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}


bool sameText(const std::string& a, const std::string& b) {
    // Compared in full whatever the first difference, so the time taken
    // does not tell how much of a guessed token was right.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A code as the console takes it: a number or a name, as JSON number or text.
std::optional<int32_t> eventCode(const json& value) {
    if (value.is_string()) return parseCode(CodeKind::Event, value.get<std::string>());
    if (value.is_number_integer()) return parseCode(CodeKind::Event, value.dump());
    return std::nullopt;
}

std::string sseEvent(const char* event, const std::string& data, uint64_t id = 0) {
    std::string out;
    if (event != nullptr) out += std::string("event: ") + event + "\n";
    if (id != 0) out += "id: " + std::to_string(id) + "\n";
    // JSON as dumped has no line breaks, so one data line carries it.
    out += "data: " + data + "\n\n";
    return out;
}

}  // namespace

std::optional<HttpAddress> parseHttpAddress(const std::string& text) {
    HttpAddress address;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        address.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs []
    }
    if (address.host.empty() || !isPort(port)) return std::nullopt;
    address.port = std::stoi(port);
    if (address.port > 65535) return std::nullopt;
    return address;
}

std::string newToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

bool hostIsOurs(const std::string& hostHeader, const std::string& boundHost) {
    std::string host;
    std::string rest;
    if (!hostHeader.empty() && hostHeader[0] == '[') {
        size_t close = hostHeader.find(']');
        if (close == std::string::npos) return false;
        host = hostHeader.substr(1, close - 1);
        rest = hostHeader.substr(close + 1);
        if (!isAddressLiteral(host)) return false;
    } else {
        size_t colon = hostHeader.find(':');
        host = hostHeader.substr(0, colon);
        if (colon != std::string::npos) rest = hostHeader.substr(colon);
    }
    if (!rest.empty() && (rest[0] != ':' || !isPort(rest.substr(1)))) return false;
    if (host.empty()) return false;
    host = lower(host);
    return host == "localhost" || isAddressLiteral(host) || host == lower(boundHost);
}

// ---- the server ----

struct ViewServer::Request {
    MHD_Connection* connection = nullptr;
    std::string method;
    std::string path;
    std::string body;

    const char* find(const char* name) const {
        return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    }
    std::string header(const char* name) const {
        const char* value = find(name);
        return value != nullptr ? value : "";
    }
};

struct ViewServer::Answer {
    int status = 200;
    std::string type;
    std::string body;
    std::vector<std::pair<const char*, std::string>> headers;
    bool stream = false;  // the event stream: no body of its own
    bool tokenShown = false;  // a stream's browser showed the token
};

// One open connection, for the deadline of its requests.
struct ViewServer::Connection {
    int fd = -1;
    // Guarded by the server's mConnectionsMutex.
    bool awaitingRequest = true;  // from its start or its last answer until the next answer
    bool shut = false;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

namespace {

using Answer = ViewServer::Answer;

Answer jsonAnswer(int status, const nlohmann::ordered_json& body) {
    Answer answer;
    answer.status = status;
    answer.type = "application/json";
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return answer;
}

Answer refusal(int status, const std::string& why) { return jsonAnswer(status, {{"error", why}}); }

// A Content-Length as the header gives it; empty when it is not a number.
std::optional<uint64_t> contentLength(const std::string& text) {
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return std::stoull(text);
}

}  // namespace

// What an event stream has yet to hand the server.
struct StreamState {
    ViewServer* server;
    std::shared_ptr<RecordStream::Subscriber> subscriber;
    std::optional<uint64_t> sent;  // the version of the state last sent; none yet
    std::string pending;
    size_t offset = 0;
};

struct ViewCallbacks {
    static ViewServer::Connection* connectionOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<ViewServer::Connection*>(info->socket_context) : nullptr;
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode what) {
        auto* self = static_cast<ViewServer*>(cls);
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const int fd = info != nullptr ? info->connect_fd : -1;
            std::lock_guard<std::mutex> lock(self->mConnectionsMutex);
            // Made by the accept loop, which counted it from its accept.
            ViewServer::Connection* c = nullptr;
            auto it = self->mStarting.find(fd);
            if (it != self->mStarting.end()) {
                c = it->second;
                self->mStarting.erase(it);
            } else {
                c = new ViewServer::Connection();
                c->fd = fd;
            }
            self->mConnections.insert(c);
            *socketContext = c;
        } else if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
            // Told before the server closes the descriptor: once out of the
            // set, the sweeper can no longer shut a number reused since.
            auto* c = static_cast<ViewServer::Connection*>(*socketContext);
            if (c == nullptr) return;
            {
                std::lock_guard<std::mutex> lock(self->mConnectionsMutex);
                self->mConnections.erase(c);
            }
            delete c;
            *socketContext = nullptr;
        }
    }

    static void answered(ViewServer& self, MHD_Connection* connection) {
        ViewServer::Connection* c = connectionOf(connection);
        if (c == nullptr) return;
        std::lock_guard<std::mutex> lock(self.mConnectionsMutex);
        c->awaitingRequest = false;
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode) {
        auto* self = static_cast<ViewServer*>(cls);
        delete static_cast<ViewServer::Request*>(*context);
        *context = nullptr;
        // A connection kept open for its next request has the deadline anew.
        ViewServer::Connection* c = connectionOf(connection);
        if (c == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mConnectionsMutex);
        c->awaitingRequest = true;
        c->since = std::chrono::steady_clock::now();
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload,
                                size_t* uploadSize, void** context) {
        auto* self = static_cast<ViewServer*>(cls);
        auto* request = static_cast<ViewServer::Request*>(*context);
        if (request == nullptr) {
            // The header block is in, nothing of the body yet.
            auto fresh = std::make_unique<ViewServer::Request>();
            fresh->connection = connection;
            fresh->method = method;
            fresh->path = url;
            std::optional<Answer> early = self->beforeBody(*fresh);
            if (early) return queue(*self, connection, std::move(*early));
            *context = fresh.release();
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            // The Content-Length, checked against the bound, limits what
            // comes; this keeps no more whatever the server let through.
            size_t room = kMaxRequestBody - std::min(request->body.size(), kMaxRequestBody);
            request->body.append(upload, std::min(*uploadSize, room));
            *uploadSize = 0;
            return MHD_YES;
        }
        return queue(*self, connection, self->send(*request));
    }

    static MHD_Result queue(ViewServer& self, MHD_Connection* connection, Answer answer) {
        answered(self, connection);
        MHD_Response* response = nullptr;
        StreamState* state = nullptr;
        if (answer.stream) {
            state = new StreamState{&self, self.mStream.subscribe(answer.tokenShown), std::nullopt,
                                    {}, 0};
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                         &readStream, state, &endStream);
            if (response == nullptr) endStream(state);
        } else {
            response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                       MHD_RESPMEM_MUST_COPY);
        }
        if (response == nullptr) return MHD_NO;
        if (!answer.type.empty()) MHD_add_response_header(response, "Content-Type", answer.type.c_str());
        for (const auto& [name, value] : answer.headers) {
            MHD_add_response_header(response, name, value.c_str());
        }
        MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    // The next piece of a stream: its records and state since the last,
    // or a line that says it is still there. False once the stream closed.
    static bool nextChunk(StreamState& s) {
        ViewServer& self = *s.server;
        // The first state goes at once; a later change waits for the
        // gathering, so that many calls cost one state.
        bool statePending = !s.sent || *s.sent != self.mService.stateVersion();
        auto wait = !s.sent ? std::chrono::milliseconds(0) : statePending ? kGather : kHeartbeat;
        RecordStream::Batch batch = self.mStream.next(*s.subscriber, wait);
        if (batch.closed) return false;
        std::string& chunk = s.pending;
        // Which process speaks, so that a page that reconnects to another
        // one at the same address numbers its records anew.
        if (!s.sent) chunk += sseEvent("hello", json{{"pid", getpid()}}.dump());
        if (batch.lost != 0) chunk += sseEvent("lost", json{{"lost", batch.lost}}.dump());
        for (const auto& entry : batch.records) chunk += sseEvent(nullptr, entry->json(), entry->seq);
        if (!s.sent || *s.sent != self.mService.stateVersion()) {
            auto [version, state] = self.stateSnapshot();
            if (!s.sent || *s.sent != version) {
                chunk += sseEvent("state", state);
                s.sent = version;
            }
        }
        if (chunk.empty()) chunk = ": still here\n\n";
        return true;
    }

    static ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
        auto* s = static_cast<StreamState*>(cls);
        if (s->offset == s->pending.size()) {
            s->pending.clear();
            s->offset = 0;
            if (!nextChunk(*s)) return MHD_CONTENT_READER_END_OF_STREAM;
        }
        size_t left = s->pending.size() - s->offset;
        size_t n = std::min(max, left);
        if (n < left && n >= 2) {
            // End a write at an event's end where one fits, so that a reader
            // of the raw stream finds no event cut by a chunk's size line.
            size_t end = s->pending.rfind("\n\n", s->offset + n - 2);
            if (end != std::string::npos && end >= s->offset) n = end + 2 - s->offset;
        }
        std::memcpy(buf, s->pending.data() + s->offset, n);
        s->offset += n;
        return static_cast<ssize_t>(n);
    }

    static void endStream(void* cls) {
        auto* s = static_cast<StreamState*>(cls);
        s->server->mStream.unsubscribe(s->subscriber);
        delete s;
    }
};

ViewServer::ViewServer(SimService& service, RecordStream& stream, std::string token)
    : mService(service), mStream(stream), mToken(std::move(token)) {}

ViewServer::~ViewServer() { stop(); }

bool ViewServer::bind(const HttpAddress& address, std::string* why) {
    mHost = address.host;
    std::string port = std::to_string(address.port);
    auto fail = [&](const std::string& reason) {
        *why = "cannot listen on " + address.host + " port " + port +
               (reason.empty() ? std::string() : ": " + reason);
        return false;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return fail(gai_strerror(rc));
    }
    int fd = -1;
    int error = 0;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // SO_REUSEADDR, not SO_REUSEPORT: a second service on the same port
        // must fail, not share the browsers' connections with this one.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Accepted connections take this over: a browser that stops reading
        // holds a little in the kernel, and the rest is its bounded queue.
        int buffer = kSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) break;
        error = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return fail(error != 0 ? std::strerror(error) : "");
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    mPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    mListenFd = fd;
    return true;
}

bool ViewServer::start(std::string* why) {
    // A thread per connection, so a stream may wait on its queue; the bound
    // of connections bounds the threads. Past it, a newcomer is closed at
    // once; a thread that cannot be made closes only its connection.
    // Connections come from this server's own accept loop (acceptLoop), so
    // that a newcomer past the bound can take the place of the oldest idle
    // one; the server's own limit has room for those still closing.
    mDaemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET,
        0, nullptr, nullptr, &ViewCallbacks::onRequest, this,
        MHD_OPTION_CONNECTION_LIMIT, (kMaxConnections + kClosingRoom) * 2,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_THREAD_STACK_SIZE, kConnectionStack,
        MHD_OPTION_NOTIFY_COMPLETED, &ViewCallbacks::onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &ViewCallbacks::onConnection, this,
        MHD_OPTION_END);
    if (mDaemon == nullptr) {
        *why = "cannot serve the view on port " + std::to_string(mPort);
        return false;
    }
    try {
        mSweeper = std::thread([this] { sweepLoop(); });
        mAcceptor = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        *why = std::string("cannot start the view's thread: ") + e.what();
        return false;
    }
    return true;
}

void ViewServer::stop() {
    mStream.close();
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        mStopping = true;
    }
    mSweepWake.notify_all();
    if (mSweeper.joinable()) mSweeper.join();
    if (mAcceptor.joinable()) mAcceptor.join();
    if (mDaemon != nullptr) {
        MHD_stop_daemon(mDaemon);
        mDaemon = nullptr;
    }
    for (auto& [fd, c] : mStarting) delete c;
    mStarting.clear();
    if (mListenFd >= 0) {
        ::close(mListenFd);
        mListenFd = -1;
    }
}

void ViewServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            if (mStopping) return;
        }
        pollfd p{mListenFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kSweepEvery.count())) <= 0) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        int fd = ::accept4(mListenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, say: the next try after a pause.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                std::this_thread::sleep_for(kChurnPause);
            }
            continue;
        }
        bool room = true;
        bool evicted = false;
        auto* fresh = new Connection();
        fresh->fd = fd;
        // Those ended to make room close on their own threads: while too
        // many are still closing, or none is idle, the newcomer waits a little.
        for (int wait = 0;; ++wait) {
            if (wait > 0) std::this_thread::sleep_for(kChurnPause);
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            // Counted from its accept: its thread may start later.
            size_t open = mStarting.size(), closing = 0;
            Connection* oldest = nullptr;
            for (Connection* c : mConnections) {
                if (c->shut) {
                    ++closing;
                    continue;
                }
                ++open;
                // Idle: waiting for a request (fresh, kept alive, or one
                // that trickles in); an answer or a stream in progress is not.
                if (c->awaitingRequest && (oldest == nullptr || c->since < oldest->since)) oldest = c;
            }
            if (open >= kMaxConnections) {
                if ((oldest == nullptr || closing >= kClosingRoom) && wait < kClosingWaits) continue;
                if (oldest != nullptr && closing < kClosingRoom) {
                    ::shutdown(oldest->fd, SHUT_RDWR);
                    oldest->shut = true;
                    evicted = true;
                } else {
                    room = false;
                }
            }
            if (room) mStarting[fd] = fresh;
            break;
        }
        if (!room) {
            delete fresh;
            ::close(fd);
        } else if (MHD_add_connection(mDaemon, fd, reinterpret_cast<sockaddr*>(&from), length) !=
                   MHD_YES) {
            // The server closed the socket; no notice will come for it.
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            auto it = mStarting.find(fd);
            if (it != mStarting.end() && it->second == fresh) {
                mStarting.erase(it);
                delete fresh;
            }
        }
        // Making room costs a thread's end and start, and refusing an accept
        // and a close: one per pause, so a neighbour that renews connections
        // as fast as it can costs the service little; the kernel's queue
        // (kListenBacklog) holds what waits.
        if (!room || evicted) std::this_thread::sleep_for(kChurnPause);
    }
}

void ViewServer::sweepLoop() {
    std::unique_lock<std::mutex> lock(mConnectionsMutex);
    while (!mStopping) {
        mSweepWake.wait_for(lock, kSweepEvery);
        auto now = std::chrono::steady_clock::now();
        for (Connection* c : mConnections) {
            if (c->awaitingRequest && !c->shut && c->fd >= 0 && now - c->since > kRequestDeadline) {
                // Its thread sees its socket end and closes it; until then
                // the descriptor is still that connection's.
                ::shutdown(c->fd, SHUT_RDWR);
                c->shut = true;
            }
        }
    }
}

std::optional<ViewServer::Answer> ViewServer::beforeBody(const Request& req) {
    if (!hostIsOurs(req.header("Host"), mHost)) {
        return refusal(403, "this server answers only to its own address");
    }
    // Refused on their header alone, so none of such a body is read: a
    // chunked body has no length to check first, an encoded one grows.
    if (req.find("Transfer-Encoding") != nullptr) {
        return refusal(411, "a request body needs a Content-Length, not a Transfer-Encoding");
    }
    if (req.find("Content-Encoding") != nullptr) {
        return refusal(415, "encoded request bodies are not taken");
    }
    if (const char* length = req.find("Content-Length"); length != nullptr) {
        auto bytes = contentLength(length);
        if (!bytes) return refusal(400, "Content-Length is not a number");
        if (*bytes > kMaxRequestBody) {
            return refusal(413, "request body longer than " + std::to_string(kMaxRequestBody) +
                                    " bytes");
        }
    }
    bool get = req.method == "GET" || req.method == "HEAD";
    if (get) {
        for (const EmbeddedFile* file = kEmbeddedFiles; file->name != nullptr; ++file) {
            std::string name = file->name;
            bool isPage = name == "index.html";
            if (req.path != (isPage ? "/" : "/" + name)) continue;
            Answer answer;
            answer.type = contentType(name);
            answer.headers = {
                {"Cache-Control", "no-store"},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}};
            answer.body.assign(reinterpret_cast<const char*>(file->data), file->size);
            if (isPage) answer.body = withInitialData(answer.body);
            return answer;
        }
        if (req.path == "/state") {
            nlohmann::ordered_json state = mService.stateObject();
            state["streams"] = mStream.subscriberCount();
            return jsonAnswer(200, state);
        }
        if (req.path == "/events") return stream(req);
    }
    if (req.method == "POST" && req.path == "/send") {
        // Before the body: a request without the token costs no reading.
        if (!sameText(req.header(kTokenHeader), mToken)) {
            return refusal(403, std::string("missing or wrong ") + kTokenHeader);
        }
        if (req.find("Origin") != nullptr &&
            lower(req.header("Origin")) != "http://" + lower(req.header("Host"))) {
            return refusal(403, "request from another site");
        }
        return std::nullopt;
    }
    return refusal(404, "no such page");
}

ViewServer::Answer ViewServer::stream(const Request& req) {
    // The page shows the token it was opened with; a stream without it
    // gives way first.
    const char* token = MHD_lookup_connection_value(req.connection, MHD_GET_ARGUMENT_KIND, "token");
    const bool shown = token != nullptr && sameText(token, mToken);
    if (mStream.subscriberCount() >= kMaxStreams) {
        // The newest browser is served: the oldest stream that does not
        // show the token ends (a token-holder may end any).
        bool ended = mStream.endOldest([](const RecordStream::Subscriber& s) { return !s.tokenShown(); });
        if (!ended && shown) ended = mStream.endOldest([](const RecordStream::Subscriber&) { return true; });
        if (!ended) return refusal(503, "too many open streams, each showing the token");
    }
    Answer answer;
    answer.stream = true;
    answer.tokenShown = shown;
    answer.type = "text/event-stream";
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

ViewServer::Answer ViewServer::send(const Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refusal(400, "body is not a JSON object");
    Delivery delivery{Delivery::Kind::Event, 0, 0, {}};
    if (body.contains("event") == body.contains("message")) {
        return refusal(400, "body needs one of \"event\" or \"message\"");
    }
    if (body.contains("event")) {
        auto code = eventCode(body["event"]);
        const json& index = body.contains("index") ? body["index"] : json(0);
        if (!code) return refusal(400, "unknown event code " + body["event"].dump());
        if (!index.is_number_integer() || index.get<int64_t>() < INT32_MIN ||
            index.get<int64_t>() > INT32_MAX) {
            return refusal(400, "index is not a 32-bit whole number");
        }
        delivery = Delivery{Delivery::Kind::Event, *code, index.get<int32_t>(), {}};
    } else {
        auto code = eventCode(body["message"]);
        const json& text = body.contains("text") ? body["text"] : json("");
        if (!code) return refusal(400, "unknown event code " + body["message"].dump());
        if (!text.is_string()) return refusal(400, "text is not a string");
        delivery = Delivery{Delivery::Kind::Message, *code, 0, text.get<std::string>()};
    }
    size_t clients = mService.clientCount();
    mService.broadcast(delivery);
    nlohmann::ordered_json answer = {
        {"sent", delivery.kind == Delivery::Kind::Event ? "event" : "message"},
        {"code", delivery.code},
        {"name", codeName(CodeKind::Event, delivery.code)},
        {"clients", clients}};
    if (delivery.kind == Delivery::Kind::Event) {
        answer["index"] = delivery.index;
    } else {
        answer["text"] = delivery.text;
    }
    return jsonAnswer(200, answer);
}

std::string ViewServer::pageAddress() const {
    std::string host = mHost;
    // A wildcard address is not one to open; this machine's loopback is.
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(mPort) + "/#token=" + mToken;
}

std::string ViewServer::withInitialData(const std::string& page) {
    // The page draws this before its stream opens, so its first picture (and
    // a screenshot taken at its load) already shows the screen.
    nlohmann::ordered_json initial;
    initial["pid"] = getpid();
    initial["state"] = mService.stateObject();
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& entry : mStream.backlog()) {
        records.push_back({{"seq", entry->seq}, {"record", entry->record.toJson()}});
    }
    initial["records"] = std::move(records);
    std::string data = initial.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Inside <script>, "</script" or "<!--" would end or bend the element;
    // '<' occurs only within JSON strings, where \u003c is the same text.
    std::string safe;
    for (char c : data) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe += c;
        }
    }
    std::string page2 = page;
    size_t at = page2.find(kInitialMarker);
    if (at != std::string::npos) page2.replace(at, std::strlen(kInitialMarker), safe);
    return page2;
}

std::pair<uint64_t, std::string> ViewServer::stateSnapshot() {
    uint64_t now = mService.stateVersion();
    auto clock = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mSnapshotMutex);
    // Under a stream of calls the state changes between any two streams'
    // looks; one rendering serves them all for a gathering's time.
    bool fresh = mHaveSnapshot && (mSnapshotVersion == now || clock - mSnapshotTime < kGather);
    if (!fresh) {
        // Taken after the version was read, so it is at least that new.
        mSnapshot = mService.stateJson();
        mSnapshotVersion = now;
        mSnapshotTime = clock;
        mHaveSnapshot = true;
    }
    return {mSnapshotVersion, mSnapshot};
}

}  // namespace nimbrel_sim
