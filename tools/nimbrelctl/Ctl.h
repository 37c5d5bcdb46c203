// nimbrelctl's logic: one subcommand per Nimbrel_* function, a listener that
// prints events and messages as they arrive, and a shell that runs such
// commands one per line on the process's one shared client.
#ifndef NIMBRELCTL_CTL_H
#define NIMBRELCTL_CTL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrelctl {

// Exit statuses, also what each command returns.
enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,    // the library or the service said no
    kExitUsage = 2,      // bad arguments
    kExitNoService = 3,  // no connected client could be made
    kExitTimeout = 4,    // listen ended before its count
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

extern const char kUsage[];

// Words of a shell line: blanks separate, '...' and "..." group, and a
// backslash inside "..." or outside quotes takes the next character as is.
std::vector<std::string> splitWords(const std::string& line);

class Ctl {
public:
    Ctl(std::ostream& out, std::ostream& err);
    ~Ctl();
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;

    // Runs once, just before the first library call: arguments are checked
    // before any binder work starts.
    void setBeforeFirstCall(std::function<void()> hook) { mBeforeFirstCall = std::move(hook); }
    // Registers the C callbacks that print what arrives (one Ctl at a time).
    void installCallbacks();
    // One command from the command line; the exit status.
    int run(const std::vector<std::string>& words);
    // Commands one per line until the end of `in` or "quit"; always 0.
    int shell(std::istream& in);

    // What the callbacks do; public so that they can be driven directly.
    int32_t onEvent(int32_t evtType, int32_t index);
    int32_t onMessage(int32_t evtType, const char* msg);

private:
    int dispatch(const std::vector<std::string>& words, bool inShell);
    int listen(const std::vector<std::string>& args);
    void line(const std::string& text);
    void begin();

    std::ostream& mOut;
    std::ostream& mErr;
    std::mutex mOutMutex;
    std::mutex mCountMutex;
    std::condition_variable mArrived;
    uint64_t mDeliveries = 0;
    std::function<void()> mBeforeFirstCall;
};

}  // namespace nimbrelctl

#endif
