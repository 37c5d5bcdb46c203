#include "CApiClient.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "NimbrelClient.h"
#include "NimbrelClientInterface.h"
#include "TraceCapture.h"
#include "util_threads.h"

namespace capi_test {

namespace {

std::mutex sLogMutex;
std::vector<std::string> sLog;
std::atomic<int32_t> sCallbackResult{0};
// When set, each callback sends this text with Nimbrel_SendCommand from
// inside its handler.
std::mutex sReenterMutex;
std::string sReenterText;
bool sReenter = false;
bool sReInit = false;  // the callback resets the shared client instead
// When set, the next callback starts a thread that calls the library, and
// returns only once that thread waits to enter it (or got in anyway).
bool sHold = false;
std::thread sHeldOut;
std::atomic<pid_t> sHeldOutTid{0};
std::atomic<bool> sHeldOutDone{false};

// Digits in groups of three, as a user's locale may have them.
struct GroupedDigits : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// Whether thread `tid` of this process sleeps in a futex, as a thread
// blocked on a mutex does. The kernel's wait channel says so on any
// processor (a priority-inheritance lock sleeps in the kernel's rt_mutex);
// the system call number alone does not under qemu user-mode emulation,
// where the kernel sees the host's futex call, not the target's.
bool waitsOnALock(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string channel;
    if (std::ifstream(task + "/wchan") >> channel && (channel.find("futex") != std::string::npos ||
                                                        channel.find("rt_mutex") != std::string::npos)) {
        return true;
    }
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    return syscall >> number && number == SYS_futex;
}

void record(const std::string& entry) {
    std::lock_guard<std::mutex> lock(sLogMutex);
    sLog.push_back(entry);
}

// Runs inside a callback, with the library locked by the bridge.
void holdIfAsked() {
    {
        std::lock_guard<std::mutex> lock(sReenterMutex);
        if (!sHold) return;
        sHold = false;
    }
    sHeldOut = std::thread([] {
        sHeldOutTid = static_cast<pid_t>(syscall(SYS_gettid));
        const int32_t r = Nimbrel_SendKeyCode(9, 9, 9, 9);
        sHeldOutDone = true;
        record("the other thread's call returned " + std::to_string(r));
    });
    const bool waited = nimbrel_test::waitUntil(
        [] { return sHeldOutDone || (sHeldOutTid != 0 && waitsOnALock(sHeldOutTid)); },
        nimbrel_test::Millis(10000));
    record(sHeldOutDone ? "the other thread ran during the callback"
           : waited     ? "the other thread waits"
                        : "the other thread never came");
}

// The listener of a further client, whose events keep the binder thread
// that runs them until ReleaseHolding; it takes no lock of the library.
std::mutex sHoldingMutex;
std::condition_variable sHoldingCv;
bool sHoldingReleased = false;

class HoldingListener : public NimbrelListener {
public:
    int32_t onReceiveEvent(int32_t evtType, int32_t index) override {
        record("holding " + std::to_string(evtType) + " " + std::to_string(index));
        std::unique_lock<std::mutex> lock(sHoldingMutex);
        sHoldingCv.wait_for(lock, std::chrono::seconds(60), [] { return sHoldingReleased; });
        return 0;
    }
};

// A launch and a second thread's command, made to meet: see LaunchRace.
struct LaunchRace {
    std::thread launch;
    std::thread second;
    std::atomic<pid_t> launchTid{0};
    std::atomic<bool> secondDone{false};
    std::atomic<int32_t> launchResult{-999};
    std::atomic<int32_t> secondResult{-999};
};
LaunchRace sRace;

// Whether a thread other than the caller holds the library's lock; the probe
// runs on a thread of its own, as the recursive lock admits its owner again.
bool libraryLockTaken() {
    bool taken = false;
    std::thread probe([&taken] {
        if (s_RecursiveLock.tryLock() == android::NO_ERROR) {
            s_RecursiveLock.unlock();
        } else {
            taken = true;
        }
    });
    probe.join();
    return taken;
}

// On the launch thread, when it is about to send its command: it goes on
// once the lock is taken (by the launch itself, or by the second thread, if
// the launch let go of it since its query) or the second thread is through.
// Without this the launch thread would mostly win a free lock by chance.
void stopTheLaunchBeforeItsCommand(const std::string& line) {
    if (static_cast<pid_t>(syscall(SYS_gettid)) != sRace.launchTid ||
        line.find(" Entering. Nimbrel_SendCommand\n") == std::string::npos) {
        return;
    }
    nimbrel_test::waitUntil([] { return sRace.secondDone || libraryLockTaken(); },
                            nimbrel_test::Millis(10000));
}

void reenterIfAsked() {
    bool reInit = false;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(sReenterMutex);
        reInit = sReInit;
        sReInit = false;
        if (!reInit && !sReenter) return;
        text = sReenterText;
    }
    if (reInit) {
        record("reinit " + std::to_string(Nimbrel_ReInit()));
    } else {
        record("reenter " + std::to_string(Nimbrel_SendCommand(E_NIMBREL_COMMAND, text.c_str())));
    }
}

int32_t onEvent(int32_t evtType, int32_t index) {
    record("event " + std::to_string(evtType) + " " + std::to_string(index));
    holdIfAsked();
    reenterIfAsked();
    return sCallbackResult.load();
}

int32_t onMessage(int32_t evtType, const char* msg) {
    record("message " + std::to_string(evtType) + " " + (msg ? msg : "(null)"));
    reenterIfAsked();
    return sCallbackResult.load();
}

// Keeps decoded words alive for the duration of one call.
struct Words {
    std::vector<std::string> words;
    std::vector<std::unique_ptr<std::string>> texts;

    const std::string& at(size_t i) const {
        static const std::string kMissing;
        return i < words.size() ? words[i] : kMissing;
    }
    long long num(size_t i) const { return std::strtoll(at(i).c_str(), nullptr, 0); }
    uint32_t u32(size_t i) const { return static_cast<uint32_t>(std::strtoull(at(i).c_str(), nullptr, 0)); }
    int32_t i32(size_t i) const { return static_cast<int32_t>(num(i)); }
    char* text(size_t i) {
        if (at(i) == "NULL") return nullptr;
        texts.push_back(std::make_unique<std::string>(at(i) == "EMPTY" ? "" : at(i)));
        return texts.back()->data();
    }
};

std::unique_ptr<nimbrel_test::StdoutCapture> sCapture;

// One request; the answer line.
std::string serve(Words& w) {
    const std::string& op = w.at(0);
    auto result = [](int32_t r) { return std::to_string(r); };
    if (op == "ReInit") return result(Nimbrel_ReInit());
    if (op == "IsServiceAvailable") return result(Nimbrel_IsServiceAvailable());
    if (op == "RegisterCallbacks") {
        return result(Nimbrel_RegisterOnReceiveEvent(onEvent)) + " " +
               result(Nimbrel_RegisterOnReceiveMessage(onMessage));
    }
    if (op == "UnregisterEvent") return result(Nimbrel_RegisterOnReceiveEvent(nullptr));
    if (op == "UnregisterMessage") return result(Nimbrel_RegisterOnReceiveMessage(nullptr));
    if (op == "CallbackResult") {
        sCallbackResult = w.i32(1);
        return "ok";
    }
    if (op == "CallbackReenter") {
        std::lock_guard<std::mutex> lock(sReenterMutex);
        sReenter = true;
        sReenterText = w.at(1);
        return "ok";
    }
    if (op == "CallbackHold") {
        std::lock_guard<std::mutex> lock(sReenterMutex);
        sHold = true;
        return "ok";
    }
    if (op == "JoinHeld") {
        if (sHeldOut.joinable()) sHeldOut.join();
        return "ok";
    }
    if (op == "GroupDigits") {
        std::locale::global(std::locale(std::locale::classic(), new GroupedDigits));
        return "ok";
    }
    if (op == "Traces") {
        // A count, then one line each, newlines escaped.
        std::vector<std::string> traces = nimbrel_test::takeTraces();
        std::string out = std::to_string(traces.size());
        for (const auto& t : traces) out += "\n" + nimbrel_test::escapeLine(t);
        return out;
    }
    if (op == "CallbackReInit") {
        // The next callback calls Nimbrel_ReInit from inside its handler.
        std::lock_guard<std::mutex> lock(sReenterMutex);
        sReInit = true;
        return "ok";
    }
    if (op == "Log") {
        std::lock_guard<std::mutex> lock(sLogMutex);
        std::string out = std::to_string(sLog.size());
        for (const auto& entry : sLog) out += "\n" + entry;
        return out;
    }
    if (op == "Capture") {
        sCapture = std::make_unique<nimbrel_test::StdoutCapture>();
        return "ok";
    }
    if (op == "Captured") {
        std::string text = sCapture ? sCapture->text() : "";
        sCapture.reset();
        return nimbrel_test::escapeLine(text);
    }
    if (op == "OtherClientConnect") {
        // A NimbrelClient of the process beside the shared one, kept for the
        // life of the peer; answers its connect() status.
        static std::vector<android::sp<NimbrelClient>> others;
        others.push_back(new NimbrelClient());
        return result(static_cast<int32_t>(others.back()->connect()));
    }
    if (op == "OtherClientHolding") {
        // As OtherClientConnect, with the holding listener.
        static std::vector<android::sp<NimbrelClient>> holding;
        holding.push_back(new NimbrelClient());
        holding.back()->setListener(new HoldingListener());
        return result(static_cast<int32_t>(holding.back()->connect()));
    }
    if (op == "KeepServiceBinder") {
        // Another part of the process holds the service's binder, so the
        // proxy (and the library's link to its death) outlives the library's
        // own reference; without a holder a proxy let go of hears no notice.
        static android::sp<android::IBinder> kept;
        kept = android::defaultServiceManager()->checkService(android::String16("halvex.nimbrel"));
        return kept != nullptr ? "ok" : "none";
    }
    if (op == "ReleaseHolding") {
        {
            std::lock_guard<std::mutex> lock(sHoldingMutex);
            sHoldingReleased = true;
        }
        sHoldingCv.notify_all();
        return "ok";
    }
    if (op == "BinderDied") {
        // The class-wide death flag, as any client of the process reads it.
        const android::sp<NimbrelClient> probe = new NimbrelClient();
        return result(probe->IsBinderDied() ? 1 : 0);
    }
    if (op == "SendKeyCode") return result(Nimbrel_SendKeyCode(w.u32(1), w.u32(2), w.u32(3), w.i32(4)));
    if (op == "SendMouseCode") {
        return result(Nimbrel_SendMouseCode(w.u32(1), w.u32(2), w.u32(3), w.u32(4), w.u32(5),
                                            w.u32(6), w.i32(7)));
    }
    if (op == "LoadPage") return result(Nimbrel_LoadPage(w.text(1), w.i32(2)));
    if (op == "UnloadPage") return result(Nimbrel_UnloadPage(w.i32(1)));
    if (op == "ShowPage") return result(Nimbrel_ShowPage(w.i32(1)));
    if (op == "HidePage") return result(Nimbrel_HidePage(w.i32(1)));
    if (op == "SetBrowserEnabled") return result(Nimbrel_SetBrowserEnabled(w.num(1) != 0, w.text(2)));
    if (op == "SetBrowserUrl") return result(Nimbrel_SetBrowserUrl(w.text(1)));
    if (op == "SendMessage") return result(Nimbrel_SendMessage(w.i32(1), w.text(2)));
    if (op == "SendCommand") {
        return result(Nimbrel_SendCommand(static_cast<EN_NIMBREL_COMMAND_TYPE>(w.i32(1)), w.text(2)));
    }
    if (op == "SendQuery") {
        // SendQuery QUERY SIZE SEED: answers "RESULT ANSWER".
        // The buffer has exactly SIZE bytes, so a write beyond it shows.
        const uint32_t size = w.u32(2);
        std::vector<char> buffer(size > 0 ? size : 1, '\0');
        if (const char* seed = w.text(3)) std::strncpy(buffer.data(), seed, buffer.size() - 1);
        int32_t r = Nimbrel_SendQuery(static_cast<EN_NIMBREL_QUERY_TYPE>(w.i32(1)), size,
                                      buffer.data());
        return result(r) + " " + std::string(buffer.data());
    }
    if (op == "LaunchBrowser") {
        return result(Nimbrel_LaunchBrowser(static_cast<int>(w.num(1)), static_cast<int>(w.num(2)),
                                            static_cast<int>(w.num(3)), static_cast<int>(w.num(4)),
                                            w.text(5), static_cast<int>(w.num(6))));
    }
    if (op == "ExitBrowser") return result(Nimbrel_ExitBrowser(w.text(1)));
    if (op == "ChangeStateTo") return result(Nimbrel_ChangeStateTo(static_cast<int>(w.num(1))));
    if (op == "RegisterHotkeySet") {
        // RegisterHotkeySet COUNT KEY... ; the word NULL instead of keys passes
        // a null key pointer.
        if (w.at(2) == "NULL") return result(Nimbrel_RegisterHotkeySet(w.i32(1), nullptr));
        std::vector<uint32_t> keys;
        for (size_t i = 2; i < w.words.size(); ++i) keys.push_back(w.u32(i));
        return result(Nimbrel_RegisterHotkeySet(w.i32(1), keys.data()));
    }
    if (op == "LaunchRace") {
        // A launch on a thread of its own, stopped before its command as above.
        nimbrel_test::setTraceHook(stopTheLaunchBeforeItsCommand);
        sRace.launch = std::thread([] {
            sRace.launchTid = static_cast<pid_t>(syscall(SYS_gettid));
            char url[] = "http://a";
            sRace.launchResult = Nimbrel_LaunchBrowser(100, 50, 1280, 720, url, 1);
        });
        nimbrel_test::waitUntil([] { return sRace.launchTid != 0; }, nimbrel_test::Millis(10000));
        return "ok";
    }
    if (op == "LaunchRaceSecond") {
        sRace.second = std::thread([] {
            sRace.secondResult = Nimbrel_ChangeStateTo(7);
            sRace.secondDone = true;
        });
        return "ok";
    }
    if (op == "LaunchRaceJoin") {
        if (sRace.launch.joinable()) sRace.launch.join();
        if (sRace.second.joinable()) sRace.second.join();
        nimbrel_test::setTraceHook(nullptr);
        return "launch " + result(sRace.launchResult) + " state " + result(sRace.secondResult);
    }
    if (op == "Hammer") {
        // Hammer THREADS CALLS: each thread runs CALLS rounds of three
        // commands; answers "done OK TOTAL" with the count of 0 results.
        const int threads = w.i32(1), rounds = w.i32(2);
        std::atomic<int> ok{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    const std::string text = std::to_string(t) + "^" + std::to_string(i);
                    ok += Nimbrel_SendKeyCode(1, static_cast<uint32_t>(t), static_cast<uint32_t>(i), 0) == 0;
                    ok += Nimbrel_SendCommand(E_NIMBREL_COMMAND_PIP, text.c_str()) == 0;
                    ok += Nimbrel_ChangeStateTo(t) == 0;
                }
            });
        }
        for (auto& thread : pool) thread.join();
        return "done " + std::to_string(ok.load()) + " " + std::to_string(threads * rounds * 3);
    }
    return "unknown request " + op;
}

}  // namespace

bool CApiClient::start(bool pool) {
    mPeer = nimbrel_test::Peer::spawn("capi_client", pool ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"--no-pool"});
    return mPeer.waitReady();
}

bool CApiClient::startWithOnePoolThread() {
    mPeer = nimbrel_test::Peer::spawn("capi_client", {"--one-pool-thread"});
    return mPeer.waitReady();
}

std::string CApiClient::call(const std::string& request, nimbrel_test::Millis timeout) {
    if (!mPeer.channel().send(request)) return "";
    return mPeer.channel().recv(timeout).value_or("");
}

int CApiClient::callInt(const std::string& request, nimbrel_test::Millis timeout) {
    const std::string answer = call(request, timeout);
    return answer.empty() ? -999 : std::atoi(answer.c_str());
}

std::vector<std::string> CApiClient::callbackLog() {
    std::vector<std::string> entries;
    const std::string count = call("Log");
    const int n = std::atoi(count.c_str());
    for (int i = 0; i < n; ++i) entries.push_back(mPeer.channel().recv().value_or("(lost)"));
    return entries;
}

std::vector<std::string> CApiClient::traces() {
    std::vector<std::string> entries;
    const int n = std::atoi(call("Traces").c_str());
    for (int i = 0; i < n; ++i) entries.push_back(nimbrel_test::unescapeLine(mPeer.channel().recv().value_or("(lost)")));
    return entries;
}

void CApiClient::capture() { call("Capture"); }

std::string CApiClient::captured() { return nimbrel_test::unescapeLine(call("Captured")); }

}  // namespace capi_test

NIMBREL_PEER_ROLE(capi_client) {
    // With one pool thread, work for the process waits while that thread is busy.
    if (!args.empty() && args[0] == "--one-pool-thread") {
        android::ProcessState::self()->setThreadPoolMaxThreadCount(0);
    }
    // Without a pool the process hears no death notice, as a C program that
    // starts none.
    if (args.empty() || args[0] != "--no-pool") android::ProcessState::self()->startThreadPool();
    nimbrel_test::Channel& channel = nimbrel_test::peerChannel();
    nimbrel_test::ready();
    while (auto line = channel.recv(nimbrel_test::Millis(600000))) {
        if (*line == "quit") return 0;
        capi_test::Words w;
        std::istringstream in(*line);
        for (std::string word; in >> word;) w.words.push_back(word);
        channel.send(capi_test::serve(w));
    }
    return 0;
}
