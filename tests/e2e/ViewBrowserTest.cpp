// The view in a real browser: headless Chromium loads the page of
// nimbrel-sim --http, and the test reads what its scripts drew as clients
// drive the service, sends from its form, and kills the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <string>

#include "ViewFixture.h"
#include "WebBrowser.h"

namespace nimbrel_e2e {
namespace {

using nlohmann::json;

// What the page shows, read off its drawing (not off its data).
const char kWhatItShows[] = R"js(
const all = (s) => [...document.querySelectorAll(s)];
const box = (s) => {
  const r = document.querySelector(s);
  return r ? ["x", "y", "width", "height"].map((a) => r.getAttribute(a)).join(",") : null;
};
const text = (s) => { const n = document.querySelector(s); return n ? n.textContent : null; };
return {
  status: document.getElementById("status").dataset.status,
  statusText: text("#status"),
  slots: all("#slots .slot").map((g) => g.getAttribute("class") + " | " + g.querySelector("text").textContent),
  app: box("#app-window rect"),
  appLabel: text("#app-window text"),
  pip: box("#pip-window rect"),
  keys: all("#keys li").map((li) => li.className + " " + li.dataset.keyCode),
  pointer: (() => { const c = document.querySelector("#pointer-layer circle.last");
                    return c ? c.getAttribute("cx") + "," + c.getAttribute("cy") : null; })(),
  clients: all("#clients li.client").length,
  logged: text("#log").includes("FLINGO_REGISTER_KEYS"),
};
)js";

// Adds two polling helpers to the fixture: one for what the page has drawn, one for a command
// typed into the nimbrelctl shell.
class ViewBrowserTest : public E2eTest {
protected:
    // Waits until the page shows `expected` in the fields it names.
    bool shows(WebBrowser& browser, const json& expected, json* last) {
        // The page redraws in its own time, so the script is run again until the fields match or
        // 20 seconds pass. `last` keeps the latest reading for the failure message.
        return nimbrel_test::waitUntil(
            [&] {
                auto seen = browser.run(kWhatItShows);
                // A script that gave no result counts as not yet, and the next round tries again.
                if (!seen) return false;
                *last = *seen;
                for (const auto& [key, value] : expected.items()) {
                    // Fields missing from `expected` are not compared. A null in `expected` needs
                    // the key to be there with a null value, which is how the script reports an
                    // element that is not drawn.
                    if (!seen->contains(key) || (*seen)[key] != value) return false;
                }
                return true;
            },
            20000ms);
    }

    // Waiting for each answer keeps the commands in step: the next one is sent only after the
    // service has dealt with this one.
    void shell(ToolProcess& ctl, const std::string& command, const std::string& answer) {
        ASSERT_TRUE(ctl.writeLine(command));
        ASSERT_TRUE(ctl.waitForLine(answer)) << command << "\n" << ctl.transcript();
    }
};

// The state is built up before the browser opens, then changed while the page is open, so both the
// first drawing and the later updates are tested. Killing the service has to come last.
TEST_F(ViewBrowserTest, ThePageDrawsTheScreenFollowsItSendsAndSaysWhenTheServiceHasGone) {
    // Port 0 lets the system pick a free port, so the address has to be learned from the running
    // simulator.
    auto sim = startSim({"--http", "127.0.0.1:0"});
    ASSERT_TRUE(sim);
    auto view = viewAddressOf(*sim);
    ASSERT_TRUE(view) << sim->transcript();
    // This one shell stays connected throughout; it is the single client the page counts and the
    // one that receives what the form sends.
    auto ctl = ToolProcess::start(NIMBRELCTL_PATH, {"shell"});
    ASSERT_TRUE(ctl);
    shell(*ctl, "load-page http://example.com/news 1", "load-page: done");
    shell(*ctl, "show-page 1", "show-page: done");
    shell(*ctl, "launch http://apps.example.com/tv 100 50 1280 720 1", "launch: launched (0)");
    shell(*ctl, "command PIP 1300^700^560^315", "command: done");
    // Only 415 and 416 are registered, so of the two keys pressed next 415 is drawn as hot and 28
    // is not.
    shell(*ctl, "hotkeys 415 416", "hotkeys: done");
    shell(*ctl, "key 415", "key: done");
    shell(*ctl, "key 28", "key: done");
    shell(*ctl, "mouse 400 300", "mouse: done");

    std::string why;
    auto browser = WebBrowser::start(&why);
    // A machine where the browser cannot start skips the test, with the reason, and does not fail
    // it.
    if (!browser) GTEST_SKIP() << why;
    ASSERT_TRUE(browser->open(view->url));
    json seen;
    // The values are what the commands above asked for: the launch at 100 50 1280 720 becomes the
    // box "100,50,1280,720", and its last argument, 1, the state in the label. A brace list with
    // one string, as for the slots, is still a JSON array.
    EXPECT_TRUE(shows(*browser, {
        {"status", "live"},
        {"slots", {"slot shown | slot 1 · shown · http://example.com/news"}},
        {"app", "100,50,1280,720"},
        {"appLabel", "FLINGO · state 1 · http://apps.example.com/tv"},
        {"pip", "1300,700,560,315"},
        {"keys", {"key hot 415", "key 28"}},
        {"pointer", "400,300"},
        {"clients", 1},
        {"logged", true},
    }, &seen)) << seen.dump(2);

    // Followed without a reload.
    shell(*ctl, "load-page http://example.com/weather 2", "load-page: done");
    shell(*ctl, "command PIP off", "command: done");
    // Slot 2 was loaded but never shown, so it is drawn as hidden, and the picture-in-picture box
    // must be gone, not just empty.
    EXPECT_TRUE(shows(*browser, {
        {"slots", {"slot shown | slot 1 · shown · http://example.com/news",
                   "slot hidden | slot 2 · hidden · http://example.com/weather"}},
        {"pip", nullptr},
    }, &seen)) << seen.dump(2);

    // The form reaches every client, with the token the address carried.
    ASSERT_TRUE(browser->run(R"js(
        document.getElementById("send-code").value = "LOAD_FINISHED";
        document.getElementById("send-index").value = "9";
        document.querySelector("#send-form button").click();
    )js"));
    // Two ends are checked: the client received the event with the index from the form, and the
    // page reports how many clients it went to.
    EXPECT_TRUE(ctl->waitForLine("event LOAD_FINISHED index=9")) << ctl->transcript();
    EXPECT_TRUE(nimbrel_test::waitUntil([&] {
        auto result = browser->run(R"js(return document.getElementById("send-result").textContent;)js");
        return result && *result == "sent event LOAD_FINISHED to 1 client(s)";
    }, 20000ms));

    // SIGKILL leaves the service no chance to say goodbye, so the page has to notice the silence
    // by itself. The wait makes sure the process has ended before the page is read.
    sim->kill(SIGKILL);
    sim->wait();
    EXPECT_TRUE(shows(*browser, {
        {"status", "gone"},
        {"statusText", "The service has gone: nimbrel-sim no longer answers at this address"},
    }, &seen)) << seen.dump(2);
}

// The log pane's wrapped lines, and the breaks among them that cut a word the
// pane did not have to cut: only a word that starts its line and is longer
// than the line may be cut.
const char kLogBreaks[] = R"js(
let wrapped = 0;
const cut = [];
for (const li of document.querySelectorAll("#log li")) {
  const node = li.firstChild;
  if (!node || node.nodeType !== Node.TEXT_NODE) continue;
  const s = node.textContent;
  const range = document.createRange();
  const top = [];
  for (let i = 0; i < s.length; i++) {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    // A blank where the line wraps has a box on each line: the first counts.
    const r = range.getClientRects();
    top.push(r.length ? r[0].top : (i ? top[i - 1] : 0));
  }
  const startsLine = (i) => i === 0 || top[i] > top[i - 1] + 1;
  let broke = false;
  for (let i = 1; i < s.length; i++) {
    if (!startsLine(i)) continue;
    broke = true;
    if (s[i - 1] === " " || s[i] === " ") continue;
    if (!startsLine(s.lastIndexOf(" ", i - 1) + 1)) cut.push(s.slice(0, i) + " | " + s.slice(i));
  }
  if (broke) wrapped++;
}
return {wrapped, cut};
)js";

// Needs a real browser, because where a line breaks is known only after layout.
TEST_F(ViewBrowserTest, TheLogPaneWrapsBetweenWords) {
    auto sim = startSim({"--http", "127.0.0.1:0"});
    ASSERT_TRUE(sim);
    auto view = viewAddressOf(*sim);
    ASSERT_TRUE(view) << sim->transcript();
    auto ctl = ToolProcess::start(NIMBRELCTL_PATH, {"shell"});
    ASSERT_TRUE(ctl);
    // Lines of many words, and one word longer than the pane is wide.
    shell(*ctl, "key 415", "key: done");
    shell(*ctl, "launch http://apps.example.com/tv 100 50 1280 720 1", "launch: launched (0)");
    // The address has no blanks and does not fit on a line, so it must be cut somewhere; the
    // script accepts that only if the address starts on a line of its own.
    shell(*ctl,
          "load-page http://example.com/an/address/much/longer/than/one/line/of/the/log/pane/"
          "can/hold/whole 3",
          "load-page: done");

    std::string why;
    auto browser = WebBrowser::start(&why);
    if (!browser) GTEST_SKIP() << why;
    ASSERT_TRUE(browser->open(view->url));
    json seen;
    EXPECT_TRUE(nimbrel_test::waitUntil([&] {
        auto r = browser->run(kLogBreaks);
        if (r) seen = *r;
        // Without this minimum, a log that is not drawn yet would give an empty `cut` and pass the
        // check below without testing a single break.
        return r && (*r)["wrapped"].get<int>() >= 4;
    }, 20000ms)) << seen.dump(2);
    // Each entry shows the text with " | " at the bad break. If "ab cdef" wrapped before the "e"
    // while "cdef" had begun in mid-line, the entry would be "ab cd | ef".
    EXPECT_EQ(seen["cut"], json::array()) << seen.dump(2);
}

}  // namespace
}  // namespace nimbrel_e2e
