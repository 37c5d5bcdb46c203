// The parcels part: a parcel of 4, 16, 32 and 64 KiB and 1 MiB sent to the bench
// service with 64 bytes back, on lanes and through a hub that carries every
// call, against a socket pair moving the same bytes there and 64 back, with
// one memcpy of the payload beside them: all in turns, in each placement.
//
// Each row's value is the page faults per call of the calling thread: a
// buffer that is new memory on each call costs the kernel's zeroing of it.
//
// The hub path needs a hub of its own started with --no-lanes, a bench
// service on it and a client process of it; this process's calls are on
// the suite's hub, whose calls go on lanes.
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Bench.h"
#include "Suite.h"

using namespace android;

namespace nimbrel_bench {

namespace {

constexpr size_t kSizes[] = {4096, 16384, 32768, 65536, 1048576};
// Each message on the floor's socket starts with its length, as a frame does.
constexpr size_t kFloorHeader = sizeof(uint64_t);

bool readFull(int fd, void* to, size_t len) {
    auto* p = static_cast<char*>(to);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFull(int fd, const void* from, size_t len) {
    const auto* p = static_cast<const char*>(from);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string sizeName(size_t bytes) {
    return bytes >= 1048576 ? std::to_string(bytes / 1048576) + " MiB"
                            : std::to_string(bytes / 1024) + " KiB";
}

// What the hub's client is asked: `count` timed calls of `size` bytes after
// `warmup` untimed ones; size 0 ends it.
struct Command {
    uint32_t size;
    int32_t warmup;
    int32_t count;
};

// Minor page faults of the calling thread so far: a buffer that is new
// memory on each call shows here, and costs more than its copy.
long threadFaults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// `sample`, counting the calling thread's page faults over the timed calls.
bool sampleFaults(const std::function<bool()>& call, int warmup, int count,
                  std::vector<int64_t>* out, long* faults) {
    for (int i = 0; i < warmup; ++i) {
        if (!call()) return false;
    }
    const long before = threadFaults();
    bool ok = sample(call, 0, count, out);
    *faults += threadFaults() - before;
    return ok;
}

bool parcelCall(const sp<IBinder>& echo, const std::vector<uint8_t>& payload) {
    Parcel data, reply;
    data.write(payload.data(), payload.size());
    return echo->transact(TAKE_PARCEL, data, &reply) == NO_ERROR &&
           reply.dataSize() == kParcelReply;
}

}  // namespace

int runParcelFloor(int fd) {
    std::vector<char> buf;
    char back[kParcelReply] = {};
    for (;;) {
        uint64_t len = 0;
        if (!readFull(fd, &len, sizeof len) || len > (64u << 20)) return 0;
        buf.resize(len);
        if (!readFull(fd, buf.data(), len) || !writeFull(fd, back, sizeof back)) return 0;
    }
}

int runParcelClient(const std::string& hubSocket, int commandFd, int resultFd) {
    setenv("HOSTBINDER_SOCKET", hubSocket.c_str(), 1);
    sp<IBinder> echo;
    waitFor(
        [&] {
            echo = defaultServiceManager()->checkService(String16(kEchoName));
            return echo != nullptr;
        },
        10);
    char ready = echo != nullptr ? 'r' : 'x';
    if (!writeFull(resultFd, &ready, 1) || echo == nullptr) return 1;
    std::vector<int64_t> samples;
    for (;;) {
        Command c{};
        if (!readFull(commandFd, &c, sizeof c) || c.size == 0) return 0;
        const std::vector<uint8_t> payload(c.size, 0x5a);
        samples.clear();
        long faults = 0;
        bool ok = sampleFaults([&] { return parcelCall(echo, payload); }, c.warmup, c.count,
                               &samples, &faults);
        int32_t n = ok ? static_cast<int32_t>(samples.size()) : -1;
        int64_t f = faults;
        if (!writeFull(resultFd, &n, sizeof n)) return 1;
        if (ok && (!writeFull(resultFd, samples.data(), samples.size() * sizeof(int64_t)) ||
                   !writeFull(resultFd, &f, sizeof f))) {
            return 1;
        }
    }
}

void Suite::runParcels() {
    auto failed = [this](const std::string& why) {
        mNotes.push_back("parcels: " + why);
        Row r{"parcel", "parcels"};
        r.unit = "failed";
        mRows.push_back(r);
    };
    // The socket pair's far end, exec'd (this process has threads by now).
    int floorPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, floorPair) != 0) return failed("no socket pair");
    fcntl(floorPair[0], F_SETFD, FD_CLOEXEC);
    pid_t floorPeer = spawn({selfExe(), "--role", "parcel-floor", std::to_string(floorPair[1])});
    close(floorPair[1]);
    const int floorFd = floorPair[0];

    // A hub that carries every call, its bench service and its client.
    const std::string hubSocket = mDir + "/hub-no-lanes";
    pid_t hub = spawn({HBINDERD_PATH, "--no-lanes", "--socket", hubSocket});
    pid_t service = -1, client = -1;
    int command[2] = {-1, -1}, result[2] = {-1, -1};
    auto cleanUp = [&] {
        if (command[1] >= 0) close(command[1]);
        if (result[0] >= 0) close(result[0]);
        close(floorFd);
        for (pid_t pid : {client, service, floorPeer}) killAndReap(pid);
        if (hub > 0) {
            kill(hub, SIGTERM);
            wait0(hub);
        }
        place(Placement::Scheduler);
    };
    if (!waitFor([&] { return exists(hubSocket); }, 10)) {
        cleanUp();
        return failed("the hub without lanes did not come up");
    }
    service = spawn({selfExe(), "--role", "service-on", hubSocket});
    if (!childPipe(command, 0) || !childPipe(result, 1)) {
        cleanUp();
        return failed("no pipes");
    }
    client = spawn({selfExe(), "--role", "parcel-client", hubSocket, std::to_string(command[0]),
                    std::to_string(result[1])});
    close(command[0]);
    close(result[1]);
    command[0] = result[1] = -1;
    char ready = 0;
    if (!readFull(result[0], &ready, 1) || ready != 'r') {
        cleanUp();
        return failed("the client of the hub without lanes did not come up");
    }

    // The processes a parcel crosses: this one (the lanes' and the socket
    // pair's caller), the suite's hub and service, the floor's peer, and the
    // other hub with its service and client.
    const std::vector<pid_t> placed = {getpid(), mHub, mService, floorPeer, hub, service, client};
    auto placeAll = [&](Placement p) {
        auto plan = planPlacement(p, mCpus, placed.size());
        for (size_t i = 0; i < placed.size(); ++i) pinProcess(placed[i], plan[i]);
    };

    enum Path { Lanes, Hub, Socket, Copy, kPaths };
    const char* pathName[kPaths] = {"on lanes", "through the hub (no lanes)",
                                    "socket pair, the same bytes", "one memcpy of the payload"};
    struct Figure {
        std::vector<uint8_t> payload;   // with the floor's header in front
        std::vector<uint8_t> parcel;
        std::vector<uint8_t> copy;
        std::array<std::array<std::vector<int64_t>, kPaths>, 3> samples;
        std::array<std::array<long, kPaths>, 3> faults{};  // the caller's, over the samples
        bool failed = false;
    };
    std::vector<Figure> figures(std::size(kSizes));
    for (size_t s = 0; s < figures.size(); ++s) {
        const size_t n = kSizes[s];
        figures[s].payload.assign(kFloorHeader + n, 0x5a);
        uint64_t len = n;
        std::memcpy(figures[s].payload.data(), &len, sizeof len);
        figures[s].parcel.assign(n, 0x5a);
        figures[s].copy.assign(n, 0);
    }
    auto socketCall = [floorFd](const std::vector<uint8_t>& payload) {
        char back[kParcelReply];
        return writeFull(floorFd, payload.data(), payload.size()) &&
               readFull(floorFd, back, sizeof back);
    };
    auto remote = [&](size_t bytes, int warmup, int count, std::vector<int64_t>* out,
                      long* faults) {
        Command c{static_cast<uint32_t>(bytes), warmup, count};
        int32_t n = -1;
        if (!writeFull(command[1], &c, sizeof c) || !readFull(result[0], &n, sizeof n) || n < 0) {
            return false;
        }
        size_t at = out->size();
        out->resize(at + static_cast<size_t>(n));
        int64_t f = 0;
        if (!readFull(result[0], out->data() + at, static_cast<size_t>(n) * sizeof(int64_t)) ||
            !readFull(result[0], &f, sizeof f)) {
            return false;
        }
        *faults += static_cast<long>(f);
        return true;
    };

    // A larger parcel takes longer: fewer calls, at least 20 per round.
    auto callsFor = [this](size_t bytes) {
        int div = bytes >= 1048576 ? 20 : bytes >= 65536 ? 8 : 4;
        return std::max(20, mOpt.calls / div);
    };
    constexpr int kSlices = 10;
    for (int round = 0; round < mOpt.rounds; ++round) {
        for (Placement p : kPlacements) {
            placeAll(p);
            for (int slice = 0; slice < kSlices; ++slice) {
                for (size_t s = 0; s < figures.size(); ++s) {
                    Figure& f = figures[s];
                    if (f.failed) continue;
                    const int count = std::max(2, callsFor(kSizes[s]) / kSlices);
                    const int warmup = slice == 0 ? std::max(5, mOpt.warmup / 10) : 2;
                    auto& out = f.samples[index(p)];
                    auto& faults = f.faults[index(p)];
                    bool ok =
                        sampleFaults([&] { return parcelCall(mEcho, f.parcel); }, warmup, count,
                                     &out[Lanes], &faults[Lanes]) &&
                        remote(kSizes[s], warmup, count, &out[Hub], &faults[Hub]) &&
                        sampleFaults([&] { return socketCall(f.payload); }, warmup, count,
                                     &out[Socket], &faults[Socket]) &&
                        sampleFaults(
                            [&] {
                                std::memcpy(f.copy.data(), f.parcel.data(), f.parcel.size());
                                asm volatile("" : : "r"(f.copy.data()) : "memory");
                                return true;
                            },
                            warmup, count, &out[Copy], &faults[Copy]);
                    if (!ok) {
                        f.failed = true;
                        std::fprintf(stderr, "nimbrel_bench: the %s parcel failed\n",
                                     sizeName(kSizes[s]).c_str());
                    }
                }
            }
        }
    }
    Command end{0, 0, 0};
    writeFull(command[1], &end, sizeof end);
    cleanUp();

    std::array<double, 3> largeOnLanes = {kNone, kNone, kNone};
    for (Placement p : kPlacements) {
        for (size_t s = 0; s < figures.size(); ++s) {
            const Figure& f = figures[s];
            const auto& out = f.samples[index(p)];
            const double socket = f.failed ? kNone : summarize(out[Socket]).medianUs;
            for (int path = 0; path < kPaths; ++path) {
                Row row{"parcel", sizeName(kSizes[s]) + " parcel, 64 B back: " + pathName[path]};
                row.placement = placementName(p);
                if (f.failed) {
                    row.unit = "failed";
                    mRows.push_back(row);
                    continue;
                }
                Stats st = summarize(out[path]);
                row.medianUs = st.medianUs;
                row.p99Us = st.p99Us;
                row.callsPerSecond = st.callsPerSecond;
                row.value = static_cast<double>(f.faults[index(p)][path]) /
                            static_cast<double>(out[path].size());
                row.unit = "faults";
                if (path != Socket) {
                    row.ratio = st.medianUs / socket;
                    row.against = "socket pair moving the same bytes";
                }
                if (path == Lanes && kSizes[s] == 1048576) largeOnLanes[index(p)] = row.ratio;
                mRows.push_back(row);
            }
        }
    }
    mTargets.push_back(
        {"1 MiB parcel on lanes / socket pair moving the same bytes", largeOnLanes, true, 1.3});
}

}  // namespace nimbrel_bench
