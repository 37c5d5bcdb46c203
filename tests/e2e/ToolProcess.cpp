/*
 * Runs command-line tools as child processes and hands their output back as lines. One path sends
 * the output to temporary files, waits for the exit and reads the files whole; the other keeps
 * pipes open so a test can talk to a live tool. There pump moves bytes from the pipe through
 * mPartial into mLines, and waitFor searches those lines from mCursor on. mStatus holds the wait
 * status once the child is reaped, and signals and further waits depend on it being empty.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "MultiProcess.h"

namespace nimbrel_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// `program` with `args` and `env` laid over this process's environment; in
// the child, `wire` sets up the standard descriptors.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::function<void()>& wire) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return nimbrel_test::spawnProcess(argv, nimbrel_test::Environment(env.begin(), env.end()),
                                      wire);
}

// Polls waitpid with WNOHANG, since a blocking waitpid has no timeout. The result stays empty both
// when time runs out and when waitpid fails, for instance because the child was already reaped.
std::optional<int> waitPid(pid_t pid, Millis timeout) {
    std::optional<int> result;
    nimbrel_test::waitUntil(
        [&] {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) result = status;
            // An interrupted call is tried again; another error ends the wait at once, because
            // repeating it would only use up the timeout.
            return r == pid || (r < 0 && errno != EINTR);
        },
        timeout);
    return result;
}

}  // namespace

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

int RunResult::exitCode() const {
    // The field holds the raw wait status, not the code: on Linux exit(3) is stored as 768. Real
    // codes are 0 to 255, so -1 cannot be taken for one.
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

std::vector<std::string> RunResult::outLines() const { return splitLines(out); }
std::vector<std::string> RunResult::errLines() const { return splitLines(err); }

RunResult runTool(const std::string& program, const std::vector<std::string>& args,
                  Millis timeout, const std::map<std::string, std::string>& env) {
    nimbrel_test::TempDir dir;
    std::string outPath = dir.path() + "/out";
    std::string errPath = dir.path() + "/err";
    // Files take any amount of output without a reader, so a tool that writes more than a pipe
    // holds does not block while this process only waits for its exit.
    pid_t pid = spawn(program, args, env, [&] {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
    });
    RunResult result;
    if (pid < 0) return result;
    result.status = waitPid(pid, timeout);
    if (!result.status) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child but drops its status, so exitCode() gives -1. What it wrote
        // before the kill is still read below.
        waitPid(pid, 5000ms);
    }
    result.out = nimbrel_test::readFile(outPath);
    result.err = nimbrel_test::readFile(errPath);
    return result;
}

std::unique_ptr<ToolProcess> ToolProcess::start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    // The dup2 copies lose the close-on-exec flag and survive into the tool, while the original
    // pipe ends close at exec. With the parent's copies of the child's ends closed too, each side
    // can see the other's end of file.
    pid_t pid = spawn(program, args, env, [&] {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
    });
    ::close(in[0]);
    ::close(out[1]);
    std::unique_ptr<ToolProcess> process(new ToolProcess());
    process->mPid = pid;
    process->mIn = in[1];
    process->mOut = out[0];
    // A peer that went away must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return process;
}

ToolProcess::~ToolProcess() {
    // A set mStatus means the child was reaped and its pid may belong to another process by now.
    if (mPid > 0 && !mStatus) {
        ::kill(mPid, SIGKILL);
        waitPid(mPid, 5000ms);
    }
    closeInput();
    if (mOut >= 0) ::close(mOut);
}

bool ToolProcess::writeLine(const std::string& line) {
    if (mIn < 0) return false;
    std::string data = line + "\n";
    size_t done = 0;
    // A pipe may take only part of the data, so the rest is sent from `done` on. With SIGPIPE
    // ignored, a reader that has gone shows up as a failed write and false.
    while (done < data.size()) {
        ssize_t n = ::write(mIn, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ToolProcess::closeInput() {
    if (mIn >= 0) ::close(mIn);
    mIn = -1;
}

// True also covers a timeout and an interrupted call, so it does not promise a new line.
bool ToolProcess::pump(Millis timeout) {
    if (mOut < 0) return false;
    pollfd pfd{mOut, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[4096];
    ssize_t n = ::read(mOut, buf, sizeof buf);
    if (n < 0) return errno == EINTR;
    if (n == 0) {
        // Output that ends without a newline still counts as a last line.
        if (!mPartial.empty()) mLines.push_back(mPartial);
        mPartial.clear();
        ::close(mOut);
        mOut = -1;
        return false;
    }
    mPartial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read can end anywhere: "ab\ncd" adds the line "ab" and leaves "cd" for the next read to
    // complete.
    while ((nl = mPartial.find('\n')) != std::string::npos) {
        mLines.push_back(mPartial.substr(0, nl));
        mPartial.erase(0, nl + 1);
    }
    return true;
}

bool ToolProcess::waitFor(const std::function<bool(const std::string&)>& match, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Rejected lines are passed for good: a later wait does not see them again.
        for (; mCursor < mLines.size(); ++mCursor) {
            if (match(mLines[mCursor])) {
                ++mCursor;
                return true;
            }
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (!pump(std::min(left, Millis(50))) && mOut < 0) {
            // At the end of the output only what is already there can match.
            for (; mCursor < mLines.size(); ++mCursor) {
                if (match(mLines[mCursor])) {
                    ++mCursor;
                    return true;
                }
            }
            return false;
        }
    }
}

bool ToolProcess::waitForLine(const std::string& line, Millis timeout) {
    static const std::regex time(R"re( time="[^"]*"|,"time":"[^"]*")re");
    // The time is cut from the received line only, so `line` has to be given without one.
    return waitFor([&](const std::string& l) { return std::regex_replace(l, time, "") == line; },
                   timeout);
}

const std::vector<std::string>& ToolProcess::lines() {
    while (mOut >= 0) {
        pollfd pfd{mOut, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) break;
        // The reference returned below is to the live vector, which later reads extend.
        if (!pump(Millis(0))) break;
    }
    return mLines;
}

std::string ToolProcess::transcript() {
    std::string text;
    for (const auto& l : lines()) text += l + "\n";
    return text;
}

void ToolProcess::kill(int sig) {
    if (mPid > 0 && !mStatus) ::kill(mPid, sig);
}

std::optional<int> ToolProcess::wait(Millis timeout) {
    // A timeout leaves mStatus empty, so the caller may wait again; once set, it is returned
    // without another waitpid.
    if (!mStatus && mPid > 0) mStatus = waitPid(mPid, timeout);
    return mStatus;
}

bool ToolProcess::exitedWith(int code, Millis timeout) {
    auto status = wait(timeout);
    // A child ended by a signal matches no code.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string withoutIds(const std::string& line) {
    // The blank before each field goes with it: `call LoadPage client=3 index=1` becomes `call
    // LoadPage index=1`. The JSON pattern takes the comma before the field in the same way.
    static const std::regex ids(R"re( (client|pid)=\d+| time="[^"]*")re");
    static const std::regex jsonIds(R"re(,"(client|pid)":\d+|,"time":"[^"]*")re");
    return std::regex_replace(std::regex_replace(line, ids, ""), jsonIds, "");
}

}  // namespace nimbrel_e2e
