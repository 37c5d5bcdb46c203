// nimbrel_bench: the whole benchmark suite in one run, so that every figure
// is set against floors measured on the same machine at the same time.
//
//   nimbrel_bench [--rounds R] [--calls N] [--tsv FILE] [--quick]
//                 [--only latency,scale,idle,memory,callgrind]
//
// Latency figures are sampled per call, in R rounds that take turns over all
// figures (so a burst of load elsewhere falls on all of them alike); the
// table gives the median and 99th percentile over all rounds. Nothing here
// asserts a time: the suite reports, and the targets say met or not met.
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"
#include "INimbrelService.h"
#include "NimbrelClient.h"
#include "NimbrelClientInterface.h"

using namespace android;
using namespace nimbrel_bench;

namespace {

constexpr double kNone = NAN;
// The hub's own answer on handle 0 that lists the connected processes.
constexpr uint32_t kHubProcsCode = ('_' << 24) | ('P' << 16) | ('R' << 8) | 'C';

struct Options {
    int rounds = 3;
    int calls = 4000;
    int warmup = 300;
    double scaleSeconds = 1.5;
    std::vector<int> idleCounts = {10, 100, 1000};
    std::string only = "latency,scale,idle,memory,callgrind";
    std::string tsv = "bench.tsv";
};

struct Row {
    Row(std::string g, std::string n) : group(std::move(g)), name(std::move(n)) {}
    std::string group;
    std::string name;
    double medianUs = kNone;
    double p99Us = kNone;
    double callsPerSecond = kNone;
    double value = kNone;
    std::string unit;
    double ratio = kNone;
    std::string against;
};

struct Target {
    std::string name;
    double measured;
    bool atMost;  // measured <= limit, else measured >= limit
    double limit;
    bool met() const { return !std::isnan(measured) && (atMost ? measured <= limit : measured >= limit); }
};

bool waitFor(const std::function<bool()>& cond, double seconds) {
    double end = nowSeconds() + seconds;
    while (nowSeconds() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        dir += '/';
        dir += program;
        if (access(dir.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Forks a floor peer before any thread of this process exists.
pid_t forkPeer(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(body());
    }
    return pid;
}

bool pingPong(int fd) {
    char buf[64] = {};
    if (send(fd, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) return false;
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int wait0(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe whose one end (`childEnd`, 0 read or 1 write) survives exec.
bool childPipe(int fds[2], int childEnd) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fcntl(fds[childEnd], F_SETFD, 0);
    return true;
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

class Callback : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code == FIRST_CALL_TRANSACTION) return NO_ERROR;
        return BBinder::onTransact(code, data, reply, flags);
    }
};

// The client object of the raw connection that the bare transactions use.
class QuietClient : public BnNimbrelClient {
public:
    int onReceiveEvent(int32_t, int32_t) override { return 0; }
    int onReceiveMessage(int32_t, const char*) override { return 0; }
};

int32_t onEvent(int32_t, int32_t) { return 0; }

// ---- the suite ----

class Suite {
public:
    explicit Suite(const Options& options) : mOpt(options) {}
    ~Suite() { stop(); }

    bool start();
    void runLatency();
    void runScale();
    void runIdle();
    void runMemory();
    void runCallgrind();
    void report();

private:
    struct Case {
        Case(std::string g, std::string n, std::function<bool()> f, std::string b)
            : group(std::move(g)), name(std::move(n)), call(std::move(f)), bare(std::move(b)) {}
        std::string group;
        std::string name;
        std::function<bool()> call;
        std::string bare;  // the case whose ratio this one is set against, if any
        std::vector<int64_t> samples;
        bool failed = false;
    };

    void stop();
    bool startDBus();
    void buildCases();
    Case* find(const std::string& name);
    int hubProcessesWithThreads();
    struct Sampled {
        double medianUs = kNone;
        double toFloor = kNone;  // the median over the 2-hop floor's, sampled in turns
    };
    Sampled againstFloor(int calls);
    // The median of `a` over that of `b`, sampled call for call in turns.
    double pairedRatio(const Case& a, const Case& b);
    double relayScale(int clients);
    bool callgrindRun(const std::string& what, int count, long* total, long* transport);

    Options mOpt;
    std::string mDir;
    pid_t mHub = -1;
    pid_t mService = -1;
    pid_t mDBusDaemon = -1;
    pid_t mDBusServer = -1;
    std::vector<pid_t> mFloorPeers;
    std::vector<pid_t> mIdle;
    int mFloor1 = -1;
    int mFloor2 = -1;

    sp<IBinder> mEcho;
    sp<IBinder> mControl;
    sp<IBinder> mManager;  // bare manager binder of a raw connection
    sp<NimbrelClient> mClassClient;
    sp<IBinder> mLocalObject;
    sp<IBinder> mCallback;
    std::function<bool()> mDBus;
    std::string mDBusWhyNot;

    std::vector<Case> mCases;
    std::vector<Row> mRows;
    std::vector<Target> mTargets;
    std::vector<std::string> mNotes;
    long mHubRssIdle0 = -1;
    long mHubRssIdleMax = -1;
    int mIdleMax = 0;
};

bool Suite::start() {
    // Floors first: forked peers, before this process has any thread.
    int one[2], toRelay[2], fromRelay[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, one) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toRelay) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromRelay) != 0) {
        return false;
    }
    mFloorPeers.push_back(forkPeer([&] { return runEchoServer(one[1]); }));
    mFloorPeers.push_back(forkPeer([&] { return runRelay(toRelay[1], fromRelay[0]); }));
    mFloorPeers.push_back(forkPeer([&] { return runEchoServer(fromRelay[1]); }));
    close(one[1]);
    close(toRelay[1]);
    close(fromRelay[0]);
    close(fromRelay[1]);
    mFloor1 = one[0];
    mFloor2 = toRelay[0];

    char dir[] = "/tmp/nimbrel-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    mDir = dir;
    std::string socket = mDir + "/hub";
    setenv("HOSTBINDER_SOCKET", socket.c_str(), 1);
    mHub = spawn({HBINDERD_PATH});
    if (!waitFor([&] { return exists(socket); }, 10)) {
        std::fprintf(stderr, "nimbrel_bench: the hub did not come up\n");
        return false;
    }
    mService = spawn({selfExe(), "--role", "service"});
    sp<IServiceManager> sm = defaultServiceManager();
    bool up = waitFor(
        [&] {
            mEcho = sm->checkService(String16(kEchoName));
            mControl = sm->checkService(String16(kControlName));
            return mEcho != nullptr && mControl != nullptr &&
                   sm->checkService(String16("halvex.nimbrel")) != nullptr;
        },
        10);
    if (!up) {
        std::fprintf(stderr, "nimbrel_bench: the bench service did not come up\n");
        return false;
    }
    ProcessState::self()->startThreadPool();

    // The C interface's shared client connects first: the service delivers
    // its timed events to the first client.
    Nimbrel_RegisterOnReceiveEvent(onEvent);
    if (Nimbrel_SendKeyCode(1, 28, 0, 0) != 0) return false;
    mClassClient = new NimbrelClient();
    if (mClassClient->connect() != E_NIMBREL_CLIENT_STATUS_CONNECTED) return false;
    sp<INimbrelService> service =
        interface_cast<INimbrelService>(sm->checkService(String16("halvex.nimbrel")));
    sp<INimbrel> manager = service->connect(new QuietClient());
    if (manager == nullptr) return false;
    mManager = manager->asBinder();
    mLocalObject = new Callback();
    mCallback = new Callback();

    if (!startDBus()) mNotes.push_back("D-Bus: " + mDBusWhyNot);
    buildCases();
    return true;
}

bool Suite::startDBus() {
    if (!dbusAvailable()) {
        dbusCaller("", &mDBusWhyNot);
        return false;
    }
    if (!onPath("dbus-daemon")) {
        mDBusWhyNot = "dbus-daemon is not installed";
        return false;
    }
    std::string path = mDir + "/bus";
    std::string address = "unix:path=" + path;
    mDBusDaemon = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                         "--address=" + address});
    if (!waitFor([&] { return exists(path); }, 10)) {
        mDBusWhyNot = "the private dbus-daemon did not come up";
        return false;
    }
    mDBusServer = spawn({selfExe(), "--role", "dbus-server", address});
    bool ok = waitFor(
        [&] {
            if (!mDBus) mDBus = dbusCaller(address, &mDBusWhyNot);
            return mDBus && mDBus();
        },
        10);
    if (!ok) {
        mDBus = nullptr;
        if (mDBusWhyNot.empty()) mDBusWhyNot = "the D-Bus peer did not answer";
    }
    return ok;
}

void Suite::stop() {
    for (pid_t pid : mIdle) kill(pid, SIGKILL);
    for (pid_t pid : mIdle) waitpid(pid, nullptr, 0);
    mIdle.clear();
    mEcho.clear();
    mControl.clear();
    mManager.clear();
    mClassClient.clear();
    for (pid_t* pid : {&mDBusServer, &mDBusDaemon, &mService}) {
        killAndReap(*pid);
        *pid = -1;
    }
    if (mHub > 0) {
        kill(mHub, SIGTERM);
        waitpid(mHub, nullptr, 0);
        mHub = -1;
    }
    for (pid_t pid : mFloorPeers) killAndReap(pid);
    mFloorPeers.clear();
    if (!mDir.empty()) {
        std::string cmd = "rm -rf '" + mDir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "nimbrel_bench: cannot remove %s\n", mDir.c_str());
        mDir.clear();
    }
}

Suite::Case* Suite::find(const std::string& name) {
    for (auto& c : mCases) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void Suite::buildCases() {
    auto echo = [this](size_t bytes) {
        auto payload = std::make_shared<std::vector<uint8_t>>(bytes, 0x5a);
        return [this, payload]() {
            Parcel data, reply;
            if (!payload->empty()) data.write(payload->data(), payload->size());
            return mEcho->transact(ECHO, data, &reply) == NO_ERROR &&
                   reply.dataSize() == payload->size();
        };
    };
    auto withObject = [this](uint32_t code, const sp<IBinder>& object) {
        return [this, code, object]() {
            Parcel data, reply;
            data.writeStrongBinder(object);
            return mEcho->transact(code, data, &reply) == NO_ERROR;
        };
    };
    auto bareKey = [this]() {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        data.writeInt32(1);
        data.writeInt32(28);
        data.writeInt32(0);
        data.writeInt32(0);
        return mManager->transact(2 /* SEND_KEY_EVENT */, data, &reply) == NO_ERROR &&
               reply.readInt32() == 0;
    };
    auto queryBuffer = std::make_shared<std::vector<char>>(512, '\0');
    auto bareQuery = [this]() {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        data.writeInt32(E_NIMBREL_QUERY_STATE);
        data.writeInt32(512);
        data.writeString8(String8(std::string(kQueryTextLength, 's').c_str()));
        return mManager->transact(10 /* SEND_QUERY */, data, &reply) == NO_ERROR &&
               reply.readString8().length() == kQueryTextLength;
    };
    auto cQuery = [queryBuffer]() {
        char* buf = queryBuffer->data();
        std::memset(buf, 's', kQueryTextLength);
        buf[kQueryTextLength] = '\0';
        return Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, 512, buf) == 0 &&
               std::strlen(buf) == kQueryTextLength && buf[0] == 'q';
    };
    static char url[] = "http://example.test/app";

    mCases.emplace_back("floor", "1-hop socket, 64 B", [this] { return pingPong(mFloor1); }, "");
    mCases.emplace_back("floor", "2-hop epoll relay, 64 B", [this] { return pingPong(mFloor2); }, "");
    if (mDBus) mCases.emplace_back("peer", "D-Bus method call, 64 B", mDBus, "");
    mCases.emplace_back("host binder", "empty transaction", echo(0), "");
    mCases.emplace_back("host binder", "64-byte transaction", echo(64), "");
    mCases.emplace_back("host binder", "transaction with a binder object",
                      withObject(TAKE_BINDER, mLocalObject), "");
    mCases.emplace_back("host binder", "nested callback", withObject(CALL_BACK, mCallback), "");
    mCases.emplace_back("host binder", "bare SEND_KEY_EVENT transaction", bareKey, "");
    mCases.emplace_back("host binder", "bare SEND_QUERY transaction, 512 B", bareQuery, "");
    mCases.emplace_back("library", "Nimbrel_SendKeyCode",
                      [] { return Nimbrel_SendKeyCode(1, 28, 0, 0) == 0; },
                      "bare SEND_KEY_EVENT transaction");
    mCases.emplace_back("library", "NimbrelClient::SendKeyCode",
                      [this] { return mClassClient->SendKeyCode(1, 28, 0, 0) == 0; },
                      "bare SEND_KEY_EVENT transaction");
    mCases.emplace_back("library", "Nimbrel_SendQuery, 512 B", cQuery,
                      "bare SEND_QUERY transaction, 512 B");
    mCases.emplace_back("library", "Nimbrel_LaunchBrowser (query + command)",
                      [] { return Nimbrel_LaunchBrowser(0, 0, 1280, 720, url, 1) == 0; }, "");
}

double Suite::pairedRatio(const Case& a, const Case& b) {
    // What the library adds is a small part of a round trip: one call of each
    // in turn, so that no burst of load falls on one side only.
    std::vector<int64_t> sa, sb;
    int pairs = mOpt.calls * mOpt.rounds / 2;
    if (!sample(a.call, mOpt.warmup, 0, &sa) || !sample(b.call, mOpt.warmup, 0, &sb)) return kNone;
    for (int i = 0; i < pairs; ++i) {
        if (!sample(a.call, 0, 1, &sa) || !sample(b.call, 0, 1, &sb)) return kNone;
    }
    return summarize(sa).medianUs / summarize(sb).medianUs;
}

void Suite::runLatency() {
    std::vector<int64_t> events;
    bool eventsFailed = false;
    // Each round takes turns over the figures in slices, so that a figure
    // and the one it is set against meet the same bursts of load elsewhere.
    constexpr int kSlices = 10;
    for (int round = 0; round < mOpt.rounds; ++round) {
        for (int slice = 0; slice < kSlices; ++slice) {
            for (auto& c : mCases) {
                if (c.failed) continue;
                int warmup = slice == 0 ? mOpt.warmup : 10;
                if (!sample(c.call, warmup, std::max(1, mOpt.calls / kSlices), &c.samples)) {
                    c.failed = true;
                    std::fprintf(stderr, "nimbrel_bench: %s failed\n", c.name.c_str());
                }
            }
        }
        if (!eventsFailed) {
            Parcel data, reply;
            data.writeInt32(mOpt.calls);
            eventsFailed = mControl->transact(RUN_EVENTS, data, &reply) != NO_ERROR;
            int32_t n = eventsFailed ? 0 : reply.readInt32();
            for (int32_t i = 0; i < n; ++i) events.push_back(reply.readInt32());
        }
    }

    const Case* floor2 = find("2-hop epoll relay, 64 B");
    double floor2Median = floor2 ? summarize(floor2->samples).medianUs : kNone;
    for (const auto& c : mCases) {
        Row row{c.group, c.name};
        if (c.failed) {
            row.unit = "failed";
            mRows.push_back(row);
            continue;
        }
        Stats s = summarize(c.samples);
        row.medianUs = s.medianUs;
        row.p99Us = s.p99Us;
        row.callsPerSecond = s.callsPerSecond;
        if (!c.bare.empty()) {
            row.ratio = pairedRatio(c, *find(c.bare));
            row.against = c.bare + " (in turns)";
        } else {
            row.ratio = s.medianUs / floor2Median;
            row.against = "2-hop floor";
        }
        mRows.push_back(row);
    }
    Row ev{"library", "event to a C callback (service -> client)"};
    if (eventsFailed || events.empty()) {
        ev.unit = "failed";
    } else {
        Stats s = summarize(events);
        ev.medianUs = s.medianUs;
        ev.p99Us = s.p99Us;
        ev.callsPerSecond = s.callsPerSecond;
        ev.ratio = s.medianUs / floor2Median;
        ev.against = "2-hop floor";
    }
    mRows.push_back(ev);

    auto median = [this](const std::string& name) {
        const Case* c = find(name);
        return c && !c->failed ? summarize(c->samples).medianUs : kNone;
    };
    double hb64 = median("64-byte transaction");
    mTargets.push_back({"host binder 64-byte round trip / 2-hop floor", hb64 / floor2Median, true, 1.15});
    double keyRatio = kNone;
    for (const Row& r : mRows) {
        if (r.name == "Nimbrel_SendKeyCode") keyRatio = r.ratio;
    }
    mTargets.push_back({"Nimbrel_SendKeyCode / bare transaction with the same fields", keyRatio,
                        true, 1.05});
    mTargets.push_back({"D-Bus call / host binder 64-byte round trip",
                        mDBus ? median("D-Bus method call, 64 B") / hb64 : kNone, false, 1.5});
}

double Suite::relayScale(int clients) {
    int out[2];
    if (!childPipe(out, 1)) return kNone;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", mOpt.scaleSeconds);
    pid_t pid = spawn({selfExe(), "--role", "relay-scale", std::to_string(clients), "0.3", secs},
                      out[1]);
    close(out[1]);
    std::string line = readAll(out[0]);
    close(out[0]);
    double total = 0;
    if (wait0(pid) != 0 || std::sscanf(line.c_str(), "%lf", &total) != 1) return kNone;
    return total;
}

void Suite::runScale() {
    std::map<int, std::vector<double>> perRound, floorPerRound;
    const std::vector<int> counts = {1, 2, 4, 8};
    for (int round = 0; round < mOpt.rounds; ++round) {
        for (int k : counts) {
            floorPerRound[k].push_back(relayScale(k));
            std::vector<pid_t> pids;
            std::vector<int> ready, go;
            bool ok = true;
            for (int i = 0; i < k; ++i) {
                int r[2], g[2];
                if (!childPipe(r, 1) || !childPipe(g, 0)) return;
                char secs[32], warm[32];
                std::snprintf(secs, sizeof secs, "%.3f", mOpt.scaleSeconds);
                std::snprintf(warm, sizeof warm, "%.3f", 0.3);
                pids.push_back(spawn({selfExe(), "--role", "load-client", std::to_string(r[1]),
                                      std::to_string(g[0]), warm, secs}));
                close(r[1]);
                close(g[0]);
                ready.push_back(r[0]);
                go.push_back(g[1]);
            }
            char byte;
            for (int fd : ready) ok = ok && read(fd, &byte, 1) == 1;
            for (int fd : go) ok = ok && write(fd, "g", 1) == 1;
            double total = 0;
            for (int fd : ready) {
                long count = 0;
                double elapsed = 0;
                std::string line = readAll(fd);
                if (std::sscanf(line.c_str(), "%ld %lf", &count, &elapsed) != 2 || elapsed <= 0) {
                    ok = false;
                } else {
                    total += static_cast<double>(count) / elapsed;
                }
            }
            for (pid_t pid : pids) ok = wait0(pid) == 0 && ok;
            for (int fd : ready) close(fd);
            for (int fd : go) close(fd);
            perRound[k].push_back(ok ? total : kNone);
        }
    }
    auto median = [](std::vector<double> v) {
        v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
        if (v.empty()) return kNone;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double floorOne = median(floorPerRound[1]);
    for (int k : counts) {
        Row row{"scale", std::to_string(k) + " client process" + (k > 1 ? "es" : "") +
                             " through the 2-hop relay (floor)"};
        row.callsPerSecond = median(floorPerRound[k]);
        row.ratio = row.callsPerSecond / floorOne;
        row.against = "1 client process";
        if (std::isnan(row.callsPerSecond)) row.unit = "failed";
        mRows.push_back(row);
    }
    double one = kNone;
    for (int k : counts) {
        std::vector<double> v = perRound[k];
        v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
        Row row{"scale", std::to_string(k) + " client process" + (k > 1 ? "es" : "") +
                             ", Nimbrel_SendKeyCode"};
        if (v.empty()) {
            row.unit = "failed";
        } else {
            std::sort(v.begin(), v.end());
            row.callsPerSecond = v[v.size() / 2];
            if (k == 1) one = row.callsPerSecond;
            row.ratio = row.callsPerSecond / one;
            row.against = "1 client process";
        }
        mRows.push_back(row);
        if (k == 8) {
            mTargets.push_back({"calls/s of 8 client processes / of 1", row.ratio, false, 4.0});
            Row vs{"scale", "8 client processes: host binder calls/s / the relay floor's"};
            vs.ratio = row.callsPerSecond / median(floorPerRound[8]);
            vs.against = "8 through the 2-hop relay";
            mRows.push_back(vs);
        }
    }
}

int Suite::hubProcessesWithThreads() {
    sp<IBinder> sm = ProcessState::self()->getContextObject(nullptr);
    Parcel data, reply;
    data.writeInterfaceToken(String16("android.os.IServiceManager"));
    if (sm->transact(kHubProcsCode, data, &reply) != NO_ERROR) return -1;
    int32_t count = reply.readInt32();
    int with = 0;
    for (int32_t i = 0; i < count && reply.dataAvail() >= 16; ++i) {
        reply.readInt32();
        int32_t threads = reply.readInt32();
        reply.readInt32();
        reply.readInt32();
        if (threads > 0) ++with;
    }
    return with;
}

Suite::Sampled Suite::againstFloor(int calls) {
    Sampled out;
    Case* hb = find("64-byte transaction");
    Case* floor = find("2-hop epoll relay, 64 B");
    if (hb == nullptr || floor == nullptr) return out;
    // In turns, so that the floor meets the same load as the round trip.
    constexpr int kSlices = 10;
    std::vector<int64_t> a, b;
    for (int slice = 0; slice < kSlices; ++slice) {
        int warmup = slice == 0 ? mOpt.warmup : 10;
        if (!sample(hb->call, warmup, calls / kSlices, &a) ||
            !sample(floor->call, warmup, calls / kSlices, &b)) {
            return out;
        }
    }
    out.medianUs = summarize(a).medianUs;
    out.toFloor = out.medianUs / summarize(b).medianUs;
    return out;
}

void Suite::runIdle() {
    const int calls = mOpt.calls * mOpt.rounds / 2;
    std::vector<Sampled> none{againstFloor(calls)};
    mHubRssIdle0 = residentKiB(mHub);
    int base = hubProcessesWithThreads();
    std::vector<std::pair<int, Sampled>> figures;
    for (int k : mOpt.idleCounts) {
        while (static_cast<int>(mIdle.size()) < k) mIdle.push_back(spawn({BENCH_IDLE_PATH}));
        if (!waitFor([&] { return hubProcessesWithThreads() >= base + k; }, 60)) {
            mNotes.push_back("idle processes: only " +
                             std::to_string(hubProcessesWithThreads() - base) + " of " +
                             std::to_string(k) + " connected");
            break;
        }
        mIdleMax = k;
        mHubRssIdleMax = residentKiB(mHub);
        figures.push_back({k, againstFloor(calls)});
    }
    for (pid_t pid : mIdle) kill(pid, SIGKILL);
    for (pid_t pid : mIdle) waitpid(pid, nullptr, 0);
    mIdle.clear();
    waitFor([&] { return hubProcessesWithThreads() <= base; }, 30);
    // The figure with none is taken before and after the others.
    none.push_back(againstFloor(calls));
    double zero = (none[0].toFloor + none[1].toFloor) / 2;
    Row row{"scale", "64-byte round trip, 0 idle processes connected"};
    row.medianUs = (none[0].medianUs + none[1].medianUs) / 2;
    row.ratio = 1;
    row.against = "0 idle (each / its 2-hop floor)";
    mRows.push_back(row);
    for (auto& [k, figure] : figures) {
        Row r{"scale", "64-byte round trip, " + std::to_string(k) + " idle processes connected"};
        r.medianUs = figure.medianUs;
        r.ratio = figure.toFloor / zero;
        r.against = "0 idle (each / its 2-hop floor)";
        mRows.push_back(r);
        if (k == 1000) mTargets.push_back({"round trip with 1,000 idle processes / with none", r.ratio, true, 1.1});
    }
    if (mIdleMax > 0 && mHubRssIdle0 > 0 && mHubRssIdleMax > 0) {
        Row r{"memory", "hub resident memory per connected process"};
        r.value = static_cast<double>(mHubRssIdleMax - mHubRssIdle0) / mIdleMax;
        r.unit = "KiB";
        mRows.push_back(r);
    }
}

void Suite::runMemory() {
    int out[2];
    if (!childPipe(out, 1)) return;
    pid_t pid = spawn({BENCH_MEM_PATH, BENCH_MEM_MODULE_PATH}, out[1]);
    close(out[1]);
    std::string line = readAll(out[0]);
    close(out[0]);
    long rss0 = 0, rss1 = 0, anon0 = 0, anon1 = 0, runtime = 0, platform = 0;
    if (wait0(pid) != 0 || std::sscanf(line.c_str(), "%ld %ld %ld %ld %ld %ld", &rss0, &rss1, &anon0,
                                       &anon1, &runtime, &platform) != 6) {
        Row r{"memory", "client resident memory added"};
        r.unit = "failed";
        mRows.push_back(r);
        return;
    }
    auto add = [this](const std::string& name, long kib) {
        Row r{"memory", name};
        r.value = static_cast<double>(kib);
        r.unit = "KiB";
        mRows.push_back(r);
    };
    long own = rss1 - rss0 - runtime - platform;
    add("client RSS added: library + host binder (code, heap, stacks)", own);
    add("  of which anonymous (heap, stacks)", anon1 - anon0);
    add("client RSS added: framework libraries (Debian libutils, liblog...)", platform);
    add("client RSS added: C++ runtime (libstdc++, libgcc_s, libm)", runtime);
    add("client RSS added in all, to a C program", rss1 - rss0);
    mTargets.push_back({"client RSS added by library + host binder, MiB", own / 1024.0, true, 2.0});
}

bool Suite::callgrindRun(const std::string& what, int count, long* total, long* transport) {
    std::string out = mDir + "/callgrind." + what + "." + std::to_string(count);
    std::string function = what == "keycode" ? "Nimbrel_SendKeyCode" : "Nimbrel_LaunchBrowser";
    pid_t pid = spawn({"valgrind", "--tool=callgrind", "--toggle-collect=" + function,
                       "--callgrind-out-file=" + out, "--log-file=" + out + ".log", selfExe(),
                       "--role", "callgrind-client", what, std::to_string(count)});
    if (wait0(pid) != 0) return false;
    std::string cmd = "callgrind_annotate --inclusive=yes --threshold=100 '" + out + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    *total = -1;
    *transport = 0;
    char line[4096];
    auto number = [](const char* s) {
        std::string digits;
        for (; *s == ' '; ++s) {
        }
        for (; *s && (std::isdigit(static_cast<unsigned char>(*s)) || *s == ','); ++s) {
            if (*s != ',') digits += *s;
        }
        return digits.empty() ? -1L : std::stol(digits);
    };
    while (std::fgets(line, sizeof line, p) != nullptr) {
        if (std::strstr(line, "PROGRAM TOTALS")) *total = number(line);
        if (std::strstr(line, "android::BpBinder::transact(")) {
            long n = number(line);
            if (n > 0) *transport += n;
        }
    }
    pclose(p);
    return *total > 0;
}

void Suite::runCallgrind() {
    if (!onPath("valgrind") || !onPath("callgrind_annotate")) {
        mNotes.push_back("callgrind: valgrind is not installed");
        return;
    }
    struct Which {
        const char* what;
        const char* name;
        int transactions;
    };
    for (const Which& w : {Which{"keycode", "Nimbrel_SendKeyCode", 1},
                           Which{"launch", "Nimbrel_LaunchBrowser", 2}}) {
        // Two counts, so the first call's one-time costs fall out.
        const int small = 100, large = 600;
        long t1, x1, t2, x2;
        if (!callgrindRun(w.what, small, &t1, &x1) || !callgrindRun(w.what, large, &t2, &x2)) {
            mNotes.push_back(std::string("callgrind: the run of ") + w.name + " failed");
            continue;
        }
        double per = static_cast<double>((t2 - x2) - (t1 - x1)) / (large - small);
        Row r{"instructions", std::string("library's own, per ") + w.name};
        r.value = std::round(per);
        r.unit = "instr";
        mRows.push_back(r);
        Row x{"instructions", std::string("host binder client side, per transaction of ") + w.name};
        x.value = std::round(static_cast<double>(x2 - x1) / ((large - small) * w.transactions));
        x.unit = "instr";
        mRows.push_back(x);
    }
}

std::string fmt(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void Suite::report() {
    std::printf("\nnimbrel_bench: %u cores, %d rounds of %d calls per figure\n\n",
                std::thread::hardware_concurrency(), mOpt.rounds, mOpt.calls);
    std::printf("%-12s %-66s %9s %9s %10s %9s %-6s %7s  %s\n", "group", "figure", "median us",
                "p99 us", "calls/s", "value", "unit", "ratio", "against");
    std::ofstream tsv(mOpt.tsv);
    tsv << "group\tfigure\tmedian_us\tp99_us\tcalls_per_s\tvalue\tunit\tratio\tagainst\n";
    for (const Row& r : mRows) {
        std::printf("%-12s %-66s %9s %9s %10s %9s %-6s %7s  %s\n", r.group.c_str(), r.name.c_str(),
                    fmt(r.medianUs, 1).c_str(), fmt(r.p99Us, 1).c_str(),
                    fmt(r.callsPerSecond, 0).c_str(), fmt(r.value, 0).c_str(), r.unit.c_str(),
                    fmt(r.ratio, 2).c_str(), r.against.c_str());
        tsv << r.group << '\t' << r.name << '\t' << fmt(r.medianUs, 2) << '\t' << fmt(r.p99Us, 2)
            << '\t' << fmt(r.callsPerSecond, 0) << '\t' << fmt(r.value, 1) << '\t' << r.unit << '\t'
            << fmt(r.ratio, 3) << '\t' << r.against << '\n';
    }
    std::printf("\n%-66s %9s %9s  %s\n", "target", "measured", "limit", "");
    for (const Target& t : mTargets) {
        std::printf("%-66s %9s %3s%6s  %s\n", t.name.c_str(), fmt(t.measured, 2).c_str(),
                    t.atMost ? "<=" : ">=", fmt(t.limit, 2).c_str(),
                    std::isnan(t.measured) ? "not measured" : t.met() ? "met" : "NOT MET");
        tsv << "target\t" << t.name << "\t-\t-\t-\t" << fmt(t.measured, 3) << "\tratio\t"
            << fmt(t.limit, 2) << '\t' << (t.atMost ? "at most" : "at least") << " ("
            << (std::isnan(t.measured) ? "not measured" : t.met() ? "met" : "not met") << ")\n";
    }
    for (const auto& note : mNotes) std::printf("note: %s\n", note.c_str());
    std::printf("\nTSV: %s\n", mOpt.tsv.c_str());
}

int usage() {
    std::fprintf(stderr,
                 "usage: nimbrel_bench [--rounds R] [--calls N] [--tsv FILE] [--quick] "
                 "[--only latency,scale,idle,memory,callgrind]\n");
    return 2;
}

int runRole(int argc, char** argv) {
    std::string role = argc > 2 ? argv[2] : "";
    if (role == "service") return runBenchService();
    if (role == "dbus-server" && argc > 3) return runDBusServer(argv[3]);
    if (role == "load-client" && argc > 6) {
        return runLoadClient(std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                             std::atof(argv[6]));
    }
    if (role == "relay-scale" && argc > 5) {
        return runRelayScale(std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
    }
    if (role == "callgrind-client" && argc > 4) return runCallgrindClient(argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "nimbrel_bench: unknown role %s\n", role.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--role") == 0) return runRole(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--calls" && i + 1 < argc) {
            opt.calls = std::max(10, std::atoi(argv[++i]));
        } else if (a == "--tsv" && i + 1 < argc) {
            opt.tsv = argv[++i];
        } else if (a == "--quick") {
            opt.rounds = 1;
            opt.calls = 500;
            opt.warmup = 50;
            opt.scaleSeconds = 0.5;
            opt.idleCounts = {10, 100};
        } else if (a == "--only" && i + 1 < argc) {
            opt.only = argv[++i];
        } else {
            return usage();
        }
    }
    Suite suite(opt);
    if (!suite.start()) return 1;
    auto part = [&](const char* name, void (Suite::*run)()) {
        if (("," + opt.only + ",").find(std::string(",") + name + ",") == std::string::npos) return;
        std::fprintf(stderr, "nimbrel_bench: %s...\n", name);
        (suite.*run)();
    };
    part("latency", &Suite::runLatency);
    part("scale", &Suite::runScale);
    part("idle", &Suite::runIdle);
    part("memory", &Suite::runMemory);
    part("callgrind", &Suite::runCallgrind);
    suite.report();
    std::fflush(stdout);
    // What this process's pool threads say about the hub going away is noise.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    return 0;
}
