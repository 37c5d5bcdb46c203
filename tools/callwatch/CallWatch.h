// A deadline on a tool's blocking calls. A binder call has none: into a
// stopped or hung service it waits for good. The tools watch each call from
// a thread of their own: after a couple of seconds one line on standard
// error says whom the call waits for, and at the deadline one line says what
// it gave up on and the process ends. The library's calls are left as the
// framework makes them.
#ifndef NIMBREL_TOOLS_CALLWATCH_H
#define NIMBREL_TOOLS_CALLWATCH_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nimbrel_tools {

// The tools' deadline when none is given, and the wait before the first word.
constexpr double kDefaultCallTimeoutSeconds = 30;
constexpr double kCallNoticeSeconds = 2;

// The value of a --timeout word: seconds, 0 for none; empty when not a number.
std::optional<double> parseTimeout(const std::string& text);

// The pid of the process that published `name`, as the hub (or the context
// manager) knows it; 0 when none or the hub does not say. It is a call
// itself, so the watch asks it from a thread it may leave behind.
pid_t servicePid(const std::string& name);
// The hub's pid, from the credentials of its socket; 0 when not known.
pid_t hubPid();

// Whom a call waits for, in words, found within about a second:
// "halvex.nimbrel (pid 4242, stopped)", "halvex.nimbrel (not published)",
// or, when the hub does not answer the lookup either, the hub with its pid.
std::string describeService(const std::string& name);
// "the hub at PATH (pid 4200, stopped)" (on the kernel's driver, the
// context manager on the device).
std::string describeHub();

class CallWatch {
public:
    // `tool` starts each line; `exitCode` is the status at the deadline;
    // `timeoutSeconds` 0 waits for good (the notice still comes).
    CallWatch(std::string tool, double timeoutSeconds, int exitCode, FILE* err = stderr);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // One call from begin to end; `whom` is asked only once the notice is due.
    void begin(const std::string& what, std::function<std::string()> whom);
    void end();

    // For tests: what happens at the deadline instead of ending the process.
    void setOnDeadline(std::function<void()> onDeadline) { mOnDeadline = std::move(onDeadline); }
    void setNoticeSeconds(double seconds) { mNoticeSeconds = seconds; }

private:
    void loop();

    const std::string mTool;
    const double mTimeoutSeconds;
    const int mExitCode;
    FILE* const mErr;
    double mNoticeSeconds = kCallNoticeSeconds;
    std::function<void()> mOnDeadline;

    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mCall = 0;  // counts begins, so a wait knows its call ended
    bool mArmed = false;
    bool mStopping = false;
    std::string mWhat;
    std::function<std::string()> mWhom;
    std::chrono::steady_clock::time_point mStarted;
    std::thread mThread;
};

// The watch of the running tool, for its calls to use; null when none.
CallWatch* activeCallWatch();
void setActiveCallWatch(CallWatch* watch);

// Begins a call on the active watch and ends it when it goes out of scope.
class WatchedCall {
public:
    WatchedCall(const std::string& what, std::function<std::string()> whom);
    ~WatchedCall();
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    CallWatch* mWatch;
};

}  // namespace nimbrel_tools

#endif
