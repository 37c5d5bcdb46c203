// nimbrel-sim --http as a real process: /state shows what clients did, the
// stream carries every record and each change, a stalled reader holds up
// no call and is told what it lost, and POST /send takes only the page's
// own requests.
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <cstdint>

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
