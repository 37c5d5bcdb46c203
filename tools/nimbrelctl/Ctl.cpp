#include "Ctl.h"

#include <chrono>
#include <cstdlib>
#include <istream>
#include <optional>
#include <ostream>

#include "CodeNames.h"
#include "Commands.h"
#include "HubHint.h"
#include "Version.h"

namespace nimbrelctl {

using nimbrel_tools::CodeKind;
using nimbrel_tools::codeName;

namespace {

// The Ctl that receives callbacks; the latest installCallbacks call decides which. It is not
// owned.
Ctl* sActive = nullptr;

int32_t eventTrampoline(int32_t evtType, int32_t index) {
    return sActive ? sActive->onEvent(evtType, index) : -1;
}

int32_t messageTrampoline(int32_t evtType, const char* msg) {
    return sActive ? sActive->onMessage(evtType, msg) : -1;
}

}  // namespace

Ctl::Ctl(Backend& backend, std::ostream& out, std::ostream& err)
    : mBackend(backend), mOut(out), mErr(err) {}

// Only the active Ctl unregisters, so destroying one that was never installed leaves another's
// callbacks in place. They are withdrawn before the pointer is cleared.
Ctl::~Ctl() {
    if (sActive == this) {
        mBackend.setCallbacks(nullptr, nullptr);
        sActive = nullptr;
    }
}

// Handlers must reach the backend through here, or the hook would not run and leave would not know
// that there is a client to drop.
Backend& Ctl::nimbrel() {
    mUsed = true;
    if (mBeforeFirstCall) {
        // Moved out and cleared before it runs, so a hook that itself calls nimbrel() does not
        // start again. The explicit nullptr is needed because a moved-from std::function has an
        // unspecified state.
        auto hook = std::move(mBeforeFirstCall);
        mBeforeFirstCall = nullptr;
        hook();
    }
    return mBackend;
}

void Ctl::installCallbacks() {
    // Set before registering, so a callback that arrives at once already finds its target.
    sActive = this;
    mBackend.setCallbacks(eventTrampoline, messageTrampoline);
}

// Holds the lock for the whole line so that output from several threads does not mix, and flushes
// so that a reader on a pipe sees it immediately.
void Ctl::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mOutMutex);
    mOut << text << '\n';
    mOut.flush();
}

void Ctl::errLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(mOutMutex);
    mErr << "nimbrelctl: " << text << '\n';
    mErr.flush();
}

std::string Ctl::noHubText() const { return nimbrel_tools::noHubText(); }

// Prints nothing when the hub answers: then only the service is missing, and the command's own
// line has said so.
void Ctl::hintNoHub() {
    if (!mBackend.hubAnswers()) errLine(noHubText());
}

// Without an earlier use there is nothing to disconnect, and a command refused for its arguments
// makes no library call here.
void Ctl::leave() {
    if (mUsed) mBackend.reInit();
}

void Ctl::delivered() {
    {
        // The increment has to happen under the mutex listen waits with; otherwise it could fall
        // between that wait's test and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(mCountMutex);
        ++mDeliveries;
    }
    mArrived.notify_all();
}

int32_t Ctl::onEvent(int32_t evtType, int32_t index) {
    // Printed before it is counted, so the event's line is out before listen can wake and print
    // its total.
    line("event " + codeName(CodeKind::Event, evtType) + " index=" + std::to_string(index));
    delivered();
    return 0;
}

int32_t Ctl::onMessage(int32_t evtType, const char* msg) {
    // A null message prints as empty text, since appending a null pointer to a string is
    // undefined.
    line("message " + codeName(CodeKind::Event, evtType) + " " + (msg ? msg : ""));
    delivered();
    return 0;
}

// Results other than 0, 1 and -1 are shown as numbers and share the exit status of a refusal.
int Ctl::report(const std::string& cmd, int32_t result) {
    switch (result) {
        case 0:
            line(cmd + ": done");
            return kExitOk;
        case 1:
            line(cmd + ": refused");
            return kExitRefused;
        case -1:
            line(cmd + ": no service");
            hintNoHub();
            return kExitNoService;
        default:
            line(cmd + ": result " + std::to_string(result));
            return kExitRefused;
    }
}

int Ctl::run(const std::vector<std::string>& words) {
    try {
        return dispatch(words);
    } catch (const UsageError& e) {
        errLine(e.what());
        return kExitUsage;
    }
}

// A bad line is reported on standard output among the results, where run would use standard error,
// and reading goes on. Exit statuses of the commands are dropped.
int Ctl::shell(std::istream& in) {
    mInShell = true;
    std::string text;
    while (std::getline(in, text)) {
        try {
            // A NUL would cut the text short where it reaches the library.
            if (text.find('\0') != std::string::npos) throw UsageError("the line holds a NUL byte; refused");
            std::vector<std::string> words = splitWords(text);
            // words[0][0] is valid even for an empty first word, because a std::string yields a
            // NUL at its end.
            if (words.empty() || words[0][0] == '#') continue;
            if (words[0] == "quit" || words[0] == "exit") break;
            dispatch(words);
        } catch (const UsageError& e) {
            line(std::string("error: ") + e.what());
        }
    }
    mInShell = false;
    return kExitOk;
}

int Ctl::dispatch(const std::vector<std::string>& words) {
    if (words.empty()) throw UsageError("no command given");
    const std::string& name = words[0];
    if (name == "help" || name == "--help" || name == "-h") {
        std::lock_guard<std::mutex> lock(mOutMutex);
        mOut << usageText();
        mOut.flush();
        return kExitOk;
    }
    if (name == "--version") {
        std::lock_guard<std::mutex> lock(mOutMutex);
        mOut << nimbrel_tools::versionText("nimbrelctl");
        mOut.flush();
        return kExitOk;
    }
    const Command* command = findCommand(name);
    // Options come before the command; a misspelt one is not a command.
    if (command == nullptr && name.size() > 1 && name[0] == '-') {
        throw UsageError("unknown option " + name + " (try --help)");
    }
    if (command == nullptr) throw UsageError("unknown command " + name + " (try --help)");
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--help" || words[i] == "-h") {
            std::lock_guard<std::mutex> lock(mOutMutex);
            mOut << commandHelp(*command);
            mOut.flush();
            return kExitOk;
        }
    }
    Args args(command->spec, words);
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        before = mDeliveries;
    }
    int code = command->run(*this, args);
    if (mVerbose && name != "listen") {
        uint64_t sent;
        {
            std::lock_guard<std::mutex> lock(mCountMutex);
            sent = mDeliveries - before;
        }
        // Events caused by a call reach us before its reply, so they are
        // counted by now. A call without a reply value tells nothing more:
        // what the service made of it is in the service's own log.
        line("verbose: " + name + ": the service sent " +
             (sent == 0 ? std::string("nothing back")
                        : std::to_string(sent) + (sent == 1 ? " event or message" : " events or messages")) +
             " during the call");
    }
    return code;
}

// Ends at the count, at the timeout, or, with neither given, only when the process is stopped.
int Ctl::listen(const Args& args) {
    std::optional<uint64_t> count;
    std::optional<double> timeout;
    if (args.has("count")) {
        uint32_t n = args.uint32Opt("count", 0);
        if (n == 0) args.fail("--count must be at least 1");
        count = n;
    }
    if (auto text = args.opt("timeout")) {
        char* end = nullptr;
        double seconds = std::strtod(text->c_str(), &end);
        // Zero is refused here, unlike in wait-for-service; the negated comparison also catches
        // NaN.
        if (text->empty() || *end != '\0' || !(seconds > 0) || seconds > 1e6) {
            args.fail("--timeout is not a positive number of seconds: " + *text);
        }
        timeout = seconds;
    }

    // Read before the query below, so whatever the service sends while the client connects counts
    // too.
    uint64_t start;
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        start = mDeliveries;
    }
    // The service calls back only clients that are connected; a query that
    // changes nothing makes the shared client ready.
    char answer[64] = {};
    // Only -1 ends the command. Any other result, a refusal included, is taken to mean that the
    // client is connected, and the answer itself is not used.
    if (nimbrel().sendQuery(E_NIMBREL_QUERY_STATE, sizeof answer, answer) == -1) {
        line("listen: no service");
        hintNoHub();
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
        // Without a count this stays false, so only the timeout can end the wait. With --count 3
        // and a start of 5 it turns true once the counter reaches 8.
        auto done = [&] { return count && mDeliveries - start >= *count; };
        if (timeout) {
            // Returns the condition's value at the end, so a count reached just as time runs out
            // still succeeds.
            reached = mArrived.wait_until(lock, deadline, done);
        } else {
            mArrived.wait(lock, [&] { return done(); });
            reached = true;
        }
        received = mDeliveries - start;
    }
    // Running out of time is a failure only when a count was asked for; a bare --timeout is a
    // normal way to end, with status 0. The total may exceed the count if more arrives before this
    // thread wakes.
    if (count && !reached) {
        line("listen: timed out, " + std::to_string(received) + " of " + std::to_string(*count) +
             " received");
        return kExitTimeout;
    }
    line("listen: " + std::to_string(received) + " received");
    return kExitOk;
}

}  // namespace nimbrelctl
