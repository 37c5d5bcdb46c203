// nimbrel-sim --http as a real process: /state shows what clients did, the
// stream carries every record and each change, a stalled reader holds up
// no call and is told what it lost, and POST /send takes only the page's
// own requests.
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <string>
#include <vector>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"
#include "ViewFixture.h"

namespace nimbrel_e2e {
namespace {

using android::sp;
using nimbrel_test::QuietClient;
using nlohmann::json;

class SimViewTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        mSim = startSim({"--http", "127.0.0.1:0"});
        ASSERT_TRUE(mSim);
        auto address = viewAddressOf(*mSim);
        ASSERT_TRUE(address) << mSim->transcript();
        mView = *address;
    }

    httplib::Client client() { return httplib::Client(mView.host, mView.port); }

    json state() {
        auto res = client().Get("/state");
        if (!res || res->status != 200) return json();
        return json::parse(res->body);
    }

    void ctlOk(const std::vector<std::string>& args) {
        RunResult r = ctl(args);
        ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    }

    std::unique_ptr<ToolProcess> mSim;
    ViewAddress mView;
};

TEST_F(SimViewTest, StateShowsWhatTheClientsDid) {
    ctlOk({"load-page", "http://a.example/news", "1"});
    ctlOk({"show-page", "1"});
    ctlOk({"load-page", "http://a.example/<b>", "2"});
    ctlOk({"launch", "http://apps.example/tv", "100", "50", "1280", "720", "1"});
    ctlOk({"command", "PIP", "1300^700^560^315"});
    ctlOk({"hotkeys", "415", "416"});
    ctlOk({"key", "415"});
    ctlOk({"key", "28", "--modifiers", "4"});
    ctlOk({"mouse", "300", "200", "--button", "1"});
    ctlOk({"browser", "on", "http://home.example/"});
    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();

    json s = state();
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["screen"], json::parse(R"({"width":1920,"height":1080})"));
    EXPECT_EQ(s["slots"], json::parse(R"([{"index":1,"uri":"http://a.example/news","shown":true},
                                          {"index":2,"uri":"http://a.example/<b>","shown":false}])"));
    EXPECT_EQ(s["browser"], json::parse(R"({"on":true,"url":"http://home.example/"})"));
    EXPECT_EQ(s["app"], json::parse(R"({"running":true,"name":"FLINGO","url":"http://apps.example/tv",
        "window":{"x":100,"y":50,"width":1280,"height":720},"state":1,"hotkeys":[415,416]})"));
    EXPECT_EQ(s["pip"], json::parse(R"({"x":1300,"y":700,"width":560,"height":315})"));
    EXPECT_EQ(s["keys"], json::parse(R"([{"type":0,"keyCode":415,"modifiers":0,"index":0,"hot":true},
                                         {"type":0,"keyCode":28,"modifiers":4,"index":0,"hot":false}])"));
    ASSERT_EQ(s["pointer"].size(), 1u);
    EXPECT_EQ(s["pointer"][0]["x"], 300);
    EXPECT_EQ(s["pointer"][0]["btn"], 1);
    ASSERT_EQ(s["clients"].size(), 1u);
    EXPECT_EQ(s["clients"][0]["pid"], listener->pid());

    // The page comes from the binary, with the same state in it; nothing
    // else is served, whatever path is asked for.
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(R"("uri":"http://a.example/\u003cb>")"), std::string::npos);
    EXPECT_EQ(page->body.find("http://a.example/<b>"), std::string::npos);
    // The token is only in the start line: a page or a reader of /state
    // from elsewhere never learns it.
    EXPECT_EQ(page->body.find(mView.token), std::string::npos);
    EXPECT_EQ(client().Get("/view.js")->status, 200);
    for (const char* path : {"/../CMakeLists.txt", "/view/view.js", "/index.html", "/etc/passwd"}) {
        auto res = client().Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }

    ctlOk({"exit-browser"});
    ctlOk({"command", "PIP", "off"});
    s = state();
    EXPECT_EQ(s["app"]["running"], false);
    EXPECT_EQ(s["app"]["window"], nullptr);
    EXPECT_EQ(s["pip"], nullptr);
}

TEST_F(SimViewTest, SendTakesOnlyThePagesOwnRequests) {
    auto listener = ToolProcess::start(NIMBRELCTL_PATH, {"listen"});
    ASSERT_TRUE(listener->waitForLine("listen: listening")) << listener->transcript();
    std::string ours = mView.host + ":" + std::to_string(mView.port);
    std::string event = R"({"event":"LOAD_FINISHED","index":7})";
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"no token", {{"Host", ours}}, event, 403},
        {"a wrong token", {{"Host", ours}, {"X-Nimbrel-Token", std::string(32, '0')}}, event, 403},
        {"another site's name for this machine",
         {{"Host", "rebound.example:" + std::to_string(mView.port)}, {"X-Nimbrel-Token", mView.token}},
         event, 403},
        {"a page of another site",
         {{"Host", ours}, {"Origin", "http://elsewhere.example"}, {"X-Nimbrel-Token", mView.token}},
         event, 403},
        {"not JSON", {{"Host", ours}, {"X-Nimbrel-Token", mView.token}}, "event 0 7", 400},
        {"an unknown code", {{"Host", ours}, {"X-Nimbrel-Token", mView.token}},
         R"({"event":"NOPE","index":1})", 400},
        {"an index beyond 32 bits", {{"Host", ours}, {"X-Nimbrel-Token", mView.token}},
         R"({"event":0,"index":4294967296})", 400},
        {"both kinds at once", {{"Host", ours}, {"X-Nimbrel-Token", mView.token}},
         R"({"event":0,"message":2})", 400},
        {"a body too large", {{"Host", ours}, {"X-Nimbrel-Token", mView.token}},
         R"({"message":2,"text":")" + std::string(8000, 'x') + R"("})", 413},
    };
    for (const auto& c : cases) {
        auto res = client().Post("/send", c.headers, c.body, "application/json");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    }
    // None of them reached a client; the page's own requests do.
    auto sent = client().Post(
        "/send", {{"X-Nimbrel-Token", mView.token}, {"Origin", "http://" + ours}},
        R"({"event":"LOAD_FINISHED","index":7})", "application/json");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    EXPECT_EQ(json::parse(sent->body),
              json::parse(R"({"sent":"event","code":0,"name":"LOAD_FINISHED","clients":1,"index":7})"));
    sent = client().Post("/send", {{"X-Nimbrel-Token", mView.token}},
                         R"({"message":"PIP_ON","text":"1^2^3^4"})", "application/json");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    EXPECT_TRUE(listener->waitForLine("event LOAD_FINISHED index=7")) << listener->transcript();
    EXPECT_TRUE(listener->waitForLine(R"(message PIP_ON {"x":1,"y":2,"w":3,"h":4})"))
        << listener->transcript();
    // A foreign name is refused on every path, not only on /send.
    auto rebound = client().Get("/state", {{"Host", "rebound.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
}

TEST_F(SimViewTest, TheStreamCarriesRecordsAndChangesAndTellsAStalledReaderWhatItLost) {
    EventStreamReader live(mView);
    // A receive buffer this small fills after a few records.
    EventStreamReader stalled(mView, 2048);
    ASSERT_TRUE(live.connected() && stalled.connected());
    ASSERT_TRUE(live.readUntil("event: hello\ndata: {\"pid\":" + std::to_string(mSim->pid()) + "}"))
        << live.received();
    ASSERT_TRUE(live.readUntil("event: state\ndata: {\"screen\"")) << live.received();
    ASSERT_TRUE(stalled.readUntil("event: state")) << stalled.received();

    sp<INimbrelService> service = android::interface_cast<INimbrelService>(
        android::defaultServiceManager()->checkService(android::String16("halvex.nimbrel")));
    ASSERT_NE(service, nullptr);
    sp<INimbrel> manager = service->connect(new QuietClient());
    ASSERT_NE(manager, nullptr);
    manager->LoadPage("http://a.example/", 3);
    EXPECT_TRUE(live.readUntil(R"("name":"LoadPage","client":1,"uri":"http://a.example/","index":3})"))
        << live.received();
    EXPECT_TRUE(live.readUntil(R"("slots":[{"index":3,"uri":"http://a.example/","shown":false}])"))
        << live.received();

    // Twice what the stalled reader's queue and socket hold. The live reader
    // keeps up; the stalled one takes a trickle far below what arrives, so
    // that its queue overflows while the service's write to it still moves
    // well inside its 5 s, however slowly this machine makes the calls.
    const int kCalls = 4000;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(manager->SendKeyCode(0, 1000 + i, 0, 0), 0);
        if (i % 50 == 0) {
            // The service's own output is a pipe that this test reads.
            mSim->lines();
            live.readAvailable(SIZE_MAX);
            stalled.readAvailable(256);
        }
    }
    manager->LoadPage("http://last.example/", 4);
    EXPECT_TRUE(live.readUntil(R"("uri":"http://last.example/")")) << live.received().size();
    // The stalled reader, reading again, hears how much it lost and then
    // the newest records; its stream was kept, not closed.
    EXPECT_TRUE(stalled.readUntil("event: lost\ndata: {\"lost\":")) << stalled.received().size();
    EXPECT_TRUE(stalled.readUntil(R"("uri":"http://last.example/")")) << stalled.received().size();

    EXPECT_EQ(live.received().find(mView.token), std::string::npos);
    manager->disconnect();
}

// The view's bounds, each at its limit and one past it. Today's figures, one
// line each: the request body, and the event streams open at once.
constexpr size_t kBodyBound = 4096;
constexpr size_t kStreamBound = 16;

// A body of exactly the bound is taken; one byte more is refused (413).
TEST_F(SimViewTest, ABodyOfTheBoundIsTakenAndOneByteMoreRefused) {
    const std::string head = R"({"message":"PIP_ON","text":")";
    const std::string tail = R"("})";
    struct Case {
        size_t size;
        int status;
    };
    const Case cases[] = {{kBodyBound, 200}, {kBodyBound + 1, 413}, {kBodyBound - 1, 200}};
    for (const Case& c : cases) {
        const std::string body = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
        ASSERT_EQ(body.size(), c.size);
        auto res = client().Post("/send", {{"X-Nimbrel-Token", mView.token}}, body, "application/json");
        ASSERT_TRUE(res) << c.size;
        EXPECT_EQ(res->status, c.status) << c.size << " bytes: " << res->body;
        if (c.status == 200) {
            EXPECT_EQ(json::parse(res->body).value("text", "").size(),
                      c.size - head.size() - tail.size())
                << "the text was not taken whole";
        }
    }
}

// The streams up to the bound are taken; when each shows the page's token,
// the next one without it is answered 503, and once one of them closes a
// new one is taken again.
TEST_F(SimViewTest, StreamsUpToTheBoundAreTakenTheNextRefusedAndAClosedOneFreesItsPlace) {
    // Streams of the page (showing its token) fill the bound; a newcomer
    // without the token may end none of them.
    std::vector<std::unique_ptr<EventStreamReader>> streams;
    for (size_t i = 0; i < kStreamBound; ++i) {
        streams.push_back(std::make_unique<EventStreamReader>(mView, 0, true));
        ASSERT_TRUE(streams.back()->connected());
        ASSERT_TRUE(streams.back()->readUntil("HTTP/1.1 200")) << "stream " << i + 1 << ":\n"
                                                               << streams.back()->received();
    }
    EventStreamReader refused(mView);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.readUntil("HTTP/1.1 503")) << refused.received();
    EXPECT_EQ(state().value("streams", 0u), kStreamBound);

    streams.pop_back();
    // The server sees the end of the stream it was writing; its place is free.
    EXPECT_TRUE(nimbrel_test::waitUntil([&] { return state().value("streams", 0u) < kStreamBound; },
                                        20000ms))
        << state().dump();
    EventStreamReader again(mView);
    ASSERT_TRUE(again.connected());
    EXPECT_TRUE(again.readUntil("HTTP/1.1 200")) << again.received();
}

// One kept-alive connection that sends every second for longer
// than the request deadline is answered on that connection throughout: each
// answer gives the connection the deadline anew.
TEST_F(SimViewTest, AKeptAliveConnectionThatKeepsAskingIsAnsweredPastTheDeadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(mView.port));
    ::inet_pton(AF_INET, mView.host.c_str(), &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The page's own requests, as it sends them while its user clicks: GETs
    // are answered before their end is read, and so on a connection closed after.
    const std::string body = R"({"event":"LOAD_FINISHED","index":1})";
    const std::string request = "POST /send HTTP/1.1\r\nHost: " + mView.host + ":" +
                                std::to_string(mView.port) + "\r\n" + std::string("X-Nimbrel-Token") +
                                ": " + mView.token + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    // One answer, its body by its Content-Length: false when the server
    // closed the connection or said nothing within the bound.
    std::string pending;
    auto answer = [&](std::string* statusLine) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = pending.find("Content-Length: ");
                if (at == std::string::npos) at = pending.find("content-length: ");
                const size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
                if (pending.size() >= end + 4 + length) {
                    *statusLine = pending.substr(0, pending.find("\r\n"));
                    pending.erase(0, end + 4 + length);
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[8192];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    };
    // Half again the deadline's length, a request each second.
    constexpr int kRequests = 15;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()))
            << "request " << i + 1 << ": the connection was closed";
        std::string line;
        ASSERT_TRUE(answer(&line)) << "request " << i + 1 << " was not answered on the connection";
        EXPECT_EQ(line, "HTTP/1.1 200 OK") << "request " << i + 1;
        std::this_thread::sleep_for(1s);
    }
}

TEST_F(E2eTest, SimHttpUsageAndABusyPort) {
    for (const char* bad : {"x", "99999", "::1:80", ""}) {
        RunResult r = runTool(NIMBREL_SIM_PATH, {"--http", bad});
        EXPECT_EQ(r.exitCode(), 2) << bad;
        EXPECT_EQ(r.err, std::string("nimbrel-sim: --http needs [ADDR:]PORT, not ") + bad +
                             " (try --help)\n");
    }
    auto first = startSim({"--http", "0"});
    ASSERT_TRUE(first);
    auto address = viewAddressOf(*first);
    ASSERT_TRUE(address);
    RunResult busy = runTool(NIMBREL_SIM_PATH, {"--http", std::to_string(address->port)});
    EXPECT_EQ(busy.exitCode(), 1);
    EXPECT_EQ(busy.err.rfind("nimbrel-sim: cannot listen on 127.0.0.1 port " +
                                 std::to_string(address->port), 0), 0u)
        << busy.err;
    // It gave up before publishing: the first one still serves.
    EXPECT_EQ(busy.out, "");
    auto res = httplib::Client(address->host, address->port).Get("/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace nimbrel_e2e
