// Client processes of the suite: the load clients of the scale figure and
// the client that callgrind counts.
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Bench.h"
#include "NimbrelClientInterface.h"

using namespace android;

namespace nimbrel_bench {

namespace {

bool sendKey() { return Nimbrel_SendKeyCode(1, 28, 0, 0) == 0; }

}  // namespace

int runLoadClient(int readyFd, int goFd, double warmupSeconds, double seconds) {
    if (!sendKey()) return 1;
    char byte = 'r';
    if (write(readyFd, &byte, 1) != 1 || read(goFd, &byte, 1) != 1) return 1;
    double start = nowSeconds();
    while (nowSeconds() - start < warmupSeconds) {
        if (!sendKey()) return 1;
    }
    long count = 0;
    start = nowSeconds();
    double end = start + seconds;
    while (nowSeconds() < end) {
        if (!sendKey()) return 1;
        ++count;
    }
    double elapsed = nowSeconds() - start;
    char line[64];
    int n = std::snprintf(line, sizeof line, "%ld %.6f\n", count, elapsed);
    return write(readyFd, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

// Runs under callgrind with --toggle-collect on the function measured, so
// only what happens inside it is counted. The connection is made first by
// another command, outside what is collected. "echo" makes bare 64-byte
// round trips on the bench service's echo object and "parcel" sends `size`
// bytes with a small reply (for a profile of the transport alone:
// bench/profile_round_trip.py); "memcpy" copies `size` bytes once per call,
// what one copy of a parcel's payload costs, and "memset" zeroes as many.
int runCallgrindClient(const std::string& what, int count, size_t size) {
    const bool copyOnly = what == "memcpy" || what == "memset";
    if (!copyOnly && Nimbrel_HidePage(0) != 0) return 1;
    static char url[] = "http://example.test/app";
    sp<IBinder> echo;
    if (what == "echo" || what == "parcel") {
        echo = defaultServiceManager()->checkService(String16(kEchoName));
        if (echo == nullptr) return 1;
    }
    const std::vector<uint8_t> payload(what == "echo" ? 64 : size, 0x5a);
    std::vector<uint8_t> copy(payload.size());
    for (int i = 0; i < count; ++i) {
        if (what == "echo" || what == "parcel") {
            Parcel data, reply;
            data.write(payload.data(), payload.size());
            uint32_t code = what == "echo" ? ECHO : TAKE_PARCEL;
            if (echo->transact(code, data, &reply) != NO_ERROR) return 1;
        } else if (what == "memcpy") {
            std::memcpy(copy.data(), payload.data(), payload.size());
            asm volatile("" : : "r"(copy.data()) : "memory");
        } else if (what == "memset") {
            std::memset(copy.data(), 0, copy.size());
            asm volatile("" : : "r"(copy.data()) : "memory");
        } else if (what == "keycode") {
            if (!sendKey()) return 1;
        } else if (what == "launch") {
            if (Nimbrel_LaunchBrowser(0, 0, 1280, 720, url, 1) != 0) return 1;
        } else {
            return 2;
        }
    }
    return 0;
}

}  // namespace nimbrel_bench
