// The view's part: nimbrel-sim's call latency with no view stream open and
// with ten open and read, in turns. It runs in a child process on a hub of
// its own, since the suite's hub has the bench service under the service's
// name.
#include <arpa/inet.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Bench.h"
#include "INimbrelService.h"
#include "Suite.h"

using namespace android;

namespace nimbrel_bench {

namespace {

constexpr int kStreams = 10;
constexpr int kSlices = 20;

class QuietClient : public BnNimbrelClient {
public:
    int onReceiveEvent(int32_t, int32_t) override { return 0; }
    int onReceiveMessage(int32_t, const char*) override { return 0; }
};

// Ten browsers' worth of /events, each read as fast as it comes by one
// thread, as open pages read them.
class Streams {
public:
    explicit Streams(int port) : mPort(port) {}
    ~Streams() { close(); }

    // Connected, and each has had its first state.
    bool open() {
        for (int i = 0; i < kStreams; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(mPort));
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(mPort) + "\r\n\r\n";
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
                if (fd >= 0) ::close(fd);
                return false;
            }
            mFds.push_back(fd);
            std::string seen;
            bool ok = waitFor(
                [&] {
                    char buf[4096];
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 10) > 0) {
                        ssize_t n = read(fd, buf, sizeof buf);
                        if (n > 0) seen.append(buf, static_cast<size_t>(n));
                    }
                    return seen.find("event: state") != std::string::npos;
                },
                10);
            if (!ok) return false;
        }
        mRunning = true;
        mReader = std::thread([this] { readAll(); });
        return true;
    }

    void close() {
        mRunning = false;
        if (mReader.joinable()) mReader.join();
        for (int fd : mFds) ::close(fd);
        mFds.clear();
    }

private:
    void readAll() {
        std::vector<pollfd> fds;
        for (int fd : mFds) fds.push_back({fd, POLLIN, 0});
        char buf[65536];
        while (mRunning) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto& p : fds) {
                if (p.revents & POLLIN) {
                    if (read(p.fd, buf, sizeof buf) <= 0) p.fd = -1;
                }
            }
        }
    }

    int mPort;
    std::vector<int> mFds;
    std::atomic<bool> mRunning{false};
    std::thread mReader;
};

// The streams the simulator still serves, from its /state; -1 when unread.
int openStreams(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        answer = readAll(fd);
    }
    if (fd >= 0) ::close(fd);
    size_t at = answer.find("\"streams\":");
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 10);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int runViewClient(const std::string& simPath, const std::string& dir, int calls, int rounds,
                  int warmup) {
    // The simulator's console reads standard input; it gets none.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    mkdir(dir.c_str(), 0700);
    std::string socket = dir + "/hub";
    setenv("HOSTBINDER_SOCKET", socket.c_str(), 1);
    pid_t hub = spawn({HBINDERD_PATH});
    if (!waitFor([&] { return exists(socket); }, 10)) return 1;
    // Its log goes to a file: both sides of the comparison write it alike.
    std::string logPath = dir + "/sim.log";
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t sim = spawn({simPath, "--http", "127.0.0.1:0"}, log);
    close(log);
    int port = 0;
    static const std::regex view(R"(view="http://127\.0\.0\.1:(\d+)/)");
    waitFor(
        [&] {
            std::smatch m;
            std::string text = fileText(logPath);
            if (std::regex_search(text, m, view)) port = std::stoi(m[1]);
            return port != 0;
        },
        10);
    sp<INimbrelService> service = interface_cast<INimbrelService>(
        defaultServiceManager()->checkService(String16("halvex.nimbrel")));
    int status = 1;
    if (port != 0 && service != nullptr) {
        ProcessState::self()->startThreadPool();
        sp<INimbrel> manager = service->connect(new QuietClient());
        // A key the model remembers and answers: a record and a change of
        // state per call, as a client's keys are.
        auto call = [&] { return manager != nullptr && manager->SendKeyCode(0, 28, 0, 0) == 0; };
        std::vector<int64_t> none, ten;
        bool ok = true;
        Streams streams(port);
        for (int round = 0; ok && round < rounds; ++round) {
            for (int slice = 0; ok && slice < kSlices; ++slice) {
                int count = std::max(1, calls / kSlices);
                int warm = slice == 0 ? warmup : 20;
                // Which goes first alternates, so neither always follows the
                // opening or closing of the streams.
                for (int half = 0; ok && half < 2; ++half) {
                    bool withStreams = (half == 0) == (slice % 2 == 0);
                    if (withStreams) {
                        ok = streams.open() && sample(call, warm, count, &ten);
                        streams.close();
                        // The service sees a closed stream at its next
                        // writes to it, which the next records make.
                        ok = ok && waitFor([&] { return call() && openStreams(port) == 0; }, 10);
                    } else {
                        ok = sample(call, warm, count, &none);
                    }
                }
            }
        }
        if (ok) {
            Stats a = summarize(none), b = summarize(ten);
            std::printf("%.3f %.3f %.3f %.3f\n", a.medianUs, a.p99Us, b.medianUs, b.p99Us);
            status = 0;
        }
    }
    killAndReap(sim);
    killAndReap(hub);
    return status;
}

void Suite::runView() {
    int out[2];
    if (!childPipe(out, 1)) return;
    pid_t pid = spawn({selfExe(), "--role", "view-client", NIMBREL_SIM_PATH, mDir + "/view",
                       std::to_string(mOpt.calls), std::to_string(mOpt.rounds),
                       std::to_string(mOpt.warmup)},
                      out[1]);
    close(out[1]);
    std::string line = readAll(out[0]);
    close(out[0]);
    double noneMedian = kNone, noneP99 = kNone, tenMedian = kNone, tenP99 = kNone;
    bool ok = wait0(pid) == 0 && std::sscanf(line.c_str(), "%lf %lf %lf %lf", &noneMedian,
                                             &noneP99, &tenMedian, &tenP99) == 4;
    Row none{"view", "nimbrel-sim --http: SendKeyCode, no view stream open"};
    Row ten{"view", "nimbrel-sim --http: SendKeyCode, ten view streams open and read"};
    if (!ok) {
        none.unit = ten.unit = "failed";
        noneMedian = tenMedian = kNone;
    } else {
        none.medianUs = noneMedian;
        none.p99Us = noneP99;
        none.callsPerSecond = 1e6 / noneMedian;
        ten.medianUs = tenMedian;
        ten.p99Us = tenP99;
        ten.callsPerSecond = 1e6 / tenMedian;
        ten.ratio = tenMedian / noneMedian;
        ten.against = "no view stream open (in turns)";
    }
    mRows.push_back(none);
    mRows.push_back(ten);
    mTargets.push_back({"nimbrel-sim call with ten view streams / with none", ten.ratio, true, 1.05});
}

}  // namespace nimbrel_bench
