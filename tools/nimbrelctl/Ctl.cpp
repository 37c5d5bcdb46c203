#include "Ctl.h"

#include <chrono>
#include <cstdlib>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "CodeNames.h"
#include "NimbrelClientInterface.h"

namespace nimbrelctl {

using nimbrel_tools::CodeKind;
using nimbrel_tools::codeName;

const char kUsage[] =
    "usage: nimbrelctl COMMAND [ARGS]\n"
    "Drives the browser service halvex.nimbrel through the Nimbrel_* functions.\n"
    "Commands:\n"
    "  status                          is the service published?\n"
    "  load-page URI INDEX             load a page into slot INDEX\n"
    "  unload-page INDEX               unload slot INDEX\n"
    "  show-page INDEX                 show slot INDEX\n"
    "  hide-page INDEX                 hide slot INDEX\n"
    "  browser on URL | browser off [URL]\n"
    "  browser-url URL                 set the browser's address\n"
    "  key CODE [--type N] [--modifiers N] [--index N]\n"
    "  mouse X Y [--type N] [--button N] [--axis N] [--modifiers N] [--index N]\n"
    "  message INDEX TEXT              a message to the page in slot INDEX\n"
    "  command CODE [ARGS]             CODE as a number or a name (SHOW_APP)\n"
    "  query CODE                      APPNAME or STATE, or a number\n"
    "  launch URL [X Y W H [STATE]]    launch the partner browser\n"
    "  exit-browser [CONTEXT]          leave it\n"
    "  state STATE                     OVERLAY, FULLSCREEN or a number\n"
    "  hotkeys KEY...                  register the partner browser's hot keys\n"
    "  reinit                          drop the shared client\n"
    "  listen [--count N] [--timeout SECONDS]\n"
    "                                  print events and messages as they arrive\n"
    "  shell                           read such commands one per line\n"
    "Exit status: 0 done, 1 refused, 2 bad arguments, 3 no service, 4 listen timed out.\n";

namespace {

Ctl* sActive = nullptr;

int32_t eventTrampoline(int32_t evtType, int32_t index) {
    return sActive ? sActive->onEvent(evtType, index) : -1;
}

int32_t messageTrampoline(int32_t evtType, const char* msg) {
    return sActive ? sActive->onMessage(evtType, msg) : -1;
}

const std::map<std::string, std::string> kSynopsis = {
    {"status", "status"},
    {"load-page", "load-page URI INDEX"},
    {"unload-page", "unload-page INDEX"},
    {"show-page", "show-page INDEX"},
    {"hide-page", "hide-page INDEX"},
    {"browser", "browser on URL | browser off [URL]"},
    {"browser-url", "browser-url URL"},
    {"key", "key CODE [--type N] [--modifiers N] [--index N]"},
    {"mouse", "mouse X Y [--type N] [--button N] [--axis N] [--modifiers N] [--index N]"},
    {"message", "message INDEX TEXT"},
    {"command", "command CODE [ARGS]"},
    {"query", "query CODE"},
    {"launch", "launch URL [X Y W H [STATE]]"},
    {"exit-browser", "exit-browser [CONTEXT]"},
    {"state", "state STATE"},
    {"hotkeys", "hotkeys KEY..."},
    {"reinit", "reinit"},
    {"listen", "listen [--count N] [--timeout SECONDS]"},
    {"shell", "shell"},
};

[[noreturn]] void usage(const std::string& cmd, const std::string& why) {
    auto it = kSynopsis.find(cmd);
    std::string synopsis = it != kSynopsis.end() ? it->second : cmd;
    throw UsageError(cmd + ": " + why + " (usage: " + synopsis + ")");
}

struct Parsed {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
};

// Options are "--name VALUE" among the allowed names; "-5" is a number.
Parsed parseArgs(const std::string& cmd, const std::vector<std::string>& words, size_t min,
                 size_t max, const std::set<std::string>& allowed = {}) {
    Parsed p;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            std::string name = w.substr(2);
            if (!allowed.count(name)) usage(cmd, "unknown option " + w);
            if (i + 1 >= words.size()) usage(cmd, w + " needs a value");
            p.opt[name] = words[++i];
        } else {
            p.pos.push_back(w);
        }
    }
    if (p.pos.size() < min) usage(cmd, "missing arguments");
    if (p.pos.size() > max) usage(cmd, "too many arguments");
    return p;
}

int32_t needInt(const std::string& cmd, const std::string& what, const std::string& text) {
    auto value = nimbrel_tools::parseInt32(text);
    if (!value) usage(cmd, what + " is not a number: " + text);
    return *value;
}

uint32_t needUint(const std::string& cmd, const std::string& what, const std::string& text) {
    auto value = nimbrel_tools::parseUint32(text);
    if (!value) usage(cmd, what + " is not an unsigned number: " + text);
    return *value;
}

uint32_t optUint(const std::string& cmd, const Parsed& p, const std::string& name) {
    auto it = p.opt.find(name);
    return it == p.opt.end() ? 0 : needUint(cmd, "--" + name, it->second);
}

int32_t needCode(const std::string& cmd, CodeKind kind, const std::string& text) {
    auto code = nimbrel_tools::parseCode(kind, text);
    if (!code) usage(cmd, "unknown code " + text);
    return *code;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quoteChar = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoteChar == '\'') {
            if (c == '\'') {
                quoteChar = 0;
            } else {
                word += c;
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (quoteChar == '"') {
            if (c == '"') {
                quoteChar = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quoteChar = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoteChar != 0) throw UsageError("unterminated quote");
    if (inWord) words.push_back(word);
    return words;
}

Ctl::Ctl(std::ostream& out, std::ostream& err) : mOut(out), mErr(err) {}

void Ctl::begin() {
    if (mBeforeFirstCall) {
        auto hook = std::move(mBeforeFirstCall);
        mBeforeFirstCall = nullptr;
        hook();
    }
}

Ctl::~Ctl() {
    if (sActive == this) {
        Nimbrel_RegisterOnReceiveEvent(nullptr);
        Nimbrel_RegisterOnReceiveMessage(nullptr);
        sActive = nullptr;
    }
}

void Ctl::installCallbacks() {
    sActive = this;
    Nimbrel_RegisterOnReceiveEvent(eventTrampoline);
    Nimbrel_RegisterOnReceiveMessage(messageTrampoline);
}

void Ctl::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mOutMutex);
    mOut << text << '\n';
    mOut.flush();
}

int32_t Ctl::onEvent(int32_t evtType, int32_t index) {
    line("event " + codeName(CodeKind::Event, evtType) + " index=" + std::to_string(index));
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        ++mDeliveries;
    }
    mArrived.notify_all();
    return 0;
}

int32_t Ctl::onMessage(int32_t evtType, const char* msg) {
    line("message " + codeName(CodeKind::Event, evtType) + " " + (msg ? msg : ""));
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        ++mDeliveries;
    }
    mArrived.notify_all();
    return 0;
}

int Ctl::run(const std::vector<std::string>& words) {
    try {
        return dispatch(words, false);
    } catch (const UsageError& e) {
        std::lock_guard<std::mutex> lock(mOutMutex);
        mErr << "nimbrelctl: " << e.what() << '\n';
        mErr.flush();
        return kExitUsage;
    }
}

int Ctl::shell(std::istream& in) {
    std::string text;
    while (std::getline(in, text)) {
        try {
            std::vector<std::string> words = splitWords(text);
            if (words.empty() || words[0][0] == '#') continue;
            if (words[0] == "quit" || words[0] == "exit") break;
            dispatch(words, true);
        } catch (const UsageError& e) {
            line(std::string("error: ") + e.what());
        }
    }
    return kExitOk;
}

int Ctl::dispatch(const std::vector<std::string>& words, bool inShell) {
    if (words.empty()) throw UsageError("no command given");
    const std::string& cmd = words[0];

    // The words of a command's result, and its exit status.
    auto report = [&](int32_t result) {
        switch (result) {
            case 0:
                line(cmd + ": done");
                return int(kExitOk);
            case 1:
                line(cmd + ": refused");
                return int(kExitRefused);
            case -1:
                line(cmd + ": no service");
                return int(kExitNoService);
            default:
                line(cmd + ": result " + std::to_string(result));
                return int(kExitRefused);
        }
    };

    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::lock_guard<std::mutex> lock(mOutMutex);
        mOut << kUsage;
        mOut.flush();
        return kExitOk;
    }
    if (cmd == "status") {
        parseArgs(cmd, words, 0, 0);
        begin();
        if (Nimbrel_IsServiceAvailable() == 1) {
            line("status: service halvex.nimbrel found");
            return kExitOk;
        }
        line("status: service halvex.nimbrel not found");
        return kExitNoService;
    }
    if (cmd == "load-page") {
        Parsed p = parseArgs(cmd, words, 2, 2);
        int32_t index = needInt(cmd, "INDEX", p.pos[1]);
        begin();
        return report(Nimbrel_LoadPage(p.pos[0].c_str(), index));
    }
    if (cmd == "unload-page" || cmd == "show-page" || cmd == "hide-page") {
        Parsed p = parseArgs(cmd, words, 1, 1);
        int32_t index = needInt(cmd, "INDEX", p.pos[0]);
        begin();
        if (cmd == "unload-page") return report(Nimbrel_UnloadPage(index));
        if (cmd == "show-page") return report(Nimbrel_ShowPage(index));
        return report(Nimbrel_HidePage(index));
    }
    if (cmd == "browser") {
        Parsed p = parseArgs(cmd, words, 1, 2);
        if (p.pos[0] == "on") {
            if (p.pos.size() != 2) usage(cmd, "browser on needs a URL");
            begin();
            return report(Nimbrel_SetBrowserEnabled(true, p.pos[1].c_str()));
        }
        if (p.pos[0] == "off") {
            // The library refuses a missing address even when switching off.
            std::string url = p.pos.size() == 2 ? p.pos[1] : "";
            begin();
            return report(Nimbrel_SetBrowserEnabled(false, url.c_str()));
        }
        usage(cmd, "expected on or off, not " + p.pos[0]);
    }
    if (cmd == "browser-url") {
        Parsed p = parseArgs(cmd, words, 1, 1);
        begin();
        return report(Nimbrel_SetBrowserUrl(p.pos[0].c_str()));
    }
    if (cmd == "key") {
        Parsed p = parseArgs(cmd, words, 1, 1, {"type", "modifiers", "index"});
        uint32_t code = needUint(cmd, "CODE", p.pos[0]);
        int32_t index = p.opt.count("index") ? needInt(cmd, "--index", p.opt["index"]) : 0;
        uint32_t type = optUint(cmd, p, "type");
        uint32_t modifiers = optUint(cmd, p, "modifiers");
        begin();
        return report(Nimbrel_SendKeyCode(type, code, modifiers, index));
    }
    if (cmd == "mouse") {
        Parsed p = parseArgs(cmd, words, 2, 2, {"type", "button", "axis", "modifiers", "index"});
        uint32_t x = needUint(cmd, "X", p.pos[0]);
        uint32_t y = needUint(cmd, "Y", p.pos[1]);
        int32_t index = p.opt.count("index") ? needInt(cmd, "--index", p.opt["index"]) : 0;
        uint32_t type = optUint(cmd, p, "type");
        uint32_t button = optUint(cmd, p, "button");
        uint32_t axis = optUint(cmd, p, "axis");
        uint32_t modifiers = optUint(cmd, p, "modifiers");
        begin();
        return report(Nimbrel_SendMouseCode(type, button, x, y, axis, modifiers, index));
    }
    if (cmd == "message") {
        Parsed p = parseArgs(cmd, words, 2, 2);
        int32_t index = needInt(cmd, "INDEX", p.pos[0]);
        begin();
        return report(Nimbrel_SendMessage(index, p.pos[1].c_str()));
    }
    if (cmd == "command") {
        Parsed p = parseArgs(cmd, words, 1, 2);
        int32_t code = needCode(cmd, CodeKind::Command, p.pos[0]);
        std::string args = p.pos.size() == 2 ? p.pos[1] : "";
        begin();
        return report(
            Nimbrel_SendCommand(static_cast<EN_NIMBREL_COMMAND_TYPE>(code), args.c_str()));
    }
    if (cmd == "query") {
        Parsed p = parseArgs(cmd, words, 1, 1);
        int32_t code = needCode(cmd, CodeKind::Query, p.pos[0]);
        char answer[512] = {};
        begin();
        int32_t result =
            Nimbrel_SendQuery(static_cast<EN_NIMBREL_QUERY_TYPE>(code), sizeof answer, answer);
        if (result != 0) return report(result);
        line("query: " + codeName(CodeKind::Query, code) + " = " + quote(answer));
        return kExitOk;
    }
    if (cmd == "launch") {
        Parsed p = parseArgs(cmd, words, 1, 6);
        if (p.pos.size() != 1 && p.pos.size() < 5) usage(cmd, "give all of X Y W H or none");
        int x = 0, y = 0, w = 1920, h = 1080, state = 0;
        if (p.pos.size() >= 5) {
            x = needInt(cmd, "X", p.pos[1]);
            y = needInt(cmd, "Y", p.pos[2]);
            w = needInt(cmd, "W", p.pos[3]);
            h = needInt(cmd, "H", p.pos[4]);
        }
        if (p.pos.size() == 6) state = needInt(cmd, "STATE", p.pos[5]);
        std::vector<char> url(p.pos[0].begin(), p.pos[0].end());
        url.push_back('\0');
        begin();
        int32_t result = Nimbrel_LaunchBrowser(x, y, w, h, url.data(), state);
        switch (result) {
            case 0:
                line("launch: launched (0)");
                return kExitOk;
            case 10:
                line("launch: another application runs (10)");
                return kExitRefused;
            case 13:
                line("launch: already running (13)");
                return kExitRefused;
            case -1:
                line("launch: no service (-1)");
                return kExitNoService;
            default:
                line("launch: result " + std::to_string(result));
                return kExitRefused;
        }
    }
    if (cmd == "exit-browser") {
        Parsed p = parseArgs(cmd, words, 0, 1);
        std::string context = p.pos.empty() ? "" : p.pos[0];
        begin();
        return report(Nimbrel_ExitBrowser(context.c_str()));
    }
    if (cmd == "state") {
        Parsed p = parseArgs(cmd, words, 1, 1);
        int32_t state = needCode(cmd, CodeKind::State, p.pos[0]);
        begin();
        return report(Nimbrel_ChangeStateTo(state));
    }
    if (cmd == "hotkeys") {
        Parsed p = parseArgs(cmd, words, 1, 10000);
        std::vector<uint32_t> keys;
        for (const std::string& k : p.pos) keys.push_back(needUint(cmd, "KEY", k));
        begin();
        int32_t result = Nimbrel_RegisterHotkeySet(static_cast<int32_t>(keys.size()), keys.data());
        if (result == 2) {
            line("hotkeys: key list too long (2)");
            return kExitRefused;
        }
        return report(result);
    }
    if (cmd == "reinit") {
        parseArgs(cmd, words, 0, 0);
        begin();
        Nimbrel_ReInit();
        line("reinit: shared client dropped");
        return kExitOk;
    }
    if (cmd == "listen") {
        return listen(words);
    }
    if (cmd == "shell") {
        if (inShell) usage(cmd, "already in a shell");
        parseArgs(cmd, words, 0, 0);
        return kExitUsage;  // main runs the shell itself, on standard input
    }
    throw UsageError("unknown command " + cmd);
}

int Ctl::listen(const std::vector<std::string>& words) {
    const std::string cmd = "listen";
    Parsed p = parseArgs(cmd, words, 0, 0, {"count", "timeout"});
    std::optional<uint64_t> count;
    std::optional<double> timeout;
    if (p.opt.count("count")) {
        uint32_t n = needUint(cmd, "--count", p.opt["count"]);
        if (n == 0) usage(cmd, "--count must be at least 1");
        count = n;
    }
    if (p.opt.count("timeout")) {
        const std::string& text = p.opt["timeout"];
        char* end = nullptr;
        double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e6) {
            usage(cmd, "--timeout is not a positive number of seconds: " + text);
        }
        timeout = seconds;
    }

    uint64_t start;
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        start = mDeliveries;
    }
    // The service calls back only clients that are connected; a query that
    // changes nothing makes the shared client ready.
    char answer[64] = {};
    begin();
    if (Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, sizeof answer, answer) == -1) {
        line("listen: no service");
        return kExitNoService;
    }
    line("listen: listening");

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout.value_or(0)));
    uint64_t received = 0;
    bool reached = false;
    {
        std::unique_lock<std::mutex> lock(mCountMutex);
        auto done = [&] { return count && mDeliveries - start >= *count; };
        if (timeout) {
            reached = mArrived.wait_until(lock, deadline, done);
        } else {
            mArrived.wait(lock, [&] { return done(); });
            reached = true;
        }
        received = mDeliveries - start;
    }
    if (count && !reached) {
        line("listen: timed out, " + std::to_string(received) + " of " + std::to_string(*count) +
             " received");
        return kExitTimeout;
    }
    line("listen: " + std::to_string(received) + " received");
    return kExitOk;
}

}  // namespace nimbrelctl
