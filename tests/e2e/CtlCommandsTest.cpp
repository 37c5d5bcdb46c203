// nimbrelctl's commands against a recording backend: what each command asks
// of the library, and how it puts the library's answer into words.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Ctl.h"

namespace {

using nimbrelctl::Ctl;

// Records each call as one line and answers with a scripted result.
class RecordingBackend : public nimbrelctl::Backend {
public:
    std::vector<std::string> calls;
    // One value serves every call of a run; a test sets it before the command runs.
    int32_t result = 0;
    std::string answer;  // what sendQuery writes back

    // Only the event callback decides which word is recorded: a null one counts as clearing. This
    // call bypasses record(), as it has no result to give.
    void setCallbacks(nimbrelctl::EventCallback onEvent, nimbrelctl::MessageCallback) override {
        calls.push_back(onEvent ? "setCallbacks" : "clearCallbacks");
    }
    int32_t isServiceAvailable() override { return record("isServiceAvailable"); }
    int32_t loadPage(const char* uri, int32_t index) override {
        return record("loadPage " + std::string(uri) + " " + std::to_string(index));
    }
    int32_t unloadPage(int32_t index) override { return record("unloadPage " + n(index)); }
    int32_t showPage(int32_t index) override { return record("showPage " + n(index)); }
    int32_t hidePage(int32_t index) override { return record("hidePage " + n(index)); }
    // The flag is recorded as 1 or 0. The URL must not be null, since it is appended to a string;
    // "browser off" without a URL is expected to pass an empty one.
    int32_t setBrowserEnabled(bool enable, const char* url) override {
        return record("setBrowserEnabled " + n(enable) + " \"" + url + "\"");
    }
    int32_t setBrowserUrl(const char* url) override {
        return record("setBrowserUrl " + std::string(url));
    }
    int32_t sendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index) override {
        return record("sendKeyCode " + n(type) + " " + n(keyCode) + " " + n(modifiers) + " " +
                      n(index));
    }
    int32_t sendMouseCode(uint32_t type, uint32_t button, uint32_t x, uint32_t y, uint32_t axis,
                          uint32_t modifiers, int32_t index) override {
        return record("sendMouseCode " + n(type) + " " + n(button) + " " + n(x) + " " + n(y) +
                      " " + n(axis) + " " + n(modifiers) + " " + n(index));
    }
    int32_t sendMessage(int32_t index, const char* msg) override {
        return record("sendMessage " + n(index) + " \"" + msg + "\"");
    }
    int32_t sendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args) override {
        return record("sendCommand " + n(cmd) + " \"" + args + "\"");
    }
    // The answer is written only if it leaves room for a terminating NUL, and is otherwise dropped
    // whole. copy() adds no NUL itself, so the caller must pass a zeroed buffer. The call is
    // recorded either way.
    int32_t sendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size, char* buffer) override {
        if (!answer.empty() && answer.size() < size) answer.copy(buffer, answer.size());
        return record("sendQuery " + n(query) + " " + n(size));
    }
    int32_t launchBrowser(int x, int y, int width, int height, char* url, int state) override {
        return record("launchBrowser " + n(x) + " " + n(y) + " " + n(width) + " " + n(height) +
                      " " + url + " " + n(state));
    }
    int32_t exitBrowser(const char* context) override {
        return record("exitBrowser \"" + std::string(context) + "\"");
    }
    int32_t changeStateTo(int state) override { return record("changeStateTo " + n(state)); }
    // The keys are written out at once, because the array belongs to the caller and need not
    // outlive the call.
    int32_t registerHotkeySet(int32_t count, uint32_t* keys) override {
        std::string text = "registerHotkeySet " + n(count);
        for (int32_t i = 0; i < count; ++i) text += " " + n(keys[i]);
        return record(text);
    }
    // There is no return value, so the scripted result is lost here; that is why "reinit" with
    // result -1 still expects exit code 0.
    void reInit() override { record("reInit"); }

private:
    // Keeps the argument's own type, so an unsigned 4294967295 does not turn into -1, while a bool
    // or an enum is written as its number.
    template <typename T>
    static std::string n(T value) {
        return std::to_string(value);
    }
    int32_t record(const std::string& call) {
        calls.push_back(call);
        return result;
    }
};

struct CtlRun {
    int exitCode;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
    int hooks;  // times the first-call hook ran
};

// Runs one command line with a fresh backend and fresh streams, so no case can see the traces of
// another. The defaults stand for a library that answers 0 and writes no query text.
CtlRun run(const std::vector<std::string>& words, int32_t result = 0, const std::string& answer = "") {
    RecordingBackend backend;
    backend.result = result;
    backend.answer = answer;
    std::ostringstream out, err;
    int hooks = 0;
    CtlRun r{};
    {
        // The inner block destroys ctl before anything is collected, so whatever it prints or
        // calls at its end is part of the result. The backend, the streams and the counter are
        // declared outside because ctl refers to them.
        Ctl ctl(backend, out, err);
        ctl.setBeforeFirstCall([&] { ++hooks; });
        r.exitCode = ctl.run(words);
    }
    r.out = out.str();
    r.err = err.str();
    r.calls = backend.calls;
    r.hooks = hooks;
    return r;
}

struct CallCase {
    std::vector<std::string> words;
    std::string call;
};

// Each command hands its words to the library as the synopsis says.
TEST(CtlCommands, EachCommandMakesItsOneCall) {
    // The short forms pin the defaults: "key 415" gives type, modifiers and index 0, and "launch"
    // with only a URL gives 0 0 1920 1080 and state 0. The long forms pin the order: --index -1
    // --type 2 --modifiers 8 is recorded as 2 415 8 -1, whatever order the options came in. A
    // negative index such as -3 must be read as a number, not as an option.
    const CallCase cases[] = {
        {{"status"}, "isServiceAvailable"},
        {{"load-page", "http://a/", "-3"}, "loadPage http://a/ -3"},
        {{"unload-page", "4"}, "unloadPage 4"},
        {{"show-page", "5"}, "showPage 5"},
        {{"hide-page", "6"}, "hidePage 6"},
        {{"browser", "on", "http://b/"}, "setBrowserEnabled 1 \"http://b/\""},
        {{"browser", "off"}, "setBrowserEnabled 0 \"\""},
        {{"browser", "off", "http://c/"}, "setBrowserEnabled 0 \"http://c/\""},
        {{"browser-url", "http://d/"}, "setBrowserUrl http://d/"},
        {{"key", "415"}, "sendKeyCode 0 415 0 0"},
        {{"key", "415", "--index", "-1", "--type", "2", "--modifiers", "8"},
         "sendKeyCode 2 415 8 -1"},
        {{"mouse", "10", "20", "--axis", "3", "--button", "1"}, "sendMouseCode 0 1 10 20 3 0 0"},
        {{"message", "7", "two words"}, "sendMessage 7 \"two words\""},
        {{"command", "SHOW_APP", "a^b"}, "sendCommand 15 \"a^b\""},
        {{"command", "99"}, "sendCommand 99 \"\""},
        {{"query", "STATE"}, "sendQuery 2 512"},
        {{"launch", "http://e/"}, "launchBrowser 0 0 1920 1080 http://e/ 0"},
        {{"launch", "http://e/", "1", "2", "3", "4"}, "launchBrowser 1 2 3 4 http://e/ 0"},
        {{"launch", "http://e/", "1", "2", "3", "4", "1"}, "launchBrowser 1 2 3 4 http://e/ 1"},
        {{"exit-browser"}, "exitBrowser \"\""},
        {{"exit-browser", "ctx"}, "exitBrowser \"ctx\""},
        {{"state", "FULLSCREEN"}, "changeStateTo 1"},
        {{"hotkeys", "415", "4294967295"}, "registerHotkeySet 2 415 4294967295"},
        {{"reinit"}, "reInit"},
    };
    for (const auto& c : cases) {
        CtlRun r = run(c.words);
        // Comparing the whole list also catches a second, unwanted call.
        EXPECT_EQ(r.calls, std::vector<std::string>{c.call}) << c.words[0];
        EXPECT_EQ(r.hooks, 1) << c.words[0];
        EXPECT_EQ(r.err, "") << c.words[0];
    }
}

struct AnswerCase {
    std::vector<std::string> words;
    // What the backend returns, as opposed to exitCode, which is what the command makes of it.
    int32_t result;
    int exitCode;
    std::string out;
};

TEST(CtlCommands, PutsTheLibrarysAnswerIntoWords) {
    // The same number means different things to different commands: 1 is a refusal for load-page
    // but "found" for status, and 0 is success for load-page but "not found" for status. Exit code
    // 3 is kept for a missing service, while other failures give 1. A number without a wording of
    // its own is printed as "result N".
    const AnswerCase cases[] = {
        {{"load-page", "u", "1"}, 0, 0, "load-page: done\n"},
        {{"load-page", "u", "1"}, 1, 1, "load-page: refused\n"},
        {{"load-page", "u", "1"}, -1, 3, "load-page: no service\n"},
        {{"load-page", "u", "1"}, 7, 1, "load-page: result 7\n"},
        {{"status"}, 1, 0, "status: service halvex.nimbrel found\n"},
        {{"status"}, 0, 3, "status: service halvex.nimbrel not found\n"},
        {{"launch", "u"}, 0, 0, "launch: launched (0)\n"},
        {{"launch", "u"}, 10, 1, "launch: another application runs (10)\n"},
        {{"launch", "u"}, 13, 1, "launch: already running (13)\n"},
        {{"launch", "u"}, -1, 3, "launch: no service (-1)\n"},
        {{"launch", "u"}, 5, 1, "launch: result 5\n"},
        {{"hotkeys", "1"}, 2, 1, "hotkeys: key list too long (2)\n"},
        {{"hotkeys", "1"}, 0, 0, "hotkeys: done\n"},
        {{"query", "APPNAME"}, -1, 3, "query: no service\n"},
        {{"reinit"}, -1, 0, "reinit: shared client dropped\n"},
    };
    for (const auto& c : cases) {
        CtlRun r = run(c.words, c.result);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.words[0] << " " << c.result;
        EXPECT_EQ(r.out, c.out) << c.words[0] << " " << c.result;
    }
    // The answer is printed in quotes, so quotes and backslashes inside it are escaped: a "b" \c
    // comes out as "a \"b\" \\c".
    EXPECT_EQ(run({"query", "APPNAME"}, 0, R"(a "b" \c)").out,
              "query: APPNAME = \"a \\\"b\\\" \\\\c\"\n");
}

// A usage error is found before the binder is touched: no call, no hook.
TEST(CtlCommands, BadArgumentsReachNothing) {
    // The cases cover missing and surplus words, options without a value, numbers that do not
    // parse or are out of range, and unknown names. A key code of -1 is refused although an index
    // of -1 is allowed. "launch" takes all four sizes or none, so two of them are an error.
    const std::vector<std::vector<std::string>> cases = {
        {"load-page", "u"},        {"load-page", "u", "x"},   {"key", "-1"},
        {"key", "1", "--index"},   {"key", "1", "--index", "one"},
        {"mouse", "1", "2", "--type", "-1"},                   {"browser", "on"},
        {"browser", "up"},         {"command", "NOPE"},       {"launch", "u", "1", "2"},
        {"launch", "u", "1", "2", "3", "x"},                   {"state", "SIDEWAYS"},
        {"hotkeys", "1", "x"},     {"listen", "--count", "0"}, {"listen", "--timeout", "-1"},
        {"status", "now"},         {"fly"},
    };
    for (const auto& words : cases) {
        CtlRun r = run(words);
        EXPECT_EQ(r.exitCode, nimbrelctl::kExitUsage) << words[0];
        // The streamed part is evaluated only when the check fails, so calls[0] is never read from
        // an empty list.
        EXPECT_TRUE(r.calls.empty()) << words[0] << ": " << r.calls[0];
        EXPECT_EQ(r.hooks, 0) << words[0];
        EXPECT_EQ(r.out, "") << words[0];
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(r.err.rfind("nimbrelctl: ", 0), 0u) << r.err;
    }
}

TEST(CtlCommands, UsageListsEveryRowOfTheTable) {
    std::string usage = nimbrelctl::usageText();
    // Walking the table itself means a new command is covered here without changing the test.
    for (const auto& c : nimbrelctl::commands()) {
        EXPECT_NE(usage.find("\n  " + c.spec.synopsis), std::string::npos) << c.spec.name;
        EXPECT_NE(usage.find(c.summary), std::string::npos) << c.spec.name;
        // Usage lines quote the row's synopsis.
        std::vector<std::string> tooMany{c.spec.name};
        // The name plus maxArgs + 1 words is exactly one too many: with maxArgs 2 the list becomes
        // the name and three times "1". The count must be refused before the values are looked at,
        // or another message would appear.
        tooMany.resize(c.spec.maxArgs + 2, "1");
        EXPECT_EQ(run(tooMany).err,
                  "nimbrelctl: " + c.spec.name + ": too many arguments (usage: " + c.spec.synopsis + ")\n");
    }
    CtlRun help = run({"--help"});
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.hooks, 0);
}

TEST(CtlCommands, ShellRunsLinesAndRefusesANestedShellAndALineWithANul) {
    RecordingBackend backend;
    std::ostringstream out, err;
    Ctl ctl(backend, out, err);
    // The length is given because the text holds a NUL, where a plain C string would end. It
    // counts every byte, the NUL included, so it must be changed along with the text.
    const std::string lines("# a comment\n\nshow-page 2\nshell\nfly\nload-page http://a\0b 1\nquit\nhide-page 3\n",
                            75);
    std::istringstream in(lines);
    // Errors in single lines do not end the shell or change its exit code; "quit" ends it before
    // "hide-page 3" is read.
    EXPECT_EQ(ctl.shell(in), 0);
    EXPECT_EQ(out.str(),
              "show-page: done\n"
              "error: shell: already in a shell (usage: shell)\n"
              "error: unknown command fly (try --help)\n"
              "error: the line holds a NUL byte; refused\n");
    EXPECT_EQ(backend.calls, std::vector<std::string>{"showPage 2"});
}

TEST(CtlCommands, CallbacksPrintWhatArrives) {
    RecordingBackend backend;
    std::ostringstream out, err;
    {
        // The block ends ctl's life before the checks, so the clearing of the callbacks is already
        // in the record.
        Ctl ctl(backend, out, err);
        ctl.installCallbacks();
        EXPECT_EQ(ctl.onEvent(0, 4), 0);
        EXPECT_EQ(ctl.onMessage(2, "1^2"), 0);
        // An unknown code is printed as CODE_ and its number, and a null text as nothing, which
        // leaves a blank at the end of the line.
        EXPECT_EQ(ctl.onMessage(42, nullptr), 0);
    }
    EXPECT_EQ(out.str(), "event LOAD_FINISHED index=4\nmessage PIP_ON 1^2\nmessage CODE_42 \n");
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"setCallbacks", "clearCallbacks"}));
}

}  // namespace
