/*
 * Sets up a fuzz process once, keeps an atomic input counter that is printed at exit, and turns
 * raw bytes into a request parcel rewound to its start.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nimbrel_fuzz {
namespace {

const char* sTarget = "fuzz";
std::atomic<long> sInputs{0};

void report() { std::fprintf(stderr, "%s: %ld inputs ran clean\n", sTarget, sInputs.load()); }

}  // namespace

void quietOnce(const char* target) {
    static bool done = false;
    if (done) return;
    done = true;
    // Only the pointer is kept and report() reads it at exit, so the string must live that long.
    sTarget = target;
    std::fflush(stdout);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    std::atexit(report);
}

void countInput() { ++sInputs; }

bool requestOf(const uint8_t* data, size_t size, android::Parcel* request, uint32_t* code,
               const android::sp<android::IBinder>& binder) {
    if (size < 2) return false;
    *code = data[0];
    const uint8_t flags = data[1];
    request->setData(data + 2, size - 2);
    if ((flags & kWithBinder) != 0 && binder != nullptr) {
        // Writes go to the current position, so without this the binder would overwrite the raw
        // bytes.
        request->setDataPosition(request->dataSize());
        request->writeStrongBinder(binder);
    }
    request->setDataPosition(0);
    return true;
}

}  // namespace nimbrel_fuzz
