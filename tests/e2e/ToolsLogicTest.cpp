// The tools' logic without processes: the browser model's reading of the
// partner platform's texts, code names, shell words and log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "BrowserModel.h"
#include "CallWatch.h"
#include "CodeNames.h"
#include "LogTime.h"
#include "Ctl.h"
#include "NimbrelEvent.h"
#include "SimOutput.h"

namespace {

using nimbrel_sim::BrowserModel;
using nimbrel_sim::Delivery;
using nimbrel_sim::Outcome;
using nimbrel_tools::CodeKind;

// One row of the launch table. The error is compared word for word and also picks the branch: when
// it is empty the row must launch and url is checked, otherwise url is not read.
struct LaunchCase {
    const char* text;
    const char* error;  // empty: launched
    const char* url;
};

// A call that ends in time leaves no word; one that does not is named after
// the notice and given up at the deadline, once, and the watch serves on.
TEST(CallWatch, NamesTheWaiteeAndGivesUpOnlyOnACallThatOverruns) {
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    // Atomic because the count has to change while this thread does nothing but sleep and read it,
    // so the callback cannot be running here.
    std::atomic<int> deadlines{0};
    {
        nimbrel_tools::CallWatch watch("tool", 0.4, 5, err);
        // The notice must fall before the 0.4 s deadline, or the slow call would be given up
        // without the waiting line that the expected text starts with.
        watch.setNoticeSeconds(0.1);
        watch.setOnDeadline([&] { ++deadlines; });
        // Ended at once, far inside the 0.1 s notice, so it must leave nothing in the file. It
        // also shows that one watch takes several calls in turn.
        watch.begin("quick", [] { return std::string("the quick one"); });
        watch.end();
        watch.begin("slow", [] { return std::string("the slow one (pid 1)"); });
        // A watch that never fires then fails the count below after 10 s instead of hanging the
        // test.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (deadlines == 0 && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The call is still ended after its deadline has passed, and the count checked next must
        // stay at one.
        watch.end();
        ASSERT_EQ(deadlines, 1);
    }
    // The watch is gone by now, so nothing more is written. C also requires repositioning a stream
    // between writing to it and reading from it.
    std::rewind(err);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, err) != nullptr) text += buf;
    std::fclose(err);
    // Comparing the whole text proves three things together: the quick call left no word, each
    // line came once, and the notice came before the giving up.
    EXPECT_EQ(text,
              "tool: slow: waiting for the slow one (pid 1) for 0.1 s, giving up at 0.4 s\n"
              "tool: slow: no answer from the slow one (pid 1) within 0.4 s (--timeout); gave up\n");
}

TEST(CallWatch, ReadsTimeouts) {
    EXPECT_EQ(nimbrel_tools::parseTimeout("2"), 2.0);
    EXPECT_EQ(nimbrel_tools::parseTimeout("0.5"), 0.5);
    EXPECT_EQ(nimbrel_tools::parseTimeout("0"), 0.0);
    // A trailing unit is refused, not ignored. strtod would accept "nan" and "1e7" as numbers, so
    // a parser built on it needs checks of its own for them.
    for (const char* bad : {"", "soon", "-1", "2s", "nan", "1e7"}) {
        EXPECT_FALSE(nimbrel_tools::parseTimeout(bad)) << bad;
    }
}

TEST(BrowserModel, ReadsTheLaunchText) {
    const LaunchCase cases[] = {
        {"100^50^1280^720^http://a.example/^1", "", "http://a.example/"},
        {"0^0^1920^1080^http://a.example/?x=1^y=2^0", "", "http://a.example/?x=1^y=2"},
        {"-1^-1^0^0^u^0", "", "u"},
        {"1^2^3^4^u", "launch text is not x^y^w^h^url^flag", ""},
        {"1^2^3^four^u^0", "launch text is not x^y^w^h^url^flag", ""},
        {"1^2^3^4^u^", "launch text is not x^y^w^h^url^flag", ""},
        {"1^2^3^4^u^2", "launch state must be 0 or 1", ""},
        {"1^2^3^4^^1", "launch text has no address", ""},
        {"", "launch text is not x^y^w^h^url^flag", ""},
    };
    for (const auto& c : cases) {
        // A new model for each row, since an application left running by one row would make the
        // next launch fail as already running.
        BrowserModel model;
        Outcome out = model.command(E_NIMBREL_COMMAND_SHOW_APP, c.text);
        EXPECT_EQ(out.error, c.error) << c.text;
        if (*c.error == '\0') {
            EXPECT_EQ(model.runningApp(), "FLINGO") << c.text;
            EXPECT_EQ(model.appUrl(), c.url) << c.text;
            ASSERT_EQ(out.deliveries.size(), 1u);
            EXPECT_EQ(out.deliveries[0].code, E_NIMBREL_EVENT_WEBAPP_ON);
        } else {
            // A refused launch must change nothing: no application runs and no client is to be
            // told of one.
            EXPECT_EQ(model.runningApp(), "") << c.text;
            EXPECT_TRUE(out.deliveries.empty()) << c.text;
        }
    }
}

// The steps share one model and depend on their order: each expects the state left by those before
// it.
TEST(BrowserModel, ApplicationLifecycleAndQueries) {
    BrowserModel model;
    EXPECT_EQ(model.query(E_NIMBREL_QUERY_APPNAME).answer, "");
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_CLOSE_APP, "").error, "no application runs");
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_SHOW_APP, "1^2^3^4^u^1").error, "");
    EXPECT_EQ(model.state(), 1);
    // Refused before anything is stored: the address stays "u" and does not become "v".
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_SHOW_APP, "1^2^3^4^v^0").error,
              "application FLINGO already runs");
    EXPECT_EQ(model.appUrl(), "u");
    EXPECT_EQ(model.query(E_NIMBREL_QUERY_APPNAME).answer, "FLINGO");
    // The launch flag is held to 0 or 1, but a later state may be another integer, and the query
    // gives it back as text.
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_FLINGO_CHANGE_STATE_TO, "-3").error, "");
    EXPECT_EQ(model.query(E_NIMBREL_QUERY_STATE).answer, "-3");
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_FLINGO_CHANGE_STATE_TO, "full").error,
              "state is not a number");
    Outcome closed = model.command(E_NIMBREL_COMMAND_CLOSE_APP, "ctx");
    EXPECT_EQ(closed.error, "");
    ASSERT_EQ(closed.deliveries.size(), 1u);
    EXPECT_EQ(closed.deliveries[0].code, E_NIMBREL_EVENT_WEBAPP_OFF);
    EXPECT_EQ(model.query(E_NIMBREL_QUERY_APPNAME).answer, "");
    EXPECT_EQ(model.query(7).error, "unknown query code 7");

    // A name given to the constructor stands for an application that is running from the start, so
    // a launch is refused under that name.
    BrowserModel other("Weather");
    EXPECT_EQ(other.query(E_NIMBREL_QUERY_APPNAME).answer, "Weather");
    EXPECT_EQ(other.command(E_NIMBREL_COMMAND_SHOW_APP, "1^2^3^4^u^1").error,
              "application Weather already runs");
}

TEST(BrowserModel, HotkeysDecideTheKeyAnswer) {
    BrowserModel model;
    EXPECT_EQ(model.sendKey(415).result, 0);
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_FLINGO_REGISTER_KEYS, "415^416^-1").error, "");
    EXPECT_EQ(model.sendKey(415).result, 1);
    // The -1 in the list is kept as an unsigned 32-bit key: -1 modulo 2^32 is 4294967295, so that
    // key is hot.
    EXPECT_EQ(model.sendKey(4294967295u).result, 1);
    EXPECT_EQ(model.sendKey(417).result, 0);
    // A bad list leaves the registered keys as they were.
    for (const char* bad : {"", "415^", "a^b", "415^^416", "99999999999"}) {
        EXPECT_EQ(model.command(E_NIMBREL_COMMAND_FLINGO_REGISTER_KEYS, bad).error,
                  "key list is not k^k^...")
            << bad;
    }
    // 416 was registered before the five bad lists. If one of them had cleared or partly replaced
    // the set, this could answer 0.
    EXPECT_EQ(model.sendKey(416).result, 1);
}

TEST(BrowserModel, PagesAndPictureInPicture) {
    BrowserModel model;
    EXPECT_EQ(model.loadPage(nullptr, 1).error, "no address");
    Outcome loaded = model.loadPage("http://a.example/", 1);
    ASSERT_EQ(loaded.deliveries.size(), 1u);
    EXPECT_EQ(loaded.deliveries[0].code, E_NIMBREL_EVENT_LOAD_FINISHED);
    EXPECT_EQ(loaded.deliveries[0].index, 1);
    EXPECT_EQ(model.setPageVisible(1, 1).error, "");
    EXPECT_TRUE(model.pages().at(1).visible);
    // Visibility comes first and the slot second: here 5 is the bad visibility, and in the next
    // call 2 is the unknown slot.
    EXPECT_EQ(model.setPageVisible(5, 1).error, "visibility must be 0 or 1");
    EXPECT_EQ(model.setPageVisible(1, 2).error, "slot 2 was never loaded");
    // The first caret ends the slot number, and a further caret in the text does not make the
    // message malformed.
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_TO_PAGE, "1^hi^there").note, "to slot 1");
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_TO_PAGE, "hi").error, "page message is not index^text");
    EXPECT_EQ(model.unloadPage(1).error, "");
    // Unloading forgets the slot entirely, so a second unload gets the same answer as a slot that
    // was never used.
    EXPECT_EQ(model.unloadPage(1).error, "slot 1 was never loaded");

    Outcome on = model.command(E_NIMBREL_COMMAND_PIP, "10^20^640^360");
    ASSERT_EQ(on.deliveries.size(), 1u);
    // Turning the picture on is delivered as a message, because it has to carry the rectangle;
    // turning it off is an event code.
    EXPECT_EQ(on.deliveries[0].kind, Delivery::Kind::Message);
    EXPECT_EQ(on.deliveries[0].text, "10^20^640^360");
    Outcome off = model.command(E_NIMBREL_COMMAND_PIP, "");
    ASSERT_EQ(off.deliveries.size(), 1u);
    EXPECT_EQ(off.deliveries[0].code, E_NIMBREL_EVENT_PIP_OFF);
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_PIP, "1^2^3").error,
              "picture-in-picture text is not x^y^w^h or off");
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_MAX, "").error, "unknown command code 22");
    EXPECT_EQ(model.command(E_NIMBREL_COMMAND_OSK, nullptr).error, "no argument text");
}

TEST(CodeNames, ParsesNumbersAndNames) {
    struct Case {
        CodeKind kind;
        const char* text;
        std::optional<int32_t> code;
    };
    // A number need not belong to a known code, so 99 and -1 pass, but it must fill the whole text
    // and fit in 32 signed bits: 2147483648 is one past the largest. Names match in either case,
    // with or without their prefix, and a name of another kind, such as the query's under Command,
    // is refused.
    const Case cases[] = {
        {CodeKind::Command, "SHOW_APP", 15},
        {CodeKind::Command, "show_app", 15},
        {CodeKind::Command, "E_NIMBREL_COMMAND_SHOW_APP", 15},
        {CodeKind::Command, "E_NIMBREL_COMMAND", 0},
        {CodeKind::Command, "COMMAND", 0},
        {CodeKind::Command, "99", 99},
        {CodeKind::Command, "-1", -1},
        {CodeKind::Command, "+7", 7},
        {CodeKind::Command, "NOPE", std::nullopt},
        {CodeKind::Command, "", std::nullopt},
        {CodeKind::Command, "1x", std::nullopt},
        {CodeKind::Command, "-", std::nullopt},
        {CodeKind::Command, "+-5", std::nullopt},
        {CodeKind::Command, " 5", std::nullopt},
        {CodeKind::Command, "5 ", std::nullopt},
        {CodeKind::Command, "-2147483648", INT32_MIN},
        {CodeKind::Command, "2147483648", std::nullopt},
        {CodeKind::Command, "E_NIMBREL_QUERY_STATE", std::nullopt},
        {CodeKind::Event, "PIP_ON", 2},
        {CodeKind::Event, "e_nimbrel_event_page_url", 9},
        {CodeKind::Query, "APPNAME", 1},
        {CodeKind::State, "FULLSCREEN", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nimbrel_tools::parseCode(c.kind, c.text), c.code) << c.text;
    }
    EXPECT_EQ(nimbrel_tools::codeName(CodeKind::Event, 0), "LOAD_FINISHED");
    // A code without a name still gets a printable word made from its number.
    EXPECT_EQ(nimbrel_tools::codeName(CodeKind::Event, 10), "CODE_10");
    EXPECT_EQ(nimbrel_tools::codeName(CodeKind::Command, 21), "TERMINATE_PROCESS");
    EXPECT_EQ(nimbrel_tools::parseUint32("4294967295"), 4294967295u);
    // A minus sign is refused even before zero, where the value would fit, while a plus sign is
    // accepted.
    EXPECT_EQ(nimbrel_tools::parseUint32("-0"), std::nullopt);
    EXPECT_EQ(nimbrel_tools::parseUint32("+0"), 0u);
    EXPECT_EQ(nimbrel_tools::parseUint32("4294967296"), std::nullopt);
}

TEST(ShellWords, QuotesAndEscapes) {
    using W = std::vector<std::string>;
    EXPECT_EQ(nimbrelctl::splitWords("  load-page  http://a/ 1 "), (W{"load-page", "http://a/", "1"}));
    EXPECT_EQ(nimbrelctl::splitWords("message 1 'two words'"), (W{"message", "1", "two words"}));
    EXPECT_EQ(nimbrelctl::splitWords(R"(message 1 "say \"hi\"")"), (W{"message", "1", R"(say "hi")"}));
    // The backslash keeps the space inside the first word, and a pair of quotes with nothing
    // between them still counts as a word, so three words come out.
    EXPECT_EQ(nimbrelctl::splitWords(R"(a\ b '' "")"), (W{"a b", "", ""}));
    // Quoted pieces that touch join into one word, 'it' and 's' giving its; a doubled quote does
    // not stand for a quote character.
    EXPECT_EQ(nimbrelctl::splitWords(R"('it''s')"), (W{"its"}));
    EXPECT_EQ(nimbrelctl::splitWords(""), W{});
    EXPECT_THROW(nimbrelctl::splitWords("message 1 'open"), nimbrelctl::UsageError);
}

TEST(SimOutput, WordsAndJsonOfOneRecord) {
    nimbrel_sim::Record r("call", "LoadPage");
    // The text holds a quote, a newline and a control byte, each needing an escape, and the null
    // text must come out as a bare null, unlike a quoted string.
    r.add("client", 3).add("uri", std::string("a \"b\"\n\x01")).addText("args", nullptr).add("index", -1);
    EXPECT_EQ(r.text(), R"(call LoadPage client=3 uri="a \"b\"\n\u0001" args=null index=-1)");
    EXPECT_EQ(r.json(),
              R"({"kind":"call","name":"LoadPage","client":3,"uri":"a \"b\"\n\u0001","args":null,"index":-1})");
}

}  // namespace

// The log lines' time, field by field, of fixed times: a month or a day off
// by one, or local time for UTC, would still look like a timestamp.
TEST(LogTime, EachFieldOfAFixedTime) {
    struct Case {
        time_t seconds;
        long micros;
        const char* expected;
    };
    // The rows cover the epoch, the last second of a leap day, and single-digit fields that need a
    // leading zero, as in 01-04 and 09:05:07. One microsecond must print as .000001, padded to six
    // digits.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {1798206743, 123456, "2026-12-25T13:52:23.123456Z"},
        {1709251199, 1, "2024-02-29T23:59:59.000001Z"},
        {1799053507, 999999, "2027-01-04T09:05:07.999999Z"},
    };
    for (const Case& c : cases) {
        struct timeval when {};
        when.tv_sec = c.seconds;
        when.tv_usec = c.micros;
        EXPECT_EQ(nimbrel_tools::logTime(when), c.expected) << c.seconds;
    }
}

// Every text the model takes, at its bound and one byte past it: the bound
// taken whole, one more refused with the reason.
TEST(BrowserModel, ATextAtTheBoundIsTakenAndOneByteMoreRefused) {
    constexpr size_t kTextBound = 4096;  // the model's bound on an address or a command's text
    using Call = Outcome (*)(BrowserModel&, const std::string&);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each gets the model and the text as arguments.
        Call call;
        const char* reason;  // what the refusal says
    };
    const Case cases[] = {
        {"load-page", [](BrowserModel& m, const std::string& t) { return m.loadPage(t.c_str(), 1); },
         "address"},
        {"browser on",
         [](BrowserModel& m, const std::string& t) { return m.setBrowserEnabled(1, t.c_str()); },
         "address"},
        {"browser address", [](BrowserModel& m, const std::string& t) { return m.setBrowserUrl(t.c_str()); },
         "address"},
        {"command text",
         [](BrowserModel& m, const std::string& t) { return m.command(E_NIMBREL_COMMAND_OSK, t.c_str()); },
         "argument text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BrowserModel model;
        const std::string atBound(kTextBound, 'a');
        EXPECT_EQ(c.call(model, atBound).error, "");
        const std::string past(kTextBound + 1, 'a');
        // The reason names both the bound and the size that was given, for example "address longer
        // than 4096 bytes (4097)".
        EXPECT_EQ(c.call(model, past).error, std::string(c.reason) + " longer than " +
                                                 std::to_string(kTextBound) + " bytes (" +
                                                 std::to_string(kTextBound + 1) + ")");
    }
    BrowserModel model;
    ASSERT_EQ(model.loadPage(std::string(kTextBound, 'b').c_str(), 3).error, "");
    // A missing error alone would not reveal an address cut short, so the stored length is checked
    // as well.
    EXPECT_EQ(model.pages().at(3).uri.size(), kTextBound) << "the address was not kept whole";
}
