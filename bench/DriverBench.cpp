// bench_driver: run inside a guest of the kernel's binder driver (the "driver"
// part of nimbrel_bench starts it through tools/kernel/guest.sh). It measures
// four calls of the host binder on the kernel's driver, through the hub and on
// lanes, and a bare 64-byte round trip on the driver's ioctl, each set against
// a socket pair's round trip taken in the same guest, in rounds that take
// turns over every figure. Under emulation a microsecond says little, so only
// ratios are printed, one line per figure:
//   driver-bench <TAB> figure <TAB> path <TAB> ratio <TAB> against
//   bench_driver [--calls N] [--rounds R]
// Untimed, for a tracer's counts: `--role echo N` (N round trips through the
// library, on HOSTBINDER_DEVICE's bench service) and `--role bare DEVICE N`.
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/android/binder.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace android;

namespace {

using Clock = std::chrono::steady_clock;

// Service and client are roles of this same program, so the numbers only have to agree within this
// file.
enum : uint32_t {
    ECHO = IBinder::FIRST_CALL_TRANSACTION,
    KEEP_CALLBACK,
    CALL_KEPT,
    ONE_WAY,
    ONE_WAY_COUNT,
    TAKE_LARGE,
};

constexpr size_t kLarge = 1u << 20;
constexpr size_t kRawArea = size_t{128} * 1024;  // the bare floor's receive area
// Both the number of one-way calls sent before the client waits for the service and the divisor
// that turns a burst's time into a time per call.
constexpr int kBurst = 32;
constexpr char kServiceName[] = "bench.driver";

// Sorts its own copy, so the caller's order stays. Empty input gives -1, which the callers treat
// as not measured. With an even count it takes the upper of the two middle values: {1, 2, 3, 4}
// gives index 2, so 3.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double elapsedUs(Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// ---- The service of the library's figures.

class Service : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case ECHO:
                reply->write(data.data(), data.dataSize());
                return NO_ERROR;
            case KEEP_CALLBACK:
                mCallback = data.readStrongBinder();
                return mCallback != nullptr ? NO_ERROR : BAD_VALUE;
            case CALL_KEPT: {
                if (mCallback == nullptr) return BAD_VALUE;
                Parcel in, out;
                // The callback's status becomes this call's status, so a failed callback also
                // fails the client's sample.
                return mCallback->transact(IBinder::FIRST_CALL_TRANSACTION, in, &out);
            }
            case ONE_WAY:
                // Atomic, since the pool's threads may run calls at the same time.
                mOneWay.fetch_add(1);
                return NO_ERROR;
            case ONE_WAY_COUNT:
                // The client polls this total to learn when its one-way calls have been handled,
                // as those have no reply of their own.
                reply->writeInt32(mOneWay.load());
                return NO_ERROR;
            case TAKE_LARGE:
                // The size goes back so that the client can check that the parcel arrived whole.
                reply->writeInt32(static_cast<int32_t>(data.dataSize()));
                return NO_ERROR;
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    sp<IBinder> mCallback;  // set once, before the nested calls start
    std::atomic<int32_t> mOneWay{0};
};

// Succeeds with an empty reply, so the nested figure holds the cost of the path and no work of the
// callback.
class Callback : public BBinder {
protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override { return NO_ERROR; }
};

int runService() {
    sp<IBinder> service = new Service();
    // The path's context manager starts beside it and may not serve yet: it
    // tries again for as long as the client waits for it (30 s).
    status_t err = UNKNOWN_ERROR;
    // 600 tries with 50 ms between them make up the 30 s; the first success ends the loop.
    for (int i = 0; i < 600 && err != NO_ERROR; ++i) {
        err = defaultServiceManager()->addService(String16(kServiceName), service);
        if (err != NO_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (err != NO_ERROR) {
        std::fprintf(stderr, "bench_driver: the service could not be published\n");
        return 1;
    }
    ProcessState::self()->startThreadPool();
    // The main thread serves calls too, and the process stays up until it is killed.
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

// ---- The client: one round of the four figures per line read from stdin.

bool call(const sp<IBinder>& b, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) {
    return b->transact(code, data, reply, flags) == NO_ERROR;
}

// Finds the service, hands it the callback object, then measures one round for each line on stdin.
// A round's answer is four lines of name and median, then "end"; Path::round() is the reader at
// the other end.
int runClient(int calls) {
    sp<IBinder> service;
    for (int i = 0; i < 600 && service == nullptr; ++i) {
        service = defaultServiceManager()->checkService(String16(kServiceName));
        if (service == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (service == nullptr) {
        // Path::round() takes the text after "error " as the reason and stops asking this path for
        // rounds.
        std::printf("error the service did not come up\n");
        std::fflush(stdout);
        return 1;
    }
    // Started before the callback is handed out, so that this process can serve calls made on it.
    ProcessState::self()->startThreadPool();
    sp<IBinder> callback = new Callback();
    {
        Parcel data, reply;
        data.writeStrongBinder(callback);
        if (!call(service, KEEP_CALLBACK, data, &reply)) {
            std::printf("error the callback could not be given\n");
            std::fflush(stdout);
            return 1;
        }
    }
    std::vector<uint8_t> small(64, 0x5a), large(kLarge, 0xa5);
    // Counts over all rounds, as the service's own counter does; starting again at 0 each round
    // would end the catch-up wait too early.
    int32_t sentOneWay = 0;
    char line[64];
    // The text of the line does not matter. When the parent closes the pipe, fgets returns null
    // and the client ends.
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::map<std::string, std::vector<double>> samples;
        // The clock is read again before anything else: the samples' own
        // upkeep (the map's look-up by name) stays out of the call's time.
        auto timed = [&](const char* name, auto&& body) {
            std::vector<double>& out = samples[name];
            out.reserve(static_cast<size_t>(calls));
            for (int i = 0; i < calls; ++i) {
                auto t0 = Clock::now();
                const bool ok = body();
                const double us = elapsedUs(t0);
                if (!ok) {
                    // One failed call drops the whole figure for this round. Its median is then
                    // -1, which runBench leaves out of the ratios.
                    out.clear();
                    return;
                }
                out.push_back(us);
            }
        };
        timed("rt64", [&] {
            Parcel data, reply;
            data.write(small.data(), small.size());
            return call(service, ECHO, data, &reply);
        });
        // Each sample covers two calls, one to the service and one from there to the callback,
        // both with empty parcels.
        timed("nested", [&] {
            Parcel data, reply;
            return call(service, CALL_KEPT, data, &reply);
        });
        // What the caller pays for a one-way call, in bursts; between bursts
        // (not timed) the service catches up so that no queue grows.
        for (int done = 0; done < calls; done += kBurst) {
            auto t0 = Clock::now();
            bool ok = true;
            for (int i = 0; i < kBurst && ok; ++i) {
                Parcel data;
                data.write(small.data(), small.size());
                ok = call(service, ONE_WAY, data, nullptr, IBinder::FLAG_ONEWAY);
            }
            if (!ok) {
                samples["oneway"].clear();
                break;
            }
            // One sample per burst, the mean of its calls: a burst of 320 µs gives a single sample
            // of 10 µs.
            const double us = elapsedUs(t0) / kBurst;
            samples["oneway"].push_back(us);
            sentOneWay += kBurst;
            // Starting at -1 makes at least one query. After the second burst of the first round
            // the loop runs until the service has counted 64; a failed query ends the wait.
            for (int32_t seen = -1; seen < sentOneWay;) {
                Parcel data, reply;
                if (!call(service, ONE_WAY_COUNT, data, &reply)) break;
                seen = reply.readInt32();
            }
        }
        timed("large", [&] {
            Parcel data, reply;
            data.write(large.data(), large.size());
            // A call counts only if the service saw all 1,048,576 bytes.
            return call(service, TAKE_LARGE, data, &reply) &&
                   reply.readInt32() == static_cast<int32_t>(kLarge);
        });
        for (const char* name : {"rt64", "nested", "oneway", "large"}) {
            std::printf("%s %.3f\n", name, median(samples[name]));
        }
        std::printf("end\n");
        // stdout is a pipe here and so fully buffered. Without the flush the parent would wait for
        // "end" while this process waits for the next line.
        std::fflush(stdout);
    }
    return 0;
}

// For counting under a tracer (bench/count_driver_ioctls.sh): `calls` plain
// 64-byte round trips, untimed, once the service is found.
int runEcho(int calls) {
    sp<IBinder> service;
    // Waits up to 30 s as the client does, since the service may still be starting.
    for (int i = 0; i < 600 && service == nullptr; ++i) {
        service = defaultServiceManager()->checkService(String16(kServiceName));
        if (service == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (service == nullptr) return 1;
    std::vector<uint8_t> small(64, 0x5a);
    for (int i = 0; i < calls; ++i) {
        Parcel data, reply;
        data.write(small.data(), small.size());
        if (!call(service, ECHO, data, &reply)) return 1;
    }
    return 0;
}

// ---- The floors: a socket pair, and the driver's ioctl without a library.

// A child that answers every 64-byte message and takes a large one whole.
double socketFloor(size_t out, int calls) {
    // The child must send back 64 bytes from a buffer of `out` bytes, so `out` has to be at least
    // 64. The callers pass 64 and kLarge.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        std::vector<char> buf(out);
        for (;;) {
            size_t got = 0;
            // A stream socket keeps no message borders, so a large message can arrive in pieces;
            // the answer waits until all `out` bytes are in.
            while (got < out) {
                ssize_t n = read(sv[1], buf.data() + got, out - got);
                if (n <= 0) _exit(0);
                got += static_cast<size_t>(n);
            }
            if (write(sv[1], buf.data(), 64) != 64) _exit(0);
        }
    }
    // With the child's end closed here, a child that has ended shows up as a failed write or an
    // end of file instead of a read that never returns.
    close(sv[1]);
    std::vector<char> buf(out, 0x11);
    std::vector<double> samples;
    for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        size_t sent = 0;
        // write may take only part of 1 MiB at a time, so the rest is sent in further calls. The
        // sample covers them all and the answer.
        while (sent < out) {
            ssize_t n = write(sv[0], buf.data() + sent, out - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        size_t got = 0;
        while (got < 64) {
            ssize_t n = read(sv[0], buf.data() + got, 64 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // An incomplete exchange ends the run, and the count check at the end turns that into -1.
        if (sent != out || got != 64) break;
        samples.push_back(elapsedUs(t0));
    }
    // Closing comes before the wait: the child leaves its loop when its read meets the end of the
    // stream, and waiting first would hang.
    close(sv[0]);
    waitpid(child, nullptr, 0);
    return static_cast<int>(samples.size()) == calls ? median(samples) : -1;
}

// Talks to a binder device by ioctl alone, as both ends of the bare floor do. open() has to
// succeed before talk() is used.
struct RawDevice {
    int fd = -1;
    bool open(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        binder_version v{};
        // The structures of this build's binder header fit only a driver that speaks the same
        // protocol version.
        if (ioctl(fd, BINDER_VERSION, &v) != 0 || v.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
            return false;
        }
        // The driver puts incoming data into this area, and it refuses a writable mapping. The
        // address need not be kept, as each transaction carries a pointer into the area.
        return mmap(nullptr, kRawArea, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED;
    }
    // One BINDER_WRITE_READ; what was read, or -1.
    ssize_t talk(const void* out, size_t outSize, void* in, size_t inSize) {
        // Zeroed, so both consumed counts start at 0. A write size or read size of 0 leaves that
        // half out.
        binder_write_read bwr{};
        bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(out);
        bwr.write_size = outSize;
        bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(in);
        bwr.read_size = inSize;
        // A signal can interrupt the wait for a reply. The driver has by then updated
        // write_consumed in bwr, so the repeat does not send the same commands twice.
        while (ioctl(fd, BINDER_WRITE_READ, &bwr) != 0) {
            if (errno != EINTR) return -1;
        }
        return static_cast<ssize_t>(bwr.read_consumed);
    }
};

// The driver's own commands, laid out as it reads them.
struct __attribute__((packed)) FreeAndSend {
    uint32_t free = BC_FREE_BUFFER;
    binder_uintptr_t buffer = 0;
    uint32_t send = 0;
    // Zeroed, so the flags ask for a normal call with a reply and the offsets size says that the
    // data holds no binder objects.
    binder_transaction_data tr{};
};

// Walks what the driver returned; false on a return it did not expect.
template <typename OnTransaction>
bool readReturns(const uint8_t* in, size_t size, OnTransaction&& onTransaction) {
    size_t pos = 0;
    while (pos + sizeof(uint32_t) <= size) {
        uint32_t cmd;
        // Copied out, because a code of 4 bytes can leave what follows it off its natural
        // alignment.
        std::memcpy(&cmd, in + pos, sizeof cmd);
        pos += sizeof cmd;
        switch (cmd) {
            // These returns carry no argument, so the walk goes straight on to the next code.
            case BR_NOOP:
            case BR_TRANSACTION_COMPLETE:
            case BR_SPAWN_LOOPER:
                break;
            case BR_TRANSACTION:
            case BR_REPLY: {
                // A transaction cut short by the end of the data is refused, not read past the
                // buffer.
                if (pos + sizeof(binder_transaction_data) > size) return false;
                binder_transaction_data tr;
                std::memcpy(&tr, in + pos, sizeof tr);
                pos += sizeof tr;
                onTransaction(cmd, tr);
                break;
            }
            // The length of an unlisted return's argument is not known here, so the walk cannot
            // find the next code and stops.
            default:
                std::fprintf(stderr, "bench_driver: driver return 0x%x\n", cmd);
                return false;
        }
    }
    return true;
}

void rawServer(const std::string& device, int readyFd) {
    RawDevice d;
    // Being the context manager makes this process the target of handle 0, the one the client side
    // calls. A device accepts only one at a time.
    if (!d.open(device) || ioctl(d.fd, BINDER_SET_CONTEXT_MGR, 0) != 0) _exit(1);
    uint32_t enter = BC_ENTER_LOOPER;
    // The read size is 0, so this only registers the thread and does not wait for work.
    if (d.talk(&enter, sizeof enter, nullptr, 0) < 0) _exit(1);
    // Sent only once handle 0 has an owner; a transaction made earlier would fail.
    if (write(readyFd, "r", 1) != 1) _exit(1);
    static uint8_t payload[64];
    uint8_t in[512];
    for (;;) {
        // Blocks in the driver until there is something to return.
        ssize_t got = d.talk(nullptr, 0, in, sizeof in);
        if (got < 0) _exit(1);
        bool ok = readReturns(in, static_cast<size_t>(got), [&](uint32_t cmd, const binder_transaction_data& tr) {
            if (cmd != BR_TRANSACTION) return;
            FreeAndSend out;
            // The request's buffer is given back in the same ioctl that sends the reply. Without
            // the free, the receive area would fill up over the calls.
            out.buffer = tr.data.ptr.buffer;
            out.send = BC_REPLY;
            out.tr.data_size = sizeof payload;
            out.tr.data.ptr.buffer = reinterpret_cast<binder_uintptr_t>(payload);
            // Writes without reading; the driver's notice that the reply went out is picked up by
            // the next read of the loop.
            d.talk(&out, sizeof out, nullptr, 0);
        });
        if (!ok) _exit(1);
    }
}

// Forks a server on the device, makes `calls` timed round trips to it and returns their median in
// microseconds, or -1 if it did not come up or any call failed.
double rawDriverFloor(const std::string& device, int calls) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t server = fork();
    if (server == 0) {
        // Ends the server should the measuring process die before its own kill below.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        rawServer(device, ready[1]);
    }
    // Only the server now holds the write end, so if it exits before it is ready the read returns
    // 0 and `up` is false.
    close(ready[1]);
    char c;
    bool up = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    std::vector<double> samples;
    RawDevice d;
    if (up && d.open(device)) {
        static uint8_t payload[64];
        binder_uintptr_t toFree = 0;
        uint8_t in[512];
        for (int i = 0; i < calls; ++i) {
            FreeAndSend out;
            out.send = BC_TRANSACTION;
            out.tr.target.handle = 0;
            out.tr.code = 1;
            out.tr.data_size = sizeof payload;
            out.tr.data.ptr.buffer = reinterpret_cast<binder_uintptr_t>(payload);
            // The previous reply's buffer goes back with the next call.
            const uint8_t* start = reinterpret_cast<const uint8_t*>(&out);
            size_t size = sizeof out;
            // 0 means there is nothing to free yet. The first call therefore starts past the free
            // command and its argument, 12 bytes in, and sends 68 of the 80 bytes on a 64-bit
            // build.
            if (toFree != 0) {
                out.buffer = toFree;
            } else {
                start += sizeof(uint32_t) + sizeof(binder_uintptr_t);
                size -= sizeof(uint32_t) + sizeof(binder_uintptr_t);
            }
            auto t0 = Clock::now();
            bool replied = false, failed = false;
            // The first pass sends and reads in one ioctl. The driver may return the completion
            // notice before the reply, and then further passes only read.
            for (bool first = true; !replied && !failed; first = false) {
                ssize_t got = first ? d.talk(start, size, in, sizeof in) : d.talk(nullptr, 0, in, sizeof in);
                failed = got < 0 || !readReturns(in, static_cast<size_t>(got),
                                                 [&](uint32_t cmd, const binder_transaction_data& tr) {
                                                     if (cmd != BR_REPLY) return;
                                                     // The reply's data stays in the receive area until
                                                     // the next call frees it.
                                                     toFree = tr.data.ptr.buffer;
                                                     replied = true;
                                                 });
            }
            if (failed) break;
            samples.push_back(elapsedUs(t0));
        }
    }
    // The server's loop does not end by itself, so it is killed and then reaped.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return static_cast<int>(samples.size()) == calls ? median(samples) : -1;
}

// ---- The processes of one path: its context manager, the service, a client.

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int inFd = -1, int outFd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Set in the child only, so one path's variables reach neither this process nor the other
        // paths.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // A descriptor made by dup2 does not carry the close-on-exec flag, so these copies survive
        // the exec while the pipes' original ends are closed by it.
        if (inFd >= 0) dup2(inFd, STDIN_FILENO);
        if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed. _exit leaves the parent's copied stdio buffers unflushed.
        _exit(127);
    }
    return pid;
}

// One way for a call to travel, with its three processes and the pipes to its client. start()
// comes first, then any number of round() calls, then stop(). Once `error` is set, round() returns
// nothing and the path's remaining figures count as not measured.
struct Path {
    Path(std::string n, std::map<std::string, std::string> e, std::vector<std::string> m)
        : name(std::move(n)), env(std::move(e)), manager(std::move(m)) {}
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> manager;  // the context manager's command line
    std::vector<pid_t> pids;
    FILE* toClient = nullptr;
    FILE* fromClient = nullptr;
    std::string error;
    std::map<std::string, std::vector<double>> ratios;

    bool start(const std::string& self, int calls) {
        // No step waits for the one before it: the service and the client each keep trying until
        // what they need is up.
        pids.push_back(spawn(manager, env));
        pids.push_back(spawn({self, "--role", "service"}, env));
        int in[2], out[2];
        // Close-on-exec matters for the paths started later: if their processes inherited this
        // pipe's write end, the client would not see its input end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        pids.push_back(spawn({self, "--role", "client", std::to_string(calls)}, env, in[0], out[1]));
        // With these copies closed, a client that dies gives an end of file in round() instead of
        // a read that blocks for good.
        close(in[0]);
        close(out[1]);
        toClient = fdopen(in[1], "w");
        fromClient = fdopen(out[0], "r");
        return toClient != nullptr && fromClient != nullptr;
    }
    // One round of the client's four figures, by name, in microseconds.
    std::map<std::string, double> round() {
        std::map<std::string, double> got;
        if (!error.empty()) return got;
        std::fputs("go\n", toClient);
        // Without the flush the line would stay in the stdio buffer and both sides would wait.
        std::fflush(toClient);
        char line[256];
        while (std::fgets(line, sizeof line, fromClient) != nullptr) {
            std::string l(line);
            if (l.rfind("end", 0) == 0) return got;
            if (l.rfind("error ", 0) == 0) {
                // Drops the 6 characters of "error " and the newline: "error abc\n" has 10
                // characters, so 3 are taken from position 6.
                error = l.substr(6, l.size() - 7);
                return {};
            }
            char name[32];
            double us;
            // The width of 31 leaves room for the terminator in name[32]. Lines of another shape
            // are skipped.
            if (std::sscanf(line, "%31s %lf", name, &us) == 2) got[name] = us;
        }
        // The output ended without an "end" line, so the figures read so far in this round are
        // dropped.
        error = "the client ended";
        return {};
    }
    void stop() {
        if (toClient != nullptr) std::fclose(toClient);
        if (fromClient != nullptr) std::fclose(fromClient);
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
};

std::vector<std::string> kernelDevices() {
    std::vector<std::string> out;
    const char* list = std::getenv("HOSTBINDER_KERNEL_DEVICES");
    std::string s = list != nullptr ? list : "";
    for (size_t pos = 0; pos < s.size();) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        // Empty entries are skipped, so "a,,b" gives a and b; an unset variable gives an empty
        // list.
        if (comma > pos) out.push_back(s.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

int runBench(const std::string& self, int calls, int rounds) {
    std::vector<std::string> devices = kernelDevices();
    // The library's path and the bare floor each need a context manager of their own, hence a
    // device each.
    if (devices.size() < 2) {
        std::fprintf(stderr, "bench_driver: needs two devices in HOSTBINDER_KERNEL_DEVICES (run it in the guest)\n");
        return 2;
    }
    // Every process on one emulated processor, as the host suite's "one core":
    // what is left is the work, not where the emulator placed the wake-ups.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // Done before anything is started, because children inherit the affinity through fork and
    // exec.
    sched_setaffinity(0, sizeof one, &one);
    // Each path's processes are put on it by their own environment alone.
    unsetenv("HOSTBINDER_DEVICE");
    unsetenv("HOSTBINDER_SOCKET");
    // A writable array, as mkdtemp replaces the X's in place.
    char dir[] = "/tmp/bench-driver-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::string hubSocket = std::string(dir) + "/hub", laneSocket = std::string(dir) + "/lanes";

    std::vector<Path> paths;
    // Has to stay first: the comparison with the bare ioctl below picks this path as paths[0].
    paths.emplace_back("kernel driver", std::map<std::string, std::string>{{"HOSTBINDER_DEVICE", devices[0]}},
                       std::vector<std::string>{HBINDERD_PATH, "--device", devices[0]});
    paths.emplace_back("hub", std::map<std::string, std::string>{{"HOSTBINDER_SOCKET", hubSocket}},
                       std::vector<std::string>{HBINDERD_PATH, "--no-lanes"});
    paths.emplace_back("lanes", std::map<std::string, std::string>{{"HOSTBINDER_SOCKET", laneSocket}},
                       std::vector<std::string>{HBINDERD_PATH});
    for (auto& p : paths) {
        // A path that fails to start does not stop the others; its rows are printed later without
        // a ratio.
        if (!p.start(self, calls)) p.error = "its processes could not be started";
    }

    // The keys are the names the client prints. A figure added there needs an entry here, since
    // at() below throws on a missing key.
    const std::map<std::string, std::string> figures = {
        {"rt64", "64-byte round trip"}, {"nested", "nested callback on a kept binder"},
        {"oneway", "one-way call"}, {"large", "1 MiB parcel"}};
    const char kSmallFloor[] = "socket pair 64-byte round trip";
    const char kLargeFloor[] = "socket pair, 1 MiB there and 64 bytes back";
    std::vector<double> rawRatios, overRaw;
    for (int r = 0; r < rounds; ++r) {
        double small = socketFloor(64, calls);
        // A tenth of the calls but no fewer than 10, as each moves 1 MiB: 500 gives 50, and 20
        // gives 10.
        double large = socketFloor(kLarge, std::max(10, calls / 10));
        double raw = rawDriverFloor(devices[1], calls);
        if (small > 0 && raw > 0) rawRatios.push_back(raw / small);
        // The floors were taken just before in the same round, so a slow spell of the guest weighs
        // on both sides of a ratio.
        for (auto& p : paths) {
            for (const auto& [name, us] : p.round()) {
                double floor = name == "large" ? large : small;
                // A figure or floor of -1 was not measured and adds no ratio. 120 µs over a floor
                // of 40 µs adds 3.0.
                if (us > 0 && floor > 0) p.ratios[name].push_back(us / floor);
                // The library on the driver against the bare ioctl of the same round.
                if (&p == &paths[0] && name == "rt64" && us > 0 && raw > 0) overRaw.push_back(us / raw);
            }
        }
        // Progress goes to stderr, so stdout holds only the tab-separated result lines.
        std::fprintf(stderr, "bench_driver: round %d of %d done\n", r + 1, rounds);
    }
    // The processes are stopped before their socket files are removed, and rmdir succeeds only on
    // an empty directory.
    for (auto& p : paths) p.stop();
    unlink(hubSocket.c_str());
    unlink(laneSocket.c_str());
    rmdir(dir);

    utsname u{};
    uname(&u);
    std::printf("driver-bench-note\tkernel %s, every process on one of %ld emulated processors, %d rounds of %d calls\n",
                u.release, sysconf(_SC_NPROCESSORS_ONLN), rounds, calls);
    auto row = [](const std::string& figure, const std::string& path, double ratio, const std::string& against) {
        // median() gives -1 when no round counted. The row still appears, with "-" in the ratio's
        // place, so it always has the five fields the driver part splits it into.
        if (ratio > 0) {
            std::printf("driver-bench\t%s\t%s\t%.3f\t%s\n", figure.c_str(), path.c_str(), ratio, against.c_str());
        } else {
            std::printf("driver-bench\t%s\t%s\t-\t%s\n", figure.c_str(), path.c_str(), against.c_str());
        }
    };
    row("64-byte round trip", "kernel driver, bare ioctl", median(rawRatios), kSmallFloor);
    // Driver.cpp looks for this path name by its exact text to set a target, and likewise for "1
    // MiB parcel", "lanes" and "kernel driver". Renaming one here would silently lose the target.
    row("64-byte round trip", "kernel driver / bare ioctl", median(overRaw),
        "the bare ioctl's 64-byte round trip");
    for (const char* key : {"rt64", "nested", "oneway", "large"}) {
        for (auto& p : paths) {
            std::string figure = figures.at(key);
            if (!p.error.empty()) {
                std::printf("driver-bench-note\t%s on the %s: not measured (%s)\n", figure.c_str(),
                            p.name.c_str(), p.error.c_str());
            }
            // The median over the rounds' ratios, not a ratio of medians: 2.1, 2.4 and 2.2 give
            // 2.2.
            row(figure, p.name, median(p.ratios[key]), key == std::string("large") ? kLargeFloor : kSmallFloor);
        }
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a client that has ended then fails with an error instead of killing the whole
    // run. An ignored signal stays ignored across exec, so the children have it too.
    signal(SIGPIPE, SIG_IGN);
    // Looked at before the options, since the option loop would reject "--role" with the usage
    // text.
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
        if (std::strcmp(argv[2], "service") == 0) return runService();
        if (std::strcmp(argv[2], "client") == 0 && argc >= 4) return runClient(std::atoi(argv[3]));
        if (std::strcmp(argv[2], "echo") == 0 && argc >= 4) return runEcho(std::atoi(argv[3]));
        if (std::strcmp(argv[2], "bare") == 0 && argc >= 5) {
            return rawDriverFloor(argv[3], std::atoi(argv[4])) > 0 ? 0 : 1;
        }
        return 2;
    }
    int calls = 500, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            // At least 20, which is also what text that is not a number gives, as atoi returns 0
            // for it.
            calls = std::max(20, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_driver [--calls N] [--rounds R]\n");
            return 2;
        }
    }
    // A forked child resolves this link to its own image, which until the exec is still this
    // program, so the roles run the same binary wherever it lies.
    return runBench("/proc/self/exe", calls, rounds);
}
