#include "Commands.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "CodeNames.h"
#include "Ctl.h"
#include "EnvironmentText.h"

namespace nimbrelctl {

namespace {

using nimbrel_tools::CodeKind;
using nimbrel_tools::codeName;

// Wraps text in double quotes, with a backslash before each inner quote or backslash: a"b comes
// out as "a\"b". Other characters, line breaks included, pass unchanged.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash needs escaping too, or a text ending in one would seem to escape the
        // closing quote.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Each handler reads all its words before its first call of ctl.nimbrel():
// bad arguments are refused before any binder work starts.

int status(Ctl& ctl, const Args&) {
    // The hub is asked about only after this fails, to choose between two explanations that share
    // one exit status.
    if (ctl.nimbrel().isServiceAvailable() == 1) {
        ctl.line("status: service halvex.nimbrel found");
        return kExitOk;
    }
    if (!ctl.nimbrel().hubAnswers()) {
        ctl.line("status: " + ctl.noHubText());
        return kExitNoService;
    }
    ctl.line("status: service halvex.nimbrel not found");
    return kExitNoService;
}

// Polls until the service is found or the deadline passes. The steady clock keeps the wait's
// length right when the system time is changed.
int waitForService(Ctl& ctl, const Args& a) {
    // The give-up line below repeats this default as the text "10"; change both together, and the
    // summary in the table.
    double seconds = 10;
    if (auto text = a.opt("timeout")) {
        char* end = nullptr;
        seconds = std::strtod(text->c_str(), &end);
        // strtod accepts an empty text as 0, hence the separate test, and stops at the first odd
        // character, so "5s" leaves end on the s. Writing !(seconds >= 0) rather than seconds < 0
        // also refuses NaN, which fails every ordering comparison. The upper limit refuses
        // infinity and keeps the conversion to clock ticks below in range.
        if (text->empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
            a.fail("--timeout is not a number of seconds: " + *text);
        }
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    // Asked at least once, even with --timeout 0.
    for (;;) {
        if (ctl.nimbrel().isServiceAvailable() == 1) {
            ctl.line("wait-for-service: service halvex.nimbrel found");
            return kExitOk;
        }
        // Tested after asking and before sleeping, so the wait can overrun by about one sleep plus
        // one call, and a service that appears during the last sleep is still found.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string why = ctl.nimbrel().hubAnswers() ? "service halvex.nimbrel not found"
                                                  : ctl.noHubText();
    // Echoes the timeout as it was typed, so 2.50 stays 2.50.
    ctl.line("wait-for-service: gave up after " + a.opt("timeout").value_or("10") + " s: " + why);
    return kExitNoService;
}

int loadPage(Ctl& ctl, const Args& a) {
    int32_t index = a.int32At(1, "INDEX");
    return ctl.report("load-page", ctl.nimbrel().loadPage(a.at(0).c_str(), index));
}

int unloadPage(Ctl& ctl, const Args& a) {
    int32_t index = a.int32At(0, "INDEX");
    return ctl.report("unload-page", ctl.nimbrel().unloadPage(index));
}

int showPage(Ctl& ctl, const Args& a) {
    int32_t index = a.int32At(0, "INDEX");
    return ctl.report("show-page", ctl.nimbrel().showPage(index));
}

int hidePage(Ctl& ctl, const Args& a) {
    int32_t index = a.int32At(0, "INDEX");
    return ctl.report("hide-page", ctl.nimbrel().hidePage(index));
}

// The URL is required for on and optional for off. The table can only limit the words to one or
// two, so the difference is enforced here.
int browser(Ctl& ctl, const Args& a) {
    const std::string& how = a.at(0);
    if (how != "on" && how != "off") a.fail("expected on or off, not " + how);
    if (how == "on" && a.count() != 2) a.fail("browser on needs a URL");
    // The library refuses a missing address even when switching off.
    std::string url = a.at(1, "");
    return ctl.report("browser", ctl.nimbrel().setBrowserEnabled(how == "on", url.c_str()));
}

int browserUrl(Ctl& ctl, const Args& a) {
    return ctl.report("browser-url", ctl.nimbrel().setBrowserUrl(a.at(0).c_str()));
}

// The options are independent of each other, and each one left out is sent as 0.
int key(Ctl& ctl, const Args& a) {
    uint32_t code = a.uint32At(0, "CODE");
    int32_t index = a.int32Opt("index", 0);
    uint32_t type = a.uint32Opt("type", 0);
    uint32_t modifiers = a.uint32Opt("modifiers", 0);
    return ctl.report("key", ctl.nimbrel().sendKeyCode(type, code, modifiers, index));
}

int mouse(Ctl& ctl, const Args& a) {
    uint32_t x = a.uint32At(0, "X");
    uint32_t y = a.uint32At(1, "Y");
    int32_t index = a.int32Opt("index", 0);
    uint32_t type = a.uint32Opt("type", 0);
    uint32_t button = a.uint32Opt("button", 0);
    uint32_t axis = a.uint32Opt("axis", 0);
    uint32_t modifiers = a.uint32Opt("modifiers", 0);
    return ctl.report("mouse",
                      ctl.nimbrel().sendMouseCode(type, button, x, y, axis, modifiers, index));
}

int message(Ctl& ctl, const Args& a) {
    int32_t index = a.int32At(0, "INDEX");
    return ctl.report("message", ctl.nimbrel().sendMessage(index, a.at(1).c_str()));
}

int command(Ctl& ctl, const Args& a) {
    // The cast only satisfies the parameter type; a code given as a number need not be one of the
    // enum's named values.
    auto code = static_cast<EN_NIMBREL_COMMAND_TYPE>(a.codeAt(0, CodeKind::Command));
    std::string args = a.at(1, "");
    return ctl.report("command", ctl.nimbrel().sendCommand(code, args.c_str()));
}

int query(Ctl& ctl, const Args& a) {
    int32_t code = a.codeAt(0, CodeKind::Query);
    // Zeroed so that it reads as an empty string if the call succeeds without writing anything.
    char answer[512] = {};
    int32_t result =
        ctl.nimbrel().sendQuery(static_cast<EN_NIMBREL_QUERY_TYPE>(code), sizeof answer, answer);
    // On failure the buffer is ignored, and only a 0 leads to the answer being printed.
    if (result != 0) return ctl.report("query", result);
    ctl.line("query: " + codeName(CodeKind::Query, code) + " = " + quote(answer));
    return kExitOk;
}

// Accepts one, five or six words: the URL alone, with a rectangle, or with a rectangle and a
// state. The table's range of 1 to 6 also lets through two to four, so "launch URL 0 0", with
// three words, is refused here.
int launch(Ctl& ctl, const Args& a) {
    if (a.count() != 1 && a.count() < 5) a.fail("give all of X Y W H or none");
    // Used when the rectangle is left out; the state stays 0 unless a sixth word gives it.
    int x = 0, y = 0, w = 1920, h = 1080, state = 0;
    if (a.count() >= 5) {
        x = a.int32At(1, "X");
        y = a.int32At(2, "Y");
        w = a.int32At(3, "W");
        h = a.int32At(4, "H");
    }
    if (a.count() == 6) state = a.int32At(5, "STATE");
    // A copy of its own, because launchBrowser takes a char* and the words in Args are read-only
    // here. It must live until the call returns.
    std::string url = a.at(0);
    int32_t result = ctl.nimbrel().launchBrowser(x, y, w, h, url.data(), state);
    // Ctl::report is not used because 10 and 13 need their own wording. A result of 1 therefore
    // prints as "result 1", though the exit status is still that of a refusal.
    switch (result) {
        case 0:
            ctl.line("launch: launched (0)");
            return kExitOk;
        case 10:
            ctl.line("launch: another application runs (10)");
            return kExitRefused;
        case 13:
            ctl.line("launch: already running (13)");
            return kExitRefused;
        case -1:
            ctl.line("launch: no service (-1)");
            ctl.hintNoHub();
            return kExitNoService;
        default:
            ctl.line("launch: result " + std::to_string(result));
            return kExitRefused;
    }
}

int exitBrowser(Ctl& ctl, const Args& a) {
    std::string context = a.at(0, "");
    return ctl.report("exit-browser", ctl.nimbrel().exitBrowser(context.c_str()));
}

int state(Ctl& ctl, const Args& a) {
    int32_t value = a.codeAt(0, CodeKind::State);
    return ctl.report("state", ctl.nimbrel().changeStateTo(value));
}

// All keys are parsed before the call, so one bad word means that none are registered. The table's
// limit of 10000 words keeps the count well within int32_t.
int hotkeys(Ctl& ctl, const Args& a) {
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < a.count(); ++i) keys.push_back(a.uint32At(i, "KEY"));
    int32_t result =
        ctl.nimbrel().registerHotkeySet(static_cast<int32_t>(keys.size()), keys.data());
    // Caught before Ctl::report, which would print only the bare number for it.
    if (result == 2) {
        ctl.line("hotkeys: key list too long (2)");
        return kExitRefused;
    }
    return ctl.report("hotkeys", result);
}

// reInit returns nothing, so this line and status 0 follow whatever the client's state was.
int reinit(Ctl& ctl, const Args&) {
    ctl.nimbrel().reInit();
    ctl.line("reinit: shared client dropped");
    return kExitOk;
}

// The work is done in Ctl because it waits on the delivery counter, which is private there.
int listen(Ctl& ctl, const Args& a) { return ctl.listen(a); }

// The row exists so that help lists the command and a shell inside a shell gets a clear refusal.
int shell(Ctl& ctl, const Args& a) {
    if (ctl.inShell()) a.fail("already in a shell");
    return kExitUsage;  // main runs the shell itself, on standard input
}

const std::vector<Command> kCommands = {
    {{"status", "status", 0, 0, {}}, "is the service published?", status},
    {{"wait-for-service", "wait-for-service [--timeout SECONDS]", 0, 0, {"timeout"}},
     "wait until it is published (10 s by default)",
     waitForService},
    {{"load-page", "load-page URI INDEX", 2, 2, {}}, "load a page into slot INDEX", loadPage},
    {{"unload-page", "unload-page INDEX", 1, 1, {}}, "unload slot INDEX", unloadPage},
    {{"show-page", "show-page INDEX", 1, 1, {}}, "show slot INDEX", showPage},
    {{"hide-page", "hide-page INDEX", 1, 1, {}}, "hide slot INDEX", hidePage},
    {{"browser", "browser on URL | browser off [URL]", 1, 2, {}}, "switch the browser on at URL, or off",
     browser},
    {{"browser-url", "browser-url URL", 1, 1, {}}, "set the browser's address", browserUrl},
    {{"key", "key CODE [--type N] [--modifiers N] [--index N]", 1, 1,
      {"type", "modifiers", "index"}},
     "send remote-control key CODE (type, modifiers: 0 unless given)",
     key},
    {{"mouse", "mouse X Y [--type N] [--button N] [--axis N] [--modifiers N] [--index N]", 2, 2,
      {"type", "button", "axis", "modifiers", "index"}},
     "send a pointer event at X Y",
     mouse},
    {{"message", "message INDEX TEXT", 2, 2, {}}, "a message to the page in slot INDEX", message},
    {{"command", "command CODE [ARGS]", 1, 2, {}}, "CODE as a number or a name (SHOW_APP)",
     command},
    {{"query", "query CODE", 1, 1, {}}, "APPNAME or STATE, or a number", query},
    {{"launch", "launch URL [X Y W H [STATE]]", 1, 6, {}}, "launch the partner browser", launch},
    {{"exit-browser", "exit-browser [CONTEXT]", 0, 1, {}}, "close the partner browser", exitBrowser},
    {{"state", "state STATE", 1, 1, {}}, "OVERLAY, FULLSCREEN or a number", state},
    {{"hotkeys", "hotkeys KEY...", 1, 10000, {}}, "register the partner browser's hot keys",
     hotkeys},
    {{"reinit", "reinit", 0, 0, {}}, "drop the shared client", reinit},
    {{"listen", "listen [--count N] [--timeout SECONDS]", 0, 0, {"count", "timeout"}},
     "print events and messages as they arrive",
     listen},
    {{"shell", "shell", 0, 0, {}}, "read such commands one per line", shell},
};

}  // namespace

const std::vector<Command>& commands() { return kCommands; }

// Matches the whole name, case included. The pointer leads into the constant table, so it stays
// valid while commands run and the caller must not free it.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (c.spec.name == name) return &c;
    }
    return nullptr;
}

namespace {

// `names` after `title`, wrapped to lines of at most 78 columns.
std::string wrapped(const std::string& title, const std::string& names) {
    std::string text = title;
    size_t width = title.size();
    size_t from = 0;
    // Words are separated by single spaces. After the last one, from lands past the end of names
    // and the loop stops.
    while (from < names.size()) {
        size_t end = names.find(' ', from);
        if (end == std::string::npos) end = names.size();
        std::string word = names.substr(from, end - from);
        // The 1 is the space before the word. At width 70 a word of 7 letters ends at 78 and
        // stays, while one of 8 would reach 79 and moves to a new line. A word is never split, so
        // one too long for a whole line sticks out.
        if (width + 1 + word.size() > 78) {
            text += "\n   ";
            width = 3;
        }
        text += " " + word;
        width += 1 + word.size();
        from = end + 1;
    }
    return text + "\n";
}

// Gives an empty string for commands without named codes, so callers can append the result
// unconditionally.
std::string namesFor(const std::string& command) {
    if (command == "command") {
        return wrapped("Command codes:", nimbrel_tools::knownNames(CodeKind::Command));
    }
    if (command == "query") return wrapped("Query codes:", nimbrel_tools::knownNames(CodeKind::Query));
    if (command == "state") return wrapped("States:", nimbrel_tools::knownNames(CodeKind::State));
    return "";
}

}  // namespace

// Takes a row rather than a name, so an unknown command has to be dealt with before this.
std::string commandHelp(const Command& command) {
    std::string text = "usage: nimbrelctl " + command.spec.synopsis + "\n";
    // Reads the first character to test for an empty summary, so a row must use "" and not a null
    // pointer.
    if (*command.summary != '\0') text += "  " + std::string(command.summary) + "\n";
    text += namesFor(command.spec.name);
    if (command.spec.name == "command" || command.spec.name == "query") {
        text += "A code goes by its name, its full name (E_NIMBREL_COMMAND_SHOW_APP) or its number.\n";
    }
    return text;
}

std::string usageText() {
    // Summaries start in one column; a synopsis too wide for it is followed
    // by two blanks.
    constexpr size_t kColumn = 32;
    std::string text =
        "usage: nimbrelctl [--verbose] [--timeout SECONDS] COMMAND [ARGS]\n"
        "       nimbrelctl COMMAND --help | --help | --version\n"
        "Drives the browser service halvex.nimbrel through the Nimbrel_* functions.\n"
        "  --verbose  after each command, say what the service sent back during it\n"
        "  --timeout SECONDS\n"
        "             give up on a call that has no answer after SECONDS (30 by\n"
        "             default, 0: never); after 2 s a line on standard error says\n"
        "             whom the call waits for\n"
        "Commands:\n";
    for (const Command& c : kCommands) {
        text += "  " + c.spec.synopsis;
        if (*c.summary != '\0') {
            // Two blanks at least, on the same line: what help2man (and a
            // reader) takes for a command and its description.
            text += std::string(c.spec.synopsis.size() < kColumn ? kColumn - c.spec.synopsis.size() : 2, ' ');
            text += c.summary;
        }
        text += '\n';
    }
    text += "\n" + namesFor("command") + "\n" + namesFor("query") + "\n" + namesFor("state");
    // Blank lines end the paragraphs, for a reader and for help2man, which
    // makes the sections of the manual page from these headings.
    text += "\n" + nimbrel_tools::environmentText(false);
    text +=
        "\nExit status:\n"
        "  0  done\n"
        "  1  refused (by the library or the service: launch 10 or 13, a key list too long)\n"
        "  2  bad arguments\n"
        "  3  no service (no connected client could be made)\n"
        "  4  listen timed out before its count\n"
        "  5  a call had no answer within --timeout\n";
    return text;
}

}  // namespace nimbrelctl
