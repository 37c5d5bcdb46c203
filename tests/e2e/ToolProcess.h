// Running the command-line tools as real processes: to their end with their
// output captured, or alive with a pipe to their standard input and their
// lines read as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel_e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct RunResult {
    std::optional<int> status;  // wait status; empty when it had to be killed
    std::string out;
    std::string err;
    // The exit code, or -1 when it did not exit normally in time.
    int exitCode() const;
    std::vector<std::string> outLines() const;
    std::vector<std::string> errLines() const;
};

// Runs `program` with standard input from /dev/null; kills it after `timeout`.
RunResult runTool(const std::string& program, const std::vector<std::string>& args,
                  Millis timeout = 30000ms, const std::map<std::string, std::string>& env = {});

class ToolProcess {
public:
    // Standard error goes to the same lines as standard output.
    static std::unique_ptr<ToolProcess> start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env = {});
    ~ToolProcess();  // SIGKILL and reap, when still running
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return mPid; }
    bool writeLine(const std::string& line);
    void closeInput();

    // Waits for a line after the cursor that `match` accepts and moves the
    // cursor past it.
    bool waitFor(const std::function<bool(const std::string&)>& match, Millis timeout = 10000ms);
    // A line equal to `line` but for the time of a service's line.
    bool waitForLine(const std::string& line, Millis timeout = 10000ms);
    // Where the next waitFor starts looking.
    size_t cursor() const { return mCursor; }
    // Every line so far, after reading what is pending.
    const std::vector<std::string>& lines();
    std::string transcript();

    void kill(int sig);
    std::optional<int> wait(Millis timeout = 10000ms);
    bool exitedWith(int code, Millis timeout = 10000ms);

private:
    ToolProcess() = default;
    // Reads what is there, waiting up to `timeout` for something; false at EOF.
    bool pump(Millis timeout);

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mPartial;
    std::vector<std::string> mLines;
    size_t mCursor = 0;
    std::optional<int> mStatus;
};

// The simulator's line without the fields that vary from run to run
// (client ids, process ids and the time).
std::string withoutIds(const std::string& line);

std::vector<std::string> splitLines(const std::string& text);

}  // namespace nimbrel_e2e
