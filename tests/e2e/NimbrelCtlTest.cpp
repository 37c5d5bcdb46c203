// nimbrelctl against nimbrel-sim through a private hub: every subcommand's
// main path, and its answers when the service refuses, is missing, or the
// arguments are wrong.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "E2eFixture.h"

namespace nimbrel_e2e {

::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
    // Cursor into the output. It moves only forward, so the expected lines must appear as a
    // subsequence: {a, b, c} satisfies {a, c} because b is skipped, but not {c, a}. An empty
    // expectation succeeds.
    size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        // The search ran off the end, so this wanted line is absent or came before an earlier
        // match. The whole output goes into the failure text, since the caller gets nothing else
        // to diagnose from.
        if (at == lines.size()) {
            std::string got;
            for (const auto& l : lines) got += "\n  " + l;
            return ::testing::AssertionFailure() << "no line \"" << want << "\" in order in:" << got;
        }
        // Steps past the matched line, so a line wanted twice must also be printed twice.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

namespace {

// One nimbrelctl run seen from both ends: how the service is started, what is typed, and what each
// process must print. A row becomes one test.
struct SubcommandCase {
    // Becomes the last part of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores, as googletest requires.
    const char* name;
    // Command line of the service, used to put it in a state before the run, such as an
    // application already running with --app.
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    int exitCode;
    // The complete standard output in order; one extra line fails the test.
    std::vector<std::string> ctlLines;
    // What the service logs for the run. Rows that send a command wrap their lines in oneRun; rows
    // whose command stops before that leave it empty.
    std::vector<std::string> simLines;
};

// 150 keys of eight digits. Joined with carets, as the Hotkeys row shows, they would make 150 * 8
// + 149 = 1349 characters, which the client must refuse whole instead of cutting.
std::vector<std::string> longKeyList() {
    std::vector<std::string> args{"hotkeys"};
    for (int i = 0; i < 150; ++i) args.push_back("12345678");
    return args;
}

// What the service says of one nimbrelctl run that connects: the connect,
// the lines of the command, and the client's disconnect when the run ends.
std::vector<std::string> oneRun(std::vector<std::string> lines) {
    // The vector is a copy, so it can be extended in place. For one line X the result is connect,
    // X, disconnect, client-gone; the last two are in that order because the service logs the call
    // before it reports the client as gone.
    lines.insert(lines.begin(), "call connect");
    lines.push_back("call disconnect");
    lines.push_back(R"(info client-gone reason="disconnected")");
    return lines;
}

// Logged when the application name is asked for and none runs. The launch rows need it too: launch
// asks for the name first and sends SHOW_APP only if the answer allows it.
const char kAppQueryNone[] = R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="")";
const char kWebAppOn[] = "event WEBAPP_ON code=6 index=0 reply=0";

// An error= in a service line does not reach the exit status: unloading slot 5 still prints done
// and exits 0. Status 1 is for what the client itself refuses. In LaunchFitsTheWindow, -5, 2000,
// 0, 5000 and state 7 must be sent as 0, 0, 1920, 1080 and 1. In Hotkeys, 4294967295 is logged as
// -1, the same 32 bits read as signed.
const SubcommandCase kSubcommands[] = {
    {"Status", {}, {"status"}, 0, {"status: service halvex.nimbrel found"}, {}},
    {"LoadPage",
     {},
     {"load-page", "http://a.example/", "1"},
     0,
     {"event LOAD_FINISHED index=1", "load-page: done"},
     oneRun({R"(call LoadPage uri="http://a.example/" index=1)",
             "event LOAD_FINISHED code=0 index=1 reply=0"})},
    {"UnloadPageNeverLoaded",
     {},
     {"unload-page", "5"},
     0,
     {"unload-page: done"},
     oneRun({R"(call UnloadPage index=5 error="slot 5 was never loaded")"})},
    {"ShowPage",
     {},
     {"show-page", "3"},
     0,
     {"show-page: done"},
     oneRun({R"(call SetPageVisible enable=1 index=3 error="slot 3 was never loaded")"})},
    {"HidePage",
     {},
     {"hide-page", "-2"},
     0,
     {"hide-page: done"},
     oneRun({R"(call SetPageVisible enable=0 index=-2 error="slot -2 was never loaded")"})},
    {"BrowserOn",
     {},
     {"browser", "on", "http://b.example/"},
     0,
     {"browser: done"},
     oneRun({R"(call SetBrowserEnabled enable=1 uri="http://b.example/")"})},
    {"BrowserOffWithoutUrl",
     {},
     {"browser", "off"},
     0,
     {"browser: done"},
     oneRun({R"(call SetBrowserEnabled enable=0 uri="")"})},
    {"BrowserUrl",
     {},
     {"browser-url", "http://c.example/"},
     0,
     {"browser-url: done"},
     oneRun({R"(call SetBrowserUrl uri="http://c.example/")"})},
    {"Key",
     {},
     {"key", "415", "--type", "1", "--modifiers", "2", "--index", "3"},
     0,
     {"key: done"},
     oneRun({"call SendKeyCode type=1 keyCode=415 modifiers=2 index=3 result=0"})},
    {"Mouse",
     {},
     {"mouse", "100", "200", "--type", "2", "--button", "1", "--axis", "3", "--modifiers", "4",
      "--index", "5"},
     0,
     {"mouse: done"},
     oneRun({"call SendMouseCode type=2 btn=1 x=100 y=200 axisRel=3 modifiers=4 index=5 result=0"})},
    {"Message",
     {},
     {"message", "7", "hello page"},
     0,
     {"message: done"},
     oneRun({R"(call SendCommand cmd=1 command="TO_PAGE" args="7^hello page" error="slot 7 was never loaded")"})},
    {"CommandByName",
     {},
     {"command", "SHOW_APP", "1^2^3^4^http://x.example/^1"},
     0,
     {"event WEBAPP_ON index=0", "command: done"},
     oneRun({R"(call SendCommand cmd=15 command="SHOW_APP" args="1^2^3^4^http://x.example/^1")",
             kWebAppOn})},
    // Far off the list, and beyond what the enumerators alone could hold.
    {"CommandCodeOffTheList",
     {},
     {"command", "99", "x"},
     0,
     {"command: done"},
     oneRun({R"(call SendCommand cmd=99 command="CODE_99" args="x" error="unknown command code 99")"})},
    {"CommandMalformedLaunchText",
     {},
     {"command", "e_nimbrel_command_show_app", "garbage"},
     0,
     {"command: done"},
     oneRun({R"(call SendCommand cmd=15 command="SHOW_APP" args="garbage" error="launch text is not x^y^w^h^url^flag")"})},
    {"PipOn",
     {},
     {"command", "PIP", "10^20^640^360"},
     0,
     {R"(message PIP_ON {"x":10,"y":20,"w":640,"h":360})", "command: done"},
     oneRun({R"(call SendCommand cmd=7 command="PIP" args="10^20^640^360")",
             R"(message PIP_ON code=2 text="10^20^640^360" reply=0)"})},
    {"PipOff",
     {},
     {"command", "PIP", "off"},
     0,
     {"event PIP_OFF index=0", "command: done"},
     oneRun({R"(call SendCommand cmd=7 command="PIP" args="off")",
             "event PIP_OFF code=3 index=0 reply=0"})},
    {"QueryAppNameNoneRunning",
     {},
     {"query", "APPNAME"},
     0,
     {R"(query: APPNAME = "")"},
     oneRun({kAppQueryNone})},
    {"QueryAppNameRunning",
     {"--app", "Weather"},
     {"query", "1"},
     0,
     {R"(query: APPNAME = "Weather")"},
     oneRun({R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="Weather")"})},
    {"QueryState",
     {},
     {"query", "STATE"},
     0,
     {R"(query: STATE = "0")"},
     oneRun({R"(call SendQuery query=2 queryName="STATE" size=512 answer="0")"})},
    {"Launch",
     {},
     {"launch", "http://app.example/", "100", "50", "1280", "720", "1"},
     0,
     {"event WEBAPP_ON index=0", "launch: launched (0)"},
     oneRun({kAppQueryNone,
             R"(call SendCommand cmd=15 command="SHOW_APP" args="100^50^1280^720^http://app.example/^1")",
             kWebAppOn})},
    {"LaunchFitsTheWindow",
     {},
     {"launch", "http://app.example/", "-5", "2000", "0", "5000", "7"},
     0,
     {"event WEBAPP_ON index=0", "launch: launched (0)"},
     oneRun({kAppQueryNone,
             R"(call SendCommand cmd=15 command="SHOW_APP" args="0^0^1920^1080^http://app.example/^1")",
             kWebAppOn})},
    {"LaunchWhileAnotherAppRuns",
     {"--app", "Weather"},
     {"launch", "http://app.example/"},
     1,
     {"launch: another application runs (10)"},
     oneRun({R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="Weather")"})},
    {"LaunchWhileRunning",
     {"--app", "FLINGO"},
     {"launch", "http://app.example/"},
     1,
     {"launch: already running (13)"},
     oneRun({R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="FLINGO")"})},
    {"ExitBrowser",
     {"--app", "FLINGO"},
     {"exit-browser"},
     0,
     {"event WEBAPP_OFF index=0", "exit-browser: done"},
     oneRun({R"(call SendCommand cmd=12 command="CLOSE_APP" args="")",
             "event WEBAPP_OFF code=7 index=0 reply=0"})},
    {"State",
     {},
     {"state", "FULLSCREEN"},
     0,
     {"state: done"},
     oneRun({R"(call SendCommand cmd=18 command="FLINGO_CHANGE_STATE_TO" args="1")"})},
    {"Hotkeys",
     {},
     {"hotkeys", "415", "416", "4294967295"},
     0,
     {"hotkeys: done"},
     oneRun({R"(call SendCommand cmd=20 command="FLINGO_REGISTER_KEYS" args="415^416^-1")"})},
    // Refused before anything is sent: the service hears nothing.
    {"HotkeysTooLong", {}, longKeyList(), 1, {"hotkeys: key list too long (2)"}, {}},
    {"Reinit", {}, {"reinit"}, 0, {"reinit: shared client dropped"}, {}},
};

// Test names carry the case's name; gtest would print its bytes otherwise.
void PrintTo(const SubcommandCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one E2eTest already has.
class Subcommand : public E2eTest, public ::testing::WithParamInterface<SubcommandCase> {};

// The service must be up before the client runs, and its log is compared after the client has
// exited, when the disconnect lines are due as well.
TEST_P(Subcommand, AnswersInWordsAndReachesTheService) {
    const SubcommandCase& c = GetParam();
    auto sim = startSim(c.simArgs);
    // Fatal, because sim is dereferenced below.
    ASSERT_TRUE(sim);
    RunResult r = ctl(c.args);
    EXPECT_EQ(r.exitCode(), c.exitCode) << r.out << r.err;
    // Compares whole vectors rather than using containsInOrder, so unexpected output from the tool
    // or the library is caught.
    EXPECT_EQ(r.outLines(), c.ctlLines);
    // Holds for the rows with exit status 1 too: a refused launch or key list is an answer and
    // belongs on standard output.
    EXPECT_EQ(r.err, "");
    expectSimLines(*sim, c.simLines);
}

// The lambda gives names such as Ctl/Subcommand.AnswersInWordsAndReachesTheService/Status; without
// it googletest would number the rows, and inserting one would rename those after it.
INSTANTIATE_TEST_SUITE_P(Ctl, Subcommand, ::testing::ValuesIn(kSubcommands),
                         [](const auto& info) { return std::string(info.param.name); });

// A command run with no service to talk to. It needs no service arguments or log lines, and the
// exit status is the same for the whole table.
struct NoServiceCase {
    const char* name;
    std::vector<std::string> args;
    // One line that must appear somewhere in standard output; other lines may stand around it.
    std::string line;
};

// Two rows word it differently: status reports the name as not found, and launch adds its result
// code, -1. The listen row must end with the missing service's status, not with that of a timeout,
// although it gives one.
const NoServiceCase kNoService[] = {
    {"Status", {"status"}, "status: service halvex.nimbrel not found"},
    {"LoadPage", {"load-page", "http://a.example/", "1"}, "load-page: no service"},
    {"Key", {"key", "415"}, "key: no service"},
    {"Query", {"query", "APPNAME"}, "query: no service"},
    {"Launch", {"launch", "http://app.example/"}, "launch: no service (-1)"},
    {"Hotkeys", {"hotkeys", "415"}, "hotkeys: no service"},
    {"Listen", {"listen", "--count", "1", "--timeout", "5"}, "listen: no service"},
};

void PrintTo(const NoServiceCase& c, std::ostream* os) { *os << c.name; }

class NoService : public E2eTest, public ::testing::WithParamInterface<NoServiceCase> {};

// The hub runs but nothing publishes the service.
TEST_P(NoService, ExitsWithItsOwnStatus) {
    RunResult r = ctl(GetParam().args);
    // Scripts can tell outcomes apart by status: 0 done, 1 refused, 2 bad arguments, 3 no service,
    // 4 listen timed out, 5 no answer before the deadline.
    EXPECT_EQ(r.exitCode(), 3) << r.out << r.err;
    EXPECT_TRUE(containsInOrder(r.outLines(), {GetParam().line}));
}

INSTANTIATE_TEST_SUITE_P(Ctl, NoService, ::testing::ValuesIn(kNoService),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eTest, NoHubAtAllIsNoServiceAndDoesNotHang) {
    // Calls runTool directly in order to point this one run at a socket path where no hub listens.
    // The 30 s limit turns endless waiting for a hub into a test failure.
    RunResult r = runTool(NIMBRELCTL_PATH, {"load-page", "http://a.example/", "1"}, 30000ms,
                          {{"HOSTBINDER_SOCKET", "/nonexistent/hub"}});
    // The same status as with a hub that lacks the service, so a caller need not tell the two
    // apart.
    EXPECT_EQ(r.exitCode(), 3) << r.out << r.err;
    EXPECT_TRUE(containsInOrder(r.outLines(), {"load-page: no service"}));
}

// A service that is stopped answers nothing; a binder call has no deadline
// of its own. The tools give up at --timeout and say on whom.
TEST_F(E2eTest, ToolsGiveUpOnAStoppedServiceAndSayWhom) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    // SIGSTOP leaves the process alive and its name published. Clients therefore find the service
    // and then wait on it, unlike after a kill, when they would report no service.
    ASSERT_EQ(::kill(sim->pid(), SIGSTOP), 0);
    // Whatever happens below, the service goes on, to be killed at the end.
    struct Resume {
        // The pid is held by value, so the destructor does not depend on the process handle.
        pid_t pid;
        // Runs on an early return from a failed ASSERT as well. resume is declared after sim and
        // so destroyed before it, which wakes the service before its handle goes away. A second
        // SIGCONT to a running process does no harm.
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{sim->pid()};
    // The description both tools must print, for example "halvex.nimbrel (pid 4321, stopped)". The
    // pid differs from run to run, so the text is built here.
    const std::string whom = "halvex.nimbrel (pid " + std::to_string(sim->pid()) + ", stopped)";

    // Placed before the subcommand, --timeout bounds the binder calls; the option of the same name
    // after listen is a different one. The tool gets 2 s and the harness waits 20 s, so a slow
    // machine is not mistaken for a hang.
    RunResult key = ctl({"--timeout", "2", "key", "415"}, 20000ms);
    // Checked before the exit code, so that a tool which had to be abandoned is reported as
    // hanging and not as ending with a wrong status.
    ASSERT_TRUE(key.status) << "nimbrelctl did not give up: " << key.out << key.err;
    // Differs from 3 on purpose of meaning: the service exists but did not answer.
    EXPECT_EQ(key.exitCode(), 5) << key.out << key.err;
    // The entire standard error. At a deadline of 2 s there is no waiting notice before the final
    // line, whereas the 3 s run below prints one at 2 s.
    EXPECT_EQ(key.err, "nimbrelctl: Nimbrel_SendKeyCode: no answer from " + whom +
                           " within 2 s (--timeout); gave up\n");

    // Past the notice, a word before the end; hbinder's calls likewise.
    RunResult list = runTool(std::string(TOOLS_BIN_DIR) + "/hbinder", {"--timeout", "3", "list"}, 20000ms);
    ASSERT_TRUE(list.status) << "hbinder did not give up: " << list.out << list.err;
    // hbinder has its own exit statuses; the 5 of nimbrelctl does not apply to it.
    EXPECT_EQ(list.exitCode(), 1);
    // Two lines, in this order: the notice after 2 s with the time left to run, then the final
    // word at 3 s. Both name the call being waited on and the process.
    EXPECT_EQ(list.err, "hbinder: the descriptor of halvex.nimbrel: waiting for " + whom +
                            " for 2 s, giving up at 3 s\n"
                            "hbinder: the descriptor of halvex.nimbrel: no answer from " + whom +
                            " within 3 s (--timeout); gave up\n");

    // Running again, it is answered as ever, with nothing on standard error.
    ASSERT_EQ(::kill(sim->pid(), SIGCONT), 0);
    // A new client process, so this shows that the service recovered, not that an earlier call was
    // completed late.
    RunResult again = ctl({"--timeout", "20", "key", "415"});
    EXPECT_EQ(again.exitCode(), 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
}

// The library's messages go where NIMBREL_LOG says, read once; standard
// output by default, as ever.
TEST_F(E2eTest, TheLibrarysMessagesGoWhereNimbrelLogSays) {
    // Searched for letter by letter, spelling included, so it must stay identical to what the
    // library prints.
    const std::string warning = "[WARNNING][NIMBREL]NimbrelService not published, waiting...";
    struct Case {
        const char* value;  // null: unset
        bool onOut, onErr;
    };
    // Unset and the unknown value "loud" both fall back to standard output. "none" and "syslog"
    // must leave both streams without the message.
    const Case cases[] = {
        {nullptr, true, false}, {"stdout", true, false}, {"stderr", false, true},
        {"none", false, false}, {"syslog", false, false}, {"loud", true, false},
    };
    // Since the variable is read once per process, each value needs a fresh nimbrelctl.
    for (const Case& c : cases) {
        // The null of the unset case must not be passed on as a C string, hence the substitute
        // word.
        SCOPED_TRACE(c.value ? c.value : "unset");
        std::map<std::string, std::string> env;
        // For the unset case the map gets no entry at all; an empty value would be a different
        // input.
        if (c.value) env["NIMBREL_LOG"] = c.value;
        // No service is started in this test: waiting for the missing one is what makes the
        // library print the warning.
        RunResult r = runTool(NIMBRELCTL_PATH, {"load-page", "http://a.example/", "1"}, 30000ms, env);
        EXPECT_EQ(r.exitCode(), 3) << r.out << r.err;
        // Compares presence with the expectation in both directions, so a message on the wrong
        // stream fails just as a lost one does.
        EXPECT_EQ(r.out.find(warning) != std::string::npos, c.onOut) << r.out;
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.onErr) << r.err;
        // The tool's own answer stays on standard output whatever the setting; the variable moves
        // just the library's messages.
        EXPECT_TRUE(containsInOrder(r.outLines(), {"load-page: no service"})) << r.out;
    }
}

// A command line that must be rejected, with the complaint it must produce.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // Written without the final newline, which the test appends.
    std::string err;
};

// Mistakes before a command is recognised end in "(try --help)"; later ones quote that command's
// usage. Numbers are told apart by kind of error: 2147483648 is one above the signed 32-bit
// maximum and -1 is below an unsigned range, so both are out of range, while 0x1A is not accepted
// as a number.
const UsageCase kUsage[] = {
    {"Nothing", {}, "nimbrelctl: no command given (try --help)"},
    {"UnknownCommand", {"fly"}, "nimbrelctl: unknown command fly (try --help)"},
    {"MissingArgument", {"load-page", "http://a.example/"},
     "nimbrelctl: load-page: missing arguments (usage: load-page URI INDEX)"},
    {"TooManyArguments", {"status", "now"}, "nimbrelctl: status: too many arguments (usage: status)"},
    {"IndexNotANumber", {"load-page", "http://a.example/", "one"},
     "nimbrelctl: load-page: INDEX is not a number: one (usage: load-page URI INDEX)"},
    {"IndexTooLarge", {"unload-page", "2147483648"},
     "nimbrelctl: unload-page: INDEX is out of range (-2147483648 to 2147483647): 2147483648 "
     "(usage: unload-page INDEX)"},
    {"NegativeKey", {"key", "-1"},
     "nimbrelctl: key: CODE is out of range (0 to 4294967295): -1 (usage: key CODE [--type N] "
     "[--modifiers N] [--index N])"},
    {"KeyNotANumber", {"key", "0x1A"},
     "nimbrelctl: key: CODE is not an unsigned number: 0x1A (usage: key CODE [--type N] "
     "[--modifiers N] [--index N])"},
    {"MisspeltOption", {"--verbos", "status"}, "nimbrelctl: unknown option --verbos (try --help)"},
    {"TimeoutNotANumber", {"--timeout", "soon", "status"},
     "nimbrelctl: --timeout needs a number of seconds (0: no deadline), not soon (try --help)"},
    {"UnknownOption", {"key", "1", "--force", "2"},
     "nimbrelctl: key: unknown option --force (usage: key CODE [--type N] [--modifiers N] "
     "[--index N])"},
    {"OptionWithoutValue", {"mouse", "1", "2", "--button"},
     "nimbrelctl: mouse: --button needs a value (usage: mouse X Y [--type N] [--button N] "
     "[--axis N] [--modifiers N] [--index N])"},
    {"BrowserSideways", {"browser", "sideways"},
     "nimbrelctl: browser: expected on or off, not sideways (usage: browser on URL | browser off "
     "[URL])"},
    {"BrowserOnWithoutUrl", {"browser", "on"},
     "nimbrelctl: browser: browser on needs a URL (usage: browser on URL | browser off [URL])"},
    {"UnknownCommandCode", {"command", "LAUNCH_ROCKET"},
     "nimbrelctl: command: unknown code LAUNCH_ROCKET; known: COMMAND, TO_PAGE, LAUNCH_WIDGET, "
     "LAUNCH_APP, RESET_STORAGE, CLEAR_LOCALSTORAGE, TABLET, PIP, PAGEURL, WEBVIEW_KEYBOARD, "
     "FORCE_EXIT_ALL_APPS, OSK, CLOSE_APP, RESIZE_APP, MOVE_APP, SHOW_APP, HIDE_APP, "
     "CHANGE_UI_RESOLUTION, FLINGO_CHANGE_STATE_TO, SET_DISPLAY_PATH, FLINGO_REGISTER_KEYS, "
     "TERMINATE_PROCESS, or a number (usage: command CODE [ARGS])"},
    {"UnknownQueryCode", {"query", "WEATHER"},
     "nimbrelctl: query: unknown code WEATHER; known: QUERY, APPNAME, STATE, or a number "
     "(usage: query CODE)"},
    {"LaunchHalfAWindow", {"launch", "http://app.example/", "1", "2"},
     "nimbrelctl: launch: give all of X Y W H or none (usage: launch URL [X Y W H [STATE]])"},
    {"UnknownState", {"state", "SIDEWAYS"},
     "nimbrelctl: state: unknown code SIDEWAYS; known: OVERLAY, FULLSCREEN, or a number "
     "(usage: state STATE)"},
    {"NoHotkeys", {"hotkeys"}, "nimbrelctl: hotkeys: missing arguments (usage: hotkeys KEY...)"},
    {"ListenCountZero", {"listen", "--count", "0"},
     "nimbrelctl: listen: --count must be at least 1 (usage: listen [--count N] [--timeout "
     "SECONDS])"},
    {"ListenBadTimeout", {"listen", "--timeout", "soon"},
     "nimbrelctl: listen: --timeout is not a positive number of seconds: soon (usage: listen "
     "[--count N] [--timeout SECONDS])"},
    {"ShellWithArguments", {"shell", "now"}, "nimbrelctl: shell: too many arguments (usage: shell)"},
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Starts no service, which matters for the result: arguments must be judged before the service is
// looked for, or rows such as NegativeKey would end with 3 instead of 2.
class BadArguments : public E2eTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(BadArguments, ExitTwoWithOneLine) {
    RunResult r = ctl(GetParam().args);
    EXPECT_EQ(r.exitCode(), 2);
    // A script reading standard output must not take a usage error for an answer.
    EXPECT_EQ(r.out, "");
    // Exact equality, so the complaint is one line and no help text follows it.
    EXPECT_EQ(r.err, GetParam().err + "\n");
}

INSTANTIATE_TEST_SUITE_P(Ctl, BadArguments, ::testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eTest, HelpListsEverySubcommand) {
    RunResult r = ctl({"--help"});
    EXPECT_EQ(r.exitCode(), 0);
    // "browser on" is spelt out because plain "browser" would also be found at the start of
    // "browser-url".
    for (const char* sub : {"status", "load-page", "unload-page", "show-page", "hide-page",
                            "browser on", "browser-url", "key", "mouse", "message", "command",
                            "query", "launch", "exit-browser", "state", "hotkeys", "reinit",
                            "listen", "shell"}) {
        // The two leading blanks tie the match to the start of an indented entry; without them
        // "key" would be found inside "hotkeys".
        EXPECT_NE(r.out.find("  " + std::string(sub)), std::string::npos) << sub;
    }
}

TEST_F(E2eTest, ListenPrintsWhatArrivesAtEveryClient) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    // Two listeners: the service sends to every connected client.
    auto first = ToolProcess::start(NIMBRELCTL_PATH, {"listen", "--count", "3", "--timeout", "20"});
    auto second = ToolProcess::start(NIMBRELCTL_PATH, {"listen", "--count", "3", "--timeout", "20"});
    // Both must be listening before anything is sent, because an event goes to the clients
    // connected at that moment and a late listener would stay short of its count of 3.
    ASSERT_TRUE(first->waitForLine("listen: listening")) << first->transcript();
    ASSERT_TRUE(second->waitForLine("listen: listening")) << second->transcript();

    // Lines written to the service's standard input are console commands: here an event name and
    // an index.
    sim->writeLine("event LOAD_FINISHED 4");
    // The four numbers travel as caret-separated text, and the client turns them into the named
    // fields: 1^2^3^4 becomes x 1, y 2, w 3, h 4.
    sim->writeLine("message PIP_ON 1^2^3^4");
    // A message may be given by number: 8 is printed by the listeners as CMD_FROM_PAGE. The rest
    // of the line, blanks included, is the text.
    sim->writeLine("message 8 from the page");

    for (auto* listener : {first.get(), second.get()}) {
        EXPECT_TRUE(listener->waitForLine("event LOAD_FINISHED index=4")) << listener->transcript();
        EXPECT_TRUE(listener->waitForLine(R"(message PIP_ON {"x":1,"y":2,"w":3,"h":4})"))
            << listener->transcript();
        EXPECT_TRUE(listener->waitForLine("message CMD_FROM_PAGE from the page"))
            << listener->transcript();
        // Events and messages count alike: one event and two messages make 3, and the listener
        // then ends by itself well before its 20 s.
        EXPECT_TRUE(listener->waitForLine("listen: 3 received")) << listener->transcript();
        EXPECT_TRUE(listener->exitedWith(0));
    }
}

TEST_F(E2eTest, ListenTimesOutWithItsOwnStatus) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    // Fractions of a second are accepted, which keeps the test short. The service sends nothing,
    // so the count stays at 0 of 1.
    RunResult r = ctl({"listen", "--count", "1", "--timeout", "0.3"});
    EXPECT_EQ(r.exitCode(), 4);
    EXPECT_TRUE(containsInOrder(r.outLines(),
                                {"listen: listening", "listen: timed out, 0 of 1 received"}));
}

// One process, one shared client: commands and events interleave on it.
TEST_F(E2eTest, ShellSharesOneClientBetweenCommandsAndEvents) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    auto shell = ToolProcess::start(NIMBRELCTL_PATH, {"shell"});
    // The shell reads one command per line from its standard input.
    shell->writeLine("load-page http://a.example/ 1");
    EXPECT_TRUE(shell->waitForLine("event LOAD_FINISHED index=1")) << shell->transcript();
    EXPECT_TRUE(shell->waitForLine("load-page: done")) << shell->transcript();

    // Sent while no command is running: the shell must print events as they arrive, even while it
    // waits for input.
    sim->writeLine("event WEBVIEW_ON 1");
    EXPECT_TRUE(shell->waitForLine("event WEBVIEW_ON index=1")) << shell->transcript();
    // The service prints an event once the reply is back: wait for it here.
    expectSimLines(*sim, {"call connect", R"(call LoadPage uri="http://a.example/" index=1)",
                          "event LOAD_FINISHED code=0 index=1 reply=0",
                          "event WEBVIEW_ON code=4 index=1 reply=0"});

    // The quotes keep the blank inside one argument, so the URL reaches the service whole. With no
    // window or state given, the defaults 0, 0, 1920, 1080 and state 0 are sent.
    shell->writeLine("launch 'http://app.example/a b'");
    EXPECT_TRUE(shell->waitForLine("launch: launched (0)")) << shell->transcript();
    // The launch above left FLINGO as the running application, so this one stops after its APPNAME
    // query, and no second SHOW_APP is expected below.
    shell->writeLine("launch http://app.example/");
    EXPECT_TRUE(shell->waitForLine("launch: already running (13)")) << shell->transcript();
    // Mistakes inside the shell do not end it. They carry the prefix "error:" where the command
    // line has "nimbrelctl:".
    shell->writeLine("fly away");
    EXPECT_TRUE(shell->waitForLine("error: unknown command fly (try --help)")) << shell->transcript();
    shell->writeLine("key 1 --index");
    // Compares just the start of the line; the usage text follows it.
    EXPECT_TRUE(shell->waitFor([](const std::string& l) {
        return l.rfind("error: key: --index needs a value", 0) == 0;
    })) << shell->transcript();
    shell->writeLine("listen --count 1 --timeout 20");
    EXPECT_TRUE(shell->waitForLine("listen: listening")) << shell->transcript();
    // Sent after "listening" has appeared, or the event could come before the shell counts it.
    sim->writeLine("event PAGE_URL 1");
    EXPECT_TRUE(shell->waitForLine("event PAGE_URL index=1")) << shell->transcript();
    EXPECT_TRUE(shell->waitForLine("listen: 1 received")) << shell->transcript();
    // There is no further "call connect", which shows the one client being reused, listen
    // included. The two mistyped commands left no trace. The STATE query with size 64 is made by
    // listen.
    expectSimLines(*sim, {R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="")",
                          R"(call SendCommand cmd=15 command="SHOW_APP" args="0^0^1920^1080^http://app.example/a b^0")",
                          "event WEBAPP_ON code=6 index=0 reply=0",
                          R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="FLINGO")",
                          R"(call SendQuery query=2 queryName="STATE" size=64 answer="0")",
                          "event PAGE_URL code=9 index=1 reply=0"});

    // Dropping the shared client disconnects it; the next command makes a new one.
    shell->writeLine("reinit");
    EXPECT_TRUE(shell->waitForLine("reinit: shared client dropped")) << shell->transcript();
    shell->writeLine("query APPNAME");
    // The application's name survives the change of client because the service holds it.
    EXPECT_TRUE(shell->waitForLine(R"(query: APPNAME = "FLINGO")")) << shell->transcript();
    // End of input is the normal way out of the shell: status 0, with the new client disconnected
    // properly.
    shell->closeInput();
    EXPECT_TRUE(shell->exitedWith(0)) << shell->transcript();

    // The two pairs of disconnect lines belong to two clients: the one dropped by reinit and the
    // one closed at exit.
    expectSimLines(*sim, {"call disconnect",
                          R"(info client-gone reason="disconnected")",
                          "call connect",
                          R"(call SendQuery query=1 queryName="APPNAME" size=512 answer="FLINGO")",
                          "call disconnect",
                          R"(info client-gone reason="disconnected")"});
}

// The service dies under a shell and comes back: the shell answers "no
// service" meanwhile, and its next command runs on a rebuilt connection.
TEST_F(E2eTest, ShellRebuildsTheConnectionAfterTheServiceDied) {
    auto sim = startSim();
    ASSERT_TRUE(sim);
    auto shell = ToolProcess::start(NIMBRELCTL_PATH, {"shell"});
    shell->writeLine("load-page http://a.example/ 1");
    // Fatal, since the rest is about losing a connection that has been made.
    ASSERT_TRUE(shell->waitForLine("load-page: done")) << shell->transcript();

    // SIGKILL leaves the service no chance to say goodbye, so its clients must learn of the death
    // through the binder.
    sim->kill(SIGKILL);
    sim->wait();
    // Asks with separate nimbrelctl processes until the hub no longer finds the name, which exits
    // with 3. This shows what the hub knows, not yet what the shell knows.
    ASSERT_TRUE(nimbrel_test::waitUntil([&] {
        return ctl({"status"}).exitCode() == 3;
    }, 10000ms));
    // The shell hears of the death on a pool thread of its own, which may
    // come after the hub told everyone else: until then a command can still
    // meet the dead manager object and be lost, but only that one.
    shell->writeLine("load-page http://a.example/ 2");
    std::string answer;
    ASSERT_TRUE(shell->waitFor([&](const std::string& l) {
        // Stored before the comparison, so once the wait succeeds it holds the line that ended it.
        answer = l;
        return l == "load-page: done" || l == "load-page: no service";
    }, 20000ms)) << shell->transcript();
    // The command met the dead manager object: it was reported as done although nobody received
    // it. The next one must find the service missing.
    if (answer == "load-page: done") {
        shell->writeLine("load-page http://a.example/ 2");
        EXPECT_TRUE(shell->waitForLine("load-page: no service", 20000ms)) << shell->transcript();
    }

    auto again = startSim();
    ASSERT_TRUE(again);
    shell->writeLine("load-page http://a.example/ 3");
    // The event shows more than a call getting through: the shell's callback must be registered
    // with the new service too.
    EXPECT_TRUE(shell->waitForLine("event LOAD_FINISHED index=3")) << shell->transcript();
    EXPECT_TRUE(shell->waitForLine("load-page: done")) << shell->transcript();
    // The new process starts without clients, so the connect at the front is the shell's rebuilt
    // connection.
    expectSimLines(*again, {"call connect", R"(call LoadPage uri="http://a.example/" index=3)",
                            "event LOAD_FINISHED code=0 index=3 reply=0"});
    shell->closeInput();
    EXPECT_TRUE(shell->exitedWith(0)) << shell->transcript();
}

}  // namespace
}  // namespace nimbrel_e2e
