// The benchmark suite's shared pieces: samples and their statistics, child
// processes, and the peer roles that nimbrel_bench runs itself in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel_bench {

// Names under which the bench service publishes its objects.
inline constexpr const char* kEchoName = "bench.echo";
inline constexpr const char* kControlName = "bench.control";

// Codes of the echo object.
enum EchoCode : uint32_t {
    ECHO = 1,          // replies with the request's bytes
    TAKE_BINDER = 2,   // reads one binder and keeps it
    CALL_BACK = 3,     // reads one binder, calls it (code 1) inside the call
    KEEP_CALLBACK = 4, // reads one binder and keeps it for CALL_KEPT
    CALL_KEPT = 5,     // calls the kept binder (code 1) inside the call
    TAKE_PARCEL = 6,   // takes the request whole, replies kParcelReply bytes
};

// What TAKE_PARCEL answers, as a small reply to a large parcel.
inline constexpr size_t kParcelReply = 64;

// Codes of the control object.
enum ControlCode : uint32_t {
    // (n) -> n int32 nanosecond samples of onReceiveEvent on the first
    // connected client's callback object, made from the service.
    RUN_EVENTS = 1,
};

// The service's answer to a query of E_NIMBREL_QUERY_STATE: 511 characters,
// so the query's buffer of 512 bytes travels full both ways.
inline constexpr size_t kQueryTextLength = 511;

double nowSeconds();
int64_t nowNanos();

struct Stats {
    double medianUs = 0;
    double p99Us = 0;
    double callsPerSecond = 0;
    size_t samples = 0;
};
// Percentiles of per-call samples in nanoseconds; calls per second from the
// mean, as one caller making them back to back would see.
Stats summarize(std::vector<int64_t> samplesNs);

// Times `count` calls of `call` after `warmup` untimed ones, appending the
// per-call nanoseconds to `out`. False as soon as a call fails.
bool sample(const std::function<bool()>& call, int warmup, int count, std::vector<int64_t>* out);

// fork and exec with the death of this process killing the child.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1);
std::string selfExe();
void killAndReap(pid_t pid);
// Resident memory of a process in KiB (VmRSS), -1 when unreadable.
long residentKiB(pid_t pid);

// Peer roles (argv[1] == "--role", argv[2] == name).
int runEchoServer(int fd);            // 1-hop and 2-hop floors' far end
int runRelay(int clientFd, int serverFd);  // the 2-hop floor's middle
int runRelayScale(int clients, double warmupSeconds, double seconds);
int runBenchService();                // bench.echo, bench.control, halvex.nimbrel
// The same on the hub at `hubSocket`.
int runBenchServiceOn(const std::string& hubSocket);
int runLoadClient(int readyFd, int goFd, double warmupSeconds, double seconds);
// "echo" (64 bytes each way), "parcel" (`size` bytes there, kParcelReply
// back), "memcpy" (one copy of `size` bytes, the bound a parcel is set
// against), "memset" (the same zeroed), "keycode" or "launch".
int runCallgrindClient(const std::string& what, int count, size_t size);
// The parcel part's peers: a socket pair's far end that takes each message
// whole and answers kParcelReply bytes, and a client of a hub that carries
// every call (Parcels.cpp).
int runParcelFloor(int fd);
int runParcelClient(const std::string& hubSocket, int commandFd, int resultFd);
int runDBusServer(const std::string& address);
// nimbrel-sim's call latency without and with ten view streams, on a hub of
// its own in `dir`: one line "none-median none-p99 ten-median ten-p99" (µs).
int runViewClient(const std::string& simPath, const std::string& dir, int calls, int rounds,
                  int warmup);

// The D-Bus figure: one 64-byte method call through the daemon at `address`.
// Empty when sd-bus was not built in.
std::function<bool()> dbusCaller(const std::string& address, std::string* whyNot);
bool dbusAvailable();

}  // namespace nimbrel_bench
