// nimbrelctl's logic: runs the commands of its table on a backend, prints
// events and messages as they arrive, and runs a shell of such commands one
// per line on the process's one shared client.
#ifndef NIMBRELCTL_CTL_H
#define NIMBRELCTL_CTL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "Args.h"
#include "Backend.h"

namespace nimbrelctl {

// Exit statuses, also what each command returns.
enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,    // the library or the service said no
    kExitUsage = 2,      // bad arguments
    kExitNoService = 3,  // no connected client could be made
    kExitTimeout = 4,    // listen ended before its count
    kExitNoAnswer = 5,   // a call got no answer within --timeout
};

class Ctl {
public:
    Ctl(Backend& backend, std::ostream& out, std::ostream& err);
    ~Ctl();
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;

    // Runs once, just before the first library call: arguments are checked
    // before any binder work starts.
    void setBeforeFirstCall(std::function<void()> hook) { mBeforeFirstCall = std::move(hook); }
    // Registers the callbacks that print what arrives (one Ctl at a time).
    void installCallbacks();
    // One command from the command line; the exit status.
    int run(const std::vector<std::string>& words);
    // Commands one per line until the end of `in` or "quit"; always 0.
    int shell(std::istream& in);
    // Before the process ends: a client that was made is disconnected, so
    // the service hears that it left rather than that it died.
    void leave();
    // After each command, a line on what the service sent back during it.
    void setVerbose(bool on) { mVerbose = on; }

    // What the callbacks do; public so that they can be driven directly.
    int32_t onEvent(int32_t evtType, int32_t index);
    int32_t onMessage(int32_t evtType, const char* msg);

    // For the commands' handlers. nimbrel() runs the first-call hook.
    Backend& nimbrel();
    void line(const std::string& text);
    // The line and exit status of a command's 0 / 1 / -1 / other result.
    int report(const std::string& cmd, int32_t result);
    bool inShell() const { return mInShell; }
    int listen(const Args& args);
    // The line on standard error that says the hub is missing, and what to
    // do, when it is: after a "no service".
    void hintNoHub();
    std::string noHubText() const;

private:
    int dispatch(const std::vector<std::string>& words);
    void delivered();
    void errLine(const std::string& text);

    Backend& mBackend;
    std::ostream& mOut;
    std::ostream& mErr;
    std::mutex mOutMutex;
    std::mutex mCountMutex;
    std::condition_variable mArrived;
    uint64_t mDeliveries = 0;
    bool mInShell = false;
    bool mVerbose = false;
    bool mUsed = false;  // the library was called
    std::function<void()> mBeforeFirstCall;
};

}  // namespace nimbrelctl

#endif
