#include "ViewServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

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
// Streams hold a thread each; the rest serve pages, state and sends.
constexpr size_t kServerThreads = kMaxStreams + 8;
constexpr int kSendBuffer = 64 * 1024;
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

void answerJson(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    answerJson(res, status, {{"error", why}});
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

ViewServer::ViewServer(SimService& service, RecordStream& stream, std::string token)
    : mService(service), mStream(stream), mToken(std::move(token)),
      mServer(std::make_unique<httplib::Server>()) {
    mServer->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    mServer->set_payload_max_length(kMaxRequestBody);
    mServer->set_socket_options([](int fd) {
        // Not the library's SO_REUSEPORT: a second service on the same port
        // must fail, not share the browsers' connections with this one.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Accepted connections take this over: a browser that stops reading
        // holds a little in the kernel, and the rest is its bounded queue.
        int buffer = kSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    });
    routes();
}

ViewServer::~ViewServer() { stop(); }

bool ViewServer::bind(const HttpAddress& address, std::string* why) {
    mHost = address.host;
    bool bound;
    if (address.port == 0) {
        mPort = mServer->bind_to_any_port(address.host);
        bound = mPort > 0;
    } else {
        bound = mServer->bind_to_port(address.host, address.port);
        mPort = address.port;
    }
    if (!bound) {
        *why = "cannot listen on " + address.host + " port " + std::to_string(address.port) +
               (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        mPort = -1;
    }
    return bound;
}

void ViewServer::start() {
    mThread = std::thread([this] { mServer->listen_after_bind(); });
}

void ViewServer::stop() {
    mStream.close();
    if (mServer) mServer->stop();
    if (mThread.joinable()) mThread.join();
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

void ViewServer::routes() {
    httplib::Server& server = *mServer;

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!hostIsOurs(req.get_header_value("Host"), mHost)) {
            refuse(res, 403, "this server answers only to its own address");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (const EmbeddedFile* file = kEmbeddedFiles; file->name != nullptr; ++file) {
        std::string name = file->name;
        std::string path = name == "index.html" ? "/" : "/" + name;
        std::string pattern;
        for (char c : path) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
        bool isPage = name == "index.html";
        server.Get(pattern, [this, file, name, isPage](const httplib::Request&,
                                                       httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
            std::string body(reinterpret_cast<const char*>(file->data), file->size);
            if (isPage) body = withInitialData(body);
            res.set_content(body, contentType(name));
        });
    }

    server.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::ordered_json state = mService.stateObject();
        state["streams"] = mStream.subscriberCount();
        answerJson(res, 200, state);
    });

    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (mStream.subscriberCount() >= kMaxStreams) {
            refuse(res, 503, "too many open streams");
            return;
        }
        auto subscriber = mStream.subscribe();
        // The version of the state last sent on this stream; none yet.
        auto sent = std::make_shared<std::optional<uint64_t>>();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, subscriber, sent](size_t, httplib::DataSink& sink) {
                // The first state goes at once; a later change waits for the
                // gathering, so that many calls cost one state.
                bool statePending = !*sent || **sent != mService.stateVersion();
                auto wait = !*sent ? std::chrono::milliseconds(0)
                                   : statePending ? kGather : kHeartbeat;
                RecordStream::Batch batch = mStream.next(*subscriber, wait);
                if (batch.closed) return false;
                std::string chunk;
                // Which process speaks, so that a page that reconnects to
                // another one at the same address numbers its records anew.
                if (!*sent) chunk += sseEvent("hello", json{{"pid", getpid()}}.dump());
                if (batch.lost != 0) {
                    chunk += sseEvent("lost", json{{"lost", batch.lost}}.dump());
                }
                for (const auto& entry : batch.records) {
                    chunk += sseEvent(nullptr, entry->json(), entry->seq);
                }
                if (!*sent || **sent != mService.stateVersion()) {
                    auto [version, state] = stateSnapshot();
                    if (!*sent || **sent != version) {
                        chunk += sseEvent("state", state);
                        *sent = version;
                    }
                }
                if (chunk.empty()) chunk = ": still here\n\n";
                return sink.write(chunk.data(), chunk.size());
            },
            [this, subscriber](bool) { mStream.unsubscribe(subscriber); });
    });

    server.Post("/send", [this](const httplib::Request& req, httplib::Response& res) {
        if (!sameText(req.get_header_value(kTokenHeader), mToken)) {
            refuse(res, 403, std::string("missing or wrong ") + kTokenHeader);
            return;
        }
        if (req.has_header("Origin") &&
            lower(req.get_header_value("Origin")) != "http://" + lower(req.get_header_value("Host"))) {
            refuse(res, 403, "request from another site");
            return;
        }
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            refuse(res, 400, "body is not a JSON object");
            return;
        }
        Delivery delivery{Delivery::Kind::Event, 0, 0, {}};
        if (body.contains("event") == body.contains("message")) {
            refuse(res, 400, "body needs one of \"event\" or \"message\"");
            return;
        }
        if (body.contains("event")) {
            auto code = eventCode(body["event"]);
            const json& index = body.contains("index") ? body["index"] : json(0);
            if (!code) {
                refuse(res, 400, "unknown event code " + body["event"].dump());
                return;
            }
            if (!index.is_number_integer() || index.get<int64_t>() < INT32_MIN ||
                index.get<int64_t>() > INT32_MAX) {
                refuse(res, 400, "index is not a 32-bit whole number");
                return;
            }
            delivery = Delivery{Delivery::Kind::Event, *code, index.get<int32_t>(), {}};
        } else {
            auto code = eventCode(body["message"]);
            const json& text = body.contains("text") ? body["text"] : json("");
            if (!code) {
                refuse(res, 400, "unknown event code " + body["message"].dump());
                return;
            }
            if (!text.is_string()) {
                refuse(res, 400, "text is not a string");
                return;
            }
            delivery = Delivery{Delivery::Kind::Message, *code, 0, text.get<std::string>()};
        }
        size_t clients = mService.clientCount();
        mService.broadcast(delivery);
        nlohmann::ordered_json answer = {{"sent", delivery.kind == Delivery::Kind::Event ? "event" : "message"},
                       {"code", delivery.code},
                       {"name", codeName(CodeKind::Event, delivery.code)},
                       {"clients", clients}};
        if (delivery.kind == Delivery::Kind::Event) {
            answer["index"] = delivery.index;
        } else {
            answer["text"] = delivery.text;
        }
        answerJson(res, 200, answer);
    });
}

}  // namespace nimbrel_sim
