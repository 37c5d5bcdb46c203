// Round trips across processes through the hub: an empty transaction and a
// 64-byte one, beside a raw socketpair round trip of 64 bytes measured in the
// same run as the floor of what any socket IPC costs here.
//   hostbinder_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace android;

namespace {

// Sends the request's bytes back as the reply, so one transaction carries the same payload both
// ways; an empty request gets an empty reply. Other codes fall through to BBinder.
class Echo : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != FIRST_CALL_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        reply->write(data.data(), data.dataSize());
        return NO_ERROR;
    }
};

// argv[0] must be a path, since execv does not search PATH. The death signal set before execv
// stays in force across it, so the program does not outlive a benchmark that crashes. A failed
// exec shows as exit status 127.
pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Body of the service process. Transactions are handled on the pool's threads while the main
// thread sleeps in pause to keep the process alive.
int serve() {
    sp<IBinder> echo = new Echo();
    if (defaultServiceManager()->addService(String16("bench.echo"), echo) != NO_ERROR) return 1;
    ProcessState::self()->startThreadPool();
    pause();
    return 0;
}

// Set by main before the benchmarks run; roundTrip uses it without a null check.
sp<IBinder> gEcho;

void roundTrip(benchmark::State& state, size_t bytes) {
    std::vector<uint8_t> payload(bytes, 0x5a);
    // The benchmark's own loop: the variable is never meant to be read.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        // New parcels on every pass, so building and freeing them is part of the measured time.
        Parcel data, reply;
        if (bytes) data.write(payload.data(), payload.size());
        if (gEcho->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply) != NO_ERROR) {
            state.SkipWithError("transaction failed");
            break;
        }
        benchmark::DoNotOptimize(reply.dataSize());
    }
}

void BM_HostBinderEmptyRoundTrip(benchmark::State& state) { roundTrip(state, 0); }
void BM_HostBinder64ByteRoundTrip(benchmark::State& state) { roundTrip(state, 64); }

void BM_SocketpairRoundTrip64(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t child = fork();
    if (child == 0) {
        // Each process keeps only its own end. Closing sv[0] after the loop then gives the child a
        // read of 0, it exits, and waitpid can return.
        close(sv[0]);
        char buf[64];
        for (;;) {
            if (read(sv[1], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(0);
            if (write(sv[1], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(0);
        }
    }
    close(sv[1]);
    char buf[64] = {};
    // The benchmark's own loop: the variable is never meant to be read.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        if (write(sv[0], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf) ||
            read(sv[0], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
            state.SkipWithError("socketpair failed");
            break;
        }
    }
    close(sv[0]);
    waitpid(child, nullptr, 0);
}

BENCHMARK(BM_SocketpairRoundTrip64);
BENCHMARK(BM_HostBinderEmptyRoundTrip);
BENCHMARK(BM_HostBinder64ByteRoundTrip);

}  // namespace

int main(int argc, char** argv) {
    // main starts this same binary again with the flag, so it must be handled before any directory
    // or hub is created.
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
    char dir[] = "/tmp/hostbinder-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::string socket = std::string(dir) + "/hub";
    // Must precede both spawns and the first use of the service manager: the children inherit the
    // variable, and this process reads the same environment.
    setenv("HOSTBINDER_SOCKET", socket.c_str(), 1);
    pid_t hub = spawn({HBINDERD_PATH});
    pid_t service = -1;
    // Up to 500 tries with 10 ms between them, so about five seconds of sleeping before giving up.
    for (int i = 0; i < 500 && gEcho == nullptr; ++i) {
        // The service waits for the socket path to exist, and a positive pid keeps it from being
        // started twice.
        if (service < 0 && access(socket.c_str(), F_OK) == 0) service = spawn({"/proc/self/exe", "--serve"});
        if (service > 0) gEcho = defaultServiceManager()->checkService(String16("bench.echo"));
        if (gEcho == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int rc = 1;
    if (gEcho != nullptr) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
    } else {
        std::fprintf(stderr, "hostbinder_bench: the hub or the service did not come up\n");
    }
    // The reference is dropped while the service and the hub are still running, not later during
    // static destruction.
    gEcho.clear();
    if (service > 0) kill(service, SIGKILL);
    kill(hub, SIGTERM);
    waitpid(service, nullptr, 0);
    waitpid(hub, nullptr, 0);
    // rmdir removes only an empty directory, so it comes after the hub has been waited for.
    rmdir(dir);
    return rc;
}
