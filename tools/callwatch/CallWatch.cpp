#include "CallWatch.h"

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include "Os.h"
#include "Protocol.h"

namespace nimbrel_tools {

namespace {

std::mutex sActiveMutex;
CallWatch* sActive = nullptr;

std::string secondsText(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// The state letter of /proc/PID/stat in words, for the few that explain a wait.
std::string processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return "gone";
    // The name in parentheses may hold anything; the state follows its last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return "";
    switch (text[close + 2]) {
        case 'T':
            return "stopped";
        case 't':
            return "stopped by a debugger";
        case 'D':
            return "in an uninterruptible wait";
        case 'Z':
            return "a zombie";
        default:
            return "";
    }
}

}  // namespace

std::optional<double> parseTimeout(const std::string& text) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e6)
        return std::nullopt;
    return seconds;
}

pid_t servicePid(const std::string& name) {
    android::sp<android::IBinder> sm = android::ProcessState::self()->getContextObject(nullptr);
    if (sm == nullptr)
        return 0;
    android::Parcel data, reply;
    data.writeInterfaceToken(android::String16(hostbinder::kServiceManagerDescriptor));
    data.writeString16(android::String16(name.c_str()));
    if (sm->transact(hostbinder::SM_SERVICE_PID, data, &reply) != android::NO_ERROR)
        return 0;
    int32_t pid = 0;
    return reply.readInt32(&pid) == android::NO_ERROR && pid > 0 ? pid : 0;
}

pid_t hubPid() {
    int fd = hostbinder::os::connectUnix(hostbinder::os::hubSocketPath(), 200);
    if (fd < 0)
        return 0;
    pid_t pid = 0;
    uid_t uid = 0;
    if (hostbinder::os::peerCredentials(fd, &pid, &uid) != 0)
        pid = 0;
    ::close(fd);
    return pid;
}

namespace {

// The lookup's answer within `bound`; empty when it did not come. A lookup
// that blocks as the call does is left behind; the process ends with it.
std::optional<pid_t> lookupWithin(pid_t (*lookup)(const std::string&), const std::string& name,
                                  std::chrono::milliseconds bound) {
    auto found = std::make_shared<std::promise<pid_t>>();
    std::future<pid_t> pid = found->get_future();
    std::thread([found, lookup, name] { found->set_value(lookup(name)); }).detach();
    if (pid.wait_for(bound) != std::future_status::ready)
        return std::nullopt;
    return pid.get();
}

std::string withPid(const std::string& who, pid_t pid) {
    if (pid <= 0)
        return who + " (pid unknown)";
    std::string state = processState(pid);
    return who + " (pid " + std::to_string(pid) + (state.empty() ? "" : ", " + state) + ")";
}

}  // namespace

std::string describeHub() {
    const char* device = std::getenv("HOSTBINDER_DEVICE");
    if (device != nullptr && *device != '\0') {
        return std::string("the context manager on ") + device;
    }
    return withPid("the hub at " + hostbinder::os::hubSocketPath(), hubPid());
}

std::string describeService(const std::string& name) {
    std::optional<pid_t> pid = lookupWithin([](const std::string& n) { return servicePid(n); },
                                            name, std::chrono::milliseconds(500));
    if (!pid)
        return describeHub() + ", which does not answer";
    if (*pid == 0)
        return name + " (not published)";
    return withPid(name, *pid);
}

CallWatch::CallWatch(std::string tool, double timeoutSeconds, int exitCode, FILE* err)
    : mTool(std::move(tool)), mTimeoutSeconds(timeoutSeconds), mExitCode(exitCode), mErr(err) {
    mThread = std::thread([this] { loop(); });
}

CallWatch::~CallWatch() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    mThread.join();
}

void CallWatch::begin(const std::string& what, std::function<std::string()> whom) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCall;
        mArmed = true;
        mWhat = what;
        mWhom = std::move(whom);
        mStarted = std::chrono::steady_clock::now();
    }
    mChanged.notify_all();
}

void CallWatch::end() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmed = false;
    }
    mChanged.notify_all();
}

void CallWatch::loop() {
    using Clock = std::chrono::steady_clock;
    auto after = [](Clock::time_point from, double seconds) {
        return from +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [&] { return mStopping || mArmed; });
        if (mStopping)
            return;
        const uint64_t call = mCall;
        auto same = [&] { return mStopping || !mArmed || mCall != call; };
        const bool deadline = mTimeoutSeconds > 0;
        const double notice =
            deadline && mTimeoutSeconds < mNoticeSeconds ? mTimeoutSeconds : mNoticeSeconds;
        if (mChanged.wait_until(lock, after(mStarted, notice), same))
            continue;

        std::function<std::string()> whom = mWhom;
        const std::string what = mWhat;
        lock.unlock();
        const std::string waitee = whom ? whom() : std::string("the call");
        lock.lock();
        if (same())
            continue;
        if (!deadline || mTimeoutSeconds > notice) {
            std::fprintf(mErr, "%s: %s: waiting for %s for %s s%s\n", mTool.c_str(), what.c_str(),
                         waitee.c_str(), secondsText(notice).c_str(),
                         deadline
                             ? (", giving up at " + secondsText(mTimeoutSeconds) + " s").c_str()
                             : " (no --timeout)");
            std::fflush(mErr);
            if (!deadline) {
                mChanged.wait(lock, same);
                continue;
            }
            if (mChanged.wait_until(lock, after(mStarted, mTimeoutSeconds), same))
                continue;
        }
        std::fprintf(mErr, "%s: %s: no answer from %s within %s s (--timeout); gave up\n",
                     mTool.c_str(), what.c_str(), waitee.c_str(),
                     secondsText(mTimeoutSeconds).c_str());
        std::fflush(mErr);
        if (mOnDeadline) {
            mOnDeadline();
            mArmed = false;
            continue;
        }
        std::fflush(stdout);
        _exit(mExitCode);
    }
}

CallWatch* activeCallWatch() {
    std::lock_guard<std::mutex> lock(sActiveMutex);
    return sActive;
}

void setActiveCallWatch(CallWatch* watch) {
    std::lock_guard<std::mutex> lock(sActiveMutex);
    sActive = watch;
}

WatchedCall::WatchedCall(const std::string& what, std::function<std::string()> whom)
    : mWatch(activeCallWatch()) {
    if (mWatch != nullptr)
        mWatch->begin(what, std::move(whom));
}

WatchedCall::~WatchedCall() {
    if (mWatch != nullptr)
        mWatch->end();
}

}  // namespace nimbrel_tools
